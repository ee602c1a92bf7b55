#include "vigil/src/engine/text.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <string>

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

TEST(Text, OsError) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace vigil::engine
