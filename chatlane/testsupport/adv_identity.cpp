/*
 * Builds device identities signed with Curve25519 keys and checks their account signature.
 * SignDeviceIdentity serializes the details, then has SignWith sign them behind a two-byte prefix
 * that keeps account and device signatures apart. VerifyAccountSignature rebuilds the account
 * message from the finished identity and passes it to VerifyWith.
 */
#include "chatlane/testsupport/adv_identity.h"

#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::testsupport {

namespace {

// The explicit length keeps the zero byte; built from the literal alone, the string would end
// after 06.
const std::string kAccountPrefix("\x06\x00", 2);
const std::string kDevicePrefix("\x06\x01", 2);

}  // namespace

std::string SignWith(const keys::KeyPair& kp, std::string_view msg) {
  signal_protocol::ecc::KeyBytes priv;
  std::copy(kp.Priv.begin(), kp.Priv.end(), priv.begin());
  auto sig = signal_protocol::ecc::CalculateSignature(*signal_protocol::ecc::NewDjbECPrivateKey(priv), msg);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

bool VerifyWith(std::string_view pub, std::string_view msg, std::string_view sig) {
  // Checked before the conversion to a fixed-size key, so an identity with an empty account key
  // yields false.
  if (pub.size() != 32) return false;
  auto key = signal_protocol::ecc::NewDjbECPublicKey(signal_protocol::ecc::KeyFromBytes(pub));
  return signal_protocol::ecc::VerifySignature(*key, msg, sig);
}

WAAdv::ADVSignedDeviceIdentity SignDeviceIdentity(const keys::KeyPair& account_key, std::string_view identity_pub,
                                                  const keys::KeyPair* device_identity, uint32_t keyIndex) {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(424242);
  details.set_timestamp(1700000000);
  details.set_keyindex(keyIndex);
  details.set_accounttype(WAAdv::E2EE);
  details.set_devicetype(WAAdv::E2EE);
  // Serialized once, because both signatures must cover exactly the bytes stored in the identity.
  const std::string detail_bytes = details.SerializeAsString();
  const std::string account_pub = KeyBytes(account_key.Pub);

  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details(detail_bytes);
  id.set_accountsignaturekey(account_pub);
  id.set_accountsignature(SignWith(account_key, kAccountPrefix + detail_bytes + std::string(identity_pub)));
  if (device_identity != nullptr) {
    id.set_devicesignature(
        SignWith(*device_identity, kDevicePrefix + detail_bytes + std::string(identity_pub) + account_pub));
  }
  return id;
}

// Ignores the device signature, so an identity still lacking one can pass.
bool VerifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& id, std::string_view identity_pub) {
  return VerifyWith(id.accountsignaturekey(), kAccountPrefix + id.details() + std::string(identity_pub),
                    id.accountsignature());
}

}  // namespace chatlane::testsupport
