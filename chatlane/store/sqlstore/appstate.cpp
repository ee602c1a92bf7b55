// SQLStore: app-state sync keys, versions and mutation MACs.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <array>
#include <algorithm>
#include <mutex>
#include <string>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

// Stores app-state sync keys, one version and hash per named collection, and the mutation MACs
// recorded under a version, all scoped by jid_. No rows are kept in memory between calls, so a
// read goes to the database; only the prebuilt INSERT texts for MACs are shared. A lookup that
// matches no row succeeds with an empty or default result, so callers must not take success as
// proof that something was stored. MAC batches are cut into chunks that run inside one
// transaction.
kit::Error SQLStore::PutAppStateSyncKey(const kit::Context& ctx, std::string_view id,
                                        const store::AppStateSyncKey& key) {
  // The WHERE on the update lets only a newer key replace a stored one: a row with timestamp 200
  // survives a later call with 150, or with 200 again. A skipped update is not an error, so
  // success does not mean that this key is now the stored one.
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, "
             "timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
             "WHERE excluded.timestamp > chatlane_app_state_sync_keys.timestamp",
             Args(jid_, Blob{id}, Blob{key.Data}, key.Timestamp, Blob{key.Fingerprint}))
      .error();
}

kit::Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const kit::Context& ctx,
                                                                                std::string_view id) {
  std::optional<store::AppStateSyncKey> key;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT key_data, timestamp, fingerprint FROM chatlane_app_state_sync_keys "
                    "WHERE jid=$1 AND key_id=$2",
                    Args(jid_, Blob{id}), [&](const Row& r) {
                      // The braces follow the struct's order (data, fingerprint, timestamp) rather
                      // than the SELECT's, which is why column 2 is read before column 1.
                      key = store::AppStateSyncKey{r.Bytes(0), r.Bytes(2), r.Int(1)};
                      return kit::Error();
                    }));
  return key;
}

kit::Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const kit::Context& ctx) {
  std::vector<store::AppStateSyncKey> keys;
  auto rows = TRY(db_->Query(ctx,
                             "SELECT key_data, timestamp, fingerprint FROM chatlane_app_state_sync_keys "
                             "WHERE jid=$1 ORDER BY timestamp DESC",
                             Args(jid_)));
  while (rows.Next()) keys.push_back({rows.row().Bytes(0), rows.row().Bytes(2), rows.row().Int(1)});
  // The loop also ends when reading fails, so without this check a partial list would pass for a
  // complete one.
  TRY(rows.Err());
  return keys;
}

// With no keys stored the result is an empty string and no error, so callers have to test for
// empty.
kit::Result<std::string> SQLStore::GetLatestAppStateSyncKeyID(const kit::Context& ctx) {
  std::string id;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT key_id FROM chatlane_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1",
                    Args(jid_), [&](const Row& r) {
                      id = r.Bytes(0);
                      return kit::Error();
                    }));
  return id;
}

// ---- app-state versions and MACs

kit::Error SQLStore::PutAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t version,
                                        std::string_view hash) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
             Args(jid_, name, static_cast<int64_t>(version), Blob{hash}))
      .error();
}

kit::Error SQLStore::GetAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t* version,
                                        std::string* hash) {
  *version = 0;
  // Results for a collection without a row: version 0 and 128 zero bytes, returned with success.
  // They are set first so that the early returns below leave both outputs defined.
  hash->assign(128, '\0');
  int64_t v = 0;
  std::string h;
  // Tells a missing row from a stored one. The values alone could not, since v and h start out as
  // 0 and empty, which a bad row might also hold.
  bool found = false;
  TRY(QueryOptional(
      *db_, ctx, "SELECT version, hash FROM chatlane_app_state_version WHERE jid=$1 AND name=$2", Args(jid_, name),
      [&](const Row& r) {
        v = r.Int(0);
        h = r.Bytes(1);
        return kit::Error();
      },
      &found));
  if (!found) return {};
  // A hash of the wrong length is an error, but the stored version is still handed out with it,
  // while *hash keeps its 128 zero bytes.
  if (h.size() != 128) {
    *version = static_cast<uint64_t>(v);
    return ErrIllegalByteLength;
  }
  // Version 0 is the answer for a missing row, so a stored 0 is refused rather than confused with
  // it. Both outputs keep their defaults here.
  if (v == 0) {
    return kit::Errorf("invalid saved app state version 0 for name %s (hash %x)", std::string(name), h);
  }
  *version = static_cast<uint64_t>(v);
  *hash = h;
  return {};
}

kit::Error SQLStore::DeleteAppStateVersion(const kit::Context& ctx, std::string_view name) {
  return db_->Exec(ctx, "DELETE FROM chatlane_app_state_version WHERE jid=$1 AND name=$2", Args(jid_, name)).error();
}

namespace {

// Rows per INSERT of mutation MACs.
constexpr size_t kMACChunk = 400;

// The INSERT of `rows` MACs of one version: $1 to $3 the collection and its
// version, then each row's index MAC and value MAC.
std::string InsertMACsSQL(size_t rows) {
  std::string sql = "INSERT INTO chatlane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
  // 28 bytes cover one row's text: the longest in a full chunk, ", ($1, $2, $3, $802, $803)", has
  // 26 characters, so the string need not grow inside the loop.
  sql.reserve(sql.size() + rows * 28);
  for (size_t k = 0; k < rows; k++) {
    if (k != 0) sql += ", ";
    sql += "($1, $2, $3, $";
    // The three shared parameters come first, so row 0 takes $4 and $5, row 1 takes $6 and $7, and
    // row 399 takes $802 and $803.
    sql += std::to_string(2 * k + 4);
    sql += ", $";
    sql += std::to_string(2 * k + 5);
    sql += ")";
  }
  return sql;
}

// Runs of up to this many rows (where a live patch's MACs fall) are run
// from the connection's statement cache, as the full chunk is; a longer
// tail is prepared for its one run, so that a connection keeps at most
// seventeen of these texts whatever the counts.
constexpr size_t kCachedMACRun = 16;

bool CachedMACRun(size_t rows) { return rows == kMACChunk || rows <= kCachedMACRun; }

// The text of a run that CachedMACRun takes, made once.
const std::string& CachedInsertMACsSQL(size_t rows) {
  // Slots 0 to 15 hold the texts for 1 to 16 rows, and slot 16 the one for a full chunk. A
  // function-local static is initialised once, even if several threads get here first together.
  static const std::array<std::string, kCachedMACRun + 1> kTexts = [] {
    std::array<std::string, kCachedMACRun + 1> t;
    for (size_t i = 1; i <= kCachedMACRun; i++) t[i - 1] = InsertMACsSQL(i);
    t[kCachedMACRun] = InsertMACsSQL(kMACChunk);
    return t;
  }();
  // `rows` must have passed CachedMACRun and be at least 1; 0 passes that test but would index
  // before the array.
  return rows == kMACChunk ? kTexts[kCachedMACRun] : kTexts[rows - 1];
}

}  // namespace

kit::Error SQLStore::PutAppStateMutationMACs(const kit::Context& ctx, std::string_view name, uint64_t version,
                                             const std::vector<store::AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  // All chunks share one transaction, so a failure in a later chunk does not leave the earlier
  // ones stored.
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t start = 0; start < macs.size();) {
      // 1000 MACs go out as 400, 400 and 200, the last prepared for one run; 405 go out as 400 and
      // 5, both from cached texts. The loop condition keeps this at 1 or more.
      const size_t rows = std::min(macs.size() - start, kMACChunk);
      Args args(jid_, name, static_cast<int64_t>(version));
      args.Reserve(3 + 2 * rows);
      for (size_t i = start; i < start + rows; i++) {
        args.Add(Blob{macs[i].IndexMAC});
        args.Add(Blob{macs[i].ValueMAC});
      }
      if (CachedMACRun(rows)) {
        TRY(db_->Exec(tx, CachedInsertMACsSQL(rows), args));
      } else {
        TRY(db_->ExecOnce(tx, InsertMACsSQL(rows), args));
      }
      start += rows;
    }
    return {};
  });
}

kit::Error SQLStore::DeleteAppStateMutationMACs(const kit::Context& ctx, std::string_view name,
                                                const std::vector<std::string>& index_macs) {
  // Besides saving a query, this avoids building "IN ()", which standard SQL does not accept.
  if (index_macs.empty()) return {};
  // There is no version in the condition, so an index MAC is removed under every version of the
  // collection.
  std::string sql = "DELETE FROM chatlane_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (";
  Args args(jid_, name);
  for (size_t i = 0; i < index_macs.size(); i++) {
    // $1 and $2 are taken by the account and the name, so two MACs give "IN ($3, $4)".
    sql += (i ? ", $" : "$") + std::to_string(i + 3);
    args.Add(Blob{index_macs[i]});
  }
  sql += ")";
  return db_->Exec(ctx, sql, args).error();
}

// An index MAC can have rows under several versions; the one with the highest version answers. An
// empty string means that no row matched.
kit::Result<std::string> SQLStore::GetAppStateMutationMAC(const kit::Context& ctx, std::string_view name,
                                                          std::string_view index_mac) {
  std::string mac;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT value_mac FROM chatlane_app_state_mutation_macs WHERE jid=$1 AND name=$2 "
                    "AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                    Args(jid_, name, Blob{index_mac}), [&](const Row& r) {
                      mac = r.Bytes(0);
                      return kit::Error();
                    }));
  return mac;
}

}  // namespace chatlane::sqlstore
