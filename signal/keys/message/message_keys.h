// The keys of one message: AES-256 key, HMAC-SHA256 key, CBC IV and the
// counter they belong to. A plain value; freely copyable between threads.
#pragma once

#include <cstdint>
#include <string>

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
  Keys(std::string cipher_key, std::string mac_key, std::string iv, uint32_t index)
      : cipher_key_(std::move(cipher_key)), mac_key_(std::move(mac_key)), iv_(std::move(iv)), index_(index) {}
  const std::string& CipherKey() const { return cipher_key_; }
  const std::string& MacKey() const { return mac_key_; }
  const std::string& Iv() const { return iv_; }
  uint32_t Index() const { return index_; }

  KeysStructure Structure() const { return KeysStructure{cipher_key_, mac_key_, iv_, index_}; }
  static Keys FromStructure(const KeysStructure& s) { return Keys(s.CipherKey, s.MacKey, s.IV, s.Index); }

 private:
  std::string cipher_key_;
  std::string mac_key_;
  std::string iv_;
  uint32_t index_ = 0;
};

}  // namespace signal_protocol::keys::message
