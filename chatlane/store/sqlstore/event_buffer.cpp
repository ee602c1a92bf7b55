// SQLStore: the decrypted-event buffer and the outgoing retry buffer.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

// Three outcomes reach the caller: an error, an empty optional when no row matches, or a filled
// event. A row whose plaintext ClearBufferedEventPlaintext set to NULL still matches, since the
// query looks at the account and hash alone.
kit::Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const kit::Context& ctx,
                                                                            std::string_view hash) {
  std::optional<store::BufferedEvent> out;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT plaintext, server_timestamp, insert_timestamp FROM chatlane_event_buffer "
                    "WHERE our_jid=$1 AND ciphertext_hash=$2",
                    Args(jid_, Blob{hash}), [&](const Row& r) {
                      store::BufferedEvent e;
                      e.Plaintext = r.Bytes(0);
                      // The two columns use different units, matching what PutBufferedEvent binds:
                      // seconds for the server time, milliseconds for the insert time.
                      e.ServerTime = kit::Time::Unix(r.Int(1));
                      e.InsertTime = kit::Time::UnixMilli(r.Int(2));
                      out = e;
                      return kit::Error();
                    }));
  return out;
}

// The INSERT has no conflict clause, so unlike AddOutgoingEvent it does not ask for an existing
// row to be replaced.
kit::Error SQLStore::PutBufferedEvent(const kit::Context& ctx, std::string_view hash, std::string_view plaintext,
                                      kit::Time server_time) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
             "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
             Args(jid_, Blob{hash}, Blob{plaintext}, server_time.Unix(), ctx.clock()->Now().UnixMilli()))
      .error();
}

// Statements join the transaction through the context handed to fn, so buffer calls inside fn must
// use that one and not the outer ctx. An error returned by fn rolls the work back.
kit::Error SQLStore::DoDecryptionTxn(const kit::Context& ctx,
                                     const std::function<kit::Error(const kit::Context&)>& fn) {
  return db_->DoTx(ctx, fn);
}

// Drops the content but keeps the row, so the hash is still found until DeleteOldBufferedHashes
// removes it. A hash without a row updates nothing.
kit::Error SQLStore::ClearBufferedEventPlaintext(const kit::Context& ctx, std::string_view hash) {
  return db_
      ->Exec(ctx, "UPDATE chatlane_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
             Args(jid_, Blob{hash}))
      .error();
}

kit::Error SQLStore::DeleteOldBufferedHashes(const kit::Context& ctx) {
  // Age counts from the local insert time, not the server time. The cutoff is 14 * 24 = 336 hours
  // back, in milliseconds like the column; a row exactly that old stays.
  int64_t cutoff = ctx.clock()->Now().Add(-14 * 24 * kit::kHour).UnixMilli();
  // No account filter here: old rows of every account in the table go.
  return db_->Exec(ctx, "DELETE FROM chatlane_event_buffer WHERE insert_timestamp < $1", Args(cutoff)).error();
}

// Chats are bound in their database form: an empty JID is NULL, which
// matches no row and cannot be stored.
kit::Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const kit::Context& ctx, const types::JID& chat,
                                                             const types::JID& alt_chat, std::string_view id) {
  store::OutgoingEvent out;
  // A message found under neither chat comes back as an error, where GetBufferedEvent would give
  // an empty optional.
  TRY(db_->QueryRow(ctx,
                    "SELECT format, plaintext FROM chatlane_retry_buffer WHERE our_jid=$1 "
                    "AND (chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                    Args(jid_, DBForm(chat), DBForm(alt_chat), id), [&](const Row& r) {
                      out.Format = r.Text(0);
                      out.Plaintext = r.Bytes(1);
                      return kit::Error();
                    }));
  return out;
}

// Adding the same message again replaces its content and restarts its age: stored on day 0 and
// again on day 5, it is kept until day 12 under the 7-day cutoff below.
kit::Error SQLStore::AddOutgoingEvent(const kit::Context& ctx, const types::JID& chat, std::string_view id,
                                      std::string_view format, std::string_view plaintext) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
             "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
             "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
             Args(jid_, DBForm(chat), id, format, Blob{plaintext}, ctx.clock()->Now().UnixMilli()))
      .error();
}

kit::Error SQLStore::DeleteOldOutgoingEvents(const kit::Context& ctx) {
  // Milliseconds again, to compare with the timestamp AddOutgoingEvent writes.
  int64_t cutoff = ctx.clock()->Now().Add(-7 * 24 * kit::kHour).UnixMilli();
  return db_->Exec(ctx, "DELETE FROM chatlane_retry_buffer WHERE our_jid=$1 AND timestamp < $2", Args(jid_, cutoff))
      .error();
}

}  // namespace chatlane::sqlstore
