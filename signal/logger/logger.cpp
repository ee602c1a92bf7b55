/*
 * Filters, formats and writes log lines. Current() hands out the process-wide logger; the default
 * one checks the caller's position against its namespaces, then passes a formatted line to the
 * sink. The lock in Global() guards sink, clock and logger, while DefaultLogger has its own for
 * the namespaces; the two are not held together.
 */
#include "signal/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace signal_protocol::logger {

namespace {

struct Settings {
  std::mutex mu;
  Sink sink = FdSink(1);
  std::function<kit::Time()> now = [] { return kit::Time::SystemNow().Local(); };
  std::shared_ptr<Loggable> logger;
};

Settings& Global() {
  static Settings* s = new Settings();  // never destroyed: logging may run during exit
  return *s;
}

class DefaultLogger final : public Loggable {
 public:
  // Replaces the whole filter list. Empty parts are skipped, so "a,,b" gives "a" and "b"; blanks
  // are not trimmed.
  void Configure(std::string_view settings) override {
    std::lock_guard<std::mutex> lk(mu_);
    namespaces_.clear();
    size_t start = 0;
    while (start <= settings.size()) {
      size_t comma = settings.find(',', start);
      if (comma == std::string_view::npos) comma = settings.size();
      std::string_view part = settings.substr(start, comma - start);
      if (!part.empty()) namespaces_.emplace_back(part);
      start = comma + 1;
    }
  }
  void Debug(std::string_view, std::string_view) override {}
  void Error(std::string_view position, std::string_view message) override { Print("ERROR", position, message); }
  void Info(std::string_view position, std::string_view message) override { Print("INFO", position, message); }
  void Warning(std::string_view position, std::string_view message) override { Print("WARNING", position, message); }

 private:
  // Names match as substrings: "session" lets "session_cipher.cpp:12" through. An empty list
  // becomes "all", which passes everything until the next Configure.
  bool Passes(std::string_view position) {
    std::lock_guard<std::mutex> lk(mu_);
    if (namespaces_.empty()) namespaces_.push_back("all");
    for (const auto& ns : namespaces_) {
      if (ns == "all" || position.find(ns) != std::string_view::npos) return true;
    }
    return false;
  }

  void Print(std::string_view level, std::string_view position, std::string_view message) {
    if (!Passes(position)) return;
    Sink sink;
    std::function<kit::Time()> now;
    {
      // Sink and clock are copied so that they run without the lock; a sink that itself logs or
      // calls SetSink would otherwise block on this mutex.
      std::lock_guard<std::mutex> lk(Global().mu);
      sink = Global().sink;
      now = Global().now;
    }
    if (sink) sink(FormatLine(level, now(), position, message));
  }

  std::mutex mu_;
  std::vector<std::string> namespaces_;
};

}  // namespace

Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed log write is ignored
      // A write may take only part of the line: after 60 of 100 bytes, the loop goes on with the
      // remaining 40.
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> lk(Global().mu);
  Global().sink = std::move(sink);
}

void SetNow(std::function<kit::Time()> now) {
  std::lock_guard<std::mutex> lk(Global().mu);
  // Print calls the clock without testing it, so null must become the system clock here.
  Global().now = now ? std::move(now) : [] { return kit::Time::SystemNow().Local(); };
}

void SetLogger(std::shared_ptr<Loggable> logger) {
  std::lock_guard<std::mutex> lk(Global().mu);
  Global().logger = std::move(logger);
}

std::shared_ptr<Loggable> Current() {
  std::lock_guard<std::mutex> lk(Global().mu);
  // A default logger made after SetLogger(null) starts with no namespaces, whatever was configured
  // earlier.
  if (!Global().logger) Global().logger = std::make_shared<DefaultLogger>();
  return Global().logger;
}

std::string FormatLine(std::string_view level, kit::Time when, std::string_view position, std::string_view message) {
  std::string line;
  // The 48 covers the fixed parts: 11 bytes of brackets, blanks, mark and line feed, plus 25 for a
  // stamp with a zone offset.
  line.reserve(level.size() + position.size() + message.size() + 48);
  line += '[';
  line += level;
  line += "] ";
  line += when.RFC3339();
  line += ' ';
  line += position;
  line += " \u25B6  ";
  line += message;
  line += '\n';
  return line;
}

namespace detail {

// "signal/logger/logger.cpp" and 12 give "logger.cpp:12"; a path without a slash is kept whole.
std::string Position(const char* file, int line) {
  std::string_view f(file);
  size_t slash = f.find_last_of('/');
  if (slash != std::string_view::npos) f = f.substr(slash + 1);
  return std::string(f) + ":" + std::to_string(line);
}

}  // namespace detail

}  // namespace signal_protocol::logger
