#include "chatrelay/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace chatrelay::testing {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(30);

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is available from `fd` into `buf`; false at end of file.
bool ReadSome(int fd, std::string& buf) {
  char tmp[8192];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n > 0) {
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool stdin_null) {
  // The pipes close on exec: a child that another thread starts meanwhile
  // (tests call Curl beside a running program) must not inherit their write
  // ends, or a read here waits for that child's end. dup2 below clears the
  // flag on the child's own 0, 1 and 2.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (stdin_null) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  if (stdin_null) CloseStdin();
  err_reader_ = std::thread([this] { ReadErr(); });
}

void Process::ReadErr() {
  std::string chunk;
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (err_stop_.load()) return;
    if (n <= 0) continue;
    chunk.clear();
    bool open = ReadSome(err_, chunk);
    std::lock_guard<std::mutex> lk(err_mu_);
    err_buf_ += chunk;
    if (!open) {
      err_eof_ = true;
      return;
    }
  }
}

void Process::StopErrReader(std::optional<Deadline> until) {
  if (!err_reader_.joinable()) return;
  while (until && Steady::now() < *until) {
    {
      std::lock_guard<std::mutex> lk(err_mu_);
      if (err_eof_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  err_stop_ = true;
  err_reader_.join();
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  StopErrReader(std::nullopt);
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::Drain(std::optional<Deadline> until) {
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    int n = ::poll(&p, 1, until ? 100 : 0);
    if (n <= 0) {
      if (!until || Steady::now() > *until) return;
      continue;
    }
    if (!ReadSome(out_, out_buf_)) return;
  }
}

std::string Process::ReadStdoutLine() {
  auto deadline = Steady::now() + kBound;
  for (;;) {
    size_t nl = out_buf_.find('\n', line_pos_);
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(line_pos_, nl - line_pos_ + 1);
      line_pos_ = nl + 1;
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (Steady::now() > deadline || ::poll(&p, 1, 100) < 0) return "";
    if (p.revents != 0 && !ReadSome(out_, out_buf_)) return "";
  }
}

bool Process::WriteStdin(const std::string& text) {
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == text.size();
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::Signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

int Process::Wait() {
  if (exited_) return status_;
  auto deadline = Steady::now() + kBound;
  int st = 0;
  for (;;) {
    Drain(std::nullopt);
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (Steady::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      exited_ = true;
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited_ = true;
  // One bound for both pipes: the program has exited, and what its
  // children may still hold open is not waited for longer than this.
  auto until = Steady::now() + kBound;
  Drain(until);
  StopErrReader(until);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

std::string Process::Stdout() {
  Drain(std::nullopt);
  return out_buf_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lk(err_mu_);
  return err_buf_;
}

HTTPResult Curl(const std::string& method, const std::string& url, const std::optional<std::string>& auth,
                const std::optional<std::string>& body) {
  char tmpl[] = "/tmp/chatrelay-curl-XXXXXX";
  int body_fd = ::mkstemp(tmpl);
  std::string body_file = tmpl;
  if (body) {
    std::ofstream(body_file, std::ios::binary) << *body;
  }
  ::close(body_fd);
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-X", method};
  if (method == "HEAD") argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-I"};
  argv.push_back("-H");
  argv.push_back("Expect:");
  if (auth) {
    argv.push_back("-H");
    argv.push_back("Authorization: " + *auth);
  }
  if (body) {
    argv.push_back("--data-binary");
    argv.push_back("@" + body_file);
  }
  argv.push_back(url);
  Process p(argv, {"PATH=/usr/bin:/bin"}, true);
  p.Wait();
  ::unlink(body_file.c_str());
  std::string raw = p.Stdout();
  HTTPResult r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
  }
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace chatrelay::testing
