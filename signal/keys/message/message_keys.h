// The keys of one message: AES-256 key, HMAC-SHA256 key, CBC IV and the
// counter they belong to. A plain value; freely copyable between threads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace signal_protocol::keys::message {

// The stored form.
struct KeysStructure {
  std::string CipherKey;
  std::string MacKey;
  std::string IV;
  uint32_t Index = 0;
};

class Keys {
 public:
  // The bytes of a message's keys as one derivation gives them: the cipher
  // key, the MAC key, the IV. Keys up to this size sit in the object
  // itself, longer ones (only a stored record can hold those) on the heap.
  static constexpr size_t kDerivedSize = 80;

  Keys() = default;
  Keys(const Keys& other)
      : inline_(other.inline_),
        size_(other.size_),
        cipher_size_(other.cipher_size_),
        mac_size_(other.mac_size_),
        index_(other.index_) {
    if (other.other_ != nullptr) {
      other_ = std::make_unique<char[]>(size_);
      std::memcpy(other_.get(), other.other_.get(), size_);
    }
  }
  Keys& operator=(const Keys& other) {
    if (this != &other) *this = Keys(other);
    return *this;
  }
  // A moved-from object holds no keys.
  Keys(Keys&& other) noexcept
      : inline_(other.inline_),
        other_(std::move(other.other_)),
        size_(std::exchange(other.size_, 0)),
        cipher_size_(std::exchange(other.cipher_size_, 0)),
        mac_size_(std::exchange(other.mac_size_, 0)),
        index_(other.index_) {}
  Keys& operator=(Keys&& other) noexcept {
    inline_ = other.inline_;
    other_ = std::move(other.other_);
    size_ = std::exchange(other.size_, 0);
    cipher_size_ = std::exchange(other.cipher_size_, 0);
    mac_size_ = std::exchange(other.mac_size_, 0);
    index_ = other.index_;
    return *this;
  }
  ~Keys() = default;

  Keys(std::string_view cipher_key, std::string_view mac_key, std::string_view iv, uint32_t index)
      : cipher_size_(static_cast<uint32_t>(cipher_key.size())),
        mac_size_(static_cast<uint32_t>(mac_key.size())),
        index_(index) {
    char* p = resize(cipher_key.size() + mac_key.size() + iv.size());
    p = Put(p, cipher_key);
    p = Put(p, mac_key);
    Put(p, iv);
  }
  // The keys as one derivation gives them, in one buffer: the cipher key,
  // then the MAC key, then the IV (the rest).
  static Keys FromDerived(std::string_view derived, size_t cipher_size, size_t mac_size, uint32_t index) {
    Keys k = Derived(derived.size(), cipher_size, mac_size, index);
    Put(k.MutableBytes(), derived);
    return k;
  }
  // Keys of `size` zero bytes laid out as FromDerived's, for a derivation
  // to write into (MutableBytes).
  static Keys Derived(size_t size, size_t cipher_size, size_t mac_size, uint32_t index) {
    Keys k;
    k.resize(size);
    k.cipher_size_ = static_cast<uint32_t>(cipher_size);
    k.mac_size_ = static_cast<uint32_t>(mac_size);
    k.index_ = index;
    return k;
  }
  char* MutableBytes() { return other_ == nullptr ? inline_.data() : other_.get(); }

  std::string_view CipherKey() const { return bytes().substr(0, cipher_size_); }
  std::string_view MacKey() const { return bytes().substr(cipher_size_, mac_size_); }
  std::string_view Iv() const { return bytes().substr(cipher_size_ + mac_size_); }
  uint32_t Index() const { return index_; }

  KeysStructure Structure() const {
    return KeysStructure{std::string(CipherKey()), std::string(MacKey()), std::string(Iv()), index_};
  }
  static Keys FromStructure(const KeysStructure& s) { return Keys(s.CipherKey, s.MacKey, s.IV, s.Index); }

 private:
  static char* Put(char* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  std::string_view bytes() const { return std::string_view(other_ == nullptr ? inline_.data() : other_.get(), size_); }
  // Room for `n` bytes in a fresh object (its bytes are zero), in the
  // object itself when they fit.
  char* resize(size_t n) {
    size_ = n;
    if (n <= kDerivedSize) return inline_.data();
    other_ = std::make_unique<char[]>(n);  // zeroed
    return other_.get();
  }

  std::array<char, kDerivedSize> inline_{};
  std::unique_ptr<char[]> other_;  // longer keys
  size_t size_ = 0;
  uint32_t cipher_size_ = 0;
  uint32_t mac_size_ = 0;
  uint32_t index_ = 0;
};

}  // namespace signal_protocol::keys::message
