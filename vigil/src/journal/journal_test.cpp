#include "vigil/src/journal/journal.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/testing/temp_dir.h"
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/input_file.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/engine/testing/steps.h"
#include "vigil/src/state/state_file.h"

namespace vigil::journal {
namespace {

using engine::testing::task_event;

json::Value J(const std::string& text) { return json::parse(text).value(); }

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    clock_ = std::make_shared<kit::FakeClock>(kit::Time::UnixMilli(1767261605250));
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void write_file(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Journal open(const std::string& p) {
    auto j = Journal::open(p, clock_);
    EXPECT_TRUE(j.ok()) << j.error().text();
    return std::move(*j);
  }
  // Each line of the journal at `p` ends with the payload the tree writes
  // for the matching event of `texts`, and there is a line for each.
  static void expect_tree_payloads(const std::string& p, const std::vector<std::string>& texts,
                                   const std::string& label) {
    std::istringstream in(read_file(p));
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      ASSERT_LT(n, texts.size()) << label;
      const std::string tail = ",\"payload\":" + json::write(event_payload(J(texts[n]))) + "}";
      ASSERT_GE(line.size(), tail.size()) << label;
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << label << ": " << texts[n];
    }
    EXPECT_EQ(n, texts.size()) << label;
  }
  // Opening the journal `bytes` at `p` fails with an error that begins with
  // `error`, and leaves the file as it was.
  void expect_refused(const std::string& p, const std::string& bytes, const std::string& error) {
    write_file(p, bytes);
    auto j = Journal::open(p, clock_);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().text().rfind(error, 0), 0u) << j.error().text();
    EXPECT_EQ(read_file(p), bytes);
  }
  // A journal of three events and their decisions; its lines.
  std::vector<std::string> three_records(const std::string& p) {
    Journal j = open(p);
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_FALSE(append_event_record(j, J(task_event("started", id))));
    }
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  kit::testing::TempDir tmp_{"vigil_journal"};
  std::string dir_;
  std::shared_ptr<kit::FakeClock> clock_;
};

TEST_F(JournalTest, FirstRecord) {
  Journal j = open(path("j.jsonl"));
  EXPECT_EQ(j.last_seq(), 0u);
  ASSERT_FALSE(
      append_event_record(j, J(R"({"type":"task","at":"2026-01-01T10:00:00Z","extra":true,"task":{"phase":"started",)"
                               R"("secret":1,"task":{"id":"t1","agentId":"a1","token":"x"}}})")));
  EXPECT_EQ(read_file(path("j.jsonl")),
            R"({"seq":1,"at":"2026-01-01T10:00:00Z","kind":"event","hash":"cd2e00061098a1f5",)"
            R"("prevHash":"","payload":{"at":"2026-01-01T10:00:00Z","task":{"phase":"started",)"
            R"("task":{"agentId":"a1","id":"t1"}},"type":"task"}})"
            "\n");
  EXPECT_EQ(j.last_seq(), 1u);
  EXPECT_EQ(j.last_hash(), "cd2e00061098a1f5");
  ASSERT_FALSE(append_record(j, "decision", J(R"({"seq":1,"kind":"started"})")));
  auto rep = verify_journal_file(path("j.jsonl"));
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid);
  EXPECT_EQ(rep->records, 2u);
  EXPECT_EQ(rep->events, 1u);
  EXPECT_EQ(rep->decisions, 1u);
  EXPECT_EQ(json::write(report_json(*rep)),
            R"({"decisions":1,"events":1,"firstError":null,"records":2,"type":"journal","valid":true})");
}

// FNV-1a, 64 bits, one byte at a time over `bytes`, as lowercase hex: the
// chain hash of a record worked out apart from the journal's own code.
std::string fnv1a_hex(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The chain hash against FNV-1a worked out apart, for kinds of every length
// around the one where the head "seq|kind|prev|" stops being hashed in one
// piece. With a 20-digit seq and a 16-digit prev, a kind of 57 characters is
// the longest hashed in one piece and one of 58 the shortest hashed in parts.
TEST_F(JournalTest, ChainHashOfLongKinds) {
  EXPECT_EQ(chain_hash(7, std::string(100, 'k'), "0123456789abcdef", J(R"({"a":1})")), "bec686ff761d502c");
  EXPECT_EQ(chain_hash(UINT64_MAX, std::string(56, 'n'), std::string(16, 'f'), J("null")), "c89dfd0ea7bfd4ed");
  EXPECT_EQ(chain_hash(UINT64_MAX, std::string(57, 'n'), std::string(16, 'f'), J("null")), "4a11972cb9b15cc3");
  EXPECT_EQ(chain_hash(UINT64_MAX, std::string(58, 'n'), std::string(16, 'f'), J("null")), "4d2263c000a8c8c9");
  for (size_t n = 50; n <= 66; ++n) {
    const std::string kind(n, 'n');
    const std::string prev(16, 'f');
    EXPECT_EQ(chain_hash(UINT64_MAX, kind, prev, J("null")),
              fnv1a_hex("18446744073709551615|" + kind + "|" + prev + "|null"))
        << n;
    EXPECT_EQ(chain_hash(7, kind, prev, J("[1]")), fnv1a_hex("7|" + kind + "|" + prev + "|[1]")) << n;
  }
  // A record of a long kind checks as any other.
  Journal j = open(path("j.jsonl"));
  ASSERT_FALSE(append_record(j, std::string(300, 'x'), J(R"({"at":"2026-01-01T00:00:00Z"})")));
  ASSERT_FALSE(append_record(j, "decision", J("[1]")));
  auto rep = verify_journal_text(read_file(path("j.jsonl")));
  EXPECT_TRUE(rep.valid) << rep.first_error.value_or("");
  EXPECT_EQ(rep.records, 2u);
}

// The hashed head "seq|kind|prev|" is put together with moves of fixed size
// for kinds and previous hashes of up to 16 bytes: byte by byte up to 3, two
// overlapping moves of 4 from 4 to 7 and of 8 from 8 to 16; 17 takes the
// longer path. A record of each kind length from 0 to 17 in one journal,
// each kind of distinct letters (so a byte out of place shows): every hash is
// FNV-1a worked out apart, and the journal checks, in memory and as a file.
// Then previous hashes of those lengths, with the shortest and the longest
// seq, through the same head.
TEST_F(JournalTest, ChainHashOfShortKindsAndHashes) {
  const std::string p = path("j.jsonl");
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  {
    Journal j = open(p);
    for (size_t n = 0; n <= 17; ++n) {
      ASSERT_FALSE(append_record(j, letters.substr(0, n), J(R"({"n":)" + std::to_string(n) + "}"))) << n;
    }
  }
  auto records = verify_journal_text(read_file(p));
  EXPECT_TRUE(records.valid) << records.first_error.value_or("");
  EXPECT_EQ(records.records, 18u);
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, 18u);

  std::istringstream in(read_file(p));
  std::string prev;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    SCOPED_TRACE(line);
    auto rec = parse_journal_record(line);
    ASSERT_TRUE(rec.ok()) << rec.error().text();
    EXPECT_EQ(rec->seq, n + 1);
    EXPECT_EQ(rec->kind, letters.substr(0, n));
    EXPECT_EQ(rec->prev_hash, prev);
    EXPECT_EQ(rec->hash, fnv1a_hex(std::to_string(n + 1) + "|" + letters.substr(0, n) + "|" + prev +
                                   "|{\"n\":" + std::to_string(n) + "}"));
    prev = rec->hash;
  }
  EXPECT_EQ(n, 18u);

  const std::string hex = "0123456789abcdef0";
  for (size_t m = 0; m <= 17; ++m) {
    const std::string prev_hash = hex.substr(0, m);
    for (const size_t kind_size : {size_t{0}, size_t{3}, size_t{9}, size_t{16}, size_t{17}}) {
      const std::string kind = letters.substr(0, kind_size);
      EXPECT_EQ(chain_hash(1, kind, prev_hash, J("[1]")), fnv1a_hex("1|" + kind + "|" + prev_hash + "|[1]"))
          << m << " " << kind_size;
      EXPECT_EQ(chain_hash(UINT64_MAX, kind, prev_hash, J("{}")),
                fnv1a_hex("18446744073709551615|" + kind + "|" + prev_hash + "|{}"))
          << m << " " << kind_size;
    }
  }
}

// The journal's own kinds, passed quoted already, are written as the same
// kinds given as any text (which go through the escaping writer), and a
// kind's quoted form is its text's compact form.
TEST_F(JournalTest, OwnKindsAreWrittenAsTheirTexts) {
  EXPECT_EQ(kEventKind.quoted, json::write(json::Value(std::string(kEventKind.name))));
  EXPECT_EQ(kDecisionKind.quoted, json::write(json::Value(std::string(kDecisionKind.name))));
  auto fill = [&](const std::string& p, RecordKind event, RecordKind decision) {
    Journal j = open(p);
    ASSERT_FALSE(append_record(j, event, J(R"({"at":"2026-01-01T00:00:00Z","type":"task"})")));
    ASSERT_FALSE(append_record_text(j, decision, "2026-01-01T00:00:01Z", R"({"seq":1})"));
    ASSERT_FALSE(append_record_text(j, decision, std::nullopt, "[]"));
    ASSERT_FALSE(append_record(j, event, J("{}")));
  };
  fill(path("own.jsonl"), kEventKind, kDecisionKind);
  fill(path("text.jsonl"), std::string("event"), std::string_view("decision"));
  const std::string own = read_file(path("own.jsonl"));
  EXPECT_EQ(own, read_file(path("text.jsonl")));
  const JournalReport rep = verify_journal_text(own);
  EXPECT_TRUE(rep.valid) << rep.first_error.value_or("");
  EXPECT_EQ(rep.events, 2u);
  EXPECT_EQ(rep.decisions, 2u);
}

TEST_F(JournalTest, RecordTime) {
  Journal j = open(path("j.jsonl"));
  ASSERT_FALSE(append_event_record(j, J(R"({"at":"  ","task":"started"})")));
  ASSERT_FALSE(append_record(j, "decision", J(R"({"at":" 2026 "})")));
  ASSERT_FALSE(append_record(j, "note", J("[1]")));
  clock_ = std::make_shared<kit::FakeClock>(kit::Time::UnixMilli(-5));
  Journal before_epoch = open(path("j.jsonl"));
  ASSERT_FALSE(append_record(before_epoch, "note", J("null")));
  auto rep = verify_journal_text(read_file(path("j.jsonl")));
  EXPECT_TRUE(rep.valid) << rep.first_error.value_or("");
  std::istringstream in(read_file(path("j.jsonl")));
  std::vector<JournalRecord> recs;
  for (std::string l; std::getline(in, l);) recs.push_back(parse_journal_record(l).value());
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].at, "2026-01-01T10:00:05.250Z");
  EXPECT_EQ(json::write(recs[0].payload), R"({"at":"  ","task":{},"type":null})");
  EXPECT_EQ(recs[1].at, " 2026 ");
  EXPECT_EQ(recs[2].at, "2026-01-01T10:00:05.250Z");
  EXPECT_EQ(recs[3].at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(recs[3].seq, 4u);
}

TEST_F(JournalTest, EventPayload) {
  struct Case {
    const char* event;
    const char* payload;
  } cases[] = {
      {R"({})", R"({"at":null,"type":null})"},
      {R"("text")", R"({"at":null,"type":null})"},
      {R"({"type":5,"task":"x"})", R"({"at":null,"task":{},"type":5})"},
      {R"({"type":"task","task":{"task":7,"agent":{"name":"n"}}})",
       R"({"at":null,"task":{"agent":{},"task":{}},"type":"task"})"},
      {R"({"task":{"agent":{"id":3,"name":"n"},"zeta":1,"wait":{"z":[1,{"b":2,"a":1}]},)"
       R"("phase":"waiting","durationMs":1,"timing":{},"usage":{},"evidence":{},"budget":{},)"
       R"("nudgeId":"n","effect":"e","effectKey":"k","source":"s","approval":{},"episodeKey":"ek",)"
       R"("ticketId":"T","repo":"r","startCommit":"c","patchHash":"p","reason":"dropped",)"
       R"("task":{"id":"i","agentId":"a","status":"s","createdAt":"c","updatedAt":"u",)"
       R"("episodeKey":"e","ticketId":"t","repo":"r","startCommit":"s","other":1}}})",
       R"({"at":null,"task":{"agent":{"id":3},"approval":{},"budget":{},"durationMs":1,)"
       R"("effect":"e","effectKey":"k","episodeKey":"ek","evidence":{},"nudgeId":"n",)"
       R"("patchHash":"p","phase":"waiting","repo":"r","source":"s","startCommit":"c",)"
       R"("task":{"agentId":"a","createdAt":"c","episodeKey":"e","id":"i","repo":"r",)"
       R"("startCommit":"s","status":"s","ticketId":"t","updatedAt":"u"},"ticketId":"T",)"
       R"("timing":{},"usage":{},"wait":{"z":[1,{"a":1,"b":2}]}},"type":null})"},
      // A repeated key keeps its later value, at every level.
      {R"({"at":"x","task":{"phase":"a","task":{"id":"1","id":"2"},"phase":"b",)"
       R"("timing":{"b":1,"a":2,"b":[3,{"d":1,"c":2,"d":4}]}},"at":"y","type":"task"})",
       R"({"at":"y","task":{"phase":"b","task":{"id":"2"},)"
       R"("timing":{"a":2,"b":[3,{"c":2,"d":4}]}},"type":"task"})"},
      // Numbers of every kind on the tape, written as the tree writes them,
      // and an object of more than eight members (a repeated key among them)
      // sorted by its keys' bytes.
      {R"({"type":-1.5,"task":{"usage":[-1,18446744073709551615,-9223372036854775808,0,0.1,1e21,-0.0,2.5E-3],)"
       R"("timing":{"k9":9,"k1":1,"\u00e9":"e","k5":5,"k\"q":2,"k3":3,"k1":10,"k8":8,"A":0,"k7":7,"k2":[]}},)"
       R"("at":18446744073709551615})",
       R"({"at":18446744073709551615,"task":{"timing":{"A":0,"k\"q":2,"k1":10,"k2":[],"k3":3,"k5":5,)"
       R"("k7":7,"k8":8,"k9":9,"é":"e"},"usage":[-1,18446744073709551615,-9223372036854775808,0,0.1,)"
       R"(1e+21,-0.0,0.0025]},"type":-1.5})"},
      // Escaped and multi-byte strings, and a listed key written with an escape.
      {R"({"type":"t\u00e9","at":"\"q\"","task":{"phase":"\u0001\u00e9\"\ud83d\ude00\n\\\u001f\t\/",)"
       R"("r\u0065po":"\u00ff\u20ac","agent":{"id":"\u0000"}}})",
       R"({"at":"\"q\"","task":{"agent":{"id":"\u0000"},"phase":"\u0001é\"😀\n\\\u001f\t/",)"
       R"("repo":"ÿ€"},"type":"té"})"},
  };
  json::EventReader reader;
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(event_payload(J(c.event))), c.payload);
    std::string direct = "x";  // appends after what is there
    write_event_payload(direct, J(c.event));
    EXPECT_EQ(direct, std::string("x") + c.payload) << c.event;
    // The same bytes from an event as the event reader reads it.
    auto view = reader.read(c.event);
    ASSERT_TRUE(view.ok()) << c.event;
    std::string from_view = "x";
    write_event_payload(from_view, *view);
    EXPECT_EQ(from_view, std::string("x") + c.payload) << c.event;
  }
  EXPECT_EQ(reader.fallbacks(), 0u);
}

// A corpus of events in many layouts, as text: keys in any order (listed
// ones, others, repeated ones, keys that differ from a listed one only in a
// middle byte or in the way they are spelt), strings with every escape and
// raw and escaped multi-byte characters, numbers in every form JSON allows,
// nesting. Most events reuse one of a few layouts with new values, as a
// host's events do, so that layouts met before are met again with other
// bytes. Every payload, written from the event as the event reader reads it
// and through a journal, must be the one built from the parsed tree; the
// whole event written from the reader's document, the tree's writing.
class EventCorpus {
 public:
  explicit EventCorpus(uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 24; ++i) layouts_.push_back(layout(2));
  }

  std::string next() {
    if (pick(5) == 0) return event(layout(2));
    return event(layouts_[pick(layouts_.size())]);
  }

 private:
  // The keys of an object and, for the object values among them, theirs.
  struct Layout {
    std::vector<std::string> keys;  // as written in the text
    std::vector<std::optional<Layout>> nested;
  };

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string key() {
    static const char* const kKeys[] = {"phase",       "durationMs",
                                        "timing",      "usage",
                                        "evidence",    "budget",
                                        "wait",        "nudgeId",
                                        "effect",      "effectKey",
                                        "source",      "approval",
                                        "episodeKey",  "ticketId",
                                        "repo",        "startCommit",
                                        "patchHash",   "task",
                                        "agent",       "id",
                                        "agentId",     "status",
                                        "createdAt",   "updatedAt",
                                        "reason",      "title",
                                        "kab",         "kxb",
                                        "kac",         "a",
                                        "b",           "",
                                        "\u00e9",      "\\u00e9",
                                        "k\\\"q",      "r\\u0065po",
                                        "p\\u0068ase", "ticketIdX",
                                        "tickeTId",    "a-key-longer-than-the-room-kept",
                                        "queueMs",     "promptBuildMs",
                                        "costUsd",     "tokens",
                                        "z",           "\\n",
                                        "\\u0000"};
    return kKeys[pick(std::size(kKeys))];
  }

  Layout layout(int depth) {
    Layout l;
    const size_t n = pick(depth == 2 ? 12 : 10);
    for (size_t i = 0; i < n; ++i) {
      l.keys.push_back(key());
      if (depth > 0 && pick(3) == 0) {
        l.nested.push_back(layout(depth - 1));
      } else {
        l.nested.push_back(std::nullopt);
      }
    }
    return l;
  }

  std::string string() {
    static const char* const kParts[] = {"task-0001",
                                         "agent-5",
                                         "2026-01-01T10:00:00.000Z",
                                         "running",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b",
                                         "\\f",
                                         "\\n",
                                         "\\r",
                                         "\\t",
                                         "\\u0001",
                                         "\\u001f",
                                         "\\u0000",
                                         "\\u00e9",
                                         "\\u20ac",
                                         "\\ud83d\\ude00",
                                         "\u00e9",
                                         "\u20ac",
                                         "\U0001F600",
                                         " ",
                                         "0123456789abcdef0123456789abcdef01234567",
                                         "x"};
    std::string s = "\"";
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) s += kParts[pick(std::size(kParts))];
    return s + "\"";
  }

  std::string number() {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "1",
                                           "-1",
                                           "42",
                                           "445",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9223372036854775808",
                                           "18446744073709551615",
                                           "1.0",
                                           "-0.0",
                                           "0.5",
                                           "0.50",
                                           "1e3",
                                           "1E+3",
                                           "2.5e-3",
                                           "1e21",
                                           "1e-7",
                                           "0.1",
                                           "3.14159",
                                           "123456789.125",
                                           "100000000000000.5",
                                           "1e15",
                                           "1e16",
                                           "0.00001",
                                           "0.000001",
                                           "-12.75",
                                           "5E-1",
                                           "100000000000000000000"};
    return kNumbers[pick(std::size(kNumbers))];
  }

  std::string scalar() {
    switch (pick(6)) {
      case 0:
      case 1:
        return string();
      case 2:
      case 3:
        return number();
      case 4:
        return pick(2) == 0 ? "true" : "false";
      default:
        return "null";
    }
  }

  std::string value(int depth) {
    if (depth > 0 && pick(8) == 0) {
      std::string a = "[";
      const size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) a += (i > 0 ? "," : "") + value(depth - 1);
      return a + "]";
    }
    if (depth > 0 && pick(10) == 0) return object(layout(0), depth - 1);
    return scalar();
  }

  std::string object(const Layout& l, int depth) {
    std::string o = "{";
    for (size_t i = 0; i < l.keys.size(); ++i) {
      if (i > 0) o += ',';
      o += '"' + l.keys[i] + "\":";
      o += l.nested[i] ? object(*l.nested[i], depth) : value(depth);
    }
    return o + "}";
  }

  std::string event(const Layout& task) {
    std::vector<std::string> members = {"\"type\":" + (pick(6) == 0 ? scalar() : std::string("\"task\"")),
                                        "\"task\":" + object(task, 2)};
    switch (pick(6)) {
      case 0:
        break;  // no "at"
      case 1:
        members.push_back("\"at\":" + scalar());
        break;
      case 2:
        members.push_back("\"at\":\"  \"");
        break;
      default:
        members.push_back("\"at\":\"2026-01-01T10:00:0" + std::to_string(pick(10)) + ".000Z\"");
    }
    if (pick(10) == 0) members.push_back("\"at\":" + string());  // a repeated key
    if (pick(4) == 0) members.push_back("\"other\":" + value(2));
    std::shuffle(members.begin(), members.end(), rng_);
    std::string e = "{";
    for (size_t i = 0; i < members.size(); ++i) e += (i > 0 ? "," : "") + members[i];
    return e + "}";
  }

  std::mt19937 rng_;
  std::vector<Layout> layouts_;
};

// Payloads are written from the text worked out for their combination of
// members found: every combination of a table (the whole event, each member
// left out in turn, each object made a value of another kind, random
// subsets), met in turns so that the plans made for each are used for the
// others' neighbours, with values of every kind; each payload is the one
// built from the parsed tree.
TEST_F(JournalTest, PayloadsOfEveryCombinationOfMembers) {
  const std::vector<std::string> task_keys = {"phase",       "durationMs", "timing",     "usage",    "evidence",
                                              "budget",      "wait",       "nudgeId",    "effect",   "effectKey",
                                              "source",      "approval",   "episodeKey", "ticketId", "repo",
                                              "startCommit", "patchHash",  "createdAt",  "reason",   "other"};
  const std::vector<std::string> nested_keys = {"id",         "agentId",  "status", "createdAt",   "updatedAt",
                                                "episodeKey", "ticketId", "repo",   "startCommit", "other"};
  const std::vector<json::Value> values = {J(R"("text")"), J("42"),
                                           J("-7"),        J("2.5"),
                                           J("true"),      J("null"),
                                           J("[1,\"b\"]"), J(R"({"z":1,"a":"x"})"),
                                           J("{}"),        J("18446744073709551615")};
  std::mt19937 rng(20261220);
  auto value = [&] { return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng)]; };
  // Which members an event has: bits of task_keys, nested_keys, then
  // "agent", its "id", the nested "task", "at", "type" and "task".
  const size_t agent_bit = task_keys.size() + nested_keys.size();
  const size_t agent_id_bit = agent_bit + 1, nested_bit = agent_bit + 2, at_bit = agent_bit + 3,
               type_bit = agent_bit + 4, task_bit = agent_bit + 5, bits = agent_bit + 6;
  auto make = [&](const std::vector<bool>& has) {
    json::Value event = json::Value::object();
    if (has[at_bit]) event["at"] = "2026-01-01T10:00:00.000Z";
    if (has[type_bit]) event["type"] = "task";
    if (!has[task_bit]) return event;
    json::Value task = json::Value::object();
    for (size_t i = 0; i < task_keys.size(); ++i) {
      if (has[i]) task[task_keys[i]] = value();
    }
    if (has[nested_bit]) {
      json::Value nested = json::Value::object();
      for (size_t i = 0; i < nested_keys.size(); ++i) {
        if (has[task_keys.size() + i]) nested[nested_keys[i]] = value();
      }
      task["task"] = nested;
    }
    if (has[agent_bit]) {
      json::Value agent = json::Value::object();
      if (has[agent_id_bit]) agent["id"] = value();
      task["agent"] = agent;
    }
    event["task"] = task;
    return event;
  };
  std::vector<std::vector<bool>> combinations;
  combinations.emplace_back(bits, true);
  for (size_t b = 0; b < bits; ++b) {
    combinations.emplace_back(bits, true);
    combinations.back()[b] = false;
  }
  for (int i = 0; i < 400; ++i) {
    std::vector<bool> has(bits);
    for (size_t b = 0; b < bits; ++b) has[b] = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    combinations.push_back(has);
  }
  std::vector<std::string> texts;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < combinations.size(); ++i) {
      texts.push_back(json::write(make(combinations[i])));
      texts.push_back(json::write(make(combinations[(i * 7 + round) % combinations.size()])));
    }
  }
  // Members that are not objects where objects are read.
  texts.push_back(R"({"at":"2026-01-01T10:00:00.000Z","type":"task","task":"x"})");
  texts.push_back(R"({"at":"2026-01-01T10:00:00.000Z","type":"task","task":{"task":[1],"agent":"a","phase":"p"}})");
  texts.push_back(R"({"at":"2026-01-01T10:00:00.000Z","type":"task","task":{"task":{"id":"t"},"agent":{"id":1}}})");
  const std::string p = path("combinations.jsonl");
  json::EventReader reader;
  {
    Journal j = open(p);
    for (const std::string& text : texts) {
      auto view = reader.read(text);
      ASSERT_TRUE(view.ok()) << text;
      ASSERT_FALSE(append_event_record(j, *view));
    }
  }
  expect_tree_payloads(p, texts, "combinations");
}

// The small objects among an event's listed members, of one combination
// of members, in layouts that differ from the one the plan was made from
// by as little as one byte, by the order or the count of their keys, or
// by not being objects at all; and objects that are not folded (a key
// repeated, too long or with a byte to escape, nine members, none). Each
// layout is met first in turn (a fresh journal each round, so its plan is
// made from it), and two objects of an event differ at once or one at a
// time, on a text with and without a backslash: each payload is the one
// built from the parsed tree.
TEST_F(JournalTest, FoldedObjectsOfEveryLayout) {
  const std::vector<std::string> objects = {
      R"({"queueMs":445,"promptBuildMs":47})",
      R"({"promptBuildMs":47,"queueMs":445})",
      R"({"queueMs":"x","promptBuildMs":[1,{"b":2,"a":1}]})",
      R"({"queueMs":true,"promptBuildMs":{"z":null,"y":2.5}})",
      R"({"queueMs":1,"promptBuildMz":2})",
      R"({"queueMs":1,"promptBuildNs":2})",
      R"({"queueMs":1,"qromptBuildMs":2})",
      R"({"queueMs":1,"promptBuildMs":2,"extra":3})",
      R"({"queueMs":1})",
      R"({"queueMs":1,"queueMs":2})",
      R"({"queueMs":1,"promptBuildMs":2,"queueMs":3})",
      R"({"a\"b":1,"promptBuildMs":2})",
      R"({"a\u0001b":1,"promptBuildMs":2})",
      R"({"a\\b":1})",
      R"({"q\u00e9ueMs":1,"promptBuildMs":2})",
      R"({"abcdefghijklmnopqrstuvwx":1,"promptBuildMs":2})",
      R"({"abcdefghijklmnopqrstuvwxy":1,"promptBuildMs":2})",
      R"({"abcdefghijklmnopqrstuvwz":1,"promptBuildMs":2})",
      R"({"abcdefghijXlmnopqrstuvwx":1,"promptBuildMs":2})",
      R"({"abcdefghijklmnopq":1,"promptBuildMs":2})",
      R"({"abcdefghXjklmnopq":1,"promptBuildMs":2})",
      R"({"abcdefghijklmnopqrst":1,"abcdefghijklmnopqrsu":2})",
      R"({"abcdefghijklmnopqrsu":1,"abcdefghijklmnopqrst":2})",
      R"({"":1,"a":2,"b":3})",
      R"({"":1,"a":2,"c":3})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"i":8})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})",
      R"({})",
      R"([1,2])",
      R"("text")",
      R"(12)",
      R"(-2.5e-3)",
      R"(null)",
  };
  auto event = [](const std::string& timing, const std::string& usage, bool escaped) {
    return std::string(R"({"type":"task","at":"2026-01-01T10:00:00.000Z","task":{"phase":"finished",)") +
           (escaped ? R"("source":"a\tb",)" : R"("source":"ab",)") + R"("timing":)" + timing +
           R"(,"task":{"id":"t-1","repo":"api"},"usage":)" + usage + "}}";
  };
  json::EventReader reader;
  for (size_t round = 0; round < objects.size(); ++round) {
    std::vector<std::string> texts;
    for (bool escaped : {false, true}) {
      for (size_t i = 0; i < objects.size(); ++i) {
        const std::string& a = objects[(round + i) % objects.size()];
        const std::string& b = objects[(round + 3 * i) % objects.size()];
        texts.push_back(event(a, objects[round], escaped));
        texts.push_back(event(objects[round], a, escaped));
        texts.push_back(event(a, b, escaped));
      }
    }
    const std::string p = path("folded-" + std::to_string(round) + ".jsonl");
    {
      Journal j = open(p);
      for (const std::string& text : texts) {
        auto view = reader.read(text);
        ASSERT_TRUE(view.ok()) << text;
        ASSERT_FALSE(append_event_record(j, *view));
      }
    }
    expect_tree_payloads(p, texts, "round " + std::to_string(round));
  }
}

// The objects a plan folds, on a fresh journal's first event: a small
// object of plain keys folds (eight members, a key of 24 bytes), one with a
// repeated key, a key to escape, a key past 24 bytes, nine members or none
// does not (and neither does a value that is not an object). Fails when no object is ever folded, which
// the payloads' bytes alone would not show.
TEST_F(JournalTest, SmallObjectsAreFolded) {
  struct Case {
    std::string object;
    size_t folded;
  };
  const Case cases[] = {
      {R"({"queueMs":445,"promptBuildMs":47})", 1},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})", 1},
      {R"({"a":1,"abcdefghijklmnopqrstuvwx":2})", 1},
      {R"({"queueMs":1,"queueMs":2})", 0},
      {R"({"a\"b":1})", 0},
      {R"({"a":1,"abcdefghijklmnopqrstuvwxy":2})", 0},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", 0},
      {R"({})", 0},
      {R"([1,2])", 0},
  };
  json::EventReader reader;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const std::string text =
        R"({"type":"task","task":{"phase":"started","timing":)" + cases[n].object + R"(,"task":{"id":"t"}}})";
    Journal j = open(path("fold-" + std::to_string(n) + ".jsonl"));
    auto view = reader.read(text);
    ASSERT_TRUE(view.ok()) << text;
    ASSERT_FALSE(append_event_record(j, *view));
    const PlanCounts c = plan_counts(j);
    EXPECT_EQ(c.plans, 1u) << text;
    EXPECT_EQ(c.folded, cases[n].folded) << text;
    EXPECT_EQ(c.remade, 0u) << text;
  }
}

// A plan follows the layouts its combination meets: made from an event
// whose objects are laid out as no later one is, it is made again from the
// next (and later events are written from it, folded); a layout met now and
// then is written member by member without making the plan again; two or
// three layouts in turn make it again three times, folded, and a fourth
// with the object unfolded, for good. Every payload is the one built from
// the parsed tree.
TEST_F(JournalTest, PlansFollowTheLayoutsMet) {
  const std::string usual = R"({"queueMs":445,"promptBuildMs":47})";
  const std::string other = R"({"promptBuildMs":47,"queueMs":445})";
  const std::string third = R"({"queueMs":445})";
  auto event = [](const std::string& timing, size_t n) {
    return R"({"type":"task","at":"2026-01-01T10:00:00.000Z","task":{"phase":"started","timing":)" + timing +
           R"(,"task":{"id":"t-)" + std::to_string(n) + R"("}}})";
  };
  struct Case {
    const char* name;
    std::function<size_t(size_t)> layout_at;  // 0 the usual layout, 1 or 2 another
    size_t remade;
    size_t folded;  // at the end
  };
  const Case cases[] = {
      {"first", [](size_t n) { return n == 0 ? 1 : 0; }, 1, 1},
      {"one in fifty", [](size_t n) { return n % 50 == 49 ? 1 : 0; }, 0, 1},
      {"every other", [](size_t n) { return n % 2; }, 4, 0},
      {"three in turn", [](size_t n) { return n % 3; }, 4, 0},
      {"halfway", [](size_t n) { return n >= 500 ? 1 : 0; }, 1, 1},
  };
  const std::string layouts[] = {usual, other, third};
  json::EventReader reader;
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (size_t n = 0; n < 1000; ++n) texts.push_back(event(layouts[c.layout_at(n)], n));
    const std::string p = path(std::string("layouts-") + c.name + ".jsonl");
    {
      Journal j = open(p);
      for (const std::string& text : texts) {
        auto view = reader.read(text);
        ASSERT_TRUE(view.ok()) << text;
        ASSERT_FALSE(append_event_record(j, *view));
      }
      const PlanCounts counts = plan_counts(j);
      EXPECT_EQ(counts.plans, 1u) << c.name;
      EXPECT_EQ(counts.remade, c.remade) << c.name;
      EXPECT_EQ(counts.folded, c.folded) << c.name;
    }
    expect_tree_payloads(p, texts, c.name);
  }
}

// The payload of an event at the planned writer's worst case, the first
// record of a fresh journal (so the line's buffer holds no more than the
// room taken for it, and an overrun of that room is past the allocation,
// where the sanitizer build sees it): every kept member present, values of
// the widest forms (short decimals of 14 whole digits, the longest
// doubles, the integers' limits, one past int64), long strings, arrays of
// long strings, deep nesting, a small object of five such numbers folded
// into the plan (with the nesting's outer objects, three folds; more
// values would not fit a plan), or nothing but long strings and arrays of
// them; with
// plain strings (the room taken once) and with escapes (room taken per
// value). Each payload is the one the tree's writer writes member by
// member.
TEST_F(JournalTest, WidestPayloadAsAFreshJournalsFirstRecord) {
  const std::vector<std::string> numbers = {"-12345678901234.5",
                                            "-99999999999999.99",
                                            "-1.7976931348623157e308",
                                            "2.2250738585072014e-308",
                                            "5e-324",
                                            "1e-300",
                                            "-9223372036854775808",
                                            "9223372036854775807",
                                            "18446744073709551615",
                                            "-0.000001234567890123",
                                            "0.1",
                                            "-0"};
  auto body = [&](const std::string& s, size_t k) {
    // A text `s` of 5,000 bytes or so, and the numbers in turn from `k`;
    // past the last number, strings and arrays of strings only (on a plain
    // text, all of them written in the room taken once).
    const bool strings_only = k == numbers.size();
    auto num = [&](size_t i) { return numbers[(k + i) % numbers.size()]; };
    std::string deep = num(0);
    for (int i = 0; i < 40; ++i) deep = (i % 2 == 0 ? "[" + deep + "]" : "{\"d\":" + deep + "}");
    std::string strings = "[";
    for (int i = 0; i < 30; ++i) strings += (i > 0 ? ",\"" : "\"") + s + std::to_string(i) + "\"";
    strings += "]";
    std::string mixed = "[" + num(1) + ",\"" + s + "\"," + num(2) + ",{\"b\":" + num(3) + ",\"a\":\"" + s + "\"}," +
                        strings + ",true,null]";
    std::string folded = "{";
    for (int i = 0; i < 5; ++i) folded += (i > 0 ? ",\"" : "\"") + std::string(1, char('h' - i)) + "\":" + num(4 + i);
    folded += "}";
    std::string nested = "{";
    for (const char* key :
         {"agentId", "createdAt", "episodeKey", "id", "repo", "startCommit", "status", "ticketId", "updatedAt"}) {
      nested += std::string(nested.size() > 1 ? "," : "") + "\"" + key + "\":\"" + s + key + "\"";
    }
    nested += "}";
    std::string task = "{";
    size_t i = 0;
    for (const char* key :
         {"approval", "budget", "durationMs", "effect", "effectKey", "episodeKey", "evidence", "nudgeId", "patchHash",
          "phase", "repo", "source", "startCommit", "ticketId", "timing", "usage", "wait"}) {
      std::string value;
      const size_t kind = i++ % 6;
      switch (strings_only ? 2 + kind % 2 : kind) {
        case 0:
        case 1:
          value = num(i);
          break;
        case 2:
          value = "\"" + s + "\"";
          break;
        case 3:
          value = strings;
          break;
        case 4:
          value = mixed;
          break;
        default:
          value = deep;
      }
      if (!strings_only && std::string_view(key) == "timing") value = folded;
      task += std::string(task.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
    }
    task += ",\"agent\":{\"id\":\"" + s + "\"},\"task\":" + nested + "}";
    return R"({"at":")" + s.substr(0, 24) + R"(","type":"task","task":)" + task + "}";
  };
  const std::string plain(5000, 'x');
  std::string escaped;
  for (int i = 0; i < 700; ++i) escaped += "a\\\"\\\\\\u0001\\n\\u00e9";
  json::EventReader reader;
  size_t round = 0;
  for (const std::string* s : std::array<const std::string*, 2>{&plain, &escaped}) {
    for (size_t k = 0; k <= numbers.size(); ++k, ++round) {
      const std::string text = body(*s, k);
      const std::string p = path("widest-" + std::to_string(round) + ".jsonl");
      {
        Journal j = open(p);
        auto view = reader.read(text);
        ASSERT_TRUE(view.ok()) << view.error().text();
        ASSERT_FALSE(append_event_record(j, *view));
        EXPECT_EQ(plan_counts(j).plans, 1u);
        EXPECT_EQ(plan_counts(j).folded, k == numbers.size() ? 0u : 3u) << round;
      }
      const std::string line = read_file(p);
      const std::string tail = ",\"payload\":" + json::write(event_payload(J(text))) + "}\n";
      ASSERT_GE(line.size(), tail.size());
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << round;
      auto rep = verify_journal_file(p);
      ASSERT_TRUE(rep.ok());
      EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
    }
  }
}

// Each record's time is its compact text, whether the event's own time
// came plain (no backslash in the line) or escaped, and whether the
// decision after it gives the same time, one that differs from it in one
// byte (a quote, a control byte or another letter), or one of another size;
// times of every size around the ones copied whole (16 to 32 bytes). An
// escaped time may decode to a byte that needs escaping (a quote, a line
// feed): the decision with that same time must escape it too, not take it
// for the last plain time.
TEST_F(JournalTest, RecordTimesAreTheirCompactTexts) {
  const std::string p = path("times.jsonl");
  json::EventReader reader;
  Journal j = open(p);
  size_t records = 0;
  for (size_t size = 12; size <= 36; ++size) {
    std::string letters;
    for (size_t i = 0; i < size; ++i) letters.push_back(static_cast<char>('a' + i % 26));
    struct Spelling {
      std::string at, spelled;  // the time, and as the event's line has it
    };
    std::vector<Spelling> spellings = {
        {letters, letters},
        {letters, "\\u0061" + letters.substr(1)},
    };
    for (const size_t place : {size_t{0}, size / 2, size - 1}) {
      for (const auto& [byte, escape] : {std::pair{'"', "\\\""}, std::pair{'\n', "\\n"}}) {
        Spelling s{letters, letters};
        s.at[place] = byte;
        s.spelled.replace(place, 1, escape);
        spellings.push_back(s);
      }
    }
    for (const auto& [at, spelled] : spellings) {
      const std::string event =
          R"({"type":"task","at":")" + spelled + R"(","task":{"phase":"started","task":{"id":"t"}}})";
      std::vector<std::string> decisions = {at, at + "x", at.substr(1)};
      for (const size_t place : {size_t{0}, size / 2, size - 1}) {
        for (const char c : {'"', '\n', '\\', 'Z'}) {
          std::string d = at;
          d[place] = c;
          decisions.push_back(d);
        }
      }
      for (const std::string& d : decisions) {
        auto view = reader.read(event);
        ASSERT_TRUE(view.ok());
        ASSERT_FALSE(append_event_record(j, *view));
        ASSERT_FALSE(append_record_text(j, kDecisionKind, d, R"({"at":)" + json::write(json::Value(d)) + "}"));
        records += 2;
      }
    }
  }
  std::istringstream in(read_file(p));
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    auto rec = parse_journal_record(line);
    ASSERT_TRUE(rec.ok()) << line;
    EXPECT_EQ(record_line(*rec), line + "\n");
  }
  EXPECT_EQ(n, records);
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
}

TEST_F(JournalTest, EventPayloadOfACorpusIsTheTrees) {
  const std::string p = path("j.jsonl");
  EventCorpus corpus(20261220);
  json::EventReader reader;
  std::vector<std::string> expected;
  std::optional<Journal> j(open(p));
  for (int i = 0; i < 4000; ++i) {
    const std::string text = corpus.next();
    const json::Value tree = J(text);
    const std::string payload = json::write(event_payload(tree));
    auto view = reader.read(text);
    ASSERT_TRUE(view.ok()) << text;
    std::string direct;
    write_event_payload(direct, *view);
    ASSERT_EQ(direct, payload) << text;
    std::string whole;
    view->write(whole);
    ASSERT_EQ(whole, json::write(tree)) << text;
    ASSERT_FALSE(append_event_record(*j, *view));
    expected.push_back(payload);
    // A journal moved part-way keeps counting its seq.
    if (i == 1500) {
      Journal moved = std::move(*j);
      j.emplace(std::move(moved));
    }
  }
  EXPECT_GT(reader.fallbacks(), 0u);  // integers past 64 bits, read by the tree
  std::istringstream in(read_file(p));
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    ASSERT_LT(n, expected.size());
    const std::string tail = ",\"payload\":" + expected[n] + "}";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << "record " << n + 1;
    EXPECT_EQ(line.rfind("{\"seq\":" + std::to_string(n + 1) + ",", 0), 0u) << line;
  }
  EXPECT_EQ(n, expected.size());
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, expected.size());
}

TEST_F(JournalTest, ReadingTolerance) {
  const std::string text = join(three_records(path("j.jsonl")));
  struct Case {
    std::string name, text;
  } cases[] = {
      {"no final line feed", text.substr(0, text.size() - 1)},
      {"CRLF",
       [&] {
         std::string s;
         for (char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }()},
      {"blank lines", "\n  \n" + text + "\t\n\n"},
  };
  for (const auto& c : cases) {
    auto rep = verify_journal_text(c.text);
    EXPECT_TRUE(rep.valid) << c.name << ": " << rep.first_error.value_or("");
    EXPECT_EQ(rep.records, 3u) << c.name;
  }
  for (const char* empty : {"", "\n\n", "   \r\n"}) {
    auto rep = verify_journal_text(empty);
    EXPECT_TRUE(rep.valid);
    EXPECT_EQ(rep.records + rep.events + rep.decisions, 0u);
  }
  auto missing = verify_journal_file(path("missing.jsonl"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->valid);
}

TEST_F(JournalTest, VerifyErrors) {
  const std::vector<std::string> lines = three_records(path("j.jsonl"));
  auto rec = [&](size_t i) { return parse_journal_record(lines[i]).value(); };
  auto with = [&](size_t i, const std::function<void(JournalRecord&)>& change) {
    JournalRecord r = rec(i);
    change(r);
    std::string line = record_line(r);
    line.pop_back();
    return line;
  };
  const std::string h1 = rec(0).hash, h2 = rec(1).hash;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string first_error;
    uint64_t records;
  } cases[] = {
      {"swapped", {lines[0], lines[2], lines[1]}, "seq fora de ordem: esperado 2, encontrado 3", 3},
      {"removed", {lines[0], lines[2]}, "seq fora de ordem: esperado 2, encontrado 3", 2},
      {"changed payload",
       {lines[0], with(1, [](JournalRecord& r) { r.payload["type"] = "tusk"; }), lines[2]},
       "hash não confere na seq 2: esperado " +
           chain_hash(2, "event", h1,
                      [&] {
                        json::Value p = rec(1).payload;
                        p["type"] = "tusk";
                        return p;
                      }()) +
           ", encontrado " + h2,
       3},
      {"changed prevHash",
       {lines[0],
        with(1,
             [](JournalRecord& r) {
               r.prev_hash = "0000000000000000";
               r.hash = chain_hash(r.seq, r.kind, r.prev_hash, r.payload);
             }),
        lines[2]},
       "prevHash não confere na seq 2: esperado " + h1 + ", encontrado 0000000000000000",
       3},
      {"upper-case hash",
       {lines[0], with(1,
                       [](JournalRecord& r) {
                         for (char& c : r.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       })},
       "",
       2},
      {"not JSON",
       {lines[0], "garbage", lines[1], lines[2]},
       "linha 2 inválida: syntax error while parsing value - invalid literal; last read: 'g'"
       " at line 1 column 1",
       3},
      {"changed time only", {lines[0], with(1, [](JournalRecord& r) { r.at = "whenever"; }), lines[2]}, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = verify_journal_text(join(c.lines));
    EXPECT_EQ(rep.records, c.records);
    if (c.name == "changed time only") {
      EXPECT_TRUE(rep.valid);
      continue;
    }
    EXPECT_FALSE(rep.valid);
    if (!c.first_error.empty()) {
      EXPECT_EQ(rep.first_error.value_or(""), c.first_error);
    }
  }
  // The not-JSON line takes an ordinal: the records after it are out of order.
  auto rep = verify_journal_text(join({lines[0], "garbage", lines[1]}));
  EXPECT_EQ(rep.events, 2u);
  EXPECT_EQ(rep.last_record->seq, 2u);
  // A line that replaces a record keeps the order of the rest.
  rep = verify_journal_text(join({lines[0], "{}", lines[2]}));
  EXPECT_EQ(rep.first_error.value_or(""), "linha 2 inválida: missing field `seq` at line 1 column 2");
  EXPECT_EQ(rep.records, 2u);
  // The chain continues from the stored hash after a changed payload.
  rep = verify_journal_text(join({lines[0], with(1, [](JournalRecord& r) { r.payload = nullptr; }), lines[2]}));
  EXPECT_EQ(rep.first_error.value_or("").rfind("hash não confere na seq 2", 0), 0u);
}

TEST_F(JournalTest, RecordForms) {
  const std::string line = three_records(path("j.jsonl"))[0];
  const JournalRecord r = parse_journal_record(line).value();
  struct Case {
    std::string text;
    std::string error;  // "" when the record reads
  } cases[] = {
      {R"({"seq":1,"at":"a","kind":"k","hash":"h","prevHash":"","payload":null,"more":[{}]})", ""},
      {R"([1,"a","k","h","",{"x":1}])", ""},
      {R"([1,"a","k","h",""])", "invalid length 5, expected struct JournalRecord with 6 elements at line 1 column 18"},
      {R"({"seq":1,"seq":1,"at":"a","kind":"k","hash":"h","prevHash":"","payload":0})",
       "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":-1,"at":"a","kind":"k","hash":"h","prevHash":"","payload":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":1,"at":5,"kind":"k","hash":"h","prevHash":"","payload":0})",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"seq":1,"at":"a","kind":"k","hash":"h","prevHash":""})", "missing field `payload` at line 1 column 54"},
      {R"("record")", "invalid type: string \"record\", expected struct JournalRecord at line 1 column 8"},
      {R"({"seq":1,"at":"a","kind":"k","hash":"h","prevHash":"","payload":0} x)",
       "trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) {
    auto got = parse_journal_record(c.text);
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(record_line(r), line + "\n");
}

TEST_F(JournalTest, KeysInAnyOrderVerify) {
  json::Value payload = J(R"({"b":{"d":1,"c":[{"z":0,"y":1}]},"a":2})");
  const std::string hash = chain_hash(1, "decision", "", payload);
  const std::string line = R"({"payload":{"b":{"c":[{"y":1,"z":0}],"d":1},"a":2},"prevHash":"",)"
                           R"("hash":")" +
                           hash + R"(","kind":"decision","at":"x","seq":1})";
  auto rep = verify_journal_text(line);
  EXPECT_TRUE(rep.valid) << rep.first_error.value_or("");
  EXPECT_EQ(rep.decisions, 1u);
}

// A payload as deep as the deepest event the reader accepts still reads
// back: the record around it is allowed one level more.
TEST_F(JournalTest, DeepestEventIsJournalled) {
  std::string deep = "0";
  for (int i = 0; i < json::kMaxDepth - 2; ++i) deep = "[" + deep + "]";
  const std::string text = R"({"type":"task","task":{"phase":"x","usage":)" + deep + R"(,"task":{"id":"t"}}})";
  auto event = json::parse(text);
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_FALSE(json::parse("[" + text + "]").ok());
  Journal j = open(path("j.jsonl"));
  ASSERT_FALSE(append_event_record(j, *event));
  auto rep = verify_journal_file(path("j.jsonl"));
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
}

TEST_F(JournalTest, OpenJournal) {
  const std::string p = path("j.jsonl");
  auto none = [&](std::vector<std::string> args) {
    auto j = open_journal(args, clock_);
    ASSERT_TRUE(j.ok()) << j.error().text();
    EXPECT_FALSE(j->has_value());
  };
  none({"replay", "events.jsonl"});
  none({"replay", "--journal"});
  none({"replay", "--journal", "--out", "o.jsonl"});
  auto j = open_journal(std::vector<std::string>{"replay", "--journal", p, "--journal", "x"}, clock_);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->has_value());
  EXPECT_EQ((*j)->path(), p);
  // "-" alone is a path, not an option.
  auto dash = open_journal(std::vector<std::string>{"--journal", "-"}, clock_);
  ASSERT_TRUE(dash.ok());
  EXPECT_TRUE(dash->has_value());
  ::unlink("-");
}

TEST_F(JournalTest, ContinuesTheChain) {
  const std::string p = path("j.jsonl");
  three_records(p);
  Journal j = open(p);
  EXPECT_EQ(j.last_seq(), 3u);
  EXPECT_EQ(j.record_count(), 3u);
  ASSERT_FALSE(append_record(j, "decision", J("{}")));
  EXPECT_EQ(j.record_count(), 4u);
  auto rep = verify_journal_file(p);
  EXPECT_TRUE(rep->valid);
  EXPECT_EQ(rep->records, 4u);

  // A journal whose last line lost its line feed: the next record still
  // starts on a line of its own.
  std::string text = read_file(p);
  text.pop_back();
  write_file(p, text);
  Journal k = open(p);
  ASSERT_FALSE(append_record(k, "decision", J("{}")));
  rep = verify_journal_file(p);
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, 5u);
}

// The hash of each record covers its seq as the line writes it: across the
// seqs that gain a digit, for events and texts, with the line that starts
// with the line feed a torn journal lacked, each record checks as
// verification recomputes it.
TEST_F(JournalTest, SeqOfEveryWidthIsHashedAsWritten) {
  const std::string p = path("j.jsonl");
  {
    Journal j = open(p);
    for (int i = 0; i < 98; ++i) ASSERT_FALSE(append_record(j, "decision", J("[]")));
  }
  std::string text = read_file(p);
  text.pop_back();
  write_file(p, text);
  Journal j = open(p);
  ASSERT_EQ(j.last_seq(), 98u);
  ASSERT_FALSE(append_event_record(j, J(task_event("started", "t-99"))));  // after the missing line feed
  ASSERT_FALSE(append_record_text(j, "decision", std::nullopt, R"({"n":100})"));
  ASSERT_FALSE(append_event_record(j, J(task_event("started", "t-101"))));
  text = read_file(p);
  EXPECT_NE(text.find("}\n{\"seq\":99,"), std::string::npos);
  auto rep = verify_journal_text(text);
  EXPECT_TRUE(rep.valid) << rep.first_error.value_or("");
  EXPECT_EQ(rep.records, 101u);
  ASSERT_TRUE(rep.last_record);
  EXPECT_EQ(rep.last_record->hash, chain_hash(101, "event", rep.last_record->prev_hash, rep.last_record->payload));
  EXPECT_EQ(j.last_hash(), rep.last_record->hash);
}

TEST_F(JournalTest, OpenErrors) {
  const std::string p = path("j.jsonl");
  std::vector<std::string> lines = three_records(p);
  write_file(p, join({lines[1]}));
  auto j = Journal::open(p, clock_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "journal inválido em " + p + ": seq fora de ordem: esperado 1, encontrado 2");
  const std::string nowhere = path("no/dir/j.jsonl");
  j = Journal::open(nowhere, clock_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "não consegui abrir o journal " + nowhere + ": No such file or directory (os error 2)");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  j = Journal::open(path("dir"), clock_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "não consegui ler o journal " + path("dir") + ": Is a directory (os error 21)");
  write_file(p, "\xff\n");
  auto text = read_journal_file(p);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "não consegui ler o journal " + p + ": stream did not contain valid UTF-8");
}

// Opening checks the whole chain before anything is appended: a record
// broken anywhere, at the end or before it, refuses the journal as it is,
// with the first error the check finds.
TEST_F(JournalTest, OpenChecksTheWholeChain) {
  const std::string p = path("j.jsonl");
  const std::vector<std::string> three = three_records(p);
  std::string first_changed = three[0];
  first_changed.replace(first_changed.find("\"a\""), 3, "\"z\"");
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } broken[] = {
      {"a line that is no record", join({"not a record", three[1], three[2], "", "  "}),
       "journal inválido em " + p + ": linha 1 inválida: "},
      {"the first record changed", join({first_changed, three[1], three[2]}),
       "journal inválido em " + p + ": hash não confere na seq 1"},
      {"a line between records", join({three[0], "garbage", three[1], three[2]}),
       "journal inválido em " + p + ": linha 2 inválida: "},
      {"not UTF-8 in the middle", join({three[0], "\xff\xfe", three[1], three[2]}),
       "não consegui ler o journal " + p + ": stream did not contain valid UTF-8"},
      {"last two swapped", join({three[0], three[2], three[1]}),
       "journal inválido em " + p + ": seq fora de ordem: esperado 2, encontrado 3"},
      {"last record alone", join({three[2]}),
       "journal inválido em " + p + ": seq fora de ordem: esperado 1, encontrado 3"},
      {"last payload changed",
       join({three[0], three[1], std::string(three[2]).replace(three[2].find("\"c\""), 3, "\"d\"")}),
       "journal inválido em " + p + ": hash não confere na seq 3"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    expect_refused(p, c.bytes, c.error);
  }

  // Blank lines around whole records are no records and no errors.
  write_file(p, join({"", three[0], "  ", three[1], three[2], "", "  "}));
  Journal j = open(p);
  EXPECT_EQ(j.last_seq(), 3u);
  EXPECT_EQ(j.record_count(), 3u);
  EXPECT_EQ(j.repair_note(), std::nullopt);
  ASSERT_FALSE(append_record(j, "decision", J("{}")));
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, 4u);

  // A last record without its line feed that checks is continued on a line of
  // its own.
  std::string whole = join(three);
  whole.pop_back();
  write_file(p, whole);
  Journal k = open(p);
  EXPECT_EQ(k.last_seq(), 3u);
  ASSERT_FALSE(append_record(k, "decision", J("{}")));
  rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok());
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, 4u);
}

// What is not a regular file (a FIFO, a device) is refused at once, never
// waited on nor read without end, wherever a journal is read; a line longer
// than the bound is an unreadable line, never held whole.
TEST_F(JournalTest, OnlyRegularFilesAndBoundedLines) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    const std::string error = "não consegui ler o journal " + p + ": não é um arquivo comum";
    auto j = Journal::open(p, clock_);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().text(), error);
    auto rep = verify_journal_file(p);
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().text(), error);
    auto rebuilt = rebuild_state(p, path("state.json"), {});
    ASSERT_FALSE(rebuilt.ok());
    EXPECT_EQ(rebuilt.error().text(), error);
    auto from = records_from(p, 0);
    ASSERT_FALSE(from.ok());
    EXPECT_EQ(from.error().text(), error);
  }

  // One line of zeros just over the bound, before a whole journal.
  const std::string p = path("long.jsonl");
  const std::vector<std::string> three = three_records(path("j.jsonl"));
  {
    std::ofstream out(p, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxLineBytes + 1));
    out << "\n" << join(three);
  }
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_FALSE(rep->valid);
  EXPECT_EQ(rep->first_error, "linha 1 inválida: linha maior que 134217728 bytes");
  EXPECT_EQ(rep->records, 3u);
  auto from = records_from(p, 1);
  ASSERT_TRUE(from.ok()) << from.error().text();
  EXPECT_EQ(from->size(), 3u);
}

// A line too long to hold is checked for UTF-8 as it is read past: the part
// read before the bound and every read buffer after it, with characters
// across their borders.
TEST_F(JournalTest, LinesTooLongToHoldAreCheckedForUtf8) {
  constexpr size_t kChunk = engine::LineFile::kReadBuffer;
  // The first read buffer of a line is held, the second one makes it too
  // long: the check takes the held part, then each buffer as it is read.
  constexpr size_t kMax = kChunk + 100;
  // A line of `size` letters with `bytes` written over it at `at`.
  auto line = [](size_t size, std::vector<std::pair<size_t, std::string>> over) {
    std::string l(size, 'x');
    for (const auto& [at, bytes] : over) l.replace(at, bytes.size(), bytes);
    return l;
  };
  const std::string euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  const struct {
    const char* name;
    std::string line;
    bool utf8;
  } cases[] = {
      {"letters", line(3 * kChunk, {}), true},
      {"characters across the bound and the read buffers",
       line(3 * kChunk, {{kChunk - 2, clef}, {kMax - 1, euro}, {2 * kChunk - 1, "\xC3\xA7"}, {3 * kChunk - 4, clef}}),
       true},
      {"a bad byte before the bound", line(3 * kChunk, {{10, "\xFF"}}), false},
      {"a bad byte past the first read", line(3 * kChunk, {{2 * kChunk + 7, "\xFF"}}), false},
      {"a character cut by the line's end", line(2 * kChunk, {{2 * kChunk - 2, "\xE2\x82"}}), false},
      {"a character broken across a read buffer's border", line(2 * kChunk, {{kChunk - 1, "\xE2\x41"}}), false},
      {"a surrogate across a read buffer's border", line(2 * kChunk, {{kChunk - 1, "\xED\xA0\x80"}}), false},
      {"a stray continuation byte at a border", line(2 * kChunk, {{kChunk, "\x80"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(engine::valid_utf8(c.line), c.utf8);
    const std::string p = path("lines.txt");
    // The long line first (so that the read buffers' borders fall where the
    // cases put them), then a short line, then the long one again as the
    // last line, without its line feed.
    write_file(p, c.line + "\nshort\n" + c.line);
    int fd = -1;
    ASSERT_EQ(engine::open_regular_file(p, fd), 0);
    engine::LineFile file(fd);
    std::string got;
    bool ended = false;
    for (int last = 0; last < 2; ++last) {
      ASSERT_EQ(file.next(got, kMax, ended), engine::LineFile::Status::kTooLong);
      EXPECT_EQ(ended, last == 0);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(file.too_long_utf8(), c.utf8);
      if (last == 0) {
        ASSERT_EQ(file.next(got, kMax, ended), engine::LineFile::Status::kLine);
        EXPECT_EQ(got, "short");
      }
    }
    EXPECT_EQ(file.next(got, kMax, ended), engine::LineFile::Status::kEnd);
  }
}

// A journal line longer than the bound is never held, but bytes that are not
// UTF-8 in it are a failure to read the journal, as on a shorter line.
TEST_F(JournalTest, LineOverTheBoundThatIsNotUtf8IsAReadError) {
  const std::vector<std::string> three = three_records(path("j.jsonl"));
  const std::string p = path("long.jsonl");
  const std::string read_error = "não consegui ler o journal " + p + ": stream did not contain valid UTF-8";
  // A line of zeros just over the bound (a sparse file: nothing is written
  // but `bytes` at `at`), after the three records or before them.
  auto write_long = [&](size_t at, const std::string& bytes, bool first, bool line_feed) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!first) out << join(three);
    const auto start = static_cast<std::streamoff>(out.tellp());
    out.seekp(start + static_cast<std::streamoff>(at));
    out << bytes;
    out.seekp(start + static_cast<std::streamoff>(kMaxLineBytes + 16));
    if (line_feed) out << "\n";
    if (first) out << join(three);
  };

  // A byte that is not UTF-8 past the part a line may hold (a character
  // across the bound before it): every reader of the file fails to read it.
  write_long(kMaxLineBytes - 1, "\xE2\x82\xAC", true, true);
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(kMaxLineBytes + 8));
    out << "\xFF";
  }
  // (Rebuilding reads the file through the same check as verifying; each
  // pass over the line costs about half a second here, so it is not run
  // again.) Reading records back makes its own test of the line: without
  // it, the line would be the unreadable line 1.
  auto rep = verify_journal_file(p);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().text(), read_error);
  auto j = Journal::open(p, clock_);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), read_error);
  auto from = records_from(p, 0);
  ASSERT_FALSE(from.ok());
  EXPECT_EQ(from.error().text(), read_error);

  // The same as a torn last line (no line feed), cut inside a character:
  // checking the file as it is fails to read it, as it does a shorter one
  // (without the check it would pass as an unreadable line of the report);
  // opening to append cuts it away, as it does a shorter one.
  write_long(kMaxLineBytes + 15, "\xE2", false, false);
  auto torn = verify_journal_file(p);
  ASSERT_FALSE(torn.ok());
  EXPECT_EQ(torn.error().text(), read_error);
  auto repaired = Journal::open(p, clock_);
  ASSERT_TRUE(repaired.ok()) << repaired.error().text();
  EXPECT_EQ(repaired->record_count(), 3u);
  EXPECT_EQ(read_file(p), join(three));
}

// A crash in the middle of a record leaves a torn last line: a final
// fragment without its line feed. Checking and rebuilding report the file as
// it is; opening it to append cuts the fragment away (saying so) when every
// record before it is whole, and refuses anything else.
TEST_F(JournalTest, TornLastRecord) {
  const std::string p = path("j.jsonl");
  const std::vector<std::string> three = three_records(p);
  const std::string text = join(three);
  // A longer journal, with non-ASCII text, for cuts at a 4 KiB boundary and
  // inside a character.
  const std::string long_path = path("long.jsonl");
  {
    Journal j = open(long_path);
    for (int i = 0; i < 40; ++i) {
      EXPECT_FALSE(append_event_record(j, J(task_event("started", "ação-" + std::to_string(i)))));
    }
  }
  const std::string long_text = read_file(long_path);
  ASSERT_GT(long_text.size(), 4200u);
  const size_t at_4k = long_text[4095] == '\n' ? 4097 : 4096;
  const size_t mid_char = long_text.find("ç", 3000) + 1;
  auto line_start = [](const std::string& t, size_t cut) { return t.rfind('\n', cut - 1) + 1; };

  struct Case {
    const char* name;
    std::string bytes;
    size_t kept;  // bytes left after the cut
  };
  const Case cases[] = {
      {"last record cut short", text.substr(0, text.size() - 20), text.size() - three[2].size() - 1},
      {"only the line feed missing, record broken", text.substr(0, text.size() - 2), text.size() - three[2].size() - 1},
      {"cut at a 4 KiB boundary", long_text.substr(0, at_4k), line_start(long_text, at_4k)},
      {"cut inside a character", long_text.substr(0, mid_char), line_start(long_text, mid_char)},
      {"first record torn", three[0].substr(0, 30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p, c.bytes);
    // Checking reports a torn journal as invalid; a cut inside a character
    // leaves text that is not UTF-8, which is a failure to read the file.
    auto rep = verify_journal_file(p);
    if (c.bytes.size() == mid_char) {
      ASSERT_FALSE(rep.ok());
      EXPECT_EQ(rep.error().text(), "não consegui ler o journal " + p + ": stream did not contain valid UTF-8");
    } else {
      ASSERT_TRUE(rep.ok()) << rep.error().text();
      EXPECT_FALSE(rep->valid);
      EXPECT_EQ(rep->records, std::count(c.bytes.begin(), c.bytes.end(), '\n'));
    }
    EXPECT_FALSE(rebuild_state(p, path("state.json"), {}).ok());
    struct stat st {};
    EXPECT_NE(::stat(path("state.json").c_str(), &st), 0);

    auto j = Journal::open(p, clock_);
    ASSERT_TRUE(j.ok()) << j.error().text();
    EXPECT_EQ(j->repair_note(), "journal " + p + ": registro final incompleto (" +
                                    std::to_string(c.bytes.size() - c.kept) + " bytes) removido");
    EXPECT_EQ(read_file(p), c.bytes.substr(0, c.kept));
    const uint64_t before = j->record_count();
    ASSERT_FALSE(append_record(*j, "decision", J("{}")));
    auto after = verify_journal_file(p);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->valid) << after->first_error.value_or("");
    EXPECT_EQ(after->records, before + 1);
    // Reopened, it needs no repair.
    EXPECT_EQ(open(p).repair_note(), std::nullopt);
  }

  // Anything else invalid is still refused, and the file is left alone.
  const std::string broken_middle = join({three[0], three[2], three[1]});
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } refused[] = {
      {"records out of order, all whole", broken_middle,
       "journal inválido em " + p + ": seq fora de ordem: esperado 2, encontrado 3"},
      {"out of order before a torn last record", broken_middle + three[0].substr(0, 30),
       "journal inválido em " + p + ": seq fora de ordem: esperado 2, encontrado 3"},
      {"a broken last line with its line feed", join({three[0], three[1], three[2].substr(0, 40)}),
       "journal inválido em " + p + ": linha 3 inválida: "},
      {"bytes that are not UTF-8 before the last line", join({three[0], "\xff"}) + three[1].substr(0, 10),
       "não consegui ler o journal " + p + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_refused(p, c.bytes, c.error);
  }
}

// A write that fails part-way (here: the file size limit) leaves no
// fragment behind for the next record to be glued onto.
TEST_F(JournalTest, FailedWriteLeavesNoFragment) {
  const std::string p = path("j.jsonl");
  three_records(p);
  Journal j = open(p);
  const std::string before = read_file(p);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = before.size() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  kit::Error err = append_record(j, "decision", J(R"({"pad":")" + std::string(200, 'x') + "\"}"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "não consegui escrever no journal: File too large (os error 27)");
  EXPECT_EQ(read_file(p), before);
  EXPECT_EQ(j.last_seq(), 3u);
  ASSERT_FALSE(append_record(j, "decision", J("{}")));
  auto rep = verify_journal_file(p);
  EXPECT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->records, 4u);
}

// Flipped bytes are found, except in a record's time, which the chain does
// not cover.
TEST_F(JournalTest, FlippedBytes) {
  const std::string text = join(three_records(path("j.jsonl")));
  std::vector<bool> in_at(text.size(), false);
  for (size_t pos = text.find(R"("at":")"); pos != std::string::npos; pos = text.find(R"("at":")", pos + 1)) {
    const size_t start = pos + 6, end = text.find('"', start);
    for (size_t k = start; k < end; ++k) in_at[k] = true;
  }
  int found = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (in_at[i]) continue;
    for (unsigned char mask : {0x01, 0x40}) {
      std::string broken = text;
      broken[i] = static_cast<char>(broken[i] ^ mask);
      auto rep = verify_journal_text(broken);
      EXPECT_FALSE(rep.valid) << "byte " << i << " mask " << int(mask);
      found += !rep.valid;
    }
  }
  EXPECT_GT(found, 0);
}

// Rebuilding from the journal gives the tracker that the replay built.
TEST_F(JournalTest, RebuildMatchesReplay) {
  const std::string p = path("j.jsonl");
  RebuildSettings settings;
  settings.budget = engine::Budget{.max_ms = 1000};
  settings.budget_ms = 1000;
  settings.require_evidence = true;
  settings.enforce_budget = true;
  settings.worker_version = "2.0";

  engine::EpisodeTracker replay = engine::new_tracker();
  replay.budget = settings.budget;
  replay.budget_ms = settings.budget_ms;
  replay.require_evidence = true;
  replay.enforce_budget = true;
  replay.worker_version = "2.0";

  const std::string events[] = {
      task_event("started", "a", R"({"timing":{"queueWaitMs":3},"ignored":1})",
                 R"({"createdAt":"2026-01-01T09:59:59Z","episodeKey":"k"})"),
      task_event("waiting", "a", R"({"wait":{"source":"ci","deadlineMs":5}})"),
      task_event("effect", "a", R"({"effect":"deploy","source":"user","effectKey":"d1"})"),
      task_event("approved", "a", R"({"approval":{"granted":true,"by":"ana"}})"),
      task_event("effect", "a", R"({"effect":"deploy","source":"user","effectKey":"d1"})"),
      task_event("started", "b", "{}", R"({"episodeKey":"k"})"),
      task_event("finished", "a", R"({"usage":{"durationMs":5000},"evidence":{"check":"t","exitCode":0}})",
                 R"({"status":"done"})"),
      task_event("budget", "c", R"({"usage":{"tokens":5},"budget":{"maxTokens":1}})"),
      R"({"type":"task","at":"2026-01-01T10:00:00Z","task":{"phase":"mystery","task":{"id":"d"}}})",
      R"({"type":"other"})",
      R"({"type":"task","task":{"phase":"nudged","nudgeId":"n","task":{"id":"c"}}})",
  };
  {
    Journal j = open(p);
    for (const std::string& text : events) {
      json::Value e = J(text);
      ASSERT_FALSE(append_event_record(j, e));
      if (auto d = engine::apply_event(replay, e)) {
        ASSERT_FALSE(append_record_text(j, "decision", d->at, d->text()));
      }
    }
  }
  auto rep = verify_journal_file(p);
  ASSERT_TRUE(rep->valid) << rep->first_error.value_or("");
  EXPECT_EQ(rep->events, std::size(events));

  auto applied = rebuild_state(p, path("state.json"), settings);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(*applied, std::size(events));
  auto rebuilt = state::load_state(path("state.json"));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  EXPECT_EQ(*rebuilt, replay);
  EXPECT_EQ(state::state_json(*rebuilt).size(), state::state_json(replay).size());

  // A state file that cannot be written is the rebuild's error.
  auto failed = rebuild_state(p, path("no/dir/state.json"), settings);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("não consegui gravar ", 0), 0u);
}

TEST_F(JournalTest, RebuildOfAnInvalidJournal) {
  const std::string p = path("j.jsonl");
  std::vector<std::string> lines = three_records(p);
  write_file(p, join({lines[0], lines[2]}));
  auto r = rebuild_state(p, path("s.json"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "seq fora de ordem: esperado 2, encontrado 3");
  auto empty = rebuild_state(path("missing.jsonl"), path("s.json"), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(state::load_state(path("s.json")).value(), engine::new_tracker());
}

}  // namespace
}  // namespace vigil::journal
