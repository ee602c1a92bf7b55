/*
 * Carries out the companion's finishing step of a linking by code. The notification enters through
 * a wrapper that logs failures, is matched against the pending linking and yields the phone's
 * ephemeral key; two X25519 agreements then feed the key bundle and the new ADV secret. The checks
 * and derivations that can fail come before the secret is swapped, and the swap comes before the
 * query is sent. The pending linking is read but not cleared.
 */
#include "chatlane/pairing/pair_code.h"

#include <cstdlib>
#include <memory>

#include "chatlane/core/errors.h"
#include "chatlane/pairing/linking.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/crypto/crypto.h"
#include "signal/kdf/kdf.h"

namespace chatlane::pairing {

namespace {

const kit::Error kErrLowOrderPoint = kit::NewError("bad input point: low order point");

// Callers treat null as a missing element. The result points into the node, so views taken from it
// need the notification to stay alive.
const binary::Bytes* BytesChild(const binary::Node& n, std::string_view tag) {
  auto [c, ok] = n.GetOptionalChildByTag(tag);
  return ok ? c->Content.ByteContent() : nullptr;
}

}  // namespace

std::string LinkCodeKey(std::string_view linking_code, std::string_view salt) {
  auto key = kit::crypto::Pbkdf2HmacSha256(linking_code, salt, kLinkCodePBKDF2Iterations, 32);
  // The count is a positive constant: only a broken library fails here.
  if (!key.ok()) std::abort();
  return std::move(key).value();
}

// Counter mode adds no padding and no tag: the output is as long as the input, and a wrong key
// gives different bytes rather than an error.
kit::Result<std::string> AesCTR(std::string_view key, std::string_view iv, std::string_view data) {
  std::string out(data.size(), '\0');
  if (kit::Error err = kit::crypto::AesCtr(key, iv, data.data(), data.size(), out.data())) return err;
  return out;
}

kit::Result<std::string> x25519(const keys::Key& priv, std::string_view pub) {
  // Must precede the copy into p, which has a fixed size.
  if (pub.size() != 32) return kit::Errorf("bad public key length %d", pub.size());
  signal_protocol::ecc::KeyBytes p, k;
  std::copy(pub.begin(), pub.end(), p.begin());
  std::copy(priv.begin(), priv.end(), k.begin());
  signal_protocol::ecc::KeyBytes s = signal_protocol::kdf::CalculateSharedSecret(p, k);
  // The OR stays 0 only when all bytes of the secret are 0, and the loop has no early exit that
  // depends on them.
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  if (acc == 0) return kErrLowOrderPoint;
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

void Linking::tryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node) {
  if (kit::Error err = handleCodePairNotification(ctx, node)) {
    services_.Log().Errorf("Failed to handle code pair notification: %s", err);
  }
}

kit::Error Linking::handleCodePairNotification(const kit::Context& ctx, const NodePtr& node) {
  auto [reg, ok] = node->GetOptionalChildByTag("link_code_companion_reg");
  if (!ok) return NewElementMissingError("link_code_companion_reg", "notification");
  std::shared_ptr<phoneLinkingCache> linking = phone_linking.Load();
  if (!linking || !linking->keyPair) return kit::NewError("received code pair notification without a pending pairing");
  // Cleared only once a pending linking is found, so a stray notification leaves the flag alone,
  // while any later failure leaves it false.
  conn_.paired = false;

  const binary::Bytes* ref_bytes = BytesChild(*reg, "link_code_pairing_ref");
  std::string_view ref = ref_bytes ? ref_bytes->data.view() : std::string_view();
  if (ref != linking->pairingRef) return kit::NewError("pairing ref mismatch in code pair notification");
  const binary::Bytes* wrapped_bytes = BytesChild(*reg, "link_code_pairing_wrapped_primary_ephemeral_pub");
  if (wrapped_bytes == nullptr) {
    return NewElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification");
  }
  std::string_view wrapped = wrapped_bytes->data.view();
  // The 80 bytes are 32 of PBKDF2 salt, 16 of IV and 32 of encrypted key; bytes after them are
  // accepted and ignored.
  if (wrapped.size() < kLinkCodeWrappedEphemeralMin) {
    return kit::Errorf("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d", wrapped.size());
  }
  const binary::Bytes* primary_identity_bytes = BytesChild(*reg, "primary_identity_pub");
  if (primary_identity_bytes == nullptr) return NewElementMissingError("primary_identity_pub", "notification");
  // The length is not checked here: x25519 below rejects a key that is not 32 bytes, before the
  // secret is swapped or anything is sent.
  std::string primary_identity_pub(primary_identity_bytes->data.view());

  kit::RandomSource& random = services_.Random();
  const std::string adv_secret_random = random.Bytes(32);
  const std::string key_bundle_salt = random.Bytes(32);
  const std::string key_bundle_nonce = random.Bytes(12);

  const std::string link_key = LinkCodeKey(linking->linkingCode, wrapped.substr(0, 32));
  auto primary_ephemeral = AesCTR(link_key, wrapped.substr(32, 16), wrapped.substr(48, 32));
  if (!primary_ephemeral.ok()) return kit::Errorf("failed to create link cipher: %w", primary_ephemeral.error());
  auto ephemeral_shared = x25519(linking->keyPair->Priv, *primary_ephemeral);
  if (!ephemeral_shared.ok())
    return kit::Errorf("failed to compute ephemeral shared secret: %w", ephemeral_shared.error());

  const std::string bundle_key = hkdfutil::SHA256(*ephemeral_shared, key_bundle_salt, kLinkCodeKeyBundleInfo, 32);
  auto gcm = gcmutil::Prepare(bundle_key);
  if (!gcm.ok()) return kit::Errorf("failed to create key bundle GCM: %w", gcm.error());
  std::shared_ptr<store::Device> device = services_.Store();
  const std::string identity_pub = keys::KeyBytes(device->IdentityKey.Pub);
  // With 32-byte keys the plaintext is 3 * 32 = 96 bytes and the tag adds 16; salt (32) and nonce
  // (12) go in front unencrypted, so the bundle has 156 bytes.
  auto sealed = (*gcm)->Seal(key_bundle_nonce, identity_pub + primary_identity_pub + adv_secret_random, "");
  if (!sealed.ok()) return kit::Errorf("failed to create key bundle GCM: %w", sealed.error());
  std::string wrapped_key_bundle = key_bundle_salt + key_bundle_nonce + *sealed;

  auto identity_shared = x25519(device->IdentityKey.Priv, primary_identity_pub);
  if (!identity_shared.ok()) return kit::Errorf("failed to compute identity shared key: %w", identity_shared.error());
  // The phone must concatenate the three parts in this same order to reach the same secret.
  // Swapping before the send has the new secret in place when the phone reacts; if the query
  // fails, the new secret stays.
  SwapAdvSecret(
      hkdfutil::SHA256(*ephemeral_shared + *identity_shared + adv_secret_random, "", kLinkCodeAdvSecretInfo, 32));

  InfoQuery q;
  q.Namespace = "md";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{
      "link_code_companion_reg",
      {{"jid", linking->jid}, {"stage", "companion_finish"}},
      binary::Nodes{
          binary::Node{"link_code_pairing_wrapped_key_bundle", {}, binary::Bytes{binary::Str(wrapped_key_bundle)}},
          binary::Node{"companion_identity_public", {}, binary::Bytes{binary::Str(identity_pub)}},
          binary::Node{"link_code_pairing_ref", {}, binary::Bytes{binary::Str(ref)}},
      }}};
  return services_.SendIQ(ctx, std::move(q)).error();
}

}  // namespace chatlane::pairing
