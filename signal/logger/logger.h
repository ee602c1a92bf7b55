// The engine's own logger.
//
// Warnings and errors print one line each: "[WARNING]" or "[ERROR]", the
// local time in RFC 3339 form to the second, the caller's "file.cpp:line",
// the mark "▶ " and, after one more blank, the text. Debug messages are built
// and dropped.
//
// The line goes to a sink the program chooses: standard output unless the
// program calls SetSink (chatrelay sends it to standard error, because its
// standard output carries only the address line). Each line is handed to
// the sink in one call and written in one write, so lines of different
// threads never interleave.
//
// Thread-safe: the process-wide logger is created once on first use; the
// sink, clock and logger may be replaced at any time from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/format.h"
#include "kit/time.h"

namespace signal_protocol::logger {

class Loggable {
 public:
  virtual ~Loggable() = default;
  virtual void Configure(std::string_view settings) = 0;
  virtual void Debug(std::string_view position, std::string_view message) = 0;
  virtual void Error(std::string_view position, std::string_view message) = 0;
  virtual void Info(std::string_view position, std::string_view message) = 0;
  virtual void Warning(std::string_view position, std::string_view message) = 0;
};

// Receives one whole line, line feed included.
using Sink = std::function<void(std::string_view line)>;

// Writes each line to a file descriptor in one write; errors are ignored.
Sink FdSink(int fd);
// Where lines go; the default is FdSink(1), standard output.
void SetSink(Sink sink);
// The clock of the time stamp; the default is the system clock in the local
// zone. Tests pin it.
void SetNow(std::function<kit::Time()> now);
// Replaces the process-wide logger (null restores the default one).
void SetLogger(std::shared_ptr<Loggable> logger);
std::shared_ptr<Loggable> Current();

// Formats the line of the default logger (exposed for tests).
std::string FormatLine(std::string_view level, kit::Time when, std::string_view position, std::string_view message);

namespace detail {

// "file.cpp:12" from a path and a line.
std::string Position(const char* file, int line);

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Values joined as Go's Sprint joins them: a blank between two neighbours
// only when neither is a text.
template <class... A>
std::string Join(const A&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    bool text = kIsText<T>;
    if (!first && !text && !prev_text) out += ' ';
    out += kit::Sprintf("%v", v);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

}  // namespace detail

template <class... A>
void Debug(const char* file, int line, const A&... args) {
  Current()->Debug(detail::Position(file, line), detail::Join(args...));
}
template <class... A>
void Warning(const char* file, int line, const A&... args) {
  Current()->Warning(detail::Position(file, line), detail::Join(args...));
}
template <class... A>
void Error(const char* file, int line, const A&... args) {
  Current()->Error(detail::Position(file, line), detail::Join(args...));
}

}  // namespace signal_protocol::logger

// The caller's position is part of every line.
#define SIGNAL_LOG_DEBUG(...) ::signal_protocol::logger::Debug(__FILE__, __LINE__, __VA_ARGS__)
#define SIGNAL_LOG_WARNING(...) ::signal_protocol::logger::Warning(__FILE__, __LINE__, __VA_ARGS__)
#define SIGNAL_LOG_ERROR(...) ::signal_protocol::logger::Error(__FILE__, __LINE__, __VA_ARGS__)
