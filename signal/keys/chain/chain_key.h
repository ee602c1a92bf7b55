// The chain key of one ratchet chain: it yields one message's keys per step
// and then moves on, to a new key (NextKey) or in place (Step, for the key a
// session state holds). A plain value; freely copyable between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // The bytes of the chain's next key, HMAC(key, 0x02), wiped when they go.
  struct NextBytes {
    ecc::KeyBytes bytes{};
    uint32_t index = 0;  // of the key they follow
    NextBytes() = default;
    NextBytes(const NextBytes&) = delete;
    NextBytes& operator=(const NextBytes&) = delete;
    ~NextBytes();
  };
  // MessageKeys, and the next key's bytes into `next` for StepTo: the two
  // HMACs under the chain key with the key set once.
  kit::Result<message::Keys> MessageKeys(NextBytes& next) const;
  // The chain's next key: HMAC(key, 0x02), index + 1.
  Key NextKey() const;
  // Becomes the next key itself, its bytes written over this key's (in
  // its buffer).
  void Step();
  // Step, with the next key's bytes that MessageKeys(next) gave this key
  // (when `next` followed another key, Step itself).
  void StepTo(const NextBytes& next);

  // A key's bytes and index kept aside, on the stack for a key of 32
  // bytes, so that a Step can be taken back; wiped when it goes.
  class Saved {
   public:
    explicit Saved(const Key& key);
    ~Saved();
    Saved(const Saved&) = delete;
    Saved& operator=(const Saved&) = delete;
    // Makes `key` the saved key again.
    void PutBack(Key& key) const;

   private:
    std::string_view bytes() const;
    char inline_[32];
    size_t size_ = 0;
    std::string other_;  // a key of another length
    uint32_t index_ = 0;
  };

  KeyStructure Structure() const { return KeyStructure{key_, index_}; }

 private:
  // The keys of message `Index()` from the HMAC of the message key seed.
  kit::Result<message::Keys> DeriveMessageKeys(const ecc::KeyBytes& input) const;
  kdf::DeriveFunc kdf_ = &kdf::DeriveSecrets;
  std::string key_;
  uint32_t index_ = 0;
};

inline Key NewKey(kdf::DeriveFunc kdf, std::string key, uint32_t index) { return Key(kdf, std::move(key), index); }
inline Key NewKeyFromStruct(const KeyStructure& s, kdf::DeriveFunc kdf) { return Key(kdf, s.Key, s.Index); }
inline KeyStructure NewStructFromKey(const Key& k) { return k.Structure(); }

}  // namespace signal_protocol::keys::chain
