// An in-memory SignalProtocol store for tests and tools.
//
// Sessions and sender keys are kept as their serialized JSON bytes, as the
// device store keeps them, so every load reads a record back from its
// stored form. With `cache_records` the store instead keeps the objects it
// is given and hands the same objects out again, as a per-request cache
// does. Identities are trusted on first use: a different key for a known
// address is untrusted until the address is forgotten.
//
// Thread-safe: one mutex guards every map.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signal/serialize/serializer.h"
#include "signal/state/store/store.h"

namespace signal_protocol::state::store {

class MemoryStore final : public SignalProtocol {
 public:
  MemoryStore(identity::KeyPair identity, uint32_t registration_id,
              std::shared_ptr<const serialize::Serializer> serializer, bool cache_records = false);

  identity::KeyPair GetIdentityKeyPair() override;
  uint32_t GetLocalRegistrationID() override;
  kit::Result<bool> IsTrustedIdentity(const kit::Context& ctx, const protocol::SignalAddress& address,
                                      const identity::Key& identity_key) override;
  kit::Error SaveIdentity(const kit::Context& ctx, const protocol::SignalAddress& address,
                          const identity::Key& identity_key) override;

  kit::Result<bool> ContainsPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Result<std::shared_ptr<record::PreKey>> LoadPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Error RemovePreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Error StorePreKey(const kit::Context& ctx, uint32_t id, std::shared_ptr<record::PreKey> record) override;

  kit::Result<bool> ContainsSession(const kit::Context& ctx, const protocol::SignalAddress& address) override;
  kit::Error DeleteAllSessions(const kit::Context& ctx) override;
  kit::Error DeleteSession(const kit::Context& ctx, const protocol::SignalAddress& address) override;
  kit::Result<std::vector<uint32_t>> GetSubDeviceSessions(const kit::Context& ctx, const std::string& name) override;
  kit::Result<std::shared_ptr<record::Session>> LoadSession(const kit::Context& ctx,
                                                            const protocol::SignalAddress& address) override;
  kit::Error StoreSession(const kit::Context& ctx, const protocol::SignalAddress& address,
                          std::shared_ptr<record::Session> record) override;

  kit::Result<bool> ContainsSignedPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Result<std::shared_ptr<record::SignedPreKey>> LoadSignedPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Result<std::vector<std::shared_ptr<record::SignedPreKey>>> LoadSignedPreKeys(const kit::Context& ctx) override;
  kit::Error RemoveSignedPreKey(const kit::Context& ctx, uint32_t id) override;
  kit::Error StoreSignedPreKey(const kit::Context& ctx, uint32_t id,
                               std::shared_ptr<record::SignedPreKey> record) override;

  kit::Result<std::shared_ptr<groups::state::record::SenderKey>> LoadSenderKey(
      const kit::Context& ctx, const protocol::SenderKeyName& name) override;
  kit::Error StoreSenderKey(const kit::Context& ctx, const protocol::SenderKeyName& name,
                            std::shared_ptr<groups::state::record::SenderKey> record) override;

  // Test helpers.
  // The stored bytes of a session or sender key ("" when none).
  std::string SessionBytes(const protocol::SignalAddress& address);
  std::string SenderKeyBytes(const protocol::SenderKeyName& name);
  void SetSessionBytes(const protocol::SignalAddress& address, std::string bytes);
  void ForgetIdentity(const protocol::SignalAddress& address);
  void SetIdentityKeyPair(identity::KeyPair identity);
  // Makes the next store of a session or sender key fail with `err`.
  void FailNextStore(kit::Error err);
  // Makes the next store of a session throw (as a caller's store might,
  // running out of memory): std::runtime_error with `what`.
  void ThrowOnNextStore(std::string what);
  size_t StoreCount();
  // The other calls a test can make fail once.
  enum class Call { kContainsSession, kLoadSession, kIsTrustedIdentity, kSaveIdentity };
  // Makes the next `call` fail with `err`.
  void FailNext(Call call, kit::Error err);
  // Makes the next LoadSession hand out no record, and no error either.
  void LoadNilNext();

 private:
  static std::string SenderKeyKey(const protocol::SenderKeyName& name);
  kit::Error TakeFailure();
  kit::Error TakeFailure(Call call);

  std::mutex mu_;
  identity::KeyPair identity_;
  uint32_t registration_id_;
  std::shared_ptr<const serialize::Serializer> serializer_;
  bool cache_records_;
  std::map<std::string, std::string> identities_;  // address text -> 33-byte key
  std::map<uint32_t, std::shared_ptr<record::PreKey>> pre_keys_;
  std::map<uint32_t, std::shared_ptr<record::SignedPreKey>> signed_pre_keys_;
  std::map<std::string, std::string> sessions_;
  std::map<std::string, std::shared_ptr<record::Session>> cached_sessions_;
  std::map<std::string, std::string> sender_keys_;
  std::map<std::string, std::shared_ptr<groups::state::record::SenderKey>> cached_sender_keys_;
  kit::Error fail_next_store_;
  std::optional<std::string> throw_next_store_;
  size_t stores_ = 0;
  std::map<Call, kit::Error> fail_next_;
  bool load_nil_next_ = false;
};

}  // namespace signal_protocol::state::store
