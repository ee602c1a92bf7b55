// The keys of one message: AES-256 key, HMAC-SHA256 key, CBC IV and the
// counter they belong to. A plain value; freely copyable between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  Keys() = default;
  Keys(std::string_view cipher_key, std::string_view mac_key, std::string_view iv, uint32_t index)
      : cipher_size_(static_cast<uint32_t>(cipher_key.size())),
        mac_size_(static_cast<uint32_t>(mac_key.size())),
        index_(index) {
    bytes_.reserve(cipher_key.size() + mac_key.size() + iv.size());
    bytes_.append(cipher_key).append(mac_key).append(iv);
  }
  // The keys as one derivation gives them, in one buffer: the cipher key,
  // then the MAC key, then the IV (the rest).
  static Keys FromDerived(std::string derived, size_t cipher_size, size_t mac_size, uint32_t index) {
    Keys k;
    k.bytes_ = std::move(derived);
    k.cipher_size_ = static_cast<uint32_t>(cipher_size);
    k.mac_size_ = static_cast<uint32_t>(mac_size);
    k.index_ = index;
    return k;
  }

  std::string_view CipherKey() const { return std::string_view(bytes_).substr(0, cipher_size_); }
  std::string_view MacKey() const { return std::string_view(bytes_).substr(cipher_size_, mac_size_); }
  std::string_view Iv() const { return std::string_view(bytes_).substr(cipher_size_ + mac_size_); }
  uint32_t Index() const { return index_; }

  KeysStructure Structure() const {
    return KeysStructure{std::string(CipherKey()), std::string(MacKey()), std::string(Iv()), index_};
  }
  static Keys FromStructure(const KeysStructure& s) { return Keys(s.CipherKey, s.MacKey, s.IV, s.Index); }

 private:
  std::string bytes_;
  uint32_t cipher_size_ = 0;
  uint32_t mac_size_ = 0;
  uint32_t index_ = 0;
};

}  // namespace signal_protocol::keys::message
