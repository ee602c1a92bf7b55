#include "signal/keys/chain/chain_key.h"

#include <sodium.h>

#include <cstring>

namespace signal_protocol::keys::chain {

namespace {
constexpr char kMessageKeySeed[] = "\x01";
constexpr char kChainKeySeed[] = "\x02";
constexpr size_t kMessageKeysSize = message::Keys::kDerivedSize;
}  // namespace

std::string Key::BaseMaterial(std::string_view seed) const {
  ecc::KeyBytes mac = kdf::HmacSha256(key_, {seed});
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

kit::Result<message::Keys> Key::DeriveMessageKeys(const ecc::KeyBytes& input) const {
  const std::string_view seed(reinterpret_cast<const char*>(input.data()), input.size());
  // Cipher key, MAC key, IV: the library's HKDF writes them straight into
  // the keys; a chain key given another derivation calls it.
  if (kdf_ == &kdf::DeriveSecrets) {
    message::Keys keys = message::Keys::Derived(kMessageKeysSize, 32, 32, index_);
    TRY(kdf::DeriveSecretsInto(seed, "", "WhisperMessageKeys", keys.MutableBytes(), kMessageKeysSize));
    return keys;
  }
  std::string derived = TRY(kdf_(seed, "", "WhisperMessageKeys", kMessageKeysSize));
  return message::Keys::FromDerived(derived, 32, 32, index_);
}

kit::Result<message::Keys> Key::MessageKeys() const {
  ecc::KeyBytes input = kdf::HmacSha256(key_, {std::string_view(kMessageKeySeed, 1)});
  return DeriveMessageKeys(input);
}

Key::NextBytes::~NextBytes() { sodium_memzero(bytes.data(), bytes.size()); }

kit::Result<message::Keys> Key::MessageKeys(NextBytes& next) const {
  ecc::KeyBytes input;
  kdf::HmacSha256Twice(key_, std::string_view(kMessageKeySeed, 1), std::string_view(kChainKeySeed, 1), input,
                       next.bytes);
  next.index = index_;
  kit::Result<message::Keys> keys = DeriveMessageKeys(input);
  sodium_memzero(input.data(), input.size());
  return keys;
}

Key Key::NextKey() const { return Key(kdf_, BaseMaterial(std::string_view(kChainKeySeed, 1)), index_ + 1); }

void Key::Step() {
  NextBytes next;
  next.bytes = kdf::HmacSha256(key_, {std::string_view(kChainKeySeed, 1)});
  next.index = index_;
  StepTo(next);
}

void Key::StepTo(const NextBytes& n) {
  if (n.index != index_) return Step();
  const ecc::KeyBytes& next = n.bytes;
  if (key_.capacity() < next.size()) {
    // A key shorter than the next: the new buffer is made before the old
    // key is wiped, so a failed allocation leaves the key as it was.
    std::string grown(reinterpret_cast<const char*>(next.data()), next.size());
    sodium_memzero(key_.data(), key_.size());
    key_.swap(grown);
  } else {
    // Over the old bytes first: a buffer the assignment leaves holds no key.
    sodium_memzero(key_.data(), key_.size());
    key_.assign(reinterpret_cast<const char*>(next.data()), next.size());
  }
  index_++;
}

Key::Saved::Saved(const Key& key) : index_(key.index_) {
  if (key.key_.size() <= sizeof inline_) {
    std::memcpy(inline_, key.key_.data(), key.key_.size());
    size_ = key.key_.size();
  } else {
    other_ = key.key_;
  }
}

Key::Saved::~Saved() {
  sodium_memzero(inline_, sizeof inline_);
  sodium_memzero(other_.data(), other_.size());
}

std::string_view Key::Saved::bytes() const {
  return other_.empty() ? std::string_view(inline_, size_) : std::string_view(other_);
}

void Key::Saved::PutBack(Key& key) const {
  sodium_memzero(key.key_.data(), key.key_.size());
  key.key_.assign(bytes());
  key.index_ = index_;
}

}  // namespace signal_protocol::keys::chain
