/*
 * Tests the state file's loading, saving and JSON form through real files in a temporary directory
 * and through sinks in memory. Most tests build a tracker or a JSON text, pass it through
 * load_state, save_state or the JSON functions, and compare the result with an exact text, an
 * equal tracker or an exact error message. state_json serves as the reference for what a save must
 * put on disk, and kFreshState fixes the text of an empty tracker. The failure tests bring about
 * real system errors with links, directories, a FIFO and a file size limit, so they depend on
 * POSIX and Linux behaviour and on Linux error numbers.
 */
#include "vigil/src/state/state_file.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/testing/temp_dir.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::state {
namespace {

using engine::EpisodeStatus;
using engine::EpisodeTracker;
using engine::testing::task_event;

// gtest builds a new fixture object for each test, so tmp_ and the files under it are not shared
// between tests. Within one test the names are shared: load_error always writes "s.json", and a
// test that also keeps its own state there loses it.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before the caller loads it. Binary mode keeps the bytes as given, which the
  // size and column checks rely on.
  static void write_file(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Loads `text` from a file and returns the error text, or "" on success.
  std::string load_error(const std::string& text) {
    // Replaces whatever an earlier call left, so a table of cases can run through one path and the
    // expected messages can all name the same file.
    write_file(path("s.json"), text);
    auto t = load_state(path("s.json"));
    return t.ok() ? "" : t.error().text();
  }

  kit::testing::TempDir tmp_{"vigil_state"};
  std::string dir_;
};

// The exact bytes of a tracker with nothing in it: version 2, optional fields written as null and
// not left out, empty maps and lists kept, no spaces and no newline at the end. A field added to
// the tracker, renamed or moved changes this text, and the tests that compare against it must
// change too.
const char* const kFreshState =
    R"({"state_version":2,"episodes":{},"episode_index":{},"events":0,"decisions":0,"seq":0,)"
    R"("finished":0,"completed":0,"failed":0,"cancelled":0,"interrupted":0,"verified":0,)"
    R"("unverified":0,"blocked":0,"anomalies":0,"duplicate_effects":0,"budget":null,)"
    R"("budget_ms":null,"budget_exceeded":0,"budget_exceeded_by":{},"queue_samples":[],)"
    R"("duration_samples":[],"phase_samples":{},"require_evidence":false,)"
    R"("enforce_budget":false,"worker_version":null,"last_event_id":null,"journal_records":0})";

TEST_F(StateFile, MissingFileGivesAFreshTracker) {
  auto t = load_state(path("missing.json"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, engine::new_tracker());
  // A kit::Error tests true when it holds an error, so ASSERT_FALSE on a save means that the save
  // must succeed. The same reading applies to write_state_json further down.
  ASSERT_FALSE(save_state(path("missing.json"), *t));
  EXPECT_EQ(read_file(path("missing.json")), kFreshState);
}

// With state_version absent the text counts as version 0, and each absent field takes its default.
// The loaded tracker already carries version 2, so writing it back gives the fresh text and not
// "{}".
TEST_F(StateFile, EmptyObjectIsVersionZero) {
  write_file(path("s.json"), "{}");
  auto t = load_state(path("s.json"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, engine::new_tracker());
  EXPECT_EQ(state_json(*t), kFreshState);
}

TEST_F(StateFile, MigratesVersionOne) {
  // VIGIL_STATE_TESTDATA must be defined by the build as the directory with the sample file. The
  // sample is copied first, so load_state works on a file in the temporary directory.
  write_file(path("s.json"), read_file(std::string(VIGIL_STATE_TESTDATA) + "/version1.json"));
  auto t = load_state(path("s.json"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->state_version, 2u);
  ASSERT_TRUE(t->budget);
  EXPECT_EQ(t->budget->max_ms, 60000);
  EXPECT_EQ(t->budget_ms, 60000);
  std::string budget;
  EXPECT_NE(state_json(*t).find(R"("budget":{"maxMs":60000,"maxCostUsd":null,"maxCiRuns":null,)"
                                R"("maxFixAttempts":null,"maxTokens":null,"maxContextBytes":null},"budget_ms":60000)"),
            std::string::npos);
  const engine::Episode& t1 = t->episodes.at("t1");
  EXPECT_EQ(t1.task_id, "t1");
  EXPECT_EQ(t1.agent_id, "a");
  EXPECT_EQ(t1.state, EpisodeStatus::Running);
  EXPECT_EQ(t1.episode_key, "t1");
  EXPECT_EQ(t1.queue_ms, 12);
  EXPECT_EQ(t1.created_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(t->episodes.at("t2").state, EpisodeStatus::Done);
  EXPECT_EQ(t->episodes.at("t3").state, EpisodeStatus::Blocked);
  EXPECT_EQ(t->episodes.at("t4").state, EpisodeStatus::Queued);
  EXPECT_EQ(t->episodes.at("t4").task_id, "t4");
  // The index maps an episode key to a task id. Only t2 has a key that differs from its id (k2);
  // for the others, key and id are the same text.
  EXPECT_EQ(t->episode_index,
            (std::unordered_map<std::string, std::string>{{"t1", "t1"}, {"k2", "t2"}, {"t3", "t3"}, {"t4", "t4"}}));
  EXPECT_EQ(t->events, 9u);
  EXPECT_EQ(t->seq, 7u);
  EXPECT_EQ(t->queue_samples, (std::vector<int64_t>{5, 6}));
  // An unknown member is dropped on reading and does not come back when the state is written.
  EXPECT_EQ(state_json(*t).find("note"), std::string::npos);
}

// The text contradicts itself on purpose: the entry t1 holds taskId x, a started episode is still
// queued, and the index points to an episode that does not exist. At version 2 all three must come
// back as read. If the upgrade steps ran here as well, they could overwrite values that a current
// state holds.
TEST_F(StateFile, VersionTwoIsNotMigrated) {
  write_file(path("s.json"), R"({"state_version":2,"episodes":{"t1":{"taskId":"x","state":"queued","started":true}},)"
                             R"("episode_index":{"stale":"gone"}})");
  auto t = load_state(path("s.json"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->episodes.at("t1").task_id, "x");
  EXPECT_EQ(t->episodes.at("t1").state, EpisodeStatus::Queued);
  EXPECT_EQ(t->episode_index.at("stale"), "gone");
}

// The cases also fix which error wins. 4294967296 is 2^32, one above the largest u32, so it is
// reported as an invalid value and not as a version that is too new. The number 3 reads well and
// only then meets the version check, which has a message of its own without "inválido".
TEST_F(StateFile, RefusedFiles) {
  const std::string p = path("s.json");
  struct Case {
    const char* text;
    std::string error;  // the whole message, or its start when it ends with "..."
  } cases[] = {
      {"", "estado inválido em " + p + ": ..."},
      {" \n\t", "estado inválido em " + p + ": ..."},
      {R"({"state_version":3})", "estado em " + p + " é da versão 3 e este binário entende até 2"},
      {R"({"state_version":-1})",
       "estado inválido em " + p + ": invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"state_version":4294967296})",
       "estado inválido em " + p + ": invalid value: integer `4294967296`, expected u32 ..."},
      {"{} x", "estado inválido em " + p + ": trailing characters at line 1 column 4"},
      {R"({"events":1,"events":2})", "estado inválido em " + p + ": duplicate field `events` ..."},
      {R"({"episodes":{"t":{"agentId":"a","agent_id":"b"}}})",
       "estado inválido em " + p + ": duplicate field `agentId` ..."},
      {R"({"episodes":{"t":{"usage":null}}})",
       "estado inválido em " + p + ": invalid type: null, expected struct BudgetUsage ..."},
      {R"({"episodes":{"t":{"timings":[]}}})",
       "estado inválido em " + p + ": invalid type: sequence, expected struct PhaseTimings ..."},
      {R"({"episodes":{"t":{"state":"paused"}}})",
       "estado inválido em " + p + ": unknown variant `paused`, expected one of `queued`, ..."},
      {R"({"episodes":{"t":{"verification":"maybe"}}})",
       "estado inválido em " + p + ": unknown variant `maybe`, expected one of `unverified`, ..."},
      {R"({"budget":{"maxCiRuns":-1}})", "estado inválido em " + p + ": invalid value: ..."},
      {R"({"episodes":[]})", "estado inválido em " + p + ": invalid type: sequence, expected a map ..."},
      {R"([2])", "estado inválido em " + p + ": invalid type: sequence, expected struct EpisodeTracker ..."},
      {R"({"episodes":{"t":{"evidence":{"canaries":[1]}}}})",
       "estado inválido em " + p + ": invalid type: integer `1`, expected struct Canary ..."},
      {R"({"episodes":{"t":{"wait":"x"}}})",
       "estado inválido em " + p + ": invalid type: string \"x\", expected struct WaitState ..."},
      {R"({"queue_samples":[1.5]})",
       "estado inválido em " + p + ": invalid type: floating point `1.5`, expected i64 ..."},
      {R"({"episodes":{"t":{"started":null}}})",
       "estado inválido em " + p + ": invalid type: null, expected a boolean ..."},
      {R"({"worker_version":5})", "estado inválido em " + p + ": invalid type: integer `5`, expected a string ..."},
      // Episodes are read while the text is parsed; errors still come in
      // document order, after any syntax error.
      {R"({"events":-1,"episodes":{"t":{"started":null}}})",
       "estado inválido em " + p + ": invalid value: integer `-1`, expected u64 ..."},
      {R"({"episodes":{"t":{"started":null}},"events":-1})",
       "estado inválido em " + p + ": invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"episodes":{"t":{"started":null}}} x)", "estado inválido em " + p + ": trailing characters ..."},
      {R"({"episodes":{},"episodes":{"t":{"started":null}}})",
       "estado inválido em " + p + ": duplicate field `episodes` ..."},
      {R"({"episodes":1,"episodes":{"t":{}}})",
       "estado inválido em " + p + ": invalid type: integer `1`, expected a map ..."},
  };
  for (const Case& c : cases) {
    const std::string got = load_error(c.text);
    // An expected text ending in "..." is compared only up to the dots, with the message cut to
    // the same length; the second check then asks that a position is still given somewhere. Other
    // texts must match whole. For `{"state_version":-1}` the column is 19, because the key takes
    // columns 2 to 16, the colon 17 and the number 18 and 19: the position is the last character
    // of the value.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.text;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

// Marks the border with RefusedFiles. Null is accepted for evidence, wait, approval and an
// episode's budget, which are optional, while usage and timings refuse it. A repeated key in a map
// such as episode_index is accepted, while a repeated record field is an error.
TEST_F(StateFile, LenientReading) {
  struct Case {
    const char* text;
  } cases[] = {
      {"{}\n"},
      {R"({"episodes":{"t":{"evidence":null,"wait":null,"approval":null,"budget":null}}})"},
      {R"({"episodes":{"t":{"effectKeys":["a","a","b"],"agent_id":"x"}}})"},
      {R"({"budget":{"maxCostUsd":3},"note":[1,{"x":2}]})"},
      {R"({"state_version":2,"episode_index":{"k":"a","k":"b"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.text), "") << c.text;
  // The cases are read again by their position in the table, so a new case belongs at its end.
  // Here the repeated "a" collapses in the set, and the key agent_id comes back as agentId.
  write_file(path("s.json"), cases[2].text);
  auto t = load_state(path("s.json")).value();
  EXPECT_EQ(t.episodes.at("t").effect_keys, (engine::TextSet{"a", "b"}));
  EXPECT_NE(state_json(t).find(R"("agentId":"x")"), std::string::npos);
  write_file(path("s.json"), cases[3].text);
  // A cost written as the integer 3 reads as the floating value 3.0; only the opposite direction,
  // 1.5 for an integer field, is refused.
  EXPECT_EQ(load_state(path("s.json")).value().budget->max_cost_usd, 3.0);
  write_file(path("s.json"), cases[4].text);
  // For a repeated map key the last value wins: "a" is replaced by "b".
  EXPECT_EQ(load_state(path("s.json")).value().episode_index.at("k"), "b");
}

TEST_F(StateFile, UnreadableFiles) {
  ASSERT_EQ(::mkdir(path("dir.json").c_str(), 0755), 0);
  auto t = load_state(path("dir.json"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "não consegui ler o estado " + path("dir.json") + ": Is a directory (os error 21)");
  // The byte 0xff never occurs in valid UTF-8. The expected message is the one for a file that
  // cannot be read, not the one for invalid JSON, so the encoding is judged before a JSON error
  // can be reported.
  write_file(path("bad.json"), "{\"worker_version\":\"\xff\"}");
  t = load_state(path("bad.json"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "não consegui ler o estado " + path("bad.json") + ": stream did not contain valid UTF-8");
}

// Covers values whose text form is easy to get wrong. Quotes and newlines are escaped in map keys
// as well as in values, 0.1 is written in its short form and reads back equal, and a whole cost
// keeps its ".0".
TEST_F(StateFile, NumbersAndTexts) {
  EpisodeTracker t = engine::new_tracker();
  engine::Episode e = engine::new_episode("q\"\n", "", std::nullopt);
  e.usage.cost_usd = 0.1;
  e.budget = engine::Budget{.max_cost_usd = 2.0};
  t.episodes[e.task_id] = e;
  // JSON has no NaN, so it is written as null and the limit is lost on reading. For that reason
  // the test compares single fields afterwards and not the whole tracker.
  t.budget = engine::Budget{.max_cost_usd = NAN};
  const std::string text = state_json(t);
  EXPECT_NE(text.find(R"("q\"\n":{"taskId":"q\"\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("costUsd":0.1)"), std::string::npos);
  EXPECT_NE(text.find(R"("maxCostUsd":2.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("budget":{"maxMs":null,"maxCostUsd":null)"), std::string::npos);
  auto back = read_tracker_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->episodes.at("q\"\n").task_id, "q\"\n");
  EXPECT_EQ(back->episodes.at("q\"\n").usage.cost_usd, 0.1);
}

// Every field of every record survives a save and a load.
TEST_F(StateFile, RoundTrip) {
  EpisodeTracker t = engine::new_tracker();
  t.worker_version = "1.4.0";
  t.budget = engine::Budget{.max_ms = 60000, .max_cost_usd = 2.5, .max_tokens = 100};
  t.budget_ms = 60000;
  t.require_evidence = true;
  t.last_event_id = "ev-7";
  t.journal_records = 11;
  using engine::testing::task_event;
  // The events are chosen to fill as many fields as they can between them. The usage given for b
  // is above two of the limits set earlier (70000 ms against 60000, and 120 tokens against 100)
  // and below the third (a cost of 0.75 against 2.5).
  const std::string events[] = {
      task_event("started", "a", R"({"timing":{"queueWaitMs":40,"toolMs":3}})",
                 R"({"agentId":"ag","createdAt":"2026-01-01T09:59:00Z","startCommit":"c0",)"
                 R"("episodeKey":"k-a"})"),
      task_event("waiting", "a", R"({"wait":{"source":"ci","nudgeId":"n1","deadlineMs":60000}})"),
      task_event("nudged", "a", R"({"nudgeId":"n1"})"),
      task_event("started", "b", "{}", R"({"ticketId":"T-1","repo":"web"})"),
      task_event("effect", "b",
                 R"({"effect":"push","source":"user","effectKey":"e1",)"
                 R"("approval":{"required":false,"granted":false,"by":"x"}})"),
      task_event("effect", "b", R"({"effect":"none","source":"user","effectKey":"e0"})"),
      task_event("budget", "b",
                 R"({"usage":{"durationMs":70000,"costUsd":0.75,"ciRuns":2,)"
                 R"("fixAttempts":1,"tokens":120,"contextBytes":4096}})"),
      task_event("finished", "a",
                 R"({"durationMs":90000,"source":"agent","effect":"push","patchHash":"ph",)"
                 R"("evidence":{"check":"unit","exitCode":0,"testIds":["t1","t2"],"diffHash":"d",)"
                 R"("artifactHash":"h","canaries":[{"name":"c","broke":true,"turnedRed":true}]},)"
                 R"("timing":{"providerMs":700,"ciWaitMs":100}})",
                 R"({"status":"done"})"),
      task_event("paused", "c"),
  };
  // The outcome of each event is dropped, so the assertions after the loop are what shows that the
  // tracker was filled. Without them an engine that ignored these events would leave a nearly
  // empty tracker, and the round trip would pass without testing much.
  for (const std::string& e : events) (void)engine::apply_event(t, json::parse(e).value());
  ASSERT_EQ(t.episodes.size(), 3u);
  ASSERT_TRUE(t.episodes.at("a").evidence);
  ASSERT_TRUE(t.episodes.at("b").approval);
  ASSERT_FALSE(t.phase_samples.empty());
  ASSERT_FALSE(t.budget_exceeded_by.empty());

  ASSERT_FALSE(save_state(path("s.json"), t));
  auto back = load_state(path("s.json"));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, t);
  // Only the lengths are compared. The episode index is an unordered map, and a reloaded copy may
  // hold equal entries in another iteration order; the order can change the text but not its
  // length.
  EXPECT_EQ(state_json(*back).size(), read_file(path("s.json")).size());
}

// What a save writes always loads: a state larger than the limit is not
// written (the earlier file stays; the temporary file keeps what was
// written before the limit was met), and one at the
// limit is written and loads under the same limit. Episodes are read one by
// one while the file is parsed; they load equal to what was saved.
TEST_F(StateFile, SaveAndLoadAgreeOnTheLimit) {
  EpisodeTracker t = engine::new_tracker();
  for (int i = 0; i < 300; ++i) {
    (void)engine::apply_event(t, json::parse(task_event("started", "t" + std::to_string(i))).value());
  }
  ASSERT_EQ(t.episodes.size(), 300u);
  // The exact length of the text makes the limit sharp: size - 1 must fail and size must pass, for
  // saving and loading alike. An error of one byte in either count would show here.
  const size_t size = state_json(t).size();
  const std::string target = path("s.json");
  write_file(target, kFreshState);

  kit::Error err = save_state(target, t, size - 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não consegui serializar o estado: estado maior que " + std::to_string(size - 1) +
                            " bytes (300 episódios)");
  EXPECT_EQ(read_file(target), kFreshState);
  struct stat st {};
  ASSERT_EQ(::stat((target + ".tmp").c_str(), &st), 0);
  EXPECT_LE(read_file(target + ".tmp").size(), size - 1);

  ASSERT_FALSE(save_state(target, t, size));
  auto back = load_state(target, size);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, t);
  // The file is valid and was just loaded, so only the lower limit can refuse it. The message
  // gives the limit in force, not the file's size.
  auto refused = load_state(target, size - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "estado em " + target + " maior que " + std::to_string(size - 1) + " bytes");

  // An episode that does not read is reported at its place, as before, and a
  // syntax error after it still comes first.
  std::string text = read_file(target);
  // Any episode will do, so the first match is taken. Both texts are 14 characters long, so the
  // replacement keeps the file's length and the place of everything after it; only the type of one
  // value changes.
  const size_t started = text.find("\"started\":true");
  ASSERT_NE(started, std::string::npos);
  text.replace(started, std::string_view("\"started\":true").size(), "\"started\":1234");
  write_file(target, text);
  auto bad = load_state(target);
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The column is left out because it depends on which episode comes first in the text.
  EXPECT_EQ(bad.error().text().rfind(
                "estado inválido em " + target + ": invalid type: integer `1234`, expected a boolean", 0),
            0u)
      << bad.error().text();
  write_file(target, text + "x");
  bad = load_state(target);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("estado inválido em " + target + ": trailing characters", 0), 0u)
      << bad.error().text();
}

TEST_F(StateFile, SaveFailures) {
  EpisodeTracker t = engine::new_tracker();
  // A directory that does not exist: the state counts as missing, but the
  // temporary file cannot be made.
  const std::string nowhere = path("no/such/dir/s.json");
  // Loading and saving treat the missing directory differently: loading gives a fresh tracker,
  // while saving must report an error, since no directory is created for it.
  EXPECT_TRUE(load_state(nowhere).ok());
  EXPECT_EQ(save_state(nowhere, t).text(),
            "não consegui gravar " + nowhere + ".tmp: No such file or directory (os error 2)");

  // The rename fails: the target stays as it was and the temporary file
  // holds the new state.
  const std::string target = path("target");
  // A directory at the target lets the temporary file be made and written in full beside it, so
  // the failure comes only at the last step: a file cannot be renamed over a directory. The file
  // inside shows that the directory was left alone.
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file(target + "/keep", "x");
  t.events = 5;
  EXPECT_EQ(save_state(target, t).text(),
            "não consegui renomear " + target + ".tmp para " + target + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(target + ".tmp"), state_json(t));
  EXPECT_EQ(read_file(target + "/keep"), "x");

  // An empty path is refused before anything is written (it would make
  // "./.tmp").
  EXPECT_EQ(save_state("", t).text(), "caminho do estado vazio");
  EXPECT_EQ(load_state("").error().text(), "caminho do estado vazio");
  struct stat st {};
  // The name is relative, so this looks in the working directory of the test and not in the
  // temporary one. lstat also finds a link that points nowhere, which stat would report as
  // missing.
  EXPECT_NE(::lstat(".tmp", &st), 0);
}

// Links planted at the temporary name are removed, never written through:
// their targets keep their bytes and the state becomes a file of its own.
TEST_F(StateFile, PlantedLinksAreNotFollowed) {
  const std::string target = path("s.json");
  const std::string victim = path("victim");
  write_file(victim, "precious");
  EpisodeTracker t = engine::new_tracker();
  t.events = 7;
  struct Case {
    const char* name;
    std::string link_to;
  };
  // Each link would betray a write through it in its own way. The victim would lose its text,
  // /dev/full fails every write for lack of space and so the save would fail, and the missing
  // target would be created by opening the link for writing.
  const Case cases[] = {
      {"a file", victim},
      {"a full device", "/dev/full"},
      {"a missing file", path("nothing-here")},
  };
  for (const Case& c : cases) {
    // symlink fails when the name is taken, so each turn needs the previous save to have renamed
    // its temporary file away. From the second turn on, the save also replaces a state file that
    // already exists.
    ASSERT_EQ(::symlink(c.link_to.c_str(), (target + ".tmp").c_str()), 0) << c.name;
    ASSERT_FALSE(save_state(target, t)) << c.name;
    struct stat st {};
    // lstat looks at the name itself. With stat, a planted link that had been renamed onto the
    // target would pass as the regular file it points to.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(read_file(target), state_json(t)) << c.name;
    EXPECT_NE(::lstat((target + ".tmp").c_str(), &st), 0) << c.name;
    EXPECT_NE(::lstat(path("nothing-here").c_str(), &st), 0) << c.name;
  }
  EXPECT_EQ(read_file(victim), "precious");
}

// What is not a regular file is refused at once (a FIFO would block the
// start for ever, a device would be read without end), and so is a state file
// larger than the limit, before it is read.
TEST_F(StateFile, OnlyBoundedRegularFilesAreRead) {
  ASSERT_EQ(::symlink("/dev/zero", path("zero.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  {
    std::ofstream out(path("huge.json"), std::ios::binary);
    // Seeking past the end and writing one byte gives a file of 268435457 bytes, one more than the
    // limit of 256 * 2^20. On file systems with sparse files the gap takes almost no space, so the
    // test stays cheap.
    out.seekp(static_cast<std::streamoff>(kMaxStateBytes));
    out << '}';
  }
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {path("zero.json"), "não consegui ler o estado " + path("zero.json") + ": não é um arquivo comum"},
      {path("fifo.json"), "não consegui ler o estado " + path("fifo.json") + ": não é um arquivo comum"},
      {path("huge.json"), "estado em " + path("huge.json") + " maior que 268435456 bytes"},
  };
  for (const auto& c : cases) {
    auto t = load_state(c.path);
    ASSERT_FALSE(t.ok()) << c.path;
    EXPECT_EQ(t.error().text(), c.error);
  }
}

// Failures after the temporary file was opened: its writes fail (the file
// size limit stands in for a full disk). The target keeps its earlier
// version and the temporary file holds what was written before the failure.
TEST_F(StateFile, WriteFailures) {
  const std::string target = path("s.json");
  write_file(target, kFreshState);
  EpisodeTracker small = engine::new_tracker();
  EpisodeTracker large = engine::new_tracker();
  // Each sample has seven digits and a comma, so the list alone takes about 16000 bytes, nearly
  // twice the 8192-byte buffer. The small tracker's text is a few hundred bytes: more than the
  // limit of 100 set below, yet less than one buffer.
  for (int i = 0; i < 2000; ++i) large.queue_samples.push_back(1000000 + i);
  ASSERT_GT(state_json(large).size(), 8192u);
  struct Case {
    const char* name;
    const EpisodeTracker* tracker;
    std::string want;
  };
  // A small tracker fits the write buffer: the failure comes when the buffer
  // is emptied at the end. A large one empties the buffer while it is
  // written.
  const Case cases[] = {
      {"small", &small, "não consegui gravar " + target + ".tmp: File too large (os error 27)"},
      {"large", &large, "não consegui serializar o estado: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    low.rlim_cur = 100;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write fails with EFBIG (27) instead, which is the error the messages expect. This must
    // come before the limit is lowered.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    // Nothing but the save runs under the lowered limit. The result is kept and checked after the
    // limit is restored, because the limit holds for the whole process and would also cut off test
    // output that goes to a file.
    kit::Error err = save_state(target, *c.tracker);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(read_file(target), kFreshState) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((target + ".tmp").c_str(), &st), 0) << c.name;
    const std::string written = read_file(target + ".tmp");
    EXPECT_FALSE(written.empty()) << c.name;
    EXPECT_LE(written.size(), 100u) << c.name;
    // What reached the disk must be a plain beginning of the state's text: cut short, but with
    // nothing out of order or repeated.
    EXPECT_EQ(state_json(*c.tracker).rfind(written, 0), 0u) << c.name;
  }
}

TEST_F(StateFile, ReusesAStaleTemporaryFile) {
  // The stale file is far longer than the new state. If it were opened and overwritten without
  // being emptied, the rest of the z characters would follow the JSON and the comparison would
  // fail.
  write_file(path("s.json.tmp"), std::string(100000, 'z'));
  EpisodeTracker t = engine::new_tracker();
  ASSERT_FALSE(save_state(path("s.json"), t));
  EXPECT_EQ(read_file(path("s.json")), kFreshState);
  struct stat st {};
  EXPECT_NE(::stat(path("s.json.tmp").c_str(), &st), 0);
}

TEST_F(StateFile, LargeTrackerThroughTheBuffer) {
  EpisodeTracker t = engine::new_tracker();
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "task-" + std::to_string(i);
    t.episodes[id] = engine::new_episode(id, "agent", "2026-01-01T10:00:00Z");
    t.episode_index["k" + std::to_string(i)] = id;
    t.queue_samples.push_back(i);
  }
  ASSERT_FALSE(save_state(path("s.json"), t));
  // Here the texts can be compared byte for byte, because both come from the same tracker object,
  // whose maps do not change between the two calls. A byte lost or doubled where the buffer is
  // emptied would show.
  EXPECT_EQ(read_file(path("s.json")), state_json(t));
  EXPECT_EQ(load_state(path("s.json")).value(), t);
}

// Flipped bytes in a saved file either still read as a tracker or give the
// invalid-state message; nothing else happens.
TEST_F(StateFile, FlippedBytes) {
  EpisodeTracker t = engine::new_tracker();
  (void)engine::apply_event(t, json::parse(task_event("started", "a")).value());
  const std::string text = state_json(t);
  for (size_t i = 0; i < text.size(); ++i) {
    // In ASCII text the mask 0x80 gives a byte that is not valid UTF-8. 0x20 changes the case of
    // letters and turns { into [. 0x01 swaps neighbouring characters, such as 2 and 3, so the
    // version becomes 3 and the message about newer versions appears. This is why three beginnings
    // are accepted below.
    for (unsigned char mask : {0x01, 0x20, 0x80}) {
      std::string broken = text;
      broken[i] = static_cast<char>(broken[i] ^ mask);
      const std::string err = load_error(broken);
      // A flip can leave a readable state, for instance one letter changed inside a text value or
      // one digit in a counter, so success is as good an outcome as an error.
      if (err.empty()) continue;
      EXPECT_TRUE(err.rfind("estado inválido em ", 0) == 0 || err.rfind("não consegui ler o estado ", 0) == 0 ||
                  err.rfind("estado em ", 0) == 0)
          << err;
    }
  }
}

// A tracker with every field of every record away from its default, and one
// entry in each map and set, so that its text is fixed byte for byte.
constexpr char kFullEpisode[] =
    R"({"taskId":"t","agentId":"ag","createdAt":"2026-01-01T09:00:00Z","started":true,"finished":true,)"
    R"("state":"done","queueMs":40,"durationMs":-5,"episodeKey":"k","workerVersion":"1.4",)"
    R"("evidence":{"check":"unit","exitCode":-1,"testIds":["a","b"],"diffHash":"d","artifactHash":"h",)"
    R"("canaries":[{"name":"c","broke":true,"turnedRed":false}]},"verification":"failed",)"
    R"("budget":{"maxMs":1,"maxCostUsd":2.5,"maxCiRuns":3,"maxFixAttempts":4,"maxTokens":5,"maxContextBytes":6},)"
    R"("usage":{"durationMs":7,"costUsd":0.25,"ciRuns":8,"fixAttempts":9,"tokens":10,"contextBytes":11},)"
    R"("timings":{"queueMs":1,"promptBuildMs":2,"providerMs":3,"toolMs":4,"ciWaitMs":5,"verifyMs":6,)"
    R"("approvalMs":7,"otherMs":8},"effectKeys":["e1"],"wait":{"source":"ci","nudgeId":"n1","deadlineMs":60000},)"
    R"("seenNudges":["n0"],"source":"agent","lastEffect":"push","approval":{"required":true,"granted":false,)"
    R"("by":"boss"},"pendingEffect":"e2","approvedEffects":["e3"],"budgetOver":true,"startCommit":"c0",)"
    R"("patchHash":"ph","anomalyCount":2})";

// The tracker's own counters run from 1 to 16 without repeating, so a value that lands in a
// neighbouring field changes the text. budget_ms is -60000 while the budget's maxMs is 60000, so a
// reader that derived one from the other would be noticed.
std::string full_state() {
  return std::string(R"({"state_version":2,"episodes":{"t":)") + kFullEpisode +
         R"(},"episode_index":{"k":"t"},"events":1,"decisions":2,"seq":3,"finished":4,"completed":5,)"
         R"("failed":6,"cancelled":7,"interrupted":8,"verified":9,"unverified":10,"blocked":11,"anomalies":12,)"
         R"("duplicate_effects":13,"budget":{"maxMs":60000,"maxCostUsd":null,"maxCiRuns":null,)"
         R"("maxFixAttempts":null,"maxTokens":null,"maxContextBytes":null},"budget_ms":-60000,)"
         R"("budget_exceeded":14,"budget_exceeded_by":{"costUsd":15},"queue_samples":[1,-2],)"
         R"("duration_samples":[3],"phase_samples":{"toolMs":[4,5]},"require_evidence":true,)"
         R"("enforce_budget":true,"worker_version":"1.4","last_event_id":"ev-9","journal_records":16})";
}

// Every field is read into its place and written back, in declared order,
// byte for byte.
TEST_F(StateFile, EveryFieldReadsAndWritesInItsPlace) {
  const std::string text = full_state();
  auto t = read_tracker_json(text);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(state_json(*t), text);
  const engine::Episode& e = t->episodes.at("t");
  // The comparison of texts cannot see two fields that are swapped both on reading and on writing,
  // since the two mistakes cancel out. Checking some members by value ties the JSON names to the
  // right places.
  EXPECT_EQ(e.agent_id, "ag");
  EXPECT_EQ(e.state, EpisodeStatus::Done);
  EXPECT_EQ(e.verification, engine::VerificationStatus::Failed);
  EXPECT_EQ(e.duration_ms, -5);
  EXPECT_EQ(e.usage.cost_usd, 0.25);
  EXPECT_EQ(e.timings.other_ms, 8);
  EXPECT_EQ(e.approved_effects, (engine::TextSet{"e3"}));
  EXPECT_EQ(e.anomaly_count, 2u);
  EXPECT_EQ(t->journal_records, 16u);
}

// The older snake-case keys read as their fields and are written under the
// camel-case ones; a field under both is given twice.
TEST_F(StateFile, OlderEpisodeKeys) {
  auto t = read_tracker_json(
      R"({"episodes":{"t":{"agent_id":"a","created_at":"2026-01-01T09:00:00Z","queue_ms":1,"duration_ms":2}}})");
  ASSERT_TRUE(t.ok()) << t.error().text();
  const std::string text = state_json(*t);
  EXPECT_NE(text.find(R"("agentId":"a","createdAt":"2026-01-01T09:00:00Z",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("queueMs":1,"durationMs":2,)"), std::string::npos) << text;
  for (const char* older : {"agent_id", "created_at", "queue_ms", "duration_ms"}) {
    EXPECT_EQ(text.find(older), std::string::npos) << older;
  }
  // The error names the camel-case field whichever spelling comes first, and equal values do not
  // excuse the repetition.
  const std::pair<const char*, const char*> twice[] = {
      {R"("createdAt":"x","created_at":"y")", "createdAt"},
      {R"("queue_ms":1,"queueMs":1)", "queueMs"},
      {R"("durationMs":1,"duration_ms":1)", "durationMs"},
      {R"("taskId":"a","taskId":"a")", "taskId"},
  };
  for (const auto& [members, field] : twice) {
    auto bad = read_tracker_json(std::string(R"({"episodes":{"t":{)") + members + "}}}");
    ASSERT_FALSE(bad.ok()) << members;
    EXPECT_EQ(bad.error().text().rfind(std::string("duplicate field `") + field + "` at line 1 column ", 0), 0u)
        << bad.error().text();
  }
}

// Each episode field refuses a value of the wrong form, naming what it
// expected.
TEST_F(StateFile, EpisodeFieldsOfTheWrongForm) {
  // Each member is placed behind the same 18 characters, `{"episodes":{"t":{`, so the columns can
  // be worked out by hand: `"taskId":1` is 10 characters long and its value ends at column 28.
  // Scalars are reported at their last character and the empty lists and maps used here at their
  // closing bracket. Changing the wrapper shifts every column in the table.
  const std::pair<const char*, const char*> cases[] = {
      {R"("taskId":1)", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"("agentId":null)", "invalid type: null, expected a string at line 1 column 32"},
      {R"("createdAt":1)", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"("started":"yes")", "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
      {R"("finished":0)", "invalid type: integer `0`, expected a boolean at line 1 column 30"},
      {R"("state":1)", "invalid type: integer `1`, expected variant identifier at line 1 column 27"},
      {R"("queueMs":1.5)", "invalid type: floating point `1.5`, expected i64 at line 1 column 31"},
      {R"("durationMs":"1")", "invalid type: string \"1\", expected i64 at line 1 column 34"},
      {R"("episodeKey":[])", "invalid type: sequence, expected a string at line 1 column 33"},
      {R"("workerVersion":{})", "invalid type: map, expected a string at line 1 column 36"},
      {R"("evidence":[])", "invalid type: sequence, expected struct FinishEvidence at line 1 column 31"},
      {R"("evidence":{"exitCode":4294967296})",
       "invalid value: integer `4294967296`, expected i32 at line 1 column 51"},
      {R"("verification":null)", "invalid type: null, expected variant identifier at line 1 column 37"},
      {R"("budget":1)", "invalid type: integer `1`, expected struct Budget at line 1 column 28"},
      {R"("usage":[])", "invalid type: sequence, expected struct BudgetUsage at line 1 column 28"},
      {R"("timings":{"toolMs":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 41"},
      {R"("effectKeys":{})", "invalid type: map, expected a sequence at line 1 column 33"},
      {R"("wait":{"nudgeId":1})", "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"("seenNudges":[1])", "invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"("source":true)", "invalid type: boolean `true`, expected a string at line 1 column 31"},
      {R"("lastEffect":2)", "invalid type: integer `2`, expected a string at line 1 column 32"},
      {R"("approval":{"granted":null})", "invalid type: null, expected a boolean at line 1 column 44"},
      {R"("pendingEffect":3)", "invalid type: integer `3`, expected a string at line 1 column 35"},
      {R"("approvedEffects":"e")", "invalid type: string \"e\", expected a sequence at line 1 column 39"},
      {R"("budgetOver":null)", "invalid type: null, expected a boolean at line 1 column 35"},
      {R"("startCommit":4)", "invalid type: integer `4`, expected a string at line 1 column 33"},
      {R"("patchHash":5)", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"("anomalyCount":-1)", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
  };
  for (const auto& [member, error] : cases) {
    auto t = read_tracker_json(std::string(R"({"episodes":{"t":{)") + member + "}}}");
    ASSERT_FALSE(t.ok()) << member;
    EXPECT_EQ(t.error().text(), error) << member;
  }
}

// A sink that keeps each piece handed to it and fails from its `fail_at`-th
// write on.
struct PieceSink : ByteSink {
  kit::Error write(std::string_view bytes) override {
    // The count goes up before the comparison, so it includes the failed write, and fail_at = 1
    // refuses the very first one. After a failure, writes equals fail_at only if the writer did
    // not try again.
    if (++writes >= fail_at) return kit::NewError("sink full");
    // The bytes are copied into a string of their own, since the view need not stay valid once the
    // call returns.
    pieces.emplace_back(bytes);
    return {};
  }
  size_t fail_at = SIZE_MAX;
  size_t writes = 0;
  std::vector<std::string> pieces;
};

// The text goes to the sink in pieces: the episodes and the index a write
// buffer at a time, then up to the samples, each sample list, each phase's
// list, and the rest. A failing sink ends the writing with its error.
TEST_F(StateFile, WrittenInPieces) {
  const std::string text = full_state();
  const EpisodeTracker t = read_tracker_json(text).value();
  PieceSink sink;
  ASSERT_FALSE(write_state_json(t, sink));
  // Cuts the expected pieces out of the full text, from the first marker up to but not including
  // the second; a null pointer stands for the start or the end. Neighbouring pieces share a
  // marker, so together they cover the text without gap or overlap.
  auto cut = [&text](const char* from, const char* to) {
    const size_t a = from == nullptr ? 0 : text.find(from);
    const size_t b = to == nullptr ? text.size() : text.find(to);
    return text.substr(a, b - a);
  };
  // This state is far smaller than a write buffer, so the episodes and the index arrive in one
  // piece with the counters. There is a single phase, so one piece holds it, and the brace that
  // closes the phases opens the last piece.
  const std::vector<std::string> want = {
      cut(nullptr, R"(,"queue_samples")"),
      cut(R"(,"queue_samples")", R"(,"duration_samples")"),
      cut(R"(,"duration_samples")", R"(,"phase_samples")"),
      cut(R"(,"phase_samples")", R"(},"require_evidence")"),
      cut(R"(},"require_evidence")", nullptr),
  };
  EXPECT_EQ(sink.pieces, want);
  // Makes each write fail in turn. The sink's own error must come back unchanged, and a count of
  // exactly k shows that writing stopped at once.
  for (size_t k = 1; k <= want.size(); ++k) {
    PieceSink failing;
    failing.fail_at = k;
    EXPECT_EQ(write_state_json(t, failing).text(), "sink full") << k;
    EXPECT_EQ(failing.writes, k);
  }

  // Many episodes and index entries: a piece each time a write buffer's
  // worth has been built.
  EpisodeTracker large = engine::new_tracker();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "task-" + std::to_string(i);
    large.episodes[id] = engine::new_episode(id, "agent", "2026-01-01T10:00:00Z");
    large.episode_index["key-number-" + std::to_string(i) + std::string(20, 'x')] = id;
  }
  PieceSink many;
  ASSERT_FALSE(write_state_json(large, many));
  std::string joined;
  // The sizes of the pieces are free to change, but joined in order they must give the same text
  // as state_json.
  for (const std::string& p : many.pieces) joined += p;
  EXPECT_EQ(joined, state_json(large));
  ASSERT_GT(many.pieces.size(), 8u);
  const size_t index_at = joined.find(R"("episode_index")");
  size_t at = 0;
  size_t full_pieces = 0;
  // The last five pieces are left out: near the end the text is cut at the sample lists and not by
  // size, so those pieces may be much shorter than a buffer.
  for (size_t i = 0; i + 5 < many.pieces.size(); ++i) {
    const std::string& p = many.pieces[i];
    EXPECT_GE(p.size(), 8192u) << i;
    // A piece is handed over only after the entry that fills the buffer is complete, so it may
    // pass 8192 bytes by part of one entry. The margin of 1000 bytes is more than one of these
    // episodes or index entries takes.
    EXPECT_LT(p.size(), 8192u + 1000u) << i;
    // A piece ends after a whole episode or a whole index entry.
    EXPECT_TRUE(p.back() == '}' || p.back() == '"') << i;
    // Finds the piece that holds the change from episodes to index, if one does. It must end in a
    // quote, as an index entry does; a brace would mean that it was sent when the episodes ended
    // and not when the buffer was full.
    if (at < index_at && at + p.size() > index_at) {
      EXPECT_EQ(p.back(), '"') << i;
    }
    at += p.size();
    ++full_pieces;
  }
  EXPECT_GT(full_pieces, 4u);
  // Repeats the failure at every piece of the large state, so errors in the middle of the episodes
  // and of the index are covered, not only those between the fixed pieces.
  for (size_t k = 1; k <= many.pieces.size(); ++k) {
    PieceSink failing;
    failing.fail_at = k;
    EXPECT_EQ(write_state_json(large, failing).text(), "sink full") << k;
    EXPECT_EQ(failing.writes, k);
  }
}

}  // namespace
}  // namespace vigil::state
