#include "vigil/src/journal/journal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/format.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/json/tree.h"
#include "vigil/src/state/state_file.h"

namespace vigil::journal {

namespace {

using json::Node;
using json::Value;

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

std::string record_time(const Value& payload, kit::Clock& clock) {
  if (const std::string* at = json::as_string(json::member(payload, "at"))) {
    if (engine::has_non_space(*at)) return *at;
  }
  kit::Time now = clock.Now();
  if (now.UnixMilli() < 0) return "1970-01-01T00:00:00.000Z";
  const kit::Time::Civil c = now.UTC().ToCivil();
  return kit::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, now.Nanosecond() / 1000000);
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

}  // namespace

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
    clock_ = std::move(o.clock_);
  }
  return *this;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

kit::Result<Journal> Journal::open(const std::string& path, std::shared_ptr<kit::Clock> clock) {
  auto text = read_journal_file(path);
  if (!text.ok()) return text.error();
  JournalReport report = verify_journal_text(*text);
  if (!report.valid) {
    return kit::Errorf("journal inválido em %s: %s", path,
                       report.first_error.value_or("cadeia quebrada"));
  }
  Journal j;
  j.path_ = path;
  j.clock_ = clock ? std::move(clock) : kit::RealClock();
  if (report.last_record) {
    j.last_seq_ = report.last_record->seq;
    j.last_hash_ = report.last_record->hash;
  }
  j.record_count_ = report.records;
  j.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (j.fd_ < 0) {
    return kit::Errorf("não consegui abrir o journal %s: %s", path, engine::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(j.fd_, &st) == 0) {
    j.good_size_ = static_cast<uint64_t>(st.st_size);
  } else {
    j.good_size_ = text->size();
  }
  // A last line without its line feed would swallow the next record.
  j.needs_newline_ = !text->empty() && text->back() != '\n';
  return j;
}

kit::Result<std::optional<Journal>> open_journal(std::span<const std::string> args,
                                                 std::shared_ptr<kit::Clock> clock) {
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

std::string chain_hash(uint64_t seq, std::string_view kind, std::string_view prev_hash,
                       const Value& payload) {
  std::string text = std::to_string(seq);
  text += '|';
  text += kind;
  text += '|';
  text += prev_hash;
  text += '|';
  json::write(text, payload);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return kit::Sprintf("%016x", h);
}

std::string record_line(const JournalRecord& r) {
  std::string out = "{\"seq\":";
  json::append_uint(out, r.seq);
  out += ",\"at\":";
  json::append_string(out, r.at);
  out += ",\"kind\":";
  json::append_string(out, r.kind);
  out += ",\"hash\":";
  json::append_string(out, r.hash);
  out += ",\"prevHash\":";
  json::append_string(out, r.prev_hash);
  out += ",\"payload\":";
  json::write(out, r.payload);
  out += "}\n";
  return out;
}

kit::Error append_record(Journal& j, std::string_view kind, const Value& payload) {
  if (j.broken_) return write_error(j.broken_errno_);
  if (j.fd_ < 0) return write_error(EBADF);
  JournalRecord r;
  r.seq = j.last_seq_ + 1;
  r.kind = std::string(kind);
  r.prev_hash = j.last_hash_;
  r.hash = chain_hash(r.seq, r.kind, r.prev_hash, payload);
  r.at = record_time(payload, *j.clock_);
  r.payload = payload;
  std::string line = record_line(r);
  if (j.needs_newline_) line.insert(line.begin(), '\n');

  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(j.fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Cut the fragment away so the next record starts on a clean line;
      // if that is impossible, refuse to append after it.
      if (rest.size() != line.size() &&
          ::ftruncate(j.fd_, static_cast<off_t>(j.good_size_)) != 0) {
        j.broken_ = true;
        j.broken_errno_ = err;
      }
      return write_error(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  j.good_size_ += line.size();
  j.needs_newline_ = false;
  j.last_seq_ = r.seq;
  j.last_hash_ = std::move(r.hash);
  j.record_count_ += 1;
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
            {"phase", "durationMs", "timing", "usage", "evidence", "budget", "wait", "nudgeId",
             "effect", "effectKey", "source", "approval", "episodeKey", "ticketId", "repo",
             "startCommit", "patchHash"});
  if (const Value* nested = json::member(*task, "task")) {
    Value n = Value::object();
    copy_keys(nested, n,
              {"id", "agentId", "status", "createdAt", "updatedAt", "episodeKey", "ticketId",
               "repo", "startCommit"});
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

kit::Error append_event_record(Journal& j, const Value& event) {
  return append_record(j, "event", event_payload(event));
}

kit::Result<std::string> read_journal_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return kit::Errorf("não consegui ler o journal %s: %s", path, engine::os_error_text(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return kit::Errorf("não consegui ler o journal %s: %s", path, engine::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!engine::valid_utf8(text)) {
    return kit::Errorf("não consegui ler o journal %s: %s", path, engine::kInvalidUtf8Text);
  }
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
      return r.at(n.end, kit::Sprintf("invalid length %d, expected fewer elements in array",
                                      n.items.size()));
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
  JournalReport rep;
  uint64_t expected = 1;
  std::string expected_prev;
  auto error = [&rep](std::string msg) {
    if (rep.valid) rep.first_error = std::move(msg);
    rep.valid = false;
  };
  for_each_line(text, [&](size_t, std::string_view raw) {
    const std::string_view line = engine::trim_space(raw);
    if (line.empty()) return true;
    auto rec = parse_journal_record(line);
    if (!rec.ok()) {
      error(kit::Sprintf("linha %d inválida: %s", expected, rec.error().text()));
      expected += 1;
      return true;
    }
    if (rec->kind == "event") rep.events += 1;
    if (rec->kind == "decision") rep.decisions += 1;
    if (rec->seq != expected) {
      error(kit::Sprintf("seq fora de ordem: esperado %d, encontrado %d", expected, rec->seq));
    }
    if (rec->prev_hash != expected_prev) {
      error(kit::Sprintf("prevHash não confere na seq %d: esperado %s, encontrado %s", rec->seq,
                         expected_prev, rec->prev_hash));
    }
    const std::string computed = chain_hash(rec->seq, rec->kind, rec->prev_hash, rec->payload);
    if (computed != rec->hash) {
      error(kit::Sprintf("hash não confere na seq %d: esperado %s, encontrado %s", rec->seq,
                         computed, rec->hash));
    }
    expected_prev = rec->hash;
    expected += 1;
    rep.records += 1;
    rep.last_record = std::move(*rec);
    return true;
  });
  return rep;
}

kit::Result<JournalReport> verify_journal_file(const std::string& path) {
  auto text = read_journal_file(path);
  if (!text.ok()) return text.error();
  JournalReport rep = verify_journal_text(*text);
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

kit::Result<uint64_t> rebuild_state(const std::string& journal_path,
                                    const std::string& state_path,
                                    const RebuildSettings& settings) {
  auto text = read_journal_file(journal_path);
  if (!text.ok()) return text.error();
  const JournalReport rep = verify_journal_text(*text);
  if (!rep.valid) return kit::NewError(rep.first_error.value_or("journal inválido"));

  engine::EpisodeTracker tracker = engine::new_tracker();
  tracker.budget = settings.budget;
  tracker.budget_ms = settings.budget_ms;
  tracker.require_evidence = settings.require_evidence;
  tracker.enforce_budget = settings.enforce_budget;
  tracker.worker_version = settings.worker_version;

  uint64_t applied = 0;
  kit::Error failure;
  for_each_line(*text, [&](size_t number, std::string_view raw) {
    const std::string_view line = engine::trim_space(raw);
    if (line.empty()) return true;
    auto rec = parse_journal_record(line);
    if (!rec.ok()) {
      failure = kit::Errorf("linha %d inválida ao reconstruir: %s", number, rec.error().text());
      return false;
    }
    if (rec->kind == "event") {
      (void)engine::apply_event(tracker, rec->payload);
      applied += 1;
    }
    return true;
  });
  if (failure) return failure;
  if (kit::Error err = state::save_state(state_path, tracker)) return err;
  return applied;
}

}  // namespace vigil::journal
