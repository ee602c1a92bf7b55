#include "signal/keys/chain/chain_key.h"

namespace signal_protocol::keys::chain {

namespace {
constexpr char kMessageKeySeed[] = "\x01";
constexpr char kChainKeySeed[] = "\x02";
}  // namespace

std::string Key::BaseMaterial(std::string_view seed) const {
  ecc::KeyBytes mac = kdf::HmacSha256(key_, {seed});
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

kit::Result<message::Keys> Key::MessageKeys() const {
  ecc::KeyBytes input = kdf::HmacSha256(key_, {std::string_view(kMessageKeySeed, 1)});
  std::string derived = TRY(
      kdf_(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), "", "WhisperMessageKeys", 80));
  // The keys keep the derivation's buffer: cipher key, MAC key, IV.
  return message::Keys::FromDerived(std::move(derived), 32, 32, index_);
}

Key Key::NextKey() const { return Key(kdf_, BaseMaterial(std::string_view(kChainKeySeed, 1)), index_ + 1); }

}  // namespace signal_protocol::keys::chain
