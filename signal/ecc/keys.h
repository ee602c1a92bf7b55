// Curve25519 keys in the engine's typed form.
//
// A public key is a Montgomery u-coordinate of 32 bytes; its serialised form
// puts the key type byte 0x05 in front (33 bytes). Private keys are 32 bytes.
// Key objects never change after they are made and are shared freely through
// shared_ptr<const ...>; everything here is safe to use from any thread. A
// key works out its Edwards form the first time a signature needs it and
// keeps it: a private key its Ed25519 public point (a base-point
// multiplication), a public key its Edwards y-coordinate (a field
// inversion). A key that signs or verifies message after message, as a
// group sender's signing key does, pays for that once.
//
// Every key pair is drawn from a kit::RandomSource passed by the caller (the
// process's secure source by default), so a test can replay key generation
// from recorded bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// 32 bytes worked out from a key the first time they are asked for, then
// kept. Threads that ask at once wait for the one that works them out; a
// thread that finds them ready reads them without a lock. A copy takes them
// along when they are ready (they are a function of the key).
class KeptKeyBytes {
 public:
  KeptKeyBytes() = default;
  KeptKeyBytes(const KeptKeyBytes& other) {
    if (other.ready_.load(std::memory_order_acquire)) {
      std::call_once(once_, [&] {
        bytes_ = other.bytes_;
        ready_.store(true, std::memory_order_release);
      });
    }
  }
  KeptKeyBytes& operator=(const KeptKeyBytes&) = delete;

  // The bytes, from `compute()` on the first call. `compute` must give the
  // same bytes for the same key whoever calls it.
  template <typename Compute>
  const KeyBytes& Get(Compute&& compute) const {
    if (!ready_.load(std::memory_order_acquire)) {
      std::call_once(once_, [&] {
        bytes_ = compute();
        ready_.store(true, std::memory_order_release);
      });
    }
    return bytes_;
  }

 private:
  // bytes_ is written once, under once_; ready_ is set (release) after it,
  // so a reader that sees it set (acquire) may read bytes_.
  mutable std::once_flag once_;
  mutable std::atomic<bool> ready_{false};
  mutable KeyBytes bytes_{};
};

class ECPublicKeyable {
 public:
  virtual ~ECPublicKeyable() = default;
  // The 32 raw key bytes.
  virtual KeyBytes PublicKey() const = 0;
  // The 33-byte form: type byte, then the key.
  virtual std::string Serialize() const = 0;
  virtual int Type() const = 0;
  // MontgomeryToEdwardsY(PublicKey()) (signature.h): the Edwards
  // y-coordinate a signature is checked against, sign bit 0. Checks trust
  // it without looking at PublicKey(), so an implementation must return
  // exactly that function of its own key (keeping it in a KeptKeyBytes).
  virtual const KeyBytes& EdwardsY() const = 0;
};

class ECPrivateKeyable {
 public:
  virtual ~ECPrivateKeyable() = default;
  // The 32 raw key bytes.
  virtual KeyBytes Serialize() const = 0;
  virtual int Type() const = 0;
  // EdwardsPublicFromPrivate(Serialize()): the encoded Ed25519 point a
  // signature with this key carries. Public, like the key's public key.
  // Signatures trust it beside the scalar of Serialize(), so an
  // implementation must return exactly that function of its own key
  // (keeping it in a KeptKeyBytes), or its signatures fail.
  virtual const KeyBytes& EdwardsPublicPoint() const = 0;
};

using ECPublicKeyPtr = std::shared_ptr<const ECPublicKeyable>;
using ECPrivateKeyPtr = std::shared_ptr<const ECPrivateKeyable>;

// The Edwards y-coordinate is worked out on the first call of EdwardsY and
// kept with the key (KeptKeyBytes).
class DjbECPublicKey final : public ECPublicKeyable {
 public:
  explicit DjbECPublicKey(const KeyBytes& key) : key_(key) {}
  DjbECPublicKey(const DjbECPublicKey&) = default;
  DjbECPublicKey& operator=(const DjbECPublicKey&) = delete;
  KeyBytes PublicKey() const override { return key_; }
  std::string Serialize() const override;
  int Type() const override { return kDjbType; }
  const KeyBytes& EdwardsY() const override;

 private:
  KeyBytes key_;
  KeptKeyBytes edwards_y_;
};

// The Edwards public point is worked out on the first call of
// EdwardsPublicPoint and kept with the key (KeptKeyBytes). The private
// bytes are wiped when the key is destroyed; the point is public and is
// not.
class DjbECPrivateKey final : public ECPrivateKeyable {
 public:
  explicit DjbECPrivateKey(const KeyBytes& key) : key_(key) {}
  DjbECPrivateKey(const DjbECPrivateKey&) = default;
  DjbECPrivateKey& operator=(const DjbECPrivateKey&) = delete;
  ~DjbECPrivateKey() override;
  KeyBytes Serialize() const override { return key_; }
  int Type() const override { return kDjbType; }
  const KeyBytes& EdwardsPublicPoint() const override;

 private:
  KeyBytes key_;
  KeptKeyBytes edwards_point_;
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

// The Ed25519 scalar a of a private key: a = clamp(priv) mod the group
// order, written to `a`. Its own temporaries are wiped; the caller wipes `a`.
void ReducedScalar(const KeyBytes& priv, uint8_t a[32]);

// The encoded Ed25519 point A = a·B of a private key, a = ReducedScalar(priv):
// the public point its signatures carry (y and, in bit 7 of the last byte,
// the sign of x).
KeyBytes EdwardsPublicFromPrivate(const KeyBytes& priv);

}  // namespace signal_protocol::ecc
