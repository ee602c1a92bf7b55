// Key derivation (HKDF-SHA256, RFC 5869) and the X25519 agreement (RFC 7748).
//
// Stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "signal/ecc/keys.h"

namespace signal_protocol::kdf {

// Extracts with `salt` (empty counts as 32 zero bytes) and expands with `info`
// to `n` bytes. More than 255·32 bytes cannot be expanded and is an error.
kit::Result<std::string> DeriveSecrets(std::string_view input, std::string_view salt, std::string_view info, size_t n);
// The same `n` bytes into `out` (room for `n`), for a caller that keeps them
// in a buffer of its own.
kit::Error DeriveSecretsInto(std::string_view input, std::string_view salt, std::string_view info, char* out, size_t n);

// X25519 of our private key and their public key. The scalar is clamped by
// the function itself; an all-zero result is not rejected.
ecc::KeyBytes CalculateSharedSecret(const ecc::KeyBytes& their_public, const ecc::KeyBytes& our_private);

// HMAC-SHA256 of the concatenation of `parts` under `key`.
ecc::KeyBytes HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);

// HMAC-SHA256 of `first` and of `second` under the one `key`: the same as
// two HmacSha256 calls, with the key set once (the library keeps the key's
// state and starts the second from it).
void HmacSha256Twice(std::string_view key, std::string_view first, std::string_view second, ecc::KeyBytes& first_mac,
                     ecc::KeyBytes& second_mac);

// The signature of DeriveSecrets, carried by keys that derive further keys.
using DeriveFunc = kit::Result<std::string> (*)(std::string_view, std::string_view, std::string_view, size_t);

}  // namespace signal_protocol::kdf
