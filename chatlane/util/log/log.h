// Logger: the logging interface that the client, its stores and its
// transport take instead of a concrete logger.
//
// The program that embeds the client supplies the real logger (the gateway's
// standard-error adapter); `DiscardLogger()` drops everything and is what
// constructors use when given none. Formats are printf-style texts with the
// verbs of kit::Sprintf (%s, %d, %v, %+v, %q, %w, ...); they are formatted
// only when the logger writes lines of that level (Discards).
//
// Library: chatlane_log.
//
// Thread safety: a Logger is shared by every thread of a client and must
// accept calls from several threads at once. The discard logger has no
// state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/format.h"

namespace chatlane::waLog {

enum class Level { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Emit(Level::kDebug, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Emit(Level::kError, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Emit(Level::kInfo, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Emit(Level::kWarn, format, args...);
  }
  // A logger for the child module `module`.
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;

 protected:
  // Writes one formatted line's text (without a newline).
  virtual void Write(Level level, std::string_view text) = 0;
  // True when Write would drop a line of `level`, so its formatting is
  // skipped: its arguments' text forms are never made.
  virtual bool Discards(Level /*level*/) const { return false; }

 private:
  template <class... A>
  void Emit(Level level, std::string_view format, const A&... args) {
    if (Discards(level)) return;
    Write(level, kit::Sprintf(format, args...));
  }
};

// The one shared logger that drops everything; its Sub returns itself.
std::shared_ptr<Logger> DiscardLogger();

}  // namespace chatlane::waLog
