/*
 * Builds the shared Curve25519 key objects from raw or typed bytes and derives the public values
 * from private ones. DecodePoint reads back what Serialize writes. Private bytes lead two ways:
 * PublicFromPrivate gives the Montgomery public key, while ReducedScalar feeds
 * EdwardsPublicFromPrivate, whose point a private key object keeps after its first use.
 */
#include "signal/ecc/keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kit/format.h"
#include "signal/ecc/signature.h"
#include "signal/ecc/sodium_init.h"

namespace signal_protocol::ecc {

std::string DjbECPublicKey::Serialize() const {
  char out[1 + sizeof key_];
  out[0] = static_cast<char>(kDjbType);
  std::memcpy(out + 1, key_.data(), key_.size());
  return std::string(out, sizeof out);
}

const KeyBytes& DjbECPublicKey::EdwardsY() const {
  // The returned reference points into this object, so it must not outlive the key.
  return edwards_y_.Get([this] { return MontgomeryToEdwardsY(key_); });
}

DjbECPrivateKey::~DjbECPrivateKey() { sodium_memzero(key_.data(), key_.size()); }

const KeyBytes& DjbECPrivateKey::EdwardsPublicPoint() const {
  return edwards_point_.Get([this] { return EdwardsPublicFromPrivate(key_); });
}

std::shared_ptr<const DjbECPublicKey> NewDjbECPublicKey(const KeyBytes& key) {
  return std::make_shared<const DjbECPublicKey>(key);
}

std::shared_ptr<const DjbECPrivateKey> NewDjbECPrivateKey(const KeyBytes& key) {
  return std::make_shared<const DjbECPrivateKey>(key);
}

KeyBytes KeyFromBytes(std::string_view bytes) {
  KeyBytes k{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), k.begin());
  return k;
}

kit::Result<ECPublicKeyPtr> DecodePoint(std::string_view bytes, size_t offset) {
  // Past this check offset + 1 is at most the size, which substr accepts: a lone type byte decodes
  // to an all-zero key.
  if (offset >= bytes.size()) {
    return kit::Errorf("no key type byte at offset %d of %d bytes", offset, bytes.size());
  }
  uint8_t type = static_cast<uint8_t>(bytes[offset]);
  if (type != kDjbType) return kit::Errorf("%w %d", ErrBadKeyType, type);
  return ECPublicKeyPtr(NewDjbECPublicKey(KeyFromBytes(bytes.substr(offset + 1))));
}

void Clamp(KeyBytes& k) {
  // Byte 31 ends up between 64 and 127: 0x00 becomes 0x40, 0xFF becomes 0x7F.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

KeyBytes PublicFromPrivate(const KeyBytes& priv) {
  EnsureSodium();
  KeyBytes pub{};
  // Fails only for an all-zero result, impossible with the base point.
  (void)crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

void ReducedScalar(const KeyBytes& priv, uint8_t a[32]) {
  EnsureSodium();
  // The reduction reads 64 little-endian bytes, so zeros above the key leave its value unchanged.
  uint8_t wide[64] = {0};
  KeyBytes clamped = priv;
  Clamp(clamped);
  std::copy(clamped.begin(), clamped.end(), wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  sodium_memzero(clamped.data(), clamped.size());
  sodium_memzero(wide, sizeof wide);
}

KeyBytes EdwardsPublicFromPrivate(const KeyBytes& priv) {
  uint8_t a[32];
  // Clamping happens before the reduction; clamping the reduced scalar again would change it,
  // hence the noclamp call.
  ReducedScalar(priv, a);
  KeyBytes point{};
  // Only a zero scalar fails, and then the identity is still written.
  (void)crypto_scalarmult_ed25519_base_noclamp(point.data(), a);
  sodium_memzero(a, sizeof a);
  return point;
}

ECKeyPair GenerateKeyPair(kit::RandomSource& rand) {
  KeyBytes priv{};
  rand.Fill(priv);
  Clamp(priv);
  KeyBytes pub = PublicFromPrivate(priv);
  ECKeyPair pair(NewDjbECPublicKey(pub), NewDjbECPrivateKey(priv));
  // The key object holds its own copy, so only this local one is wiped.
  sodium_memzero(priv.data(), priv.size());
  return pair;
}

}  // namespace signal_protocol::ecc
