// Curve25519 keys in the engine's typed form.
//
// A public key is a Montgomery u-coordinate of 32 bytes; its serialised form
// puts the key type byte 0x05 in front (33 bytes). Private keys are 32 bytes.
// Key objects never change after they are made and are shared freely through
// shared_ptr<const ...>; everything here is safe to use from any thread.
//
// Every key pair is drawn from a kit::RandomSource passed by the caller (the
// process's secure source by default), so a test can replay key generation
// from recorded bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/random.h"
#include "kit/result.h"

namespace signal_protocol::ecc {

// The one key type the engine knows.
inline constexpr int kDjbType = 0x05;

using KeyBytes = std::array<uint8_t, 32>;

inline const kit::Error ErrBadKeyType = kit::NewError("bad key type");

class ECPublicKeyable {
 public:
  virtual ~ECPublicKeyable() = default;
  // The 32 raw key bytes.
  virtual KeyBytes PublicKey() const = 0;
  // The 33-byte form: type byte, then the key.
  virtual std::string Serialize() const = 0;
  virtual int Type() const = 0;
};

class ECPrivateKeyable {
 public:
  virtual ~ECPrivateKeyable() = default;
  // The 32 raw key bytes.
  virtual KeyBytes Serialize() const = 0;
  virtual int Type() const = 0;
};

using ECPublicKeyPtr = std::shared_ptr<const ECPublicKeyable>;
using ECPrivateKeyPtr = std::shared_ptr<const ECPrivateKeyable>;

class DjbECPublicKey final : public ECPublicKeyable {
 public:
  explicit DjbECPublicKey(const KeyBytes& key) : key_(key) {}
  KeyBytes PublicKey() const override { return key_; }
  std::string Serialize() const override;
  int Type() const override { return kDjbType; }

 private:
  KeyBytes key_;
};

class DjbECPrivateKey final : public ECPrivateKeyable {
 public:
  explicit DjbECPrivateKey(const KeyBytes& key) : key_(key) {}
  ~DjbECPrivateKey() override;
  KeyBytes Serialize() const override { return key_; }
  int Type() const override { return kDjbType; }

 private:
  KeyBytes key_;
};

std::shared_ptr<const DjbECPublicKey> NewDjbECPublicKey(const KeyBytes& key);
std::shared_ptr<const DjbECPrivateKey> NewDjbECPrivateKey(const KeyBytes& key);

// A key pair; the private key may be absent (a peer's signing or ratchet key).
class ECKeyPair {
 public:
  ECKeyPair() = default;
  ECKeyPair(ECPublicKeyPtr pub, ECPrivateKeyPtr priv) : public_key_(std::move(pub)), private_key_(std::move(priv)) {}
  const ECPublicKeyPtr& PublicKey() const { return public_key_; }
  const ECPrivateKeyPtr& PrivateKey() const { return private_key_; }

 private:
  ECPublicKeyPtr public_key_;
  ECPrivateKeyPtr private_key_;
};

inline ECKeyPair NewECKeyPair(ECPublicKeyPtr pub, ECPrivateKeyPtr priv) {
  return ECKeyPair(std::move(pub), std::move(priv));
}

// Reads a typed public key at `offset`: a type byte (which must be 5) and up
// to 32 key bytes; missing key bytes read as zero, extra bytes are ignored.
kit::Result<ECPublicKeyPtr> DecodePoint(std::string_view bytes, size_t offset = 0);

// Copies at most 32 bytes into a zero-filled key.
KeyBytes KeyFromBytes(std::string_view bytes);

// Clears the three low bits of byte 0 and bit 7 of byte 31, sets bit 6 of
// byte 31 (RFC 7748).
void Clamp(KeyBytes& k);

// A new key pair from 32 bytes of `rand`. The random source aborts rather
// than fail, so there is no error to report.
ECKeyPair GenerateKeyPair(kit::RandomSource& rand = *kit::SecureRandom());

// The X25519 public key of a (clamped or not) private key.
KeyBytes PublicFromPrivate(const KeyBytes& priv);

}  // namespace signal_protocol::ecc
