// SQLStore: the per-account store of one linked device over session.db.
//
// Every statement restricts its rows to this account (the device's own JID
// text in the account column) and runs on the transaction that the request
// context carries, if any; an operation that needs a transaction of its own
// joins a carried one as a savepoint. Missing rows read as "none" (empty
// bytes, false, 0, the empty JID) without an error.
//
// User parts matched with LIKE are escaped, so a user "123" never matches the
// rows of "1234" or "123_1", and a "%" in user text is a plain character.
//
// Thread-safe: any task may call any method. preKeyLock serialises pre-key
// ID allocation; contactCacheLock guards the contact cache; the set of
// migrated phone numbers has its own lock.
//
// One class, defined in one file per table family: signal_records.cpp
// (identities, sessions, sender keys, the move to LID addresses),
// prekeys.cpp, appstate.cpp, contacts.cpp, chat_settings.cpp,
// message_secrets.cpp, privacy_tokens.cpp (with the NCT salt) and
// event_buffer.cpp; queries.h holds their shared query helpers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chatlane/store/records.h"
#include "chatlane/store/store.h"
#include "chatlane/types/user.h"
#include "chatlane/util/log/log.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::sqlstore {

inline const kit::Error ErrIllegalByteLength = kit::NewError("database returned byte array with illegal length");

// Escapes `text` for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

class SQLStore : public store::AllSessionSpecificStores {
 public:
  SQLStore(std::shared_ptr<DB> db, std::string jid, std::shared_ptr<waLog::Logger> log = nullptr)
      : db_(std::move(db)), jid_(std::move(jid)), log_(log ? std::move(log) : waLog::DiscardLogger()) {}
  const std::string& JID() const { return jid_; }
  DB& db() { return *db_; }

  // Identities of peer devices.
  kit::Error PutIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) override;
  kit::Error DeleteAllIdentities(const kit::Context& ctx, std::string_view user) override;
  kit::Error DeleteIdentity(const kit::Context& ctx, std::string_view address) override;
  kit::Result<std::map<std::string, std::string>> GetManyIdentities(const kit::Context& ctx,
                                                                    const std::vector<std::string>& addresses) override;
  kit::Result<bool> IsTrustedIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) override;

  // Signal sessions.
  kit::Result<std::string> GetSession(const kit::Context& ctx, std::string_view address) override;
  kit::Result<bool> HasSession(const kit::Context& ctx, std::string_view address) override;
  kit::Result<std::map<std::string, std::string>> GetManySessions(const kit::Context& ctx,
                                                                  const std::vector<std::string>& addresses) override;
  kit::Error PutSession(const kit::Context& ctx, std::string_view address, std::string_view session) override;
  kit::Error PutManySessions(const kit::Context& ctx, const std::map<std::string, std::string>& sessions) override;
  kit::Error DeleteAllSessions(const kit::Context& ctx, std::string_view user) override;
  kit::Error DeleteSession(const kit::Context& ctx, std::string_view address) override;
  // Moves what is stored under a phone number's addresses to its LID's.
  kit::Error MigratePNToLID(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) override;

  // One-time pre-keys. IDs are the highest stored ID plus one, and stay
  // within the three bytes the wire carries: past the top, the lowest free ID
  // is taken.
  kit::Result<keys::PreKey> GenOnePreKey(const kit::Context& ctx) override;
  kit::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const kit::Context& ctx, uint32_t count) override;
  kit::Result<std::optional<keys::PreKey>> GetPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Error RemovePreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Error MarkPreKeysAsUploaded(const kit::Context& ctx, uint32_t up_to) override;
  kit::Result<int> UploadedPreKeyCount(const kit::Context& ctx) override;

  // Group sender keys.
  kit::Error PutSenderKey(const kit::Context& ctx, std::string_view group, std::string_view sender,
                          std::string_view record) override;
  kit::Result<std::string> GetSenderKey(const kit::Context& ctx, std::string_view group,
                                        std::string_view sender) override;

  // App-state sync keys.
  kit::Error PutAppStateSyncKey(const kit::Context& ctx, std::string_view id,
                                const store::AppStateSyncKey& key) override;
  kit::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const kit::Context& ctx,
                                                                        std::string_view id) override;
  kit::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(const kit::Context& ctx) override;
  kit::Result<std::string> GetLatestAppStateSyncKeyID(const kit::Context& ctx) override;

  // App-state versions and mutation MACs. GetAppStateVersion always fills
  // `version` and `hash` (0 and 128 zero bytes when unknown or on an error).
  kit::Error PutAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t version,
                                std::string_view hash) override;
  kit::Error GetAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t* version,
                                std::string* hash) override;
  kit::Error DeleteAppStateVersion(const kit::Context& ctx, std::string_view name) override;
  kit::Error PutAppStateMutationMACs(const kit::Context& ctx, std::string_view name, uint64_t version,
                                     const std::vector<store::AppStateMutationMAC>& macs) override;
  kit::Error DeleteAppStateMutationMACs(const kit::Context& ctx, std::string_view name,
                                        const std::vector<std::string>& index_macs) override;
  kit::Result<std::string> GetAppStateMutationMAC(const kit::Context& ctx, std::string_view name,
                                                  std::string_view index_mac) override;

  // Contact names, with a cache of contact records in front of the table.
  kit::Error GetAllContacts(const kit::Context& ctx, std::unordered_map<types::JID, types::ContactInfo>* out) override;
  kit::Result<types::ContactInfo> GetContact(const kit::Context& ctx, const types::JID& jid) override;
  kit::Error PutAllContactNames(const kit::Context& ctx, const std::vector<store::ContactEntry>& contacts) override;
  kit::Result<store::NameChange> PutBusinessName(const kit::Context& ctx, const types::JID& jid,
                                                 std::string_view name) override;
  kit::Error PutContactName(const kit::Context& ctx, const types::JID& jid, std::string_view first,
                            std::string_view full) override;
  kit::Error PutManyRedactedPhones(const kit::Context& ctx,
                                   const std::vector<store::RedactedPhoneEntry>& entries) override;
  kit::Result<store::NameChange> PutPushName(const kit::Context& ctx, const types::JID& jid,
                                             std::string_view name) override;

  // Per-chat settings.
  kit::Result<types::LocalChatSettings> GetChatSettings(const kit::Context& ctx, const types::JID& chat) override;
  kit::Error PutMutedUntil(const kit::Context& ctx, const types::JID& chat, kit::Time until) override;
  kit::Error PutPinned(const kit::Context& ctx, const types::JID& chat, bool pinned) override;
  kit::Error PutArchived(const kit::Context& ctx, const types::JID& chat, bool archived) override;
  kit::Error PutWASARootSecretID(const kit::Context& ctx, const types::JID& chat, std::string_view id) override;
  kit::Result<std::string> GetWASARootSecretID(const kit::Context& ctx, const types::JID& chat) override;

  // Message secrets.
  kit::Error PutMessageSecrets(const kit::Context& ctx,
                               const std::vector<store::MessageSecretInsert>& entries) override;
  kit::Error PutMessageSecret(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                              std::string_view id, std::string_view secret) override;
  kit::Result<store::StoredMessageSecret> GetMessageSecret(const kit::Context& ctx, const types::JID& chat,
                                                           const types::JID& sender, std::string_view id) override;

  // Privacy tokens.
  kit::Error PutPrivacyTokens(const kit::Context& ctx, const std::vector<store::PrivacyToken>& tokens) override;
  kit::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const kit::Context& ctx,
                                                                  const types::JID& user) override;
  kit::Result<int64_t> DeleteExpiredPrivacyTokens(const kit::Context& ctx, kit::Time before) override;

  // The account's NCT salt.
  kit::Error PutNCTSalt(const kit::Context& ctx, std::string_view salt) override;
  kit::Result<std::string> GetNCTSalt(const kit::Context& ctx) override;
  kit::Error DeleteNCTSalt(const kit::Context& ctx) override;

  // Decrypted-event buffer and outgoing retry buffer.
  kit::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const kit::Context& ctx,
                                                                    std::string_view hash) override;
  kit::Error PutBufferedEvent(const kit::Context& ctx, std::string_view hash, std::string_view plaintext,
                              kit::Time server_time) override;
  kit::Error DoDecryptionTxn(const kit::Context& ctx,
                             const std::function<kit::Error(const kit::Context&)>& fn) override;
  kit::Error ClearBufferedEventPlaintext(const kit::Context& ctx, std::string_view hash) override;
  kit::Error DeleteOldBufferedHashes(const kit::Context& ctx) override;
  kit::Result<store::OutgoingEvent> GetOutgoingEvent(const kit::Context& ctx, const types::JID& chat,
                                                     const types::JID& alt_chat, std::string_view id) override;
  kit::Error AddOutgoingEvent(const kit::Context& ctx, const types::JID& chat, std::string_view id,
                              std::string_view format, std::string_view plaintext) override;
  kit::Error DeleteOldOutgoingEvents(const kit::Context& ctx) override;

 protected:
  // Upserts one setting of `chat` with `sql`, one of chat_settings.cpp's
  // statements.
  template <class V>
  kit::Error SetChatSetting(const kit::Context& ctx, const types::JID& chat, std::string_view sql, const V& value);
  kit::Result<uint32_t> getNextPreKeyID(const kit::Context& ctx, bool* wrapped = nullptr);
  kit::Result<keys::PreKey> genOnePreKey(const kit::Context& ctx, uint32_t id, bool uploaded);
  void OnMigrated(int64_t sessions, int64_t identities, int64_t sender_keys, const std::string& pn,
                  const std::string& lid);

  std::shared_ptr<DB> db_;
  std::string jid_;
  kit::Result<std::shared_ptr<types::ContactInfo>> getContact(const kit::Context& ctx, const types::JID& jid);
  kit::Result<store::NameChange> PutName(const kit::Context& ctx, const types::JID& jid, std::string_view name,
                                         bool business);

  std::shared_ptr<waLog::Logger> log_;
  std::mutex pre_key_mu_;  // preKeyLock
  std::mutex contact_mu_;  // contactCacheLock
  std::unordered_map<types::JID, std::shared_ptr<types::ContactInfo>> contact_cache_;
  std::shared_mutex migrated_mu_;
  std::set<std::string> migrated_pn_sessions_;  // migratedPNSessionsCache
};

}  // namespace chatlane::sqlstore
