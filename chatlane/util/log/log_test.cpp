/*
 * Checks that loggers build child module names and format a line's arguments only when the line is
 * kept. A logger that collects lines in a shared vector stands in for a real one, and an argument
 * that counts its conversions to text shows whether formatting took place.
 */
#include "chatlane/util/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace chatlane::waLog {
namespace {

// A logger that keeps its lines of `lowest` and above, as an embedding
// program's adapter would write them.
class MemoryLogger : public Logger, public std::enable_shared_from_this<MemoryLogger> {
 public:
  explicit MemoryLogger(std::string module, std::shared_ptr<std::vector<std::string>> lines,
                        Level lowest = Level::kDebug)
      : module_(std::move(module)), lines_(std::move(lines)), lowest_(lowest) {}
  // The child gets the parent's vector and threshold, so the lines of a whole tree of loggers end
  // up in one list in the order written.
  std::shared_ptr<Logger> Sub(std::string_view module) override {
    return std::make_shared<MemoryLogger>(module_ + "/" + std::string(module), lines_, lowest_);
  }

 protected:
  void Write(Level level, std::string_view text) override {
    // Indexed by the numeric value of Level, so the names must keep the order of its enumerators.
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::lock_guard<std::mutex> lock(mu_);
    lines_->push_back(module_ + " " + kNames[static_cast<int>(level)] + " " + std::string(text));
  }
  // Depends on the enumerators rising in severity: with kWarn as the lowest, debug (0) and info
  // (1) are below 2 and are dropped.
  bool Discards(Level level) const override { return level < lowest_; }

 private:
  std::string module_;
  std::shared_ptr<std::vector<std::string>> lines_;
  const Level lowest_;
  std::mutex mu_;
};

// The count sits behind a pointer because String() is const and the argument is a temporary; the
// test reads the total afterwards.
struct Loud {
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "loud";
  }
};

TEST(Logger, DiscardDropsWithoutFormatting) {
  int formatted = 0;
  auto log = DiscardLogger();
  log->Debugf("%v", Loud{&formatted});
  log->Infof("%v", Loud{&formatted});
  log->Warnf("%v", Loud{&formatted});
  log->Errorf("%v", Loud{&formatted});
  EXPECT_EQ(formatted, 0);
  auto sub = log->Sub("Recv");
  EXPECT_EQ(sub, log);
  EXPECT_EQ(sub->Sub("More"), log);
}

TEST(Logger, SubModulesAndLevels) {
  auto lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Logger> root = std::make_shared<MemoryLogger>("chatlane", lines);
  root->Infof("connected to %s", "server");
  // %w writes the error's text, here "boom".
  root->Sub("Recv")->Warnf("failed: %w", kit::NewError("boom"));
  root->Sub("Send")->Sub("Retry")->Debugf("%d tries", 3);
  EXPECT_EQ(*lines, (std::vector<std::string>{"chatlane INFO connected to server", "chatlane/Recv WARN failed: boom",
                                              "chatlane/Send/Retry DEBUG 3 tries"}));
}

// A line of a level the logger drops is not formatted; a line it keeps is
// formatted once and written as before.
TEST(Logger, DropsByLevelWithoutFormatting) {
  struct Case {
    Level lowest;
    int kept;  // of the four lines, debug to error, the last `kept`
  };
  const Case cases[] = {{Level::kDebug, 4}, {Level::kInfo, 3}, {Level::kWarn, 2}, {Level::kError, 1}};
  const std::vector<std::string> all = {"chatlane/Send DEBUG d loud", "chatlane/Send INFO i loud",
                                        "chatlane/Send WARN w loud", "chatlane/Send ERROR e loud"};
  for (const Case& c : cases) {
    auto lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Logger> log = std::make_shared<MemoryLogger>("chatlane", lines, c.lowest)->Sub("Send");
    int formatted = 0;
    log->Debugf("d %v", Loud{&formatted});
    log->Infof("i %v", Loud{&formatted});
    log->Warnf("w %v", Loud{&formatted});
    log->Errorf("e %v", Loud{&formatted});
    EXPECT_EQ(formatted, c.kept) << static_cast<int>(c.lowest);
    // The kept lines are the tail of `all`: with kWarn and kept = 2, that is the WARN and ERROR
    // lines.
    EXPECT_EQ(*lines, std::vector<std::string>(all.end() - c.kept, all.end())) << static_cast<int>(c.lowest);
  }
}

}  // namespace
}  // namespace chatlane::waLog
