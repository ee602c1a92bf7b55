#include "chatrelay/jsonout.h"

#include <gtest/gtest.h>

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
