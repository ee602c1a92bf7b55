// Server-Sent Events framing of the host's event stream.
//
// `ReadEventStream` splits a response body into lines, gathers "data:" lines
// into frames and hands every complete frame, with the event ID it carries,
// to a `FrameSink`. The sink does the work of a frame (journal, apply, save,
// write); this file only knows the framing rules:
//
//   - only LF ends a line; CR and LF at the end of a line are dropped;
//   - "id:" sets the frame's event ID, "data:" adds a data line (joined with
//     LF), a blank line ends the frame, every other line is ignored;
//   - a frame's data may hold at most 8 MiB;
//   - a line may hold at most `kMaxLine` bytes.
//
// An event ID is handed over only with its complete frame (at the blank line
// that ends it), so a frame cut off by a dropped connection is asked for again
// when the stream resumes. An ID holding a NUL or CR is ignored: it could not
// be sent back in a request header.
//
// Not thread-safe: one run per connection on the command's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vigil/src/main/io.h"

namespace vigil::cli {

inline constexpr size_t kMaxFrameBytes = 8u << 20;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A new body begins (one per accepted connection).
  virtual kit::Error BeginBody() = 0;
  // A complete frame: the event ID it set (if any) and its data (possibly
  // empty when the frame held only an ID). A failure ends the body.
  virtual kit::Error Frame(const std::optional<std::string>& id, std::string_view data) = 0;
  // The body ended normally; an unfinished frame has been dropped.
  virtual kit::Error EndBody() = 0;
};

class EventStreamReader {
 public:
  // Longest line accepted: the largest frame in one data line plus room for
  // the field name, blanks and the line end.
  static constexpr size_t kMaxLine = kMaxFrameBytes + 4096;

  // Reads `body` to its end or to the first failure.
  static kit::Error Run(BufferedReader& body, FrameSink& sink);
};

}  // namespace vigil::cli
