/*
 * Compares the texts from Sprintf, Quote and Duration::String with literal expected strings. The
 * Sprintf rows format while their table is being built, so the loop after it only compares, and
 * EXPECT_EQ lets later rows run after a mismatch. The small types ahead of the tests lead values
 * through different branches of MakeArg and TypeName.
 */
#include "kit/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/duration.h"

namespace kit {
namespace {

struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// An enum with FormatValue becomes a custom argument that keeps its integer too (has_int), so one
// value prints as WARN by %v and as 2 by %d.
enum class Level { kWarn = 2 };
std::string LevelName(Level) { return "WARN"; }
// Must stay in Level's own namespace, since the formatter finds it by argument-dependent lookup.
void FormatValue(std::string& out, Level l, bool) { out += LevelName(l); }

// For %T, TypeName takes kTypeName before it tries its other branches; a pointer type puts "*" in
// front, even when the pointer is null.
struct Node {
  static constexpr std::string_view kTypeName = "waBinary.Node";
  std::string String() const { return "<node>"; }
};

TEST(Sprintf, VerbsTable) {
  std::string text = "héllo\n";
  int64_t neg = -255;
  uint32_t u = 3000000000u;
  Point p{1, 2};
  const Point* pp = &p;
  // MakeArg tests for null before it looks for String(), so this pointer is not followed.
  const Point* np = nullptr;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%v|%q", text, text, text), "héllo\n|héllo\n|\"héllo\\n\""},
      {Sprintf("%d %v %x %X %d", neg, 42, 255, 255, u), "-255 42 ff FF 3000000000"},
      {Sprintf("%x|%X", std::string("\x01\xab"), std::string("\x01\xab")), "01ab|01AB"},
      {Sprintf("%v %v %v %v %v", 1.5, 100000.0, 1e6, 1e-5, 0.0001), "1.5 100000 1e+06 1e-05 0.0001"},
      {Sprintf("%.2f %6.1f %e", 3.14159, 2.0, 1234.5), "3.14    2.0 1.234500e+03"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%v %s %+v", p, pp, p), "(1,2) (1,2) (1,2)"},
      {Sprintf("%v", np), "<nil>"},
      {Sprintf("%v %d", Level::kWarn, Level::kWarn), "WARN 2"},
      {Sprintf("%v|%s|%x", Bytes{"\x01\x02\xff"}, Bytes{"ab"}, Bytes{"ab"}), "[1 2 255]|ab|6162"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%+v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v %s", NewError("boom"), NewError("boom")), "boom boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%T %T %T %T %T", 1, int64_t{1}, uint8_t{1}, 1.0, std::string()), "int int64 uint8 float64 string"},
      {Sprintf("%T %T", Node{}, static_cast<const Node*>(nullptr)), "waBinary.Node *waBinary.Node"},
      {Sprintf("%T", std::vector<uint8_t>{}), "[]uint8"},
      {Sprintf("%[2]T %[1]v %[2]v", 5, "x"), "string 5 x"},
      {Sprintf("%[3333333333]d", 5), "%!d(BADINDEX)"},
      {Sprintf("%[99999999999999999999]d|%[1]d", 5), "%!d(BADINDEX)|5"},
      {Sprintf("%[1000001]d", 5), "%!d(MISSING)"},
      {Sprintf("%[0]d|%[x]v|%[1]d", 5), "%!d(BADINDEX)|%!v(BADINDEX)|5"},
      {Sprintf("100%% %c %q %U", 'A', 'A', 0x1F600), "100% A 'A' U+1F600"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", "str"), "%!d(string=str)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%s", Duration(1500 * kMillisecond)), "1.5s"},
      {Sprintf("%.3s|%8s|%-4s|", "abcdef", "ab", "ab"), "abc|      ab|ab  |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  // The length is given because the text starts with a NUL, at which the plain C-string
  // constructor would stop.
  EXPECT_EQ(Quote(std::string("\x00\x7f\t", 3)), R"("\x00\x7f\t")");
  EXPECT_EQ(Quote("\xff\xfe ok"), R"("\xff\xfe ok")");
  EXPECT_EQ(Quote("\u2028 ✓"), R"("\u2028 ✓")");
}

TEST(Duration, Texts) {
  // INT64_MIN is the edge case: its magnitude is one more than INT64_MAX, so it cannot be negated
  // in 64 bits, hence the last digit 8 against 7.
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {kHour, "1h0m0s"},
      {1500 * kMillisecond, "1.5s"},
      {250 * kMillisecond, "250ms"},
      {kMicrosecond, "1µs"},
      {1100 * kNanosecond, "1.1µs"},
      {7 * kNanosecond, "7ns"},
      {90 * kMinute + 30 * kSecond, "1h30m30s"},
      {-(2 * kMinute + 3500 * kMillisecond), "-2m3.5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

}  // namespace
}  // namespace kit
