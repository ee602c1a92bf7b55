/*
 * Carries finished log lines to a replaceable sink, or to descriptor 2 when none is set.
 * StderrLogger filters by level, builds the line and hands it to WriteLogLine. The sink is guarded
 * by a mutex, the debug switch is a separate atomic.
 */
#include "chatrelay/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace chatrelay {

namespace {

std::mutex sink_mu;
std::atomic<bool> debug_on{false};
// Built on first use, so code that logs during static initialization still finds a constructed
// sink. Callers hold sink_mu.
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part: if 60 of 100 bytes go out, the loop resumes at byte 60 with 40
    // left.
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lk(sink_mu);
  Sink() = std::move(sink);
}

void WriteLogLine(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lk(sink_mu);
    // Copied so that the call below runs unlocked: a sink may log or replace the sink without
    // deadlocking. A replaced sink can therefore still be finishing a line after SetLogSink
    // returns.
    sink = Sink();
  }
  if (sink) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

std::shared_ptr<chatlane::waLog::Logger> StderrLogger::Sub(std::string_view name) {
  return std::make_shared<StderrLogger>(module_ + "/" + std::string(name));
}

void SetLogDebug(bool on) { debug_on.store(on); }

bool StderrLogger::Discards(chatlane::waLog::Level level) const {
  return level == chatlane::waLog::Level::kDebug && !debug_on.load(std::memory_order_relaxed);
}

void StderrLogger::Write(chatlane::waLog::Level level, std::string_view text) {
  // Debug may have been turned off since the line was formatted.
  if (Discards(level)) return;
  std::string_view word = " INFO ";
  switch (level) {
    case chatlane::waLog::Level::kDebug:
      word = " DEBUG ";
      break;
    case chatlane::waLog::Level::kInfo:
      word = " INFO ";
      break;
    case chatlane::waLog::Level::kWarn:
      word = " WARN ";
      break;
    case chatlane::waLog::Level::kError:
      word = " ERROR ";
      break;
  }
  std::string line;
  line.reserve(16 + module_.size() + text.size());
  line += "[chatrelay] ";
  line += module_;
  line += word;
  line += text;
  line += '\n';
  WriteLogLine(line);
}

}  // namespace chatrelay
