// Identity keys: a device's long-term public key and its key pair.
//
// Values are immutable after construction and safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "signal/ecc/keys.h"

namespace signal_protocol::identity {

// An identity public key.
class Key {
 public:
  Key() = default;
  explicit Key(ecc::ECPublicKeyPtr public_key) : public_key_(std::move(public_key)) {}
  const ecc::ECPublicKeyPtr& PublicKey() const { return public_key_; }
  // The 33-byte form; empty when the key holds nothing.
  std::string Serialize() const { return public_key_ ? public_key_->Serialize() : std::string(); }
  explicit operator bool() const { return public_key_ != nullptr; }

 private:
  ecc::ECPublicKeyPtr public_key_;
};

inline Key NewKey(ecc::ECPublicKeyPtr public_key) { return Key(std::move(public_key)); }

// An identity key pair: our identity public key and its private key.
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(Key public_key, ecc::ECPrivateKeyPtr private_key)
      : public_key_(std::move(public_key)), private_key_(std::move(private_key)) {}
  const Key& PublicKey() const { return public_key_; }
  const ecc::ECPrivateKeyPtr& PrivateKey() const { return private_key_; }

 private:
  Key public_key_;
  ecc::ECPrivateKeyPtr private_key_;
};

inline KeyPair NewKeyPair(Key public_key, ecc::ECPrivateKeyPtr private_key) {
  return KeyPair(std::move(public_key), std::move(private_key));
}

}  // namespace signal_protocol::identity
