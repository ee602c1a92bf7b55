/*
 * Checks the command-line rules with tables of inputs and expected results, and the directory
 * rules on real files under temporary directories. The file system cases build a directory with
 * MakeDataDir, spoil one thing in it and expect SecureDataDir to name that entry; a second part
 * checks which modes get narrowed. Cases that give a file to another user need root and are
 * skipped without it, so an ordinary run covers less.
 */
#include "chatrelay/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "kit/testing/temp_dir.h"

namespace chatrelay::cli {
namespace {

// The temporary stream closes at the end of the statement, so the byte is on file before the
// caller changes modes. The initial mode depends on the umask, which is why callers set their own.
void TouchFile(const std::string& path) { std::ofstream(path) << "x"; }

// An empty variable counts as unset. The TMPDIR rows show the joined path being cleaned:
// "/var/tmp/" would otherwise give a double slash, and in "/var//tmp/./x/.." the ".." cancels x
// before the last element is added.
TEST(Cli, DefaultDataDirectory) {
  struct Case {
    const char* data;
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {"/srv/wa", "/x", "/srv/wa"},
      {"", "", "/tmp/velmo-whatsapp"},
      {nullptr, nullptr, "/tmp/velmo-whatsapp"},
      {nullptr, "/var/tmp/", "/var/tmp/velmo-whatsapp"},
      {nullptr, "/var//tmp/./x/..", "/var/tmp/velmo-whatsapp"},
      {"", "rel", "rel/velmo-whatsapp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultDataDir(c.data, c.tmpdir), c.want);
  }
}

TEST(Cli, Flags) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // `data` and `addr` are compared only in kRun rows and `problem` only in kError rows, so the
    // empty strings elsewhere are placeholders.
    std::string data, addr, problem;
  } cases[] = {
      {{}, ParseOutcome::kRun, "/def", "127.0.0.1:0", ""},
      {{"-data", "/d", "-addr", "[::1]:0"}, ParseOutcome::kRun, "/d", "[::1]:0", ""},
      {{"--data=/d", "--addr=localhost:9"}, ParseOutcome::kRun, "/d", "localhost:9", ""},
      {{"-data=", "rest"}, ParseOutcome::kRun, "", "127.0.0.1:0", ""},
      {{"stop", "-data", "/d"}, ParseOutcome::kRun, "/def", "127.0.0.1:0", ""},
      {{"--", "-data", "/d"}, ParseOutcome::kRun, "/def", "127.0.0.1:0", ""},
      {{"-h"}, ParseOutcome::kHelp, "", "", ""},
      {{"-help"}, ParseOutcome::kHelp, "", "", ""},
      {{"-port", "1"}, ParseOutcome::kError, "", "", "flag provided but not defined: -port"},
      {{"-data"}, ParseOutcome::kError, "", "", "flag needs an argument: -data"},
  };
  for (const auto& c : cases) {
    // "/def" is the default directory, so a row expecting it shows that no -data flag took effect.
    // The "-data=" row expects an empty string instead: an explicit empty value replaces the
    // default.
    auto out = ParseFlags(c.args, "/def");
    EXPECT_EQ(out.kind, c.kind);
    if (c.kind == ParseOutcome::kRun) {
      EXPECT_EQ(out.flags.data, c.data);
      EXPECT_EQ(out.flags.addr, c.addr);
    }
    if (c.kind == ParseOutcome::kError) {
      EXPECT_EQ(out.problem, c.problem);
    }
  }
  std::string usage = Usage("chatrelay", "/def");
  EXPECT_NE(usage.find("diretório de sessão e estado do gateway (default \"/def\")"), std::string::npos);
  EXPECT_NE(usage.find("endereço HTTP de loopback (default \"127.0.0.1:0\")"), std::string::npos);
}

TEST(Cli, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"127.0.0.1:0", true},   {"localhost:0", true},     {"[::1]:0", true},      {"[::1]:8080", true},
      {"0.0.0.0:8080", false}, {"192.168.0.2:80", false}, {"127.0.0.1", false},   {"::1:80", false},
      {"LOCALHOST:0", false},  {":8080", false},          {"127.0.0.2:1", false}, {"", false},
  };
  for (const auto& c : cases) {
    std::string host, port;
    bool ok = SplitHostPort(c.addr, host, port) && IsLoopbackHost(host);
    EXPECT_EQ(ok, c.ok) << c.addr;
  }
}

// 4294967376 is 2^32 + 80, which would turn into port 80 if cut to 32 or 16 bits. "065535" passes
// because the value counts, not the number of digits.
TEST(Cli, PortsAboveTheSixteenBitRangeAreRefused) {
  struct Case {
    const char* port;
    bool ok;
  } cases[] = {
      {"", true},       {"0", true},   {"8080", true}, {"65535", true}, {"065535", true}, {"65536", false},
      {"99999", false}, {"-1", false}, {"+80", false}, {"http", false}, {"80 ", false},   {"4294967376", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPort(c.port), c.ok) << c.port;
  std::string host, port;
  // Splitting does not check the range, so a caller has to run ValidPort on the port as well.
  ASSERT_TRUE(SplitHostPort("127.0.0.1:99999", host, port));
  EXPECT_FALSE(ValidPort(port));
}

// Uses lstat, so a link reports its own mode. A missing path gives 0, which matches none of the
// modes expected below.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each row spoils one entry, and the error must start with that entry's path and contain `why`.
// The rows for another user set mode 0600 on files they also chmod, leaving ownership as the sole
// reason to refuse.
TEST(Cli, AnUnsafeDataDirectoryIsRefusedAndOurOwnLooseModesAreNarrowed) {
  const bool root = ::geteuid() == 0;
  const uid_t other = 4242;
  struct Case {
    std::string name;
    bool needs_root;  // chown to another user
    std::function<void(const std::string& dir)> setup;
    std::string refused;  // the entry named in the error; empty when accepted
    std::string why;
  } cases[] = {
      {"directory writable by all", false, [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "", "modo 0777"},
      {"directory writable by group", false, [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "", "modo 0770"},
      {"sticky shared directory", false, [](const std::string& d) { ::chmod(d.c_str(), 01777); }, "", "modo 1777"},
      {"directory of another user", true, [&](const std::string& d) { (void)!::chown(d.c_str(), other, -1); }, "",
       "pertence a outro usuário (uid 4242)"},
      {"session.db writable by others", false,
       [](const std::string& d) {
         TouchFile(d + "/session.db");
         ::chmod((d + "/session.db").c_str(), 0666);
       },
       "/session.db", "modo 0666"},
      {"write-ahead log writable by group", false,
       [](const std::string& d) {
         TouchFile(d + "/session.db-wal");
         ::chmod((d + "/session.db-wal").c_str(), 0620);
       },
       "/session.db-wal", "modo 0620"},
      {"state.json of another user", true,
       [&](const std::string& d) {
         TouchFile(d + "/state.json");
         (void)!::chown((d + "/state.json").c_str(), other, -1);
       },
       "/state.json", "pertence a outro usuário (uid 4242)"},
      {"session.db of another user", true,
       [&](const std::string& d) {
         TouchFile(d + "/session.db");
         ::chmod((d + "/session.db").c_str(), 0600);
         (void)!::chown((d + "/session.db").c_str(), other, -1);
       },
       "/session.db", "pertence a outro usuário (uid 4242)"},
      {"link to a file writable by all", false,
       [](const std::string& d) {
         // The file lands beside the data directory, inside the temporary one. The link text
         // "../elsewhere" is resolved from the link's own directory, so it reaches the same file.
         TouchFile(d + "/../elsewhere");
         ::chmod((d + "/../elsewhere").c_str(), 0666);
         (void)!::symlink("../elsewhere", (d + "/session.db").c_str());
       },
       "/session.db", "modo 0666"},
      {"link of another user", true,
       [&](const std::string& d) {
         // The target is ours with mode 0600, so only the link's owner can cause the refusal.
         TouchFile(d + "/../elsewhere");
         ::chmod((d + "/../elsewhere").c_str(), 0600);
         (void)!::symlink("../elsewhere", (d + "/state.json").c_str());
         (void)!::lchown((d + "/state.json").c_str(), other, -1);
       },
       "/state.json", "pertence a outro usuário (uid 4242)"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    // A fresh directory for each row keeps one row's files and modes out of the next.
    kit::testing::TempDir tmp;
    const std::string dir = tmp.path() + "/data";
    ASSERT_FALSE(MakeDataDir(dir));
    c.setup(dir);
    kit::Error err = SecureDataDir(dir);
    ASSERT_TRUE(err) << c.name;
    // rfind from position 0 tests for a prefix. The trailing space matters: without it an error
    // about "/session.db-wal" would also match "/session.db".
    EXPECT_EQ(err.text().rfind(dir + c.refused + " ", 0), 0u) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find(c.why), std::string::npos) << c.name << ": " << err.text();
    // Refused entries are left as they were.
    (void)!::chown(dir.c_str(), ::geteuid(), -1);
    ::chmod(dir.c_str(), 0700);
  }

  // Our own entries that others may only read are narrowed to the owner.
  kit::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/data";
  ASSERT_FALSE(MakeDataDir(dir));
  ::chmod(dir.c_str(), 0755);
  // The -journal and -wal files are left out, so this also shows that missing files are accepted.
  for (const char* name : {"/session.db", "/session.db-shm", "/state.json"}) {
    TouchFile(dir + name);
    ::chmod((dir + name).c_str(), 0644);
  }
  // Not one of the names SecureDataDir looks at, so its 0644 must survive.
  TouchFile(dir + "/other");
  ::chmod((dir + "/other").c_str(), 0644);
  ASSERT_FALSE(SecureDataDir(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* name : {"/session.db", "/session.db-shm", "/state.json"}) {
    EXPECT_EQ(ModeOf(dir + name), 0600u) << name;
  }
  EXPECT_EQ(ModeOf(dir + "/other"), 0644u);
  // A second run finds nothing left to narrow and must still succeed.
  ASSERT_FALSE(SecureDataDir(dir));
  // Unlike a missing file, a missing directory is an error.
  EXPECT_TRUE(SecureDataDir(tmp.path() + "/missing"));
}

TEST(Cli, DataDirectoryIsCreatedOwnerOnlyWithItsParents) {
  kit::testing::TempDir dir;
  const std::string path = dir.path() + "/a/b/c";
  ASSERT_FALSE(MakeDataDir(path));
  // The parents are checked too, because the recursion creates them with the same mode as the last
  // element.
  for (const std::string& p : {dir.path() + "/a", dir.path() + "/a/b", path}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << p;
  }
  // An existing directory keeps its mode.
  ::chmod(path.c_str(), 0755);
  ASSERT_FALSE(MakeDataDir(path));
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // On Linux "/proc/self/status" is a regular file, so the recursion stops there with "not a
  // directory" before it tries to create anything.
  EXPECT_TRUE(MakeDataDir("/proc/self/status/x"));
}

}  // namespace
}  // namespace chatrelay::cli
