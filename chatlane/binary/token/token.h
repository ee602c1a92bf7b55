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
#include <cstdint>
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

// The single-byte index of `text`, if it is a single-byte token.
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// The dictionary and index of `text`, if it is a double-byte token.
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);
// The text of a double-byte token; errors for a dictionary above 3 or an
// index outside the dictionary.
kit::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace chatlane::binary::token
