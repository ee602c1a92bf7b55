/*
 * Runs the descriptor loops against real pipes, sockets and device files, so partial transfers and
 * errno values come from the kernel. Where a transfer can exceed what the kernel buffers, a second
 * thread works the other end, as one thread doing both could block for good. Received data is
 * compared with a patterned string, which shows lost or repeated bytes.
 */
#include "kit/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "kit/format.h"

namespace kit {
namespace {

// Closes whichever ends are still open. A test that closes an end itself sets the field to -1, or
// the destructor would close that number a second time.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Does nothing, but has to be a real handler: with SIG_IGN the signal would not interrupt the
// write.
void Ignore(int) {}

// Letters repeat every 26 bytes, so a lost block of 4096 shifts what follows by 14 letters (4096 =
// 157 * 26 + 14) and the comparison fails.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A writer blocked on a full pipe is interrupted by signals (installed
// without SA_RESTART, so the call really returns) until the reader has taken
// everything: each interrupted or partial write is continued, nothing is
// lost or repeated.
TEST(WriteAll, ContinuesInterruptedAndShortWrites) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = Ignore;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // 8 MiB is far more than a pipe holds by default, so the writer has to block.
  const std::string data = Pattern(8 << 20);
  Pipe p;
  std::atomic<bool> done{false};
  Error err;
  size_t written = 0;
  std::thread writer([&] {
    err = WriteAll(p.w, data, &written);
    done = true;
  });
  const pthread_t target = writer.native_handle();
  std::thread nagger([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  std::string got;
  char buf[4096];
  while (got.size() < data.size()) {
    ssize_t n = ::read(p.r, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  nagger.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, FailuresCarryTheirErrno) {
  struct Case {
    const char* name;
    int fd;
    int want;
  };
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  Pipe closed;
  ::close(closed.r);
  closed.r = -1;
  // By default SIGPIPE would end the process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const Case cases[] = {
      {"full device", full, ENOSPC},
      {"not open", 987654, EBADF},
      {"pipe without reader", closed.w, EPIPE},
  };
  for (const Case& c : cases) {
    if (c.fd < 0) continue;  // no /dev/full here
    // A value no row expects, so the check for 0 shows that WriteAll stores the count on failure
    // too.
    size_t written = 99;
    Error err = WriteAll(c.fd, "some bytes", &written);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(ErrnoOf(err), c.want) << c.name;
    EXPECT_EQ(err.text(), std::strerror(c.want)) << c.name;
    EXPECT_EQ(Sprintf("%T", err), "syscall.Errno") << c.name;
    EXPECT_EQ(written, 0u) << c.name;
  }
  if (full >= 0) ::close(full);
  // With no bytes to write the loop is not entered, so the bad descriptor goes unnoticed.
  EXPECT_FALSE(WriteAll(987654, ""));
  EXPECT_EQ(ErrnoOf(NewError("x")), 0);
  EXPECT_EQ(ErrnoOf(Error()), 0);
}

TEST(SendAll, WritesEverythingToASocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string data = Pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_FALSE(SendAll(sv[0], data, MSG_NOSIGNAL));
  ::close(sv[0]);
  reader.join();
  EXPECT_TRUE(got == data);
  // With the peer gone, the failure is EPIPE and no signal.
  EXPECT_EQ(ErrnoOf(SendAll(sv[1], "x", MSG_NOSIGNAL)), EPIPE);
  ::close(sv[1]);
}

TEST(ReadAll, ReadsToTheEndWithinItsLimit) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer may outlast a reader that stopped
  struct Case {
    size_t size;
    size_t limit;
    bool too_large;
  };
  const Case cases[] = {
      {0, 0, false}, {100, 100, false}, {101, 100, true}, {300000, SIZE_MAX, false}, {300000, 70000, true},
  };
  for (const Case& c : cases) {
    Pipe p;
    const std::string data = Pattern(c.size);
    std::thread writer([&] {
      (void)WriteAll(p.w, data);
      ::close(p.w);
      p.w = -1;
    });
    // Text already there must survive and not count towards the limit; its length is the 7 in the
    // size check below.
    std::string out = "prefix:";
    Error err = ReadAll(p.r, out, c.limit);
    ::close(p.r);  // lets a writer the reader stopped listening to finish
    p.r = -1;
    writer.join();
    if (c.too_large) {
      EXPECT_EQ(err, ErrTooLarge) << c.size << " " << c.limit;
      EXPECT_LE(out.size(), 7 + c.limit);
    } else {
      EXPECT_FALSE(err) << c.size;
      EXPECT_TRUE(out == "prefix:" + data) << c.size;
    }
  }
}

TEST(ReadAll, AnEndlessSourceStopsAtTheLimit) {
  int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/zero here";
  std::string out;
  // Full reads of 65536 bytes reach 1048576 after 16 rounds, still within the limit; the 17th goes
  // over and is not appended.
  EXPECT_EQ(ReadAll(fd, out, 1 << 20), ErrTooLarge);
  EXPECT_LE(out.size(), size_t{1} << 20);
  ::close(fd);
  EXPECT_EQ(ErrnoOf(ReadAll(987654, out)), EBADF);
}

}  // namespace
}  // namespace kit
