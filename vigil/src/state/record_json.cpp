/*
 * Converts the supervision records between parsed JSON nodes and JSON text. Reading runs through
 * read_fields, which matches an object's members against a table of keys and hands the index of
 * the match to a callback; that index picks the member to fill, so a table and the code that uses
 * its positions must change together. The value readers beneath it return a value or an error, and
 * the first error travels up unchanged. Writing is a set of put overloads that append to one
 * shared string, with put_key placing the commas. Keys are spelled out separately on the two
 * sides: one changed only in a writer would be skipped as unknown on the next read, and its value
 * lost without an error.
 */
#include "vigil/src/state/record_json.h"

#include <array>
#include <span>

#include "vigil/src/json/json.h"

namespace vigil::state::detail {

namespace {

using engine::Episode;
using engine::EpisodeTracker;
using json::Node;
using json::Reader;
using Kind = json::Node::Kind;

// An entry of the key tables below. Its position in the table is the field index that read_fields
// reports, so entries cannot be reordered without changing the matching switch or pointer array.
struct FieldKey {
  std::string_view key;
  std::string_view alias;  // an older key read as the same field, or empty
};

// Walks the members of a record: known keys go to `on_field` with their
// field index, unknown ones are skipped, a field given twice (under its key
// or its alias) is refused.
template <class Fields, class OnField>
kit::Error read_fields(const Reader& r, const Node& obj, std::string_view name, const Fields& fields,
                       OnField on_field) {
  // The record's name serves only this message; the check comes first because a node of another
  // kind has no fields to match.
  if (obj.kind != Kind::Object) return r.invalid_type(obj, "struct " + std::string(name));
  // One bit per table entry, so a table can hold at most 64 fields; a shift by 64 or more would be
  // undefined. The largest table here, the tracker's, has 28.
  uint64_t seen = 0;
  for (const json::Member& m : obj.members) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      // The test for an empty alias matters: without it a member whose key is "" would equal the
      // empty alias of the first field that has none, and be read as that field.
      if (m.key != fields[i].key && (fields[i].alias.empty() || m.key != fields[i].alias)) {
        continue;
      }
      // Tested before the value is read, so the second value never reaches the record. The key and
      // its alias share a bit: "agentId" followed by "agent_id" finds bit 1 already set and is
      // refused, and the error is given the main key whichever spelling was repeated.
      if (seen & (uint64_t{1} << i)) return r.duplicate_field(m, fields[i].key);
      seen |= uint64_t{1} << i;
      // The first bad value ends the walk, so errors surface in document order. The caller then
      // returns the error and drops its half-filled record.
      kit::Error err = on_field(i, m.value);
      if (err) return err;
      break;
    }
  }
  // Fields that did not appear are not an error: nothing is called for them, and the record keeps
  // the values it was constructed with.
  return {};
}

// Assigns the result of a read to `dst`, or returns its error.
#define READ_INTO(dst, expr)                             \
  do {                                                   \
    auto read_result_ = (expr);                          \
    if (!read_result_.ok()) return read_result_.error(); \
    dst = std::move(*read_result_);                      \
  } while (0)

// Separates "no value" from "bad value": null gives a successful result holding an empty optional,
// while a value that `read` refuses gives the error. The writer's null for an absent optional
// comes back through here as absent.
template <class T, class Read>
kit::Result<std::optional<T>> optional_of(const Node& n, Read read) {
  if (n.kind == Kind::Null) return std::optional<T>();
  auto v = read(n);
  if (!v.ok()) return v.error();
  return std::optional<T>(std::move(*v));
}

// The opt_ readers are plain functions of a reader and a node, so that they can be called from a
// switch and also be named as template arguments in the episode table.
kit::Result<std::optional<std::string>> opt_string(const Reader& r, const Node& n) {
  return optional_of<std::string>(n, [&r](const Node& x) { return r.string(x); });
}
kit::Result<std::optional<int64_t>> opt_i64(const Reader& r, const Node& n) {
  return optional_of<int64_t>(n, [&r](const Node& x) { return r.i64(x); });
}
kit::Result<std::optional<int32_t>> opt_i32(const Reader& r, const Node& n) {
  return optional_of<int32_t>(n, [&r](const Node& x) { return r.i32(x); });
}
kit::Result<std::optional<uint64_t>> opt_u64(const Reader& r, const Node& n) {
  return optional_of<uint64_t>(n, [&r](const Node& x) { return r.u64(x); });
}
kit::Result<std::optional<double>> opt_f64(const Reader& r, const Node& n) {
  return optional_of<double>(n, [&r](const Node& x) { return r.f64(x); });
}

// Reads an array of strings into a set. One element that is not a string refuses the whole array,
// so a partial set is never returned.
kit::Result<engine::TextSet> text_set(const Reader& r, const Node& n) {
  if (n.kind != Kind::Array) return r.invalid_type(n, "a sequence");
  engine::TextSet out;
  for (const Node& e : n.items) {
    auto s = r.string(e);
    if (!s.ok()) return s.error();
    out.insert(std::move(*s));
  }
  return out;
}

// The list counterpart of text_set: it keeps the order of the array and any repeats, which matters
// for the test ids of a finish evidence.
kit::Result<std::vector<std::string>> text_list(const Reader& r, const Node& n) {
  if (n.kind != Kind::Array) return r.invalid_type(n, "a sequence");
  std::vector<std::string> out;
  for (const Node& e : n.items) {
    auto s = r.string(e);
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

kit::Result<std::vector<int64_t>> i64_list(const Reader& r, const Node& n) {
  if (n.kind != Kind::Array) return r.invalid_type(n, "a sequence");
  std::vector<int64_t> out;
  // The number of elements is known from the node, so the vector is allocated once even for long
  // sample lists.
  out.reserve(n.items.size());
  for (const Node& e : n.items) {
    auto v = r.i64(e);
    if (!v.ok()) return v.error();
    out.push_back(*v);
  }
  return out;
}

// A JSON object as a map; a key repeated in it keeps the later value.
template <class T, class Read>
kit::Result<std::unordered_map<std::string, T>> map_of(const Reader& r, const Node& n, Read read) {
  // The keys are data here, not field names, so there is no table and no unknown key; contrast
  // read_fields, which refuses a repeated field.
  if (n.kind != Kind::Object) return r.invalid_type(n, "a map");
  std::unordered_map<std::string, T> out;
  for (const json::Member& m : n.members) {
    auto v = read(m.value);
    // One value that does not read refuses the whole map.
    if (!v.ok()) return v.error();
    // Indexing overwrites an entry already present, which is what makes the later value win;
    // emplace would keep the earlier one.
    out[m.key] = std::move(*v);
  }
  return out;
}

// Builds the error for a string that names no known value. With the list of read_verification, the
// text "maybe" gives: unknown variant `maybe`, expected one of `unverified`, `verified`, `failed`,
// `not_required`. The error is placed at the end of the node.
kit::Error unknown_variant(const Reader& r, const Node& n, std::span<const std::string_view> all) {
  std::string msg = "unknown variant `" + n.text + "`, expected one of ";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += "`" + std::string(all[i]) + "`";
  }
  return r.at(n.end, msg);
}

kit::Result<engine::EpisodeStatus> read_status(const Reader& r, const Node& n) {
  // This list feeds only the error message; engine::parse_status decides what is accepted. A
  // status added there must be added here too, with the array size, or the message will leave it
  // out.
  static constexpr std::array<std::string_view, 12> kAll = {"queued",  "running",   "waiting_external", "verifying",
                                                            "blocked", "approval",  "cancelling",       "done",
                                                            "failed",  "cancelled", "interrupted",      "anomaly"};
  // The kind is checked before the text is looked up, so a number or null is reported as a wrong
  // type and not as an unknown variant.
  if (n.kind != Kind::String) return r.invalid_type(n, "variant identifier");
  if (auto s = engine::parse_status(n.text)) return *s;
  return unknown_variant(r, n, kAll);
}

kit::Result<engine::VerificationStatus> read_verification(const Reader& r, const Node& n) {
  // As in read_status, these names are only for the message, and engine::parse_verification
  // decides.
  static constexpr std::array<std::string_view, 4> kAll = {"unverified", "verified", "failed", "not_required"};
  if (n.kind != Kind::String) return r.invalid_type(n, "variant identifier");
  if (auto v = engine::parse_verification(n.text)) return *v;
  return unknown_variant(r, n, kAll);
}

// Each limit may be null, which reads as no value. The case numbers in the switch are positions in
// kFields: "maxCiRuns" is entry 2, so case 2 fills max_ci_runs.
kit::Result<engine::Budget> read_budget(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"maxMs", {}},          {"maxCostUsd", {}}, {"maxCiRuns", {}},
                                         {"maxFixAttempts", {}}, {"maxTokens", {}},  {"maxContextBytes", {}}};
  engine::Budget b;
  // The return type is spelled out because READ_INTO returns a kit::Error from inside the lambda
  // while the last line returns {}, from which no type can be deduced. The macro's return leaves
  // only the lambda; read_fields passes the error on to err.
  kit::Error err = read_fields(r, n, "Budget", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(b.max_ms, opt_i64(r, v));
        break;
      case 1:
        READ_INTO(b.max_cost_usd, opt_f64(r, v));
        break;
      case 2:
        READ_INTO(b.max_ci_runs, opt_u64(r, v));
        break;
      case 3:
        READ_INTO(b.max_fix_attempts, opt_u64(r, v));
        break;
      case 4:
        READ_INTO(b.max_tokens, opt_u64(r, v));
        break;
      case 5:
        READ_INTO(b.max_context_bytes, opt_u64(r, v));
        break;
    }
    return {};
  });
  if (err) return err;
  return b;
}

kit::Result<std::optional<engine::Budget>> opt_budget(const Reader& r, const Node& n) {
  return optional_of<engine::Budget>(n, [&r](const Node& x) { return read_budget(r, x); });
}

// Works like read_budget, with the case numbers again tied to the table order. The six values are
// also read as optionals, so an amount that was not measured can be told from zero.
kit::Result<engine::BudgetUsage> read_usage(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"durationMs", {}},  {"costUsd", {}}, {"ciRuns", {}},
                                         {"fixAttempts", {}}, {"tokens", {}},  {"contextBytes", {}}};
  engine::BudgetUsage u;
  kit::Error err = read_fields(r, n, "BudgetUsage", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(u.duration_ms, opt_i64(r, v));
        break;
      case 1:
        READ_INTO(u.cost_usd, opt_f64(r, v));
        break;
      case 2:
        READ_INTO(u.ci_runs, opt_u64(r, v));
        break;
      case 3:
        READ_INTO(u.fix_attempts, opt_u64(r, v));
        break;
      case 4:
        READ_INTO(u.tokens, opt_u64(r, v));
        break;
      case 5:
        READ_INTO(u.context_bytes, opt_u64(r, v));
        break;
    }
    return {};
  });
  if (err) return err;
  return u;
}

kit::Result<engine::PhaseTimings> read_timings(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"queueMs", {}},  {"promptBuildMs", {}}, {"providerMs", {}}, {"toolMs", {}},
                                         {"ciWaitMs", {}}, {"verifyMs", {}},      {"approvalMs", {}}, {"otherMs", {}}};
  engine::PhaseTimings t;
  // Since the eight fields share one type, an array of pointers replaces the switch. It must list
  // the members in the order of kFields: "toolMs" is entry 3 and slots[3] is tool_ms. A swap would
  // still compile and store the time under the wrong phase. The pointers lead into the local t,
  // which outlives the walk.
  std::optional<int64_t>* slots[] = {&t.queue_ms,   &t.prompt_build_ms, &t.provider_ms, &t.tool_ms,
                                     &t.ci_wait_ms, &t.verify_ms,       &t.approval_ms, &t.other_ms};
  kit::Error err = read_fields(r, n, "PhaseTimings", kFields, [&](size_t i, const Node& v) -> kit::Error {
    READ_INTO(*slots[i], opt_i64(r, v));
    return {};
  });
  if (err) return err;
  return t;
}

// These fields are read without an optional wrapper, so null is handed to the string or boolean
// reader instead of being taken as absent.
kit::Result<engine::Canary> read_canary(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"name", {}}, {"broke", {}}, {"turnedRed", {}}};
  engine::Canary c;
  kit::Error err = read_fields(r, n, "Canary", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(c.name, r.string(v));
        break;
      case 1:
        READ_INTO(c.broke, r.boolean(v));
        break;
      case 2:
        READ_INTO(c.turned_red, r.boolean(v));
        break;
    }
    return {};
  });
  if (err) return err;
  return c;
}

kit::Result<engine::FinishEvidence> read_evidence(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"check", {}},    {"exitCode", {}},     {"testIds", {}},
                                         {"diffHash", {}}, {"artifactHash", {}}, {"canaries", {}}};
  engine::FinishEvidence ev;
  kit::Error err = read_fields(r, n, "FinishEvidence", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(ev.check, r.string(v));
        break;
      case 1:
        READ_INTO(ev.exit_code, opt_i32(r, v));
        break;
      case 2:
        READ_INTO(ev.test_ids, text_list(r, v));
        break;
      case 3:
        READ_INTO(ev.diff_hash, opt_string(r, v));
        break;
      case 4:
        READ_INTO(ev.artifact_hash, opt_string(r, v));
        break;
      case 5:
        // The array is unpacked here because its elements are records. read_fields lets "canaries"
        // through only once, so the appended elements all come from a single array.
        if (v.kind != Kind::Array) return r.invalid_type(v, "a sequence");
        for (const Node& e : v.items) {
          auto c = read_canary(r, e);
          // One canary that does not read refuses the whole evidence.
          if (!c.ok()) return c.error();
          ev.canaries.push_back(std::move(*c));
        }
        break;
    }
    return {};
  });
  if (err) return err;
  return ev;
}

kit::Result<engine::WaitState> read_wait(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"source", {}}, {"nudgeId", {}}, {"deadlineMs", {}}};
  engine::WaitState w;
  kit::Error err = read_fields(r, n, "WaitState", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(w.source, r.string(v));
        break;
      case 1:
        READ_INTO(w.nudge_id, opt_string(r, v));
        break;
      case 2:
        READ_INTO(w.deadline_ms, opt_i64(r, v));
        break;
    }
    return {};
  });
  if (err) return err;
  return w;
}

// Only the name in "by" may be null; the two flags go straight to the boolean reader.
kit::Result<engine::Approval> read_approval(const Reader& r, const Node& n) {
  static constexpr FieldKey kFields[] = {{"required", {}}, {"granted", {}}, {"by", {}}};
  engine::Approval a;
  kit::Error err = read_fields(r, n, "Approval", kFields, [&](size_t i, const Node& v) -> kit::Error {
    switch (i) {
      case 0:
        READ_INTO(a.required, r.boolean(v));
        break;
      case 1:
        READ_INTO(a.granted, r.boolean(v));
        break;
      case 2:
        READ_INTO(a.by, opt_string(r, v));
        break;
    }
    return {};
  });
  if (err) return err;
  return a;
}

// The readers of the values that have no optional_of of their own.
kit::Result<std::string> text(const Reader& r, const Node& n) { return r.string(n); }
// Reader's methods cannot be passed where `into` calls Read(r, value), so this and its neighbours
// wrap them as free functions.
kit::Result<bool> flag(const Reader& r, const Node& n) { return r.boolean(n); }
kit::Result<uint64_t> count(const Reader& r, const Node& n) { return r.u64(n); }
kit::Result<std::optional<engine::FinishEvidence>> opt_evidence(const Reader& r, const Node& n) {
  return optional_of<engine::FinishEvidence>(n, [&r](const Node& x) { return read_evidence(r, x); });
}
kit::Result<std::optional<engine::WaitState>> opt_wait(const Reader& r, const Node& n) {
  return optional_of<engine::WaitState>(n, [&r](const Node& x) { return read_wait(r, x); });
}
kit::Result<std::optional<engine::Approval>> opt_approval(const Reader& r, const Node& n) {
  return optional_of<engine::Approval>(n, [&r](const Node& x) { return read_approval(r, x); });
}

// One field of an episode: its key, the older key also read as it, and how
// its value is read into the episode.
struct EpisodeField {
  // The first two members carry the same names as those of FieldKey because read_fields is a
  // template that uses `key` and `alias` of whichever table it is given.
  std::string_view key;
  std::string_view alias;
  // A plain function pointer, so the table can be a compile-time constant; each entry points at
  // its own instantiation of `into`.
  kit::Error (*read)(const Reader& r, const Node& value, Episode& e);
};

// Reads a value with `Read` into the episode's `Member`.
template <auto Member, auto Read>
kit::Error into(const Reader& r, const Node& value, Episode& e) {
  // The compiler checks that the reader's value can be assigned to the member, so a table entry
  // pairing a field with a reader of an incompatible type does not build. On an error the member
  // is left untouched.
  READ_INTO(e.*Member, Read(r, value));
  return {};
}

// The fields of an episode in declared order.
constexpr EpisodeField kEpisodeFields[] = {
    {"taskId", {}, into<&Episode::task_id, text>},
    {"agentId", "agent_id", into<&Episode::agent_id, text>},
    {"createdAt", "created_at", into<&Episode::created_at, opt_string>},
    {"started", {}, into<&Episode::started, flag>},
    {"finished", {}, into<&Episode::finished, flag>},
    {"state", {}, into<&Episode::state, read_status>},
    {"queueMs", "queue_ms", into<&Episode::queue_ms, opt_i64>},
    {"durationMs", "duration_ms", into<&Episode::duration_ms, opt_i64>},
    {"episodeKey", {}, into<&Episode::episode_key, opt_string>},
    {"workerVersion", {}, into<&Episode::worker_version, opt_string>},
    {"evidence", {}, into<&Episode::evidence, opt_evidence>},
    {"verification", {}, into<&Episode::verification, read_verification>},
    {"budget", {}, into<&Episode::budget, opt_budget>},
    {"usage", {}, into<&Episode::usage, read_usage>},
    {"timings", {}, into<&Episode::timings, read_timings>},
    {"effectKeys", {}, into<&Episode::effect_keys, text_set>},
    {"wait", {}, into<&Episode::wait, opt_wait>},
    {"seenNudges", {}, into<&Episode::seen_nudges, text_set>},
    {"source", {}, into<&Episode::source, opt_string>},
    {"lastEffect", {}, into<&Episode::last_effect, opt_string>},
    {"approval", {}, into<&Episode::approval, opt_approval>},
    {"pendingEffect", {}, into<&Episode::pending_effect, opt_string>},
    {"approvedEffects", {}, into<&Episode::approved_effects, text_set>},
    {"budgetOver", {}, into<&Episode::budget_over, flag>},
    {"startCommit", {}, into<&Episode::start_commit, opt_string>},
    {"patchHash", {}, into<&Episode::patch_hash, opt_string>},
    {"anomalyCount", {}, into<&Episode::anomaly_count, count>},
};

// Writers.

void put_key(std::string& out, bool& first, std::string_view key) {
  // The flag belongs to the caller and covers one object: it starts true, and the first key clears
  // it. Writing keys a and b with values 1 and 2 thus gives "a":1,"b":2 with a comma only between
  // them; the braces are the caller's.
  if (!first) out += ',';
  first = false;
  json::append_string(out, key);
  out += ':';
}

// Pass a std::string, not a literal: a pointer converts to bool by a built-in conversion, which
// C++ prefers over constructing a string, so a literal would pick the overload below and be
// written as true.
void put(std::string& out, const std::string& s) { json::append_string(out, s); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, uint64_t v) { json::append_uint(out, v); }
void put(std::string& out, int64_t v) { json::append_int(out, v); }
void put(std::string& out, int32_t v) { json::append_int(out, v); }
void put(std::string& out, double v) { json::append_double(out, v); }
// These declarations must stay above the optional template. Its call to put is resolved from the
// overloads visible at that point plus those in the namespaces of the argument types, and the
// records live in engine, not here. Usage and timings need none, as they are not held in
// optionals.
void put(std::string& out, const engine::Budget& b);
void put(std::string& out, const engine::FinishEvidence& ev);
void put(std::string& out, const engine::WaitState& w);
void put(std::string& out, const engine::Approval& a);
// Absent values are written as null rather than left out, so an object always shows its full set
// of keys; optional_of turns the null back into an empty optional.
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}
// The elements come out in the set's own iteration order.
void put(std::string& out, const engine::TextSet& set) {
  out += '[';
  bool first = true;
  for (const std::string& s : set) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, s);
  }
  out += ']';
}
void put(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, list[i]);
  }
  out += ']';
}

// The comma operator runs put_key before put, so a key and its value stay together on one line.
// The keys must be spelled as in read_budget.
void put(std::string& out, const engine::Budget& b) {
  bool f = true;
  out += '{';
  put_key(out, f, "maxMs"), put(out, b.max_ms);
  put_key(out, f, "maxCostUsd"), put(out, b.max_cost_usd);
  put_key(out, f, "maxCiRuns"), put(out, b.max_ci_runs);
  put_key(out, f, "maxFixAttempts"), put(out, b.max_fix_attempts);
  put_key(out, f, "maxTokens"), put(out, b.max_tokens);
  put_key(out, f, "maxContextBytes"), put(out, b.max_context_bytes);
  out += '}';
}

void put(std::string& out, const engine::BudgetUsage& u) {
  bool f = true;
  out += '{';
  put_key(out, f, "durationMs"), put(out, u.duration_ms);
  put_key(out, f, "costUsd"), put(out, u.cost_usd);
  put_key(out, f, "ciRuns"), put(out, u.ci_runs);
  put_key(out, f, "fixAttempts"), put(out, u.fix_attempts);
  put_key(out, f, "tokens"), put(out, u.tokens);
  put_key(out, f, "contextBytes"), put(out, u.context_bytes);
  out += '}';
}

// Keys as in read_timings, where the slot array gives each one its member.
void put(std::string& out, const engine::PhaseTimings& t) {
  bool f = true;
  out += '{';
  put_key(out, f, "queueMs"), put(out, t.queue_ms);
  put_key(out, f, "promptBuildMs"), put(out, t.prompt_build_ms);
  put_key(out, f, "providerMs"), put(out, t.provider_ms);
  put_key(out, f, "toolMs"), put(out, t.tool_ms);
  put_key(out, f, "ciWaitMs"), put(out, t.ci_wait_ms);
  put_key(out, f, "verifyMs"), put(out, t.verify_ms);
  put_key(out, f, "approvalMs"), put(out, t.approval_ms);
  put_key(out, f, "otherMs"), put(out, t.other_ms);
  out += '}';
}

void put(std::string& out, const engine::FinishEvidence& ev) {
  bool f = true;
  out += '{';
  put_key(out, f, "check"), put(out, ev.check);
  put_key(out, f, "exitCode"), put(out, ev.exit_code);
  put_key(out, f, "testIds"), put(out, ev.test_ids);
  put_key(out, f, "diffHash"), put(out, ev.diff_hash);
  put_key(out, f, "artifactHash"), put(out, ev.artifact_hash);
  // There is no overload for a list of canaries, so the key is written alone and the array is
  // built by hand below.
  put_key(out, f, "canaries");
  out += '[';
  for (size_t i = 0; i < ev.canaries.size(); ++i) {
    if (i > 0) out += ',';
    // Each canary is an object of its own and needs a fresh flag; reusing f, already false by now,
    // would put a comma right after the opening brace.
    bool g = true;
    out += '{';
    put_key(out, g, "name"), put(out, ev.canaries[i].name);
    put_key(out, g, "broke"), put(out, ev.canaries[i].broke);
    put_key(out, g, "turnedRed"), put(out, ev.canaries[i].turned_red);
    out += '}';
  }
  // Closes the array and then the evidence object; an evidence without canaries ends in
  // "canaries":[]}.
  out += "]}";
}

void put(std::string& out, const engine::WaitState& w) {
  bool f = true;
  out += '{';
  put_key(out, f, "source"), put(out, w.source);
  put_key(out, f, "nudgeId"), put(out, w.nudge_id);
  put_key(out, f, "deadlineMs"), put(out, w.deadline_ms);
  out += '}';
}

void put(std::string& out, const engine::Approval& a) {
  bool f = true;
  out += '{';
  put_key(out, f, "required"), put(out, a.required);
  put_key(out, f, "granted"), put(out, a.granted);
  put_key(out, f, "by"), put(out, a.by);
  out += '}';
}

}  // namespace

// Dispatches through the table instead of a switch. A member "agent_id" matches the alias of entry
// 1, whose function reads a string into agent_id, so a new field needs one table line here and one
// line in write_episode.
kit::Result<Episode> read_episode(const Reader& r, const Node& n) {
  Episode e;
  kit::Error err = read_fields(r, n, "Episode", kEpisodeFields,
                               [&](size_t i, const Node& v) { return kEpisodeFields[i].read(r, v, e); });
  if (err) return err;
  return e;
}

// When read_episodes is given, its map is moved into the tracker, so it can serve one call only.
// Without it, the episodes are read from the tree.
kit::Result<EpisodeTracker> read_tracker(const Reader& r, const Node& n, ReadEpisodes* read_episodes) {
  // The code below depends on these positions: entries 3 to 15 are the counters and the other
  // numbers are switch cases. A key inserted in the middle shifts everything after it, so the end
  // of the table is the easiest place to add one.
  static constexpr FieldKey kFields[] = {
      {"state_version", {}},   {"episodes", {}},
      {"episode_index", {}},   {"events", {}},
      {"decisions", {}},       {"seq", {}},
      {"finished", {}},        {"completed", {}},
      {"failed", {}},          {"cancelled", {}},
      {"interrupted", {}},     {"verified", {}},
      {"unverified", {}},      {"blocked", {}},
      {"anomalies", {}},       {"duplicate_effects", {}},
      {"budget", {}},          {"budget_ms", {}},
      {"budget_exceeded", {}}, {"budget_exceeded_by", {}},
      {"queue_samples", {}},   {"duration_samples", {}},
      {"phase_samples", {}},   {"require_evidence", {}},
      {"enforce_budget", {}},  {"worker_version", {}},
      {"last_event_id", {}},   {"journal_records", {}},
  };
  EpisodeTracker t;
  // Thirteen pointers in the order of table entries 3 to 15, from "events" to "duplicate_effects".
  uint64_t* counters[] = {&t.events,           &t.decisions,   &t.seq,      &t.finished,   &t.completed, &t.failed,
                          &t.cancelled,        &t.interrupted, &t.verified, &t.unverified, &t.blocked,   &t.anomalies,
                          &t.duplicate_effects};
  kit::Error err = read_fields(r, n, "EpisodeTracker", kFields, [&](size_t i, const Node& v) -> kit::Error {
    // The offset of 3 maps a table entry to its counter: "seq" is entry 5 and lands in
    // counters[2]. These entries return here and never reach the switch.
    if (i >= 3 && i <= 15) {
      READ_INTO(*counters[i - 3], r.u64(v));
      return {};
    }
    switch (i) {
      case 0:
        // Stored as found, without judging it; load_state compares it with the supported version
        // once the whole tracker has been read.
        READ_INTO(t.state_version, r.u32(v));
        break;
      case 1:
        // Compared by address, to be sure this is the very node whose members were taken out
        // during the parse. If "episodes" was not an object, node stays null and the value goes to
        // map_of below, which reports the wrong type.
        if (read_episodes != nullptr && &v == read_episodes->node) {
          // The stored error is raised only when the walk arrives at this member, so a bad field
          // that stands earlier in the document is still reported first.
          if (read_episodes->error) return read_episodes->error;
          t.episodes = std::move(read_episodes->episodes);
          break;
        }
        READ_INTO(t.episodes, (map_of<Episode>(r, v, [&r](const Node& x) { return read_episode(r, x); })));
        break;
      case 2:
        READ_INTO(t.episode_index, (map_of<std::string>(r, v, [&r](const Node& x) { return r.string(x); })));
        break;
      case 16:
        // Null means that the run has no budget.
        READ_INTO(t.budget, opt_budget(r, v));
        break;
      case 17:
        READ_INTO(t.budget_ms, opt_i64(r, v));
        break;
      case 18:
        READ_INTO(t.budget_exceeded, r.u64(v));
        break;
      case 19:
        // A map, so a repeated key keeps its later count instead of being refused.
        READ_INTO(t.budget_exceeded_by, (map_of<uint64_t>(r, v, [&r](const Node& x) { return r.u64(x); })));
        break;
      case 20:
        READ_INTO(t.queue_samples, i64_list(r, v));
        break;
      case 21:
        READ_INTO(t.duration_samples, i64_list(r, v));
        break;
      case 22:
        READ_INTO(t.phase_samples,
                  (map_of<std::vector<int64_t>>(r, v, [&r](const Node& x) { return i64_list(r, x); })));
        break;
      case 23:
        READ_INTO(t.require_evidence, r.boolean(v));
        break;
      case 24:
        READ_INTO(t.enforce_budget, r.boolean(v));
        break;
      case 25:
        READ_INTO(t.worker_version, opt_string(r, v));
        break;
      case 26:
        READ_INTO(t.last_event_id, opt_string(r, v));
        break;
      case 27:
        READ_INTO(t.journal_records, r.u64(v));
        break;
    }
    return {};
  });
  if (err) return err;
  return t;
}

// Gives the state file's writer access to the put for budgets, which is local to this file. An
// absent budget comes out as null.
void write_budget(std::string& out, const std::optional<engine::Budget>& b) { put(out, b); }

// Appends to `out` without clearing it, which lets the caller gather many episodes in one buffer.
// Only the main keys are written, so an episode read under an older key such as "created_at" is
// saved under "createdAt".
void write_episode(std::string& out, const Episode& e) {
  bool f = true;
  out += '{';
  put_key(out, f, "taskId"), put(out, e.task_id);
  put_key(out, f, "agentId"), put(out, e.agent_id);
  put_key(out, f, "createdAt"), put(out, e.created_at);
  put_key(out, f, "started"), put(out, e.started);
  put_key(out, f, "finished"), put(out, e.finished);
  // The explicit std::string selects the string overload of put. The text has to be one that
  // parse_status accepts, or the saved state would not read back.
  put_key(out, f, "state"), put(out, std::string(engine::status_text(e.state)));
  put_key(out, f, "queueMs"), put(out, e.queue_ms);
  put_key(out, f, "durationMs"), put(out, e.duration_ms);
  put_key(out, f, "episodeKey"), put(out, e.episode_key);
  put_key(out, f, "workerVersion"), put(out, e.worker_version);
  put_key(out, f, "evidence"), put(out, e.evidence);
  // Likewise, this must be a name that parse_verification knows.
  put_key(out, f, "verification"), put(out, std::string(engine::verification_text(e.verification)));
  put_key(out, f, "budget"), put(out, e.budget);
  put_key(out, f, "usage"), put(out, e.usage);
  put_key(out, f, "timings"), put(out, e.timings);
  put_key(out, f, "effectKeys"), put(out, e.effect_keys);
  put_key(out, f, "wait"), put(out, e.wait);
  put_key(out, f, "seenNudges"), put(out, e.seen_nudges);
  put_key(out, f, "source"), put(out, e.source);
  put_key(out, f, "lastEffect"), put(out, e.last_effect);
  put_key(out, f, "approval"), put(out, e.approval);
  put_key(out, f, "pendingEffect"), put(out, e.pending_effect);
  put_key(out, f, "approvedEffects"), put(out, e.approved_effects);
  put_key(out, f, "budgetOver"), put(out, e.budget_over);
  put_key(out, f, "startCommit"), put(out, e.start_commit);
  put_key(out, f, "patchHash"), put(out, e.patch_hash);
  put_key(out, f, "anomalyCount"), put(out, e.anomaly_count);
  out += '}';
}

}  // namespace vigil::state::detail
