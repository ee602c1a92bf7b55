#include "chatlane/util/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace chatlane::waLog {
namespace {

// A logger that keeps its lines, as an embedding program's adapter would
// write them.
class MemoryLogger : public Logger, public std::enable_shared_from_this<MemoryLogger> {
 public:
  explicit MemoryLogger(std::string module, std::shared_ptr<std::vector<std::string>> lines)
      : module_(std::move(module)), lines_(std::move(lines)) {}
  std::shared_ptr<Logger> Sub(std::string_view module) override {
    return std::make_shared<MemoryLogger>(module_ + "/" + std::string(module), lines_);
  }

 protected:
  void Write(Level level, std::string_view text) override {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::lock_guard<std::mutex> lock(mu_);
    lines_->push_back(module_ + " " + kNames[static_cast<int>(level)] + " " + std::string(text));
  }

 private:
  std::string module_;
  std::shared_ptr<std::vector<std::string>> lines_;
  std::mutex mu_;
};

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
  root->Sub("Recv")->Warnf("failed: %w", kit::NewError("boom"));
  root->Sub("Send")->Sub("Retry")->Debugf("%d tries", 3);
  EXPECT_EQ(*lines, (std::vector<std::string>{"chatlane INFO connected to server", "chatlane/Recv WARN failed: boom",
                                              "chatlane/Send/Retry DEBUG 3 tries"}));
}

}  // namespace
}  // namespace chatlane::waLog
