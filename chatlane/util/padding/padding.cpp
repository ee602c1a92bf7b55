/*
 * Pads a plaintext with N bytes of value N, and strips them again once the last byte and the bytes
 * before it agree.
 */
#include "chatlane/util/padding/padding.h"

#include <cstdint>
#include <span>

namespace chatlane::padding {

std::string padMessage(std::string plaintext, kit::RandomSource& random) {
  uint8_t b = 0;
  random.Fill(std::span<uint8_t>(&b, 1));
  // The low four bits give the length: 0x25 gives 5, while 0x20 gives 0 and becomes 15, so at
  // least one byte is added.
  uint8_t n = b & 0x0f;
  if (n == 0) n = 15;
  plaintext.append(n, static_cast<char>(n));
  return plaintext;
}

bool isValidPadding(std::string_view plaintext) {
  if (plaintext.empty()) return false;
  const uint8_t n = static_cast<uint8_t>(plaintext.back());
  // Keeps the subtraction below from wrapping when the last byte claims more bytes than there are.
  if (plaintext.size() < n) return false;
  for (size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (static_cast<uint8_t>(plaintext[i]) != n) return false;
  }
  return true;
}

kit::Result<std::string> unpadMessage(std::string plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return kit::NewError("plaintext is empty");
  if (!isValidPadding(plaintext)) return kit::NewError("plaintext doesn't have expected padding");
  plaintext.resize(plaintext.size() - static_cast<uint8_t>(plaintext.back()));
  return plaintext;
}

}  // namespace chatlane::padding
