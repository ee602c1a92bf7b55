// SQLStore: message secrets.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

namespace {
// Stores one secret per message, keyed by our JID, chat, sender and message ID, and looks it up
// again. Both writers share this statement: DO NOTHING means the first secret stored for a message
// stays, and a repeat succeeds without changing it. Writers and reader alike pass chat and sender
// through ToNonAD so that their keys agree, and the reader also tries the LID map's counterpart of
// each.
constexpr const char* kPutSecret =
    "INSERT INTO chatlane_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";
}  // namespace

kit::Error SQLStore::PutMessageSecrets(const kit::Context& ctx,
                                       const std::vector<store::MessageSecretInsert>& entries) {
  if (entries.empty()) return {};
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (const auto& e : entries) {
      // An entry with a missing part is skipped, not reported: the rest of the batch is still
      // written.
      if (e.Chat.IsEmpty() || e.Sender.IsEmpty() || e.ID.empty() || e.Secret.empty()) continue;
      TRY(db_->Exec(tx, kPutSecret,
                    Args(jid_, e.Chat.ToNonAD().String(), e.Sender.ToNonAD().String(), e.ID, Blob{e.Secret})));
    }
    return {};
  });
}

kit::Error SQLStore::PutMessageSecret(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                                      std::string_view id, std::string_view secret) {
  return db_->Exec(ctx, kPutSecret, Args(jid_, DBForm(chat.ToNonAD()), DBForm(sender.ToNonAD()), id, Blob{secret}))
      .error();
}

kit::Result<store::StoredMessageSecret> SQLStore::GetMessageSecret(const kit::Context& ctx, const types::JID& chat,
                                                                   const types::JID& sender, std::string_view id) {
  store::StoredMessageSecret out;
  std::optional<std::string> stored_sender;
  // The message ID is $4 because Args binds it last, after the chat as $2 and the sender as $3.
  std::string sql = "SELECT key, sender_jid FROM chatlane_message_secrets WHERE our_jid=$1 AND message_id=$4 AND " +
                    EqualsOrCounterpart("chat_jid", 2, types::DefaultUserServer) + " AND " +
                    EqualsOrCounterpart("sender_jid", 3, types::DefaultUserServer);
  TRY(QueryOptional(*db_, ctx, sql, Args(jid_, DBForm(chat.ToNonAD()), DBForm(sender.ToNonAD()), id),
                    [&](const Row& r) {
                      out.Secret = r.Bytes(0);
                      stored_sender = r.NullableText(1);
                      return kit::Error();
                    }));
  // This is the sender as stored, which may be the counterpart of the one asked for. With no row,
  // the call succeeds with an empty Secret and a default Sender.
  if (stored_sender) out.Sender = TRY(types::ParseJID(*stored_sender));
  return out;
}

}  // namespace chatlane::sqlstore
