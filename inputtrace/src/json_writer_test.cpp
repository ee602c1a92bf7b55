#include "inputtrace/src/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace inputtrace {
namespace {

std::string value_text(const JsonValue& v) {
  std::string out;
  write_json_value(out, v);
  return out;
}

TEST(InputtraceJsonWriter, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1440.0, "1440"},
      {0.5, "0.5"},
      {-12.0, "-12"},
      {1e-7, "0.0000001"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {2.0, "2"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {0.000000001, "0.000000001"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(JsonValue{c.value}), c.text) << c.value;
  // The smallest subnormal still comes out positional.
  EXPECT_EQ(value_text(JsonValue{5e-324}), "0." + std::string(323, '0') + "5");
  // The largest double: 309 digits, no exponent.
  const auto max = value_text(JsonValue{std::numeric_limits<double>::max()});
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.find_first_not_of("0123456789"), std::string::npos);
}

TEST(InputtraceJsonWriter, Integers) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {2880, "2880"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(JsonValue{c.value}), c.text);
}

TEST(InputtraceJsonWriter, Strings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"ação", "\"ação\""},
      {"\u2190", "\"\u2190\""},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(InputtraceJsonWriter, BooleansAndLists) {
  EXPECT_EQ(value_text(JsonValue{true}), "true");
  EXPECT_EQ(value_text(JsonValue{false}), "false");
  EXPECT_EQ(value_text(JsonValue{JsonList{}}), "[]");
  const std::vector<std::string> mods = {"cmd", "shift"};
  EXPECT_EQ(value_text(string_array_value(mods)), R"(["cmd","shift"])");
  JsonList nested{JsonValue{int64_t{1}}, JsonValue{JsonList{JsonValue{2.5}}}, JsonValue{std::string("x")}};
  EXPECT_EQ(value_text(JsonValue{nested}), R"([1,[2.5],"x"])");
}

TEST(InputtraceJsonWriter, ObjectKeepsKeyOrder) {
  const std::vector<JsonPair> pairs = {
      {"z", JsonValue{int64_t{1}}},
      {"a", JsonValue{std::string("b")}},
      {"m\"", JsonValue{false}},
  };
  EXPECT_EQ(write_json_object(pairs), R"({"z":1,"a":"b","m\"":false})");
  EXPECT_EQ(write_json_object(std::vector<JsonPair>{}), "{}");
}

}  // namespace
}  // namespace inputtrace
