#include "vigil/src/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vigil/src/json/tree.h"

namespace vigil::json {
namespace {

TEST(JsonWrite, NumberForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1500.0, "1500.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {1.25e17, "1.25e+17"},
      {-2.5e-300, "-2.5e-300"},
      {0.000123, "0.000123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-3.75, "-3.75"},
  };
  for (const Case& c : cases) {
    std::string s;
    append_double(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string s;
  append_double(s, std::nan(""));
  append_double(s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, "nullnull");
}

TEST(JsonWrite, NumbersReadBackToTheSameDouble) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 1e-5, 9.999999999999999e15}) {
    std::string s;
    append_double(s, d);
    auto v = parse(s);
    ASSERT_TRUE(v.ok()) << s;
    EXPECT_EQ(v->get<double>(), d) << s;
  }
}

// The compact form of a double worked out from its shortest scientific
// digits, as the form is defined: positional when the first significant
// digit lies between 10^-5 and 10^15, else d[.ddd]e(+|-)X.
std::string compact_double(double d) {
  char buf[64];
  const std::string sci(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    const auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
}

// Short decimals (amounts, ratios) take a path of their own; every double
// comes out as the form's definition says: decimals of every length and
// scale, their neighbours (mostly not short), the edges of the
// positional range and of 15 digits, and random bit patterns.
TEST(JsonWrite, DoublesOfEveryKind) {
  std::vector<double> values = {1e-5,
                                9.99999e-6,
                                1e-6,
                                0.1,
                                0.3,
                                1.0 / 3,
                                999999999999999.0,
                                1e15,
                                1e15 - 1,
                                1e14,
                                0.5e-5,
                                12.25,
                                100000000000000.5,
                                123456789012345.6,
                                0.00123,
                                0.0123,
                                4.5e-4,
                                6.25e-5,
                                1e-7,
                                2.5,
                                99.99};
  std::mt19937_64 rng(43);
  for (int i = 0; i < 20000; ++i) {
    const int m = static_cast<int>(rng() % 18);
    const uint64_t k = rng() % (uint64_t{1} << (1 + rng() % 53));
    double d = static_cast<double>(k);
    for (int j = 0; j < m; ++j) d /= 10;
    values.push_back(d);
    values.push_back(std::nextafter(d, 1e300));
    double r;
    const uint64_t bits = rng();
    std::memcpy(&r, &bits, sizeof r);
    if (std::isfinite(r)) values.push_back(r);
  }
  for (double d : std::vector<double>(values)) values.push_back(-d);
  for (double d : values) {
    std::string s;
    append_double(s, d);
    ASSERT_EQ(s, compact_double(d)) << std::hexfloat << d;
    // Nothing is stored past the bound.
    char room[kDoubleBound + 16];
    std::memset(room, '#', sizeof room);
    const char* end = put_double(room, d);
    ASSERT_EQ(std::string_view(room, static_cast<size_t>(end - room)), s) << std::hexfloat << d;
    ASSERT_EQ(std::string_view(room + kDoubleBound, 16), std::string(16, '#')) << std::hexfloat << d;
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string in = "a\"b\\c/\x7f\b\t\n\f\r";
  in += '\0';
  in += "\x01\x1fé€";
  EXPECT_EQ(write(Value(in)), "\"a\\\"b\\\\c/\x7f\\b\\t\\n\\f\\r\\u0000\\u0001\\u001fé€\"");
}

// Strings with nothing to escape are copied whole; the escapes may stand
// anywhere, first and last included; text already in the output stays.
TEST(JsonWrite, AppendStringRuns) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {std::string_view(), "\"\""},
      {"", "\"\""},
      {"plain text é", "\"plain text é\""},
      {"\"x", "\"\\\"x\""},
      {"x\n", "\"x\\n\""},
      {"\\", "\"\\\\\""},
      {"ab\tcd\x7f"
       "ef\x02",
       "\"ab\\tcd\x7f"
       "ef\\u0002\""},
  };
  for (const Case& c : cases) {
    std::string out = "pre";
    append_string(out, c.in);
    EXPECT_EQ(out, "pre" + c.out) << c.out;
    // The raw form writes the same bytes within its bound.
    std::string raw(string_bound(c.in.size()), '?');
    EXPECT_EQ(std::string(raw.data(), put_string(raw.data(), c.in)), c.out);
  }
}

// Strings whose escapes fall on every position of the eight-byte scan.
TEST(JsonWrite, EscapesAtEveryPosition) {
  for (size_t len = 0; len < 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'"', '\\', '\x01', '\x1f', '\n', ' ', '\x7f'}) {
        std::string s(len, 'a');
        s[at] = c;
        std::string want = "\"";
        for (char x : s) {
          if (x == '"')
            want += "\\\"";
          else if (x == '\\')
            want += "\\\\";
          else if (x == '\n')
            want += "\\n";
          else if (x == '\x01')
            want += "\\u0001";
          else if (x == '\x1f')
            want += "\\u001f";
          else
            want += x;
        }
        want += '"';
        std::string out;
        append_string(out, s);
        EXPECT_EQ(out, want) << len << " " << at;
        std::string raw(string_bound(s.size()), '?');
        EXPECT_EQ(std::string(raw.data(), put_string(raw.data(), s)), want);
      }
    }
  }
  char buf[kIntBound];
  EXPECT_EQ(std::string(buf, put_int(buf, INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(std::string(buf, put_uint(buf, UINT64_MAX)), "18446744073709551615");
}

// Integers are written as std::to_chars writes them, and nothing past the
// bound: every value below 10^6, each side of every power of ten, the
// edges of both types, random ones of every size.
TEST(JsonWrite, IntegersAsToChars) {
  std::vector<uint64_t> values;
  for (uint64_t v = 0; v < 1000000; ++v) values.push_back(v);
  for (uint64_t p = 10; p <= 1000000000000000000ULL; p *= 10) {
    for (uint64_t d = 0; d <= 3; ++d) {
      values.push_back(p + d);
      values.push_back(p - 1 - d);
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));
  values.push_back(std::numeric_limits<uint64_t>::max());
  values.push_back(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  for (const uint64_t u : values) {
    char want[kIntBound + 1];
    char got[kIntBound + 8];
    std::memset(got, '#', sizeof got);
    const std::string w(want, std::to_chars(want, want + sizeof want, u).ptr);
    ASSERT_EQ(std::string(got, put_uint(got, u)), w) << u;
    for (size_t k = kIntBound; k < sizeof got; ++k) ASSERT_EQ(got[k], '#') << u;
    for (const int64_t v : {static_cast<int64_t>(u), -static_cast<int64_t>(u)}) {
      std::memset(got, '#', sizeof got);
      const std::string wi(want, std::to_chars(want, want + sizeof want, v).ptr);
      ASSERT_EQ(std::string(got, put_int(got, v)), wi) << v;
      for (size_t k = kIntBound; k < sizeof got; ++k) ASSERT_EQ(got[k], '#') << v;
    }
  }
}

// Short texts and tails are checked a word at a time, some bytes twice: no
// byte near an escape (high bytes, the space, DEL, '!' just above the quote,
// ']' just above the backslash) may hide or fake one.
TEST(JsonWrite, EscapesAmongNeighbouringBytes) {
  const char fill[] = {' ', '\x7f', '\xc3', '\xa9', '!', '#', '[', ']', '\xff', '\x80'};
  for (size_t len = 0; len < 24; ++len) {
    for (size_t shift = 0; shift < sizeof fill; ++shift) {
      for (size_t at = 0; at <= len; ++at) {  // at == len: no escape at all
        std::string s;
        for (size_t i = 0; i < len; ++i) s += fill[(i + shift) % sizeof fill];
        if (at < len) s[at] = (at % 2 == 0) ? '"' : '\x1e';
        std::string want = "\"";
        for (char x : s) {
          if (x == '"')
            want += "\\\"";
          else if (x == '\x1e')
            want += "\\u001e";
          else
            want += x;
        }
        want += '"';
        std::string out;
        append_string(out, s);
        EXPECT_EQ(out, want) << len << " " << shift << " " << at;
        std::string raw(string_bound(s.size()), '?');
        EXPECT_EQ(std::string(raw.data(), put_string(raw.data(), s)), want);
      }
    }
  }
}

// put_string stores nothing past the room string_room gives: a buffer of
// exactly that size on the heap (where the address sanitizer sees a store
// past it) holds short and long texts, with escapes of each width at the end,
// in the last word and throughout, among multi-byte UTF-8. A long text's
// room is its escaped size exactly.
TEST(JsonWrite, StringsFitTheirRoomExactly) {
  const std::string utf8 = "\u00e9\u20ac\U0001F600a";  // two, three and four bytes, and one
  std::vector<std::string> texts;
  for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, size_t{4095},
                     size_t{4096}, size_t{4097}, size_t{4103}, size_t{4104}, size_t{10001}}) {
    std::string filler;
    while (filler.size() < len) filler += utf8;
    filler.resize(len);
    texts.push_back(filler);
    for (char c : {'"', '\\', '\n', '\x01', '\x1f'}) {
      if (len == 0) continue;
      std::string last = filler;
      last.back() = c;
      texts.push_back(last);
      std::string in_word = filler;
      in_word[len - 1 - (len - 1) % 8 / 2] = c;
      texts.push_back(in_word);
      texts.push_back(std::string(len, c));
      std::string mixed;
      for (size_t i = 0; i < len; ++i) mixed += i % 3 == 0 ? c : filler[i];
      texts.push_back(mixed);
    }
  }
  for (const std::string& s : texts) {
    std::string want;
    append_string(want, s);
    const size_t room = string_room(s);
    auto buf = std::make_unique<char[]>(room);
    char* end = put_string(buf.get(), s);
    ASSERT_LE(static_cast<size_t>(end - buf.get()), room) << s.size();
    EXPECT_EQ(std::string(buf.get(), end), want) << s.size();
    if (s.size() >= kCountedRoomFrom) {
      EXPECT_EQ(room, want.size()) << s.size();
    }
  }
}

// The buffer keeps what it holds as it grows, from empty, past its first
// room and by much more than its room at once; a moved-from buffer is empty
// and usable.
TEST(TextBuffer, GrowsKeepingItsText) {
  TextBuffer b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.view(), "");
  std::string want;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + ",";
    b.append(piece);
    want += piece;
  }
  b.push_back('x');
  want += 'x';
  const std::string big(100000, 'b');
  char* p = b.reserve(big.size());
  std::memcpy(p, big.data(), big.size());
  b.commit(p + big.size());
  want += big;
  EXPECT_EQ(b.view(), want);
  b.truncate(3);
  EXPECT_EQ(b.view(), "0,1");
  TextBuffer moved(std::move(b));
  EXPECT_EQ(moved.view(), "0,1");
  EXPECT_EQ(b.size(), 0u);  // NOLINT: the moved-from state is specified
  b.append("again");
  EXPECT_EQ(b.view(), "again");
  b = std::move(moved);
  EXPECT_EQ(b.view(), "0,1");
  b.clear();
  EXPECT_EQ(b.view(), "");
}

TEST(JsonWrite, CompactObjectsInByteOrder) {
  auto v = parse(R"({"b": 1, "a": [true, null, -5, 18446744073709551615, 1.5e300],
                    "\u00e9": {}, "Z": "x", "aa": []})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(write(*v), R"({"Z":"x","a":[true,null,-5,18446744073709551615,1.5e+300],"aa":[],"b":1,"é":{}})");
}

TEST(JsonWrite, Pretty) {
  auto v = parse(R"({"b":[1,{"c":null}],"a":{},"d":[]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n"
            "  \"d\": []\n}");
}

// The pretty form writes numbers and strings exactly as the compact form does
// (nlohmann's own dump gives 0.00001 as 1e-05 and 1.5e-7 as 1.5e-07), in the
// member order of an ordered value.
TEST(JsonWrite, PrettyNumberAndStringForms) {
  OrderedValue v;
  v["z"] = 1.0;
  v["big"] = 1e16;
  v["small"] = 0.00001;
  v["tiny"] = 1e-6;
  v["mixed"] = OrderedValue::array({1500.0, -0.0, 1.5e-7, uint64_t{18446744073709551615u}, int64_t{-3}});
  v["text"] = std::string("a\x01\x7f/\"\\\n");
  v["empty"] = OrderedValue::object();
  EXPECT_EQ(write_pretty(v),
            "{\n  \"z\": 1.0,\n  \"big\": 1e+16,\n  \"small\": 0.00001,\n  \"tiny\": 1e-6,\n"
            "  \"mixed\": [\n    1500.0,\n    -0.0,\n    1.5e-7,\n    18446744073709551615,\n    -3\n  ],\n"
            "  \"text\": \"a\\u0001\x7f/\\\"\\\\\\n\",\n  \"empty\": {}\n}");
}

TEST(JsonParse, IntegersAndFloats) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"5", "5"},
      {"-5", "-5"},
      {"5.0", "5.0"},
      {"1e2", "100.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(write(*v), c.out) << c.in;
  }
}

TEST(JsonParse, RepeatedKeyKeepsTheLaterValue) {
  auto v = parse(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"({"a":{"b":2}})");
}

TEST(JsonParse, Errors) {
  struct Case {
    const char* in;
    const char* error_ends_with;
  } cases[] = {
      {"", " at line 1 column 0"},
      {"  \n ", " at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n}", "trailing characters at line 3 column 1"},
      {"[1,]", " at line 1 column 4"},
      {"{\"a\" 1}", " at line 1 column 6"},
      {"\"\xff\"", " at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
      {"-1e999", "number overflow parsing '-1e999' at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    const std::string& text = v.error().text();
    const std::string want = c.error_ends_with;
    ASSERT_GE(text.size(), want.size()) << text;
    EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
  }
  EXPECT_TRUE(parse("{}\n").ok());
  EXPECT_TRUE(parse(" \t\r\n[] \r\n").ok());
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(parse(nested(kMaxDepth + 1), kMaxDepth + 1).ok());
  // The position of a refused nesting is found on a second, counting read.
  auto inner = parse("{\"a\":1,\n\"b\":" + nested(kMaxDepth) + "}");
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().text(), "recursion limit exceeded at line 2 column 132");
  // Far too deep input fails fast instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(parse_tree(std::string(1'000'000, '{')).ok());
}

TEST(JsonTree, KeepsEveryMemberAndPositions) {
  const std::string text = "{\"a\":1,\n\"a\":\"x\",\"b\":[null,-2,2.5]}";
  auto n = parse_tree(text);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[1].key, "a");
  Reader r(text);
  EXPECT_EQ(r.duplicate_field(n->members[1], "a").text(), "duplicate field `a` at line 2 column 3");
  EXPECT_EQ(r.u64(n->members[1].value).error().text(), "invalid type: string \"x\", expected u64 at line 2 column 7");
  const Node& list = n->members[2].value;
  EXPECT_EQ(r.u64(list.items[1]).error().text().rfind("invalid value: integer `-2`, expected u64", 0), 0u);
  EXPECT_EQ(r.string(list.items[2]).error().text().rfind("invalid type: floating point `2.5`, expected a string", 0),
            0u);
  EXPECT_EQ(write(to_value(*n)), R"({"a":"x","b":[null,-2,2.5]})");
}

TEST(JsonAccess, TypedViews) {
  auto v = parse(R"({"i":-3,"u":18446744073709551615,"f":2.0,"s":"x","b":true,"o":{}})").value();
  EXPECT_EQ(as_i64(member(v, "i")), -3);
  EXPECT_EQ(as_i64(member(v, "u")), std::nullopt);
  EXPECT_EQ(as_u64(member(v, "u")), 18446744073709551615ull);
  EXPECT_EQ(as_u64(member(v, "i")), std::nullopt);
  EXPECT_EQ(as_i64(member(v, "f")), std::nullopt);
  EXPECT_EQ(as_f64(member(v, "i")), -3.0);
  EXPECT_EQ(*as_string(member(v, "s")), "x");
  EXPECT_EQ(as_bool(member(v, "b")), true);
  EXPECT_NE(as_object(member(v, "o")), nullptr);
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(member(v, "s"), "x"), nullptr);
}

}  // namespace
}  // namespace vigil::json
