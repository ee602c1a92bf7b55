/*
 * Serves scripted connections one at a time on a background thread. The constructor listens before
 * it starts the thread, so a client may connect as soon as it returns. Loop numbers each
 * connection and Serve uses that number to find its script; the mutex guards the scripts, the
 * recorded requests and the count.
 */
#include "vigil/src/main/testing/fake_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "kit/io.h"

namespace vigil::testing {

FakeHost::FakeHost(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field, which is zeroed above, so the name stays terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake host: cannot listen on " + path_);
  }
  thread_ = std::thread([this] { Loop(); });
}

FakeHost::~FakeHost() {
  // The byte wakes the poll in Loop. The join must come before the closes, as the thread still
  // uses these descriptors; a connection being served is finished first.
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void FakeHost::Add(Response r) {
  std::lock_guard<std::mutex> l(m_);
  scripts_.push_back(std::move(r));
}

std::vector<std::string> FakeHost::Requests() {
  std::lock_guard<std::mutex> l(m_);
  return requests_;
}

int FakeHost::Connections() {
  std::lock_guard<std::mutex> l(m_);
  return connections_;
}

void FakeHost::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before accepting, so waiting connections do not delay the stop.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index;
    {
      std::lock_guard<std::mutex> l(m_);
      index = static_cast<size_t>(connections_++);
    }
    Serve(fd, index);
    ::close(fd);
  }
}

void FakeHost::Serve(int fd, size_t index) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (index < scripts_.size() && scripts_[index].close_at_once) {
      // An empty head keeps the requests in step with the connection numbers.
      requests_.emplace_back();
      return;
    }
  }
  // The request head, up to the empty line (bounded in time and size).
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  Response r;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> l(m_);
    // Recorded before the answer, so a client that has its response finds the request here.
    requests_.push_back(head);
    if (index < scripts_.size()) {
      // Copied, so the lock is not held while sending and Add may grow the list meanwhile.
      r = scripts_[index];
      scripted = true;
    }
  }
  if (!scripted) return;
  for (size_t i = 0; i < r.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (kit::SendAll(fd, r.pieces[i], MSG_NOSIGNAL)) return;
  }
  if (r.hold_open) {
    pollfd p{fd, POLLIN, 0};
    // Ends when the client closes or after 10 seconds of silence.
    while (::poll(&p, 1, 10000) > 0) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
}

std::vector<std::string> Split(const std::string& text, size_t size) {
  std::vector<std::string> out;
  // `size` must be above 0, or `i` would never advance.
  for (size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

}  // namespace vigil::testing
