// SQLStore: privacy tokens and the account's NCT salt.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <algorithm>
#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

// Rows per statement: four parameters each, well under SQLite's limit of
// 32,766 parameters per statement, however many tokens a history blob holds.
constexpr size_t kPrivacyTokenBatch = 1000;

kit::Error SQLStore::PutPrivacyTokens(const kit::Context& ctx, const std::vector<store::PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  // One transaction over every batch: all the tokens land, or none.
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    // 2,500 tokens go out as statements of 1000, 1000 and 500 rows.
    for (size_t from = 0; from < tokens.size(); from += kPrivacyTokenBatch) {
      size_t n = std::min(kPrivacyTokenBatch, tokens.size() - from);
      std::string sql =
          "INSERT INTO chatlane_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
      // Arguments start afresh for each batch because the parameter numbers restart with each
      // statement.
      Args args(jid_);
      for (size_t i = 0; i < n; i++) {
        const auto& t = tokens[from + i];
        // Every row shares $1, our JID, and takes four numbers of its own: row 0 uses $2 to $5,
        // row 1 uses $6 to $9. The Add calls below must keep this column order.
        sql += kit::Sprintf("%s($1, $%d, $%d, $%d, $%d)", i ? ", " : "", 4 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 5);
        args.Add(t.User.ToNonAD().String());
        args.Add(Blob{t.Token});
        args.Add(t.Timestamp.Unix());
        // An unset sender timestamp is bound as NULL, not as a number, so that the COALESCE below
        // keeps the one already stored.
        if (t.SenderTimestamp.IsZero()) {
          args.Add(nullptr);
        } else {
          args.Add(t.SenderTimestamp.Unix());
        }
      }
      // A token older than the stored one changes nothing; an equal timestamp replaces it. With
      // 100 stored, 90 is ignored and 100 or 101 is written.
      sql +=
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
          "sender_timestamp=COALESCE(excluded.sender_timestamp, chatlane_privacy_tokens.sender_timestamp) "
          "WHERE excluded.timestamp >= chatlane_privacy_tokens.timestamp";
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  });
}

kit::Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const kit::Context& ctx,
                                                                          const types::JID& user) {
  types::JID u = user.ToNonAD();
  std::optional<store::PrivacyToken> out;
  // A user can have one row under the phone number and another under the LID; the newer timestamp
  // wins.
  std::string sql = "SELECT token, timestamp, sender_timestamp FROM chatlane_privacy_tokens WHERE our_jid=$1 AND " +
                    EqualsOrCounterpart("their_jid", 2, types::DefaultUserServer) + " ORDER BY timestamp DESC LIMIT 1";
  TRY(QueryOptional(*db_, ctx, sql, Args(jid_, u.String()), [&](const Row& r) {
    store::PrivacyToken t;
    // The address asked for is returned, even when the row was found under its counterpart.
    t.User = u;
    t.Token = r.Bytes(0);
    t.Timestamp = kit::Time::Unix(r.Int(1));
    if (!r.IsNull(2)) t.SenderTimestamp = kit::Time::Unix(r.Int(2));
    out = t;
    return kit::Error();
  }));
  return out;
}

// Compares whole seconds and keeps a token stamped exactly at `before`; the result is the number
// of rows deleted.
kit::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const kit::Context& ctx, kit::Time before) {
  return db_->Exec(ctx, "DELETE FROM chatlane_privacy_tokens WHERE our_jid=$1 AND timestamp < $2",
                   Args(jid_, before.Unix()));
}

// ---- NCT salt

kit::Error SQLStore::PutNCTSalt(const kit::Context& ctx, std::string_view salt) {
  // The conflict key is our JID alone, so an account has one salt and a new one replaces it.
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_nct_salt (our_jid, salt) VALUES ($1, $2) "
             "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
             Args(jid_, Blob{salt}))
      .error();
}

kit::Result<std::string> SQLStore::GetNCTSalt(const kit::Context& ctx) {
  // Stays empty when no salt is stored, which is success and not an error.
  std::string salt;
  TRY(QueryOptional(*db_, ctx, "SELECT salt FROM chatlane_nct_salt WHERE our_jid=$1", Args(jid_), [&](const Row& r) {
    salt = r.Bytes(0);
    return kit::Error();
  }));
  return salt;
}

kit::Error SQLStore::DeleteNCTSalt(const kit::Context& ctx) {
  return db_->Exec(ctx, "DELETE FROM chatlane_nct_salt WHERE our_jid=$1", Args(jid_)).error();
}

}  // namespace chatlane::sqlstore
