#include "kit/encoding.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kit {
namespace {

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexEncodeUpper("\xab"), "AB");
  EXPECT_EQ(*HexDecode("00Ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(HexDecode("abc").error().text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().text(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(BigEndian32, MostSignificantByteFirst) {
  EXPECT_EQ(BigEndian32(0x01020304), "\x01\x02\x03\x04");
  EXPECT_EQ(BigEndian32(0), std::string(4, '\0'));
  EXPECT_EQ(BigEndian32(0xffffff80), "\xff\xff\xff\x80");
}

TEST(Base64, VariantsTable) {
  std::string data = "\xfb\xff\x01";  // uses both alphabet-specific characters
  struct {
    Base64 v;
    const char* text;
  } cases[] = {
      {Base64::kStd, "+/8B"},
      {Base64::kRawStd, "+/8B"},
      {Base64::kURL, "-_8B"},
      {Base64::kRawURL, "-_8B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(data, c.v), c.text);
    EXPECT_EQ(*Base64Decode(c.text, c.v), data);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("ab", Base64::kRawStd), "YWI");
  EXPECT_EQ(*Base64Decode("YWI=", Base64::kStd), "ab");
  EXPECT_EQ(*Base64Decode("YWI", Base64::kRawURL), "ab");
}

TEST(Base64, StrictDecoding) {
  EXPECT_FALSE(Base64Decode("YWI", Base64::kStd).ok());      // missing padding
  EXPECT_FALSE(Base64Decode("YWI=", Base64::kRawStd).ok());  // padding where none belongs
  EXPECT_FALSE(Base64Decode("-_8B", Base64::kStd).ok());     // wrong alphabet
  EXPECT_FALSE(Base64Decode("YW I=", Base64::kStd).ok());    // whitespace
  EXPECT_EQ(Base64Decode("YW*=", Base64::kStd).error().text(), "illegal base64 data at input byte 2");
}

// The in-place decoder reads the text in pieces: texts that end, or go
// wrong, on either side of a piece's end decode (or fail, at the same byte)
// as with the ordinary decoder.
TEST(Base64, InPlaceDecodesAsTheWholeText) {
  std::string bytes;
  for (int i = 0; i < 200000; i++) bytes.push_back(static_cast<char>((i * 7919 + i / 253) & 0xff));
  const std::string piece_end = Base64Encode(bytes.substr(0, 49152));  // 65,536 characters
  std::vector<std::pair<std::string, Base64>> texts;
  for (size_t n : {0, 1, 2, 3, 49151, 49152, 49153, 98304, 150001}) {
    for (Base64 v : {Base64::kStd, Base64::kRawStd, Base64::kURL, Base64::kRawURL}) {
      texts.push_back({Base64Encode(bytes.substr(0, n), v), v});
    }
  }
  texts.push_back({piece_end.substr(0, 65532) + "YQ==" + piece_end, Base64::kStd});  // padding ends a piece
  texts.push_back({piece_end + "YQ==YQ==", Base64::kStd});                           // padding, then more
  texts.push_back({piece_end + piece_end.substr(0, 1000) + "*" + "AAA=", Base64::kStd});
  texts.push_back({piece_end + "YWI", Base64::kStd});  // missing padding after a full piece
  texts.push_back({"YW*=", Base64::kStd});
  for (const auto& [text, v] : texts) {
    auto want = Base64Decode(text, v);
    std::string got = text;
    Error err = Base64DecodeInPlace(got, v);
    ASSERT_EQ(err ? err.text() : "", want.ok() ? "" : want.error().text()) << text.size();
    if (want.ok()) {
      EXPECT_TRUE(got == *want) << text.size();
      EXPECT_GE(got.capacity(), text.size());  // the same buffer
    }
  }
}

}  // namespace
}  // namespace kit
