// Session building: starting a one-to-one session from a peer's pre-key
// bundle (we send first) or from a received pre-key message (the peer sent
// first), with the X3DH key agreement.
//
// A Builder belongs to one remote device. Every random input (our base key
// and first ratchet key) is drawn from the builder's random source, so a
// test can replay a session from recorded bytes. No locks: callers keep two
// tasks from working on one address's record at once.
#pragma once

#include <memory>

#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/protocol/signal_address.h"
#include "signal/protocol/signal_message.h"
#include "signal/serialize/serializer.h"
#include "signal/state/record/session.h"
#include "signal/state/store/store.h"

namespace signal_protocol::session {

class Builder {
 public:
  Builder(std::shared_ptr<state::store::Session> session_store, std::shared_ptr<state::store::PreKey> pre_key_store,
          std::shared_ptr<state::store::SignedPreKey> signed_pre_key_store,
          std::shared_ptr<state::store::IdentityKey> identity_key_store, protocol::SignalAddress remote_address,
          std::shared_ptr<const serialize::Serializer> serializer, std::shared_ptr<kit::RandomSource> rand = nullptr);

  // Starts an outgoing session from `bundle` and stores it. A stored earlier
  // session is archived. Nothing is stored on failure before the store step.
  kit::Error ProcessBundle(const kit::Context& ctx, const keys::prekey::Bundle& bundle);

  // Fills `record` from a received pre-key message (unless that session is
  // in it already), saves the peer's identity, and returns the one-time
  // pre-key ID to remove (empty when none). Does not store the record.
  kit::Result<optional::Uint32> Process(const kit::Context& ctx, state::record::Session& record,
                                        const protocol::PreKeySignalMessage& message);
  // Process without saving the identity: the session cipher saves it only
  // after the message decrypted.
  kit::Result<optional::Uint32> ProcessWithoutSavingIdentity(const kit::Context& ctx, state::record::Session& record,
                                                             const protocol::PreKeySignalMessage& message);

  const std::shared_ptr<state::store::Session>& SessionStore() const { return session_store_; }
  const std::shared_ptr<state::store::PreKey>& PreKeyStore() const { return pre_key_store_; }
  const std::shared_ptr<state::store::IdentityKey>& IdentityKeyStore() const { return identity_key_store_; }
  const protocol::SignalAddress& RemoteAddress() const { return remote_address_; }
  const std::shared_ptr<const serialize::Serializer>& Serializer() const { return serializer_; }
  kit::RandomSource& Random() const { return *rand_; }

 private:
  kit::Result<optional::Uint32> processV3(const kit::Context& ctx, state::record::Session& record,
                                          const protocol::PreKeySignalMessage& message);

  std::shared_ptr<state::store::Session> session_store_;
  std::shared_ptr<state::store::PreKey> pre_key_store_;
  std::shared_ptr<state::store::SignedPreKey> signed_pre_key_store_;
  std::shared_ptr<state::store::IdentityKey> identity_key_store_;
  protocol::SignalAddress remote_address_;
  std::shared_ptr<const serialize::Serializer> serializer_;
  std::shared_ptr<kit::RandomSource> rand_;
};

// A builder whose four stores are all `store`.
std::shared_ptr<Builder> NewBuilderFromSignal(std::shared_ptr<state::store::SignalProtocol> store,
                                              protocol::SignalAddress remote_address,
                                              std::shared_ptr<const serialize::Serializer> serializer,
                                              std::shared_ptr<kit::RandomSource> rand = nullptr);

}  // namespace signal_protocol::session
