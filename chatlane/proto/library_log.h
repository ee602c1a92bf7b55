// Where protobuf's own log messages go.
//
// The protobuf library writes its warnings and errors to stderr unless told
// otherwise; a decoder fed bad input from the network must not do that.
// Linking chatlane_proto installs a handler before main that hands every
// message to the sink set here, and drops it when none is set.
//
// Thread-safe: the sink may be set and replaced at any time; set it before
// starting tasks that decode, since a message logged while it changes goes
// to either the old or the new sink.
#pragma once

#include <string>

namespace chatlane::proto {

// level: 0 info, 1 warning, 2 error, 3 fatal (protobuf's LogLevel).
using LibraryLogSink = void (*)(int level, const char* file, int line, const std::string& message);

// Sets the sink for protobuf's log messages; null drops them.
void SetLibraryLogSink(LibraryLogSink sink);

namespace detail {
// Installs the handler; called before main by every program that links the schemas.
bool RouteLibraryLog();
}  // namespace detail

}  // namespace chatlane::proto
