// HKDF-SHA256 to a fixed length, as the app-state keys, the LTHash, media
// keys, message-secret keys and pairing derive their keys.
//
// Stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chatlane::hkdfutil {

// Exactly `length` bytes of HKDF-SHA256 (RFC 5869) of `key` with `salt` (an
// empty salt stands for 32 zero bytes) and `info`.
std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length);

}  // namespace chatlane::hkdfutil
