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
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"bad\xFFtext", "\"bad\xEF\xBF\xBDtext\""},
      {"quote\" back\\ nl\n", R"("quote\" back\\ nl\n")"},
      {"ação ✓", "\"ação ✓\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(OrderedJson(c.in)), c.want);
  }
}

// nlohmann's own text with the HTML-safe escapes added to it, the whole
// text at once: what EncodeJSON writes, however it gets there.
std::string Reference(const OrderedJson& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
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
                                    "quote\" back\\ nl\n",
                                    "ação ✓",
                                    "tab\tbell\x07",
                                    "del\x7F",
                                    "~ !#$%'()*+,-./:;=?@[]^_`{|}"};
  for (int c = 0; c < 0x100; c++) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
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
    for (int indent : {-1, 0, 2}) EXPECT_EQ(EncodeJSON(v, indent), Reference(v, indent)) << v.dump() << " " << indent;
  }
}

TEST(JSONOut, Times) {
  EXPECT_EQ(TimeText(kit::Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000, 120000000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(TimeText(kit::Time::Unix(1700000000).In(-3 * 3600)), "2023-11-14T19:13:20-03:00");
}

TEST(Logger, LineShapes) {
  std::vector<std::string> lines;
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
  root->Sub("Recv")->Sub("Deep")->Infof("x");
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
    log->Debugf("d %s", Counted{&formatted});
    log->Infof("i %s", Counted{&formatted});
    log->Warnf("w %v", Counted{&formatted});
    log->Errorf("e %v", Counted{&formatted});
    SetLogDebug(false);
    SetLogSink(nullptr);
    EXPECT_EQ(formatted, c.formatted) << c.debug;
    EXPECT_EQ(lines, c.want) << c.debug;
  }
}

}  // namespace
}  // namespace chatrelay
