/*
 * Exercises the test helpers against the real system: directories on disk, child processes run
 * through sh, and deadlines on the real clock. The removal tests let a TempDir go out of scope in
 * an inner block and look at its path afterwards, since its destructor is what they check. An
 * Error tests true on failure, so ASSERT_FALSE(WriteFile(...)) requires the write to succeed.
 * Cases that depend on permission checks run in a forked child and report back through its exit
 * status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "kit/testing/deadline.h"
#include "kit/testing/process.h"
#include "kit/testing/temp_dir.h"

namespace kit::testing {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  // lstat looks at the entry itself, so a dangling link still counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `body` in a child process without root's right to ignore file
// permissions (as "nobody" when the test runs as root), so read-only
// directories really are read-only there. The child's exit status: 0 when
// `body` returned true.
int RunUnprivileged(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group. Status 100 tells this failure apart from a body that returned false, which
    // gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::setenv("TMPDIR", "/tmp", 1);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal must not look like a pass: an abort in TempDir's constructor
  // (SIGABRT, 6) gives 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TempDir, IsFreshAndWritableAndRemovedWithItsFiles) {
  std::string path;
  {
    TempDir a("kit-testing"), b("kit-testing");
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_NE(fs::path(a.path()).filename().string().find("kit-testing-"), std::string::npos);
    EXPECT_EQ(a.File("x.txt"), a.path() + "/x.txt");
    ASSERT_FALSE(WriteFile(a.File("x.txt"), "one"));
    fs::create_directories(a.File("d/e/f"));
    ASSERT_FALSE(WriteFile(a.File("d/e/f/g"), std::string(100000, 'g')));
  }
  EXPECT_FALSE(Exists(path));
}

// The case `rm -rf` and std::filesystem::remove_all fail on without root:
// directories the test made read-only (or closed entirely) on the way.
TEST(TempDir, RemovedEvenWithReadOnlyAndClosedSubdirectories) {
  // A failed expectation in the child would not reach the parent's test result, so each step
  // returns false instead.
  int status = RunUnprivileged([] {
    std::string path;
    {
      TempDir dir("kit-testing");
      path = dir.path();
      fs::create_directories(dir.File("ro/inner"));
      fs::create_directories(dir.File("closed/inner"));
      if (WriteFile(dir.File("ro/inner/file"), "x") || WriteFile(dir.File("ro/file"), "x")) return false;
      if (WriteFile(dir.File("closed/inner/file"), "x")) return false;
      if (::chmod(dir.File("ro/inner/file").c_str(), 0444) != 0) return false;
      if (::chmod(dir.File("ro/inner").c_str(), 0555) != 0 || ::chmod(dir.File("ro").c_str(), 0555) != 0) return false;
      // The inner directory is closed before the outer one; with "closed" at mode 0, the path to
      // "closed/inner" could no longer be searched.
      if (::chmod(dir.File("closed/inner").c_str(), 0) != 0 || ::chmod(dir.File("closed").c_str(), 0) != 0) {
        return false;
      }
      // Without the helper's care, this is where removal stops.
      std::error_code ec;
      // Proves the setup is a real obstacle: unlinking "ro/file" needs write permission on "ro",
      // which mode 0555 withholds. If remove_all succeeded here, the check after the block would
      // show nothing.
      fs::remove_all(dir.File("ro"), ec);
      if (!ec) return false;
    }
    return !Exists(path);
  });
  EXPECT_EQ(status, 0);
}

TEST(TempDir, SymbolicLinksAreRemovedNotFollowed) {
  TempDir outside("kit-testing");
  ASSERT_FALSE(WriteFile(outside.File("keep"), "kept"));
  std::string path;
  {
    TempDir dir("kit-testing");
    path = dir.path();
    // Following this link would empty the directory `outside`, which the last expectation would
    // notice.
    fs::create_directory_symlink(outside.path(), dir.File("link"));
    fs::create_symlink(outside.File("keep"), dir.File("file-link"));
    // If removal followed this link, the lookup would say ENOENT, the entry would count as already
    // gone, and the directory would still hold it when it is to be unlinked.
    fs::create_symlink(dir.File("missing"), dir.File("dangling"));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(outside.File("keep")), "kept");
}

TEST(TempDir, RemoveTreeOfNothingOrAFile) {
  TempDir dir("kit-testing");
  EXPECT_FALSE(RemoveTree(dir.File("missing")));
  ASSERT_FALSE(WriteFile(dir.File("f"), "x"));
  EXPECT_FALSE(RemoveTree(dir.File("f")));
  EXPECT_FALSE(Exists(dir.File("f")));
}

TEST(Files, WriteReplacesAndReadGivesEverything) {
  TempDir dir("kit-testing");
  // The length is given because the bytes include a NUL, where a plain C string would end. Being
  // far shorter than the first write, they also show that the old contents are cut off.
  std::string bytes("a\0b\xff", 4);
  ASSERT_FALSE(WriteFile(dir.File("f"), std::string(200000, 'z')));
  ASSERT_FALSE(WriteFile(dir.File("f"), bytes));
  EXPECT_EQ(ReadFile(dir.File("f")), bytes);
  EXPECT_EQ(ReadFile(dir.File("missing")), "");
  // Creating a file does not create its parents, so the missing "no/such" makes the open fail.
  Error err = WriteFile(dir.File("no/such/dir"), "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(dir.File("no/such/dir")), std::string::npos) << err.text();
}

TEST(RunProcess, StatusSignalAndBothOutputs) {
  // A child that exits has signal 0; one killed by a signal has status -1 and the signal's number.
  struct Case {
    std::string script;
    int status;
    int signal;
    std::string out, err;
  } cases[] = {
      {"exit 0", 0, 0, "", ""},
      {"printf out; printf err >&2; exit 3", 3, 0, "out", "err"},
      {"printf 'a\\0b'; printf 'line\\n' >&2", 0, 0, std::string("a\0b", 3), "line\n"},
      {"printf partial; kill -TERM $$", -1, SIGTERM, "partial", ""},
      {"read line; echo \"read:$?\"", 0, 0, "read:1\n", ""},  // standard input is empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess({"sh", "-c", c.script});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_GT(r->pid, 0);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(RunProcess, PidIsTheChilds) {
  auto r = RunProcess({"sh", "-c", "echo $$"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The shell prints its own pid, so this holds only if r->pid is the shell itself and not some
  // process in between.
  EXPECT_EQ(r->out, std::to_string(r->pid) + "\n");
}

// Both pipes are drained together: a child filling one while the other is
// quiet never blocks.
TEST(RunProcess, LargeOutputOnBothStreamsIsCapturedWhole) {
  // The shell writes 3000000 bytes to standard error before any to standard output, more than a
  // pipe normally holds. A reader that first took standard output to its end would wait for the
  // child while the child waited for room. The last 5 bytes show that standard error is still read
  // after the other stream has been busy.
  auto r =
      RunProcess({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 5 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out.size(), 2000000u);
  EXPECT_EQ(r->err.size(), 3000005u);
}

TEST(RunProcess, EnvironmentDirectoryAndOutputFile) {
  ASSERT_EQ(::setenv("KIT_TESTING_SET", "inherited", 1), 0);
  ASSERT_EQ(::setenv("KIT_TESTING_UNSET", "inherited", 1), 0);
  TempDir dir("kit-testing");
  ProcessOptions options;
  // The grep in the script counts the entries for KIT_TESTING_SET: 1 means the inherited value was
  // replaced, not joined by a second entry.
  options.env = {"KIT_TESTING_SET=replaced", "KIT_TESTING_NEW=new"};
  options.unset_env = {"KIT_TESTING_UNSET"};
  options.cwd = dir.path();
  auto r = RunProcess({"sh", "-c",
                       "printf '%s|%s|%s|' \"$KIT_TESTING_SET\" \"${KIT_TESTING_UNSET-none}\" "
                       "\"$KIT_TESTING_NEW\"; env | grep -c '^KIT_TESTING_SET='; pwd"},
                      options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The temporary directory may be reached through a link, while the shell can report the resolved
  // path, so the expected one is resolved too.
  EXPECT_EQ(r->out, "replaced|none|new|1\n" + fs::canonical(dir.path()).string() + "\n");

  ProcessOptions to_file;
  to_file.stdout_path = dir.File("out");
  r = RunProcess({"sh", "-c", "echo to-file; echo to-pipe >&2"}, to_file);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "to-pipe\n");
  EXPECT_EQ(ReadFile(dir.File("out")), "to-file\n");
}

// The child gets SIGPIPE's default action even when the test ignores it.
TEST(RunProcess, ClosedStandardOutputEndsAWriterWithSigpipe) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The old action is restored straight after the run, ahead of the assertions, which may leave
  // the test early.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  ProcessOptions options;
  options.stdout_closed = true;
  // exec puts yes in the shell's place, so the signal ends the direct child. Otherwise the shell
  // would survive and turn the signal into an ordinary exit status, 128 + 13 = 141. Since yes
  // never stops by itself, only the failed write can end it.
  auto r = RunProcess({"sh", "-c", "echo started >&2; exec yes"}, options);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->signal, SIGPIPE);
  EXPECT_EQ(r->err, "started\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto r = RunProcess({"/nonexistent/kit-testing-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("/nonexistent/kit-testing-program"), std::string::npos) << r.error().text();
  EXPECT_FALSE(RunProcess({}).ok());
}

// A process of the child's group is gone: no such process, or (where /proc
// tells) a zombie waiting for its new parent to collect it.
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name in parentheses. The name may itself contain ")", so
  // the last one is taken. Without /proc the text is empty, nothing is found, and the process
  // counts as still there.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

// The child, and what it started, are killed at the deadline; what they
// wrote before is kept.
TEST(RunProcess, KilledWithItsChildrenAtTheDeadline) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // The script prints the pid of the background sleep, then waits, so both processes are alive at
  // the deadline. The 600 seconds make sure the sleep does not end by itself during the test.
  auto r = RunProcess({"sh", "-c", "sleep 600 & echo $!; echo waiting >&2; wait"}, options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->err, "waiting\n");
  ASSERT_FALSE(r->out.empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(r->out));
  // The grandchild may take a moment to disappear after RunProcess returns, so it is polled every
  // millisecond up to the standard deadline.
  Context ctx = Deadline();
  while (!Gone(grandchild) && !ctx.IsDone()) ::usleep(1000);
  EXPECT_TRUE(Gone(grandchild)) << "sleep " << grandchild << " outlived the deadline";
}

TEST(Deadline, EndsOnTheRealClock) {
  Context ctx = Deadline(10 * kMillisecond);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(Is(ctx.Wait(), ErrDeadlineExceeded));

  Context standard = Deadline();
  ASSERT_TRUE(standard.Deadline().has_value());
  // Some time has passed since the context was made, so what is left is at most kTestDeadline; the
  // 10 seconds below that allow for a slow machine.
  Duration left = standard.Deadline()->Sub(RealClock()->Now());
  EXPECT_GT(left, kTestDeadline - kSecond * 10);
  EXPECT_LE(left, kTestDeadline);
  EXPECT_FALSE(standard.Err());
}

}  // namespace
}  // namespace kit::testing
