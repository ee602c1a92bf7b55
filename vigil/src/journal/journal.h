// vigil's journal: an append-only file of JSON lines, each record chained to
// the one before it by a 64-bit FNV-1a hash over its seq, kind, previous hash
// and payload (see journal_format.md).
//
// A `Journal` is the open journal of one command run: it continues the chain
// found in the file and appends one record per call with a single write.
// Opening checks the whole chain, line by line, before anything is appended:
// a journal that does not check is refused as it is, except for a final
// fragment without its line feed (the record a process was writing when it
// died), which is cut away when every record before it is whole.
// A write that fails part-way is cut back to the last whole record, so the
// next append never continues a fragment; when even that fails the journal
// refuses further appends.
//
// A Journal is used by one thread; it is movable, not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/result.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/json.h"
#include "vigil/src/json/view.h"

namespace vigil::journal {

// Nesting allowed in a journal line: one level more than an event, because a
// record wraps the event's payload.
inline constexpr int kRecordMaxDepth = json::kMaxDepth + 1;

// The longest journal line read back: twice the longest input line replay
// reads, room for an event's record and more. A longer line is unreadable.
inline constexpr size_t kMaxLineBytes = size_t{128} << 20;

struct JournalRecord {
  uint64_t seq = 0;
  std::string at;
  std::string kind;
  std::string hash;
  std::string prev_hash;  // "prevHash"
  json::Value payload;
  bool operator==(const JournalRecord&) const = default;
};

struct JournalReport {
  uint64_t records = 0;
  uint64_t events = 0;
  uint64_t decisions = 0;
  bool valid = true;
  std::optional<std::string> first_error;
  std::optional<JournalRecord> last_record;
};

// A record's kind as the line writer takes it: its text and, for the
// journal's own kinds, that text already quoted (there is nothing in them
// to escape). A kind made from any other text has no quoted form and is
// written through the escaping writer.
struct RecordKind {
  constexpr RecordKind(std::string_view name_text, std::string_view quoted_text)
      : name(name_text), quoted(quoted_text) {}
  RecordKind(std::string_view name_text) : name(name_text) {}    // NOLINT: any text is a kind
  RecordKind(const char* name_text) : name(name_text) {}         // NOLINT
  RecordKind(const std::string& name_text) : name(name_text) {}  // NOLINT
  std::string_view name;
  std::string_view quoted;  // empty: written with its escapes
};
inline constexpr RecordKind kEventKind{"event", "\"event\""};
inline constexpr RecordKind kDecisionKind{"decision", "\"decision\""};

// A text in a journal line being assembled: its place in the line and its
// size.
struct WrittenText {
  size_t pos;
  size_t size;
};

// The texts of event payloads around their values, by the members found
// (journal.cpp).
struct PayloadPlans;
struct PlanCounts;

class Journal {
 public:
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  const std::string& path() const { return path_; }
  uint64_t last_seq() const { return last_seq_; }
  const std::string& last_hash() const { return last_hash_; }
  // Records found when opened plus those appended since.
  uint64_t record_count() const { return record_count_; }
  // When open cut away a torn last record, the line that says so (for
  // standard error); otherwise none.
  const std::optional<std::string>& repair_note() const { return repair_note_; }

  // Opens `path` directly (the work of open_journal after it found the
  // path); `clock` gives the time of records whose payload has none.
  static kit::Result<Journal> open(const std::string& path, std::shared_ptr<kit::Clock> clock = kit::RealClock());

 private:
  Journal() = default;
  friend kit::Error append_record(Journal& journal, RecordKind kind, const json::Value& payload);
  friend kit::Error append_event_record(Journal& journal, json::View event, engine::EventMembers& members);
  friend kit::Error append_record_text(Journal& journal, RecordKind kind, std::optional<std::string_view> at,
                                       std::string_view payload_text);
  friend PlanCounts plan_counts(const Journal& journal);
  // Appends the record whose payload text is `payload`; `at` is the
  // payload's "at" text, if it has one.
  // append_text, begin_line, finish_line and write_lines are inline, defined
  // in journal.cpp, the only place they are called from.
  inline kit::Error append_text(RecordKind kind, std::optional<std::string_view> at, std::string_view payload);
  // The line of the next record is assembled in line_ in three steps:
  // begin_line writes everything up to the payload (room is kept for the
  // hash) and yields where the hash goes; the caller writes the payload
  // after it and hashes it where it lies in the line; finish_line fills in
  // the hash, closes the line and writes it.
  struct LineStart {
    size_t hash_pos;
    // Where the record's time lies in the line (its compact text, quotes
    // included) when it is the `at` given, not the clock's.
    std::optional<WrittenText> given_at;
  };
  // `plain_at`: the given time holds no byte the compact form escapes, so
  // it is copied between quotes without the check; it is then kept in
  // plain_at_, and a later time equal to it byte for byte (a decision's,
  // which is its event's) is copied the same way.
  // `room`: bytes kept past the head, for the caller to write there
  // without taking room again.
  inline LineStart begin_line(RecordKind kind, std::optional<std::string_view> at, bool plain_at = false,
                              size_t room = 0);
  inline kit::Error finish_line(size_t hash_pos, std::string_view hash);
  // The clock's time for a record, in clock_time_.
  [[gnu::noinline]] std::string_view clock_now();
  // Writes whole lines, cutting a partial write back to good_size_.
  inline kit::Error write_lines(std::string_view lines);

  std::string path_;
  int fd_ = -1;
  uint64_t last_seq_ = 0;
  std::string last_hash_;
  uint64_t record_count_ = 0;
  // Size of the file up to the end of the last whole record.
  uint64_t good_size_ = 0;
  // The file ends without a line feed: the next line must start on its own.
  bool needs_newline_ = false;
  // A failed write could not be undone; appending further would corrupt.
  bool broken_ = false;
  int broken_errno_ = 0;
  std::optional<std::string> repair_note_;
  std::shared_ptr<kit::Clock> clock_;
  // Scratch space of append: the line being assembled.
  json::TextBuffer line_;
  // The decimal digits of next_seq_, counted up in place as records are
  // appended instead of formatted anew for each; begin_line makes them
  // again whenever next_seq_ is not last_seq_ + 1 (a journal just opened
  // or moved).
  uint64_t next_seq_ = 0;
  size_t next_seq_size_ = 0;
  char next_seq_digits_[24] = {};
  // The last time given with plain_at (its bytes, of 16 to 32), or none
  // (size 0). Only a time with plain_at enters it, one from an event
  // document without a backslash, so whatever it holds has nothing to
  // escape, and neither has a time equal to it. So it may be stale (after
  // events that were not plain, decisions, the clock's times, a failed
  // write, or a move, which leaves the journal moved into with its own)
  // without harm.
  char plain_at_[32] = {};
  size_t plain_at_size_ = 0;
  std::string clock_time_;
  // Made on the first event record.
  std::unique_ptr<PayloadPlans> plans_;
};

// For tests: the payload plans a journal holds (one for each combination of
// members met, while it keeps its slot), the objects folded into them, and
// the times a plan was made again after the folded objects missed. Reads
// the plans only; appending keeps only the count of remakes for it, on the
// rebuild path.
struct PlanCounts {
  size_t plans = 0;
  size_t folded = 0;
  size_t remade = 0;
};
PlanCounts plan_counts(const Journal& journal);

// The journal named by "--journal FILE" in `args`, or none when the option is
// absent (or has no value).
kit::Result<std::optional<Journal>> open_journal(std::span<const std::string> args,
                                                 std::shared_ptr<kit::Clock> clock = kit::RealClock());

// Appends an "event" record with the cut-down copy of the task event.
kit::Error append_event_record(Journal& journal, json::View event);
// The same, also yielding the members of the event engine::apply_event
// reads: the payload's are picked from them, so the event's objects are
// passed over once for both (valid as long as `event` is). On a refused
// append (broken or closed journal) `members` is left as it was; after a
// failed write it may hold the event's members.
kit::Error append_event_record(Journal& journal, json::View event, engine::EventMembers& members);

// Appends one record of `kind` with `payload`.
kit::Error append_record(Journal& journal, RecordKind kind, const json::Value& payload);
// The same, for a caller that already holds the payload's compact text
// (a decision's, say) and its "at" text, if it has one that is a string.
kit::Error append_record_text(Journal& journal, RecordKind kind, std::optional<std::string_view> at,
                              std::string_view payload_text);

// The payload append_event_record journals for `event`.
json::Value event_payload(const json::Value& event);
// Its compact text, appended to `out` (the same bytes as writing
// event_payload(event), without building it).
void write_event_payload(std::string& out, json::View event);

// 16 lower-case hex digits of FNV-1a over "seq|kind|prev|<compact payload>".
std::string chain_hash(uint64_t seq, std::string_view kind, std::string_view prev_hash, const json::Value& payload);

// The compact line (with its "\n") of a record.
std::string record_line(const JournalRecord& record);

// The whole file; a missing file reads as the empty text. The commands read
// a journal line by line instead (verify_journal_file, rebuild_state).
kit::Result<std::string> read_journal_file(const std::string& path);

// A record as its kind and the compact text of its payload.
struct RecordText {
  std::string kind;
  std::string payload;
};

// The records of the valid journal at `path` from the one at index `first`
// (0 for the first record) on; none when it holds no more.
kit::Result<std::vector<RecordText>> records_from(const std::string& path, uint64_t first);

// Checks a journal's text; never fails.
JournalReport verify_journal_text(std::string_view text);

// One trimmed line as a record.
kit::Result<JournalRecord> parse_journal_record(std::string_view line);

// The check of verify_journal_text over the file at `path`, read line by line
// (lines of at most kMaxLineBytes are held), without the last record. What is
// not a regular file is refused; text that is not UTF-8 is a read error,
// a last line torn inside a character too (longer lines included).
kit::Result<JournalReport> verify_journal_file(const std::string& path);

// The report as the command "journal --verify" prints it: {"type":"journal",
// "records", "events", "decisions", "valid", "firstError"}.
json::Value report_json(const JournalReport& report);

// Settings of the rebuilt tracker.
struct RebuildSettings {
  std::optional<engine::Budget> budget;
  std::optional<int64_t> budget_ms;
  bool require_evidence = false;
  bool enforce_budget = false;
  std::optional<std::string> worker_version;
};

// Replays the journal's events into a fresh tracker and saves it at
// `state_path`; yields the number of event records applied. One pass, line
// by line, checks the chain and applies the events; nothing is saved unless
// the whole journal checked.
kit::Result<uint64_t> rebuild_state(const std::string& journal_path, const std::string& state_path,
                                    const RebuildSettings& settings);

}  // namespace vigil::journal
