#include "chatrelay/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/testing/temp_dir.h"

namespace chatrelay::cli {
namespace {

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

TEST(Cli, DataDirectoryIsCreatedOwnerOnlyWithItsParents) {
  kit::testing::TempDir dir;
  const std::string path = dir.path() + "/a/b/c";
  ASSERT_FALSE(MakeDataDir(path));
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
  EXPECT_TRUE(MakeDataDir("/proc/self/status/x"));
}

}  // namespace
}  // namespace chatrelay::cli
