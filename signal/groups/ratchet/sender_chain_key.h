// A group sender's chain: the chain key that moves one step per message, and
// the message keys it yields. Values are never changed in place; freely
// copyable between threads.
#pragma once

#include <cstdint>
#include <string>

#include "kit/result.h"

namespace signal_protocol::groups::ratchet {

class SenderMessageKey {
 public:
  SenderMessageKey() = default;
  SenderMessageKey(uint32_t iteration, std::string iv, std::string cipher_key, std::string seed)
      : iteration_(iteration), iv_(std::move(iv)), cipher_key_(std::move(cipher_key)), seed_(std::move(seed)) {}
  uint32_t Iteration() const { return iteration_; }
  const std::string& Iv() const { return iv_; }
  const std::string& CipherKey() const { return cipher_key_; }
  const std::string& Seed() const { return seed_; }

 private:
  uint32_t iteration_ = 0;
  std::string iv_;
  std::string cipher_key_;
  std::string seed_;
};

// HKDF of the seed with "WhisperGroup": IV = bytes 0..15, key = 16..47.
kit::Result<SenderMessageKey> NewSenderMessageKey(uint32_t iteration, std::string seed);

class SenderChainKey {
 public:
  SenderChainKey() = default;
  SenderChainKey(uint32_t iteration, std::string chain_key) : iteration_(iteration), chain_key_(std::move(chain_key)) {}
  uint32_t Iteration() const { return iteration_; }
  const std::string& Seed() const { return chain_key_; }

  // The message key of this iteration: seed HMAC(chain key, 0x01).
  kit::Result<SenderMessageKey> GetSenderMessageKey() const;
  // The next step: HMAC(chain key, 0x02), iteration + 1.
  SenderChainKey Next() const;

 private:
  uint32_t iteration_ = 0;
  std::string chain_key_;
};

inline SenderChainKey NewSenderChainKey(uint32_t iteration, std::string chain_key) {
  return SenderChainKey(iteration, std::move(chain_key));
}

}  // namespace signal_protocol::groups::ratchet
