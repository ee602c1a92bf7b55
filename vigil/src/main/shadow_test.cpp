/*
 * Drives ShadowHost frame by frame, without a socket, and reads the outcome back from the state
 * file, the output file and the tracker's counters. Each test builds its own Fixture and lends its
 * tracker and sink to the host, so counters set beforehand are the ones the host starts from. The
 * calls keep a connection's order: BeginBody, the frames, then EndBody where the test needs the
 * end of a body.
 */
#include "vigil/src/main/shadow.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/testing/temp_dir.h"
#include "vigil/src/main/testing/fake_host.h"
#include "vigil/src/state/state_file.h"

namespace vigil::cli {
namespace {

using kit::testing::ReadFile;
using kit::testing::TempDir;

std::string Started(int i) {
  return R"({"type":"task","at":"2026-01-01T10:00:05Z","task":{"phase":"started","task":{"id":"t)" + std::to_string(i) +
         R"(","agentId":"a1"}}})";
}

// The "decisions" counter of the saved state, or -1 when nothing was saved.
int64_t SavedDecisions(const std::string& path) {
  std::string text = ReadFile(path);
  if (text.empty()) return -1;
  return nlohmann::json::parse(text).at("decisions").get<int64_t>();
}

// `dir` comes first because the paths below are taken from it; it is therefore also destroyed
// last, after the sink.
struct Fixture {
  TempDir dir;
  std::string state = dir.File("state.json");
  std::string out = dir.File("out.jsonl");
  engine::EpisodeTracker tracker = engine::new_tracker();
  OutputSink sink = *OutputSink::Open({"--out", out});
};

TEST(ShadowHost, SavesAtTheInterval) {
  Fixture f;
  // Starting at 10 shows that the interval runs from the count at the start of the body, not in
  // multiples of 3: frame 3 saves 13, frame 6 saves 16, and frame 7 waits for EndBody to save 17.
  f.tracker.decisions = 10;
  f.tracker.seq = 10;
  ShadowHost host(&f.tracker, &f.sink, nullptr, f.state, 3);
  ASSERT_FALSE(host.BeginBody());
  std::vector<int64_t> seen;
  for (int i = 1; i <= 7; ++i) {
    ASSERT_FALSE(host.Frame(std::nullopt, Started(i)));
    seen.push_back(SavedDecisions(f.state));
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{-1, -1, 13, 13, 13, 16, 16}));
  ASSERT_FALSE(host.EndBody());
  EXPECT_EQ(SavedDecisions(f.state), 17);
  // The sink was flushed at the end of the body: seven decision lines.
  std::string lines = ReadFile(f.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 7);
}

TEST(ShadowHost, IntervalZeroSavesEveryDecisionAndEveryId) {
  Fixture f;
  ShadowHost host(&f.tracker, &f.sink, nullptr, f.state, 0);
  ASSERT_FALSE(host.BeginBody());
  ASSERT_FALSE(host.Frame(std::nullopt, Started(1)));
  EXPECT_EQ(SavedDecisions(f.state), 1);
  // Empty data brings no decision, so this save is due to the ID alone.
  ASSERT_FALSE(host.Frame(std::string("42"), ""));
  auto saved = state::load_state(f.state);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->last_event_id, "42");
  // An ID that comes with its frame is saved with the frame's decision.
  ASSERT_FALSE(host.Frame(std::string("43"), Started(2)));
  saved = state::load_state(f.state);
  EXPECT_EQ(saved->last_event_id, "43");
  EXPECT_EQ(saved->decisions, 2u);
}

TEST(ShadowHost, FramesThatAreNotJsonAreDropped) {
  Fixture f;
  auto jr = journal::open_journal(std::vector<std::string>{"--journal", f.dir.File("j.jsonl")});
  ASSERT_TRUE(jr.ok());
  ShadowHost host(&f.tracker, &f.sink, &**jr, std::nullopt, 100);
  ASSERT_FALSE(host.BeginBody());
  ASSERT_FALSE(host.Frame(std::nullopt, "not json"));
  ASSERT_FALSE(host.Frame(std::nullopt, "[]"));  // JSON, not a task: journalled
  ASSERT_FALSE(host.Frame(std::nullopt, Started(1)));
  ASSERT_FALSE(host.EndBody());
  // The array gives one record, the task two (its event and its decision), the text that is not
  // JSON none.
  EXPECT_EQ(f.tracker.journal_records, 3u);
  EXPECT_EQ(f.tracker.events, 1u);
  EXPECT_FALSE(std::filesystem::exists(f.state));
}

TEST(ShadowHost, SaveFailureEndsTheBody) {
  Fixture f;
  // The directory does not exist, so the temporary file beside the state cannot be created.
  std::string bad = f.dir.File("missing-dir/state.json");
  ShadowHost host(&f.tracker, &f.sink, nullptr, bad, 1);
  ASSERT_FALSE(host.BeginBody());
  kit::Error err = host.Frame(std::nullopt, Started(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não consegui gravar " + bad + ".tmp: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vigil::cli
