/*
 * Converts bytes to and from hex and base64 text, and lays out a 32-bit number as four bytes.
 * Encoding and base64 parsing go through libsodium, while hex is decoded by hand, one pair of
 * digits at a time. Both base64 decoders turn the place where libsodium stopped reading into the
 * offset in their error. The functions share no mutable state.
 */
#include "kit/encoding.h"

#include <sodium.h>

#include <algorithm>

#include "kit/format.h"

namespace kit {

namespace {

int SodiumVariant(Base64 v) {
  switch (v) {
    case Base64::kStd:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::kRawStd:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::kURL:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::kRawURL:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// Gives 0 to 15, or -1 for a character that is no hex digit. HexDecode relies on the -1 to reject
// bad input before it combines digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  // sodium_bin2hex also writes a terminating NUL and needs room for it, so 3 bytes take 7
  // characters here and the last is dropped below.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

std::string HexEncodeUpper(std::string_view bytes) {
  std::string out = HexEncode(bytes);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // A bad byte is reported before an odd length, as the usual decoder does.
  for (char c : text) {
    if (HexValue(c) < 0) {
      // Without this cast a byte such as 0xFF could be a negative char and print as U+FFFFFFFF
      // instead of U+00FF.
      auto u = static_cast<unsigned char>(c);
      return Errorf("encoding/hex: invalid byte: U+%04X %s", static_cast<unsigned>(u),
                    u >= 0x20 && u < 0x7F ? "'" + std::string(1, c) + "'" : Quote(std::string(1, c)));
    }
  }
  if (text.size() % 2 != 0) return NewError("encoding/hex: odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    // Both digits were checked above, so neither value is -1; "7f" gives 7 << 4 | 15, which is
    // 127.
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64 variant) {
  int v = SodiumVariant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.pop_back();  // the terminating NUL
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 variant) {
  // Three bytes for each whole group of four characters, plus three that cover a partial group:
  // "YWI" gets 3 and needs 2.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &len, &end, SodiumVariant(variant));
  size_t stop = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
  // With an end pointer supplied, libsodium can return 0 after stopping at a foreign character, so
  // success also requires that the whole text was consumed.
  if (rc != 0 || stop != text.size()) {
    return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(stop));
  }
  out.resize(len);
  return out;
}

Error Base64DecodeInPlace(std::string& text, Base64 variant) {
  // Whole four-character groups are decoded a piece at a time into a small
  // buffer and copied to the front of the text: the bytes written never
  // reach the part still to be read. Only the last piece may end in
  // padding, so the pieces decode exactly as the whole text would.
  constexpr size_t kPiece = 64 * 1024;
  std::string buf(kPiece / 4 * 3 + 3, '\0');
  size_t read = 0, written = 0;
  while (read < text.size()) {
    const size_t n = std::min(kPiece, text.size() - read);
    const char* in = text.data() + read;
    size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), in, n, nullptr, &len, &end,
                               SodiumVariant(variant));
    size_t stop = end != nullptr ? static_cast<size_t>(end - in) : 0;
    // A piece with more text after it must yield its full 49152 bytes; fewer means padding closed
    // it early. Setting stop to n + 1 forces the error branch, where min brings the offset back to
    // n, the first byte after the padding.
    if (rc == 0 && stop == n && read + n < text.size() && len != n / 4 * 3) stop = n + 1;  // padding, then more
    if (rc != 0 || stop != n) {
      // Earlier pieces may already have overwritten the front, so the original text cannot be
      // handed back.
      text.clear();
      return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(read + std::min(stop, n)));
    }
    std::copy_n(buf.data(), len, text.data() + written);
    written += len;
    read += n;
  }
  text.resize(written);
  return {};
}

std::string BigEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}

}  // namespace kit
