// A log sink for tests that keeps every line and lets a test wait for one.
// Each line is announced to the test's waits (changes.h).
//
// Thread-safe: the sink may be called from any task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatlane/testsupport/changes.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::testsupport {

class LogCapture : public waLog::Logger, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> New() { return std::make_shared<LogCapture>(); }

  // Children share the parent's lines.
  std::shared_ptr<waLog::Logger> Sub(std::string_view) override { return shared_from_this(); }

  void Write(waLog::Level level, std::string_view line) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
      lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(line));
      cv_.notify_all();
    }
    NoteChange();
  }

  // Lines as "LEVEL text".
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }

  // Lines that contain `part`.
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lk(m_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Waits until `n` lines contain `part`; ctx.Err() when the context ends
  // first.
  kit::Error WaitFor(const kit::Context& ctx, const std::string& part, size_t n = 1) {
    kit::Subscription sub = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos && ++seen >= n) return {};
      }
      if (kit::Error e = ctx.Err()) return e;
      cv_.wait(lk);
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace chatlane::testsupport
