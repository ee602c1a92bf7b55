// NoopStore: answers every store call without storing anything.
//
// Writes return `Error`; reads return their zero result with `Error`. The
// event buffer is the exception: its operations always succeed and do
// nothing, and DoDecryptionTxn simply calls the function. A deleted device's
// stores are one NoopStore whose Error is ErrDeletedDeviceUse.
//
// Stateless after construction; safe for concurrent use.
#pragma once

#include "chatlane/store/store.h"

namespace chatlane::store {

// One object implements all these interfaces, so it can stand in wherever any of them is wanted,
// as the tests do with ContactStore. Methods returning Error hand back error_ directly, while most
// of those returning a Result go through Or. With an empty error_ a write reports success although
// nothing is kept, so a caller cannot tell from the return value that the data is gone.
class NoopStore : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  // The default is an empty Error, which means success; explicit keeps an Error from turning into
  // a store by implicit conversion.
  explicit NoopStore(Error error = {}) : error_(std::move(error)) {}
  const Error& error() const { return error_; }

  Error DeleteAllIdentities(const Context&, std::string_view) override { return error_; }
  Error DeleteIdentity(const Context&, std::string_view) override { return error_; }
  // Without an error the map is empty, and Device::WithCachedSessions records an address missing
  // from it as having no stored key.
  Result<std::map<std::string, std::string>> GetManyIdentities(const Context&,
                                                               const std::vector<std::string>&) override {
    return Or(std::map<std::string, std::string>());
  }
  // Answers false, not true, when there is no error: a quiet store vouches for no identity key.
  Result<bool> IsTrustedIdentity(const Context&, std::string_view, std::string_view) override { return Or(false); }
  Error PutIdentity(const Context&, std::string_view, std::string_view) override { return error_; }

  Error DeleteAllSessions(const Context&, std::string_view) override { return error_; }
  Error DeleteSession(const Context&, std::string_view) override { return error_; }
  // An empty map gives Device::WithCachedSessions no rows to walk, so its found map stays empty
  // and later loads ask GetSession.
  Result<std::map<std::string, std::string>> GetManySessions(const Context&, const std::vector<std::string>&) override {
    return Or(std::map<std::string, std::string>());
  }
  // Empty bytes mean there is no row; Device::LoadSession answers them with a fresh session record
  // instead of parsing.
  Result<std::string> GetSession(const Context&, std::string_view) override { return Or(std::string()); }
  Result<bool> HasSession(const Context&, std::string_view) override { return Or(false); }
  Error MigratePNToLID(const Context&, const JID&, const JID&) override { return error_; }
  Error PutManySessions(const Context&, const std::map<std::string, std::string>&) override { return error_; }
  Error PutSession(const Context&, std::string_view, std::string_view) override { return error_; }

  // No key is generated: without an error the caller gets a default-constructed PreKey as a
  // success.
  Result<keys::PreKey> GenOnePreKey(const Context&) override { return Or(keys::PreKey()); }
  // The requested count is ignored, so the list can be shorter than asked for.
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Context&, uint32_t) override {
    return Or(std::vector<keys::PreKey>());
  }
  // Two levels of answer: the Result carries a failure, the inner optional says whether the key
  // exists. Device::LoadPreKey turns an empty optional into a null record, and ContainsPreKey
  // turns it into false.
  Result<std::optional<keys::PreKey>> GetPreKey(const Context&, uint32_t) override {
    return Or(std::optional<keys::PreKey>());
  }
  Error MarkPreKeysAsUploaded(const Context&, uint32_t) override { return error_; }
  Error RemovePreKey(const Context&, uint32_t) override { return error_; }
  Result<int> UploadedPreKeyCount(const Context&) override { return Or(0); }

  // As with sessions, empty bytes make Device::LoadSenderKey build a fresh record.
  Result<std::string> GetSenderKey(const Context&, std::string_view, std::string_view) override {
    return Or(std::string());
  }
  Error PutSenderKey(const Context&, std::string_view, std::string_view, std::string_view) override { return error_; }

  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context&) override {
    return Or(std::vector<AppStateSyncKey>());
  }
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context&, std::string_view) override {
    return Or(std::optional<AppStateSyncKey>());
  }
  Result<std::string> GetLatestAppStateSyncKeyID(const Context&) override { return Or(std::string()); }
  Error PutAppStateSyncKey(const Context&, std::string_view, const AppStateSyncKey&) override { return error_; }

  Error DeleteAppStateMutationMACs(const Context&, std::string_view, const std::vector<std::string>&) override {
    return error_;
  }
  Error DeleteAppStateVersion(const Context&, std::string_view) override { return error_; }
  Result<std::string> GetAppStateMutationMAC(const Context&, std::string_view, std::string_view) override {
    return Or(std::string());
  }
  // Both outputs are written before the error is returned, so even a failing store leaves version
  // 0 and a zeroed hash in the caller's variables. Neither pointer may be null.
  Error GetAppStateVersion(const Context&, std::string_view, uint64_t* version, std::string* hash) override {
    *version = 0;
    // The hash keeps its full length of 128 zero bytes rather than becoming empty; assign also
    // replaces whatever the string held.
    hash->assign(128, '\0');
    return error_;
  }
  Error PutAppStateMutationMACs(const Context&, std::string_view, uint64_t,
                                const std::vector<AppStateMutationMAC>&) override {
    return error_;
  }
  Error PutAppStateVersion(const Context&, std::string_view, uint64_t, std::string_view) override { return error_; }

  Error GetAllContacts(const Context&, std::unordered_map<JID, types::ContactInfo>* out) override {
    // Cleared before the error is returned, so entries from an earlier call cannot pass for
    // contacts read here. The map pointer must not be null.
    out->clear();
    return error_;
  }
  Result<types::ContactInfo> GetContact(const Context&, const JID&) override { return Or(types::ContactInfo()); }
  Error PutAllContactNames(const Context&, const std::vector<ContactEntry>&) override { return error_; }
  Result<NameChange> PutBusinessName(const Context&, const JID&, std::string_view) override { return Or(NameChange()); }
  Error PutContactName(const Context&, const JID&, std::string_view, std::string_view) override { return error_; }
  Error PutManyRedactedPhones(const Context&, const std::vector<RedactedPhoneEntry>&) override { return error_; }
  Result<NameChange> PutPushName(const Context&, const JID&, std::string_view) override { return Or(NameChange()); }

  Result<types::LocalChatSettings> GetChatSettings(const Context&, const JID&) override {
    return Or(types::LocalChatSettings());
  }
  Result<std::string> GetWASARootSecretID(const Context&, const JID&) override { return Or(std::string()); }
  Error PutArchived(const Context&, const JID&, bool) override { return error_; }
  Error PutMutedUntil(const Context&, const JID&, kit::Time) override { return error_; }
  Error PutPinned(const Context&, const JID&, bool) override { return error_; }
  Error PutWASARootSecretID(const Context&, const JID&, std::string_view) override { return error_; }

  Result<StoredMessageSecret> GetMessageSecret(const Context&, const JID&, const JID&, std::string_view) override {
    return Or(StoredMessageSecret());
  }
  Error PutMessageSecret(const Context&, const JID&, const JID&, std::string_view, std::string_view) override {
    return error_;
  }
  Error PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override { return error_; }

  // The braces fix the type: Or deduces T from its argument, and a plain 0 would produce a Result
  // of int instead of int64_t.
  Result<int64_t> DeleteExpiredPrivacyTokens(const Context&, kit::Time) override { return Or(int64_t{0}); }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const JID&) override {
    return Or(std::optional<PrivacyToken>());
  }
  Error PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>&) override { return error_; }

  Error DeleteNCTSalt(const Context&) override { return error_; }
  Result<std::string> GetNCTSalt(const Context&) override { return Or(std::string()); }
  Error PutNCTSalt(const Context&, std::string_view) override { return error_; }

  // The event buffer succeeds whatever `Error` holds.
  Error AddOutgoingEvent(const Context&, const JID&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  Error ClearBufferedEventPlaintext(const Context&, std::string_view) override { return {}; }
  Error DeleteOldBufferedHashes(const Context&) override { return {}; }
  Error DeleteOldOutgoingEvents(const Context&) override { return {}; }
  // No transaction is opened: fn gets the caller's own context, and nothing is rolled back if it
  // fails. Its result is returned unchanged, even when error_ is set. In
  // Device::DeleteUserIdentitiesAndSessions the callback returns success, so a deleted device's
  // error arrives through the two delete results instead.
  Error DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) override { return fn(ctx); }
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&, std::string_view) override {
    // Bypasses Or on purpose, since Or would return error_; the empty optional reads as an event
    // that was not buffered.
    return std::optional<BufferedEvent>();
  }
  Result<OutgoingEvent> GetOutgoingEvent(const Context&, const JID&, const JID&, std::string_view) override {
    // An event with empty Format and Plaintext, given as a success, so the absence of a row does
    // not show as an error.
    return OutgoingEvent();
  }
  Error PutBufferedEvent(const Context&, std::string_view, std::string_view, kit::Time) override { return {}; }

  // Without an error, an empty JID stands for no known mapping; callers have to test it with
  // IsEmpty before using it.
  Result<JID> GetLIDForPN(const Context&, const JID&) override { return Or(JID()); }
  Error GetManyLIDsForPNs(const Context&, const std::vector<JID>&, std::unordered_map<JID, JID>* out) override {
    // Same contract as GetAllContacts: the output is emptied even when the call fails.
    out->clear();
    return error_;
  }
  Result<JID> GetPNForLID(const Context&, const JID&) override { return Or(JID()); }
  Error PutLIDMapping(const Context&, const JID&, const JID&) override { return error_; }
  Error PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) override { return error_; }

  // The Device passed by reference is left untouched, here and in PutDevice.
  Error DeleteDevice(const Context&, Device&) override { return error_; }
  Error PutDevice(const Context&, Device&) override { return error_; }

 private:
  // The zero result, or the error when there is one.
  template <class T>
  Result<T> Or(T zero) const {
    // The error wins and the zero value is dropped. For HasSession, a store holding
    // ErrDeletedDeviceUse returns a failed Result, while a quiet one returns a successful Result
    // containing false.
    if (error_) return error_;
    return zero;
  }
  // Set once by the constructor and copied into each failing answer; no method changes it, which
  // is what lets threads share the store without a lock.
  Error error_;
};

}  // namespace chatlane::store
