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
// equal the JID server words. The other six are not known to this code base:
// they hold placeholders in angle brackets, which no real token contains, so
// a placeholder never stands for a real word. Until they are filled in, a
// stanza carrying one of these words travels in raw form on the way out and
// decodes to the placeholder on the way in.
inline constexpr std::string_view kDefaultUserServerToken = kDefaultUserServer;                    // single 3
inline constexpr std::string_view kGroupServerToken = kGroupServer;                                // single 28
inline constexpr std::string_view kFallbackMediaHost = "<placeholder:fallback-media-host>";        // single 134
inline constexpr std::string_view kMediaHost = "<placeholder:media-host>";                         // single 139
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
// encoder, which looks up every tag, key and text value it writes. A text is
// keyed by its length and at most sixteen of its bytes (the first and last
// eight, or fewer for short texts, which then cover the whole text), so
// most lookups cost two loads, a multiplication and one probe; texts longer
// than sixteen bytes compare their middle as well. Built once, on first use
// of Get, and only read afterwards.
class TokenIndex {
 public:
  static const TokenIndex& Get();

  // The encoded form of `text`: a single-byte index (1-235), or a
  // dictionary tag byte (236-239) and an index as the high and low byte;
  // 0 for a text that is no token. The empty text is never a token.
  uint16_t Find(std::string_view text) const {
    const char* p = text.data();
    size_t n = text.size();
    if (n == 0 || n > kLongest) return 0;
    uint64_t head, tail;
    Key(p, n, head, tail);
    for (size_t slot = Hash(head, tail, n);; slot = (slot + 1) & (kSlots - 1)) {
      uint16_t at = slots_[slot];
      if (at == 0) return 0;
      const Entry& e = entries_[at - 1];
      if (e.head == head && e.tail == tail && e.size == n && (n <= 16 || std::memcmp(p + 8, e.data + 8, n - 16) == 0)) {
        return e.code;
      }
    }
  }

 private:
  TokenIndex();
  // A power of two, about three times the number of tokens.
  static constexpr size_t kSlots = 4096;
  // The longest token; longer texts are rejected at once.
  static constexpr size_t kLongest = 64;
  struct Entry {
    uint64_t head;
    uint64_t tail;
    const char* data;
    uint32_t size;
    uint16_t code;
  };

  // Texts of 1-3 bytes keep all their bytes in `head`; 4-7 the first and
  // last four (which overlap) in `head` and `tail`; 8 or more the first and
  // last eight.
  static void Key(const char* p, size_t n, uint64_t& head, uint64_t& tail) {
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      head = a;
      tail = b;
    } else {
      head = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
             uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
      tail = 0;
    }
  }
  static size_t Hash(uint64_t head, uint64_t tail, size_t n) {
    uint64_t h = (head ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ n) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h >> 52);  // 12 bits: kSlots
  }

  uint16_t slots_[kSlots] = {};
  Entry entries_[236 + 4 * 256];
  size_t count_ = 0;
};

// The single-byte index of `text`, if it is a single-byte token.
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// The dictionary and index of `text`, if it is a double-byte token.
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);
// The text of a double-byte token; errors for a dictionary above 3 or an
// index outside the dictionary.
kit::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace chatlane::binary::token
