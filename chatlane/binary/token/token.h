// Token dictionaries of the binary node format.
//
// Common words of the service's stanzas travel as one byte (an index of
// `SingleByteTokenTable`) or two bytes (a dictionary tag byte 236-239 and an
// index of one of the four `DoubleByteTokenTables`). The tables are fixed by
// the service and compiled in; the lookup maps are built once, on first use,
// and only read afterwards. Every function here is thread-safe.
//
// Library: chatlane_token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "chatlane/types/service.h"
#include "kit/result.h"

namespace chatlane::binary::token {

// Leading bytes of encoded values.
inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;

// Entries whose texts are the service's own values. The two server words
// equal the JID server words, and the media host is the service's public
// media host, which media connections name. The other five are not known to
// this code base: they hold placeholders in angle brackets, which no real token contains, so
// a placeholder never stands for a real word. Until they are filled in, a
// stanza carrying one of these words travels in raw form on the way out and
// decodes to the placeholder on the way in.
inline constexpr std::string_view kDefaultUserServerToken = kDefaultUserServer;                    // single 3
inline constexpr std::string_view kGroupServerToken = kGroupServer;                                // single 28
inline constexpr std::string_view kFallbackMediaHost = "<placeholder:fallback-media-host>";        // single 134
inline constexpr std::string_view kMediaHost = "mmg.whatsapp.net";                                 // single 139
inline constexpr std::string_view kOneTimeCodeCopyPage = "<placeholder:one-time-code-copy-page>";  // double 0/200
inline constexpr std::string_view kOneTimeCodePage = "<placeholder:one-time-code-page>";           // double 1/15
inline constexpr std::string_view kAPIKey = "<placeholder:api-key>";                               // double 2/62
inline constexpr std::string_view kTenCharacterIdentifier = "<placeholder:ten-char-id>";           // double 0/8

// Index 0 is the empty text, never written or matched.
extern const std::array<std::string_view, 236> SingleByteTokenTable;
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokenTables;

struct DoubleByteTokenIndex {
  uint8_t dictionary = 0;
  uint8_t index = 0;
};

// Every token of both dictionaries in one open-addressing table, for the
// encoder, which looks up every tag, key and text value it writes. A slot
// holds a token's length and its first and last eight bytes (zero-padded
// when shorter), so a text of up to sixteen bytes (nearly every token and
// most texts written) is found or refused by the slots alone; longer texts
// compare their middle with the token's text. Built once, on first use of Get, and only read
// afterwards.
class TokenIndex {
 public:
  static const TokenIndex& Get();

  // The encoded form of `text`: a single-byte index (1-235), or a
  // dictionary tag byte (236-239) and an index as the high and low byte;
  // 0 for a text that is no token. The empty text is never a token.
  // The length of the longest token that a packed form could carry (only
  // digits, "-" and ".", or only digits and "A"-"F"): a packable text that
  // is longer is no token.
  size_t LongestPackable() const { return longest_packable_; }

  uint16_t Find(std::string_view text) const {
    const char* p = text.data();
    size_t n = text.size();
    if (n == 0 || n > kLongest) return 0;
    uint64_t head = Head(p, n);
    uint64_t tail = Tail(p, n);
    for (size_t slot = Hash(head, n);; slot = (slot + 1) & (kSlots - 1)) {
      const Slot& s = slots_[slot];
      if (s.size == 0) return 0;
      if (s.head == head && s.tail == tail && s.size == n && (n <= 16 || std::memcmp(p + 8, s.text + 8, n - 16) == 0)) {
        return s.code;
      }
    }
  }

 private:
  TokenIndex();
  // A power of two, about three times the number of tokens.
  static constexpr size_t kSlots = 4096;
  // The longest token; longer texts are refused at once.
  static constexpr size_t kLongest = 64;
  struct Slot {
    uint64_t head;
    uint64_t tail;
    const char* text;
    uint16_t code;
    uint8_t size;  // 0: empty
  };

  // The first eight bytes of a text, zero-padded (little-endian order, so
  // that the same text always gives the same number). Shorter texts are
  // read with loads that stay inside them.
  static uint64_t Head(const char* p, size_t n) {
    if (n >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return uint64_t{a} | uint64_t{b} << (8 * (n - 4));
    }
    return uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << (8 * (n / 2)) |
           uint64_t{static_cast<uint8_t>(p[n - 1])} << (8 * (n - 1));
  }
  // The last eight bytes of a text of more than eight, else 0.
  static uint64_t Tail(const char* p, size_t n) {
    uint64_t v = 0;
    if (n > 8) std::memcpy(&v, p + n - 8, 8);
    return v;
  }
  static size_t Hash(uint64_t head, size_t n) {
    return static_cast<size_t>(((head + n) * 0x9E3779B97F4A7C15ULL) >> 52);  // 12 bits: kSlots
  }

  Slot slots_[kSlots] = {};
  size_t longest_packable_ = 0;
};

// The single-byte index of `text`, if it is a single-byte token.
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// The dictionary and index of `text`, if it is a double-byte token.
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);
// The text of a double-byte token; errors for a dictionary above 3 or an
// index outside the dictionary.
kit::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace chatlane::binary::token
