/*
 * Checks that the token tables and the lookups agree, and fixes a few entries at their known
 * positions. One test walks the tables and looks each text up again, which catches a shifted or
 * repeated entry. Others try near misses on the index, the bounds of GetDoubleToken, and the
 * packable length that the encoder relies on.
 */
#include "chatlane/binary/token/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace chatlane::binary::token {
namespace {

TEST(Token, EveryTextOnceAndLookupsAgree) {
  // One set spans both tables, since a text found twice would have two encodings. Constructing the
  // index aborts on such a duplicate as well.
  std::set<std::string_view> seen;
  // Starts at 1 because index 0 is the empty text, which the lookups refuse.
  for (size_t i = 1; i < SingleByteTokenTable.size(); i++) {
    EXPECT_TRUE(seen.insert(SingleByteTokenTable[i]).second) << SingleByteTokenTable[i];
    EXPECT_EQ(IndexOfSingleToken(SingleByteTokenTable[i]), i);
  }
  for (size_t d = 0; d < 4; d++) {
    for (size_t i = 0; i < 256; i++) {
      std::string_view t = DoubleByteTokenTables[d][i];
      EXPECT_TRUE(seen.insert(t).second) << t;
      auto idx = IndexOfDoubleByteToken(t);
      ASSERT_TRUE(idx.has_value()) << t;
      EXPECT_EQ(idx->dictionary, d);
      EXPECT_EQ(idx->index, i);
      EXPECT_EQ(t.find_first_of(", "), std::string_view::npos) << t;
    }
  }
  // 235 single-byte tokens and four dictionaries of 256 make 1259 distinct texts.
  EXPECT_EQ(seen.size(), 235u + 1024u);
  EXPECT_FALSE(IndexOfSingleToken("").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("").has_value());
}

TEST(Token, KnownPositions) {
  EXPECT_EQ(SingleByteTokenTable[3], kDefaultUserServer);
  EXPECT_EQ(SingleByteTokenTable[28], kGroupServer);
  EXPECT_EQ(SingleByteTokenTable[155], "true");
  EXPECT_EQ(SingleByteTokenTable[235], "screen_height");
  EXPECT_EQ(SingleByteTokenTable[134], kFallbackMediaHost);
  EXPECT_EQ(SingleByteTokenTable[139], "mmg.whatsapp.net");
  EXPECT_EQ(DoubleByteTokenTables[0][8], kTenCharacterIdentifier);
  EXPECT_EQ(DoubleByteTokenTables[0][15], "false");
  EXPECT_EQ(DoubleByteTokenTables[0][200], kOneTimeCodeCopyPage);
  EXPECT_EQ(DoubleByteTokenTables[1][15], kOneTimeCodePage);
  EXPECT_EQ(DoubleByteTokenTables[1][247], "-");
  EXPECT_EQ(DoubleByteTokenTables[2][62], kAPIKey);
  EXPECT_EQ(DoubleByteTokenTables[3][255], "1961");
  // A server word that is in neither dictionary, so the lookups must report nothing for it.
  EXPECT_FALSE(IndexOfSingleToken("interop").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("interop").has_value());
}

TEST(Token, IndexFindsWholeTextsOnly) {
  const TokenIndex& index = TokenIndex::Get();
  const std::string long_text(200, 'a');
  // Texts that share a token's length and its first and last bytes, or its
  // first and last eight, but differ elsewhere.
  struct Case {
    // The near misses aim at how a slot is compared. The text t followed by a zero byte has the
    // same zero-padded head as t alone, so only the stored length tells them apart. The
    // 200-character text is over the length limit and is refused before hashing.
    std::string_view text;
    bool token;
  } cases[] = {
      {"t", true},
      {"u", false},
      {"iq", true},
      {"ix", false},
      {"jid", true},
      {"jxd", false},
      {"type", true},
      {"typ", false},
      {"types", false},
      {"notify", true},
      {"notxfy", false},
      {"key-index-list", true},
      {"key-indxx-list", false},
      {"urn:xmpp:whatsapp:push", true},
      {"urn:xmpp:whatsXpp:push", false},
      {"urn:xmpp:whatsapp:push ", false},
      {std::string_view("t\0", 2), false},
      {"", false},
      {long_text, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.Find(c.text) != 0, c.token) << c.text;
  }
  EXPECT_EQ(index.Find("t"), 26);
  // The tag byte is the high half and the index the low half, so this is 60431.
  EXPECT_EQ(index.Find("false"), Dictionary0 << 8 | 15);
  EXPECT_EQ(index.Find("1961"), Dictionary3 << 8 | 255);
}

TEST(Token, GetDoubleTokenBounds) {
  EXPECT_EQ(*GetDoubleToken(0, 15), "false");
  // Dictionary 4 and, below, index 256 are the first values past the end.
  EXPECT_EQ(GetDoubleToken(4, 1).error().text(), "index out of double byte token bounds 4-1");
  EXPECT_EQ(GetDoubleToken(2, 256).error().text(), "index out of double byte token index 2 bounds 256");
}

// The encoder packs a packable text longer than LongestPackable without a
// look-up, so no packable token may be longer.
TEST(Token, LongestPackableCoversEveryPackableToken) {
  size_t longest = 0;
  auto consider = [&longest](std::string_view t) {
    // The empty text at index 0 has no character outside the alphabet, so without the emptiness
    // test it would count as packable.
    auto only = [t](std::string_view alphabet) { return !t.empty() && t.find_first_not_of(alphabet) == t.npos; };
    if (only("0123456789-.") || only("0123456789ABCDEF")) longest = std::max(longest, t.size());
  };
  for (std::string_view t : SingleByteTokenTable) consider(t);
  for (const auto& table : DoubleByteTokenTables) {
    for (std::string_view t : table) consider(t);
  }
  // The expected length is worked out again from the tables, not taken from the index.
  EXPECT_EQ(TokenIndex::Get().LongestPackable(), longest);
  EXPECT_EQ(longest, 4u);  // "1080", "7200" and others
}

}  // namespace
}  // namespace chatlane::binary::token
