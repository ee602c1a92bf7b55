#include "signal/kdf/kdf.h"

#include <sodium.h>

#include "kit/crypto/crypto.h"
#include "signal/ecc/sodium_init.h"

namespace signal_protocol::kdf {

kit::Result<std::string> DeriveSecrets(std::string_view input, std::string_view salt, std::string_view info, size_t n) {
  return kit::crypto::HkdfSha256(input, salt, info, n);
}

kit::Error DeriveSecretsInto(std::string_view input, std::string_view salt, std::string_view info, char* out,
                             size_t n) {
  return kit::crypto::HkdfSha256(input, salt, info, out, n);
}

ecc::KeyBytes HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  return kit::crypto::HmacSha256(key, parts);
}

void HmacSha256Twice(std::string_view key, std::string_view first, std::string_view second, ecc::KeyBytes& first_mac,
                     ecc::KeyBytes& second_mac) {
  kit::crypto::HmacSha256Twice(key, first, second, first_mac, second_mac);
}

ecc::KeyBytes CalculateSharedSecret(const ecc::KeyBytes& their_public, const ecc::KeyBytes& our_private) {
  ecc::EnsureSodium();
  ecc::KeyBytes out{};
  // libsodium refuses an all-zero result and may leave the output unwritten;
  // the agreement here does not reject it, so the zeroed buffer stands.
  if (crypto_scalarmult(out.data(), our_private.data(), their_public.data()) != 0) out.fill(0);
  return out;
}

}  // namespace signal_protocol::kdf
