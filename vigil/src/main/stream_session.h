// The connection loop of "shadow": connect to the host's Unix-domain socket,
// ask for the event stream, judge the response head, announce readiness and
// hand the body to the event-stream reader; after each connection, save the
// state and, when asked to, connect again after a doubling pause.
//
// The request carries "Last-Event-ID" from the session host, so a later
// connection resumes after the last complete frame. An ID that holds CR, LF
// or NUL is never written into the request.
//
// Every write to the socket is made without raising SIGPIPE, so a host that
// goes away gives an error text. Response head lines are bounded.
//
// Not thread-safe: the loop runs on the command's thread and blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vigil/src/main/event_stream.h"

namespace vigil::cli {

struct ReconnectSettings {
  bool reconnect = false;
  // Connections after the first one; the loop stops when the counter reaches it.
  uint32_t counter_limit = 4;
  uint64_t max_backoff_ms = 5000;

  // From `--reconnect`, `--max-reconnects` and `--max-backoff-ms`.
  static ReconnectSettings FromArgs(const std::vector<std::string>& args);
  // The pause before the connection that follows `counter` (already raised).
  uint64_t BackoffMs(uint32_t counter) const;
};

// What the loop needs of the shadow command besides the frames themselves.
class SessionHost : public FrameSink {
 public:
  // The ID to resume after, read before every connection.
  virtual std::optional<std::string> LastEventId() = 0;
  // Runs after every connection, accepted or not (the state save). A failure
  // ends the command at once.
  virtual kit::Error AfterConnection() = 0;
};

// The request bytes for a connection. An ID holding CR, LF or NUL is left out.
std::string BuildStreamRequest(const std::optional<std::string>& last_event_id);

// True when `id` may be sent back in a request header.
bool IsSendableEventId(std::string_view id);

// The status of a response's status line: the second white-space separated
// piece read as an unsigned 16-bit number (optional "+"), or 0.
uint16_t ParseStatusLine(std::string_view line);

class StreamSession {
 public:
  // Longest status or header line accepted, line end included.
  static constexpr size_t kMaxHeadLine = 64 * 1024;

  using Sleeper = std::function<void(uint64_t ms)>;

  StreamSession(std::string socket_path, ReconnectSettings settings, SessionHost* host, Sleeper sleep = nullptr);

  // Runs connections until the stream ends (without reconnect) or the limit
  // is reached. Success or the command's error.
  kit::Error Run();

 private:
  kit::Error Connect();

  std::string path_;
  ReconnectSettings settings_;
  SessionHost* host_;
  Sleeper sleep_;
};

}  // namespace vigil::cli
