/*
 * Pins down the edges of option lookup and number reading: which argument counts as a value, where
 * each integer range ends, and which spellings are refused. Each check is a direct call with
 * literal input, so the order of the checks does not matter.
 */
#include "vigil/src/main/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vigil::cli {
namespace {

TEST(Options, OptionValue) {
  Args a = {"--input", "--out", "x.jsonl", "--out", "y", "--empty", "", "--last"};
  EXPECT_EQ(OptionValue(a, "--input"), std::nullopt);  // next begins with "--"
  EXPECT_EQ(OptionValue(a, "--out"), "x.jsonl");       // the first one counts
  // An empty argument is a value, distinct from an absent option.
  EXPECT_EQ(OptionValue(a, "--empty"), "");
  EXPECT_EQ(OptionValue(a, "--last"), std::nullopt);
  EXPECT_EQ(OptionValue(a, "--missing"), std::nullopt);
  EXPECT_EQ(OptionValue({"--x", "-"}, "--x"), "-");  // one dash is a value
  EXPECT_EQ(OptionValue({"--x", "--"}, "--x"), std::nullopt);
  // Later occurrences are not looked at once the first has no value.
  EXPECT_EQ(OptionValue({"--a", "--b", "--a", "v"}, "--a"), std::nullopt);
  EXPECT_TRUE(HasFlag({"--out", "--reconnect"}, "--reconnect"));
  EXPECT_FALSE(HasFlag({"--Reconnect"}, "--reconnect"));
}

TEST(Options, Numbers) {
  EXPECT_EQ(ParseU64("+3"), 3u);
  EXPECT_EQ(ParseU64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseU64("18446744073709551616"), std::nullopt);
  // "-0" is refused although its value would fit, because unsigned numbers take no minus sign at
  // all.
  for (const char* bad : {"", "+", "-1", "-0", " 1", "1 ", "0x1", "1.0"}) {
    EXPECT_EQ(ParseU64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseU32("4294967295"), 4294967295u);
  EXPECT_EQ(ParseU32("4294967296"), std::nullopt);
  EXPECT_EQ(ParseU16("+200"), 200);
  EXPECT_EQ(ParseU16("65536"), std::nullopt);
  EXPECT_EQ(ParseI64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseI64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseI64("-5"), -5);
  EXPECT_EQ(ParseI64("+5"), 5);
  EXPECT_EQ(ParseI64("-"), std::nullopt);

  EXPECT_EQ(ParseF64("2.5"), 2.5);
  EXPECT_EQ(ParseF64("-1"), -1.0);
  EXPECT_EQ(ParseF64("+1e3"), 1000.0);
  EXPECT_EQ(ParseF64(".5"), 0.5);
  EXPECT_EQ(ParseF64("5."), 5.0);
  EXPECT_EQ(ParseF64("1e400"), INFINITY);
  EXPECT_EQ(ParseF64("-InFiNiTy"), -INFINITY);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*ParseF64("NaN")));
  // strtod alone would accept the leading blank and the hexadecimal form, and would stop quietly
  // before the tail of "1,5"; the syntax check must refuse them first.
  for (const char* bad : {"", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "nanx", "--1", "1,5"}) {
    EXPECT_EQ(ParseF64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vigil::cli
