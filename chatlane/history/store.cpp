// What the client stores of a history blob: the NCT salt, phone-number/LID
// pairs, push names or message secrets and privacy tokens, the LID
// migration time and the companion meta nonce.

#include <google/protobuf/repeated_ptr_field.h>

#include <mutex>
#include <shared_mutex>

#include "chatlane/history/historysync.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/util/log/record.h"

namespace chatlane::history {

namespace hs = ::WAWebProtobufsHistorySync;
using types::JID;

namespace {

// ParseJID keeping what was parsed when the text is not a valid JID: the
// texts are the phone's, and history uses them as they come.
JID ParseLenient(std::string_view text) {
  JID partial;
  // ParseJID fills partial as far as it gets before failing. If it got nowhere the result is an
  // empty JID, so callers check IsEmpty instead of an error.
  auto parsed = types::ParseJID(text, &partial);
  return parsed.ok() ? *parsed : partial;
}

bool IsUserServer(const JID& jid) { return jid.Server == types::DefaultUserServer; }
bool IsLIDServer(const JID& jid) { return jid.Server == types::HiddenUserServer; }

void Record(const kit::Context& ctx, waLog::RecordLevel level, std::string_view message,
            std::vector<waLog::Field> fields) {
  // Without a logger in the context, or with the level switched off, the record is dropped. These
  // records are separate from the lines written through log_.
  waLog::RecordLogger* logger = waLog::RecordLoggerOf(ctx);
  if (logger == nullptr || !logger->Enabled(level)) return;
  logger->Record(level, message, std::move(fields));
}

}  // namespace

// Works out what to store without touching a store itself; lid_of is its one way to outside data.
// Results keep the order of the blob and duplicates are not removed.
HistoricalSecrets CollectHistoricalSecrets(const JID& own,
                                           const google::protobuf::RepeatedPtrField<hs::Conversation>& convs,
                                           const LIDLookup& lid_of) {
  HistoricalSecrets out;
  for (const hs::Conversation& conv : convs) {
    JID chat = ParseLenient(conv.id());
    if (chat.IsEmpty()) continue;
    bool user_chat = IsUserServer(chat);
    bool lid_chat = IsLIDServer(chat);
    // Stays unset for chats that are neither phone-number nor LID users, such as groups, so a
    // token on those is dropped.
    std::optional<JID> owner;
    if (lid_chat) {
      owner = chat;
    } else if (user_chat) {
      // Tokens are filed under the LID where one is known. With 5511911111111 mapped to 999@lid
      // the owner is 999@lid; without a lookup function or a mapping it stays the phone number.
      JID lid = lid_of ? lid_of(chat) : JID();
      owner = lid.IsEmpty() ? chat : lid;
    }
    if (owner && conv.has_tctoken()) {
      out.tokens.push_back(store::PrivacyToken{*owner, conv.tctoken(),
                                               kit::Time::Unix(static_cast<int64_t>(conv.tctokentimestamp())),
                                               kit::Time::Unix(static_cast<int64_t>(conv.tctokensendertimestamp()))});
    }
    for (const hs::HistorySyncMsg& item : conv.messages()) {
      const auto& msg = item.message();
      if (!msg.has_messagesecret()) continue;
      const auto& key = msg.key();
      JID sender;
      // The order decides who sent the message. The from-me flag comes first, because in a direct
      // chat the next branch would name the other side. In other chats the key's participant goes
      // before the message's own.
      if (key.fromme()) {
        sender = own;
      } else if (user_chat || lid_chat) {
        sender = chat;
      } else if (!key.participant().empty()) {
        sender = ParseLenient(key.participant());
      } else if (!msg.participant().empty()) {
        sender = ParseLenient(msg.participant());
      }
      // Chat, sender and id together identify a secret, so one without a sender or an id could not
      // be looked up again.
      if (sender.IsEmpty() || key.id().empty()) continue;
      out.secrets.push_back(store::MessageSecretInsert{chat, sender, key.id(), msg.messagesecret()});
    }
  }
  return out;
}

void Syncer::StoreHistory(const kit::Context& ctx, const Blob& blob) {
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device) return;
  // A failure here is logged and the remaining parts are still stored. The salt is passed on even
  // when the blob has none, so the receiver has to ignore an empty one.
  if (kit::Error err = peers_.StoreNCTSalt(ctx, blob.nctsalt())) {
    log_.Warnf("Failed to store NCT salt from history sync: %v", err);
  }
  // Has to come before the conversations: the token owners are looked up in this same LID store,
  // so pairs delivered by this blob already count for its own tokens.
  if (blob.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(ctx, blob.phonenumbertolidmappings());
  if (blob.synctype() == hs::HistorySync::PUSH_NAME) {
    std::vector<std::shared_ptr<const hs::Pushname>> names;
    names.reserve(blob.pushnames_size());
    // The entries share the lifetime of a no-op owner: the blob outlives
    // the call.
    for (const hs::Pushname& p : blob.pushnames()) names.emplace_back(std::shared_ptr<const hs::Pushname>(), &p);
    // The pointers do not own their entries, so the receiver must copy what it wants to keep
    // beyond this call.
    peers_.HandleHistoricalPushNames(ctx, names);
  } else if (blob.conversations_size() > 0) {
    storeHistoricalMessageSecrets(ctx, blob.conversations());
  }
  if (blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

void Syncer::storeHistoricalMessageSecrets(const kit::Context& ctx,
                                           const google::protobuf::RepeatedPtrField<hs::Conversation>& conversations) {
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device) return;
  // Secrets are filed under the account and not under one device: 5511987654321:7 becomes
  // 5511987654321. An empty result means there is no own JID to name as sender, and nothing is
  // stored.
  JID own = device->GetJID().ToNonAD();
  if (own.IsEmpty()) return;
  auto lids = device->LIDs();
  // A failed lookup is treated like a missing mapping, so the token is kept under the phone number
  // instead of being lost.
  LIDLookup lid_of = [&](const JID& pn) -> JID {
    auto lid = lids->GetLIDForPN(ctx, pn);
    return lid.ok() ? *lid : JID();
  };
  HistoricalSecrets found = CollectHistoricalSecrets(own, conversations, lid_of);
  if (!found.secrets.empty()) {
    log_.Debugf("Storing %d message secret keys in history sync", found.secrets.size());
    if (kit::Error err = device->MsgSecrets()->PutMessageSecrets(ctx, found.secrets)) {
      log_.Errorf("Failed to store message secret keys in history sync: %v", err);
    } else {
      log_.Infof("Stored %d message secret keys from history sync", found.secrets.size());
    }
  }
  // Independent of the secrets above: if storing those failed, the tokens are still written.
  if (!found.tokens.empty()) {
    log_.Debugf("Storing %d privacy tokens in history sync", found.tokens.size());
    if (kit::Error err = device->PrivacyTokens()->PutPrivacyTokens(ctx, found.tokens)) {
      log_.Errorf("Failed to store privacy tokens in history sync: %v", err);
    } else {
      log_.Infof("Stored %d privacy tokens from history sync", found.tokens.size());
    }
  }
}

void Syncer::storeGlobalSettings(const kit::Context& ctx, const hs::GlobalSettings& settings) {
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device) return;
  int64_t ts = settings.chatdblidmigrationtimestamp();
  {
    std::unique_lock<std::shared_mutex> lk(device->mu);
    // The first positive time wins and later blobs cannot change it. Check and assignment share
    // one exclusive lock, so two blobs stored at once cannot both pass the check.
    if (device->LIDMigrationTimestamp != 0 || ts <= 0) return;
    device->LIDMigrationTimestamp = ts;
  }
  // The lock ends with the block above, so it is not held during the save.
  if (kit::Error err = device->Save(ctx)) {
    Record(ctx, waLog::RecordLevel::kError, "Failed to save chat DB LID migration timestamp",
           {{"error", err.text()}, {"lid_migration_timestamp", ts}});
  } else {
    Record(ctx, waLog::RecordLevel::kDebug, "Saved chat DB LID migration timestamp", {{"lid_migration_timestamp", ts}});
  }
}

void Syncer::storeCompanionMetaNonce(const kit::Context& ctx, const std::string& nonce) {
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device || nonce.empty()) return;
  {
    std::unique_lock<std::shared_mutex> lk(device->mu);
    // Unlike the migration time, a differing nonce replaces the old one. An equal one returns here
    // and spares a write to the database.
    if (device->CompanionMetaNonce == nonce) return;
    device->CompanionMetaNonce = nonce;
  }
  if (kit::Error err = device->Save(ctx)) {
    Record(ctx, waLog::RecordLevel::kError, "Failed to save companion meta nonce", {{"error", err.text()}});
  } else {
    Record(ctx, waLog::RecordLevel::kDebug, "Saved companion meta nonce", {});
  }
}

void Syncer::storeHistoricalPNLIDMappings(
    const kit::Context& ctx, const google::protobuf::RepeatedPtrField<hs::PhoneNumberToLIDMapping>& mappings) {
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device) return;
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(mappings.size());
  for (const hs::PhoneNumberToLIDMapping& m : mappings) {
    // Logs the texts as they came in the blob, so a pair that does not parse can still be
    // recognised.
    auto fields = [&](const kit::Error& err) {
      return std::vector<waLog::Field>{{"error", err.text()}, {"pn_jid", m.pnjid()}, {"lid_jid", m.lidjid()}};
    };
    auto pn = types::ParseJID(m.pnjid());
    if (!pn.ok()) {
      Record(ctx, waLog::RecordLevel::kError, "Failed to parse phone number from history sync", fields(pn.error()));
      continue;
    }
    if (pn->Server == types::LegacyUserServer) pn->Server = std::string(types::DefaultUserServer);
    auto lid = types::ParseJID(m.lidjid());
    if (!lid.ok()) {
      Record(ctx, waLog::RecordLevel::kError, "Failed to parse LID from history sync", fields(lid.error()));
      continue;
    }
    // The LID comes first in the pair, although the blob's mapping is read phone number first.
    pairs.push_back(store::LIDMapping{*lid, *pn});
  }
  kit::Error err = device->LIDs()->PutManyLIDMappings(ctx, pairs);
  // Counts the pairs that parsed, not those received: two mappings with one bad number are logged
  // as pair_count=1.
  auto count = static_cast<int64_t>(pairs.size());
  if (err) {
    Record(ctx, waLog::RecordLevel::kError, "Failed to store phone number to LID mappings from history sync",
           {{"error", err.text()}, {"pair_count", count}});
  } else {
    Record(ctx, waLog::RecordLevel::kDebug, "Stored PN-LID mappings from history sync", {{"pair_count", count}});
  }
}

}  // namespace chatlane::history
