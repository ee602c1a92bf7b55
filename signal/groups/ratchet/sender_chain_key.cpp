/*
 * Steps a sender's chain by HMAC: one chain key yields both the seed of this iteration's message
 * key and, under a different input byte, the key that Next carries forward.
 */
#include "signal/groups/ratchet/sender_chain_key.h"

#include "signal/kdf/kdf.h"

namespace signal_protocol::groups::ratchet {

namespace {

std::string Hmac(const std::string& key, char seed) {
  ecc::KeyBytes mac = kdf::HmacSha256(key, {std::string_view(&seed, 1)});
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

kit::Result<SenderMessageKey> NewSenderMessageKey(uint32_t iteration, std::string seed) {
  std::string derived = TRY(kdf::DeriveSecrets(seed, "", "WhisperGroup", 48));
  // The 48 derived bytes split as 16 + 32; seed is moved only here, after DeriveSecrets has read
  // it.
  return SenderMessageKey(iteration, derived.substr(0, 16), derived.substr(16, 32), std::move(seed));
}

kit::Result<SenderMessageKey> SenderChainKey::GetSenderMessageKey() const {
  return NewSenderMessageKey(iteration_, Hmac(chain_key_, '\x01'));
}

SenderChainKey SenderChainKey::Next() const { return SenderChainKey(iteration_ + 1, Hmac(chain_key_, '\x02')); }

}  // namespace signal_protocol::groups::ratchet
