/*
 * Passes protobuf's log messages to a replaceable sink held in one atomic pointer, so threads that
 * log and a thread that swaps the sink need no lock.
 */
#include "chatlane/proto/library_log.h"

#include <google/protobuf/stubs/logging.h>

#include <atomic>

namespace chatlane::proto {
namespace {

std::atomic<LibraryLogSink> g_sink{nullptr};

void Handle(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  LibraryLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink(static_cast<int>(level), file, line, message);
}

}  // namespace

void SetLibraryLogSink(LibraryLogSink sink) { g_sink.store(sink, std::memory_order_release); }

namespace detail {
bool RouteLibraryLog() {
  google::protobuf::SetLogHandler(&Handle);
  return true;
}
}  // namespace detail

}  // namespace chatlane::proto
