#include "chatlane/testsupport/adv_identity.h"

#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::testsupport {

namespace {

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
  if (pub.size() != 32) return false;
  auto key = signal_protocol::ecc::NewDjbECPublicKey(signal_protocol::ecc::KeyFromBytes(pub));
  return signal_protocol::ecc::VerifySignature(*key, msg, sig);
}

WAAdv::ADVSignedDeviceIdentity SignDeviceIdentity(const keys::KeyPair& accountKey, std::string_view identityPub,
                                                  const keys::KeyPair* deviceIdentity, uint32_t keyIndex) {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(424242);
  details.set_timestamp(1700000000);
  details.set_keyindex(keyIndex);
  details.set_accounttype(WAAdv::E2EE);
  details.set_devicetype(WAAdv::E2EE);
  const std::string detailBytes = details.SerializeAsString();
  const std::string accountPub = KeyBytes(accountKey.Pub);

  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details(detailBytes);
  id.set_accountsignaturekey(accountPub);
  id.set_accountsignature(SignWith(accountKey, kAccountPrefix + detailBytes + std::string(identityPub)));
  if (deviceIdentity != nullptr) {
    id.set_devicesignature(
        SignWith(*deviceIdentity, kDevicePrefix + detailBytes + std::string(identityPub) + accountPub));
  }
  return id;
}

bool VerifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& id, std::string_view identityPub) {
  return VerifyWith(id.accountsignaturekey(), kAccountPrefix + id.details() + std::string(identityPub),
                    id.accountsignature());
}

}  // namespace chatlane::testsupport
