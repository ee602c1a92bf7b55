// The root key of a double-ratchet session; each ratchet step derives a new
// root key and a new chain key from it. Values are never changed in place.
// Freely copyable between threads.
#pragma once

#include <string>

#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/kdf/kdf.h"

namespace signal_protocol::keys::session {
struct KeyPair;
}

namespace signal_protocol::keys::root {

class Key {
 public:
  Key() = default;
  Key(kdf::DeriveFunc kdf, std::string key) : kdf_(kdf), key_(std::move(key)) {}
  const std::string& Bytes() const { return key_; }

  // X25519(our ratchet private, their ratchet public), then HKDF with this
  // root key as salt and "WhisperRatchet": new root key, new chain key at 0.
  kit::Result<session::KeyPair> CreateChain(const ecc::ECPublicKeyable& their_ratchet_key,
                                            const ecc::ECKeyPair& our_ratchet_key) const;

 private:
  kdf::DeriveFunc kdf_ = &kdf::DeriveSecrets;
  std::string key_;
};

inline Key NewKey(kdf::DeriveFunc kdf, std::string key) { return Key(kdf, std::move(key)); }

}  // namespace signal_protocol::keys::root
