#include "vigil/src/journal/journal.h"

#include <cassert>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/format.h"
#include "kit/io.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/input_file.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/json/tree.h"
#include "vigil/src/state/state_file.h"

namespace vigil::journal {

namespace {

using json::Node;
using json::Value;
using namespace std::string_view_literals;

// Calls `fn(line_number, line)` for every line of `text`, split at "\n" with
// a trailing "\r" removed; no empty last line after a final "\n".
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(++number, line)) return;
  }
}

// The record's time: the payload's own "at" (given here) when it is a text
// with something besides white space, else the clock's.
std::string record_time(std::optional<std::string_view> at, kit::Clock& clock) {
  if (at && engine::has_non_space(*at)) return std::string(*at);
  kit::Time now = clock.Now();
  if (now.UnixMilli() < 0) return "1970-01-01T00:00:00.000Z";
  const kit::Time::Civil c = now.UTC().ToCivil();
  return kit::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute, c.second,
                      now.Nanosecond() / 1000000);
}

// FNV-1a, 64 bits, continued over `bytes`. Each byte depends on the one
// before, so the loop only takes eight at a time to spend fewer
// instructions on counting.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
uint64_t fnv(uint64_t h, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    h = (h ^ p[0]) * kFnvPrime;
    h = (h ^ p[1]) * kFnvPrime;
    h = (h ^ p[2]) * kFnvPrime;
    h = (h ^ p[3]) * kFnvPrime;
    h = (h ^ p[4]) * kFnvPrime;
    h = (h ^ p[5]) * kFnvPrime;
    h = (h ^ p[6]) * kFnvPrime;
    h = (h ^ p[7]) * kFnvPrime;
  }
  for (; n > 0; --n, ++p) h = (h ^ *p) * kFnvPrime;
  return h;
}

// The two lower-case hex digits of every byte.
struct HexPairs {
  char digits[256][2];
  constexpr HexPairs() : digits() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      digits[b][0] = kHex[b >> 4];
      digits[b][1] = kHex[b & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

// Copies n <= 16 bytes with a few moves of fixed size instead of a call
// (the journal's kinds and hashes are that short); yields the end.
[[gnu::always_inline]] inline char* put_short(char* p, const char* s, size_t n) {
  assert(n <= 16);
  if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = s[i];
  }
  return p + n;
}

// A chain hash's 16 hex digits, without a heap allocation.
struct Hex16 {
  char digits[16];
  std::string_view view() const { return std::string_view(digits, sizeof digits); }
};

// The chain hash of one record: FNV-1a over "seq|kind|prev|" and then the
// payload's compact text.
class ChainHash {
 public:
  ChainHash(uint64_t seq, std::string_view kind, std::string_view prev_hash) {
    char digits[24] = {};
    const char* end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
    start(digits, static_cast<size_t>(end - digits), kind, prev_hash);
  }
  // The same for a seq already written out in decimal: the first
  // `seq_size` bytes of `digits` (as the journal keeps the next record's
  // seq).
  [[gnu::always_inline]] ChainHash(const char (&digits)[24], size_t seq_size, std::string_view kind,
                                   std::string_view prev_hash) {
    start(digits, seq_size, kind, prev_hash);
  }
  void add(std::string_view bytes) { h_ = fnv(h_, bytes); }

  Hex16 hex() const {
    uint64_t h = h_;
    Hex16 out;
    for (int i = 7; i >= 0; --i) {
      std::memcpy(out.digits + 2 * i, kHexPairs.digits[h & 0xFF], 2);
      h >>= 8;
    }
    return out;
  }

 private:
  // The one builder of the hashed head, for the records appended and the
  // records checked alike. With a kind and a previous hash of at most 16
  // bytes each (as the journal's own are) the head is put together with
  // moves of fixed size (the digits' whole room of 24 bytes, then the kind
  // and the hash over it) and hashed in one piece, inlined where the
  // journal appends (a call there would cost what the moves save); longer
  // ones take start_long.
  [[gnu::always_inline]] void start(const char (&digits)[24], size_t seq_size, std::string_view kind,
                                    std::string_view prev_hash) {
    assert(seq_size <= sizeof digits);
    if (kind.size() > 16 || prev_hash.size() > 16) {
      start_long(std::string_view(digits, seq_size), kind, prev_hash);
      return;
    }
    char head[24 + 16 + 16 + 3];
    std::memcpy(head, digits, sizeof digits);
    char* p = head + seq_size;
    *p++ = '|';
    p = put_short(p, kind.data(), kind.size());
    *p++ = '|';
    p = put_short(p, prev_hash.data(), prev_hash.size());
    *p++ = '|';
    h_ = fnv(kFnvBasis, std::string_view(head, static_cast<size_t>(p - head)));
  }
  // The head of a longer kind or hash: in one piece through memcpy while it
  // fits in a small buffer, in parts past that.
  void start_long(std::string_view seq, std::string_view kind, std::string_view prev_hash) {
    char head[96];
    if (seq.size() + kind.size() + prev_hash.size() <= sizeof head - 3) {
      char* p = head;
      std::memcpy(p, seq.data(), seq.size());
      p += seq.size();
      *p++ = '|';
      std::memcpy(p, kind.data(), kind.size());
      p += kind.size();
      *p++ = '|';
      std::memcpy(p, prev_hash.data(), prev_hash.size());
      p += prev_hash.size();
      *p++ = '|';
      h_ = fnv(kFnvBasis, std::string_view(head, static_cast<size_t>(p - head)));
      return;
    }
    h_ = fnv(kFnvBasis, seq);
    h_ = fnv(h_, "|");
    h_ = fnv(h_, kind);
    h_ = fnv(h_, "|");
    h_ = fnv(h_, prev_hash);
    h_ = fnv(h_, "|");
  }

  uint64_t h_ = kFnvBasis;
};

Hex16 hash_hex(uint64_t seq, std::string_view kind, std::string_view prev_hash, std::string_view payload_text) {
  ChainHash hash(seq, kind, prev_hash);
  hash.add(payload_text);
  return hash.hex();
}

std::string hash_of(uint64_t seq, std::string_view kind, std::string_view prev_hash, std::string_view payload_text) {
  return std::string(hash_hex(seq, kind, prev_hash, payload_text).view());
}

// The keys an event payload keeps, each list in byte order (the order in
// which they are written).
constexpr std::string_view kKeptTaskKeys[] = {"agent",     "approval",   "budget",   "durationMs",  "effect",
                                              "effectKey", "episodeKey", "evidence", "nudgeId",     "patchHash",
                                              "phase",     "repo",       "source",   "startCommit", "task",
                                              "ticketId",  "timing",     "usage",    "wait"};
// `"key":` for a listed key (a plain name, with nothing to escape), kept
// in room of a fixed size so that it is copied whole with a few stores.
struct QuotedKey {
  static constexpr size_t kRoom = 24;
  char text[kRoom];
  size_t size;
  void put(json::TextBuffer& out) const {
    char* p = out.reserve(kRoom);
    std::memcpy(p, text, kRoom);
    out.commit(p + size);
  }
};
// The quoted keys of a list, made while building: a key too long for the
// room stops the build (std::abort cannot run in a constant expression).
template <size_t N>
consteval std::array<QuotedKey, N> quote_keys(const std::string_view (&keys)[N]) {
  std::array<QuotedKey, N> quoted{};
  for (size_t i = 0; i < N; ++i) {
    const std::string_view key = keys[i];
    if (key.size() + 3 > QuotedKey::kRoom) std::abort();
    char* text = quoted[i].text;
    text[0] = '"';
    for (size_t k = 0; k < key.size(); ++k) text[k + 1] = key[k];
    text[key.size() + 1] = '"';
    text[key.size() + 2] = ':';
    quoted[i].size = key.size() + 3;
  }
  return quoted;
}

constexpr std::string_view kKeptNestedKeys[] = {"agentId",     "createdAt", "episodeKey", "id",       "repo",
                                                "startCommit", "status",    "ticketId",   "updatedAt"};

// Writes the members of `obj` (an object, or anything else for none) whose
// keys are listed, in byte order (the order of `keys`), a repeated key once
// with its later value. `special` writes the value of a listed key itself
// when it returns true. Keep in step with the tape's write_listed below.
template <size_t N, class Special>
void write_listed(json::TextBuffer& out, json::View obj, const json::KeySet& keys,
                  const std::array<QuotedKey, N>& quoted, Special special) {
  static_assert(N <= 64);
  assert(keys.size() == N);
  out.push_back('{');
  std::array<json::View, N> values;  // only the found ones are read
  bool first = true;
  for (uint64_t found = obj.find(keys, values.data()); found != 0; found &= found - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(found));
    if (!first) out.push_back(',');
    first = false;
    quoted[i].put(out);
    if (!special(keys.keys()[i], values[i])) values[i].put(out);
  }
  out.push_back('}');
}

// Copies the listed keys of `from`, when it is an object, into `to`.
void copy_keys(const Value* from, Value& to, std::initializer_list<const char*> keys) {
  if (from == nullptr || !from->is_object()) return;
  for (const char* k : keys) {
    if (const Value* v = json::member(*from, k)) to[k] = *v;
  }
}

kit::Error write_error(int err) {
  return kit::Errorf("não consegui escrever no journal: %s", engine::os_error_text(err));
}

kit::Error read_error(const std::string& path, int err) {
  return kit::Errorf("não consegui ler o journal %s: %s", path, engine::file_error_text(err));
}

kit::Error read_error(const std::string& path, std::string_view text) {
  return kit::Errorf("não consegui ler o journal %s: %s", path, text);
}

std::string too_long_text() { return kit::Sprintf("linha maior que %d bytes", kMaxLineBytes); }

// The chain check, fed one line at a time.
class Checker {
 public:
  // Checks one line (split at "\n"; a trailing "\r" is dropped here). Yields
  // the record it read, valid as a link or not, or null for a blank or
  // unreadable line; the record stays until the next call.
  const JournalRecord* line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = engine::trim_space(raw);
    if (line.empty()) return nullptr;
    auto rec = parse_journal_record(line);
    if (!rec.ok()) {
      unreadable(rec.error().text());
      return nullptr;
    }
    if (rec->kind == "event") report.events += 1;
    if (rec->kind == "decision") report.decisions += 1;
    if (rec->seq != expected_) {
      error(kit::Sprintf("seq fora de ordem: esperado %d, encontrado %d", expected_, rec->seq));
    }
    if (rec->prev_hash != expected_prev_) {
      error(kit::Sprintf("prevHash não confere na seq %d: esperado %s, encontrado %s", rec->seq, expected_prev_,
                         rec->prev_hash));
    }
    const std::string computed = chain_hash(rec->seq, rec->kind, rec->prev_hash, rec->payload);
    if (computed != rec->hash) {
      error(kit::Sprintf("hash não confere na seq %d: esperado %s, encontrado %s", rec->seq, computed, rec->hash));
    }
    expected_prev_ = rec->hash;
    expected_ += 1;
    report.records += 1;
    report.last_record = std::move(*rec);
    return &*report.last_record;
  }

  // A non-blank line that could not be read as a record: `why` says why.
  void unreadable(std::string_view why) {
    error(kit::Sprintf("linha %d inválida: %s", expected_, why));
    expected_ += 1;
  }

  JournalReport report;

 private:
  void error(std::string msg) {
    if (report.valid) report.first_error = std::move(msg);
    report.valid = false;
  }

  uint64_t expected_ = 1;
  std::string expected_prev_;
};

// Feeds the lines of `file` to `checker`, calling `on_record` with each
// record read. A line that is not UTF-8 is a read error, wherever it stands
// (the file's last line without its line feed too). A line longer than
// kMaxLineBytes is unreadable, and skipped without being held (its UTF-8
// checked as it goes past all the same).
template <class OnRecord>
kit::Error check_lines(engine::LineFile& file, const std::string& path, Checker& checker, OnRecord on_record) {
  std::string line;
  for (;;) {
    bool ended = false;
    switch (file.next(line, kMaxLineBytes, ended)) {
      case engine::LineFile::Status::kEnd:
        return {};
      case engine::LineFile::Status::kError:
        return read_error(path, file.error());
      case engine::LineFile::Status::kTooLong:
        if (!file.too_long_utf8()) return read_error(path, engine::kInvalidUtf8Text);
        checker.unreadable(too_long_text());
        continue;
      case engine::LineFile::Status::kLine:
        break;
    }
    if (!engine::valid_utf8(line)) return read_error(path, engine::kInvalidUtf8Text);
    if (const JournalRecord* rec = checker.line(line)) on_record(*rec);
  }
}

// Checks the journal at `path`, line by line; a missing file is an empty
// journal.
template <class OnRecord>
kit::Result<JournalReport> check_file(const std::string& path, OnRecord on_record) {
  Checker checker;
  int fd = -1;
  if (const int err = engine::open_regular_file(path, fd)) {
    if (err == ENOENT) return checker.report;
    return read_error(path, err);
  }
  engine::LineFile file(fd);
  TRY(check_lines(file, path, checker, on_record));
  return std::move(checker.report);
}

// What checking the whole file finds when a journal is opened to append.
struct OpenCheck {
  JournalReport report;
  uint64_t keep = 0;              // bytes to keep: all, or up to a torn last record
  bool ends_with_newline = true;  // the kept bytes are empty or end with "\n"
};

// A final fragment without its line feed (the record a process was writing
// when it died) is cut away when everything before it is whole; anything
// else invalid is refused as it is.
kit::Result<OpenCheck> check_for_open(engine::LineFile& file, const std::string& path) {
  Checker checker;
  std::optional<Checker> before_last;  // the check without the final fragment
  uint64_t last_start = 0;
  bool last_utf8 = true;
  bool last_ended = true;
  std::string line;
  for (;;) {
    const uint64_t start = file.offset();
    bool ended = false;
    const engine::LineFile::Status status = file.next(line, kMaxLineBytes, ended);
    if (status == engine::LineFile::Status::kEnd) break;
    if (status == engine::LineFile::Status::kError) return read_error(path, file.error());
    last_start = start;
    last_ended = ended;
    if (!ended) before_last = checker;
    const bool too_long = status == engine::LineFile::Status::kTooLong;
    if (too_long ? !file.too_long_utf8() : !engine::valid_utf8(line)) {
      if (ended) return read_error(path, engine::kInvalidUtf8Text);
      last_utf8 = false;
      checker.unreadable(engine::kInvalidUtf8Text);
      continue;
    }
    if (too_long) {
      checker.unreadable(too_long_text());
      continue;
    }
    checker.line(line);
  }
  OpenCheck out;
  out.keep = file.offset();
  out.ends_with_newline = last_ended;
  if (checker.report.valid) {
    out.report = std::move(checker.report);
    return out;
  }
  if (before_last && before_last->report.valid) {
    out.report = std::move(before_last->report);
    out.keep = last_start;
    out.ends_with_newline = true;
    return out;
  }
  if (!last_utf8) return read_error(path, engine::kInvalidUtf8Text);
  return kit::Errorf("journal inválido em %s: %s", path, checker.report.first_error.value_or("cadeia quebrada"));
}

}  // namespace

// An event payload's text is the values of the listed members found, in a
// text fixed by which members were found: the quoted keys, the braces and
// commas, and "null" for a missing "type" (write_rest). So that text is
// worked out once for each combination of members met (a plan), as the
// pieces before each value and the piece after the last, and the payload
// is written from the plan: each piece copied whole (a few fixed-size
// moves), each value from the tape. A host's events come in few
// combinations; a plan whose pieces do not fit the room is never used, and
// such an event is written member by member as before.
//
// A listed member that is a small object when the plan is made (one to
// kFoldedMembers members, none repeated, each key of at most kKeyBytes
// bytes with nothing to escape) is folded into the plan: its braces and
// keys, in byte order, join the pieces, and its members' values are the
// plan's values. The plan keeps that object's keys in the order the tape
// held them; a later event of the same combination is written from the
// plan only when each folded member is again an object with those keys in
// that order (its members then found by their places), else member by
// member as before.
//
// A plan follows the layouts met (missed): a miss now and then is written
// member by member, but once the misses since the plan was made pass a
// quarter of the events written from it (counted over a window of
// kHitWindow), the plan is made again from the event that missed (itself
// written member by member), folding its layouts. After kRefolds of these,
// a plan that still misses is made again with the member that missed left
// unfolded, for good, so a plan in its slot is made again at most kRefolds
// plus kFoldBase times. A remake whose folded plan
// does not fit the room (a piece too long) is made with no member folded,
// for good.
struct PayloadPlans {
  static constexpr size_t kTextRoom = 32;
  static constexpr size_t kMaxValues = 32;
  static constexpr size_t kMaxFolded = 4;
  static constexpr size_t kFoldedMembers = 8;
  static constexpr size_t kKeyBytes = 24;
  struct Piece {
    char text[kTextRoom];  // the text before the value
    uint8_t text_size;
    uint8_t at;  // where the value's tape index lies in the writer's indexes (write_planned)
  };
  // A folded object: where it lies in EventTapeMembers, and its keys.
  struct Folded {
    uint8_t at;
    uint8_t count;
    uint8_t first;  // the writer's index of its first member's value
    uint8_t key_size[kFoldedMembers];
    char key[kFoldedMembers][kKeyBytes];  // in the object's order
  };
  struct Plan {
    uint64_t key = ~uint64_t{0};  // none: an empty slot
    bool usable = false;
    uint8_t count = 0;
    uint8_t tail_size = 0;
    uint8_t folded_count = 0;
    // How the plan follows the layouts met (missed): the events written
    // from it and those its folded objects missed since it was made, halved
    // every kHitWindow hits; the times it was made again, with folding and
    // in all (`remade` kept for plan_counts only); bits by place in
    // EventTapeMembers of the members not folded.
    uint16_t hits = 0;
    uint16_t misses = 0;
    uint8_t refolds = 0;
    uint8_t remade = 0;
    uint64_t unfolded = 0;
    uint8_t missed_at = 0;  // the place of the folded member that missed last
    // Keeps `at` as the place of the folded member that missed; false.
    bool missed(uint8_t at) {
      missed_at = at;
      return false;
    }
    char tail[kTextRoom];
    Piece pieces[kMaxValues];
    Folded folded[kMaxFolded];
  };
  static constexpr uint16_t kHitWindow = 256;
  static constexpr uint8_t kRefolds = 3;

  // Each key has two slots it may take: a new key takes the first of them
  // that is free, else the first.
  static constexpr size_t kSlots = 64;
  Plan plans[kSlots];

  // The combination of members a payload writes: the event's "task" and
  // "type", and the kept ones of the task, the nested task and the agent.
  static uint64_t key_of(const engine::EventMembers& m);
  // The plan of `key`, made from the event on `t` whose members `ev`
  // holds when there is none yet.
  Plan& plan_for(uint64_t key, const json::Tape& t, const engine::EventTapeMembers& ev) {
    const uint64_t h = key * 0x9E3779B97F4A7C15ULL;
    Plan& a = plans[h >> 58];
    if (a.key == key) return a;
    Plan& b = plans[(h >> 52) & (kSlots - 1)];
    if (b.key == key) return b;
    Plan& p = a.key != ~uint64_t{0} && b.key == ~uint64_t{0} ? b : a;
    make(p, key, t, ev);
    return p;
  }
  static void make(Plan& plan, uint64_t key, const json::Tape& t, const engine::EventTapeMembers& ev);
  // `unfolded`: bits by place in EventTapeMembers of the members not to
  // fold (all: none folded).
  static void make(Plan& plan, uint64_t key, const json::Tape& t, const engine::EventTapeMembers& ev,
                   uint64_t unfolded);
  // After a folded member of `plan` missed on the event on `t` (which is
  // written member by member): makes the plan again from that event when
  // the misses call for it.
  static void remake(Plan& plan, const json::Tape& t, const engine::EventTapeMembers& ev);
};

Journal::Journal(Journal&& o) noexcept { *this = std::move(o); }

Journal& Journal::operator=(Journal&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
    last_seq_ = o.last_seq_;
    last_hash_ = std::move(o.last_hash_);
    record_count_ = o.record_count_;
    good_size_ = o.good_size_;
    needs_newline_ = o.needs_newline_;
    broken_ = o.broken_;
    broken_errno_ = o.broken_errno_;
    repair_note_ = std::move(o.repair_note_);
    clock_ = std::move(o.clock_);
    plans_ = std::move(o.plans_);
  }
  return *this;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

kit::Result<Journal> Journal::open(const std::string& path, std::shared_ptr<kit::Clock> clock) {
  int fd = -1;
  uint64_t size = 0;
  if (const int err = engine::open_regular_file(path, fd, &size); err != 0 && err != ENOENT) {
    return read_error(path, err);
  }
  Journal j;
  j.path_ = path;
  j.clock_ = clock ? std::move(clock) : kit::RealClock();
  uint64_t keep = size;
  uint64_t torn = 0;
  if (fd >= 0) {
    // The whole chain is checked before anything is appended to it, which
    // also finds a torn last record to cut away.
    engine::LineFile file(fd);
    OpenCheck check = TRY(check_for_open(file, path));
    if (check.report.last_record) {
      j.last_seq_ = check.report.last_record->seq;
      j.last_hash_ = check.report.last_record->hash;
    }
    j.record_count_ = check.report.records;
    keep = check.keep;
    torn = size - keep;
    j.needs_newline_ = !check.ends_with_newline;
  }
  j.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (j.fd_ < 0) {
    return kit::Errorf("não consegui abrir o journal %s: %s", path, engine::os_error_text(errno));
  }
  if (torn > 0) {
    if (::ftruncate(j.fd_, static_cast<off_t>(keep)) != 0) {
      return kit::Errorf("não consegui cortar o registro incompleto do journal %s: %s", path,
                         engine::os_error_text(errno));
    }
    j.repair_note_ = kit::Sprintf("journal %s: registro final incompleto (%d bytes) removido", path, torn);
  }
  struct stat st {};
  if (::fstat(j.fd_, &st) == 0) {
    j.good_size_ = static_cast<uint64_t>(st.st_size);
  } else {
    j.good_size_ = keep;
  }
  return j;
}

kit::Result<std::optional<Journal>> open_journal(std::span<const std::string> args, std::shared_ptr<kit::Clock> clock) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--journal") continue;
    if (i + 1 >= args.size()) return std::optional<Journal>();
    const std::string& path = args[i + 1];
    if (path.size() >= 2 && path.compare(0, 2, "--") == 0) return std::optional<Journal>();
    auto j = Journal::open(path, std::move(clock));
    if (!j.ok()) return j.error();
    return std::optional<Journal>(std::move(*j));
  }
  return std::optional<Journal>();
}

std::string chain_hash(uint64_t seq, std::string_view kind, std::string_view prev_hash, const Value& payload) {
  std::string text;
  json::write(text, payload);
  return hash_of(seq, kind, prev_hash, text);
}

std::string record_line(const JournalRecord& r) {
  std::string out = "{\"seq\":";
  json::append_uint(out, r.seq);
  out += ",\"at\":"sv;
  json::append_string(out, r.at);
  out += ",\"kind\":"sv;
  json::append_string(out, r.kind);
  out += ",\"hash\":"sv;
  json::append_string(out, r.hash);
  out += ",\"prevHash\":"sv;
  json::append_string(out, r.prev_hash);
  out += ",\"payload\":"sv;
  json::write(out, r.payload);
  out += "}\n"sv;
  return out;
}

kit::Error append_record(Journal& j, RecordKind kind, const Value& payload) {
  std::string text;
  json::write(text, payload);
  std::optional<std::string_view> at;
  if (const std::string* s = json::as_string(json::member(payload, "at"))) at = *s;
  return j.append_text(kind, at, text);
}

kit::Error append_record_text(Journal& j, RecordKind kind, std::optional<std::string_view> at,
                              std::string_view payload_text) {
  return j.append_text(kind, at, payload_text);
}

[[gnu::always_inline]] inline kit::Error Journal::append_text(RecordKind kind, std::optional<std::string_view> at_text,
                                                              std::string_view payload) {
  if (broken_) return write_error(broken_errno_);
  if (fd_ < 0) return write_error(EBADF);
  // The head's room holds the payload and the line's end as well.
  const size_t hash_pos = begin_line(kind, at_text, false, payload.size() + 2).hash_pos;
  ChainHash hash(next_seq_digits_, next_seq_size_, kind.name, last_hash_);
  char* p = line_.data() + line_.size();
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  line_.commit(p + payload.size());
  hash.add(payload);
  const Hex16 hex = hash.hex();
  return finish_line(hash_pos, hex.view());
}

namespace {

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

std::string_view Journal::clock_now() {
  clock_time_ = record_time(std::nullopt, *clock_);
  return clock_time_;
}

[[gnu::always_inline]] inline Journal::LineStart Journal::begin_line(RecordKind kind,
                                                                     std::optional<std::string_view> at_text,
                                                                     bool plain_at, size_t room) {
  // The event's own time is used as it is; only the clock's is made here
  // (out of line, into clock_time_, so that the common path holds no
  // string of its own).
  std::string_view at;
  // A time that starts with a visible ASCII character is not blank.
  const auto lead = static_cast<unsigned char>(at_text && !at_text->empty() ? (*at_text)[0] : 0);
  const bool given = at_text && ((lead > 0x20 && lead < 0x7F) || engine::has_non_space(*at_text));
  if (given) {
    at = *at_text;
  } else {
    at = clock_now();
  }
  static constexpr std::string_view kSeq = "{\"seq\":", kAt = ",\"at\":", kKind = ",\"kind\":", kHash = ",\"hash\":\"",
                                    kPrev = "\",\"prevHash\":", kPayload = ",\"payload\":";
  constexpr size_t kFixed = 1 + kSeq.size() + json::kIntBound + kAt.size() + kKind.size() + kHash.size() + 16 +
                            kPrev.size() + kPayload.size();
  if (next_seq_ != last_seq_ + 1) {
    next_seq_ = last_seq_ + 1;
    next_seq_size_ = static_cast<size_t>(json::put_uint(next_seq_digits_, next_seq_) - next_seq_digits_);
  }
  line_.clear();
  const size_t kind_room = kind.quoted.empty() ? json::string_room(kind.name) : kind.quoted.size();
  char* p = line_.reserve(kFixed + json::string_room(at) + kind_room + json::string_room(last_hash_) + room);
  if (needs_newline_) *p++ = '\n';
  p = put_text(p, kSeq);
  // Room for kIntBound digits and all that follows is kept, so the digits'
  // whole buffer is copied (a fixed size, a few stores) and the bytes past
  // them are written over next.
  static_assert(sizeof next_seq_digits_ <= json::kIntBound + kAt.size() + 4);
  std::memcpy(p, next_seq_digits_, sizeof next_seq_digits_);
  p += next_seq_size_;
  p = put_text(p, kAt);
  const size_t at_pos = static_cast<size_t>(p - line_.data());
  // A time equal to the last plain one given (a decision's, which is its
  // event's) holds nothing to escape either. Times of 16 to 32 bytes (as a
  // host's are) are compared, kept and copied with two moves of 16 bytes.
  const size_t n = at.size();
  const bool mid = given && n >= 16 && n <= sizeof plain_at_;
  bool plain = given && plain_at;
  if (mid && !plain && n == plain_at_size_) {
    uint64_t w[4];
    uint64_t k[4];
    std::memcpy(w, at.data(), 16);
    std::memcpy(w + 2, at.data() + n - 16, 16);
    std::memcpy(k, plain_at_, 16);
    std::memcpy(k + 2, plain_at_ + n - 16, 16);
    plain = ((w[0] ^ k[0]) | (w[1] ^ k[1]) | (w[2] ^ k[2]) | (w[3] ^ k[3])) == 0;
  }
  if (given && plain_at) {
    plain_at_size_ = 0;
    if (mid) {
      std::memcpy(plain_at_, at.data(), 16);
      std::memcpy(plain_at_ + n - 16, at.data() + n - 16, 16);
      plain_at_size_ = n;
    }
  }
  if (plain && mid) {
    *p = '"';
    std::memcpy(p + 1, at.data(), 16);
    std::memcpy(p + 1 + n - 16, at.data() + n - 16, 16);
    p[n + 1] = '"';
    p += n + 2;
  } else {
    p = plain ? json::put_plain_string(p, at) : json::put_string(p, at);
  }
  const size_t at_size = static_cast<size_t>(p - line_.data()) - at_pos;
  p = put_text(p, kKind);
  // The journal's own kinds come quoted already.
  if (kind.quoted.empty()) {
    p = json::put_string(p, kind.name);
  } else {
    p = kind.quoted.size() <= 16 ? put_short(p, kind.quoted.data(), kind.quoted.size()) : put_text(p, kind.quoted);
  }
  p = put_text(p, kHash);
  const size_t hash_pos = static_cast<size_t>(p - line_.data());
  p += 16;  // hex digits, filled in by finish_line
  p = put_text(p, kPrev);
  // The previous hash is one this journal computed or checked: 16 hex
  // digits, or nothing before the first record; no escape to look for.
  assert(std::all_of(last_hash_.begin(), last_hash_.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  *p++ = '"';
  p = last_hash_.size() <= 16 ? put_short(p, last_hash_.data(), last_hash_.size()) : put_text(p, last_hash_);
  *p++ = '"';
  p = put_text(p, kPayload);
  line_.commit(p);
  LineStart start{hash_pos, std::nullopt};
  if (given) start.given_at = WrittenText{at_pos, at_size};
  return start;
}

[[gnu::always_inline]] inline kit::Error Journal::finish_line(size_t hash_pos, std::string_view hash) {
  assert(hash.size() == 16);
  std::memcpy(line_.data() + hash_pos, hash.data(), 16);
  char* end = line_.reserve(2);
  end[0] = '}';
  end[1] = '\n';
  line_.commit(end + 2);

  TRY(write_lines(line_.view()));
  needs_newline_ = false;
  last_seq_ += 1;
  // The next seq's digits: the last one counted up, carrying over nines.
  size_t d = next_seq_size_;
  while (d > 0 && next_seq_digits_[d - 1] == '9') next_seq_digits_[--d] = '0';
  if (d > 0) {
    next_seq_digits_[d - 1] += 1;
  } else {
    std::memmove(next_seq_digits_ + 1, next_seq_digits_, next_seq_size_);
    next_seq_digits_[0] = '1';
    ++next_seq_size_;
  }
  next_seq_ += 1;
  if (last_hash_.size() == 16) {
    std::memcpy(last_hash_.data(), hash.data(), 16);  // every hash after the first
  } else {
    last_hash_.assign(hash);
  }
  record_count_ += 1;
  return {};
}

[[gnu::always_inline]] inline kit::Error Journal::write_lines(std::string_view lines) {
  size_t written = 0;
  if (const kit::Error failed = kit::WriteAll(fd_, lines, &written)) {
    const int err = kit::ErrnoOf(failed) != 0 ? kit::ErrnoOf(failed) : EIO;
    // Cut the fragment away so the next record starts on a clean line;
    // if that is impossible, refuse to append after it.
    if (written != 0 && ::ftruncate(fd_, static_cast<off_t>(good_size_)) != 0) {
      broken_ = true;
      broken_errno_ = err;
    }
    return write_error(err);
  }
  good_size_ += lines.size();
  return {};
}

Value event_payload(const Value& event) {
  Value payload = Value::object();
  const Value* type = json::member(event, "type");
  const Value* at = json::member(event, "at");
  payload["type"] = type != nullptr ? *type : Value(nullptr);
  payload["at"] = at != nullptr ? *at : Value(nullptr);
  const Value* task = json::member(event, "task");
  if (task == nullptr) return payload;
  Value out = Value::object();
  copy_keys(task, out,
            {"phase", "durationMs", "timing", "usage", "evidence", "budget", "wait", "nudgeId", "effect", "effectKey",
             "source", "approval", "episodeKey", "ticketId", "repo", "startCommit", "patchHash"});
  if (const Value* nested = json::member(*task, "task")) {
    Value n = Value::object();
    copy_keys(nested, n,
              {"id", "agentId", "status", "createdAt", "updatedAt", "episodeKey", "ticketId", "repo", "startCommit"});
    out["task"] = std::move(n);
  }
  if (const Value* agent = json::member(*task, "agent")) {
    Value a = Value::object();
    copy_keys(agent, a, {"id"});
    out["agent"] = std::move(a);
  }
  payload["task"] = std::move(out);
  return payload;
}

namespace {

// The members of an event its payload keeps: the engine's list ("at",
// "task", "type"), which the tape's path reads as well.
using EventViews = std::array<json::View, std::size(engine::kEventKeys)>;

EventViews event_members(json::View event) {
  EventViews ev{};  // the missing ones stay missing
  event.find(engine::kEventKeySet, ev.data());
  return ev;
}

// write_event_payload, given the event's members. Keep in step with the
// tape's write_payload below (and each write_listed and event_members with
// its twin): both write the same bytes, which the payload tests and the
// journal fuzz target compare.
void write_payload(json::TextBuffer& out, const EventViews& ev) {
  out.append("{\"at\":"sv);
  ev[0].put(out);
  if (ev[1]) {
    out.append(",\"task\":"sv);
    static constexpr auto kTaskQuoted = quote_keys(kKeptTaskKeys);
    static constexpr auto kNestedQuoted = quote_keys(kKeptNestedKeys);
    static const json::KeySet kTaskKeySet(kKeptTaskKeys);
    static const json::KeySet kNestedKeySet(kKeptNestedKeys);
    write_listed(out, ev[1], kTaskKeySet, kTaskQuoted, [&out](std::string_view key, json::View v) {
      if (key == "task") {
        write_listed(out, v, kNestedKeySet, kNestedQuoted, [](std::string_view, json::View) { return false; });
        return true;
      }
      if (key == "agent") {
        out.push_back('{');
        if (const json::View id = v.member("id")) {
          out.append("\"id\":"sv);
          id.put(out);
        }
        out.push_back('}');
        return true;
      }
      return false;
    });
  }
  out.append(",\"type\":"sv);
  ev[2].put(out);
  out.push_back('}');
}

// The same on the tape of the document the event reader read, the event
// at its root, from the members the engine's one pass found
// (engine::find_event_members): the ones a payload keeps are picked by
// their bits and written from their tape words, with no dom::element
// between. Keep in step with write_listed, event_members and write_payload
// above, which views of any other kind take.

// The bits of the names of `all` (a list in byte order) that `kept` (a
// list in byte order too) holds: the members of an object a payload keeps
// among those the engine's pass finds.
template <size_t N, size_t M>
consteval uint64_t kept_bits(const std::string_view (&all)[N], const std::string_view (&kept)[M]) {
  static_assert(N <= 64);
  uint64_t bits = 0;
  size_t found = 0;
  for (size_t i = 0; i < N; ++i) {
    for (const std::string_view k : kept) {
      if (k == all[i]) {
        bits |= uint64_t{1} << i;
        ++found;
      }
    }
  }
  if (found != M) std::abort();  // a kept name the pass does not find
  return bits;
}

// The members of an object whose bits `found` holds, in byte order.
template <size_t N, class Special>
void write_found(json::TextBuffer& out, const json::Tape& t, uint64_t found, const json::Tape::Index* at,
                 const std::array<QuotedKey, N>& quoted, Special special) {
  out.push_back('{');
  bool first = true;
  for (; found != 0; found &= found - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(found));
    if (!first) out.push_back(',');
    first = false;
    quoted[i].put(out);
    if (!special(i)) t.put(out, at[i]);
  }
  out.push_back('}');
}

std::optional<std::string_view> event_time(const json::Tape& t, const engine::EventMembers& m,
                                           const engine::EventTapeMembers& ev) {
  if (!m.event.has(engine::kEventAt) || t.type(ev.event[engine::kEventAt]) != '"') return std::nullopt;
  return t.string(ev.event[engine::kEventAt]);
}

// The payload's text after its "at" on the tape's path: the listed members
// found, picked by their bits (write_found), then "type".
void write_rest(json::TextBuffer& out, const json::Tape& t, const engine::EventMembers& m,
                const engine::EventTapeMembers& ev);

// `at`: the compact text of the event's "at" where `out` holds it already
// (the record's time, when that is the event's own). `plans`, when given,
// are the journal's plans, which the rest is written from (PayloadPlans).
// Inlined where records are appended.
[[gnu::always_inline]] inline void write_payload(json::TextBuffer& out, const json::Tape& t,
                                                 const engine::EventMembers& m, const engine::EventTapeMembers& ev,
                                                 std::optional<WrittenText> at = std::nullopt,
                                                 PayloadPlans* plans = nullptr);

using engine::EventTapeMembers;
static_assert(std::is_trivially_copyable_v<EventTapeMembers> &&
              sizeof(EventTapeMembers) ==
                  sizeof(json::Tape::Index) * (std::size(engine::kEventKeys) + std::size(engine::kTaskKeys) +
                                               std::size(engine::kNestedKeys) + std::size(engine::kAgentKeys)));
// A member's tape index by its place in the whole of EventTapeMembers.
constexpr uint8_t kEventAtBase = offsetof(EventTapeMembers, event) / sizeof(json::Tape::Index);
constexpr uint8_t kTaskAtBase = offsetof(EventTapeMembers, task) / sizeof(json::Tape::Index);
constexpr uint8_t kNestedAtBase = offsetof(EventTapeMembers, nested) / sizeof(json::Tape::Index);
constexpr uint8_t kAgentAtBase = offsetof(EventTapeMembers, agent) / sizeof(json::Tape::Index);

json::Tape::Index tape_index(const EventTapeMembers& ev, uint8_t at) {
  json::Tape::Index i;
  std::memcpy(&i, reinterpret_cast<const unsigned char*>(&ev) + size_t{at} * sizeof i, sizeof i);
  return i;
}

constexpr uint64_t kTaskKept = kept_bits(engine::kTaskKeys, kKeptTaskKeys);
constexpr uint64_t kNestedKept = kept_bits(engine::kNestedKeys, kKeptNestedKeys);
constexpr auto kTaskQuoted = quote_keys(engine::kTaskKeys);
constexpr auto kNestedQuoted = quote_keys(engine::kNestedKeys);
constexpr auto kAgentQuoted = quote_keys(engine::kAgentKeys);
static_assert(std::size(engine::kEventKeys) + std::size(engine::kTaskKeys) + std::size(engine::kNestedKeys) +
                  std::size(engine::kAgentKeys) <=
              64);

// The writer's indexes (write_planned): the tape indexes of
// EventTapeMembers, then those of the folded objects' members.
constexpr size_t kFoldBase = sizeof(EventTapeMembers) / sizeof(json::Tape::Index);
constexpr size_t kIndexRoom = kFoldBase + PayloadPlans::kMaxFolded * PayloadPlans::kFoldedMembers;
static_assert(kIndexRoom <= 0xFF);

// A key whose quoted text is its compact form: no quote, backslash or
// byte below 0x20.
bool plain_key(std::string_view key) {
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Makes a plan: the pieces write_rest writes for the members a key names,
// the text between two values gathered into one piece, from the event at
// hand (on `t`, its members' tape indexes in `ev`); the small objects among
// the listed members are folded into it, but for those `unfolded` names.
class PlanMaker {
 public:
  PlanMaker(PayloadPlans::Plan& plan, const json::Tape& t, const EventTapeMembers& ev, uint64_t unfolded)
      : plan_(plan), t_(t), ev_(ev), unfolded_(unfolded) {}
  void text(std::string_view s) { pending_.append(s); }
  void value(uint8_t at) {
    if (plan_.count == PayloadPlans::kMaxValues || pending_.size() > PayloadPlans::kTextRoom) {
      fits_ = false;
    } else {
      PayloadPlans::Piece& piece = plan_.pieces[plan_.count++];
      std::memcpy(piece.text, pending_.data(), pending_.size());
      piece.text_size = static_cast<uint8_t>(pending_.size());
      piece.at = at;
    }
    pending_.clear();
  }
  // The members of one object whose bits `found` holds, in byte order, as
  // write_found writes them; `nested` and `agent`: the places of the
  // members written as objects of their own (none: the list's size).
  template <size_t N>
  void members(uint64_t found, uint8_t base, const std::array<QuotedKey, N>& quoted, size_t nested_at, size_t agent_at,
               uint64_t nested, uint64_t agent) {
    text("{");
    bool first = true;
    for (; found != 0; found &= found - 1) {
      const auto i = static_cast<size_t>(std::countr_zero(found));
      if (!first) text(",");
      first = false;
      text(std::string_view(quoted[i].text, quoted[i].size));
      if (i == nested_at) {
        members(nested, kNestedAtBase, kNestedQuoted, kNestedQuoted.size(), kNestedQuoted.size(), 0, 0);
      } else if (i == agent_at) {
        members(agent, kAgentAtBase, kAgentQuoted, kAgentQuoted.size(), kAgentQuoted.size(), 0, 0);
      } else if (!folded(static_cast<uint8_t>(base + i))) {
        value(static_cast<uint8_t>(base + i));
      }
    }
    text("}");
  }
  // Folds the member at `at` when it is a small object (PayloadPlans);
  // false, with nothing done, when it is not.
  bool folded(uint8_t at) {
    constexpr size_t kMembers = PayloadPlans::kFoldedMembers;
    if (((unfolded_ >> at) & 1) != 0 || plan_.folded_count == PayloadPlans::kMaxFolded) return false;
    const json::Tape::Index i = tape_index(ev_, at);
    if (t_.type(i) != '{') return false;
    const json::Tape::Index end = t_.after(i) - 1;  // the closing word
    std::string_view keys[kMembers];
    size_t n = 0;
    for (json::Tape::Index k = i + 1; k < end; k = t_.after(k + 1)) {
      if (n == kMembers) return false;
      const std::string_view key = t_.string(k);
      if (key.size() > PayloadPlans::kKeyBytes || !plain_key(key)) return false;
      keys[n++] = key;
    }
    // The writer tells the layout by the object's count first.
    if (n == 0 || n != t_.count(i) || next_value_ + n > kIndexRoom) return false;
    uint8_t order[kMembers];
    for (size_t j = 0; j < n; ++j) order[j] = static_cast<uint8_t>(j);
    std::sort(order, order + n, [&](uint8_t a, uint8_t b) { return keys[a] < keys[b]; });
    for (size_t j = 1; j < n; ++j) {
      if (keys[order[j]] == keys[order[j - 1]]) return false;  // a repeated key
    }
    PayloadPlans::Folded& f = plan_.folded[plan_.folded_count++];
    f = PayloadPlans::Folded();
    f.at = at;
    f.count = static_cast<uint8_t>(n);
    f.first = static_cast<uint8_t>(next_value_);
    for (size_t j = 0; j < n; ++j) {
      f.key_size[j] = static_cast<uint8_t>(keys[j].size());
      std::memcpy(f.key[j], keys[j].data(), keys[j].size());
    }
    next_value_ += n;
    text("{");
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) text(",");
      text("\"");
      text(keys[order[j]]);
      text("\":");
      value(static_cast<uint8_t>(f.first + order[j]));
    }
    text("}");
    return true;
  }
  void finish() {
    if (pending_.size() > PayloadPlans::kTextRoom) fits_ = false;
    std::memcpy(plan_.tail, pending_.data(), std::min(pending_.size(), PayloadPlans::kTextRoom));
    plan_.tail_size = static_cast<uint8_t>(std::min(pending_.size(), PayloadPlans::kTextRoom));
    plan_.usable = fits_;
  }

 private:
  PayloadPlans::Plan& plan_;
  const json::Tape& t_;
  const EventTapeMembers& ev_;
  uint64_t unfolded_;
  size_t next_value_ = kFoldBase;
  std::string pending_;
  bool fits_ = true;
};

// The key's fields.
constexpr int kKeyTaskShift = 3;
constexpr int kKeyNestedShift = kKeyTaskShift + static_cast<int>(std::size(engine::kTaskKeys));
constexpr int kKeyAgentShift = kKeyNestedShift + static_cast<int>(std::size(engine::kNestedKeys));
static_assert(kKeyAgentShift + std::size(engine::kAgentKeys) <= 63);
constexpr uint64_t kEventKept = uint64_t{1} << engine::kEventTask | uint64_t{1} << engine::kEventType;

// The members found in `m`, a bit each at its place in the whole of
// EventTapeMembers (tape_index's).
[[maybe_unused]] uint64_t found_at(const engine::EventMembers& m) {
  return m.event.found() << kEventAtBase | m.task.found() << kTaskAtBase | m.nested.found() << kNestedAtBase |
         m.agent.found() << kAgentAtBase;
}

// The `n` bytes at `a` and at `b` (n <= PayloadPlans::kKeyBytes) are
// equal; overlapping loads from each side, as keys are short.
bool same_key(const char* a, const char* b, size_t n) {
  static_assert(PayloadPlans::kKeyBytes <= 24);
  uint64_t a0, a1, a2, b0, b1, b2;
  if (n >= 8) {
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    a2 = b2 = 0;
    if (n > 16) {
      std::memcpy(&a2, a + 8, 8);
      std::memcpy(&b2, b + 8, 8);
    }
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
  }
  if (n >= 4) {
    uint32_t c0, c1, d0, d1;
    std::memcpy(&c0, a, 4);
    std::memcpy(&d0, b, 4);
    std::memcpy(&c1, a + n - 4, 4);
    std::memcpy(&d1, b + n - 4, 4);
    return ((c0 ^ d0) | (c1 ^ d1)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The array at `i` of a tape of plain strings, written at `p` in the room
// write_pieces reserved (`room` bytes from where it was taken): its
// strings, commas and brackets are no longer than the array is spelled in
// the text. Any other item is written through Tape::put, which takes room
// of its own, and the room is taken again after it. Keep in step with the
// array branch of put_tape_container (view.cpp): the same bytes.
char* put_plain_array(json::TextBuffer& out, const json::Tape& t, json::Tape::Index i, char* p, size_t room) {
  const json::Tape::Index end = t.after(i) - 1;  // the closing word
  *p++ = '[';
  for (json::Tape::Index k = i + 1; k < end; k = t.after(k)) {
    if (k != i + 1) *p++ = ',';
    if (t.type(k) == '"') {
      p = json::put_plain_string(p, t.string(k));
    } else {
      out.commit(p);
      t.put(out, k);
      p = out.reserve(room);
    }
  }
  *p++ = ']';
  return p;
}

// The pieces and values of a plan, the values' tape indexes in `at`. With
// `kOnce` (a tape of plain strings whose text's size is known) the room of
// all of them is reserved at once: each piece is a move of kTextRoom bytes,
// each value's text no longer than kTextRoom when it is not a string (a
// number's bound, a literal) and no longer than it is spelled in the text
// when it is (its bytes and quotes) or an array of strings, and these
// stretches of the text do not overlap, so they add up to no more than the
// text read; else each piece and value takes its own room, the strings
// checked for escapes. The values' writers here (strings, integers,
// doubles, the literals) keep in step with put_tape_value (view.cpp): the
// same bytes for the same value.
template <bool kOnce>
void write_pieces(json::TextBuffer& out, const json::Tape& t, const PayloadPlans::Plan& plan,
                  const json::Tape::Index* at) {
  constexpr size_t kRoom = PayloadPlans::kTextRoom;
  static_assert(json::kIntBound <= kRoom && json::kDoubleBound <= kRoom);
  const size_t count = plan.count;
  const size_t room = 2 * kRoom * (count + 1) + t.text_size();
  char* p = kOnce ? out.reserve(room) : nullptr;
  for (size_t j = 0; j < count; ++j) {
    const PayloadPlans::Piece& piece = plan.pieces[j];
    const json::Tape::Index i = at[piece.at];
    const char type = t.type(i);
    std::string_view s;
    if (type == '"') s = t.string(i);
    if (!kOnce) p = out.reserve(kRoom + (type == '"' ? json::string_room(s) : kRoom));
    std::memcpy(p, piece.text, kRoom);
    p += piece.text_size;
    switch (type) {
      case '"':
        p = kOnce ? json::put_plain_string(p, s) : json::put_string(p, s);
        break;
      case 'l':
        p = json::put_int(p, t.number<int64_t>(i));
        break;
      case 'd':
        p = json::put_double(p, t.number<double>(i));
        break;
      case 't':
        std::memcpy(p, "true", 4);
        p += 4;
        break;
      case 'f':
        std::memcpy(p, "false", 5);
        p += 5;
        break;
      case 'n':
        std::memcpy(p, "null", 4);
        p += 4;
        break;
      case '[':
        if (kOnce) {
          p = put_plain_array(out, t, i, p, room);
          break;
        }
        [[fallthrough]];
      default:  // objects, arrays and integers past int64
        out.commit(p);
        t.put(out, i);
        p = kOnce ? out.reserve(room) : out.data() + out.size();
    }
    if (!kOnce) out.commit(p);
  }
  if (!kOnce) p = out.reserve(kRoom);
  std::memcpy(p, plan.tail, kRoom);
  out.commit(p + plan.tail_size);
}

// Writes a payload's text after its "at" from a usable plan; false, with
// nothing written, when a folded member is not an object of the plan's
// layout (its place in EventTapeMembers then kept in the plan). `ev`
// holds the tape's indexes of the members `m` found only (the others are
// not set), so the plan's key must name every member the plan reads.
bool write_planned(json::TextBuffer& out, const json::Tape& t, PayloadPlans::Plan& plan,
                   [[maybe_unused]] const engine::EventMembers& m, const EventTapeMembers& ev) {
  json::Tape::Index at[kIndexRoom];
  std::memcpy(at, &ev, sizeof ev);
  const size_t folded = plan.folded_count;
  for (size_t f = 0; f < folded; ++f) {
    const PayloadPlans::Folded& fo = plan.folded[f];
    assert((found_at(m) >> fo.at) & 1);
    const json::Tape::Index i = at[fo.at];
    if (t.type(i) != '{' || t.count(i) != fo.count) return plan.missed(fo.at);
    json::Tape::Index k = i + 1;
    for (size_t j = 0; j < fo.count; ++j) {
      const std::string_view key = t.string(k);
      if (key.size() != fo.key_size[j] || !same_key(key.data(), fo.key[j], key.size())) return plan.missed(fo.at);
      at[fo.first + j] = k + 1;
      k = t.after(k + 1);
    }
  }
  if (t.plain_strings() && t.text_size() != 0) {
    write_pieces<true>(out, t, plan, at);
  } else {
    write_pieces<false>(out, t, plan, at);
  }
  return true;
}

}  // namespace

PlanCounts plan_counts(const Journal& journal) {
  PlanCounts c;
  if (journal.plans_ == nullptr) return c;
  for (const PayloadPlans::Plan& plan : journal.plans_->plans) {
    if (plan.key == ~uint64_t{0}) continue;
    ++c.plans;
    c.folded += plan.folded_count;
    c.remade += plan.remade;
  }
  return c;
}

uint64_t PayloadPlans::key_of(const engine::EventMembers& m) {
  return (m.event.found() & kEventKept) | (m.task.found() & kTaskKept) << kKeyTaskShift |
         (m.nested.found() & kNestedKept) << kKeyNestedShift | m.agent.found() << kKeyAgentShift;
}

void PayloadPlans::make(Plan& plan, uint64_t key, const json::Tape& t, const engine::EventTapeMembers& ev) {
  const uint64_t unfolded = plan.key == key ? plan.unfolded : 0;
  make(plan, key, t, ev, unfolded);
  // Folding made a piece too long for the room: the plan without it.
  if (!plan.usable) make(plan, key, t, ev, ~uint64_t{0});
}

[[gnu::noinline]] void PayloadPlans::remake(Plan& plan, const json::Tape& t, const engine::EventTapeMembers& ev) {
  ++plan.misses;
  // A quarter, not a majority: rebuilding only when the misses outnumber the
  // hits measured no fewer instructions (20,000 events under callgrind:
  // 369.21 M against 369.17 M with every other object laid out otherwise,
  // 360.84 M against 360.83 M with the first event odd, the lean mix even),
  // as a miss costs about what a hit saves when objects alternate.
  if (plan.misses * 4U <= plan.hits) return;
  const uint8_t at = plan.missed_at;
  const uint8_t refolds = plan.refolds < kRefolds ? plan.refolds + 1 : plan.refolds;
  if (refolds == plan.refolds) plan.unfolded |= uint64_t{1} << at;
  const uint8_t remade = plan.remade + 1;
  make(plan, plan.key, t, ev);
  plan.refolds = refolds;
  plan.remade = remade;
}

void PayloadPlans::make(Plan& plan, uint64_t key, const json::Tape& t, const engine::EventTapeMembers& ev,
                        uint64_t unfolded) {
  using engine::kEventTask, engine::kEventType, engine::kTaskAgent, engine::kTaskTask;
  plan = Plan();
  plan.key = key;
  plan.unfolded = unfolded;
  const uint64_t task = (key >> kKeyTaskShift) & ((uint64_t{1} << std::size(engine::kTaskKeys)) - 1);
  const uint64_t nested = (key >> kKeyNestedShift) & ((uint64_t{1} << std::size(engine::kNestedKeys)) - 1);
  const uint64_t agent = (key >> kKeyAgentShift) & ((uint64_t{1} << std::size(engine::kAgentKeys)) - 1);
  PlanMaker maker(plan, t, ev, unfolded);
  if (key & (uint64_t{1} << kEventTask)) {
    maker.text(",\"task\":"sv);
    maker.members(task, kTaskAtBase, kTaskQuoted, kTaskTask, kTaskAgent, nested, agent);
  }
  maker.text(",\"type\":"sv);
  if (key & (uint64_t{1} << kEventType)) {
    maker.value(static_cast<uint8_t>(kEventAtBase + kEventType));
  } else {
    maker.text("null"sv);
  }
  maker.text("}"sv);
  maker.finish();
}

namespace {

[[gnu::always_inline]] inline void write_payload(json::TextBuffer& out, const json::Tape& t,
                                                 const engine::EventMembers& m, const engine::EventTapeMembers& ev,
                                                 std::optional<WrittenText> at, PayloadPlans* plans) {
  using engine::kEventAt;
  if (at && at->size >= 16 && at->size <= 32) {
    // Copied from the line's head: the same string written the same way,
    // with two moves of fixed size each side (the room reserved holds
    // them).
    static constexpr std::string_view kAt = "{\"at\":";
    char* p = out.reserve(kAt.size() + 32);
    std::memcpy(p, kAt.data(), kAt.size());
    p += kAt.size();
    const char* from = out.data() + at->pos;
    std::memcpy(p, from, 16);
    std::memcpy(p + at->size - 16, from + at->size - 16, 16);
    out.commit(p + at->size);
  } else if (out.append("{\"at\":"sv); at) {
    char* p = out.reserve(at->size);
    std::memcpy(p, out.data() + at->pos, at->size);
    out.commit(p + at->size);
  } else if (m.event.has(kEventAt)) {
    t.put(out, ev.event[kEventAt]);
  } else {
    out.append("null"sv);
  }
  if (plans != nullptr) {
    PayloadPlans::Plan& plan = plans->plan_for(PayloadPlans::key_of(m), t, ev);
    if (plan.usable) {
      if (write_planned(out, t, plan, m, ev)) {
        if (++plan.hits == PayloadPlans::kHitWindow) {
          plan.hits /= 2;
          plan.misses /= 2;
        }
        return;
      }
      PayloadPlans::remake(plan, t, ev);
    }
  }
  write_rest(out, t, m, ev);
}

void write_rest(json::TextBuffer& out, const json::Tape& t, const engine::EventMembers& m,
                const engine::EventTapeMembers& ev) {
  using engine::kEventTask, engine::kEventType, engine::kTaskAgent, engine::kTaskTask;
  static_assert(engine::kEventAt == 0 && kEventTask == 1 && kEventType == 2);
  if (m.event.has(kEventTask)) {
    out.append(",\"task\":"sv);
    static_assert((kTaskKept & (uint64_t{1} << kTaskAgent)) != 0 && (kTaskKept & (uint64_t{1} << kTaskTask)) != 0);
    const uint64_t found = m.task.found() & kTaskKept;
    write_found(out, t, found, ev.task.data(), kTaskQuoted, [&](size_t key) {
      if (key == kTaskTask) {
        write_found(out, t, m.nested.found() & kNestedKept, ev.nested.data(), kNestedQuoted,
                    [](size_t) { return false; });
        return true;
      }
      if (key == kTaskAgent) {
        write_found(out, t, m.agent.found(), ev.agent.data(), kAgentQuoted, [](size_t) { return false; });
        return true;
      }
      return false;
    });
  }
  out.append(",\"type\":"sv);
  if (m.event.has(kEventType)) {
    t.put(out, ev.event[kEventType]);
  } else {
    out.append("null"sv);
  }
  out.push_back('}');
}

}  // namespace

void write_event_payload(std::string& out, json::View event) {
  json::TextBuffer text;
  if (const std::optional<json::Tape> tape = event.root_tape()) {
    engine::EventMembers members;
    engine::EventTapeMembers at;
    engine::find_event_members(event, *tape, members, at);
    write_payload(text, *tape, members, at);
  } else {
    write_payload(text, event_members(event));
  }
  out.append(text.view());
}

kit::Error append_event_record(Journal& j, json::View event) {
  engine::EventMembers members;
  return append_event_record(j, event, members);
}

kit::Error append_event_record(Journal& j, json::View event, engine::EventMembers& members) {
  if (j.broken_) return write_error(j.broken_errno_);
  if (j.fd_ < 0) return write_error(EBADF);
  // The payload's text straight from the event into the line, without
  // building its copy, and hashed where it lies in the line.
  size_t hash_pos = 0;
  size_t payload_pos = 0;
  if (const std::optional<json::Tape> tape = event.root_tape()) {
    engine::EventTapeMembers at;
    engine::find_event_members(event, *tape, members, at);
    const Journal::LineStart start = j.begin_line(kEventKind, event_time(*tape, members, at), tape->plain_strings());
    hash_pos = start.hash_pos;
    payload_pos = j.line_.size();
    if (!j.plans_) j.plans_ = std::make_unique<PayloadPlans>();
    write_payload(j.line_, *tape, members, at, start.given_at, j.plans_.get());
  } else {
    engine::find_event_members(event, members);
    const EventViews ev = event_members(event);
    hash_pos = j.begin_line(kEventKind, ev[0].string()).hash_pos;
    payload_pos = j.line_.size();
    write_payload(j.line_, ev);
  }
  ChainHash hash(j.next_seq_digits_, j.next_seq_size_, kEventKind.name, j.last_hash_);
  hash.add(j.line_.view().substr(payload_pos));
  const Hex16 hex = hash.hex();
  return j.finish_line(hash_pos, hex.view());
}

kit::Result<std::string> read_journal_file(const std::string& path) {
  std::string text;
  if (const int err = engine::read_file(path, text)) {
    if (err == ENOENT) return std::string();
    return read_error(path, err);
  }
  if (!engine::valid_utf8(text)) return read_error(path, engine::kInvalidUtf8Text);
  return text;
}

kit::Result<JournalRecord> parse_journal_record(std::string_view line) {
  auto tree = json::parse_tree(line, kRecordMaxDepth);
  if (!tree.ok()) return tree.error();
  const json::Reader r(line);
  const Node& n = *tree;
  JournalRecord rec;
  auto field = [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0: {
        auto seq = r.u64(v);
        if (!seq.ok()) return seq.error();
        rec.seq = *seq;
        return {};
      }
      case 5:
        rec.payload = json::to_value(v);
        return {};
      default: {
        auto s = r.string(v);
        if (!s.ok()) return s.error();
        std::string* dst[] = {nullptr, &rec.at, &rec.kind, &rec.hash, &rec.prev_hash};
        *dst[i] = std::move(*s);
        return {};
      }
    }
  };
  static constexpr std::string_view kKeys[] = {"seq", "at", "kind", "hash", "prevHash", "payload"};
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() < 6) {
      return r.at(n.end, kit::Sprintf("invalid length %d, expected struct JournalRecord with 6 "
                                      "elements",
                                      n.items.size()));
    }
    if (n.items.size() > 6) {
      return r.at(n.end, kit::Sprintf("invalid length %d, expected fewer elements in array", n.items.size()));
    }
    for (size_t i = 0; i < 6; ++i) {
      if (kit::Error err = field(i, n.items[i])) return err;
    }
    return rec;
  }
  if (n.kind != Node::Kind::Object) return r.invalid_type(n, "struct JournalRecord");
  bool seen[6] = {};
  for (const json::Member& m : n.members) {
    for (size_t i = 0; i < 6; ++i) {
      if (m.key != kKeys[i]) continue;
      if (seen[i]) return r.duplicate_field(m, kKeys[i]);
      seen[i] = true;
      if (kit::Error err = field(i, m.value)) return err;
    }
  }
  for (size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return r.missing_field(n, kKeys[i]);
  }
  return rec;
}

JournalReport verify_journal_text(std::string_view text) {
  Checker checker;
  for_each_line(text, [&](size_t, std::string_view raw) {
    checker.line(raw);
    return true;
  });
  return std::move(checker.report);
}

kit::Result<std::vector<RecordText>> records_from(const std::string& path, uint64_t first) {
  std::vector<RecordText> out;
  int fd = -1;
  if (const int err = engine::open_regular_file(path, fd)) {
    if (err == ENOENT) return out;
    return read_error(path, err);
  }
  engine::LineFile file(fd);
  uint64_t index = 0;
  size_t number = 0;
  std::string line;
  for (;;) {
    bool ended = false;
    const engine::LineFile::Status status = file.next(line, kMaxLineBytes, ended);
    if (status == engine::LineFile::Status::kEnd) break;
    if (status == engine::LineFile::Status::kError) return read_error(path, file.error());
    ++number;
    if (status == engine::LineFile::Status::kTooLong) {
      if (!file.too_long_utf8()) return read_error(path, engine::kInvalidUtf8Text);
      if (index++ < first) continue;
      return kit::Errorf("linha %d inválida: %s", number, too_long_text());
    }
    if (!engine::valid_utf8(line)) return read_error(path, engine::kInvalidUtf8Text);
    std::string_view raw = line;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view trimmed = engine::trim_space(raw);
    if (trimmed.empty()) continue;
    if (index++ < first) continue;
    auto rec = parse_journal_record(trimmed);
    if (!rec.ok()) return kit::Errorf("linha %d inválida: %s", number, rec.error().text());
    // The chain hash covers the payload's compact text, so in a valid
    // journal writing the parsed payload again gives the bytes on file.
    out.push_back(RecordText{std::move(rec->kind), json::write(rec->payload)});
  }
  return out;
}

kit::Result<JournalReport> verify_journal_file(const std::string& path) {
  JournalReport rep = TRY(check_file(path, [](const JournalRecord&) {}));
  rep.last_record.reset();
  return rep;
}

Value report_json(const JournalReport& rep) {
  Value v = Value::object();
  v["type"] = "journal";
  v["records"] = rep.records;
  v["events"] = rep.events;
  v["decisions"] = rep.decisions;
  v["valid"] = rep.valid;
  v["firstError"] = rep.first_error ? Value(*rep.first_error) : Value(nullptr);
  return v;
}

kit::Result<uint64_t> rebuild_state(const std::string& journal_path, const std::string& state_path,
                                    const RebuildSettings& settings) {
  engine::EpisodeTracker tracker = engine::new_tracker();
  tracker.budget = settings.budget;
  tracker.budget_ms = settings.budget_ms;
  tracker.require_evidence = settings.require_evidence;
  tracker.enforce_budget = settings.enforce_budget;
  tracker.worker_version = settings.worker_version;

  // One pass checks the chain and applies the events; nothing is written
  // unless the whole journal checked.
  uint64_t applied = 0;
  const JournalReport rep = TRY(check_file(journal_path, [&](const JournalRecord& rec) {
    if (rec.kind != "event") return;
    (void)engine::apply_event(tracker, rec.payload);
    applied += 1;
  }));
  if (!rep.valid) return kit::NewError(rep.first_error.value_or("journal inválido"));
  if (kit::Error err = state::save_state(state_path, tracker)) return err;
  return applied;
}

}  // namespace vigil::journal
