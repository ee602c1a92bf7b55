// The log sink of the transport.
//
// The client's `Logger` hands the socket its child named "Socket"; here that
// is a function taking the level and the finished line. An empty sink drops
// everything. Formatting happens only when a sink is set.
//
// A SocketLog may be copied freely and called from any thread, provided its
// sink is thread-safe.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "kit/format.h"

namespace chatlane::socket {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

using LogSink = std::function<void(LogLevel level, const std::string& line)>;

class SocketLog {
 public:
  SocketLog() = default;
  explicit SocketLog(LogSink sink) : sink_(std::move(sink)) {}

  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Emit(LogLevel::kDebug, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Emit(LogLevel::kInfo, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Emit(LogLevel::kWarn, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Emit(LogLevel::kError, format, args...);
  }

 private:
  template <class... A>
  void Emit(LogLevel level, std::string_view format, const A&... args) const {
    if (sink_) sink_(level, kit::Sprintf(format, args...));
  }
  LogSink sink_;
};

}  // namespace chatlane::socket
