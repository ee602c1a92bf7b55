/*
 * Starts a child with /dev/null as its input, drains its output and error pipes together until
 * both close, then reaps it and records its status and CPU time. One deadline covers both the
 * draining and the waiting; passing it kills the child and sets the timeout flag, and the child is
 * still reaped. Failed system calls come back as errors, while a bad exit status is part of an
 * ordinary result.
 */
#include "pagescan/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/format.h"

extern char** environ;

namespace pagescan::testing {
namespace {

kit::Error SysError(const char* what) { return kit::NewError(kit::Sprintf("%s: %s", what, std::strerror(errno))); }

int Pipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

// Owns one descriptor, so early returns close it. Close resets it to -1, which makes a second call
// harmless; a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

kit::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return kit::NewError("no program");
  int out_pipe[2];
  int err_pipe[2];
  if (Pipe(out_pipe) != 0) return SysError("pipe");
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (Pipe(err_pipe) != 0) return SysError("pipe");
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};
  Fd out_file;
  if (!options.stdout_path.empty()) {
    out_file.fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file.fd < 0) return SysError("open");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack the close-on-exec flag, so they survive into the program while
  // the originals close. With a stdout file the pipe gets no writer in the child, and the captured
  // output stays empty.
  posix_spawn_file_actions_adddup2(&actions, out_file.fd >= 0 ? out_file.fd : out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so SysError does not fit here.
  if (rc != 0) return kit::NewError(kit::Sprintf("spawn %s: %s", argv[0], std::strerror(rc)));
  // While the parent held a write end, the reads below would never see end of file and the loop
  // would last until the deadline.
  out_write.Close();
  err_write.Close();
  out_file.Close();

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A closed stream has descriptor -1, which poll skips, leaving its revents at 0.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return SysError("poll");
    }
    Fd* fdp[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data reads as 0 and closes
      // the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fdp[i]->Close();
      }
    }
  }
  // A child that closed its output may still be running: keep to the
  // deadline while waiting for it too.
  int wstatus = 0;
  for (;;) {
    rusage usage{};
    // Before a timeout this returns 0 while the child runs, and the loop sleeps a millisecond
    // between tries. After SIGKILL it can block, since that signal cannot be ignored.
    pid_t done = ::wait4(pid, &wstatus, result.timed_out ? 0 : WNOHANG, &usage);
    if (done == pid) {
      result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return SysError("wait4");
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(1000);
      }
    }
  }
  // A child ended by a signal, including our own kill, keeps the initial status of -1.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace pagescan::testing
