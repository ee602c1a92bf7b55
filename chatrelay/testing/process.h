// Test helpers that start the real chatrelay program and talk to it with
// curl over loopback. Every wait is bounded; processes are stopped by their
// PID only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chatrelay::testing {

// A started program with pipes on its standard input, output and error.
// Standard error is read all the time by a thread of its own, so a program
// that logs a lot between two calls here never blocks on a full pipe.
class Process {
 public:
  // Starts `argv` with exactly the environment `env` ("NAME=value").
  // With `stdin_null`, standard input is /dev/null instead of a pipe.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool stdin_null = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of standard output, waiting up to 30 s; empty when the
  // output ended or the wait ran out.
  std::string ReadStdoutLine();
  // Writes `text` to standard input; false when that failed.
  bool WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);
  // Waits up to 30 s for the exit; the exit status, or -1 (then the process
  // is killed) when it did not exit or ended by a signal.
  int Wait();
  // What the program wrote (all of it once it has exited).
  std::string Stdout();
  std::string Stderr();

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // Reads standard output; to its end when `until` is set (up to that
  // time), else only what is there now.
  void Drain(std::optional<Deadline> until);
  void ReadErr();
  // Ends the reader of standard error; when `until` is set, once it has
  // read to the end or that time has come (a grandchild may keep the pipe
  // open).
  void StopErrReader(std::optional<Deadline> until);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::mutex err_mu_;
  std::string err_buf_;   // guarded by err_mu_
  bool err_eof_ = false;  // guarded by err_mu_
  std::atomic<bool> err_stop_{false};
  std::thread err_reader_;
  size_t line_pos_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

struct HTTPResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request with curl (bounded to 20 s). `token` empty sends no
// Authorization header; `auth` overrides the whole header value.
HTTPResult Curl(const std::string& method, const std::string& url, const std::optional<std::string>& auth = {},
                const std::optional<std::string>& body = {});

}  // namespace chatrelay::testing
