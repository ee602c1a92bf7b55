// PipedChild: a program started for a test with pipes for its standard
// input and output, read a line at a time under a deadline.
//
// For tests only; one thread uses a PipedChild. The destructor closes the
// pipes and kills and reaps a child that is still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kit/context.h"

namespace chatlane::testsupport {

struct PipedChild {
  pid_t pid = -1;
  int in = -1, out = -1;

  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  bool Start(const char* path) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return pid > 0;
  }

  // One line of output, waiting at most until the deadline.
  std::string ReadLine(const kit::Context& ctx) {
    std::string line;
    char c;
    while (!ctx.IsDone()) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // The exit status, waiting at most until the deadline; -1 if it is
  // still running then.
  int Wait(const kit::Context& ctx) {
    while (!ctx.IsDone()) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::poll(nullptr, 0, 20);
    }
    return -1;
  }
};

}  // namespace chatlane::testsupport
