/*
 * Turns the command's options into a bounded series of HTTP requests over a Unix-domain socket.
 * Run calls Connect, which does one whole exchange: it opens the socket, sends the request, reads
 * the head line by line and then stays in EventStreamReader until the body ends. One buffered
 * reader serves head and body, because bytes read ahead with the head may already belong to the
 * body. The session host carries the state from one connection to the next: it takes the frames
 * and supplies the ID for the following request.
 */
#include "vigil/src/main/stream_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/format.h"
#include "kit/io.h"
#include "vigil/src/main/chunked_reader.h"
#include "vigil/src/main/options.h"
#include "vigil/src/main/output.h"

namespace vigil::cli {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

const kit::Error kHeadLineTooLong = kit::NewError("linha do cabeçalho da resposta longa demais");

// Closes a descriptor when the connection ends, whatever the path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

kit::Error SendAll(int fd, std::string_view data) { return SysError(kit::SendAll(fd, data, kSendFlags)); }

void SleepMs(uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. A signal cuts the sleep short; the loop then sleeps for
  // what is left.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Splits at Unicode white space, as the status line's pieces are taken.
std::vector<std::string_view> SplitWhitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 character, so a multi-byte space is tested
    // whole: EM SPACE starts with 0xE2 and takes 3 bytes. The min below keeps a character cut off
    // at the end inside the view.
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, s.size() - i);
    const bool space = engine::trim_space(s.substr(i, len)).empty();
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

ReconnectSettings ReconnectSettings::FromArgs(const std::vector<std::string>& args) {
  ReconnectSettings s;
  s.reconnect = HasFlag(args, "--reconnect");
  if (auto v = OptionValue(args, "--max-reconnects")) {
    // The option counts all connections, the limit only those after the first: 2 gives 1. Zero is
    // handled apart because 0 - 1 would wrap to the largest value. A number that does not parse
    // leaves the default.
    if (auto n = ParseU32(*v)) s.counter_limit = *n == 0 ? 0 : *n - 1;
  }
  if (auto v = OptionValue(args, "--max-backoff-ms")) {
    if (auto n = ParseU64(*v)) s.max_backoff_ms = std::max<uint64_t>(*n, 50);
  }
  return s;
}

uint64_t ReconnectSettings::BackoffMs(uint32_t counter) const {
  // Run raises the counter first, so the pauses before the cap are 500, 1000, 2000, 4000 and 8000
  // ms. From 5 on the shift stays the same, so a large counter cannot overflow it.
  uint64_t wait = uint64_t{250} << std::min<uint32_t>(counter, 5);
  return std::min(max_backoff_ms, wait);
}

bool IsSendableEventId(std::string_view id) {
  // The explicit length is needed because the set itself holds a NUL.
  return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string BuildStreamRequest(const std::optional<std::string>& last_event_id) {
  std::string req =
      "GET /v1/events HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "Accept: text/event-stream\r\n"
      "Connection: close\r\n";
  // An empty ID passes and is sent as an empty value.
  if (last_event_id && IsSendableEventId(*last_event_id)) {
    req += "Last-Event-ID: ";
    req += *last_event_id;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

uint16_t ParseStatusLine(std::string_view line) {
  auto pieces = SplitWhitespace(line);
  if (pieces.size() < 2) return 0;
  // 70000 does not fit 16 bits and gives 0, which Connect refuses like any status but 200.
  return ParseU16(pieces[1]).value_or(0);
}

StreamSession::StreamSession(std::string socket_path, ReconnectSettings settings, SessionHost* host, Sleeper sleep)
    : path_(std::move(socket_path)), settings_(settings), host_(host), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = SleepMs;
}

kit::Error StreamSession::Connect() {
  auto socket_error = [&](const std::string& why) { return kit::Errorf("socket %s: %s", path_, why); };
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return socket_error(engine::os_error_text(errno));
  Fd sock(raw);
#ifdef SO_NOSIGPIPE
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return socket_error(engine::os_error_text(errno));
  }
#endif
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel would end the name at the NUL and connect to a different path.
  if (path_.find('\0') != std::string::npos) {
    return socket_error("paths must not contain interior null bytes");
  }
  // The shorter of the platforms' address fields, so a path that works here
  // works everywhere the host runs.
  constexpr size_t kSunLen = 104;
  if (path_.size() >= kSunLen || path_.size() >= sizeof addr.sun_path) {
    return socket_error("path must be shorter than SUN_LEN");
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // An empty path is an address without a name, which connect refuses. With
  // its terminating zero counted it would be Linux's abstract name "",
  // reaching whatever listens there.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (path_.empty() ? 0 : 1));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return socket_error(engine::os_error_text(errno));
  }

  int dup = ::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return SysError(errno);
  Fd writer(dup);
  TRY(SendAll(writer.get(), BuildStreamRequest(host_->LastEventId())));

  FdSource source(sock.get());
  BufferedReader reader(&source);
  std::string line;
  TRY(reader.ReadLine(line, kMaxHeadLine, kHeadLineTooLong));
  const uint16_t status = ParseStatusLine(line);
  bool chunked = false;
  for (;;) {
    line.clear();
    size_t n = TRY(reader.ReadLine(line, kMaxHeadLine, kHeadLineTooLong));
    // End of input ends the head as a blank line does, so an early close is judged by the status
    // read so far.
    if (n == 0 || engine::trim_space(line).empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = engine::trim_space(std::string_view(line).substr(0, colon));
    // The value is searched, not compared, so "gzip, chunked" counts too.
    if (EqualsIgnoreAsciiCase(name, "transfer-encoding") &&
        AsciiLower(std::string_view(line).substr(colon + 1)).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  if (status != 200) return kit::Errorf("o app recusou o stream (%d)", status);

  TRY(WriteStdoutLine(kit::Sprintf("{\"pid\":%d,\"type\":\"ready\"}", static_cast<int>(::getpid()))));

  if (!chunked) return EventStreamReader::Run(reader, *host_);
  ChunkedReader decoder(&reader);
  BufferedReader body(&decoder);
  return EventStreamReader::Run(body, *host_);
}

kit::Error StreamSession::Run() {
  uint32_t counter = 0;
  std::optional<std::string> last_error;
  for (;;) {
    kit::Error result = Connect();
    // Comes before the result is looked at, so a failed save replaces the connection's own error.
    TRY(host_->AfterConnection());
    if (!settings_.reconnect) return result;
    if (result) {
      WriteStderrLine("vigil: " + result.text());
      last_error = result.text();
    }
    // Tested before the counter is raised: a limit of 4 allows 5 connections and 4 pauses. An
    // error from an earlier connection is kept even when later ones succeed, and is then what the
    // loop ends with.
    if (counter == settings_.counter_limit) {
      if (last_error) return kit::Errorf("reconnect esgotado: %s", *last_error);
      return {};
    }
    ++counter;
    sleep_(settings_.BackoffMs(counter));
  }
}

}  // namespace vigil::cli
