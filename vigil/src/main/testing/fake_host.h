// A stand-in for the host application in tests: it listens on a real
// Unix-domain socket, records each request head it receives and answers each
// connection with the next scripted response, written in the given pieces
// (with a short pause between pieces, so the client sees the boundaries), and
// then closes the connection. Connections beyond the scripts are closed
// without an answer.
//
// FakeHost is thread-safe: its accept loop runs on its own thread and the
// accessors may be called from the test's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vigil::testing {

struct Response {
  // Written in order, one write per piece.
  std::vector<std::string> pieces;
  // Keep the connection open after the pieces until the client closes it.
  bool hold_open = false;
  // Close the connection at once, before reading the request.
  bool close_at_once = false;
};

class FakeHost {
 public:
  explicit FakeHost(std::string path);
  ~FakeHost();

  void Add(Response r);
  // The request heads received so far, one per connection.
  std::vector<std::string> Requests();
  int Connections();
  const std::string& path() const { return path_; }

 private:
  void Loop();
  void Serve(int fd, size_t index);

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex m_;
  std::vector<Response> scripts_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

// Splits `text` into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> Split(const std::string& text, size_t size);

}  // namespace vigil::testing
