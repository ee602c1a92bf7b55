// SQLStore: per-chat settings.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"

namespace chatlane::sqlstore {

// Keeps the settings of a chat in one row per pair of jid_ and chat, each setting in its own
// column. The setters go through one templated helper that runs a constant upsert for a single
// column, so writing one setting leaves the others as they were and creates the row if needed.
// Mute times are stored as integers with two special values, which the reader and the writer must
// translate in the same way.
kit::Result<types::LocalChatSettings> SQLStore::GetChatSettings(const kit::Context& ctx, const types::JID& chat) {
  types::LocalChatSettings out;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT muted_until, pinned, archived FROM chatlane_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    Args(jid_, DBForm(chat)), [&](const Row& r) {
                      // Set only when a row exists, so a chat without one comes back with the
                      // defaults of the struct. A row made by any of the setters counts, even one
                      // that stored just the root secret id.
                      out.Found = true;
                      int64_t muted = r.Int(0);
                      // -1 means muted forever, 0 leaves MutedUntil at its default, and any other
                      // value is a Unix time in seconds. PutMutedUntil writes the same encoding,
                      // so change both together.
                      if (muted == -1) {
                        out.MutedUntil = store::MuteForeverTime;
                      } else if (muted != 0) {
                        out.MutedUntil = kit::Time::Unix(muted);
                      }
                      out.Pinned = r.Bool(1);
                      out.Archived = r.Bool(2);
                      return kit::Error();
                    }));
  return out;
}

namespace {

// The upserts of one setting of a chat ($3 its value): constant texts, so
// each is prepared once per connection and found again in its cache.
constexpr std::string_view kPutMutedUntil =
    "INSERT INTO chatlane_chat_settings (our_jid, chat_jid, muted_until) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET muted_until=excluded.muted_until";
constexpr std::string_view kPutPinned =
    "INSERT INTO chatlane_chat_settings (our_jid, chat_jid, pinned) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET pinned=excluded.pinned";
constexpr std::string_view kPutArchived =
    "INSERT INTO chatlane_chat_settings (our_jid, chat_jid, archived) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET archived=excluded.archived";
constexpr std::string_view kPutWASARootSecretID =
    "INSERT INTO chatlane_chat_settings (our_jid, chat_jid, wasa_root_secret_id) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET wasa_root_secret_id=excluded.wasa_root_secret_id";

}  // namespace

// `sql` must take exactly three parameters in the order account, chat, value. The template is
// defined here and used by the setters below with an integer, a bool and a string view; a caller
// in another source file would need an explicit instantiation.
template <class V>
kit::Error SQLStore::SetChatSetting(const kit::Context& ctx, const types::JID& chat, std::string_view sql,
                                    const V& value) {
  const std::optional<std::string> chat_jid = DBForm(chat);
  return db_->Exec(ctx, sql, Args(jid_, chat_jid, value)).error();
}

kit::Error SQLStore::PutMutedUntil(const kit::Context& ctx, const types::JID& chat, kit::Time until) {
  int64_t value = until.Unix();
  // The two special times override the plain conversion above: the forever marker becomes -1 and
  // the zero time 0, whatever Unix() gives for them. GetChatSettings relies on these exact values
  // to restore them.
  if (until == store::MuteForeverTime) {
    value = -1;
  } else if (until.IsZero()) {
    value = 0;
  }
  return SetChatSetting(ctx, chat, kPutMutedUntil, value);
}

kit::Error SQLStore::PutPinned(const kit::Context& ctx, const types::JID& chat, bool pinned) {
  return SetChatSetting(ctx, chat, kPutPinned, pinned);
}

kit::Error SQLStore::PutArchived(const kit::Context& ctx, const types::JID& chat, bool archived) {
  return SetChatSetting(ctx, chat, kPutArchived, archived);
}

kit::Error SQLStore::PutWASARootSecretID(const kit::Context& ctx, const types::JID& chat, std::string_view id) {
  return SetChatSetting(ctx, chat, kPutWASARootSecretID, id);
}

// Reads a column of the settings row that GetChatSettings does not load. A chat without a row
// gives an empty string and no error.
kit::Result<std::string> SQLStore::GetWASARootSecretID(const kit::Context& ctx, const types::JID& chat) {
  std::string id;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT wasa_root_secret_id FROM chatlane_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    Args(jid_, DBForm(chat)), [&](const Row& r) {
                      id = r.Text(0);
                      return kit::Error();
                    }));
  return id;
}

}  // namespace chatlane::sqlstore
