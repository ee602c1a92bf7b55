// scripts/run as a user starts it, on the build tree these tests come from
// (already built, so the script's build step has nothing to do): its
// standard output carries chatrelay's address line alone, and the bearer
// token it keeps in the data directory survives a restart.
//
// One test runs every start in turn: each start runs the build tool in the
// shared build directory, which must not run twice at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "chatrelay/testing/process.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

using testing::Curl;
using testing::Process;

const std::regex kAddressLine(R"re(^\{"url":"http://127\.0\.0\.1:\d+"\}\n$)re");

struct FileState {
  bool exists = false;
  bool regular = false;
  unsigned mode = 0;
  uid_t owner = 0;
};

FileState Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

// One start of scripts/run without VELMO_WHATSAPP_TOKEN, on data directory
// `data`.
class ScriptRun {
 public:
  ScriptRun(const kit::testing::TempDir& tmp, const std::string& data) : proc_({RUN_SCRIPT}, Env(tmp, data)) {
    line_ = proc_.ReadStdoutLine();
    auto j = nlohmann::json::parse(line_, nullptr, false);
    if (j.is_object() && j.contains("url") && j["url"].is_string()) url_ = j["url"].get<std::string>();
  }

  static std::vector<std::string> Env(const kit::testing::TempDir& tmp, const std::string& data) {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
            "TZ=UTC",
            "TMPDIR=" + tmp.path(),
            "VELMO_BUILD_DIR=" BUILD_DIR,
            "VELMO_JOBS=2",
            "VELMO_WHATSAPP_DATA=" + data};
  }

  const std::string& line() const { return line_; }
  // The status route's HTTP status with `token`.
  int Status(const std::string& token) { return Curl("GET", url_ + "/v1/status", "Bearer " + token).status; }
  // Stops chatrelay (the script ends in it) and returns all it wrote on
  // standard output.
  std::string Stop() {
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(), 0) << proc_.Stderr();
    return proc_.Stdout();
  }
  std::string Stderr() { return proc_.Stderr(); }

 private:
  Process proc_;
  std::string line_, url_;
};

TEST(RunScript, PrintsOnlyTheAddressAndKeepsItsToken) {
  kit::testing::TempDir tmp;
  const std::string data = tmp.File("data");
  const std::string token_file = data + "/token";

  // Two starts on one data directory: the second uses the first one's token.
  std::string token;
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    ScriptRun run(tmp, data);
    ASSERT_TRUE(std::regex_match(run.line(), kAddressLine)) << run.line() << run.Stderr();
    FileState st = Stat(token_file);
    EXPECT_TRUE(st.regular);
    EXPECT_EQ(st.mode, 0600u);
    std::string now = kit::testing::ReadFile(token_file);
    EXPECT_GE(now.size(), 32u);
    if (start == 1) token = now;
    EXPECT_EQ(now, token);
    EXPECT_EQ(run.Status(token), 200);
    EXPECT_EQ(run.Status(token + "x"), 401);
    EXPECT_EQ(run.Stop(), run.line());  // nothing but the address line
    EXPECT_EQ(run.Stderr().find(token), std::string::npos);
  }

  // A token file that is not a regular owner-only file of this user is
  // replaced with a new one; what it pointed to stays as it was.
  const std::string old_token = "an-old-token-from-elsewhere";
  const std::string elsewhere = tmp.File("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool kept;
  };
  auto write = [&](unsigned mode) {
    ASSERT_FALSE(kit::testing::WriteFile(token_file, old_token));
    ASSERT_EQ(::chmod(token_file.c_str(), mode), 0);
  };
  std::vector<Case> cases = {
      {"owner-only", [&] { write(0600); }, true},
      {"readable by others", [&] { write(0644); }, false},
      {"owner read-only", [&] { write(0400); }, false},
      {"empty", [&] { ASSERT_FALSE(kit::testing::WriteFile(token_file, "")); }, false},
      {"a link to an owner-only file",
       [&] {
         ASSERT_FALSE(kit::testing::WriteFile(elsewhere, old_token));
         ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
         std::filesystem::create_symlink(elsewhere, token_file);
       },
       false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [&] {
                       write(0600);
                       ASSERT_EQ(::chown(token_file.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(token_file);
    c.prepare();
    ScriptRun run(tmp, data);
    ASSERT_TRUE(std::regex_match(run.line(), kAddressLine)) << run.line() << run.Stderr();
    FileState st = Stat(token_file);
    EXPECT_TRUE(st.regular);
    EXPECT_EQ(st.mode, 0600u);
    EXPECT_EQ(st.owner, ::geteuid());
    std::string now = kit::testing::ReadFile(token_file);
    EXPECT_EQ(now == old_token, c.kept);
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(run.Status(now), 200);
    EXPECT_EQ(run.Status(old_token), c.kept ? 200 : 401);
    EXPECT_EQ(run.Stop(), run.line());
  }
  EXPECT_EQ(kit::testing::ReadFile(elsewhere), old_token);
}

}  // namespace
}  // namespace chatrelay
