// The interfaces behind which all persistent client state lives.
//
// Every operation takes the request context first: it cancels the work and
// may carry an open database transaction and a send's session cache. A
// missing record reads as none (std::nullopt, empty bytes, false, 0, the
// empty JID) without an error; an error means the database or a decoding
// failed. Addresses are Signal address texts ("user:device"); a user is the
// same text without ":device".
//
// Implementations: sqlstore::SQLStore (per account), sqlstore::CachedLIDMap
// and sqlstore::Container (shared by the devices of one database), and
// NoopStore. Implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chatlane/store/records.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/user.h"
#include "chatlane/util/keys/keys.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::store {

using kit::Context;
using kit::Error;
using kit::Result;
using types::JID;

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Error DeleteAllIdentities(const Context& ctx, std::string_view user) = 0;
  virtual Error DeleteIdentity(const Context& ctx, std::string_view address) = 0;
  // The stored key of each asked address that has one, read in one query;
  // an address without a stored key is not a key of the map.
  virtual Result<std::map<std::string, std::string>> GetManyIdentities(const Context& ctx,
                                                                       const std::vector<std::string>& addresses) = 0;
  // True when no key is stored for the address or the stored key is equal.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, std::string_view address, std::string_view key) = 0;
  virtual Error PutIdentity(const Context& ctx, std::string_view address, std::string_view key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Error DeleteAllSessions(const Context& ctx, std::string_view user) = 0;
  virtual Error DeleteSession(const Context& ctx, std::string_view address) = 0;
  // Every asked address is a key, mapped to empty bytes when nothing is stored.
  virtual Result<std::map<std::string, std::string>> GetManySessions(const Context& ctx,
                                                                     const std::vector<std::string>& addresses) = 0;
  virtual Result<std::string> GetSession(const Context& ctx, std::string_view address) = 0;
  virtual Result<bool> HasSession(const Context& ctx, std::string_view address) = 0;
  virtual Error MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) = 0;
  virtual Error PutManySessions(const Context& ctx, const std::map<std::string, std::string>& sessions) = 0;
  virtual Error PutSession(const Context& ctx, std::string_view address, std::string_view session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // A new pre-key, stored and counted as uploaded.
  virtual Result<keys::PreKey> GenOnePreKey(const Context& ctx) = 0;
  // Exactly `count` keys not yet uploaded: stored ones first, then new ones.
  virtual Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context& ctx, uint32_t count) = 0;
  virtual Result<std::optional<keys::PreKey>> GetPreKey(const Context& ctx, uint32_t id) = 0;
  virtual Error MarkPreKeysAsUploaded(const Context& ctx, uint32_t up_to) = 0;
  virtual Error RemovePreKey(const Context& ctx, uint32_t id) = 0;
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Result<std::string> GetSenderKey(const Context& ctx, std::string_view group, std::string_view sender) = 0;
  virtual Error PutSenderKey(const Context& ctx, std::string_view group, std::string_view sender,
                             std::string_view record) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::string> GetLatestAppStateSyncKeyID(const Context& ctx) = 0;
  virtual Error PutAppStateSyncKey(const Context& ctx, std::string_view id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Error DeleteAppStateMutationMACs(const Context& ctx, std::string_view name,
                                           const std::vector<std::string>& index_macs) = 0;
  virtual Error DeleteAppStateVersion(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::string> GetAppStateMutationMAC(const Context& ctx, std::string_view name,
                                                     std::string_view index_mac) = 0;
  // Always fills `version` and `hash` (0 and 128 zero bytes when unknown).
  virtual Error GetAppStateVersion(const Context& ctx, std::string_view name, uint64_t* version, std::string* hash) = 0;
  virtual Error PutAppStateMutationMACs(const Context& ctx, std::string_view name, uint64_t version,
                                        const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual Error PutAppStateVersion(const Context& ctx, std::string_view name, uint64_t version,
                                   std::string_view hash) = 0;
};

// Whether a name changed, and the name it had before.
struct NameChange {
  bool changed = false;
  std::string previous;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // Fills `out` with every contact of the account; on an error `out` keeps
  // the contacts read before it.
  virtual Error GetAllContacts(const Context& ctx, std::unordered_map<JID, types::ContactInfo>* out) = 0;
  virtual Result<types::ContactInfo> GetContact(const Context& ctx, const JID& jid) = 0;
  virtual Error PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual Result<NameChange> PutBusinessName(const Context& ctx, const JID& jid, std::string_view name) = 0;
  virtual Error PutContactName(const Context& ctx, const JID& jid, std::string_view first, std::string_view full) = 0;
  virtual Error PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual Result<NameChange> PutPushName(const Context& ctx, const JID& jid, std::string_view name) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual Result<types::LocalChatSettings> GetChatSettings(const Context& ctx, const JID& chat) = 0;
  virtual Result<std::string> GetWASARootSecretID(const Context& ctx, const JID& chat) = 0;
  virtual Error PutArchived(const Context& ctx, const JID& chat, bool archived) = 0;
  virtual Error PutMutedUntil(const Context& ctx, const JID& chat, kit::Time until) = 0;
  virtual Error PutPinned(const Context& ctx, const JID& chat, bool pinned) = 0;
  virtual Error PutWASARootSecretID(const Context& ctx, const JID& chat, std::string_view id) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Result<StoredMessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                       std::string_view id) = 0;
  virtual Error PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, std::string_view id,
                                 std::string_view secret) = 0;
  virtual Error PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& entries) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Result<int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, kit::Time before) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) = 0;
  virtual Error PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Error DeleteNCTSalt(const Context& ctx) = 0;
  virtual Result<std::string> GetNCTSalt(const Context& ctx) = 0;
  virtual Error PutNCTSalt(const Context& ctx, std::string_view salt) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Error AddOutgoingEvent(const Context& ctx, const JID& chat, std::string_view id, std::string_view format,
                                 std::string_view plaintext) = 0;
  virtual Error ClearBufferedEventPlaintext(const Context& ctx, std::string_view hash) = 0;
  virtual Error DeleteOldBufferedHashes(const Context& ctx) = 0;
  virtual Error DeleteOldOutgoingEvents(const Context& ctx) = 0;
  // Runs `fn` inside one database transaction.
  virtual Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) = 0;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context& ctx, std::string_view hash) = 0;
  // The one read that reports a missing row as an error (the database's
  // no-row error).
  virtual Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& alt_chat,
                                                 std::string_view id) = 0;
  virtual Error PutBufferedEvent(const Context& ctx, std::string_view hash, std::string_view plaintext,
                                 kit::Time server_time) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) = 0;
  // Fills `out` with each asked phone number whose LID is known; on an error
  // `out` keeps what was found before it.
  virtual Error GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns,
                                  std::unordered_map<JID, JID>* out) = 0;
  virtual Result<JID> GetPNForLID(const Context& ctx, const JID& lid) = 0;
  virtual Error PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) = 0;
  virtual Error PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) = 0;
};

struct Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Error DeleteDevice(const Context& ctx, Device& device) = 0;
  virtual Error PutDevice(const Context& ctx, Device& device) = 0;
};

// The twelve per-account stores in one object.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace chatlane::store
