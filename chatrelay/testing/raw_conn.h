// A blocking loopback client socket for the HTTP tests: it sends bytes as
// they are given and reads what the server answers, without an HTTP stack of
// its own, so malformed and partial requests can be sent too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace chatrelay::testing {

// A blocking client socket; every read gives up after 10 real seconds so a
// broken server fails the test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // True when the server has closed the connection (reads pending data
  // first into `got`).
  bool ClosedNow(std::string* got = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (got) got->append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // Reads until `text` has arrived or the connection ends.
  std::string ReadUntil(std::string_view text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string ReadAll() { return ReadUntil("\x01\x02never"); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Sends `request` on a connection of its own and returns everything the
// server answers until it closes the connection (empty when it cannot
// connect).
inline std::string Exchange(uint16_t port, std::string_view request) {
  RawConn conn(port);
  if (!conn.ok()) return {};
  conn.Send(request);
  return conn.ReadAll();
}

}  // namespace chatrelay::testing
