/*
 * Spawns the child with pipes or a file as its output, drains the pipes with poll until both reach
 * end of file, then reaps the child with wait4. One steady-clock deadline covers draining and
 * reaping, and passing it in either phase kills the child's process group. Fd closes the
 * descriptors on every return path, and ChildEnv prepares the environment before the spawn.
 */
#include "kit/testing/process.h"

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

namespace kit::testing {
namespace {

// Reads errno, so call it straight after the failing call, before another one can overwrite it.
Error SysError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  // Resetting to -1 makes a second Close harmless: the destructor cannot close a number that has
  // since been reused.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends close on exec from the start where the system allows it: a
// child that another thread starts meanwhile must not inherit a write end,
// or the reader here waits for that child's end instead of its own child's.
// Elsewhere (no pipe2) the window before FD_CLOEXEC stays.
Error Pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe");
#else
  if (::pipe(fds) != 0) return SysError("pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return {};
}

// The '=' must follow the name directly: PATH matches "PATH=/bin" but not "PATHS=/bin".
bool HasName(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> ChildEnv(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool dropped = false;
    for (const std::string& n : options.unset_env) dropped = dropped || HasName(entry, n);
    for (const std::string& set : options.env) {
      size_t eq = set.find('=');
      dropped = dropped || (eq != std::string::npos && HasName(entry, set.substr(0, eq)));
    }
    if (!dropped) env.push_back(std::move(entry));
  }
  // Appended without filtering, so a name listed in both unset_env and env ends up set.
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return NewError("no program");
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Fd out_read, out_write, err_read, err_write, out_file;
  if (Error e = Pipe(out_read, out_write)) return e;
  if (Error e = Pipe(err_read, err_write)) return e;
  if (!options.stdout_path.empty()) {
    out_file.fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file.fd < 0) return SysError("open");
  }
  // With its read end gone, standard output takes no part in the drain loop, which then follows
  // standard error alone.
  if (options.stdout_closed || out_file.fd >= 0) out_read.Close();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates made by dup2 do not carry close-on-exec, so they survive into the program while
  // the originals close.
  posix_spawn_file_actions_adddup2(&actions, out_file.fd >= 0 ? out_file.fd : out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit this
  // process's choice.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill_group address
  // it as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The pointer arrays below point into argv and env_strings, so neither may change or go away
  // before the spawn.
  std::vector<std::string> env_strings = ChildEnv(options);
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, hence no SysError here.
  if (rc != 0) return Errorf("start %s: %s", argv[0], std::strerror(rc));
  // While this process holds a write end, the matching read never sees end of file and the loop
  // would run to the deadline.
  out_write.Close();
  err_write.Close();
  out_file.Close();

  ProcessResult result;
  result.pid = pid;
  // Setting timed_out also switches the wait4 call below to a blocking wait.
  auto kill_group = [&] {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
  };
  char buf[65536];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are truncated, so less than 1 ms left counts as passed.
    if (left.count() <= 0) {
      kill_group();
      break;
    }
    // A closed end has fd -1, which poll skips, leaving its revents at 0.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      // Captured before the kill and the wait, which may change errno.
      Error err = SysError("poll");
      kill_group();
      ::waitpid(pid, nullptr, 0);
      return err;
    }
    Fd* ends[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // Takes hang-ups and errors as well as data: the read then returns 0 or fails, and that
      // closes the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ends[i]->Close();
      }
    }
  }
  // A child that closed its output may still be running: keep to the
  // deadline while waiting for it too.
  int wstatus = 0;
  for (;;) {
    rusage usage{};
    // Before the deadline this only checks, about once a millisecond; after the kill it blocks
    // until the child is reaped.
    pid_t done = ::wait4(pid, &wstatus, result.timed_out ? 0 : WNOHANG, &usage);
    if (done == pid) {
      // User 1.25 s and system 0.5 s give 1 + 750000 / 1e6 = 1.75.
      result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      break;
    }
    if (done < 0 && errno != EINTR) return SysError("wait4");
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_group();
      } else {
        ::usleep(1000);
      }
    }
  }
  // A child ended by SIGKILL keeps status at -1 and gets signal 9.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

}  // namespace kit::testing
