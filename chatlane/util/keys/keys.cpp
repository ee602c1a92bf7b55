/*
 * Makes Curve25519 key pairs and signs pre-keys: random bytes become a clamped private scalar, the
 * public key is derived from it, and a signed pre-key is a fresh pre-key whose public key is
 * signed afterwards.
 */
#include "chatlane/util/keys/keys.h"

#include <string>

#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::keys {

namespace ecc = signal_protocol::ecc;

KeyPair NewKeyPair(kit::RandomSource& rand) {
  Key priv{};
  rand.Fill(priv);
  ecc::Clamp(priv);
  return NewKeyPairFromPrivateKey(priv);
}

KeyPair NewKeyPairFromPrivateKey(const Key& priv) {
  KeyPair kp;
  kp.Priv = priv;
  kp.Pub = ecc::PublicFromPrivate(priv);
  return kp;
}

PreKey NewPreKey(uint32_t keyID, kit::RandomSource& rand) {
  PreKey pk;
  pk.KeyPair = NewKeyPair(rand);
  pk.KeyID = keyID;
  return pk;
}

Signature KeyPair::Sign(const PreKey& key_to_sign, kit::RandomSource& rand) const {
  // The type byte goes first, so the signed message has 33 bytes: 1 + 32.
  std::string message(1, static_cast<char>(ecc::kDjbType));
  message.append(reinterpret_cast<const char*>(key_to_sign.KeyPair.Pub.data()), key_to_sign.KeyPair.Pub.size());
  ecc::DjbECPrivateKey key(Priv);
  return ecc::CalculateSignature(key, message, rand);
}

PreKey KeyPair::CreateSignedPreKey(uint32_t keyID, kit::RandomSource& rand) const {
  PreKey pk = NewPreKey(keyID, rand);
  // The key takes its bytes from `rand` before the signature does.
  pk.Signature = Sign(pk, rand);
  return pk;
}

}  // namespace chatlane::keys
