#include "vigil/src/engine/text.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vigil::engine {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xe2\x80\xa8\xc2\x85x\xe2\x81\x9f", "x"},  // U+2028, U+0085, U+205F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is not white space
      {"   ", ""},
      {"\xff x \xff", "\xff x \xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << c.in;
  EXPECT_FALSE(has_non_space(" \xe2\x80\x83 "));
  EXPECT_TRUE(has_non_space(" k "));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(valid_utf8("ascii é € 𝄞"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc3"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  // A bad byte or a character anywhere in a long ASCII run, and a character
  // cut at the end of one.
  for (size_t at = 0; at < 20; ++at) {
    std::string s(20, 'a');
    s[at] = '\xff';
    EXPECT_FALSE(valid_utf8(s)) << at;
    s.replace(at, 1, "é");
    EXPECT_TRUE(valid_utf8(s)) << at;
    EXPECT_FALSE(valid_utf8(s.substr(0, at + 1))) << at;
  }
}

// The UTF-8 check of a text given in pieces agrees with the check of the
// whole text, wherever the pieces are cut.
TEST(Text, Utf8StreamAgreesWithTheWholeTextWhereverItIsCut) {
  const std::string texts[] = {
      "",
      "plain ascii text",
      "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF end",  // 2, 3 and 4 bytes, U+10FFFF
      "\xC3\xA7\xC3\xA7\xC3\xA7",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "bad \xFF byte",
      "stray \x80 continuation",
      "\xC3",                             // cut at the end
      "ok \xE2\x82",                      // cut at the end
      "ok \xF0\x9F\x98",                  // cut at the end
      "\xC0\xAF overlong",                // overlong "/"
      "\xE0\x80\xAF overlong",            // overlong "/"
      "\xF0\x80\x80\xAF overlong",        // overlong "/"
      "\xED\xA0\x80 surrogate",           // U+D800
      "\xF4\x90\x80\x80 past U+10FFFF",   // U+110000
      "\xF8\x88\x80\x80\x80 five bytes",  // no such lead
      "\xE2\x41\x42 lead without its bytes",
      "\xF0\x9F\x98\x80\x80 one continuation too many",
      "\xC3\xA7\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const bool whole = valid_utf8(text);
    {
      Utf8Stream one;
      one.add(text);
      EXPECT_EQ(one.valid(), whole);
      Utf8Stream bytes;
      for (char c : text) bytes.add(std::string_view(&c, 1));
      EXPECT_EQ(bytes.valid(), whole);
    }
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        Utf8Stream three;
        three.add(std::string_view(text).substr(0, a));
        three.add(std::string_view(text).substr(a, b - a));
        three.add(std::string_view(text).substr(b));
        EXPECT_EQ(three.valid(), whole) << "cut at " << a << " and " << b;
      }
    }
  }
}

TEST(Text, OsError) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace vigil::engine
