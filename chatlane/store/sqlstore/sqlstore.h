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
#include <vector>

#include "chatlane/store/records.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::sqlstore {

inline const kit::Error ErrIllegalByteLength = kit::NewError("database returned byte array with illegal length");

// Escapes `text` for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

class SQLStore {
 public:
  SQLStore(std::shared_ptr<DB> db, std::string jid) : db_(std::move(db)), jid_(std::move(jid)) {}
  const std::string& JID() const { return jid_; }
  DB& db() { return *db_; }

  // Identities of peer devices.
  kit::Error PutIdentity(const kit::Context& ctx, std::string_view address, std::string_view key);
  kit::Error DeleteAllIdentities(const kit::Context& ctx, std::string_view user);
  kit::Error DeleteIdentity(const kit::Context& ctx, std::string_view address);
  kit::Result<bool> IsTrustedIdentity(const kit::Context& ctx, std::string_view address, std::string_view key);

  // Signal sessions.
  kit::Result<std::string> GetSession(const kit::Context& ctx, std::string_view address);
  kit::Result<bool> HasSession(const kit::Context& ctx, std::string_view address);
  kit::Result<std::map<std::string, std::string>> GetManySessions(const kit::Context& ctx,
                                                                  const std::vector<std::string>& addresses);
  kit::Error PutSession(const kit::Context& ctx, std::string_view address, std::string_view session);
  kit::Error PutManySessions(const kit::Context& ctx, const std::map<std::string, std::string>& sessions);
  kit::Error DeleteAllSessions(const kit::Context& ctx, std::string_view user);
  kit::Error DeleteSession(const kit::Context& ctx, std::string_view address);
  // Moves what is stored under a phone number's addresses to its LID's.
  kit::Error MigratePNToLID(const kit::Context& ctx, const types::JID& pn, const types::JID& lid);

  // One-time pre-keys. IDs are the highest stored ID plus one, and stay
  // within the three bytes the wire carries: past the top, the lowest free ID
  // is taken.
  kit::Result<keys::PreKey> GenOnePreKey(const kit::Context& ctx);
  kit::Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const kit::Context& ctx, uint32_t count);
  kit::Result<std::optional<keys::PreKey>> GetPreKey(const kit::Context& ctx, uint32_t id);
  kit::Error RemovePreKey(const kit::Context& ctx, uint32_t id);
  kit::Error MarkPreKeysAsUploaded(const kit::Context& ctx, uint32_t up_to);
  kit::Result<int> UploadedPreKeyCount(const kit::Context& ctx);

  // Group sender keys.
  kit::Error PutSenderKey(const kit::Context& ctx, std::string_view group, std::string_view sender,
                          std::string_view record);
  kit::Result<std::string> GetSenderKey(const kit::Context& ctx, std::string_view group, std::string_view sender);

  // App-state sync keys.
  kit::Error PutAppStateSyncKey(const kit::Context& ctx, std::string_view id, const store::AppStateSyncKey& key);
  kit::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const kit::Context& ctx, std::string_view id);
  kit::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(const kit::Context& ctx);
  kit::Result<std::string> GetLatestAppStateSyncKeyID(const kit::Context& ctx);

  // App-state versions and mutation MACs. GetAppStateVersion always fills
  // `version` and `hash` (0 and 128 zero bytes when unknown or on an error).
  kit::Error PutAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t version,
                                std::string_view hash);
  kit::Error GetAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t* version,
                                std::string* hash);
  kit::Error DeleteAppStateVersion(const kit::Context& ctx, std::string_view name);
  kit::Error PutAppStateMutationMACs(const kit::Context& ctx, std::string_view name, uint64_t version,
                                     const std::vector<store::AppStateMutationMAC>& macs);
  kit::Error DeleteAppStateMutationMACs(const kit::Context& ctx, std::string_view name,
                                        const std::vector<std::string>& index_macs);
  kit::Result<std::string> GetAppStateMutationMAC(const kit::Context& ctx, std::string_view name,
                                                  std::string_view index_mac);

  // Per-chat settings.
  kit::Error PutMutedUntil(const kit::Context& ctx, const types::JID& chat, kit::Time until);
  kit::Error PutPinned(const kit::Context& ctx, const types::JID& chat, bool pinned);
  kit::Error PutArchived(const kit::Context& ctx, const types::JID& chat, bool archived);
  kit::Error PutWASARootSecretID(const kit::Context& ctx, const types::JID& chat, std::string_view id);
  kit::Result<std::string> GetWASARootSecretID(const kit::Context& ctx, const types::JID& chat);

  // Message secrets.
  kit::Error PutMessageSecrets(const kit::Context& ctx, const std::vector<store::MessageSecretInsert>& entries);
  kit::Error PutMessageSecret(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                              std::string_view id, std::string_view secret);
  kit::Result<store::StoredMessageSecret> GetMessageSecret(const kit::Context& ctx, const types::JID& chat,
                                                           const types::JID& sender, std::string_view id);

  // Privacy tokens.
  kit::Error PutPrivacyTokens(const kit::Context& ctx, const std::vector<store::PrivacyToken>& tokens);
  kit::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const kit::Context& ctx, const types::JID& user);
  kit::Result<int64_t> DeleteExpiredPrivacyTokens(const kit::Context& ctx, kit::Time before);

  // The account's NCT salt.
  kit::Error PutNCTSalt(const kit::Context& ctx, std::string_view salt);
  kit::Result<std::string> GetNCTSalt(const kit::Context& ctx);
  kit::Error DeleteNCTSalt(const kit::Context& ctx);

  // Decrypted-event buffer and outgoing retry buffer.
  kit::Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const kit::Context& ctx, std::string_view hash);
  kit::Error PutBufferedEvent(const kit::Context& ctx, std::string_view hash, std::string_view plaintext,
                              kit::Time server_time);
  kit::Error DoDecryptionTxn(const kit::Context& ctx, const std::function<kit::Error(const kit::Context&)>& fn);
  kit::Error ClearBufferedEventPlaintext(const kit::Context& ctx, std::string_view hash);
  kit::Error DeleteOldBufferedHashes(const kit::Context& ctx);
  kit::Result<store::OutgoingEvent> GetOutgoingEvent(const kit::Context& ctx, const types::JID& chat,
                                                     const types::JID& alt_chat, std::string_view id);
  kit::Error AddOutgoingEvent(const kit::Context& ctx, const types::JID& chat, std::string_view id,
                              std::string_view format, std::string_view plaintext);
  kit::Error DeleteOldOutgoingEvents(const kit::Context& ctx);

 protected:
  kit::Error setChatSetting(const kit::Context& ctx, const types::JID& chat, const char* column, const Args& value);
  kit::Result<uint32_t> getNextPreKeyID(const kit::Context& ctx, bool* wrapped = nullptr);
  kit::Result<keys::PreKey> genOnePreKey(const kit::Context& ctx, uint32_t id, bool uploaded);
  void OnMigrated(int64_t sessions, int64_t identities, int64_t sender_keys, const std::string& pn,
                  const std::string& lid);

  std::shared_ptr<DB> db_;
  std::string jid_;
  std::mutex pre_key_mu_;  // preKeyLock
  std::shared_mutex migrated_mu_;
  std::set<std::string> migrated_pn_sessions_;  // migratedPNSessionsCache
};

}  // namespace chatlane::sqlstore
