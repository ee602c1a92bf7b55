#include "kit/encoding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kit
