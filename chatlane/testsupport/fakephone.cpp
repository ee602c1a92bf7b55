/*
 * Plays the phone in three ways of linking a device, building the nodes it sends and checking
 * those the client returns. For a QR code, Scan stores the client's keys, PairSuccess signs an
 * identity over them and remembers it, and CheckPairDeviceSign compares the answer with both. For
 * a typed code, CodePairNotification keeps the ephemeral secret that FinishCodePair needs. For a
 * passkey, PasskeyContinuation publishes a key whose private half OpenPairingRequest uses. Each
 * exchange must run in that order, and since the state is held without a lock, callers must
 * serialize access to one phone.
 */
#include "chatlane/testsupport/fakephone.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/pairing/pair_code.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"
#include "signal/kdf/kdf.h"

namespace chatlane::testsupport {

using pairing::AesCTR;
using pairing::LinkCodeKey;
using pairing::x25519;

namespace {

const types::JID kServer{"", 0, 0, 0, "s.whatsapp.net"};

std::string bytes(const keys::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Signs directly with the private half of a Curve25519 pair, so the account key needs no separate
// signing key.
std::string sign(const keys::KeyPair& kp, std::string_view msg) {
  signal_protocol::ecc::KeyBytes priv;
  std::copy(kp.Priv.begin(), kp.Priv.end(), priv.begin());
  auto sig = signal_protocol::ecc::CalculateSignature(*signal_protocol::ecc::NewDjbECPrivateKey(priv), msg);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

// A key that is not exactly 32 bytes counts as a failed check, so a form with a leading type byte
// is refused.
bool verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32) return false;
  auto key = signal_protocol::ecc::NewDjbECPublicKey(signal_protocol::ecc::KeyFromBytes(pub));
  return signal_protocol::ecc::VerifySignature(*key, msg, sig);
}

// Turns a missing child into null, which lets callers chain lookups and test only the last result.
const binary::Node* child(const binary::Node& n, std::string_view tag) {
  auto [c, ok] = n.GetOptionalChildByTag(tag);
  return ok ? c : nullptr;
}

// A null node and a node without byte content both give an empty string, so callers need no check
// of their own before they compare or measure it.
std::string content(const binary::Node* n) {
  if (n == nullptr || n->Content.ByteContent() == nullptr) return {};
  return std::string(n->Content.ByteContent()->data.view());
}

}  // namespace

// Every phone gets its own three pairs: AccountKey signs the device identity, Ephemeral serves the
// passkey exchange and PhoneIdentity the typed code.
FakePhone::FakePhone()
    : AccountKey(keys::NewKeyPair()), Ephemeral(keys::NewKeyPair()), PhoneIdentity(keys::NewKeyPair()) {}

binary::Node FakePhone::PairDevice(const std::string& id, const std::vector<std::string>& refs) const {
  binary::Nodes children;
  for (const auto& r : refs) children.push_back(binary::Node{"ref", {}, binary::Bytes{binary::Str(r)}});
  return binary::Node{"iq",
                      {{"from", kServer}, {"id", id}, {"type", "set"}, {"xmlns", "md"}},
                      binary::Nodes{binary::Node{"pair-device", {}, std::move(children)}}};
}

// Accepts the link prefix followed by five fields split by commas: reference, noise key, identity
// key, secret and a last field kept as text. Nothing is stored until all fields pass, so a failed
// scan leaves the previous one in place.
kit::Result<ScannedCode> FakePhone::Scan(const std::string& qr) {
  const std::string prefix = "https://wa.me/settings/linked_devices#";
  if (qr.rfind(prefix, 0) != 0) return kit::Errorf("QR text without the link prefix: %q", qr);
  std::vector<std::string> parts;
  size_t start = prefix.size();
  for (;;) {
    // The text after the last comma is stored before the loop ends, so "a,b" gives two fields and
    // "a," also gives two, the second one empty.
    size_t comma = qr.find(',', start);
    parts.push_back(qr.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 5) return kit::Errorf("QR text with %d fields", parts.size());
  ScannedCode code{parts[0], {}, {}, {}, parts[4]};
  for (auto [text, out] : {std::pair{&parts[1], &code.NoisePub}, std::pair{&parts[2], &code.IdentityPub},
                           std::pair{&parts[3], &code.AdvSecret}}) {
    // 32 bytes in padded base64 take 11 groups of 4, which is 44 characters.
    if (text->size() != 44) return kit::Errorf("QR key field of %d characters", text->size());
    auto b = kit::Base64Decode(*text);
    if (!b.ok()) return b.error();
    *out = *b;
  }
  Scanned = code;
  return code;
}

// Scan must have succeeded before, since the scanned keys are read without a check. Most options
// alter one part of an otherwise valid answer: an appended byte, a missing byte, a longer key or a
// missing id.
binary::Node FakePhone::PairSuccess(const std::string& id, const PairSuccessOptions& opts) const {
  const ScannedCode& sc = *Scanned;
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(424242);
  details.set_timestamp(1700000000);
  details.set_keyindex(opts.KeyIndex);
  details.set_accounttype(opts.HostedAccount ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(opts.HostedDevice ? WAAdv::HOSTED : WAAdv::E2EE);
  // Serialized once and reused, because the signature covers these exact bytes and the client's
  // answer is later compared with them.
  std::string detail_bytes = details.SerializeAsString();

  WAAdv::ADVSignedDeviceIdentity signed_id;
  signed_id.set_details(detail_bytes);
  std::string account_pub = bytes(AccountKey.Pub);
  signed_id.set_accountsignaturekey(opts.LongSignatureKey ? "\x05" + account_pub : account_pub);
  // The explicit length 2 is needed: built from a plain C string, the second prefix would stop at
  // its zero byte.
  std::string prefix = opts.HostedDevice ? std::string("\x06\x05", 2) : std::string("\x06\x00", 2);
  // Including the scanned identity key binds the signature to this one client; the same details
  // signed for another device would not verify.
  std::string msg = prefix + detail_bytes + sc.IdentityPub;
  if (opts.BadSignature) msg += "x";
  signed_id.set_accountsignature(sign(AccountKey, msg));
  // Records what was sent, although the method is const. A later call replaces it, so only the
  // latest answer can be confirmed.
  const_cast<FakePhone*>(this)->LastIdentity = signed_id;

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_id.SerializeAsString());
  if (opts.HostedAccount) container.set_accounttype(WAAdv::HOSTED);
  // This prefix depends on HostedAccount, while the signature's prefix depends on HostedDevice, so
  // the two options can be combined freely.
  std::string hmac_input = (opts.HostedAccount ? std::string("\x06\x05", 2) : std::string()) + container.details();
  if (opts.BadHMAC) hmac_input += "x";
  // The MAC is keyed with the secret from the QR text, which shows the client that the sender has
  // read its code.
  auto mac = signal_protocol::kdf::HmacSha256(sc.AdvSecret, {hmac_input});
  std::string mac_bytes(reinterpret_cast<const char*>(mac.data()), mac.size());
  // Leaves 31 of the 32 bytes, so the length is wrong while the rest still matches.
  if (opts.ShortHMAC) mac_bytes.pop_back();
  container.set_hmac(mac_bytes);

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);

  binary::Node n{"iq",
                 {{"from", kServer}, {"type", "set"}, {"xmlns", "md"}, {"t", int64_t{1700000100}}},
                 binary::Nodes{binary::Node{
                     "pair-success",
                     {},
                     binary::Nodes{
                         binary::Node{"device-identity", {}, binary::Bytes{binary::Str(container.SerializeAsString())}},
                         binary::Node{"biz", {{"name", BusinessName}}, {}},
                         binary::Node{"device", {{"jid", DeviceJID}, {"lid", DeviceLID}}, {}},
                         binary::Node{"platform", {{"name", Platform}}, {}},
                         binary::Node{"client-props", {}, binary::Bytes{binary::Str(props.SerializeAsString())}},
                     }}}};
  // The id is set last and apart from the other attributes, so that NoID can leave it out
  // altogether.
  if (!opts.NoID) n.Attrs.Set("id", id);
  return n;
}

// Needs an earlier Scan and PairSuccess, and `id` must be the one given to PairSuccess. The checks
// run from the envelope inwards to the device's signature.
kit::Error FakePhone::CheckPairDeviceSign(const binary::Node& n, const std::string& id) const {
  auto ag = n.AttrGetter();
  if (n.Tag.view() != "iq" || ag.OptionalString("type") != "result" || ag.OptionalString("id") != id ||
      ag.OptionalJIDOrEmpty("to") != kServer) {
    return kit::Errorf("not the confirmation of %s: %s", id, n.String());
  }
  const binary::Node* sign = child(n, "pair-device-sign");
  const binary::Node* di = sign ? child(*sign, "device-identity") : nullptr;
  if (di == nullptr) return kit::Errorf("confirmation without device-identity: %s", n.String());
  auto dag = di->AttrGetter();
  uint64_t keyIndex = dag.Uint64("key-index");
  // A missing or malformed key-index shows up here, as the getter keeps the error until it is
  // asked for.
  if (!dag.OK()) return dag.Error();
  WAAdv::ADVDeviceIdentity details;
  details.ParseFromString(LastIdentity.details());
  if (keyIndex != details.keyindex()) return kit::Errorf("key-index %d, want %d", keyIndex, details.keyindex());
  WAAdv::ADVSignedDeviceIdentity got;
  if (kit::Error err = proto::Unmarshal(content(di), &got)) return err;
  // The client must remove the account's key but return the details and the account's signature
  // byte for byte.
  if (got.has_accountsignaturekey()) return kit::NewError("confirmation carries the account signature key");
  if (got.details() != LastIdentity.details() || got.accountsignature() != LastIdentity.accountsignature()) {
    return kit::NewError("confirmation's identity differs from the one sent");
  }
  // The device signs its own prefix, the details, its identity key and then the account key. The
  // order matters, since another order gives other bytes and the check fails.
  std::string msg = std::string("\x06\x01", 2) + got.details() + Scanned->IdentityPub + bytes(AccountKey.Pub);
  if (!verify(Scanned->IdentityPub, msg, got.devicesignature())) return kit::NewError("device signature invalid");
  return {};
}

binary::Node FakePhone::CodePairNotification(const std::string& code, const std::string& ref,
                                             const keys::Key& companion_ephemeral_pub, size_t extra_bytes) {
  keys::KeyPair eph = keys::NewKeyPair();
  code_ephemeral_priv_ = eph.Priv;
  // Both sides reach this same secret, the client by using its private key with the public key
  // wrapped below. FinishCodePair depends on it.
  code_ephemeral_shared_ = *x25519(eph.Priv, bytes(companion_ephemeral_pub));
  std::string salt = kit::SecureRandom()->Bytes(32);
  std::string iv = kit::SecureRandom()->Bytes(16);
  std::string enc = *AesCTR(LinkCodeKey(code, salt), iv, bytes(eph.Pub));
  // Salt and IV travel in the clear, so a client that knows the code can derive the key. The
  // layout is 32 + 16 + 32 = 80 bytes, and `extra_bytes` of 1 makes it 81, a wrong length.
  std::string wrapped = salt + iv + enc + std::string(extra_bytes, '\x42');
  return binary::Node{
      "notification",
      {{"from", kServer}, {"type", "link_code_companion_reg"}, {"id", "n-1"}},
      binary::Nodes{binary::Node{
          "link_code_companion_reg",
          {},
          binary::Nodes{
              binary::Node{"link_code_pairing_ref", {}, binary::Bytes{binary::Str(ref)}},
              binary::Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, binary::Bytes{binary::Str(wrapped)}},
              binary::Node{"primary_identity_pub", {}, binary::Bytes{binary::Str(bytes(PhoneIdentity.Pub))}},
          }}}};
}

// Works only after CodePairNotification, whose shared secret opens the bundle. Returns the 32-byte
// secret derived from the exchange.
kit::Result<std::string> FakePhone::FinishCodePair(const binary::Node& iq, const keys::Key& companion_identity_pub) {
  const binary::Node* reg = child(iq, "link_code_companion_reg");
  if (reg == nullptr) return kit::NewError("no link_code_companion_reg");
  const binary::Nodes& kids = reg->GetChildren();
  // The count is tested first, so the three indexed reads stay in range. The order of the children
  // is also required.
  if (kids.size() != 3 || kids[0].Tag.view() != "link_code_pairing_wrapped_key_bundle" ||
      kids[1].Tag.view() != "companion_identity_public" || kids[2].Tag.view() != "link_code_pairing_ref") {
    return kit::Errorf("unexpected children: %s", reg->String());
  }
  std::string bundle = content(&kids[0]);
  if (content(&kids[1]) != bytes(companion_identity_pub)) return kit::NewError("companion identity differs");
  // The bundle is a 32-byte salt, a 12-byte nonce and then the ciphertext with its 16-byte GCM
  // tag, so anything under 60 bytes cannot be split. A valid one has 44 + 96 + 16 = 156 bytes.
  if (bundle.size() < 44 + 16) return kit::NewError("short key bundle");
  std::string key =
      hkdfutil::SHA256(code_ephemeral_shared_, bundle.substr(0, 32), "link_code_pairing_key_bundle_encryption_key", 32);
  auto plain = gcmutil::Decrypt(key, bundle.substr(32, 12), bundle.substr(44), "");
  if (!plain.ok()) return plain.error();
  // The 96 bytes hold the client's identity key, the phone's identity key and 32 more bytes that
  // go into the final secret.
  if (plain->size() != 96 || plain->substr(0, 32) != bytes(companion_identity_pub) ||
      plain->substr(32, 32) != bytes(PhoneIdentity.Pub)) {
    return kit::NewError("key bundle contents differ");
  }
  auto identity_shared = x25519(PhoneIdentity.Priv, bytes(companion_identity_pub));
  if (!identity_shared.ok()) return identity_shared.error();
  // Joins the ephemeral secret, the identity secret and the bundle's last 32 bytes. The client
  // must join them in the same order to get the same result.
  return hkdfutil::SHA256(code_ephemeral_shared_ + *identity_shared + plain->substr(64), "", "adv_secret", 32);
}

// Sends the public half of Ephemeral with the caller's nonce. The pair lasts as long as the phone,
// so a request can be opened at any later time.
binary::Node FakePhone::PasskeyContinuation(const std::string& nonce) {
  WACompanionReg::PrimaryEphemeralIdentity pei;
  pei.set_publickey(bytes(Ephemeral.Pub));
  pei.set_nonce(nonce);
  return binary::Node{"notification",
                      {{"from", kServer}, {"type", "crsc_continuation"}, {"id", "n-2"}},
                      binary::Nodes{binary::Node{
                          "primary_ephemeral_identity", {}, binary::Bytes{binary::Str(pei.SerializeAsString())}}}};
}

kit::Result<WACompanionReg::PairingRequest> FakePhone::OpenPairingRequest(const binary::Node& iq,
                                                                          const keys::Key& companion_pub,
                                                                          int deviceType,
                                                                          const std::string& ref) const {
  const binary::Node* epr = child(iq, "encrypted_pairing_request");
  if (epr == nullptr) return kit::NewError("no encrypted_pairing_request");
  WACompanionReg::EncryptedPairingRequest enc;
  if (kit::Error err = proto::Unmarshal(content(epr), &enc)) return err;
  if (enc.iv().size() != 12) return kit::NewError("IV not 12 bytes");
  auto shared = x25519(Ephemeral.Priv, bytes(companion_pub));
  if (!shared.ok()) return shared.error();
  // Device type and reference are part of the derivation: with 1 and "r" the text is "Companion
  // Pairing 1 with ref r". If either differs from the client's, the keys differ and decryption
  // fails.
  std::string key = hkdfutil::SHA256(*shared, "Companion Pairing " + std::to_string(deviceType) + " with ref " + ref,
                                     "Pairing Information Encryption Key", 32);
  auto plain = gcmutil::Decrypt(key, enc.iv(), enc.encryptedpayload(), "");
  if (!plain.ok()) return plain.error();
  WACompanionReg::PairingRequest req;
  if (kit::Error err = proto::Unmarshal(*plain, &req)) return err;
  return req;
}

}  // namespace chatlane::testsupport
