// PutManySessions and GetManySessions of 1,000 session records against a bare
// sqlite3 loop writing and reading the same rows in one transaction: the floor
// the store's own layers (statement building, argument copies, the pool) add
// to. Every timed write puts records whose bytes changed since the last one,
// as a real save does, so neither side can be timing writes of the same
// bytes again. The floor prepares each statement once and reuses it, as the
// store does through its statement cache: the 1,000-parameter SELECT of
// GetManySessions costs about as much to prepare as to run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/store/sqlstore/sqlstore.h"

namespace {

using chatlane::sqlstore::Container;

constexpr int kSessions = 1000;
constexpr size_t kRecordSize = 2500;  // a session record with a few archived states
const std::string kOwn = "5511900000000:3@s.whatsapp.net";

std::filesystem::path Dir(const char* name) {
  auto d = std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

std::map<std::string, std::string> Sessions() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < kSessions; i++) {
    m["55119" + std::to_string(10000000 + i) + ":" + std::to_string(i % 4)] =
        std::string(kRecordSize, char('a' + i % 26));
  }
  return m;
}

// Gives every record new bytes for the write of round `round` (outside the
// timing): its first eight bytes become the round's number.
void Restamp(benchmark::State& state, std::map<std::string, std::string>& sessions, uint64_t round) {
  state.PauseTiming();
  for (auto& [address, record] : sessions) {
    for (int i = 0; i < 8; i++) record[i] = static_cast<char>('a' + (round >> (4 * i)) % 16);
  }
  state.ResumeTiming();
}

std::shared_ptr<chatlane::store::Device> OpenDevice(const std::filesystem::path& dir, std::shared_ptr<Container>* c) {
  kit::Context ctx;
  *c = *Container::New(ctx, (dir / "session.db").string(), nullptr);
  auto d = (*c)->NewDevice();
  d->ID = *chatlane::types::ParseJID(kOwn);
  d->Account.emplace();
  d->Account->set_accountsignature(std::string(64, 'a'));
  d->Account->set_accountsignaturekey(std::string(32, 'k'));
  d->Account->set_devicesignature(std::string(64, 'd'));
  (void)d->Save(ctx);
  return d;
}

void BM_PutManySessions(benchmark::State& state) {
  auto dir = Dir("put");
  std::shared_ptr<Container> c;
  auto d = OpenDevice(dir, &c);
  auto sessions = Sessions();
  kit::Context ctx;
  uint64_t round = 0;
  for (auto _ : state) {
    Restamp(state, sessions, ++round);
    if (d->Sessions()->PutManySessions(ctx, sessions)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  c.reset();
  std::filesystem::remove_all(dir);
}

void BM_GetManySessions(benchmark::State& state) {
  auto dir = Dir("get");
  std::shared_ptr<Container> c;
  auto d = OpenDevice(dir, &c);
  auto sessions = Sessions();
  kit::Context ctx;
  (void)d->Sessions()->PutManySessions(ctx, sessions);
  std::vector<std::string> addresses;
  for (const auto& [a, s] : sessions) addresses.push_back(a);
  for (auto _ : state) {
    auto got = d->Sessions()->GetManySessions(ctx, addresses);
    if (!got.ok() || got->size() != addresses.size()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  c.reset();
  std::filesystem::remove_all(dir);
}

// The floor: the same rows of the same table (a session.db made by the
// container, foreign keys on) with statements straight on sqlite3, each
// prepared once (and kept, as the store keeps its own).
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  std::shared_ptr<Container> container;
  explicit Bare(const std::filesystem::path& dir) {
    OpenDevice(dir, &container);
    sqlite3_open((dir / "session.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db,
                       "INSERT INTO chatlane_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                       -1, SQLITE_PREPARE_PERSISTENT, &put, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
  void Put(const std::map<std::string, std::string>& sessions) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [a, s] : sessions) {
      sqlite3_bind_text(put, 1, kOwn.data(), static_cast<int>(kOwn.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 2, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 3, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_BarePut(benchmark::State& state) {
  auto dir = Dir("bare-put");
  {
    Bare b(dir);
    auto sessions = Sessions();
    uint64_t round = 0;
    for (auto _ : state) {
      Restamp(state, sessions, ++round);
      b.Put(sessions);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
  }
  std::filesystem::remove_all(dir);
}

void BM_BareGet(benchmark::State& state) {
  auto dir = Dir("bare-get");
  {
    Bare b(dir);
    auto sessions = Sessions();
    b.Put(sessions);
    std::string sql = "SELECT their_id, session FROM chatlane_sessions WHERE our_jid=?1 AND their_id IN (";
    for (int i = 0; i < kSessions; i++) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v3(b.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    for (auto _ : state) {
      sqlite3_bind_text(st, 1, kOwn.data(), static_cast<int>(kOwn.size()), SQLITE_STATIC);
      int i = 2;
      for (const auto& [a, s] : sessions)
        sqlite3_bind_text(st, i++, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
      std::map<std::string, std::string> out;
      while (sqlite3_step(st) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
      }
      sqlite3_reset(st);
      benchmark::DoNotOptimize(out);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * kSessions);
  }
  std::filesystem::remove_all(dir);
}

// Writers side by side, as the gateway's intake (a decryption transaction
// per batch) and its sends (a transaction per send) write the same file:
// each of `kWriters` threads runs `kWriterTxs` transactions, each reading
// its peer's session and storing it changed (one commit). The time is the
// whole set's wall time per transaction. Its floor is the same transactions
// one after the other on one thread, straight on sqlite3 (what the file's
// one writer lock allows at best); BM_OneWriter is the store's own cost of
// them without a second writer. The file is on the disk of the temporary
// directory, as the gateway's session.db is.
constexpr int kWriters = 2;
constexpr int kWriterTxs = 50;

std::string Address(int w) { return "55119" + std::to_string(20000000 + w) + ":0"; }

void StoreTxs(const std::shared_ptr<chatlane::store::Device>& d, int w, int n, std::atomic<int>* failed) {
  kit::Context ctx;
  const std::string address = Address(w);
  for (int i = 0; i < n; i++) {
    kit::Error err = d->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      std::string record = TRY(d->Sessions()->GetSession(tx, address));
      if (record.size() != kRecordSize) record.assign(kRecordSize, 'r');
      record[i % kRecordSize] ^= 1;
      return d->Sessions()->PutSession(tx, address, record);
    });
    if (err) failed->fetch_add(1);
  }
}

void RunWriters(benchmark::State& state, int writers) {
  auto dir = Dir("writers");
  std::shared_ptr<Container> c;
  auto d = OpenDevice(dir, &c);
  std::atomic<int> failed{0};
  const uint64_t commits = c->db()->Commits();
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
      ts.emplace_back([&, w] { StoreTxs(d, w, kWriters * kWriterTxs / writers, &failed); });
    for (auto& t : ts) t.join();
  }
  if (failed.load() > 0) state.SkipWithError("a transaction failed");
  state.SetItemsProcessed(state.iterations() * kWriters * kWriterTxs);
  // Commits of the file per transaction: 1 while each transaction commits
  // on its own; a change to how the store commits shows here.
  state.counters["commits_per_tx"] = static_cast<double>(c->db()->Commits() - commits) /
                                     static_cast<double>(state.iterations() * kWriters * kWriterTxs);
  d.reset();
  c.reset();
  std::filesystem::remove_all(dir);
}

void BM_TwoWriters(benchmark::State& state) { RunWriters(state, kWriters); }
void BM_OneWriter(benchmark::State& state) { RunWriters(state, 1); }

void BM_BareOneWriter(benchmark::State& state) {
  auto dir = Dir("bare-writers");
  {
    Bare b(dir);
    sqlite3_stmt* get = nullptr;
    sqlite3_prepare_v3(b.db, "SELECT session FROM chatlane_sessions WHERE our_jid=?1 AND their_id=?2", -1,
                       SQLITE_PREPARE_PERSISTENT, &get, nullptr);
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_prepare_v3(b.db, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
    sqlite3_prepare_v3(b.db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
    for (auto _ : state) {
      for (int w = 0; w < kWriters; w++) {
        const std::string address = Address(w);
        for (int i = 0; i < kWriterTxs; i++) {
          sqlite3_step(begin);
          sqlite3_reset(begin);
          sqlite3_bind_text(get, 1, kOwn.data(), static_cast<int>(kOwn.size()), SQLITE_STATIC);
          sqlite3_bind_text(get, 2, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
          std::string record;
          if (sqlite3_step(get) == SQLITE_ROW) {
            record.assign(static_cast<const char*>(sqlite3_column_blob(get, 0)), sqlite3_column_bytes(get, 0));
          }
          sqlite3_reset(get);
          if (record.size() != kRecordSize) record.assign(kRecordSize, 'r');
          record[i % kRecordSize] ^= 1;
          sqlite3_bind_text(b.put, 1, kOwn.data(), static_cast<int>(kOwn.size()), SQLITE_STATIC);
          sqlite3_bind_text(b.put, 2, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
          sqlite3_bind_blob(b.put, 3, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
          sqlite3_step(b.put);
          sqlite3_reset(b.put);
          if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError("commit failed");
          sqlite3_reset(commit);
        }
      }
    }
    sqlite3_finalize(get);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    state.SetItemsProcessed(state.iterations() * kWriters * kWriterTxs);
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_TwoWriters)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareOneWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutManySessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetManySessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
