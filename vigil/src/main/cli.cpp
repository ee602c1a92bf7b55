/*
 * Turns the program's arguments into one command run and an exit status. run_cli picks a handler
 * by the first argument and hands it the remaining ones; the handler reads its own options, does
 * its work and returns an Outcome, which run_cli alone turns into an error line and a status.
 * Replay and Shadow share the same preparation: output sink, optional journal, then a tracker
 * adjusted by the budget and evidence flags. Replay drives that tracker itself line by line, while
 * Shadow passes it to a host object fed by a stream session. The eval and gate commands read a
 * whole file, compute a document and write it at the end.
 */
#include "vigil/src/main/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "kit/format.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/summary.h"
#include "vigil/src/journal/journal.h"
#include "vigil/src/json/json.h"
#include "vigil/src/json/view.h"
#include "vigil/src/main/eval.h"
#include "vigil/src/main/gate.h"
#include "vigil/src/main/io.h"
#include "vigil/src/main/output.h"
#include "vigil/src/main/shadow.h"
#include "vigil/src/main/stream_session.h"
#include "vigil/src/state/state_file.h"

namespace vigil::cli {

namespace {

using engine::EpisodeTracker;
using journal::Journal;

// A failed command: its message, or none for the two silent exits.
struct Failure {
  std::optional<std::string> message;
};

// The outcome of a command: success, or a failure with or without message.
using Outcome = std::optional<Failure>;

// An Outcome that holds a value is a failure, and an empty one is success, the reverse of how
// optional often reads. Returning std::nullopt from a handler therefore means status 0.
Outcome Fail(const kit::Error& err) { return Failure{err.text()}; }
Outcome Fail(std::string text) { return Failure{std::move(text)}; }
// The Outcome here is filled and only its message is empty, so run_cli still returns 1 but prints
// nothing. A bare std::nullopt would report success instead.
Outcome Silent() { return Failure{std::nullopt}; }

// Like TRY, for the command flows: a failure becomes the command's outcome.
#define CHECK_OR_FAIL(expr)                                                                                       \
  ({                                                                                                              \
    auto&& check_result_ = (expr);                                                                                \
    if (::kit::result_detail::Failed(check_result_)) return Fail(::kit::result_detail::TakeError(check_result_)); \
    ::kit::result_detail::TakeValue(std::move(check_result_));                                                    \
  })

// The run's budget from the budget flags, when they give one; otherwise the
// tracker keeps its own (none when fresh, the loaded one from a state file).
void ApplyBudget(EpisodeTracker& t, const std::optional<engine::Budget>& budget) {
  // Flags that switch off every dimension, such as --budget-ms 0 alone, also arrive here as no
  // budget, so they do not clear one loaded from a state file.
  if (!budget) return;
  t.budget = budget;
  // The budget is replaced whole, not merged: with --budget-ci 3 alone, a time limit loaded from a
  // state file is dropped. budget_ms has to follow max_ms, so both are set together.
  t.budget_ms = budget->max_ms;
}

// A torn last record cut from the journal on open is said on standard error,
// once; the command goes on.
void ReportRepair(const std::optional<Journal>& jr) {
  if (jr && jr->repair_note()) WriteStderrLine("vigil: " + *jr->repair_note());
}

// ---- replay ---------------------------------------------------------------

// The longest input line replay reads (its line feed included): eight times
// the largest event the live stream carries, so no real event comes near it.
constexpr size_t kMaxReplayLine = size_t{64} << 20;

Outcome Replay(const Args& args) {
  auto input = OptionValue(args, "--input");
  // Checked before the sink is opened, so a command that lacks --input does not create the file
  // named by --out.
  if (!input) return Fail("replay exige --input FILE");
  OutputSink sink = CHECK_OR_FAIL(OutputSink::Open(args));
  std::optional<Journal> jr = CHECK_OR_FAIL(journal::open_journal(args));
  ReportRepair(jr);
  int fd = ::open(input->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(kit::Sprintf("não consegui abrir %s: %s", *input, engine::os_error_text(errno)));
  // Closes the descriptor on each return below, including those hidden inside CHECK_OR_FAIL. It is
  // declared before the source and the reader, so it is destroyed after them.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  EpisodeTracker tracker = engine::new_tracker();
  ApplyBudget(tracker, CHECK_OR_FAIL(parse_budget_flags(args)));
  tracker.require_evidence = HasFlag(args, "--require-evidence");
  tracker.enforce_budget = HasFlag(args, "--enforce-budget");
  tracker.worker_version = OptionValue(args, "--worker-version");

  // A steady clock, so a change of the system time cannot distort the figure. The span covers the
  // reading loop and the final flush, not the opening of the files.
  const auto start = std::chrono::steady_clock::now();
  uint64_t invalid = 0;
  FdSource source(fd);
  BufferedReader reader(&source);
  std::string line;
  std::string scratch;
  json::EventReader event_reader;
  static const kit::Error kLineTooLong =
      kit::NewError(kit::Sprintf("linha de entrada maior que %d bytes", kMaxReplayLine));
  for (;;) {
    line.clear();
    size_t n = CHECK_OR_FAIL(reader.ReadLine(line, kMaxReplayLine, kLineTooLong));
    // Zero means the end of the input. A blank line still carries its line feed and so counts at
    // least 1, and a last line without a line feed is processed like the others.
    if (n == 0) break;
    // One line feed and then at most one carriage return are removed, so "[]\r\n" becomes "[]". A
    // carriage return at the very end of a file with no line feed stays in the text.
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    // A line that starts with a visible ASCII character is not blank.
    const auto lead = static_cast<unsigned char>(line.empty() ? 0 : line[0]);
    // The range test spares most event lines, which start with "{", the call to trim_space. An
    // empty line has lead 0 and "  \t" has lead 0x20, so both go on to the trim, come out empty
    // and are skipped without counting as invalid.
    if ((lead <= 0x20 || lead >= 0x7F) && engine::trim_space(line).empty()) continue;
    auto event = event_reader.read_in_place(line);
    if (!event.ok()) {
      // Only text that does not parse is counted here, and the run goes on. "{" adds one, while
      // "[]" is valid JSON and continues to the journal and the engine.
      ++invalid;
      continue;
    }
    // The event is journalled before it is applied. The journal's writer
    // finds the members the engine reads in the same pass as its own.
    engine::EventMembers members;
    if (jr) {
      if (kit::Error err = journal::append_event_record(*jr, *event, members)) return Fail(err);
      // Counts event and decision records alike: three events that lead to two decisions give 5.
      // Shadow compares this same counter with the journal's length, so it must go up once for
      // each record appended.
      ++tracker.journal_records;
    }
    // members is filled only by append_event_record, so it may be used only when there is a
    // journal; otherwise the engine gets the parsed event itself.
    std::optional<engine::Decision> decision =
        jr ? engine::apply_event(tracker, members) : engine::apply_event(tracker, *event);
    if (decision) {
      // One compact text serves the journal record and the output line. The
      // scratch room only grows, so it is not cleared again for each one.
      // The line feed follows the text in the same room.
      const size_t room = decision->bound() + 1;
      // Resizing can move the buffer, so data() is taken only after it. The extra byte in room is
      // for the line feed, which put does not write.
      if (scratch.size() < room) scratch.resize(room);
      char* const end = decision->put(scratch.data());
      *end = '\n';
      // The view leaves out the line feed, because the journal takes the bare text. The sink
      // further down gets the same bytes plus one, which takes in the line feed.
      const std::string_view text(scratch.data(), static_cast<size_t>(end - scratch.data()));
      if (jr) {
        // The journal comes before the output, so when this append fails the decision is not
        // written to the sink either.
        if (kit::Error err = journal::append_record_text(*jr, journal::kDecisionKind, decision->at, text)) {
          return Fail(err);
        }
        ++tracker.journal_records;
      }
      if (kit::Error err = sink.WriteEndedLine(std::string_view(text.data(), text.size() + 1))) {
        return Fail(err);
      }
    }
  }
  // The summary goes to standard output without passing through the sink. Flushing first keeps the
  // decision lines ahead of it when both go to the same place.
  if (kit::Error err = sink.Flush()) return Fail(err);

  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast cuts to whole milliseconds, so a run of 0.9 ms is reported as 0. The rate below must
  // therefore cope with a zero time.
  const double wall_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  json::Value summary = engine::build_summary(tracker);
  summary["type"] = "summary";
  summary["invalid"] = invalid;
  summary["wallMs"] = wall_ms;
  const double events = static_cast<double>(tracker.events == 0 ? 1 : tracker.events);
  // The divisor is at least one millisecond, which avoids a division by zero. Three events in 250
  // ms give 3 / 0.25 = 12; an empty input taking 0 ms counts as one event and gives about 1000.
  summary["eventsPerSecond"] = events / std::max(wall_ms / 1000.0, 0.001);
  if (kit::Error err = WriteStdoutLine(json::write(summary))) return Fail(err);
  return std::nullopt;
}

// ---- shadow ---------------------------------------------------------------

Outcome Shadow(const Args& args) {
  auto socket = OptionValue(args, "--socket");
  if (!socket) return Fail("shadow exige --socket PATH");
  OutputSink sink = CHECK_OR_FAIL(OutputSink::Open(args));
  std::optional<std::string> state_path = OptionValue(args, "--state");
  uint64_t state_every = 100;
  // Unlike the budget flags, a value that does not read is no error here: "x" falls back to 100.
  // "+2" reads as 2, and 0 is passed on as 0.
  if (auto v = OptionValue(args, "--state-every")) state_every = ParseU64(*v).value_or(100);
  std::optional<Journal> jr = CHECK_OR_FAIL(journal::open_journal(args));
  ReportRepair(jr);
  EpisodeTracker tracker = state_path ? CHECK_OR_FAIL(state::load_state(*state_path)) : engine::new_tracker();

  // The flags are applied after the state is loaded, so that they win over what it holds.
  ApplyBudget(tracker, CHECK_OR_FAIL(parse_budget_flags(args)));
  // Set only when the flag is present. Assigning HasFlag directly, as Replay does with its fresh
  // tracker, would switch off a setting restored from the state file.
  if (HasFlag(args, "--require-evidence")) tracker.require_evidence = true;
  if (HasFlag(args, "--enforce-budget")) tracker.enforce_budget = true;
  if (auto v = OptionValue(args, "--worker-version")) tracker.worker_version = *v;
  if (auto v = OptionValue(args, "--resume-from")) {
    // The ID goes into a request header: a line break or NUL there would
    // forge the request, so such a value is refused.
    if (!IsSendableEventId(*v)) return Fail(kit::Sprintf("valor inválido para --resume-from: %q", *v));
    // Replaces the ID loaded from the state: with "7" saved and --resume-from 42, the first
    // request asks for the events after 42.
    tracker.last_event_id = *v;
  }

  // The host is given pointers to the tracker, the sink and the journal. They are declared above
  // it and so outlive it; keep that order.
  ShadowHost host(&tracker, &sink, jr ? &*jr : nullptr, state_path, state_every);
  // The journal can be ahead of the last saved state after a crash. With 14 records in the file
  // and 12 counted in the state, the host gets the records past those 12, so that events sent
  // again are applied but not journalled twice.
  if (jr && state_path && jr->record_count() > tracker.journal_records) {
    host.ResumeJournal(CHECK_OR_FAIL(journal::records_from(jr->path(), tracker.journal_records)));
  }
  StreamSession session(*socket, ReconnectSettings::FromArgs(args), &host);
  if (kit::Error err = session.Run()) return Fail(err);
  return std::nullopt;
}

// ---- journal --------------------------------------------------------------

Outcome JournalCommand(const Args& args) {
  // --verify wins when both modes are given, and --rebuild is then ignored.
  if (auto verify = OptionValue(args, "--verify")) {
    journal::JournalReport report = CHECK_OR_FAIL(journal::verify_journal_file(*verify));
    if (kit::Error err = WriteStdoutLine(json::write(journal::report_json(report)))) return Fail(err);
    // The report already printed says what is wrong, so the failure adds only the exit status.
    if (!report.valid) return Silent();
    return std::nullopt;
  }
  auto rebuild = OptionValue(args, "--rebuild");
  if (!rebuild) return Fail("journal exige --verify FILE ou --rebuild FILE --state STATE.json");
  auto state_path = OptionValue(args, "--state");
  if (!state_path) return Fail("journal --rebuild exige --state STATE.json");
  journal::RebuildSettings settings;
  // Read before the rebuild starts, so a bad budget value ends the command without writing the
  // state file.
  if (auto budget = CHECK_OR_FAIL(parse_budget_flags(args))) {
    settings.budget = budget;
    settings.budget_ms = budget->max_ms;
  }
  settings.require_evidence = HasFlag(args, "--require-evidence");
  settings.enforce_budget = HasFlag(args, "--enforce-budget");
  settings.worker_version = OptionValue(args, "--worker-version");
  uint64_t applied = CHECK_OR_FAIL(journal::rebuild_state(*rebuild, *state_path, settings));
  json::Value line = json::Value::object();
  line["events"] = applied;
  line["state"] = *state_path;
  line["type"] = "rebuilt";
  if (kit::Error err = WriteStdoutLine(json::write(line))) return Fail(err);
  return std::nullopt;
}

// ---- eval and gate --------------------------------------------------------

kit::Result<std::string> ReadInput(const std::string& path) {
  auto text = ReadWholeFile(path);
  // Adds the path, which the reader's own text lacks. The same prefix covers other failures too,
  // such as a file over the size limit.
  if (!text.ok()) return kit::Errorf("não consegui abrir %s: %s", path, text.error().text());
  return std::move(*text);
}

// Writes the text as it is and adds no line feed. Callers build the whole document first, so a
// failure in reading or parsing leaves an existing --out file untouched.
kit::Error WriteDocument(const Args& args, const std::string& text) {
  if (auto out = OptionValue(args, "--out")) return WriteWholeFile(*out, text);
  return WriteAll(STDOUT_FILENO, text);
}

Outcome Eval(const Args& args) {
  auto input = OptionValue(args, "--input");
  if (!input) return Fail("eval exige --input CASES.jsonl");
  std::string text = CHECK_OR_FAIL(ReadInput(*input));
  std::vector<EvalCase> cases = CHECK_OR_FAIL(load_cases(text));
  Baseline baseline;
  if (auto path = OptionValue(args, "--baseline")) {
    std::string btext = CHECK_OR_FAIL(ReadInput(*path));
    baseline = CHECK_OR_FAIL(load_baseline(btext));
  }
  EvalReport report = compare_cases(cases, baseline);
  if (kit::Error err = WriteDocument(args, report_text(report))) return Fail(err);
  // Tested after the report is written, so the report is there even when the status is 1. Cases
  // labelled as slipped are not regressions and do not fail the command.
  if (HasFlag(args, "--fail-on-regression") && !report.regressions.empty()) return Silent();
  return std::nullopt;
}

Outcome Gate(const Args& args) {
  auto input = OptionValue(args, "--input");
  if (!input) return Fail("gate exige --input PLAN.json");
  std::string text = CHECK_OR_FAIL(ReadInput(*input));
  auto plan = read_plan(text);
  if (!plan.ok()) return Fail(kit::Sprintf("plano inválido em %s: %s", *input, plan.error().text()));
  // A refused plan is still a success: "{}" yields approved false with status 0. Scripts must read
  // the decision, not the exit status.
  if (kit::Error err = WriteDocument(args, decision_text(check_plan(*plan)))) return Fail(err);
  return std::nullopt;
}

}  // namespace

std::string usage_text() {
  return "uso: vigil <comando> [opções]\n"
         "\n"
         "comandos:\n"
         "replay --input FILE [--out FILE] [--journal FILE] [--require-evidence] [--enforce-budget] "
         "[--worker-version V]\n"
         "shadow --socket PATH [--out FILE] [--state FILE] [--state-every N] [--journal FILE] "
         "[--require-evidence]\n"
         "[--enforce-budget] [--worker-version V] [--reconnect] [--max-reconnects N] [--max-backoff-ms N] "
         "[--resume-from ID]\n"
         "eval --input CASES.jsonl [--baseline BASELINE.json] [--out REPORT.json] [--fail-on-regression]\n"
         "gate --input PLAN.json [--out DECISION.json]\n"
         "journal --verify FILE | --rebuild FILE --state STATE.json [--require-evidence] [--enforce-budget] "
         "[--worker-version V]\n"
         "--version\n"
         "\n"
         "orçamento: --budget-ms N --budget-cost N --budget-ci N --budget-fix N --budget-tokens N "
         "--budget-context N\n"
         "valores <= 0 desligam a dimensão, como no contrato antigo\n"
         "--enforce-budget transforma estouro num finish de sucesso em blocked\n"
         "decisão: action = none|block|cancel e commandId = \"<taskId>:<seq>\"\n";
}

// The flags are examined in the fixed order below, not in command-line order. With "--budget-ci y
// --budget-ms x" the error therefore names --budget-ms.
kit::Result<std::optional<engine::Budget>> parse_budget_flags(const Args& args) {
  auto invalid = [](std::string_view flag, const std::string& value) {
    return kit::Errorf("valor inválido para %s: %s", flag, value);
  };
  engine::Budget b;
  if (auto v = OptionValue(args, "--budget-ms")) {
    auto n = ParseI64(*v);
    if (!n) return invalid("--budget-ms", *v);
    // Zero and negative numbers are valid input that leaves the dimension off; only text that is
    // not a number is an error.
    if (*n > 0) b.max_ms = *n;
  }
  if (auto v = OptionValue(args, "--budget-cost")) {
    auto n = ParseF64(*v);
    if (!n) return invalid("--budget-cost", *v);
    if (*n > 0) b.max_cost_usd = *n;  // false for NaN
  }
  // Pairs a flag with the Budget member it fills, so one loop serves the four unsigned limits.
  struct Counting {
    std::string_view flag;
    std::optional<uint64_t> engine::Budget::*field;
  };
  const Counting counting[] = {
      {"--budget-ci", &engine::Budget::max_ci_runs},
      {"--budget-fix", &engine::Budget::max_fix_attempts},
      {"--budget-tokens", &engine::Budget::max_tokens},
      {"--budget-context", &engine::Budget::max_context_bytes},
  };
  for (const Counting& c : counting) {
    auto v = OptionValue(args, c.flag);
    if (!v) continue;
    auto n = ParseU64(*v);
    if (!n) return invalid(c.flag, *v);
    // Only 0 switches these dimensions off. A negative count does not read as unsigned, so
    // --budget-ci -1 is an error while --budget-cost -1 is accepted.
    if (*n != 0) b.*c.field = *n;
  }
  // A budget equal to the default one has no active limit and is reported as none, which
  // ApplyBudget takes as "leave the tracker alone".
  if (b == engine::Budget{}) return std::optional<engine::Budget>();
  return std::optional<engine::Budget>(b);
}

int run_cli(const std::vector<std::string>& argv) {
  // No arguments at all count as a request for help, with status 0. This test must come first,
  // since argv[0] is read right after it.
  if (argv.empty() || argv[0] == "-h" || argv[0] == "--help") {
    (void)WriteAll(STDOUT_FILENO, usage_text());
    return 0;
  }
  const std::string& command = argv[0];
  if (command == "-V" || command == "--version") {
    if (kit::Error err = WriteStdoutLine(kit::Sprintf("vigil %s", kVersion))) {
      WriteStderrLine("vigil: " + err.text());
      return 1;
    }
    return 0;
  }
  const Args args(argv.begin() + 1, argv.end());
  Outcome outcome;
  if (command == "replay") {
    outcome = Replay(args);
  } else if (command == "shadow") {
    outcome = Shadow(args);
  } else if (command == "journal") {
    outcome = JournalCommand(args);
  } else if (command == "eval") {
    outcome = Eval(args);
  } else if (command == "gate") {
    outcome = Gate(args);
  } else {
    outcome = Fail("comando desconhecido: " + command);
  }
  if (!outcome) return 0;
  if (outcome->message) WriteStderrLine("vigil: " + *outcome->message);
  return 1;
}

}  // namespace vigil::cli
