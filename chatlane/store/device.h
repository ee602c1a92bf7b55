// Device: the linked (companion) device record, the root of all persistent
// client state.
//
// The client core keeps one Device per client. Every other part of the
// client reaches keys, sessions, contacts, app state, secrets, tokens and the
// phone-number/LID map through the store accessors of this record. A record
// made by Container::NewDevice is unbound until its first save; one read from
// the database is bound at once; after Delete its per-account stores are one
// NoopStore that refuses writes with ErrDeletedDeviceUse.
//
// Thread safety: the key fields are written once, before the record is
// shared. The fields that pairing, login, sync and deletion change later (ID,
// LID, Account, the names, LIDMigrationTimestamp, CompanionMetaNonce and the
// stores) are guarded by `mu`: readers on other threads use the accessors
// (GetJID, GetLID, the store accessors) or take `mu` for reading, and writers
// take it for writing.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/store/store.h"
#include "chatlane/util/keys/keys.h"
#include "chatlane/util/log/log.h"
#include "signal/serialize/serializer.h"
#include "signal/state/store/store.h"

namespace WACompanionReg {
class DeviceProps;
}  // namespace WACompanionReg
namespace WAWebProtobufsWa6 {
class ClientPayload;
class ClientPayload_UserAgent_AppVersion;
}  // namespace WAWebProtobufsWa6

namespace chatlane::store {

// The serializer set of the Signal engine: protocol buffers for the wire
// messages, JSON for stored records. Built once, read-only afterwards.
const std::shared_ptr<const signal_protocol::serialize::Serializer>& SignalSerializer();

// Found flags of WithCachedSessions: whether the store held a session.
using SessionFoundMap = std::map<std::string, bool>;

struct SenderKeyRecordCache;
std::shared_ptr<SenderKeyRecordCache> NewSenderKeyRecordCache();
struct SessionCacheRegistry;
std::shared_ptr<SessionCacheRegistry> NewSessionCacheRegistry();
struct SessionRecordCache;
std::shared_ptr<SessionRecordCache> NewSessionRecordCache();

// What DeleteUserIdentitiesAndSessions did: the failure of each of its two
// deletes, empty when that delete was done.
struct UserRecordsDeletion {
  Error identities;
  Error sessions;
};

struct Device : public signal_protocol::state::store::SignalProtocol {
  std::shared_ptr<waLog::Logger> Log;

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  std::string AdvSecretKey;  // 32 bytes

  std::optional<types::JID> ID;  // none until pairing succeeds
  types::JID LID;
  std::optional<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  std::array<uint8_t, 16> FacebookUUID{};

  bool Initialized = false;
  bool Deleted = false;

  mutable std::shared_mutex mu;

  // The own JID; the empty JID when there is none yet.
  types::JID GetJID() const;
  types::JID GetLID() const;
  // Saves the record through its container; ErrDeletedDeviceUse once deleted.
  Error Save(const Context& ctx);
  // Deletes the device row, then forgets the JIDs and swaps the per-account
  // stores for a refusing NoopStore. A second call does nothing.
  Error Delete(const Context& ctx);
  // The other identity of a user: the LID of a phone number or the phone
  // number of a LID; the empty JID for any other server.
  Result<types::JID> GetAltJID(const Context& ctx, const types::JID& jid);
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  // Binds the LID map and the container shared by all devices of a database.
  void SetShared(std::shared_ptr<LIDStore> lids, std::shared_ptr<DeviceContainer> container);

  // The handshake payload: registration while unpaired, login afterwards.
  WAWebProtobufsWa6::ClientPayload GetClientPayload() const;

  // The Signal engine's view of this device (identity, pre-keys, the one
  // signed pre-key, sessions and sender keys), over the per-account stores.
  signal_protocol::identity::KeyPair GetIdentityKeyPair() override;
  uint32_t GetLocalRegistrationID() override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const signal_protocol::protocol::SignalAddress& address,
                                 const signal_protocol::identity::Key& key) override;
  Error SaveIdentity(const Context& ctx, const signal_protocol::protocol::SignalAddress& address,
                     const signal_protocol::identity::Key& key) override;
  // Removes the identity and the session stored for `address` (a Signal
  // address text): held in the session cache of `ctx` when it carries one
  // (see WithCachedSessions), at once otherwise.
  Error DeleteIdentityAndSession(const Context& ctx, const std::string& address);
  Result<bool> ContainsPreKey(const Context& ctx, uint32_t id) override;
  Result<std::shared_ptr<signal_protocol::state::record::PreKey>> LoadPreKey(const Context& ctx, uint32_t id) override;
  Error RemovePreKey(const Context& ctx, uint32_t id) override;
  Error StorePreKey(const Context& ctx, uint32_t id,
                    std::shared_ptr<signal_protocol::state::record::PreKey> record) override;
  Result<bool> ContainsSession(const Context& ctx, const signal_protocol::protocol::SignalAddress& address) override;
  Error DeleteAllSessions(const Context& ctx) override;
  Error DeleteSession(const Context& ctx, const signal_protocol::protocol::SignalAddress& address) override;
  Result<std::vector<uint32_t>> GetSubDeviceSessions(const Context& ctx, const std::string& name) override;
  Result<std::shared_ptr<signal_protocol::state::record::Session>> LoadSession(
      const Context& ctx, const signal_protocol::protocol::SignalAddress& address) override;
  Error StoreSession(const Context& ctx, const signal_protocol::protocol::SignalAddress& address,
                     std::shared_ptr<signal_protocol::state::record::Session> record) override;
  Result<bool> ContainsSignedPreKey(const Context& ctx, uint32_t id) override;
  Result<std::shared_ptr<signal_protocol::state::record::SignedPreKey>> LoadSignedPreKey(const Context& ctx,
                                                                                         uint32_t id) override;
  Result<std::vector<std::shared_ptr<signal_protocol::state::record::SignedPreKey>>> LoadSignedPreKeys(
      const Context& ctx) override;
  Error RemoveSignedPreKey(const Context& ctx, uint32_t id) override;
  Error StoreSignedPreKey(const Context& ctx, uint32_t id,
                          std::shared_ptr<signal_protocol::state::record::SignedPreKey> record) override;
  Result<std::shared_ptr<signal_protocol::groups::state::record::SenderKey>> LoadSenderKey(
      const Context& ctx, const signal_protocol::protocol::SenderKeyName& name) override;
  Error StoreSenderKey(const Context& ctx, const signal_protocol::protocol::SenderKeyName& name,
                       std::shared_ptr<signal_protocol::groups::state::record::SenderKey> record) override;

  // The session cache of one send: loads every session of `addresses` in one
  // query and returns a context that carries them; LoadSession and
  // StoreSession with that context then work in memory until
  // PutCachedSessions writes the changed ones back in one transaction. The
  // identities saved (SaveIdentity) and the identities and sessions removed
  // (DeleteIdentityAndSession) with that context are held too, answer
  // IsTrustedIdentity with that context, and are written in the same
  // transaction, before the sessions; nothing of it reaches the store
  // before PutCachedSessions.
  //
  // The stored identities of `addresses` are read with the sessions, in one
  // more query, and answer IsTrustedIdentity with that context; an identity
  // saved equal to the one stored is not written again. A failure of either
  // read is "failed to prefetch sessions: ...". PutCachedSessions with
  // nothing changed makes no database call.
  Error WithCachedSessions(const Context& ctx, const std::vector<std::string>& addresses, SessionFoundMap* found,
                           Context* cached);
  Error PutCachedSessions(const Context& ctx);

  // The session records this device keeps in memory by their bytes (see
  // LoadSession in signal_adapters.cpp): how many there are now.
  size_t KeptSessionRecords() const;
  // Drops the records kept for the devices of `user` (the user part of
  // Signal address texts), whose rows a move to a LID has taken away.
  void ForgetKeptSessions(std::string_view user);

  // An identity change of `user` (the user part of Signal address texts):
  // removes every identity and then every session stored for its devices,
  // in one transaction. A send whose session cache was made before this and
  // is written back after it deletes again, in its write-back transaction
  // and after its own writes, the identity and the session of each of the
  // user's addresses it wrote (the send holds their locks from its reads to
  // its write-back), so nothing that send stores for the user outlives this
  // change; what other writers stored for the user's other devices after
  // the change stays. Both transactions take the store's writer turn, which
  // orders them. A change whose transaction does not commit is not applied
  // by any write-back, and a write-back applies a change once. The keys a
  // cache read for the user before the change no longer answer
  // IsTrustedIdentity through it: the store does. ctx carries no
  // transaction of the caller's: the change is settled when its own ends.
  UserRecordsDeletion DeleteUserIdentitiesAndSessions(const Context& ctx, std::string_view user);

  std::shared_ptr<IdentityStore> Identities() const { return Stores(); }
  std::shared_ptr<SessionStore> Sessions() const { return Stores(); }
  std::shared_ptr<PreKeyStore> PreKeys() const { return Stores(); }
  std::shared_ptr<SenderKeyStore> SenderKeys() const { return Stores(); }
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const { return Stores(); }
  std::shared_ptr<AppStateStore> AppState() const { return Stores(); }
  std::shared_ptr<ContactStore> Contacts() const { return Stores(); }
  std::shared_ptr<ChatSettingsStore> ChatSettings() const { return Stores(); }
  std::shared_ptr<MsgSecretStore> MsgSecrets() const { return Stores(); }
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const { return Stores(); }
  std::shared_ptr<NCTSaltStore> NCTSalt() const { return Stores(); }
  std::shared_ptr<::chatlane::store::EventBuffer> EventBuffer() const { return Stores(); }
  std::shared_ptr<LIDStore> LIDs() const;
  std::shared_ptr<DeviceContainer> Container() const;

 private:
  // The per-account stores; an unbound record answers like a NoopStore.
  std::shared_ptr<AllSessionSpecificStores> Stores() const;

  std::shared_ptr<AllSessionSpecificStores> stores_;
  // The sender-key records last read or written, each with the bytes it was
  // read from or written as (signal_adapters.cpp).
  std::shared_ptr<SenderKeyRecordCache> sender_key_records_ = NewSenderKeyRecordCache();
  // The session records last stored (or read for a send), each with its
  // bytes; a read whose bytes match takes the record over instead of
  // parsing them (signal_adapters.cpp).
  std::shared_ptr<SessionRecordCache> session_records_ = NewSessionRecordCache();
  // The session caches of the sends under way (signal_adapters.cpp), which
  // an identity change reaches.
  std::shared_ptr<SessionCacheRegistry> session_caches_ = NewSessionCacheRegistry();
  std::shared_ptr<LIDStore> lids_;
  std::shared_ptr<DeviceContainer> container_;
};

// A registration or login payload's parts fixed for this client.
struct WAVersionContainer {
  uint32_t primary = 0, secondary = 0, tertiary = 0;
  std::string String() const;
  std::string Hash() const;  // MD5 of String(): 16 bytes
  WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion ProtoAppVersion() const;
};

extern const WAVersionContainer ClientVersion;
// 16 bytes: the MD5 digest of the text form of ClientVersion.
const std::string& ClientBuildHash();
// The payload both kinds start from, and the companion's device properties.
const WAWebProtobufsWa6::ClientPayload& PayloadTemplate();
const WACompanionReg::DeviceProps& CompanionProps();

}  // namespace chatlane::store
