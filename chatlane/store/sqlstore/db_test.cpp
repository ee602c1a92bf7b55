#include "chatlane/store/sqlstore/db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/testsupport/changes.h"
#include "kit/event.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::sqlstore {
namespace {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.emplace("chatlane-sqldb").path();
    path_ = (dir_ / "session.db").string();
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = *db;
    ASSERT_FALSE(db_->ExecScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v bytea, n INTEGER)"));
  }
  void TearDown() override {
    db_.reset();
    tmp_.reset();
  }
  int64_t Count() {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM t", Args(), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    return n;
  }

  kit::Context ctx_;
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<DB> db_;
};

TEST(Numbered, DollarDigitsBecomeQuestionMarks) {
  EXPECT_EQ(Numbered("SELECT $1, $12, '$x', $"), "SELECT ?1, ?12, '$x', $");
}

// Argument lists of every length around the inline room, built value by
// value, reserved first or appended, keep their values in order; a list
// moved from is empty.
TEST(ArgsList, KeepsValuesAcrossTheInlineRoomAndMovesOut) {
  for (size_t n : {0, 1, 6, 7, 20}) {
    for (int form = 0; form < 3; form++) {
      Args a;
      if (form == 1) a.Reserve(n);
      Args src;
      for (size_t i = 0; i < n; i++) {
        std::string text = "v" + std::to_string(i);
        if (form == 2) {
          src.Add(std::move(text));
        } else {
          a.Add(std::move(text));
        }
      }
      if (form == 2) a.Append(src);
      ASSERT_EQ(a.values().size(), n) << n << " form " << form;
      for (size_t i = 0; i < n; i++) EXPECT_EQ(a.values()[i].s, "v" + std::to_string(i)) << n << " form " << form;
      Args moved(std::move(a));
      EXPECT_EQ(a.values().size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
      ASSERT_EQ(moved.values().size(), n);
      if (n > 0) {
        EXPECT_EQ(moved.values()[n - 1].s, "v" + std::to_string(n - 1));
      }
    }
  }
}

TEST_F(DBTest, FileIsPrivateAndPragmasRun) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int64_t fk = 0, busy = 0;
  ASSERT_FALSE(db_->QueryRow(ctx_, "PRAGMA foreign_keys", Args(), [&](const Row& r) {
    fk = r.Int(0);
    return kit::Error();
  }));
  ASSERT_FALSE(db_->QueryRow(ctx_, "PRAGMA busy_timeout", Args(), [&](const Row& r) {
    busy = r.Int(0);
    return kit::Error();
  }));
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 5000);
}

TEST_F(DBTest, BindsByTypeAndKeepsEmptyBlobsApartFromNull) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES ($1, $2, $3)", Args("empty", Blob{""}, 7)).ok());
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES ($1, $2, $3)", Args("null", nullptr, std::nullopt)).ok());
  std::string bin("\x00\xff", 2);
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES ($1, $2, $3)", Args("bin", Blob{bin}, true)).ok());
  auto rows = db_->Query(ctx_, "SELECT k, v IS NULL, typeof(v), v, n FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  while (rows->Next()) {
    const Row& r = rows->row();
    got.push_back(r.Text(0) + " " + std::to_string(r.Int(1)) + " " + r.Text(2) + " " +
                  std::to_string(r.Bytes(3).size()) + " " + (r.IsNull(4) ? "null" : std::to_string(r.Int(4))));
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(got, (std::vector<std::string>{"bin 0 blob 2 1", "empty 0 blob 0 7", "null 1 null 0 null"}));
  EXPECT_EQ(db_->Exec(ctx_, "INSERT INTO t (k, n) VALUES ($1, $2)", Args("x")).error().text(),
            "sql: expected 2 arguments, got 1");
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT k FROM t WHERE k = $1", Args("none"), [](const Row&) { return kit::Error(); }),
            ErrNoRows);
}

TEST_F(DBTest, TransactionCommitsOrRollsBackWhole) {
  ASSERT_FALSE(db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('a')"));
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('b')"));
    return {};
  }));
  EXPECT_EQ(Count(), 2);
  kit::Error err = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('c')"));
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('a')"));  // duplicate key
    return {};
  });
  EXPECT_EQ(err.text(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(Count(), 2);
  // A callback that throws rolls back too and leaves the database writable.
  EXPECT_THROW((void)db_->DoTx(ctx_,
                               [&](const kit::Context& tx) -> kit::Error {
                                 TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('d')"));
                                 throw std::runtime_error("panic");
                               }),
               std::runtime_error);
  EXPECT_EQ(Count(), 2);
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO t (k) VALUES ('e')").error());
  EXPECT_EQ(Count(), 3);
}

TEST_F(DBTest, NestedTransactionIsASavepoint) {
  std::vector<std::string> hooks;
  kit::Error err = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('outer')"));
    db_->OnCommit(tx, [&] { hooks.push_back("outer"); });
    kit::Error inner = db_->DoTx(tx, [&](const kit::Context& tx2) -> kit::Error {
      EXPECT_TRUE(db_->InTx(tx2));
      TRY(db_->Exec(tx2, "INSERT INTO t (k) VALUES ('inner')"));
      db_->OnCommit(tx2, [&] { hooks.push_back("inner-failed"); });
      return kit::NewError("inner failure");
    });
    EXPECT_EQ(inner.text(), "inner failure");
    EXPECT_FALSE(db_->DoTx(tx, [&](const kit::Context& tx3) -> kit::Error {
      db_->OnCommit(tx3, [&] { hooks.push_back("inner-ok"); });
      return db_->Exec(tx3, "INSERT INTO t (k) VALUES ('second')").error();
    }));
    EXPECT_TRUE(hooks.empty());  // nothing runs before the outer commit
    return {};
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(Count(), 2);  // outer and second; the failed inner insert is gone
  EXPECT_EQ(hooks, (std::vector<std::string>{"outer", "inner-ok"}));

  hooks.clear();
  err = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    db_->OnCommit(tx, [&] { hooks.push_back("dropped"); });
    return kit::NewError("rolled back");
  });
  EXPECT_TRUE(hooks.empty());
  db_->OnCommit(ctx_, [&] { hooks.push_back("now"); });  // no transaction: at once
  EXPECT_EQ(hooks, (std::vector<std::string>{"now"}));
}

// A savepoint whose callback throws is rolled back to and released before
// the exception leaves it: the enclosing transaction that catches it goes
// on and commits without the savepoint's work or its commit hooks, and
// work after it lands at the enclosing level.
TEST_F(DBTest, NestedTransactionThatThrowsIsRolledBackToItsSavepoint) {
  std::vector<std::string> hooks;
  kit::Error err = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('outer')"));
    EXPECT_THROW((void)db_->DoTx(tx,
                                 [&](const kit::Context& tx2) -> kit::Error {
                                   TRY(db_->Exec(tx2, "INSERT INTO t (k) VALUES ('inner')"));
                                   db_->OnCommit(tx2, [&] { hooks.push_back("inner"); });
                                   throw std::runtime_error("panic");
                                 }),
                 std::runtime_error);
    db_->OnCommit(tx, [&] { hooks.push_back("outer"); });
    // The savepoint's name is free again.
    EXPECT_FALSE(db_->DoTx(
        tx, [&](const kit::Context& tx3) { return db_->Exec(tx3, "INSERT INTO t (k) VALUES ('second')").error(); }));
    return {};
  });
  ASSERT_FALSE(err) << err.text();
  std::vector<std::string> keys;
  auto rows = db_->Query(ctx_, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  while (rows->Next()) keys.push_back(rows->row().Text(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"outer", "second"}));
  EXPECT_EQ(hooks, (std::vector<std::string>{"outer"}));
}

// The commit counter counts the commits that happened. SQLite calls the
// commit hook once it holds the file's exclusive lock, before it writes the
// file; a commit that cannot write it (the process's file-size limit is
// set to the file's size inside the transaction, so the new pages do not
// fit) fails and is rolled back, and is not counted.
TEST(DBCommits, OnlyCommitsThatSucceedAreCounted) {
  kit::testing::TempDir dir("chatlane-sqldb-commits");
  const std::string path = dir.File("session.db");
  auto opened = DB::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  kit::Context ctx;
  ASSERT_FALSE(db->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY)"));
  auto insert = [&](const std::string& k, bool limit) {
    return db->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(db->Exec(tx, "INSERT INTO t (k) VALUES ($1)", Args(k)));
      if (limit) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        struct rlimit lim {};
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &lim), 0);
        lim.rlim_cur = static_cast<rlim_t>(st.st_size);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
      }
      return {};
    });
  };
  ASSERT_FALSE(insert("a", false));
  const uint64_t base = db->Commits();
  EXPECT_EQ(base, 1u);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  kit::Error err = insert(std::string(64 * 1024, 'x'), true);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(err);
  EXPECT_EQ(db->Commits(), base);
  int64_t n = -1;
  ASSERT_FALSE(db->QueryRow(ctx, "SELECT COUNT(*) FROM t", Args(), [&](const Row& r) {
    n = r.Int(0);
    return kit::Error();
  }));
  EXPECT_EQ(n, 1);

  ASSERT_FALSE(insert("b", false));
  EXPECT_EQ(db->Commits(), base + 1);
  // A transaction that changes nothing is no commit of this count either.
  ASSERT_FALSE(
      db->DoTx(ctx, [&](const kit::Context& tx) { return db->Exec(tx, "DELETE FROM t WHERE k = 'none'").error(); }));
  EXPECT_EQ(db->Commits(), base + 1);
}

TEST_F(DBTest, StaleTransactionContextIsRefused) {
  kit::Context leaked;
  ASSERT_FALSE(db_->DoTx(ctx_, [&](const kit::Context& tx) {
    leaked = tx;
    return kit::Error();
  }));
  EXPECT_EQ(db_->Exec(leaked, "INSERT INTO t (k) VALUES ('late')").error(), ErrTxDone);
}

// An error that makes SQLite roll the whole transaction back (here a
// trigger's RAISE(ROLLBACK); a full disk or an I/O error does the same)
// ends the transaction under the callback. The statements the callback
// makes after it, directly and in a joined savepoint, are refused instead
// of each committing on its own, DoTx reports the failure, and nothing of
// the transaction is stored.
TEST_F(DBTest, AStatementAfterSQLiteRolledTheTransactionBackIsRefused) {
  ASSERT_FALSE(db_->ExecScript(ctx_,
                               "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.k = 'bad' "
                               "BEGIN SELECT RAISE(ROLLBACK, 'refused whole'); END"));
  const uint64_t base = db_->Commits();
  kit::Error inner, after, joined;
  kit::Error err = db_->DoTx(ctx_, [&](const kit::Context& tx) {
    EXPECT_FALSE(db_->Exec(tx, "INSERT INTO t (k) VALUES ('first')").error());
    inner = db_->Exec(tx, "INSERT INTO t (k) VALUES ('bad')").error();
    // A caller that goes on after a failed step (logging it, say).
    after = db_->Exec(tx, "INSERT INTO t (k) VALUES ('after')").error();
    joined =
        db_->DoTx(tx, [&](const kit::Context& sp) { return db_->Exec(sp, "INSERT INTO t (k) VALUES ('sp')").error(); });
    return kit::Error();
  });
  ASSERT_TRUE(inner);
  EXPECT_NE(inner.text().find("refused whole"), std::string::npos) << inner.text();
  EXPECT_EQ(after, ErrTxDone);
  EXPECT_EQ(joined, ErrTxDone);
  EXPECT_TRUE(err);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(db_->Commits(), base);
  // The connection goes back to the pool in a usable state.
  ASSERT_FALSE(db_->DoTx(
      ctx_, [&](const kit::Context& tx) { return db_->Exec(tx, "INSERT INTO t (k) VALUES ('next')").error(); }));
  EXPECT_EQ(Count(), 1);
}

TEST_F(DBTest, CancelledContextRunsNothing) {
  auto [ctx, cancel] = kit::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(db_->Exec(ctx, "INSERT INTO t (k) VALUES ('x')").error(), kit::ErrCanceled);
  EXPECT_EQ(Count(), 0);
}

TEST_F(DBTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 25; i++) {
        kit::Error e = db_->DoTx(ctx_, [&](const kit::Context& tx) {
          return db_->Exec(tx, "INSERT INTO t (k, n) VALUES ($1, $2)", Args(std::to_string(w * 100 + i), i)).error();
        });
        if (e) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(), 100);
}

// Transactions that read before they write (as a decryption does: load the
// session, then store it) from several threads at once: each waits for the
// write lock instead of failing with "database is locked".
TEST_F(DBTest, ConcurrentReadThenWriteTransactionsAllLand) {
  ASSERT_FALSE(db_->Exec(ctx_, "INSERT INTO t (k, n) VALUES ('counter', 0)").error());
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        kit::Error e = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
          int64_t n = 0;
          TRY(db_->QueryRow(tx, "SELECT n FROM t WHERE k = 'counter'", Args(), [&](const Row& r) {
            n = r.Int(0);
            return kit::Error();
          }));
          std::this_thread::yield();
          return db_->Exec(tx, "UPDATE t SET n = $1 WHERE k = 'counter'", Args(n + 1)).error();
        });
        if (e) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  int64_t n = -1;
  EXPECT_FALSE(db_->QueryRow(ctx_, "SELECT n FROM t WHERE k = 'counter'", Args(), [&](const Row& r) {
    n = r.Int(0);
    return kit::Error();
  }));
  EXPECT_EQ(n, 100);
}

// Waits until `done()` holds; false once `until` (by default the test's
// deadline from now) has ended first. For the database's own counters,
// which nothing announces: the wait checks them again every
// testsupport::kRecheck.
bool WaitUntil(const std::function<bool()>& done, const kit::Context& until = kit::testing::Deadline()) {
  return testsupport::WaitUntil(until, done);
}

// Waits (at most to the test's deadline) until `n` writers wait for their
// turn.
bool WaitForWriters(DB& db, size_t n) {
  return WaitUntil([&] { return db.WritersWaiting() == n; });
}

// A writing statement outside a transaction waits for its turn before it
// takes one of the pool's connections, as a transaction does: with plain
// writers queued behind a transaction, the pool keeps its room, so the
// transaction whose turn comes next (and a reader meanwhile) gets a
// connection at once, not after the waiting writers gave up their turn at
// the busy timeout.
TEST(DBWriteTurns, WritersWaitingForTheirTurnHoldNoConnection) {
  kit::testing::TempDir dir("chatlane-sqldb-turn-first");
  OpenOptions opts;
  opts.max_conns = 2;
  auto opened = DB::Open(dir.File("session.db"), opts);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  kit::Context ctx;
  const kit::Context until = kit::testing::Deadline();
  ASSERT_FALSE(db->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)"));
  // Each row counts the rows written before it.
  auto insert = [&](const kit::Context& c, const std::string& k) {
    return db->Exec(c, "INSERT INTO t (k, n) VALUES ($1, (SELECT COUNT(*) FROM t))", Args(k)).error();
  };
  kit::Event held, release;
  std::thread holder([&] {
    EXPECT_FALSE(db->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(insert(tx, "holder"));
      held.Set();
      (void)release.Wait(until);
      return {};
    }));
  });
  std::vector<std::thread> writers;
  bool queued = !held.Wait(until);
  if (queued) {
    writers.emplace_back(
        [&] { EXPECT_FALSE(db->DoTx(ctx, [&](const kit::Context& tx) { return insert(tx, "next"); })); });
    queued = WaitUntil([&] { return db->WritersWaiting() == 1; }, until);
  }
  for (int i = 0; queued && i < 2; i++) {
    writers.emplace_back([&, i] { EXPECT_FALSE(insert(ctx, "plain" + std::to_string(i))); });
    queued = WaitUntil([&] { return db->WritersWaiting() == static_cast<size_t>(2 + i); }, until);
  }
  EXPECT_TRUE(queued) << "writers waiting: " << db->WritersWaiting();
  if (queued) {
    // The holder has one connection; the other is still free to read.
    int64_t n = -1;
    EXPECT_FALSE(db->QueryRow(ctx, "SELECT COUNT(*) FROM t", Args(), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    EXPECT_EQ(n, 0);
  }
  release.Set();
  holder.join();
  for (auto& w : writers) w.join();
  std::vector<std::pair<std::string, int64_t>> rows;
  auto q = db->Query(ctx, "SELECT k, n FROM t ORDER BY n");
  ASSERT_TRUE(q.ok()) << q.error().text();
  while (q->Next()) rows.emplace_back(q->row().Text(0), q->row().Int(1));
  EXPECT_EQ(rows,
            (std::vector<std::pair<std::string, int64_t>>{{"holder", 0}, {"next", 1}, {"plain0", 2}, {"plain1", 3}}));
  EXPECT_FALSE(db->WriterActive());
}

// Writers that come while a transaction is under way run in the order they
// came, transactions and writing statements outside a transaction alike,
// once the one before them ends: they wait for their turn here, not in
// SQLite's busy handler (whose sleeps let any of them take the lock first).
TEST_F(DBTest, WritersTakeTurnsInTheOrderTheyCame) {
  std::mutex m;
  std::vector<int> order;
  kit::Event held, release;
  std::thread holder([&] {
    EXPECT_FALSE(db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
      TRY(db_->Exec(tx, "INSERT INTO t (k) VALUES ('first')"));
      held.Set();
      (void)release.Wait(kit::testing::Deadline());
      return {};
    }));
  });
  EXPECT_FALSE(held.Wait(kit::testing::Deadline()));
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&, i] {
      const std::string k = "w" + std::to_string(i);
      kit::Error err;
      if (i % 2 == 0) {
        err = db_->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
          TRY(db_->Exec(tx, "INSERT INTO t (k, n) VALUES ($1, $2)", Args(k, i)));
          std::lock_guard<std::mutex> lk(m);
          order.push_back(i);
          return {};
        });
      } else {
        // The statement runs in its turn; the order is read from the rows.
        err = db_->Exec(ctx_, "INSERT INTO t (k, n) VALUES ($1, (SELECT COUNT(*) FROM t))", Args(k)).error();
      }
      EXPECT_FALSE(err) << err.text();
    });
    EXPECT_TRUE(WaitForWriters(*db_, static_cast<size_t>(i + 1)));
  }
  release.Set();
  holder.join();
  for (auto& w : writers) w.join();
  EXPECT_FALSE(db_->WriterActive());
  EXPECT_EQ(db_->WritersWaiting(), 0u);
  // Each plain statement counted the rows before it: "first" and the
  // writers that came before it.
  for (int i = 1; i < kWriters; i += 2) {
    int64_t n = -1;
    ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT n FROM t WHERE k = $1", Args("w" + std::to_string(i)), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    EXPECT_EQ(n, i + 1) << "w" << i;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6}));
  EXPECT_EQ(Count(), kWriters + 1);
}

// However a transaction ends (committed, its function's error, a throw, a
// begin that never got the lock), its turn goes to the writer after it, and
// what it wrote is kept only when it committed.
TEST(DBWriteTurns, EveryEndOfATransactionHandsTheTurnOn) {
  kit::testing::TempDir dir("chatlane-sqldb-turns");
  const std::string path = dir.File("session.db");
  OpenOptions opts;
  opts.pragmas = {"PRAGMA busy_timeout = 100", "PRAGMA foreign_keys = ON"};
  auto opened = DB::Open(path, opts);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  // Another DB object of the file, as another process: its lock is not
  // one of the turns.
  auto other = DB::Open(path, opts);
  ASSERT_TRUE(other.ok()) << other.error().text();
  kit::Context ctx;
  ASSERT_FALSE(db->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER CHECK (n >= 0))"));
  struct Case {
    const char* name;
    std::function<kit::Error(const kit::Context&)> fn;
    bool fails;
    bool other_holds_the_lock;
  };
  const std::vector<Case> cases = {
      {"committed",
       [&](const kit::Context& tx) { return db->Exec(tx, "INSERT INTO t (k, n) VALUES ('a', 1)").error(); }, false,
       false},
      {"its error",
       [&](const kit::Context& tx) { return db->Exec(tx, "INSERT INTO t (k, n) VALUES ('b', -1)").error(); }, true,
       false},
      {"a throw",
       [&](const kit::Context& tx) -> kit::Error {
         (void)db->Exec(tx, "INSERT INTO t (k, n) VALUES ('c', 1)");
         throw std::runtime_error("decryption panicked");
       },
       true, false},
      {"no lock to begin", [&](const kit::Context&) { return kit::Error(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::Event held, done;
    std::thread holder;
    if (c.other_holds_the_lock) {
      holder = std::thread([&] {
        EXPECT_FALSE((*other)->DoTx(ctx, [&](const kit::Context&) {
          held.Set();
          (void)done.Wait(kit::testing::Deadline());
          return kit::Error();
        }));
      });
      EXPECT_FALSE(held.Wait(kit::testing::Deadline()));
    }
    kit::Error err;
    try {
      err = db->DoTx(ctx, c.fn);
    } catch (const std::runtime_error&) {
      err = kit::NewError("thrown");
    }
    done.Set();
    if (holder.joinable()) holder.join();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.text();
    EXPECT_FALSE(db->WriterActive());
    // The next writer, on another thread, gets its turn at once.
    std::thread next([&] {
      EXPECT_FALSE(db->DoTx(ctx, [&](const kit::Context& tx) {
        return db
            ->Exec(tx, "INSERT INTO t (k, n) VALUES ($1, 0) ON CONFLICT (k) DO UPDATE SET n = n + 1",
                   Args(std::string("next")))
            .error();
      }));
    });
    next.join();
    EXPECT_FALSE(db->WriterActive());
    EXPECT_EQ(db->WritersWaiting(), 0u);
  }
  int64_t n = -1;
  ASSERT_FALSE(db->QueryRow(ctx, "SELECT COUNT(*) FROM t WHERE k != 'next'", Args(), [&](const Row& r) {
    n = r.Int(0);
    return kit::Error();
  }));
  EXPECT_EQ(n, 1);  // only "a"
}

// A writer that waits longer than the busy timeout for its turn goes on to
// SQLite's lock, which fails it as before ("database is locked") while the
// transaction before it is still open; a write of the transaction's own
// thread outside it does not wait for its own turn.
TEST(DBWriteTurns, AWaitLongerThanTheBusyTimeoutEndsInSQLitesAnswer) {
  kit::testing::TempDir dir("chatlane-sqldb-turn-timeout");
  OpenOptions opts;
  opts.pragmas = {"PRAGMA busy_timeout = 100", "PRAGMA foreign_keys = ON"};
  auto opened = DB::Open(dir.File("session.db"), opts);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  kit::Context ctx;
  ASSERT_FALSE(db->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY)"));
  kit::Event held, done;
  std::thread holder([&] {
    EXPECT_FALSE(db->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(db->Exec(tx, "INSERT INTO t (k) VALUES ('held')"));
      // Outside the transaction, on its own thread: SQLite's lock answers.
      kit::Error own = db->Exec(ctx, "INSERT INTO t (k) VALUES ('own')").error();
      EXPECT_TRUE(own);
      if (own) {
        EXPECT_NE(own.text().find("database is locked"), std::string::npos) << own.text();
      }
      held.Set();
      (void)done.Wait(kit::testing::Deadline());
      return {};
    }));
  });
  EXPECT_FALSE(held.Wait(kit::testing::Deadline()));
  kit::Error late =
      db->DoTx(ctx, [&](const kit::Context& tx) { return db->Exec(tx, "INSERT INTO t (k) VALUES ('late')").error(); });
  EXPECT_TRUE(late);
  if (late) {
    EXPECT_NE(late.text().find("database is locked"), std::string::npos) << late.text();
  }
  EXPECT_EQ(db->WritersWaiting(), 0u);
  done.Set();
  holder.join();
  EXPECT_FALSE(db->WriterActive());
  std::vector<std::string> keys;
  auto rows = db->Query(ctx, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  while (rows->Next()) keys.push_back(rows->row().Text(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"held"}));
}

// A commit waits for the query reading outside a transaction at that
// moment (the file's exclusive lock needs it done), and a reader that comes
// meanwhile gets its answer, before or after the commit: once the query's
// rows are done, the commit lands. A query held open past the busy timeout
// fails the commit as SQLite's lock did ("database is locked"), and nothing
// of it stays.
TEST(DBWriteTurns, ACommitLandsOnceTheQueryOpenAtThatMomentEndsOrFailsWholePastTheTimeout) {
  for (bool past_the_timeout : {false, true}) {
    SCOPED_TRACE(past_the_timeout ? "held past the busy timeout" : "held a moment");
    kit::testing::TempDir dir("chatlane-sqldb-readers");
    OpenOptions opts;
    opts.pragmas = {past_the_timeout ? "PRAGMA busy_timeout = 100" : "PRAGMA busy_timeout = 5000",
                    "PRAGMA foreign_keys = ON"};
    auto opened = DB::Open(dir.File("session.db"), opts);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    std::shared_ptr<DB> db = *opened;
    kit::Context ctx;
    ASSERT_FALSE(db->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('a'), ('b')"));
    kit::Event reading, done;
    std::thread reader([&] {
      auto rows = db->Query(ctx, "SELECT k FROM t ORDER BY k");
      EXPECT_TRUE(rows.ok()) << rows.error().text();
      if (!rows.ok()) {
        reading.Set();  // the test goes on and fails, rather than waiting
        return;
      }
      EXPECT_TRUE(rows->Next());  // the file's read lock is held from here
      reading.Set();
      (void)done.Wait(kit::testing::Deadline());
      while (rows->Next()) {}
      EXPECT_FALSE(rows->Err());
    });
    EXPECT_FALSE(reading.Wait(kit::testing::Deadline()));
    kit::Error committed;
    kit::Event commit_done;
    std::thread writer([&] {
      committed =
          db->DoTx(ctx, [&](const kit::Context& tx) { return db->Exec(tx, "INSERT INTO t (k) VALUES ('c')").error(); });
      commit_done.Set();
    });
    int64_t seen = -1;
    std::thread later;
    if (!past_the_timeout) {
      EXPECT_TRUE(WaitUntil([&] { return db->WriterActive(); }));
      later = std::thread([&] {
        EXPECT_FALSE(db->QueryRow(ctx, "SELECT COUNT(*) FROM t", Args(), [&](const Row& r) {
          seen = r.Int(0);
          return kit::Error();
        }));
      });
      done.Set();
    } else {
      EXPECT_FALSE(commit_done.Wait(kit::testing::Deadline()));
      done.Set();
    }
    writer.join();
    reader.join();
    if (later.joinable()) later.join();
    int64_t n = -1;
    ASSERT_FALSE(db->QueryRow(ctx, "SELECT COUNT(*) FROM t", Args(), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    if (past_the_timeout) {
      EXPECT_TRUE(committed);
      if (committed) {
        EXPECT_NE(committed.text().find("database is locked"), std::string::npos) << committed.text();
      }
      EXPECT_EQ(n, 2);
    } else {
      EXPECT_FALSE(committed) << committed.text();
      EXPECT_EQ(n, 3);
      EXPECT_TRUE(seen == 2 || seen == 3) << seen;
    }
    EXPECT_FALSE(db->WriterActive());
  }
}

}  // namespace
}  // namespace chatlane::sqlstore
