/*
 * Checks the JSON encoder in two ways: against texts written out by hand, and against a slower
 * reference that pairs a separate UTF-8 decoder with nlohmann's own dump. The remaining tests pin
 * the text form of times and the lines the logger writes. The logger tests install a sink and
 * switch debug output through free functions, so each puts both back before it ends.
 */
#include "chatrelay/jsonout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chatrelay/log.h"

namespace chatrelay {
namespace {

TEST(JSONOut, Escapes) {
  struct Case {
    // The invalid inputs cover a stray byte, cut sequences, the surrogate U+D800 (ED A0 80), the
    // overlong C0 AF, and F4 90 80 80, which would be U+110000. Their neighbours U+10FFFF, U+D7FF
    // and U+FFFF must pass unchanged. Literals are split before "b" because a hex escape would
    // otherwise take it in as another digit.
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"bad\xFFtext", "\"bad\xEF\xBF\xBDtext\""},
      // One U+FFFD for every byte that begins no well-formed sequence.
      {"a\xE2\x82"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
      {"\xF0\x9F\x91", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF\xF5\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x8F\xBF\xBF \xED\x9F\xBF \xEF\xBF\xBF", "\"\xF4\x8F\xBF\xBF \xED\x9F\xBF \xEF\xBF\xBF\""},
      {"quote\" back\\ nl\n", R"("quote\" back\\ nl\n")"},
      {"ação ✓", "\"ação ✓\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(OrderedJson(c.in)), c.want);
  }
}

// Whether the bytes of `s` from `i` on start with the UTF-8 form of a
// Unicode scalar value of `n` bytes: decoded, then checked against the
// shortest form and the scalar range.
bool ScalarOfLength(const std::string& s, size_t i, size_t n) {
  // Keeps the reads below inside the string; a sequence cut short by its end fits no length.
  if (i + n > s.size()) return false;
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  // Both tables are indexed by the length n, from 1 to 4; slot 0 is only filler.
  static constexpr unsigned char kLeadMask[] = {0, 0x80, 0xE0, 0xF0, 0xF8};
  static constexpr unsigned char kLeadBits[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  if ((lead & kLeadMask[n]) != kLeadBits[n]) return false;
  // The inverted mask leaves the lead byte's payload bits. For E2 80 A8 that is 2, and the two
  // tails make it 0x80 and then 0x2028.
  uint32_t cp = lead & static_cast<unsigned char>(~kLeadMask[n]);
  for (size_t k = 1; k < n; k++) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b & 0x3F);
  }
  // The smallest code point that needs n bytes. C0 AF decodes to 0x2F, below 0x80, and is refused
  // as overlong.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kLeast[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// `s` with each byte that starts no scalar's form replaced by U+FFFD.
std::string ByteByByte(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Tries the lengths 1 to 4 in turn; reaching 5 means that no scalar starts at this byte, and
    // only this one byte is then replaced.
    size_t n = 1;
    while (n <= 4 && !ScalarOfLength(s, i, n)) n++;
    if (n > 4) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

OrderedJson ByteByByte(const OrderedJson& value) {
  if (value.is_string()) return ByteByByte(value.get<std::string>());
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : value) out.push_back(ByteByByte(e));
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    // Keys that become equal once mended share one member, which keeps the later value, as in the
    // encoder.
    for (const auto& [k, v] : value.items()) out[ByteByByte(k)] = ByteByByte(v);
    return out;
  }
  return value;
}

// nlohmann's own text of the value with its invalid bytes replaced one by
// one, with the HTML-safe escapes added to it, the whole text at once: what
// EncodeJSON writes, however it gets there.
std::string Reference(const OrderedJson& value, int indent) {
  // The strict handler throws on invalid UTF-8, so a byte that ByteByByte failed to mend would
  // surface here instead of being replaced silently.
  std::string raw = ByteByByte(value).dump(indent, ' ', false, nlohmann::detail::error_handler_t::strict);
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '<') {
      out += "\\u003c";
    } else if (raw[i] == '>') {
      out += "\\u003e";
    } else if (raw[i] == '&') {
      out += "\\u0026";
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // The separator is three bytes long; the loop's own step passes the first, this the other
      // two.
      i += 2;
    } else if (raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

TEST(JSONOut, EveryKindOfValueIsNlohmannsTextWithTheEscapes) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "a<b>&c",
                                    "x\xE2\x80\xA8y\xE2\x80\xA9z",
                                    "bad\xFFtext",
                                    "\xE2\x80",
                                    "a\xF0\x9F\x91"
                                    "b\xED\xA0\x80\xC0\xAF",
                                    "quote\" back\\ nl\n",
                                    "ação ✓",
                                    "tab\tbell\x07",
                                    "del\x7F",
                                    "~ !#$%'()*+,-./:;=?@[]^_`{|}"};
  // Puts each byte value between two characters that need escapes. From 0x80 up the byte is
  // invalid on its own and must become one U+FFFD without swallowing the ">" after it.
  for (int c = 0; c < 0x100; c++) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  // The integers include both ends of the 64-bit ranges, the longest texts the digit buffer must
  // hold. Fractions and the binary value take the compact writer's fallback to nlohmann.
  std::vector<OrderedJson> values = {OrderedJson(nullptr),
                                     OrderedJson(true),
                                     OrderedJson(false),
                                     OrderedJson(0),
                                     OrderedJson(-7),
                                     OrderedJson(INT64_MIN),
                                     OrderedJson(UINT64_MAX),
                                     OrderedJson(1.5),
                                     OrderedJson(-0.0),
                                     OrderedJson(1e300),
                                     OrderedJson::object(),
                                     OrderedJson::array(),
                                     OrderedJson::binary({1, 2, 3}, 4)};
  for (const std::string& t : texts) {
    values.push_back(OrderedJson(t));
    OrderedJson o = OrderedJson::object();
    // The same text serves as key and as value, since keys need the same mending and escapes. The
    // second member brings in the comma.
    o[t] = t;
    o["n"] = 1;
    values.push_back(o);
  }
  OrderedJson nested = OrderedJson::object();
  nested["linked"] = true;
  nested["jid"] = "5511999990000:12@s.whatsapp.net";
  nested["list"] = OrderedJson::array({1, "two", nullptr, OrderedJson::object(), OrderedJson::array({false, 2.25})});
  nested["inner"] = OrderedJson::object({{"z", "ação"}, {"a", OrderedJson::array()}});
  values.push_back(nested);
  values.push_back(OrderedJson::array({nested, nested}));
  for (const OrderedJson& v : values) {
    // A negative indent goes through the piecewise compact writer, 0 and 2 through nlohmann's
    // dump. Indent 0 still breaks lines, so it differs from -1.
    for (int indent : {-1, 0, 2}) EXPECT_EQ(EncodeJSON(v, indent), Reference(v, indent)) << v.dump() << " " << indent;
  }
}

TEST(JSONOut, Times) {
  EXPECT_EQ(TimeText(kit::Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000)), "2023-11-14T22:13:20Z");
  // 120,000,000 nanoseconds are .120000000 of a second, cut to .12.
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000, 120000000)), "2023-11-14T22:13:20.12Z");
  // The offset is given in seconds: three hours west turns 22:13:20 into 19:13:20, the same
  // instant.
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000).In(-3 * 3600)), "2023-11-14T19:13:20-03:00");
}

TEST(Logger, LineShapes) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be removed before the test returns.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto root = std::make_shared<StderrLogger>("chatlane");
  root->Debugf("off by default");
  SetLogDebug(true);
  root->Debugf("d %d", 1);
  SetLogDebug(false);
  root->Debugf("off again");
  root->Infof("i");
  root->Warnf("w %s", "x");
  root->Errorf("e");
  root->Sub("Socket")->Warnf("frame %d", 7);
  // Nested names are joined by slashes after the root's name.
  root->Sub("Recv")->Sub("Deep")->Infof("x");
  // Logf puts neither a logger name nor a level in its line, and %v writes the error's message.
  Logf("não foi possível salvar o estado: %v", kit::NewError("disco cheio"));
  SetLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[chatrelay] chatlane DEBUG d 1\n",
                       "[chatrelay] chatlane INFO i\n",
                       "[chatrelay] chatlane WARN w x\n",
                       "[chatrelay] chatlane ERROR e\n",
                       "[chatrelay] chatlane/Socket WARN frame 7\n",
                       "[chatrelay] chatlane/Recv/Deep INFO x\n",
                       "[chatrelay] não foi possível salvar o estado: disco cheio\n",
                   }));
}

// An argument that counts how often its text form is made.
struct Counted {
  // A pointer lets the const String count, and lets copies of the argument add to the same
  // counter.
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "node";
  }
};

// With debug off a debug line's arguments are not formatted at all; with it
// on, and at the other levels always, each line is formatted once and
// written as it was.
TEST(Logger, DebugLinesFormattedOnlyWhenWritten) {
  struct Case {
    bool debug;
    // Three for the info, warning and error lines, four when the debug line is written too.
    int formatted;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false,
       3,
       {"[chatrelay] chatlane/Recv INFO i node\n", "[chatrelay] chatlane/Recv WARN w node\n",
        "[chatrelay] chatlane/Recv ERROR e node\n"}},
      {true,
       4,
       {"[chatrelay] chatlane/Recv DEBUG d node\n", "[chatrelay] chatlane/Recv INFO i node\n",
        "[chatrelay] chatlane/Recv WARN w node\n", "[chatrelay] chatlane/Recv ERROR e node\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    SetLogDebug(c.debug);
    auto log = std::make_shared<StderrLogger>("chatlane")->Sub("Recv");
    int formatted = 0;
    // The counter sits in the argument itself, so formatting a line that is then dropped would
    // show up as one call too many.
    log->Debugf("d %s", Counted{&formatted});
    log->Infof("i %s", Counted{&formatted});
    log->Warnf("w %v", Counted{&formatted});
    log->Errorf("e %v", Counted{&formatted});
    // Both settings outlive the loop's locals, so they are put back before the checks and the next
    // case.
    SetLogDebug(false);
    SetLogSink(nullptr);
    EXPECT_EQ(formatted, c.formatted) << c.debug;
    EXPECT_EQ(lines, c.want) << c.debug;
  }
}

}  // namespace
}  // namespace chatrelay
