// SQLStore: per-chat settings.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

kit::Result<types::LocalChatSettings> SQLStore::GetChatSettings(const kit::Context& ctx, const types::JID& chat) {
  types::LocalChatSettings out;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT muted_until, pinned, archived FROM chatlane_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    Args(jid_, DBForm(chat)), [&](const Row& r) {
                      out.Found = true;
                      int64_t muted = r.Int(0);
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

kit::Error SQLStore::setChatSetting(const kit::Context& ctx, const types::JID& chat, const char* column,
                                    const Args& value) {
  // `column` is one of four literals of this file, never outside text.
  Args args(jid_, DBForm(chat));
  args.Append(value);
  return db_
      ->Exec(ctx,
             kit::Sprintf("INSERT INTO chatlane_chat_settings (our_jid, chat_jid, %s) VALUES ($1, $2, $3) "
                          "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET %s=excluded.%s",
                          column, column, column),
             args)
      .error();
}

kit::Error SQLStore::PutMutedUntil(const kit::Context& ctx, const types::JID& chat, kit::Time until) {
  int64_t value = until.Unix();
  if (until == store::MuteForeverTime) {
    value = -1;
  } else if (until.IsZero()) {
    value = 0;
  }
  return setChatSetting(ctx, chat, "muted_until", Args(value));
}

kit::Error SQLStore::PutPinned(const kit::Context& ctx, const types::JID& chat, bool pinned) {
  return setChatSetting(ctx, chat, "pinned", Args(pinned));
}

kit::Error SQLStore::PutArchived(const kit::Context& ctx, const types::JID& chat, bool archived) {
  return setChatSetting(ctx, chat, "archived", Args(archived));
}

kit::Error SQLStore::PutWASARootSecretID(const kit::Context& ctx, const types::JID& chat, std::string_view id) {
  return setChatSetting(ctx, chat, "wasa_root_secret_id", Args(id));
}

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
