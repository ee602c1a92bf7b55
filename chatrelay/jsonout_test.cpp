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
    EXPECT_EQ(EncodeJSON(ojson(c.in)), c.want);
  }
}

// nlohmann's own text with the HTML-safe escapes added to it, the whole
// text at once: what EncodeJSON writes, however it gets there.
std::string Reference(const ojson& value, int indent) {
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
  std::vector<ojson> values = {ojson(nullptr),
                               ojson(true),
                               ojson(false),
                               ojson(0),
                               ojson(-7),
                               ojson(INT64_MIN),
                               ojson(UINT64_MAX),
                               ojson(1.5),
                               ojson(-0.0),
                               ojson(1e300),
                               ojson::object(),
                               ojson::array(),
                               ojson::binary({1, 2, 3}, 4)};
  for (const std::string& t : texts) {
    values.push_back(ojson(t));
    ojson o = ojson::object();
    o[t] = t;
    o["n"] = 1;
    values.push_back(o);
  }
  ojson nested = ojson::object();
  nested["linked"] = true;
  nested["jid"] = "5511999990000:12@s.whatsapp.net";
  nested["list"] = ojson::array({1, "two", nullptr, ojson::object(), ojson::array({false, 2.25})});
  nested["inner"] = ojson::object({{"z", "ação"}, {"a", ojson::array()}});
  values.push_back(nested);
  values.push_back(ojson::array({nested, nested}));
  for (const ojson& v : values) {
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

}  // namespace
}  // namespace chatrelay
