// The real `vigil` program, started as a process: command texts and exit
// statuses, replay of event files, journal, eval, gate, and shadow against a
// fake host serving the event stream over a Unix-domain socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "kit/testing/process.h"
#include "kit/testing/temp_dir.h"
#include "vigil/src/main/cli.h"
#include "vigil/src/main/testing/fake_host.h"

namespace vigil::cli {
namespace {

using kit::testing::ProcessResult;
using kit::testing::ReadFile;
using kit::testing::TempDir;
using testing::FakeHost;
using testing::Response;

// Writes a fixture file; a failed write fails the test at once.
void WriteFile(const std::string& path, std::string_view data) {
  kit::Error err = kit::testing::WriteFile(path, data);
  ASSERT_TRUE(err.ok()) << path << ": " << err.text();
}

ProcessResult Vigil(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VIGIL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kit::testing::RunProcess(argv);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : ProcessResult{};
}

std::string Started(const std::string& id, const std::string& at = "2026-01-01T10:00:05Z") {
  return R"({"type":"task","at":")" + at + R"(","task":{"phase":"started","task":{"id":")" + id +
         R"(","agentId":"a1"}}})";
}

std::string StartedDecision(const std::string& id, int seq, const std::string& extra_worker = "null") {
  return R"({"action":"none","agentId":"a1","at":"2026-01-01T10:00:05Z","budgetExceeded":false,)"
         R"("budgetExceededBy":[],"commandId":")" +
         id + ":" + std::to_string(seq) +
         R"(","durationMs":null,"episodeKey":null,"kind":"started","phase":"started","queueMs":null,)"
         R"("reason":null,"seq":)" +
         std::to_string(seq) + R"(,"state":"running","taskId":")" + id +
         R"(","type":"episode","verification":null,"workerVersion":)" + extra_worker + "}";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// `prefix`, one or more decimal digits, then `suffix`: the whole of `text`.
bool DigitsBetween(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size()) {
    return false;
  }
  std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsReadyLine(std::string_view line) { return DigitsBetween(line, R"({"pid":)", R"(,"type":"ready"})"); }

// ---- usage, version and option errors --------------------------------------

TEST(Cli, UsageVersionAndUnknownCommands) {
  ProcessResult none = Vigil({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, usage_text());
  EXPECT_EQ(Lines(none.out).size(), 15u);
  EXPECT_EQ(Lines(none.out)[14], "decisão: action = none|block|cancel e commandId = \"<taskId>:<seq>\"");
  for (const char* h : {"-h", "--help"}) EXPECT_EQ(Vigil({h}).out, usage_text());
  for (const char* v : {"-V", "--version"}) {
    ProcessResult r = Vigil({v});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vigil 0.1.1\n");
  }
  for (const char* bad : {"help", "version", "--VERSION", "Replay"}) {
    ProcessResult r = Vigil({bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("vigil: comando desconhecido: ") + bad + "\n");
  }
}

TEST(Cli, MissingOptionsAndBadValues) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"replay"}, "replay exige --input FILE"},
      {{"replay", "--input", "--out", dir.File("never")}, "replay exige --input FILE"},
      {{"shadow"}, "shadow exige --socket PATH"},
      {{"eval"}, "eval exige --input CASES.jsonl"},
      {{"gate", "--out", "x"}, "gate exige --input PLAN.json"},
      {{"journal"}, "journal exige --verify FILE ou --rebuild FILE --state STATE.json"},
      {{"journal", "--rebuild", "j"}, "journal --rebuild exige --state STATE.json"},
      {{"replay", "--input", events, "--budget-ci", "-1"}, "valor inválido para --budget-ci: -1"},
      {{"replay", "--input", events, "--budget-tokens", ""}, "valor inválido para --budget-tokens: "},
      {{"replay", "--input", events, "--budget-ci", "y", "--budget-ms", "x"}, "valor inválido para --budget-ms: x"},
      {{"replay", "--input", events, "--budget-cost", "1,5"}, "valor inválido para --budget-cost: 1,5"},
      {{"replay", "--input", dir.File("none.jsonl")},
       "não consegui abrir " + dir.File("none.jsonl") + ": No such file or directory (os error 2)"},
      {{"replay", "--input", events, "--out", dir.File("no/x")},
       "não consegui abrir " + dir.File("no/x") + ": No such file or directory (os error 2)"},
      {{"gate", "--input", dir.File("none.json")},
       "não consegui abrir " + dir.File("none.json") + ": No such file or directory (os error 2)"},
      // Endless input without a line feed is bounded.
      {{"replay", "--input", "/dev/zero"}, "linha de entrada maior que 67108864 bytes"},
      // An empty state path is refused before anything is written.
      {{"shadow", "--socket", dir.File("none.sock"), "--state", ""}, "caminho do estado vazio"},
      {{"journal", "--rebuild", dir.File("none.jsonl"), "--state", ""}, "caminho do estado vazio"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Vigil(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "vigil: " + c.err + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("never")));
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

// ---- replay ----------------------------------------------------------------

TEST(Cli, ReplayDecisionAndSummaryLines) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n" + "\n  \t\n" +  // blank: counts nowhere
                        "{\n" +                          // invalid
                        "[]\r\n" +                       // JSON, not an event
                        Started("t1") + "\n" +           // repeated start: no decision
                        Started("t2"));                  // last line without LF
  ProcessResult r = Vigil({"replay", "--input", events, "--worker-version", "1.4.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], StartedDecision("t1", 1, "\"1.4.0\""));
  EXPECT_EQ(lines[1], StartedDecision("t2", 2, "\"1.4.0\""));
  // Whole milliseconds written as a floating-point number.
  size_t wall_at = lines[2].find(R"("wallMs":)");
  ASSERT_NE(wall_at, std::string::npos);
  std::string_view wall_text = std::string_view(lines[2]).substr(wall_at);
  wall_text = wall_text.substr(0, wall_text.find_first_of(",}"));
  EXPECT_TRUE(DigitsBetween(wall_text, R"("wallMs":)", ".0")) << lines[2];
  auto summary = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["invalid"], 1);
  EXPECT_EQ(summary["events"], 3);
  EXPECT_EQ(summary["decisions"], 2);
  EXPECT_EQ(summary["workerVersion"], "1.4.0");
  EXPECT_TRUE(summary["budgetMs"].is_null());
  double wall = summary["wallMs"];
  EXPECT_DOUBLE_EQ(summary["eventsPerSecond"].get<double>(), 3 / std::max(wall / 1000, 0.001));
  EXPECT_EQ(r.err, "");
}

TEST(Cli, ReplayToOutFileAndBudget) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n");
  std::string out = dir.File("out.jsonl");
  ProcessResult r = Vigil({"replay", "--input", events, "--out", out, "--out", dir.File("second"), "--budget-ms",
                           "60000", "--budget-fix", "+3", "--budget-cost", "-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out), StartedDecision("t1", 1) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("second")));
  ASSERT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(r.out)["budgetMs"], 60000);

  // No active dimension: no budget.
  ProcessResult off = Vigil({"replay", "--input", events, "--budget-ms", "0", "--budget-cost", "-1"});
  ASSERT_EQ(off.status, 0);
  EXPECT_TRUE(nlohmann::json::parse(Lines(off.out).back())["budgetMs"].is_null());
}

TEST(Cli, ReplayBlankInputAndBadText) {
  TempDir dir;
  std::string blank = dir.File("blank.jsonl");
  WriteFile(blank, "\n\n   \n");
  ProcessResult r = Vigil({"replay", "--input", blank});
  ASSERT_EQ(r.status, 0);
  auto s = nlohmann::json::parse(r.out);
  EXPECT_EQ(s["invalid"], 0);
  EXPECT_DOUBLE_EQ(s["eventsPerSecond"].get<double>(), 1 / std::max(s["wallMs"].get<double>() / 1000, 0.001));

  std::string bad = dir.File("bad.jsonl");
  WriteFile(bad, Started("t1") + "\n\xff\xfe\n");
  ProcessResult b = Vigil({"replay", "--input", bad});
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.out, StartedDecision("t1", 1) + "\n");  // what was written stays
  EXPECT_EQ(b.err, "vigil: stream did not contain valid UTF-8\n");
}

TEST(Cli, ReplayJournalVerifyAndRebuild) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n[]\n" + Started("t2") + "\n");
  std::string journal = dir.File("j.jsonl");
  ProcessResult r = Vigil({"replay", "--input", events, "--journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(Lines(r.out).back())["journalRecords"], 5);
  EXPECT_EQ(Lines(ReadFile(journal)).size(), 5u);

  ProcessResult v = Vigil({"journal", "--verify", journal, "--rebuild", journal});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, R"({"decisions":2,"events":3,"firstError":null,"records":5,"type":"journal","valid":true})"
                   "\n");

  std::string state = dir.File("state.json");
  ProcessResult rb = Vigil({"journal", "--rebuild", journal, "--state", state});
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(rb.out, R"({"events":3,"state":")" + state +
                        R"(","type":"rebuilt"})"
                        "\n");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(state))["decisions"], 2);

  // A broken chain: the report, status 1, nothing on standard error.
  std::string text = ReadFile(journal);
  text.replace(text.find("\"t2\""), 4, "\"t9\"");
  WriteFile(journal, text);
  ProcessResult bad = Vigil({"journal", "--verify", journal});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "");
  EXPECT_FALSE(nlohmann::json::parse(bad.out)["valid"].get<bool>());
  // Replay refuses to continue a broken journal.
  ProcessResult cont = Vigil({"replay", "--input", events, "--journal", journal});
  EXPECT_EQ(cont.status, 1);
  EXPECT_TRUE(cont.err.starts_with("vigil: journal inválido em " + journal + ": hash não confere")) << cont.err;
}

// The journal of a whole replay, byte for byte: whole episodes of the lean
// and full event mixes, the engine's lifecycle events and events with
// escapes, number forms, repeated keys, large and deep objects, dropped and
// misshapen members, a line that is not JSON and an integer past 64 bits.
// Every event has its own time, so every record's time is the event's and
// the file is the same from run to run.
TEST(Cli, ReplayJournalBytes) {
  TempDir dir;
  const std::string testdata = VIGIL_MAIN_TESTDATA;
  std::string journal = dir.File("j.jsonl");
  ProcessResult r = Vigil({"replay", "--input", testdata + "/journal_events.jsonl", "--journal", journal, "--out",
                           dir.File("d.jsonl"), "--worker-version", "1.4.0", "--enforce-budget", "--budget-cost", "2.5",
                           "--budget-tokens", "150000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = ReadFile(testdata + "/journal_expected.jsonl");
  const std::string got = ReadFile(journal);
  ASSERT_EQ(Lines(got).size(), Lines(expected).size());
  const std::vector<std::string> want_lines = Lines(expected);
  const std::vector<std::string> got_lines = Lines(got);
  for (size_t i = 0; i < want_lines.size(); ++i) EXPECT_EQ(got_lines[i], want_lines[i]) << "record " << i + 1;
  EXPECT_EQ(got, expected);
}

// A journal whose last record was torn by a crash: checking reports it as it
// is; the next replay cuts the fragment away with one line on standard error
// and continues the chain.
TEST(Cli, ReplayContinuesAJournalWithATornLastRecord) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n" + Started("t2") + "\n");
  std::string journal = dir.File("j.jsonl");
  ASSERT_EQ(Vigil({"replay", "--input", events, "--journal", journal}).status, 0);
  std::string text = ReadFile(journal);
  WriteFile(journal, text.substr(0, text.size() - 7));
  const size_t torn = text.size() - 7 - (text.rfind('\n', text.size() - 2) + 1);

  ProcessResult v = Vigil({"journal", "--verify", journal});
  EXPECT_EQ(v.status, 1);
  EXPECT_FALSE(nlohmann::json::parse(v.out)["valid"].get<bool>());

  ProcessResult r = Vigil({"replay", "--input", events, "--journal", journal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "vigil: journal " + journal + ": registro final incompleto (" + std::to_string(torn) +
                       " bytes) removido\n");
  ProcessResult again = Vigil({"journal", "--verify", journal});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, R"({"decisions":3,"events":4,"firstError":null,"records":7,"type":"journal","valid":true})"
                       "\n");
}

// A journal torn inside a UTF-8 character (the crash cut a record's "ã").
TEST(Cli, JournalVerifyFailsToReadARecordTornInsideACharacter) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n" + Started("tã") + "\n");
  std::string journal = dir.File("j.jsonl");
  ASSERT_EQ(Vigil({"replay", "--input", events, "--journal", journal}).status, 0);
  std::string text = ReadFile(journal);
  const size_t inside = text.rfind("ã") + 1;
  ASSERT_GT(inside, text.rfind('\n', text.size() - 2));
  WriteFile(journal, text.substr(0, inside));

  // The file is no longer UTF-8 text: checking it fails to read it, as for
  // such bytes anywhere else in the file.
  ProcessResult v = Vigil({"journal", "--verify", journal});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "vigil: não consegui ler o journal " + journal + ": stream did not contain valid UTF-8\n");
  EXPECT_EQ(v.out, "");
}

// Files that never end or never answer: a FIFO where a file is expected, a
// device, an endless document. Each is refused at once with a clear error,
// in bounded time and memory.
TEST(Cli, EndlessOrBlockingFilesAreRefused) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  WriteFile(events, Started("t1") + "\n");
  std::string cases_file = dir.File("cases.jsonl");
  WriteFile(cases_file, R"({"id":"c1","runs":[true]})"
                        "\n");
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = ": não é um arquivo comum";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"replay", "--input", events, "--journal", fifo}, "não consegui ler o journal " + fifo + not_regular},
      {{"replay", "--input", events, "--journal", "/dev/zero"}, "não consegui ler o journal /dev/zero" + not_regular},
      {{"shadow", "--socket", dir.File("none.sock"), "--state", fifo},
       "não consegui ler o estado " + fifo + not_regular},
      {{"shadow", "--socket", dir.File("none.sock"), "--journal", fifo},
       "não consegui ler o journal " + fifo + not_regular},
      {{"journal", "--verify", "/dev/zero"}, "não consegui ler o journal /dev/zero" + not_regular},
      {{"journal", "--verify", fifo}, "não consegui ler o journal " + fifo + not_regular},
      {{"journal", "--rebuild", "/dev/zero", "--state", dir.File("s.json")},
       "não consegui ler o journal /dev/zero" + not_regular},
      {{"eval", "--input", "/dev/zero"}, "não consegui abrir /dev/zero: arquivo maior que 67108864 bytes"},
      {{"eval", "--input", cases_file, "--baseline", "/dev/zero"},
       "não consegui abrir /dev/zero: arquivo maior que 67108864 bytes"},
      {{"gate", "--input", "/dev/zero"}, "não consegui abrir /dev/zero: arquivo maior que 67108864 bytes"},
  };
  kit::testing::ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  for (const auto& c : cases) {
    std::vector<std::string> argv{VIGIL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kit::testing::RunProcess(argv, options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->timed_out) << c.err;
    EXPECT_EQ(r->status, 1) << c.err;
    EXPECT_EQ(r->err, "vigil: " + c.err + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("s.json")));
}

// vigil replay killed with SIGKILL at arbitrary moments while it journals:
// afterwards every journal opens again, takes more records and checks whole.
TEST(Cli, JournalsReopenAfterKillNineDuringReplay) {
  TempDir dir;
  std::string events = dir.File("e.jsonl");
  std::string body;
  for (int i = 0; i < 4000; ++i) body += Started("t" + std::to_string(i)) + "\n";
  WriteFile(events, body);
  std::string one = dir.File("one.jsonl");
  WriteFile(one, Started("after") + "\n");

  const unsigned seed = static_cast<unsigned>(::getpid());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::srand(seed);
  constexpr int kJournals = 3, kKills = 4;
  int repaired = 0;
  for (int jn = 0; jn < kJournals; ++jn) {
    const std::string journal = dir.File("j" + std::to_string(jn) + ".jsonl");
    for (int k = 0; k < kKills; ++k) {
      SCOPED_TRACE("journal " + std::to_string(jn) + ", kill " + std::to_string(k));
      struct stat st {};
      const off_t start = ::stat(journal.c_str(), &st) == 0 ? st.st_size : 0;
      // Killed once the journal has grown by a random amount (at most
      // 512 KiB), or at once when it finished before that.
      const off_t target = start + 1 + std::rand() % (512 << 10);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(VIGIL_BIN, VIGIL_BIN, "replay", "--input", events.c_str(), "--journal", journal.c_str(), nullptr);
        ::_exit(127);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // done before the target
        if (::stat(journal.c_str(), &st) == 0 && st.st_size >= target) break;
        ::usleep(100);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);

      ProcessResult r = Vigil({"replay", "--input", one, "--journal", journal});
      ASSERT_EQ(r.status, 0) << r.err;
      if (!r.err.empty()) {
        ++repaired;
        EXPECT_TRUE(r.err.starts_with("vigil: journal " + journal + ": registro final incompleto (")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      }
      ProcessResult v = Vigil({"journal", "--verify", journal});
      ASSERT_EQ(v.status, 0) << v.out;
      EXPECT_TRUE(nlohmann::json::parse(v.out)["valid"].get<bool>());
    }
  }
  std::printf("torn records cut: %d of %d kills\n", repaired, kJournals * kKills);
}

// ---- eval and gate ---------------------------------------------------------

TEST(Cli, EvalLabelsAndFailOnRegression) {
  TempDir dir;
  std::string cases = dir.File("cases.jsonl");
  std::string baseline = dir.File("baseline.json");
  WriteFile(cases, R"({"id":"r","area":"x","runs":[false,false,false]})"
                   "\n"
                   R"({"id":"s","area":"y","runs":[false,false,false]})"
                   "\n");
  WriteFile(baseline, R"({"cases":{"r":[true,true,true],"s":[true,false,false]}})");
  std::string report = dir.File("report.json");
  ProcessResult r = Vigil({"eval", "--input", cases, "--baseline", baseline, "--out", report, "--fail-on-regression"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  auto rep = nlohmann::json::parse(ReadFile(report));
  EXPECT_EQ(rep["regressions"], nlohmann::json::array({"r"}));
  EXPECT_EQ(rep["cases"][1]["label"], "slipped");
  EXPECT_EQ(rep["worstAreas"], nlohmann::json::array({"x", "y"}));
  EXPECT_TRUE(ReadFile(report).ends_with("}\n"));

  ProcessResult no_flag = Vigil({"eval", "--input", cases, "--baseline", baseline});
  EXPECT_EQ(no_flag.status, 0);
  EXPECT_EQ(no_flag.out, ReadFile(report));

  // Slipped only: no regression, status 0.
  WriteFile(cases, R"({"id":"s","area":"y","runs":[false,false,false]})"
                   "\n");
  EXPECT_EQ(Vigil({"eval", "--input", cases, "--baseline", baseline, "--fail-on-regression"}).status, 0);

  WriteFile(cases, "\n{\"area\":\"x\"}\n");
  ProcessResult bad = Vigil({"eval", "--input", cases});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("vigil: linha 2: caso inválido: missing field `id`")) << bad.err;

  // A failing run leaves an existing report untouched.
  std::string before = ReadFile(report);
  EXPECT_EQ(Vigil({"eval", "--input", cases, "--out", report}).status, 1);
  EXPECT_EQ(ReadFile(report), before);
  ProcessResult unwritable = Vigil({"eval", "--input", baseline /* not cases */, "--out", report});
  EXPECT_EQ(unwritable.status, 1);
}

TEST(Cli, GateDecisions) {
  TempDir dir;
  std::string plan = dir.File("plan.json");
  WriteFile(plan, "{}");
  ProcessResult r = Vigil({"gate", "--input", plan});
  EXPECT_EQ(r.status, 0);  // a refused plan is no failure
  auto d = nlohmann::json::parse(r.out);
  EXPECT_FALSE(d["approved"].get<bool>());
  EXPECT_EQ(d["workers"], 1);

  WriteFile(plan, R"({"units":[{"id":"a","check":"t"},{"id":"b","check":"t"}],"maxWorkers":8,"budget":{"maxMs":1}})");
  std::string out = dir.File("decision.json");
  ProcessResult ok = Vigil({"gate", "--input", plan, "--out", out});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ReadFile(out),
            "{\n  \"approved\": true,\n  \"workers\": 2,\n  \"pilot\": 2,\n  \"stopAfterFailedUnits\": 2,\n"
            "  \"reasons\": [],\n  \"warnings\": [\n    \"acima de 3 workers exige limite maior e justificativa\"\n"
            "  ]\n}\n");

  WriteFile(plan, R"({"maxWorkers":1,"maxWorkers":2})");
  ProcessResult bad = Vigil({"gate", "--input", plan, "--out", out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("vigil: plano inválido em " + plan + ": duplicate field `maxWorkers`")) << bad.err;
  EXPECT_TRUE(ReadFile(out).starts_with("{\n  \"approved\": true"));  // untouched

  WriteFile(plan, "{}");
  ProcessResult unwritable = Vigil({"gate", "--input", plan, "--out", dir.File("no/d.json")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err,
            "vigil: não consegui gravar " + dir.File("no/d.json") + ": No such file or directory (os error 2)\n");
}

// ---- shadow ----------------------------------------------------------------

const std::string kHead =
    "GET /v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nConnection: close\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

TEST(Shadow, PlainStreamRequestReadyAndState) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  std::string body = "id: 1\ndata: " + Started("t1") + "\n\n: comment\nid: 2\ndata: not json\n\n";
  host.Add({testing::Split(kOk + body, 7)});
  std::string state = dir.File("state.json");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--state", state});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsReadyLine(lines[0]));
  EXPECT_EQ(lines[1], StartedDecision("t1", 1));
  ASSERT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0], kHead + "\r\n");
  auto saved = nlohmann::json::parse(ReadFile(state));
  EXPECT_EQ(saved["last_event_id"], "2");
  EXPECT_EQ(saved["decisions"], 1);
}

// `program` started with its standard output on a pipe, so a test can read
// each line as it is written; ended by its pid when the test is done.
class LiveProcess {
 public:
  LiveProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~LiveProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of output, or nullopt at its end or when none comes
  // within 20 seconds.
  std::optional<std::string> NextLine() {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&pfd, 1, 20000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// The "decisions" counter of the saved state, or -1 when there is none.
int64_t SavedDecisions(const std::string& path) {
  std::string text = ReadFile(path);
  if (text.empty()) return -1;
  return nlohmann::json::parse(text).at("decisions").get<int64_t>();
}

// The state is saved with every Nth decision, before its line. The host
// keeps the stream open after the frames, so once the last line is read the
// run is waiting for more and the file holds the last save of the interval,
// not yet the one at the end of the stream.
TEST(Shadow, StateSavedEveryNDecisionsWhileRunning) {
  struct Case {
    std::string every;
    int frames;
    int64_t saved;  // decisions in the saved state; -1 for no file
  } cases[] = {
      {"3", 7, 6},  {"3", 8, 6}, {"3", 9, 9},  {"1", 7, 7},
      {"+2", 7, 6}, {"0", 5, 5}, {"x", 7, -1},  // not a number: every 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("--state-every " + c.every + ", " + std::to_string(c.frames) + " frames");
    TempDir dir;
    FakeHost host(dir.File("h.sock"));
    std::string body;
    for (int i = 1; i <= c.frames; ++i) body += "data: " + Started("t" + std::to_string(i)) + "\n\n";
    Response held;
    held.pieces = {kOk + body};
    held.hold_open = true;
    host.Add(held);
    const std::string state = dir.File("state.json");
    LiveProcess vigil(VIGIL_BIN, {"shadow", "--socket", host.path(), "--state", state, "--state-every", c.every});
    std::optional<std::string> ready = vigil.NextLine();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(IsReadyLine(*ready)) << *ready;
    for (int i = 1; i <= c.frames; ++i) {
      std::optional<std::string> line = vigil.NextLine();
      ASSERT_TRUE(line) << "decision " << i;
      EXPECT_EQ(*line, StartedDecision("t" + std::to_string(i), i));
    }
    EXPECT_EQ(SavedDecisions(state), c.saved);
  }
}

// shadow killed after the state's last save and started again from it: the
// host sends again the events after the state's last event ID; those the
// journal already holds are applied but not journalled twice, so the
// journal holds every event once and rebuilding it gives the live state.
TEST(Shadow, RestartAfterKillJournalsEachEventOnce) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  auto frames = [](int from, int to) {
    std::string body;
    for (int i = from; i <= to; ++i) {
      body += "id: " + std::to_string(i) + "\ndata: " + Started("t" + std::to_string(i)) + "\n\n";
    }
    return body;
  };
  Response held;
  held.pieces = {kOk + frames(1, 7)};
  held.hold_open = true;
  host.Add(held);
  host.Add({{kOk + frames(7, 9)}});  // resent from the state's last event ID, 6
  const std::string state = dir.File("state.json");
  const std::string journal = dir.File("j.jsonl");
  const std::vector<std::string> args = {"shadow",    host.path(), "--state",       state,
                                         "--journal", journal,     "--state-every", "3"};
  std::vector<std::string> shadow = {"shadow", "--socket"};
  shadow.insert(shadow.end(), args.begin() + 1, args.end());
  {
    LiveProcess first(VIGIL_BIN, shadow);
    std::optional<std::string> ready = first.NextLine();
    ASSERT_TRUE(ready && IsReadyLine(*ready));
    for (int i = 1; i <= 7; ++i) {
      std::optional<std::string> line = first.NextLine();
      ASSERT_TRUE(line) << "decision " << i;
      ASSERT_EQ(*line, StartedDecision("t" + std::to_string(i), i));
    }
  }  // killed with SIGKILL: the state holds 6 decisions, the journal 7
  ASSERT_EQ(SavedDecisions(state), 6);
  ASSERT_EQ(Lines(ReadFile(journal)).size(), 14u);

  ProcessResult r = Vigil(shadow);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(host.Requests().size(), 2u);
  EXPECT_EQ(host.Requests()[1], kHead + "Last-Event-ID: 6\r\n\r\n");
  auto live = nlohmann::json::parse(ReadFile(state));
  EXPECT_EQ(live["events"], 9);
  EXPECT_EQ(live["decisions"], 9);
  EXPECT_EQ(live["journal_records"], 18);

  ProcessResult v = Vigil({"journal", "--verify", journal});
  EXPECT_EQ(v.out, R"({"decisions":9,"events":9,"firstError":null,"records":18,"type":"journal","valid":true})"
                   "\n");
  const std::string rebuilt = dir.File("rebuilt.json");
  ASSERT_EQ(Vigil({"journal", "--rebuild", journal, "--state", rebuilt}).status, 0);
  auto again = nlohmann::json::parse(ReadFile(rebuilt));
  for (const char* key : {"events", "decisions", "seq", "episodes", "anomalies", "duplicate_effects"}) {
    EXPECT_EQ(again[key], live[key]) << key;
  }
}

// A state file that cannot be written ends the run with the save's text.
TEST(Shadow, StateWriteFailureEndsTheRun) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  host.Add({{kOk + "data: " + Started("t1") + "\n\n"}});
  const std::string state = dir.File("state.json");
  // A directory in the temporary file's place cannot be cleared away.
  ASSERT_EQ(::mkdir((state + ".tmp").c_str(), 0755), 0);
  WriteFile(state + ".tmp/keep", "x");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--state", state, "--state-every", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vigil: não consegui gravar " + state + ".tmp: File exists (os error 17)\n");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);  // the ready line; the decision came after the save
  EXPECT_TRUE(IsReadyLine(lines[0]));
}

TEST(Shadow, ChunkedStreamToOutFile) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  std::string body = "data: " + Started("t1") + "\r\n\r\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunks of 10 bytes, written in pieces that cut lines and sizes anywhere.
  for (size_t i = 0; i < body.size(); i += 10) {
    std::string part = body.substr(i, 10);
    char size[16];
    snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  host.Add({testing::Split(chunked, 5)});
  std::string out = dir.File("out.jsonl");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsReadyLine(Lines(r.out).at(0)));
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(ReadFile(out), StartedDecision("t1", 1) + "\n");
}

TEST(Shadow, ResumeFromWinsOverStateAndIsChecked) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  host.Add({{kOk}});
  std::string state = dir.File("state.json");
  WriteFile(state, R"({"state_version":2,"last_event_id":"7"})");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--state", state, "--resume-from", "42"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0], kHead + "Last-Event-ID: 42\r\n\r\n");

  ProcessResult evil = Vigil({"shadow", "--socket", host.path(), "--resume-from", "1\r\nX-Evil: yes"});
  EXPECT_EQ(evil.status, 1);
  EXPECT_TRUE(evil.err.starts_with("vigil: valor inválido para --resume-from: ")) << evil.err;
  EXPECT_EQ(host.Connections(), 1);
}

TEST(Shadow, ReconnectResumesAfterTheLastCompleteFrame) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  // The second frame is cut off by the dropped connection: its ID must be
  // asked for again, and its event must arrive whole the next time.
  host.Add({{kOk + "id: 1\ndata: " + Started("t1") + "\n\nid: 2\ndata: " + Started("t2").substr(0, 20)}});
  host.Add({{kOk, "id: 2\ndata: " + Started("t2") + "\n\n"}});
  std::string state = dir.File("state.json");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--state", state, "--reconnect", "--max-reconnects", "2",
                           "--max-backoff-ms", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = host.Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0], kHead + "\r\n");
  EXPECT_EQ(req[1], kHead + "Last-Event-ID: 1\r\n\r\n");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], StartedDecision("t1", 1));
  EXPECT_EQ(lines[3], StartedDecision("t2", 2));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(state))["last_event_id"], "2");
}

TEST(Shadow, ReconnectLimitAndRefusals) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  host.Add({{"HTTP/1.1 503 Service Unavailable\r\n\r\n"}});
  host.Add({{"HTTP/1.0 +200 OK\r\n\r\n"}});
  host.Add({{"HTTP/1.1 204 No Content\r\n\r\n"}});
  std::string state = dir.File("state.json");
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--state", state, "--reconnect", "--max-reconnects", "3",
                           "--max-backoff-ms", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(host.Connections(), 3);
  EXPECT_EQ(r.err,
            "vigil: o app recusou o stream (503)\n"
            "vigil: o app recusou o stream (204)\n"
            "vigil: reconnect esgotado: o app recusou o stream (204)\n");
  EXPECT_EQ(Lines(r.out).size(), 1u);  // the one accepted connection
  EXPECT_TRUE(std::filesystem::exists(state));

  // Without --reconnect the first refusal ends the command; the state is
  // still written.
  TempDir dir2;
  FakeHost once(dir2.File("h.sock"));
  once.Add({{"HTTP/1.1 503 x\r\n\r\n"}});
  ProcessResult single = Vigil({"shadow", "--socket", once.path(), "--state", dir2.File("s.json")});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, "vigil: o app recusou o stream (503)\n");
  EXPECT_TRUE(std::filesystem::exists(dir2.File("s.json")));
}

TEST(Shadow, ConnectionsThatEndNormallyUpToTheLimit) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  for (int i = 0; i < 5; ++i) host.Add({{kOk}});
  ProcessResult r = Vigil({"shadow", "--socket", host.path(), "--reconnect", "--max-backoff-ms", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(host.Connections(), 5);
  EXPECT_EQ(Lines(r.out).size(), 5u);
}

TEST(Shadow, RefusedSocketsAndBadBodies) {
  TempDir dir;
  std::string missing = dir.File("none.sock");
  ProcessResult r = Vigil({"shadow", "--socket", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vigil: socket " + missing + ": No such file or directory (os error 2)\n");

  // A socket file nobody listens on.
  std::string dead = dir.File("dead.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ProcessResult refused = Vigil({"shadow", "--socket", dead});
  ::close(fd);
  EXPECT_EQ(refused.err, "vigil: socket " + dead + ": Connection refused (os error 111)\n");

  FakeHost host(dir.File("h.sock"));
  host.Add({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ndata:\r\n1a ;x\r\n"}});
  host.Add({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ndata:\r\n1f"}});
  host.Add({{kOk + "data: " + std::string(9 << 20, 'x')}});
  ProcessResult bad =
      Vigil({"shadow", "--socket", host.path(), "--reconnect", "--max-reconnects", "3", "--max-backoff-ms", "10"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "vigil: chunked: tamanho inválido 1a \n"
            "vigil: chunked: EOF no tamanho do chunk\n"
            "vigil: linha SSE longa demais\n"
            "vigil: reconnect esgotado: linha SSE longa demais\n");
}

TEST(Shadow, HostThatClosesAtOnceGivesAText) {
  TempDir dir;
  FakeHost host(dir.File("h.sock"));
  Response gone;
  gone.close_at_once = true;
  for (int i = 0; i < 3; ++i) host.Add(gone);
  // Whether the request meets the closed socket (EPIPE) or the head read
  // finds the end: a message and status 1, never death by SIGPIPE.
  ProcessResult r =
      Vigil({"shadow", "--socket", host.path(), "--reconnect", "--max-reconnects", "3", "--max-backoff-ms", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).size(), 4u) << r.err;
  EXPECT_TRUE(Lines(r.err).back().starts_with("vigil: reconnect esgotado: ")) << r.err;
}

TEST(Shadow, ReaderThatGoesAwayGivesATextNotSigpipe) {
  TempDir dir;
  // Decision lines go to a pipe whose reader quits after one byte; far more
  // than a pipe holds is written, so a write must meet the closed pipe.
  FakeHost host(dir.File("h.sock"));
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "data: " + Started("t" + std::to_string(i)) + "\n\n";
  host.Add({{kOk + body}});
  auto s = kit::testing::RunProcess({"/bin/bash", "-c",
                                     std::string("'") + VIGIL_BIN + "' shadow --socket '" + host.path() + "' 2>'" +
                                         dir.File("err") + "' | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->out, "1\n");
  EXPECT_EQ(ReadFile(dir.File("err")), "vigil: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace vigil::cli
