/*
 * Carries a device linking confirmed with a passkey through its service messages. A first
 * notification yields the options for the application and replaces the ADV secret. A second one,
 * which needs a linking already stored in passkey_linking, brings the phone's ephemeral key and
 * nonce; from these come the encryption key kept in that cache and the code for the user. The
 * confirmation then sends the device's keys and the ADV secret sealed under that key, so the steps
 * must run in this order. Notification failures are logged and reported as events, while the
 * confirmation returns its error to the caller.
 */
#include "chatlane/pairing/pair_passkey.h"

#include <nlohmann/json.hpp>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/pairing/linking.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace chatlane::pairing {

namespace {

// The options as the request notification and the options query carry them.
kit::Result<std::shared_ptr<types::WebAuthnPublicKey>> ParseOptionsNode(const binary::Node& node, std::string_view in) {
  auto [opts, ok] = node.GetOptionalChildByTag("passkey_request_options");
  if (!ok) return NewElementMissingError("passkey_request_options", std::string(in));
  const binary::Bytes* b = opts->Content.ByteContent();
  if (b == nullptr) {
    // The content's dynamic type name stands where the format's %T would.
    return kit::Errorf("unexpected content type %s for <passkey_request_options> node", opts->Content.TypeName());
  }
  auto out = std::make_shared<types::WebAuthnPublicKey>();
  // With exceptions switched off, malformed JSON comes back as a discarded value, which has to be
  // tested before from_json sees it.
  nlohmann::json j = nlohmann::json::parse(b->data.view(), nullptr, false);
  if (j.is_discarded()) {
    return kit::Errorf("failed to unmarshal <passkey_request_options> content: %w", kit::NewError("invalid JSON"));
  }
  // Well-formed JSON can still have the wrong shape. What from_json throws for it becomes a
  // returned error here, since the callers check results and catch nothing.
  try {
    from_json(j, *out);
  } catch (const std::exception& e) {
    return kit::Errorf("failed to unmarshal <passkey_request_options> content: %w", kit::NewError(e.what()));
  }
  return out;
}

}  // namespace

// Bits collect at the low end of buffer and are taken five at a time from the top of those not yet
// used. Used bits stay behind, masked off by & 31 or shifted out of the 32 bits; at most 12 bits
// are pending, so none are lost. The byte 0xFF gives index 31, 'Z', then the three bits left,
// filled up to 11100, give index 28, 'W', and the result is "ZW======". Empty input gives an empty
// string.
std::string PasskeyBase32(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kPasskeyCodeAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kPasskeyCodeAlphabet[(buffer << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::string PasskeyConfirmationCode(std::string_view companion_nonce, std::string_view primary_pub,
                                    std::string_view primary_nonce) {
  const kit::crypto::Sha256Digest hash = kit::crypto::Sha256({companion_nonce, primary_pub});
  std::string five(5, '\0');
  // The index is not checked, so primary_nonce must have at least five bytes. A nonce byte 0x5A
  // with a hash byte 0x0F gives 0x55.
  for (size_t i = 0; i < 5; i++) five[i] = static_cast<char>(primary_nonce[i] ^ hash[i]);
  std::string enc = PasskeyBase32(five);
  // Five bytes are 40 bits, exactly eight characters without padding, so both halves have four.
  return enc.substr(0, 4) + "-" + enc.substr(4, 4);
}

std::string PasskeyPairingKey(std::string_view shared_secret, int device_type, std::string_view pairing_ref) {
  // Device type 1 and the ref "abc" make the salt "Companion Pairing 1 with ref abc"; a change in
  // either value gives another key.
  std::string salt = kit::Sprintf(std::string(kPasskeyPairingSaltFormat), device_type, pairing_ref);
  return hkdfutil::SHA256(shared_secret, salt, kPasskeyPairingInfo, 32);
}

kit::Result<std::shared_ptr<types::WebAuthnPublicKey>> parsePasskeyNotification(const binary::Node& node) {
  return ParseOptionsNode(node, "passkey notification");
}

kit::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node) {
  auto [c, ok] = node.GetOptionalChildByTag("primary_ephemeral_identity");
  if (!ok) return NewElementMissingError("primary_ephemeral_identity", "passkey continuation notification");
  const binary::Bytes* b = c->Content.ByteContent();
  if (b == nullptr) {
    return kit::Errorf("unexpected content type %s for <primary_ephemeral_identity> node", c->Content.TypeName());
  }
  WACompanionReg::PrimaryEphemeralIdentity pei;
  if (kit::Error err = proto::Unmarshal(b->data.view(), &pei)) {
    return kit::Errorf("failed to unmarshal primary ephemeral identity: %w", err);
  }
  // The key agreement takes a 32-byte public key, so another length is reported here by its size.
  if (pei.publickey().size() != 32) {
    return kit::Errorf("unexpected public key length %d primary ephemeral identity", pei.publickey().size());
  }
  // PasskeyConfirmationCode reads the first five nonce bytes unchecked and relies on this test.
  if (pei.nonce().size() != 32) {
    return kit::Errorf("unexpected nonce length %d primary ephemeral identity", pei.nonce().size());
  }
  return pei;
}

kit::Result<std::shared_ptr<types::WebAuthnPublicKey>> Linking::getPasskeyRequestOptions(const kit::Context& ctx) {
  InfoQuery q;
  q.Namespace = "md";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{"passkey_request_options", {}, {}}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) return resp.error();
  return ParseOptionsNode(**resp, "passkey notification");
}

void Linking::handlePasskeyNotification(const kit::Context& ctx, const NodePtr& node) {
  types::JID from = node->AttrGetter().OptionalJIDOrEmpty("from");
  // This comes before any state changes, so an ignored notification leaves the ADV secret as it
  // is.
  if (from != ServerJID) {
    services_.Log().Warnf("Ignoring passkey notification from non-server JID %s", from);
    return;
  }
  auto opts = parsePasskeyNotification(*node);
  if (!opts.ok()) {
    services_.Log().Warnf("Failed to parse passkey notification: %v", opts.error());
    // When the notification can't be parsed, the options are asked for once by query. If that
    // fails too, the event wraps both causes, and the ADV secret and hand-off key are still
    // untouched.
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched.ok()) {
      services_.Log().Warnf("Failed to fetch passkey options: %v", fetched.error());
      // A report: nothing here depends on whether a handler took it.
      (void)services_.DispatchEvent(events::MakeEvent(events::PairPasskeyError{
          kit::Errorf("failed to parse passkey notification: %w (fetching key also failed: %w)", opts.error(),
                      fetched.error()),
          false}));
      return;
    }
    services_.Log().Debugf("Successfully fetched passkey options after failing to parse notification");
    opts = std::move(fetched);
  }
  // The hand-off key must come from the ADV secret in force before SwapAdvSecret; derived after
  // the swap, it would belong to the new secret.
  std::string handoff = hkdfutil::SHA256(GetAdvSecret(), "", kPasskeyHandoffInfo, 32);
  passkey_handoff.Store(
      std::make_shared<passkeyHandoffKey>(passkeyHandoffKey{std::move(handoff), services_.Clock()->Now()}));
  // The new secret is in place before the event goes out, so a handler that starts linking from it
  // already works with the new one.
  SwapAdvSecret(services_.Random().Bytes(32));
  // A report: nothing here depends on whether a handler took it.
  (void)services_.DispatchEvent(events::MakeEvent(events::PairPasskeyRequest{std::move(*opts)}));
}

void Linking::tryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) {
  types::JID from = node->AttrGetter().OptionalJIDOrEmpty("from");
  if (from != ServerJID) {
    services_.Log().Warnf("Ignoring passkey continuation notification from non-server JID %s", from);
    return;
  }
  // The true flag in the event sets this failure apart from one of the first notification, which
  // carries false.
  if (kit::Error err = handlePasskeyContinuationNotification(ctx, node)) {
    services_.Log().Warnf("Failed to handle passkey continuation notification: %v", err);
    // A report: nothing here depends on whether a handler took it.
    (void)services_.DispatchEvent(events::MakeEvent(events::PairPasskeyError{err, true}));
  }
}

kit::Error Linking::handlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) {
  // The loaded pointer keeps this linking alive for the whole call, even if passkey_linking is
  // replaced meanwhile; the key set below then goes to the old cache.
  std::shared_ptr<passkeyLinkingCache> linking = passkey_linking.Load();
  if (!linking || !linking->keyPair) {
    return kit::NewError("received passkey continuation notification without a linking cache");
  }
  auto pei = parsePasskeyContinuationNotification(*node);
  if (!pei.ok()) return kit::Errorf("failed to parse passkey continuation notification: %w", pei.error());
  auto shared = x25519(linking->keyPair->Priv, pei->publickey());
  if (!shared.ok()) return kit::Errorf("failed to compute shared secret: %w", shared.error());

  InfoQuery q;
  q.Namespace = "md";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{"companion_nonce", {}, binary::Bytes{binary::Str(linking->companionNonce)}}};
  if (kit::Error err = services_.SendIQ(ctx, std::move(q)).error())
    return kit::Errorf("failed to send companion nonce: %w", err);

  // Set after the service has accepted the nonce and before the event is dispatched, because a
  // handler may answer with SendPasskeyConfirmation at once, and that needs the key.
  linking->SetEncryptionKey(PasskeyPairingKey(*shared, static_cast<int>(linking->deviceType), linking->pairingRef));
  std::string code = PasskeyConfirmationCode(linking->companionNonce, pei->publickey(), pei->nonce());
  // A report: nothing here depends on whether a handler took it.
  (void)services_.DispatchEvent(
      events::MakeEvent(events::PairPasskeyConfirmation{std::move(code), passkeySkipHandoffUX.load()}));
  return {};
}

kit::Error Linking::SendPasskeyConfirmation(const kit::Context& ctx) {
  std::shared_ptr<passkeyLinkingCache> linking = passkey_linking.Load();
  if (!linking) return kit::NewError("no passkey linking cache available");
  std::string key = linking->EncryptionKey();
  // Empty stands for a key not yet set, the state until the continuation notification has been
  // handled.
  if (key.empty()) return kit::NewError("passkey linking cache does not have an encryption key yet");

  WACompanionReg::PairingRequest req;
  std::shared_ptr<store::Device> device = services_.Store();
  req.set_companionpublickey(keys::KeyBytes(device->NoiseKey.Pub));
  req.set_companionidentitykey(keys::KeyBytes(device->IdentityKey.Pub));
  req.set_advsecret(GetAdvSecret());
  auto plain = proto::Marshal(req);
  if (!plain.ok()) return kit::Errorf("failed to marshal PairingRequest: %w", plain.error());
  // A failed call leaves the cache and its key for another try, so each call draws a fresh IV:
  // AES-GCM must not use one twice under the same key. The IV travels beside the ciphertext
  // because decryption needs it.
  std::string iv = services_.Random().Bytes(12);
  auto sealed = gcmutil::Encrypt(key, iv, *plain, "");
  if (!sealed.ok()) return kit::Errorf("failed to encrypt PairingRequest: %w", sealed.error());
  WACompanionReg::EncryptedPairingRequest enc;
  enc.set_encryptedpayload(*sealed);
  enc.set_iv(iv);
  auto encoded = proto::Marshal(enc);
  if (!encoded.ok()) return kit::Errorf("failed to marshal EncryptedPairingRequest: %w", encoded.error());

  InfoQuery q;
  q.Namespace = "md";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{"encrypted_pairing_request", {}, binary::Bytes{binary::Str(*encoded)}}};
  if (kit::Error err = services_.SendIQ(ctx, std::move(q)).error()) return err;
  // Dropped once the request has gone through, so a failed send can be repeated, while another
  // call after success finds no cache and returns an error.
  passkey_linking.Store(nullptr);
  return {};
}

}  // namespace chatlane::pairing
