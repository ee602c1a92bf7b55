// AES-CBC with PKCS#7 padding, as the Signal messages use it.
//
// The key picks the cipher (16, 24 or 32 bytes for AES-128/192/256). The
// unpadding is deliberately lenient, as peers expect: only the last byte is
// read, and its value 0 drops nothing. Decryption never writes to the
// caller's ciphertext. Stateless and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/random.h"
#include "kit/result.h"

namespace signal_protocol::cipher {

inline constexpr size_t kBlockSize = 16;

// Pads and encrypts. Without an IV a random one is drawn from `rand` and put
// in front of the ciphertext.
kit::Result<std::string> EncryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view plaintext, kit::RandomSource& rand = *kit::SecureRandom());
// The same with a given IV (the process's random source is not touched).
kit::Result<std::string> EncryptCbc(std::string_view iv, std::string_view key, std::string_view plaintext);

// Decrypts and unpads. Without an IV the first 16 bytes of `ciphertext` are
// the IV.
kit::Result<std::string> DecryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view ciphertext);
// The same with a given IV.
kit::Result<std::string> DecryptCbc(std::string_view iv, std::string_view key, std::string_view ciphertext);

}  // namespace signal_protocol::cipher
