// Hex and base64 text forms of byte contents, and the four big-endian
// bytes of a 32-bit number.
//
// Base64 comes in the standard and URL-safe alphabets, padded and unpadded;
// decoding is strict (no whitespace, exact padding for the padded forms) and
// reports the offset of the first bad input byte. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace kit {

std::string HexEncode(std::string_view bytes);       // lower case
std::string HexEncodeUpper(std::string_view bytes);  // upper case
// Accepts either case. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

enum class Base64 {
  kStd,     // + and /, padded
  kRawStd,  // + and /, unpadded
  kURL,     // - and _, padded
  kRawURL,  // - and _, unpadded
};

std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::kStd);
// Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);
// As Base64Decode, but the bytes replace the text in its own buffer (no
// second buffer of the decoded size; the capacity stays). On error `text`
// holds neither the text nor the bytes.
Error Base64DecodeInPlace(std::string& text, Base64 variant = Base64::kStd);

// The four bytes of `v`, most significant first (0x01020304 -> "\x01\x02\x03\x04").
std::string BigEndian32(uint32_t v);

}  // namespace kit
