// The stores through which the engine reaches identities, pre-keys, signed
// pre-keys and session records; SignalProtocol is all of them together with
// the group sender-key store. The linked device implements them.
//
// What the engine relies on: LoadSession gives a fresh record (never null)
// when nothing is stored; LoadPreKey and LoadSignedPreKey give null, without
// an error, for a missing key; IsTrustedIdentity decides trust on its own;
// StoreSession keeps the record for the next LoadSession.
//
// The engine changes a loaded session record in place and stores that same
// object after a success; an operation that fails (a store that fails
// included) leaves the record exactly as it was loaded. So a store may cache
// the objects it hands out and is given. Other records handed to or received
// from a store are never changed by the engine afterwards. Implementations decide their own thread safety;
// the engine calls them from the caller's task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/context.h"
#include "kit/result.h"
#include "signal/groups/state/store/sender_key_store.h"
#include "signal/keys/identity/identity.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/record/prekey_record.h"
#include "signal/state/record/session.h"

namespace signal_protocol::state::store {

class IdentityKey {
 public:
  virtual ~IdentityKey() = default;
  virtual identity::KeyPair GetIdentityKeyPair() = 0;
  virtual uint32_t GetLocalRegistrationID() = 0;
  virtual kit::Result<bool> IsTrustedIdentity(const kit::Context& ctx, const protocol::SignalAddress& address,
                                              const identity::Key& identity_key) = 0;
  virtual kit::Error SaveIdentity(const kit::Context& ctx, const protocol::SignalAddress& address,
                                  const identity::Key& identity_key) = 0;
};

class PreKey {
 public:
  virtual ~PreKey() = default;
  virtual kit::Result<bool> ContainsPreKey(const kit::Context& ctx, uint32_t id) = 0;
  // Null when there is no such key.
  virtual kit::Result<std::shared_ptr<record::PreKey>> LoadPreKey(const kit::Context& ctx, uint32_t id) = 0;
  virtual kit::Error RemovePreKey(const kit::Context& ctx, uint32_t id) = 0;
  virtual kit::Error StorePreKey(const kit::Context& ctx, uint32_t id, std::shared_ptr<record::PreKey> record) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual kit::Result<bool> ContainsSession(const kit::Context& ctx, const protocol::SignalAddress& address) = 0;
  virtual kit::Error DeleteAllSessions(const kit::Context& ctx) = 0;
  virtual kit::Error DeleteSession(const kit::Context& ctx, const protocol::SignalAddress& address) = 0;
  virtual kit::Result<std::vector<uint32_t>> GetSubDeviceSessions(const kit::Context& ctx, const std::string& name) = 0;
  // A fresh record when nothing is stored.
  virtual kit::Result<std::shared_ptr<record::Session>> LoadSession(const kit::Context& ctx,
                                                                    const protocol::SignalAddress& address) = 0;
  virtual kit::Error StoreSession(const kit::Context& ctx, const protocol::SignalAddress& address,
                                  std::shared_ptr<record::Session> record) = 0;
};

class SignedPreKey {
 public:
  virtual ~SignedPreKey() = default;
  virtual kit::Result<bool> ContainsSignedPreKey(const kit::Context& ctx, uint32_t id) = 0;
  // Null when there is no such key.
  virtual kit::Result<std::shared_ptr<record::SignedPreKey>> LoadSignedPreKey(const kit::Context& ctx, uint32_t id) = 0;
  virtual kit::Result<std::vector<std::shared_ptr<record::SignedPreKey>>> LoadSignedPreKeys(
      const kit::Context& ctx) = 0;
  virtual kit::Error RemoveSignedPreKey(const kit::Context& ctx, uint32_t id) = 0;
  virtual kit::Error StoreSignedPreKey(const kit::Context& ctx, uint32_t id,
                                       std::shared_ptr<record::SignedPreKey> record) = 0;
};

class SignalProtocol : public IdentityKey,
                       public PreKey,
                       public Session,
                       public SignedPreKey,
                       public groups::state::store::SenderKey {};

}  // namespace signal_protocol::state::store
