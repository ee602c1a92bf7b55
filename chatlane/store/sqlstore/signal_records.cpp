// SQLStore: the Signal records kept per peer address (identities, sessions,
// sender keys) and their move from a phone number's addresses to its LID's.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

namespace {

// `select` ("SELECT their_id, <record> FROM <table>") for the rows of `jid`
// at `addresses`, in one query with every address bound: address -> record.
// With `each`, every address is in the result, empty when no row is stored.
kit::Result<std::map<std::string, std::string>> GetManyByAddress(DB& db, const kit::Context& ctx,
                                                                 std::string_view select, const std::string& jid,
                                                                 const std::vector<std::string>& addresses, bool each) {
  std::map<std::string, std::string> out;
  // No addresses, no query: the result is empty even with `each`.
  if (addresses.empty()) return out;
  std::string sql = std::string(select) + " WHERE our_jid=$1 AND their_id IN (";
  Args args(jid);
  args.Reserve(addresses.size() + 1);
  for (size_t i = 0; i < addresses.size(); i++) {
    // $1 is our JID, so the addresses start at $2: two of them give "IN ($2, $3)".
    sql += (i ? ", $" : "$") + std::to_string(i + 2);
    args.Add(addresses[i]);
    // Indexing the map creates an empty entry, which a row found below overwrites.
    if (each) out[addresses[i]];
  }
  sql += ")";
  auto rows = TRY(db.Query(ctx, sql, std::move(args)));
  while (rows.Next()) out[rows.row().Text(0)] = rows.row().Bytes(1);
  // The loop also ends when reading fails, so without this check a partial map would pass for a
  // complete one.
  TRY(rows.Err());
  return out;
}

}  // namespace

// Inserts or replaces the key of one address. The WHERE on the update turns storing an equal key
// into no row change; IS NOT, unlike <>, also gives a definite answer for NULL.
kit::Error SQLStore::PutIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity "
             "WHERE identity IS NOT excluded.identity",
             Args(jid_, address, Blob{key}))
      .error();
}

// Deletes the user's rows for every device. The colon in the pattern keeps "bob" from matching
// "bobby:1", and the escaping matters because an address user such as "99_1" contains an
// underscore, a LIKE wildcard.
kit::Error SQLStore::DeleteAllIdentities(const kit::Context& ctx, std::string_view user) {
  return db_
      ->Exec(ctx, "DELETE FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             Args(jid_, UserPattern(user)))
      .error();
}

kit::Error SQLStore::DeleteIdentity(const kit::Context& ctx, std::string_view address) {
  return db_->Exec(ctx, "DELETE FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id=$2", Args(jid_, address))
      .error();
}

kit::Result<std::map<std::string, std::string>> SQLStore::GetManyIdentities(const kit::Context& ctx,
                                                                            const std::vector<std::string>& addresses) {
  // With `each` false, an address without a stored identity is absent from the map, unlike in
  // GetManySessions.
  return GetManyByAddress(*db_, ctx, "SELECT their_id, identity FROM chatlane_identity_keys", jid_, addresses, false);
}

// Compares the key with the stored one and only reads: accepting a first key does not record it,
// which takes a PutIdentity.
kit::Result<bool> SQLStore::IsTrustedIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) {
  std::string stored;
  bool found = false;
  TRY(QueryOptional(
      *db_, ctx, "SELECT identity FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id=$2", Args(jid_, address),
      [&](const Row& r) {
        stored = r.Bytes(0);
        return kit::Error();
      },
      &found));
  // An address with no stored identity accepts any key. That is why `found` is needed: an empty
  // `stored` alone could not tell a missing row from a malformed one.
  if (!found) return true;
  // A stored key of the wrong length is an error rather than a mismatch, so the caller can tell
  // bad data from a changed identity.
  if (stored.size() != 32) return ErrIllegalByteLength;
  return stored == key;
}

// ---- sessions

kit::Result<std::string> SQLStore::GetSession(const kit::Context& ctx, std::string_view address) {
  // Stays empty when there is no row; HasSession is the call that tests whether a row exists.
  std::string session;
  TRY(QueryOptional(*db_, ctx, "SELECT session FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2",
                    Args(jid_, address), [&](const Row& r) {
                      session = r.Bytes(0);
                      return kit::Error();
                    }));
  return session;
}

kit::Result<bool> SQLStore::HasSession(const kit::Context& ctx, std::string_view address) {
  bool found = false;
  // Selects a constant so that the session bytes are not read; only `found` matters.
  TRY(QueryOptional(
      *db_, ctx, "SELECT true FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2", Args(jid_, address),
      [](const Row&) { return kit::Error(); }, &found));
  return found;
}

kit::Result<std::map<std::string, std::string>> SQLStore::GetManySessions(const kit::Context& ctx,
                                                                          const std::vector<std::string>& addresses) {
  // With `each` true, every requested address is a key of the result, and an empty value means no
  // session.
  return GetManyByAddress(*db_, ctx, "SELECT their_id, session FROM chatlane_sessions", jid_, addresses, true);
}

kit::Error SQLStore::PutSession(const kit::Context& ctx, std::string_view address, std::string_view session) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session "
             "WHERE session IS NOT excluded.session",
             Args(jid_, address, Blob{session}))
      .error();
}

kit::Error SQLStore::PutManySessions(const kit::Context& ctx, const std::map<std::string, std::string>& sessions) {
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    // Passing `tx` rather than `ctx` puts each PutSession in this transaction; the first failure
    // ends the loop and none of the sessions are kept.
    for (const auto& [address, session] : sessions) TRY(PutSession(tx, address, session));
    return {};
  });
}

kit::Error SQLStore::DeleteAllSessions(const kit::Context& ctx, std::string_view user) {
  return db_
      ->Exec(ctx, "DELETE FROM chatlane_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             Args(jid_, UserPattern(user)))
      .error();
}

kit::Error SQLStore::DeleteSession(const kit::Context& ctx, std::string_view address) {
  return db_->Exec(ctx, "DELETE FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2", Args(jid_, address)).error();
}

// Moves all records of a phone number's devices to the same devices of its LID, in one
// transaction. It runs once per phone number for this store object: the number is claimed in
// migrated_pn_sessions_ first, and the claim is given back if the transaction fails.
kit::Error SQLStore::MigratePNToLID(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  const std::string p = pn.SignalAddressUser();
  const std::string l = lid.SignalAddressUser();
  {
    std::unique_lock<std::shared_mutex> lk(migrated_mu_);
    // The insert tests and claims the number in one step under the lock. A number already claimed
    // returns success without touching the database. The lock is released before the transaction
    // starts.
    if (!migrated_pn_sessions_.insert(p).second) return {};
  }
  const std::string pattern = UserPattern(p);
  // Only the leading user part is rewritten: "P:3" becomes "L:3", and a P
  // that happens to occur later in the text is left alone.
  // Each kind of record is copied to the LID's address (replacing what the
  // LID already had) and then deleted from the phone number's. The table and
  // column names are literals of this function.
  struct Kind {
    const char* table;
    const char* id;     // the address column
    // Either empty or ending in ", ", because it is pasted directly before the address column in
    // the column lists and the conflict target.
    const char* keys;   // the other key columns, with a trailing comma
    const char* value;  // the record column
    const char* label;
  };
  // The order is tied to `counts`, whose entries go to OnMigrated as sessions, identities and
  // sender keys. A new kind also needs a larger `counts` and loop bound.
  static constexpr Kind kKinds[] = {
      {"chatlane_sessions", "their_id", "", "session", "sessions"},
      {"chatlane_identity_keys", "their_id", "", "identity", "identity keys"},
      {"chatlane_sender_keys", "sender_id", "chat_id, ", "sender_key", "sender keys"},
  };
  int64_t counts[3] = {0, 0, 0};
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t i = 0; i < 3; i++) {
      const Kind& k = kKinds[i];
      // substr counts from 1, so starting at length(P) + 1 keeps the colon and device. With P "55"
      // and L "99_1", "55:3" keeps ":3" and becomes "99_1:3". For sender keys the chat is copied
      // unchanged and is part of the conflict target.
      auto moved = db_->Exec(
          tx,
          kit::Sprintf("INSERT INTO %s (our_jid, %s%s, %s) SELECT our_jid, %s$3 || substr(%s, length($4) + 1), %s "
                       "FROM %s WHERE our_jid=$1 AND %s LIKE $2 ESCAPE '\\' AND true "
                       "ON CONFLICT (our_jid, %s%s) DO UPDATE SET %s=excluded.%s",
                       k.table, k.keys, k.id, k.value, k.keys, k.id, k.value, k.table, k.id, k.keys, k.id, k.value,
                       k.value),
          Args(jid_, pattern, l, p));
      if (!moved.ok()) return kit::Errorf("failed to migrate %s: %w", k.label, moved.error());
      counts[i] = *moved;
      // Must follow the copy, which reads these same rows; sharing the transaction means a failure
      // here undoes the copy too.
      auto d = db_->Exec(tx, kit::Sprintf("DELETE FROM %s WHERE our_jid=$1 AND %s LIKE $2 ESCAPE '\\'", k.table, k.id),
                         Args(jid_, pattern));
      if (!d.ok()) return kit::Errorf("failed to delete extra %s: %w", k.label, d.error());
    }
    return {};
  });
  if (err) {
    // A failed migration is not done: let a later call try again.
    std::unique_lock<std::shared_mutex> lk(migrated_mu_);
    migrated_pn_sessions_.erase(p);
    return err;
  }
  // Reached only after the transaction succeeded, so the counts describe rows really moved.
  OnMigrated(counts[0], counts[1], counts[2], p, l);
  return {};
}

// Logs at info level when at least one record was moved, otherwise only at debug level.
void SQLStore::OnMigrated(int64_t sessions, int64_t identities, int64_t sender_keys, const std::string& pn,
                          const std::string& lid) {
  if (sessions > 0 || identities > 0 || sender_keys > 0) {
    log_->Infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s", sessions, identities,
                sender_keys, pn, lid);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from %s to %s", pn, lid);
  }
}

// ---- sender keys

kit::Error SQLStore::PutSenderKey(const kit::Context& ctx, std::string_view group, std::string_view sender,
                                  std::string_view record) {
  // The key includes the group, so one sender has a separate record in each group. Storing
  // identical bytes changes no row.
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key "
             "WHERE sender_key IS NOT excluded.sender_key",
             Args(jid_, group, sender, Blob{record}))
      .error();
}

kit::Result<std::string> SQLStore::GetSenderKey(const kit::Context& ctx, std::string_view group,
                                                std::string_view sender) {
  // Stays empty when the group has no record for this sender, which is not an error.
  std::string record;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT sender_key FROM chatlane_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                    Args(jid_, group, sender), [&](const Row& r) {
                      record = r.Bytes(0);
                      return kit::Error();
                    }));
  return record;
}

}  // namespace chatlane::sqlstore
