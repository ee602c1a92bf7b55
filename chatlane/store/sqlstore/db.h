// A small SQLite layer for session.db: a connection pool, prepared statements
// with numbered parameters, and transactions carried in the request context.
//
// Statements are written with "$1", "$2" ... and sent to SQLite as "?1",
// "?2". Arguments bind by type: integers and bools as INTEGER, text
// (std::string, string_view, const char*) as TEXT, `Blob` as BLOB (an empty
// blob is bound as an empty blob, never as NULL), std::nullopt / nullptr and
// empty std::optional as NULL.
//
// Transactions: `DoTx(ctx, fn)` begins a deferred transaction and calls `fn`
// with a context that carries it; every statement made with that context (or
// one derived from it) runs on the transaction's connection. When `ctx`
// already carries a transaction, `DoTx` joins it as a savepoint, so a failure
// inside rolls back only its own work. Work that must happen only if the
// outermost transaction commits (cache updates) is registered with `OnCommit`.
// When SQLite itself rolls the whole transaction back (a full disk, an I/O
// error, a trigger's RAISE(ROLLBACK)), the statements and savepoints made
// with its context after that fail with ErrTxDone instead of each
// committing on its own, and DoTx fails.
//
// Writers of one DB take turns in the order they came: a transaction (and a
// writing statement outside one) waits for the writer before it in this
// process on a condition variable, not in SQLite's busy handler, whose
// sleeps grow to 100 ms and let a writer that comes back at once take the
// lock again before one that sleeps. Likewise a commit waits for the
// statements reading outside a transaction at that moment (the file's
// exclusive lock needs them done), and a reader that comes while a commit
// waits or writes waits for its end: so with writers back to back, readers
// still get in between their commits instead of finding the file locked
// at every try of the busy handler. A writer or reader that has waited the
// connections' busy timeout goes on to SQLite's own lock and busy timeout,
// as do those of other processes and other DB objects of the same file.
//
// Bounds: each of these waits is bounded by the busy timeout on its own, and
// SQLite's busy handler then gets the same timeout again. So a transaction
// that cannot get in fails "database is locked" after at most twice the busy
// timeout at its begin (turn, then SQLite) and twice at its commit (commit
// turn, then SQLite); a writing statement outside a transaction after at
// most three times (turn, commit turn, SQLite); a reader after at most
// twice. The answer is SQLite's as before; only its timing is longer.
//
// Order: a writer takes its turn first, then its pool connection, then its
// commit's turn; a reader takes its connection, then its place among the
// readers. Nothing waits for these in the reverse order, with one exception
// the caller must avoid: a thread that keeps a `Rows` of a query outside a
// transaction open (left before its last row) and then commits a
// transaction of the same DB, or writes outside one, waits for its own
// reader. The commit then fails "database is locked" after the timeouts
// above, as SQLite's lock made it fail before the turns; finish or drop the
// Rows first.
//
// Thread-safety: DB is safe for concurrent use; a transaction belongs to the
// task that opened it and the tasks it hands its context to, one statement at
// a time (the connection serialises them). The write turn is held by the
// thread that opened the transaction: a writing statement outside the
// transaction (a context without it) from that thread does not wait for the
// turn and meets SQLite's lock at once, while one from another thread (a task
// the context was handed to, using some other context) waits for the turn
// like any writer, up to the busy timeout, and then meets SQLite's lock: the
// same "database is locked" either way.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::sqlstore {

// The error of a single-row query that found no row.
inline const kit::Error ErrNoRows = kit::NewError("sql: no rows in result set");
inline const kit::Error ErrDBClosed = kit::NewError("sql: database is closed");
inline const kit::Error ErrTxDone = kit::NewError("sql: transaction has already been committed or rolled back");

// Bytes bound and read as a BLOB.
struct Blob {
  std::string_view data;
};

struct OpenOptions {
  // Run on every new connection, in this order.
  std::vector<std::string> pragmas = {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON"};
  // Most connections kept open at once.
  int max_conns = 8;
  // Mode of a database file this call creates (its side files follow it).
  unsigned file_mode = 0600;
};

namespace db_detail {
struct Conn;
struct TxState;
class Stmt;
}  // namespace db_detail

// Bound argument list, built from the call's arguments.
//
// Text and blobs are referenced, not copied, unless they are passed as
// temporaries (which the list then keeps): a named string must outlive the
// statement it is bound to, as it does when the list is built in the call.
class Args {
 public:
  template <class... A>
  requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Args> && ...))) explicit Args(A&&... a) {
    (Add(std::forward<A>(a)), ...);
  }
  // A moved-from list is empty (its inline values are not left counted
  // over a heap that moved away).
  Args(Args&& o) noexcept { *this = std::move(o); }
  Args& operator=(Args&& o) noexcept {
    if (this == &o) return *this;
    std::copy(o.inline_, o.inline_ + std::min(o.n_, kInline), inline_);
    n_ = o.n_;
    heap_ = std::move(o.heap_);
    owned_ = std::move(o.owned_);
    o.n_ = 0;
    o.heap_.clear();
    o.owned_.clear();
    return *this;
  }
  // A copy would point into the original's kept strings.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  void Add(std::nullptr_t) { Push({kNull, 0, {}}); }
  void Add(std::nullopt_t) { Push({kNull, 0, {}}); }
  void Add(bool b) { Push({kInt, b ? 1 : 0, {}}); }
  template <class I>
  requires(std::is_integral_v<std::remove_cvref_t<I>> && !std::is_same_v<std::remove_cvref_t<I>, bool>) void Add(I i) {
    Push({kInt, static_cast<int64_t>(i), {}});
  }
  void Add(std::string_view s) { Push({kText, 0, s}); }
  void Add(const std::string& s) { Add(std::string_view(s)); }
  void Add(std::string& s) { Add(std::string_view(s)); }
  void Add(std::string&& s) { Add(std::string_view(Keep(std::move(s)))); }
  void Add(const char* s) { Add(std::string_view(s)); }
  void Add(Blob b) { Push({kBlob, 0, b.data}); }
  template <class T>
  void Add(const std::optional<T>& o) {
    if (o) {
      Add(*o);
    } else {
      Add(nullptr);
    }
  }
  template <class T>
  void Add(std::optional<T>&& o) {
    if (o) {
      Add(std::move(*o));
    } else {
      Add(nullptr);
    }
  }
  void Reserve(size_t n) {
    if (n <= kInline) return;
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.reserve(n);
  }
  void Append(const Args& o) {
    for (const auto& v : o.values()) {
      Value& added = Push(v);
      if (v.kind == kText || v.kind == kBlob) added.s = Keep(std::string(v.s));
    }
  }

  enum Kind { kNull, kInt, kText, kBlob };
  struct Value {
    Kind kind = kNull;
    int64_t i = 0;
    std::string_view s;
  };
  std::span<const Value> values() const {
    return heap_.empty() ? std::span<const Value>(inline_, n_) : std::span<const Value>(heap_);
  }

 private:
  // Most statements take a few arguments: those stay in the list itself,
  // without an allocation per statement; longer lists move to the heap.
  static constexpr size_t kInline = 6;
  Value& Push(Value v) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_] = v;
      return inline_[n_++];
    }
    if (heap_.empty()) {
      heap_.reserve(2 * kInline);
      heap_.assign(inline_, inline_ + n_);
    }
    heap_.push_back(v);
    n_ = heap_.size();
    return heap_.back();
  }
  const std::string& Keep(std::string s) {
    owned_.push_back(std::make_unique<std::string>(std::move(s)));
    return *owned_.back();
  }
  Value inline_[kInline];
  size_t n_ = 0;
  std::vector<Value> heap_;  // every value, once there are more than kInline
  std::vector<std::unique_ptr<std::string>> owned_;
};

// One row of a result, read by column index (from 0).
class Row {
 public:
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  std::string Text(int col) const;
  std::string Bytes(int col) const;
  std::optional<std::string> NullableText(int col) const;

 private:
  friend class Rows;
  friend class DB;
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  sqlite3_stmt* s_;
};

// The rows of a query. Holds its connection until destroyed or exhausted.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  const Row& row() const { return row_; }
  kit::Error Err() const { return err_; }

 private:
  friend class DB;
  Rows(std::shared_ptr<db_detail::Conn> conn, std::unique_ptr<db_detail::Stmt> stmt, bool pooled, class DB* db,
       std::unique_ptr<Args> args, bool reading);
  void Release();
  std::shared_ptr<db_detail::Conn> conn_;
  std::unique_ptr<Args> args_;  // what the statement's bindings point into
  std::unique_ptr<db_detail::Stmt> stmt_;
  bool pooled_ = false;
  class DB* db_ = nullptr;
  Row row_{nullptr};
  kit::Error err_;
  bool done_ = false;
  bool reading_ = false;  // counted among the DB's readers until released
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens (creating if needed) the database file at `path`.
  static kit::Result<std::shared_ptr<DB>> Open(const std::string& path, OpenOptions opts = {});
  ~DB();

  // Runs a statement; returns the number of changed rows.
  kit::Result<int64_t> Exec(const kit::Context& ctx, std::string_view sql, const Args& args = Args());
  // Runs a statement as Exec does, prepared for this run alone: the text
  // does not enter the connection's statement cache (for large texts that
  // are seldom run again).
  kit::Result<int64_t> ExecOnce(const kit::Context& ctx, std::string_view sql, const Args& args = Args());
  // Runs a query. The Rows keep the argument list alive (SQLite reads the
  // bound values while stepping), so text referenced by it must outlive the
  // Rows too, as the caller's own data does while it reads them.
  kit::Result<Rows> Query(const kit::Context& ctx, std::string_view sql, Args args = Args());
  // Runs a query and calls `scan` with its first row; ErrNoRows without one.
  kit::Error QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args,
                      const std::function<kit::Error(const Row&)>& scan);
  // Runs a whole script (several statements, no parameters).
  kit::Error ExecScript(const kit::Context& ctx, std::string_view sql);

  // Runs `fn` in a transaction (or a savepoint of the one `ctx` carries) and
  // commits when it succeeds.
  kit::Error DoTx(const kit::Context& ctx, const std::function<kit::Error(const kit::Context&)>& fn);
  // True when `ctx` carries a transaction of this database.
  bool InTx(const kit::Context& ctx) const;
  // Runs `fn` after the outermost transaction that `ctx` carries commits; at
  // once when it carries none.
  void OnCommit(const kit::Context& ctx, std::function<void()> fn);

  void Close();

  // Commits that changed rows and succeeded, since the database was opened
  // here (each costs the journal's flushes); a measure for tests and
  // benchmarks.
  uint64_t Commits() const { return commits_->load(); }
  // Statements run by Exec, ExecOnce, Query and QueryRow since the database
  // was opened here (not the transactions' own); a measure for tests.
  uint64_t Statements() const { return statements_.load(); }
  // Writers waiting for their turn behind the one under way; a measure for
  // tests.
  size_t WritersWaiting() const;
  // True while a writer of this DB has its turn; a measure for tests.
  bool WriterActive() const;

 private:
  friend class Rows;
  DB(std::string path, OpenOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  kit::Result<std::shared_ptr<db_detail::Conn>> Acquire();
  void ReleaseConn(std::shared_ptr<db_detail::Conn> c);
  // The connection to use for `ctx`: its transaction's, or a pooled one.
  kit::Result<std::shared_ptr<db_detail::Conn>> ConnFor(const kit::Context& ctx, bool* pooled);
  std::shared_ptr<db_detail::TxState> TxOf(const kit::Context& ctx) const;
  kit::Result<int64_t> Run(const kit::Context& ctx, std::string_view sql, const Args& args, bool cache);
  // Waits for this writer's turn (in arrival order); false when the busy
  // timeout passed first, or when this thread has the turn already (a
  // write of its own outside its transaction), so the caller goes on
  // without it and SQLite's lock decides.
  bool EnterWrite();
  // Ends the turn taken by EnterWrite and hands it to the next writer.
  void LeaveWrite();
  // A statement reading outside a transaction: waits while a commit waits
  // or writes; false when the busy timeout passed first (not counted).
  bool EnterRead();
  void LeaveRead();
  // A commit (or a writing statement outside a transaction): waits for the
  // readers counted now; false when the busy timeout passed first.
  bool EnterCommit();
  void LeaveCommit();
  // One of the turns above, from its Enter in the constructor to one Leave.
  template <bool (DB::*kEnter)(), void (DB::*kLeave)()>
  class Turn;
  using WriteTurn = Turn<&DB::EnterWrite, &DB::LeaveWrite>;
  using ReadTurn = Turn<&DB::EnterRead, &DB::LeaveRead>;
  using CommitTurn = Turn<&DB::EnterCommit, &DB::LeaveCommit>;

  std::string path_;
  OpenOptions opts_;
  std::mutex m_;
  std::vector<std::shared_ptr<db_detail::Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::condition_variable cv_;
  // Shared with the connections' commit hooks.
  std::shared_ptr<std::atomic<uint64_t>> commits_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> statements_{0};

  // The writers' turns. A waiter is woken by the writer before it, which
  // hands the turn over directly.
  struct WriteWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex write_m_;
  bool write_held_ = false;
  std::thread::id write_owner_;
  std::deque<WriteWaiter*> write_queue_;
  // Readers outside a transaction and the commit under way (see above).
  std::mutex rw_m_;
  std::condition_variable rw_cv_;
  int readers_ = 0;
  int commits_waiting_ = 0;
  bool committing_ = false;
  // The connections' busy timeout (read back in Open from the first
  // connection after its pragmas), the longest wait for a turn; set before
  // the database is shared and only read after.
  int busy_ms_ = 0;
};

// Turns "$1" into "?1" (every "$" followed by a digit).
std::string Numbered(std::string_view sql);

}  // namespace chatlane::sqlstore
