// The gateway's logging: everything goes to standard error.
//
// StderrLogger is the Logger the gateway hands to the chat client and to the
// session store. Each line is "[chatrelay] ", the module, the level word with
// a blank on each side, the text and a newline. Debug lines (node dumps,
// per-message steps) are written only while SetLogDebug is on: the program
// turns it on when VELMO_WHATSAPP_DEBUG is "1"; otherwise an incoming message
// costs no line of its own, and a debug line's arguments are not even
// formatted. Sub derives a child whose module is the parent's, "/" and the
// name.
//
// Logf writes one of the gateway's own lines: "[chatrelay] ", the text and a
// newline. Every line goes out in a single unbuffered write, so lines of
// different threads never interleave. Both are safe from any thread.
//
// The sink is standard error unless a test sets another (SetLogSink).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chatlane/util/log/log.h"
#include "kit/format.h"

namespace chatrelay {

using LogSink = std::function<void(std::string_view line)>;

// Replaces where lines go (null restores standard error). For tests.
void SetLogSink(LogSink sink);
// Whether StderrLogger writes debug lines; off by default.
void SetLogDebug(bool on);
// Hands one whole line (newline included) to the sink.
void WriteLogLine(std::string_view line);

class StderrLogger : public chatlane::waLog::Logger {
 public:
  explicit StderrLogger(std::string module) : module_(std::move(module)) {}
  std::shared_ptr<chatlane::waLog::Logger> Sub(std::string_view name) override;
  const std::string& module() const { return module_; }

 protected:
  void Write(chatlane::waLog::Level level, std::string_view text) override;
  bool Discards(chatlane::waLog::Level level) const override;

 private:
  std::string module_;
};

template <class... A>
void Logf(std::string_view format, const A&... args) {
  WriteLogLine("[chatrelay] " + kit::Sprintf(format, args...) + "\n");
}

}  // namespace chatrelay
