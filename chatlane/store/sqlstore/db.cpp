#include "chatlane/store/sqlstore/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "kit/format.h"

namespace chatlane::sqlstore {

namespace db_detail {

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // in use by a statement or an open Rows
};

struct Conn {
  sqlite3* h = nullptr;
  // The database's count of commits that changed rows, and this
  // connection's count of changed rows at its last commit or rollback.
  std::shared_ptr<std::atomic<uint64_t>> commits;
  int64_t changes_seen = 0;
  // The commit hook ran for a commit that changed rows; it is counted once
  // the statement that commits has succeeded (see SettleCommit).
  bool commit_pending = false;
  std::mutex m;  // guards the cache
  // Keyed by the statement's text as written (with "$1").
  std::map<std::string, CachedStmt, std::less<>> cache;
  ~Conn() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    if (h != nullptr) sqlite3_close_v2(h);
  }
  kit::Error LastError() const { return kit::NewError(sqlite3_errmsg(h)); }
};

// After a statement that may have committed (`rc` its result): SQLite calls
// the commit hook before the commit is written, and the commit can still
// fail (a busy lock, an I/O error), so the hook only marks it and the count
// is taken here, once the commit is done.
void SettleCommit(Conn& c, int rc) {
  if (!c.commit_pending) return;
  c.commit_pending = false;
  if (rc != SQLITE_OK || !sqlite3_get_autocommit(c.h)) return;
  c.commits->fetch_add(1);
}

// A prepared statement borrowed from a connection's cache (or made fresh
// when the cached one is in use by an open Rows).
class Stmt {
 public:
  Stmt(Conn* c, sqlite3_stmt* s, CachedStmt* cached) : c_(c), s_(s), cached_(cached) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // The reset (or finalize) ends the statement, and with it an autocommit
  // transaction; its result is the commit's.
  ~Stmt() {
    if (s_ == nullptr) return;
    if (cached_ != nullptr) {
      SettleCommit(*c_, sqlite3_reset(s_));
      sqlite3_clear_bindings(s_);
      std::lock_guard<std::mutex> lk(c_->m);
      cached_->busy = false;
    } else {
      SettleCommit(*c_, sqlite3_finalize(s_));
    }
  }
  sqlite3_stmt* get() const { return s_; }
  // Hands the statement (and its cache entry) to a Stmt on the heap; this
  // one then holds nothing.
  std::unique_ptr<Stmt> Release() {
    auto taken = std::make_unique<Stmt>(c_, s_, cached_);
    s_ = nullptr;
    cached_ = nullptr;
    return taken;
  }

 private:
  Conn* c_;
  sqlite3_stmt* s_;
  CachedStmt* cached_;  // null for a statement made for one use
};

struct TxState {
  const DB* db = nullptr;
  std::shared_ptr<Conn> conn;
  std::mutex m;
  // Work to run after the outermost commit, one list per nesting level.
  std::vector<std::vector<std::function<void()>>> hooks;
};

}  // namespace db_detail

namespace {

using db_detail::CachedStmt;
using db_detail::Conn;
using db_detail::Stmt;
using db_detail::TxState;

struct TxKey {
  using Type = std::shared_ptr<TxState>;
};

// True when SQLite ended the open transaction of `c` itself: some errors
// (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) roll the whole
// transaction back, and each statement after that would commit on its own
// (a SAVEPOINT would open a new transaction), so the transaction's work
// from then on is refused instead; its DoTx then fails at its commit.
// The flag is read under the connection's own mutex: a task the context
// was handed to may be running a statement on it meanwhile.
bool TxEndedUnder(Conn& c) {
  sqlite3_mutex* m = sqlite3_db_mutex(c.h);
  sqlite3_mutex_enter(m);
  const bool ended = sqlite3_get_autocommit(c.h) != 0;
  sqlite3_mutex_leave(m);
  return ended;
}

// Sets `out` to the statement of `sql` (a statement lives on the caller's
// stack for a single run, so borrowing one costs no allocation). Unless
// `cache`, the statement is made for this run alone and finalized after it.
kit::Error PrepareInto(Conn& c, std::string_view sql, std::optional<Stmt>* out, bool cache = true) {
  if (!cache) {
    std::string numbered = Numbered(sql);
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(c.h, numbered.data(), static_cast<int>(numbered.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
      kit::Error e = c.LastError();
      sqlite3_finalize(s);
      return e;
    }
    out->emplace(&c, s, nullptr);
    return {};
  }
  {
    std::lock_guard<std::mutex> lk(c.m);
    auto it = c.cache.find(sql);
    if (it != c.cache.end() && !it->second.busy) {
      it->second.busy = true;
      out->emplace(&c, it->second.stmt, &it->second);
      return {};
    }
  }
  std::string numbered = Numbered(sql);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(c.h, numbered.data(), static_cast<int>(numbered.size()), SQLITE_PREPARE_PERSISTENT, &s,
                              nullptr);
  if (rc != SQLITE_OK) {
    kit::Error e = c.LastError();
    sqlite3_finalize(s);
    return e;
  }
  std::lock_guard<std::mutex> lk(c.m);
  if (c.cache.find(sql) == c.cache.end()) {
    // std::map never moves its elements, so the entry's address is stable.
    CachedStmt& entry = c.cache.emplace(std::string(sql), CachedStmt{s, true}).first->second;
    out->emplace(&c, s, &entry);
    return {};
  }
  out->emplace(&c, s, nullptr);
  return {};
}

kit::Result<std::unique_ptr<Stmt>> Prepare(Conn& c, std::string_view sql) {
  // An open Rows owns its statement, so it goes to the heap.
  std::optional<Stmt> stmt;
  TRY(PrepareInto(c, sql, &stmt));
  return stmt->Release();
}

// Binds without copying: the arguments outlive the statement's run.
kit::Error Bind(Conn& c, sqlite3_stmt* s, const Args& args) {
  auto* keep = SQLITE_STATIC;
  int n = 0;
  for (const auto& v : args.values()) {
    n++;
    int rc = SQLITE_OK;
    switch (v.kind) {
      case Args::kNull:
        rc = sqlite3_bind_null(s, n);
        break;
      case Args::kInt:
        rc = sqlite3_bind_int64(s, n, v.i);
        break;
      case Args::kText:
        rc = sqlite3_bind_text64(s, n, v.s.empty() ? "" : v.s.data(), v.s.size(), keep, SQLITE_UTF8);
        break;
      case Args::kBlob:
        // A null pointer would bind NULL; an empty blob keeps a real pointer.
        rc = sqlite3_bind_blob64(s, n, v.s.empty() ? "" : v.s.data(), v.s.size(), keep);
        break;
    }
    if (rc != SQLITE_OK) return c.LastError();
  }
  if (n != sqlite3_bind_parameter_count(s)) {
    return kit::Errorf("sql: expected %d arguments, got %d", sqlite3_bind_parameter_count(s), n);
  }
  return {};
}

kit::Error ExecPlain(Conn& c, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(c.h, sql, nullptr, nullptr, &msg);
  db_detail::SettleCommit(c, rc);
  if (rc != SQLITE_OK) {
    kit::Error e = kit::NewError(msg != nullptr ? msg : sqlite3_errmsg(c.h));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

// Runs one statement of the transactions' own (BEGIN, COMMIT, a
// savepoint's) from the connection's statement cache, so it is prepared
// once per connection rather than on every transaction.
kit::Error ExecKept(Conn& c, std::string_view sql) {
  std::optional<Stmt> stmt;
  TRY(PrepareInto(c, sql, &stmt));
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return c.LastError();
  return {};
}

// True when `sql` starts with a keyword that only a writing statement
// starts with, so its turn can be taken before it has a connection. Any
// other statement is told by SQLite once it is prepared.
bool StartsAsAWrite(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) j++;
  std::string word(sql.substr(i, j - i));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "CREATE" ||
         word == "ALTER" || word == "DROP";
}

}  // namespace

std::string Numbered(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); i++) {
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  }
  return out;
}

// ---- Row, Rows

bool Row::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(s_, col); }
std::string Row::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}
std::string Row::Bytes(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}
std::optional<std::string> Row::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

Rows::Rows(std::shared_ptr<Conn> conn, std::unique_ptr<Stmt> stmt, bool pooled, DB* db, std::unique_ptr<Args> args,
           bool reading)
    : conn_(std::move(conn)),
      args_(std::move(args)),
      stmt_(std::move(stmt)),
      pooled_(pooled),
      db_(db),
      row_(stmt_->get()),
      reading_(reading) {}

Rows::Rows(Rows&& o) noexcept
    : conn_(std::move(o.conn_)),
      args_(std::move(o.args_)),
      stmt_(std::move(o.stmt_)),
      pooled_(o.pooled_),
      db_(o.db_),
      row_(o.row_),
      err_(std::move(o.err_)),
      done_(o.done_),
      reading_(o.reading_) {
  o.pooled_ = false;
  o.done_ = true;
  o.reading_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = std::move(o.conn_);
    args_ = std::move(o.args_);
    stmt_ = std::move(o.stmt_);
    pooled_ = o.pooled_;
    db_ = o.db_;
    row_ = o.row_;
    err_ = std::move(o.err_);
    done_ = o.done_;
    reading_ = o.reading_;
    o.pooled_ = false;
    o.done_ = true;
    o.reading_ = false;
  }
  return *this;
}

Rows::~Rows() { Release(); }

void Rows::Release() {
  stmt_.reset();
  args_.reset();
  if (reading_ && db_ != nullptr) db_->LeaveRead();
  reading_ = false;
  if (pooled_ && conn_ && db_ != nullptr) db_->ReleaseConn(std::move(conn_));
  conn_.reset();
  pooled_ = false;
}

bool Rows::Next() {
  if (done_ || !stmt_) return false;
  int rc = sqlite3_step(stmt_->get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = conn_->LastError();
  done_ = true;
  Release();
  return false;
}

// ---- DB

kit::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, OpenOptions opts) {
  if (path.empty()) return kit::NewError("empty database path");
  // Create the file ourselves so that it (and the journal files SQLite makes
  // beside it with the same mode) is private from the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(opts.file_mode));
  if (fd < 0) return kit::Errorf("unable to open database file %s: %s", path, std::string(strerror(errno)));
  ::close(fd);
  auto db = std::shared_ptr<DB>(new DB(path, std::move(opts)));
  // Open one connection now so that a bad file fails here, not later; the
  // busy timeout its pragmas set is every connection's.
  auto c = db->Acquire();
  if (!c.ok()) return c.error();
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2((*c)->h, "PRAGMA busy_timeout", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    db->busy_ms_ = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  db->ReleaseConn(*c);
  return db;
}

DB::~DB() { Close(); }

void DB::Close() {
  std::lock_guard<std::mutex> lk(m_);
  closed_ = true;
  idle_.clear();
  cv_.notify_all();
}

kit::Result<std::shared_ptr<Conn>> DB::Acquire() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    if (closed_) return ErrDBClosed;
    if (!idle_.empty()) {
      auto c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (open_ < opts_.max_conns) break;
    cv_.wait(lk);
  }
  open_++;
  lk.unlock();
  auto c = std::make_shared<Conn>();
  int rc = sqlite3_open_v2(path_.c_str(), &c->h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  kit::Error err;
  if (rc != SQLITE_OK) {
    err = kit::NewError(c->h != nullptr ? sqlite3_errmsg(c->h) : sqlite3_errstr(rc));
  } else {
    sqlite3_extended_result_codes(c->h, 1);
    for (const auto& p : opts_.pragmas) {
      if ((err = ExecPlain(*c, p.c_str()))) break;
    }
    c->commits = commits_;
    c->changes_seen = sqlite3_total_changes64(c->h);
    sqlite3_commit_hook(
        c->h,
        [](void* arg) -> int {
          auto* conn = static_cast<Conn*>(arg);
          const int64_t now = sqlite3_total_changes64(conn->h);
          if (now != conn->changes_seen) conn->commit_pending = true;
          conn->changes_seen = now;
          return 0;
        },
        c.get());
    sqlite3_rollback_hook(
        c->h,
        [](void* arg) {
          auto* conn = static_cast<Conn*>(arg);
          conn->commit_pending = false;
          conn->changes_seen = sqlite3_total_changes64(conn->h);
        },
        c.get());
  }
  if (err) {
    std::lock_guard<std::mutex> relk(m_);
    open_--;
    cv_.notify_one();
    return err;
  }
  return c;
}

void DB::ReleaseConn(std::shared_ptr<Conn> c) {
  std::lock_guard<std::mutex> lk(m_);
  if (closed_) {
    open_--;
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

std::shared_ptr<TxState> DB::TxOf(const kit::Context& ctx) const {
  const auto* tx = ctx.Value<TxKey>();
  if (tx == nullptr || !*tx || (*tx)->db != this) return nullptr;
  return *tx;
}

bool DB::InTx(const kit::Context& ctx) const { return TxOf(ctx) != nullptr; }

kit::Result<std::shared_ptr<Conn>> DB::ConnFor(const kit::Context& ctx, bool* pooled) {
  if (kit::Error e = ctx.Err()) return e;
  if (auto tx = TxOf(ctx)) {
    *pooled = false;
    std::lock_guard<std::mutex> lk(tx->m);
    if (!tx->conn || TxEndedUnder(*tx->conn)) return ErrTxDone;
    return tx->conn;
  }
  *pooled = true;
  return Acquire();
}

kit::Result<int64_t> DB::Exec(const kit::Context& ctx, std::string_view sql, const Args& args) {
  return Run(ctx, sql, args, true);
}

kit::Result<int64_t> DB::ExecOnce(const kit::Context& ctx, std::string_view sql, const Args& args) {
  return Run(ctx, sql, args, false);
}

// A turn is left once: at Leave, or at the end of the scope when it was
// not left or released before.
template <bool (DB::*kEnter)(), void (DB::*kLeave)()>
class DB::Turn {
 public:
  explicit Turn(DB* db) : db_(db), held_((db->*kEnter)()) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { Leave(); }
  void Leave() {
    if (std::exchange(held_, false)) (db_->*kLeave)();
  }
  // Whoever goes on past the scope (the Rows of a query reading on) takes
  // the turn over; true when there was one.
  bool Release() { return std::exchange(held_, false); }

 private:
  DB* db_;
  bool held_;
};

bool DB::EnterWrite() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(write_m_);
  if (!write_held_) {
    write_held_ = true;
    write_owner_ = me;
    return true;
  }
  if (write_owner_ == me) return false;
  WriteWaiter waiter;
  write_queue_.push_back(&waiter);
  if (waiter.cv.wait_for(lk, std::chrono::milliseconds(busy_ms_), [&] { return waiter.granted; })) {
    write_owner_ = me;
    return true;
  }
  write_queue_.erase(std::find(write_queue_.begin(), write_queue_.end(), &waiter));
  return false;
}

void DB::LeaveWrite() {
  std::lock_guard<std::mutex> lk(write_m_);
  write_owner_ = std::thread::id();
  if (write_queue_.empty()) {
    write_held_ = false;
    return;
  }
  // The turn goes straight to the next waiter; it is woken under the lock,
  // since it returns (and its waiter record ends) once it has the lock.
  WriteWaiter* next = write_queue_.front();
  write_queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

bool DB::EnterRead() {
  std::unique_lock<std::mutex> lk(rw_m_);
  auto free = [&] { return !committing_ && commits_waiting_ == 0; };
  if (!free() && !rw_cv_.wait_for(lk, std::chrono::milliseconds(busy_ms_), free)) return false;
  readers_++;
  return true;
}

void DB::LeaveRead() {
  std::lock_guard<std::mutex> lk(rw_m_);
  if (--readers_ == 0 && commits_waiting_ > 0) rw_cv_.notify_all();
}

bool DB::EnterCommit() {
  std::unique_lock<std::mutex> lk(rw_m_);
  commits_waiting_++;
  const bool free =
      rw_cv_.wait_for(lk, std::chrono::milliseconds(busy_ms_), [&] { return readers_ == 0 && !committing_; });
  commits_waiting_--;
  if (free) {
    committing_ = true;
  } else {
    rw_cv_.notify_all();  // the readers held back for this commit
  }
  return free;
}

void DB::LeaveCommit() {
  std::lock_guard<std::mutex> lk(rw_m_);
  committing_ = false;
  rw_cv_.notify_all();
}

size_t DB::WritersWaiting() const {
  std::lock_guard<std::mutex> lk(write_m_);
  return write_queue_.size();
}

bool DB::WriterActive() const {
  std::lock_guard<std::mutex> lk(write_m_);
  return write_held_;
}

kit::Result<int64_t> DB::Run(const kit::Context& ctx, std::string_view sql, const Args& args, bool cache) {
  // A writing statement outside a transaction is a transaction of its
  // own: it takes its turn among the writers (until its statement is
  // reset, below). As in DoTx, the turn is taken before the connection, so
  // a writer that waits holds none of the pool's connections (a full pool
  // of such writers would keep the one whose turn it is from getting one).
  std::optional<WriteTurn> turn;
  if (StartsAsAWrite(sql) && !InTx(ctx)) turn.emplace(this);
  bool pooled = false;
  auto conn = TRY(ConnFor(ctx, &pooled));
  statements_.fetch_add(1, std::memory_order_relaxed);
  kit::Error err;
  int64_t changes = 0;
  {
    std::optional<CommitTurn> commit;
    std::optional<ReadTurn> read;
    std::optional<Stmt> stmt;
    if (!(err = PrepareInto(*conn, sql, &stmt, cache)) && !(err = Bind(*conn, stmt->get(), args))) {
      if (pooled && !sqlite3_stmt_readonly(stmt->get())) {
        if (!turn) turn.emplace(this);
        commit.emplace(this);
      } else if (pooled) {
        turn.reset();
        read.emplace(this);
      }
      int rc;
      while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {}
      if (rc != SQLITE_DONE) {
        err = conn->LastError();
      } else {
        changes = sqlite3_changes64(conn->h);
      }
    }
  }
  turn.reset();
  if (pooled) ReleaseConn(conn);
  if (err) return err;
  return changes;
}

kit::Result<Rows> DB::Query(const kit::Context& ctx, std::string_view sql, Args args) {
  bool pooled = false;
  auto conn = TRY(ConnFor(ctx, &pooled));
  statements_.fetch_add(1, std::memory_order_relaxed);
  auto stmt = Prepare(*conn, sql);
  // The list moves into the Rows, so its own copies stay put while SQLite
  // reads them; text it references belongs to the caller.
  auto owned = std::make_unique<Args>(std::move(args));
  kit::Error err = stmt.ok() ? Bind(*conn, (*stmt)->get(), *owned) : stmt.error();
  if (err) {
    if (stmt.ok()) stmt->reset();
    if (pooled) ReleaseConn(conn);
    return err;
  }
  // A query outside a transaction reads until its Rows are done.
  std::optional<ReadTurn> read;
  if (pooled && sqlite3_stmt_readonly((*stmt)->get())) read.emplace(this);
  const bool reading = read && read->Release();
  return Rows(conn, std::move(*stmt), pooled, this, std::move(owned), reading);
}

kit::Error DB::QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args,
                        const std::function<kit::Error(const Row&)>& scan) {
  bool pooled = false;
  auto conn = TRY(ConnFor(ctx, &pooled));
  statements_.fetch_add(1, std::memory_order_relaxed);
  kit::Error err;
  {
    std::optional<ReadTurn> read;
    std::optional<Stmt> stmt;
    if (!(err = PrepareInto(*conn, sql, &stmt)) && !(err = Bind(*conn, stmt->get(), args))) {
      if (pooled && sqlite3_stmt_readonly(stmt->get())) read.emplace(this);
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_ROW) {
        err = scan(Row(stmt->get()));
      } else {
        err = rc == SQLITE_DONE ? ErrNoRows : conn->LastError();
      }
    }
  }
  if (pooled) ReleaseConn(conn);
  return err;
}

kit::Error DB::ExecScript(const kit::Context& ctx, std::string_view sql) {
  bool pooled = false;
  auto conn = TRY(ConnFor(ctx, &pooled));
  kit::Error err = ExecPlain(*conn, std::string(sql).c_str());
  if (pooled) ReleaseConn(conn);
  return err;
}

kit::Error DB::DoTx(const kit::Context& ctx, const std::function<kit::Error(const kit::Context&)>& fn) {
  if (kit::Error e = ctx.Err()) return e;
  if (auto tx = TxOf(ctx)) {
    // Join the carried transaction as a savepoint.
    size_t level;
    {
      std::lock_guard<std::mutex> lk(tx->m);
      if (!tx->conn || TxEndedUnder(*tx->conn)) return ErrTxDone;
      tx->hooks.emplace_back();
      level = tx->hooks.size() - 1;
    }
    std::string name = kit::Sprintf("chatlane_sp%d", static_cast<int64_t>(level));
    if (kit::Error e = ExecKept(*tx->conn, "SAVEPOINT " + name)) {
      std::lock_guard<std::mutex> lk(tx->m);
      tx->hooks.pop_back();
      return e;
    }
    // The savepoint's own failure is the one reported; the enclosing
    // transaction is rolled back as a whole should this fail too.
    auto rollback = [&] {
      if (!ExecKept(*tx->conn, "ROLLBACK TO " + name)) (void)ExecKept(*tx->conn, "RELEASE " + name);
    };
    kit::Error err;
    try {
      err = fn(ctx);
    } catch (...) {
      // As at the outer level: the savepoint's work is undone and its
      // level (with its commit hooks) dropped before the exception goes on.
      std::lock_guard<std::mutex> lk(tx->m);
      tx->hooks.pop_back();
      rollback();
      throw;
    }
    if (!err) err = ExecKept(*tx->conn, "RELEASE " + name);
    std::lock_guard<std::mutex> lk(tx->m);
    auto mine = std::move(tx->hooks.back());
    tx->hooks.pop_back();
    if (err) {
      rollback();
      return err;
    }
    for (auto& h : mine) tx->hooks.back().push_back(std::move(h));
    return {};
  }

  // The turn is taken before the connection, so a writer that waits holds
  // none of the pool's connections.
  WriteTurn turn(this);
  auto conn = TRY(Acquire());
  auto tx = std::make_shared<TxState>();
  tx->db = this;
  tx->conn = conn;
  tx->hooks.emplace_back();
  std::vector<std::function<void()>> hooks;
  {
    // Whatever way this ends (an error, a throw, the commit), the
    // transaction is rolled back unless it committed, its context refused
    // (its commit work taken), the turn handed on and the connection
    // returned, in that order.
    struct Cleanup {
      DB* db;
      WriteTurn& turn;
      const std::shared_ptr<Conn>& conn;
      TxState& tx;
      std::vector<std::function<void()>>& hooks;
      ~Cleanup() {
        if (!sqlite3_get_autocommit(conn->h)) (void)ExecKept(*conn, "ROLLBACK");
        {
          std::lock_guard<std::mutex> lk(tx.m);
          hooks = std::move(tx.hooks.front());
          tx.conn.reset();
        }
        turn.Leave();
        db->ReleaseConn(conn);
      }
    } cleanup{this, turn, conn, *tx, hooks};
    // IMMEDIATE: the write lock is taken at the start, waiting up to the busy
    // timeout for another connection's transaction. A deferred transaction
    // that reads first and writes later fails at once with "database is
    // locked" when another connection writes in between (SQLite cannot wait
    // there without risking a deadlock), which made concurrent decryptions
    // (two devices of one store, a send beside a receive) fail.
    TRY(ExecKept(*conn, "BEGIN IMMEDIATE"));
    // A callback that throws (a decryption that panicked) leaves nothing
    // behind: the cleanup rolls the transaction back and returns the
    // connection, so the write lock is not held for ever.
    TRY(fn(kit::WithValue<TxKey>(ctx, tx)));
    kit::Error err;
    {
      CommitTurn commit(this);
      err = ExecKept(*conn, "COMMIT");
    }
    // The transaction's own failure is the one reported (the cleanup rolls
    // it back).
    if (err) return err;
  }
  for (auto& h : hooks) h();
  return {};
}

void DB::OnCommit(const kit::Context& ctx, std::function<void()> fn) {
  if (auto tx = TxOf(ctx)) {
    std::lock_guard<std::mutex> lk(tx->m);
    if (!tx->hooks.empty()) {
      tx->hooks.back().push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace chatlane::sqlstore
