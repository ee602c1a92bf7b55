/*
 * Checks the printed line and the joining of values. The fixture swaps the process-wide sink for
 * one that collects lines, and puts the defaults back afterwards.
 */
#include "signal/logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>

namespace signal_protocol::logger {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it must be replaced before the fixture is destroyed.
  void TearDown() override {
    SetSink(FdSink(1));
    SetNow(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, LineFormat) {
  kit::Time t = kit::Time::ParseRFC3339("2025-01-31T14:05:09-03:00").value();
  SetNow([t] { return t; });
  SIGNAL_LOG_WARNING("Unable to decrypt: ", kit::NewError("boom"));
  // Must stay directly below the warning, whose line number it works out.
  int line = __LINE__ - 1;
  SIGNAL_LOG_DEBUG("dropped");
  SetNow([t] { return t.UTC(); });
  SIGNAL_LOG_ERROR("x");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARNING] 2025-01-31T14:05:09-03:00 logger_test.cpp:" + std::to_string(line) +
                          " \u25B6  Unable to decrypt: boom\n");
  // 14:05:09 at -03:00 is 17:05:09 UTC; the prefix is 8 + 20 + 1 = 29 characters.
  EXPECT_EQ(lines[1].substr(0, 29), "[ERROR] 2025-01-31T17:05:09Z ");
}

TEST(LoggerJoin, BlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(detail::Join("a", "b"), "ab");
  EXPECT_EQ(detail::Join(1, 2), "1 2");
  EXPECT_EQ(detail::Join("n=", 1, 2, "x"), "n=1 2x");
  // An error is not convertible to string_view, so it counts as a non-text.
  EXPECT_EQ(detail::Join(kit::NewError("e"), 3), "e 3");
}

}  // namespace
}  // namespace signal_protocol::logger
