// The chain key of one ratchet chain: it yields one message's keys per step
// and then moves on. Values are never changed in place: every step gives a
// new key. Freely copyable between threads.
#pragma once

#include <cstdint>
#include <string>

#include "kit/result.h"
#include "signal/kdf/kdf.h"
#include "signal/keys/message/message_keys.h"

namespace signal_protocol::keys::chain {

// The stored form.
struct KeyStructure {
  std::string Key;
  uint32_t Index = 0;
};

class Key {
 public:
  Key() = default;
  Key(kdf::DeriveFunc kdf, std::string key, uint32_t index) : kdf_(kdf), key_(std::move(key)), index_(index) {}

  const Key& Current() const { return *this; }
  uint32_t Index() const { return index_; }
  const std::string& KeyBytes() const { return key_; }

  // HMAC-SHA256 under the chain key over `seed`.
  std::string BaseMaterial(std::string_view seed) const;
  // The keys of message `Index()`: HKDF of HMAC(key, 0x01), "WhisperMessageKeys".
  kit::Result<message::Keys> MessageKeys() const;
  // The chain's next key: HMAC(key, 0x02), index + 1.
  Key NextKey() const;

  KeyStructure Structure() const { return KeyStructure{key_, index_}; }

 private:
  kdf::DeriveFunc kdf_ = &kdf::DeriveSecrets;
  std::string key_;
  uint32_t index_ = 0;
};

inline Key NewKey(kdf::DeriveFunc kdf, std::string key, uint32_t index) { return Key(kdf, std::move(key), index); }
inline Key NewKeyFromStruct(const KeyStructure& s, kdf::DeriveFunc kdf) { return Key(kdf, s.Key, s.Index); }
inline KeyStructure NewStructFromKey(const Key& k) { return k.Structure(); }

}  // namespace signal_protocol::keys::chain
