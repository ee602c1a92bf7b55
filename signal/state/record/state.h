// One double-ratchet session with one remote device (State), its chains and
// its pending items.
//
// Limits: at most 5 receiver chains per state and 2000 skipped message keys
// per receiver chain, each enforced when an item is added by dropping
// exactly the oldest one.
//
// A State is a plain, copyable value; it is changed in place (the chain
// keys too, through the Mutable accessors) and is not safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/keys/chain/chain_key.h"
#include "signal/keys/identity/identity.h"
#include "signal/keys/message/message_keys.h"
#include "signal/keys/root/root_key.h"
#include "signal/keys/session/derived_keys.h"
#include "signal/state/record/structures.h"
#include "signal/util/cow/cow_vector.h"
#include "signal/util/optional/uint32.h"

namespace signal_protocol::state::record {

inline constexpr size_t kMaxReceiverChains = 5;
inline constexpr size_t kMaxMessageKeys = 2000;

class Chain {
 public:
  Chain() = default;
  Chain(ecc::ECKeyPair sender_ratchet_key_pair, keys::chain::Key chain_key,
        std::vector<keys::message::Keys> message_keys)
      : sender_ratchet_key_pair_(std::move(sender_ratchet_key_pair)),
        chain_key_(std::move(chain_key)),
        message_keys_(std::move(message_keys)) {}
  // Copies share the skipped keys until one of them changes its list.

  const ecc::ECKeyPair& SenderRatchetKeyPair() const { return sender_ratchet_key_pair_; }
  const keys::chain::Key& ChainKey() const { return chain_key_; }
  void SetChainKey(keys::chain::Key key) { chain_key_ = std::move(key); }
  keys::chain::Key& MutableChainKey() { return chain_key_; }
  const std::vector<keys::message::Keys>& MessageKeys() const { return message_keys_.get(); }
  std::vector<keys::message::Keys>& MutableMessageKeys() { return message_keys_.mut(); }
  void AddMessageKeys(keys::message::Keys keys) { message_keys_.mut().push_back(std::move(keys)); }
  void PopFirstMessageKeys() {
    if (!MessageKeys().empty()) message_keys_.mut().erase(message_keys_.mut().begin());
  }

  ChainStructure Structure() const;

 private:
  ecc::ECKeyPair sender_ratchet_key_pair_;
  keys::chain::Key chain_key_;
  cow::CowVector<keys::message::Keys> message_keys_;
};

inline Chain NewChain(ecc::ECKeyPair pair, keys::chain::Key chain_key, std::vector<keys::message::Keys> keys) {
  return Chain(std::move(pair), std::move(chain_key), std::move(keys));
}
kit::Result<Chain> NewChainFromStructure(const ChainStructure& s);

struct PendingPreKey {
  std::optional<optional::Uint32> preKeyID;  // absent: written as null
  uint32_t signedPreKeyID = 0;
  ecc::ECPublicKeyPtr baseKey;
};

inline PendingPreKey NewPendingPreKey(std::optional<optional::Uint32> pre_key_id, uint32_t signed_pre_key_id,
                                      ecc::ECPublicKeyPtr base_key) {
  return PendingPreKey{pre_key_id, signed_pre_key_id, std::move(base_key)};
}

struct UnackPreKeyMessageItems {
  optional::Uint32 preKeyID;
  uint32_t signedPreKeyID = 0;
  ecc::ECPublicKeyPtr baseKey;
  const optional::Uint32& PreKeyID() const { return preKeyID; }
  uint32_t SignedPreKeyID() const { return signedPreKeyID; }
  const ecc::ECPublicKeyPtr& BaseKey() const { return baseKey; }
};

struct PendingKeyExchange {
  uint32_t sequence = 0;
  ecc::ECKeyPair localBaseKeyPair;
  ecc::ECKeyPair localRatchetKeyPair;
  identity::KeyPair localIdentityKeyPair;
};

class State {
 public:
  State() = default;
  explicit State(std::shared_ptr<const StateSerializer> serializer) : serializer_(std::move(serializer)) {}

  int Version() const { return session_version_; }
  void SetVersion(int v) { session_version_ = v; }
  const identity::Key& LocalIdentityKey() const { return local_identity_public_; }
  void SetLocalIdentityKey(identity::Key k) { local_identity_public_ = std::move(k); }
  const identity::Key& RemoteIdentityKey() const { return remote_identity_public_; }
  void SetRemoteIdentityKey(identity::Key k) { remote_identity_public_ = std::move(k); }
  uint32_t LocalRegistrationID() const { return local_registration_id_; }
  void SetLocalRegistrationID(uint32_t id) { local_registration_id_ = id; }
  uint32_t RemoteRegistrationID() const { return remote_registration_id_; }
  void SetRemoteRegistrationID(uint32_t id) { remote_registration_id_ = id; }
  const keys::root::Key& RootKey() const { return root_key_; }
  void SetRootKey(keys::root::Key k) { root_key_ = std::move(k); }
  const ecc::ECPublicKeyPtr& SenderBaseKey() const { return sender_base_key_; }
  void SetSenderBaseKey(ecc::ECPublicKeyPtr k) { sender_base_key_ = std::move(k); }
  uint32_t PreviousCounter() const { return previous_counter_; }
  void SetPreviousCounter(uint32_t c) { previous_counter_ = c; }
  bool NeedsRefresh() const { return needs_refresh_; }

  bool HasSenderChain() const { return sender_chain_.has_value(); }
  // The sender chain itself, null without one.
  const Chain* SenderChain() const { return sender_chain_ ? &*sender_chain_ : nullptr; }
  void SetSenderChain(ecc::ECKeyPair pair, keys::chain::Key chain_key);
  ecc::ECPublicKeyPtr SenderRatchetKey() const;
  ecc::ECKeyPair SenderRatchetKeyPair() const;
  // A copy of the sender chain's key (an empty key without a sender chain).
  keys::chain::Key SenderChainKey() const;
  void SetSenderChainKey(keys::chain::Key key);
  // The sender chain's key itself, to step in place; null without a sender
  // chain.
  keys::chain::Key* MutableSenderChainKey() { return sender_chain_ ? &sender_chain_->MutableChainKey() : nullptr; }

  bool HasReceiverChain(const ecc::ECPublicKeyable& their_key) const {
    return ReceiverChainIndex(their_key).has_value();
  }
  // The first receiver chain, oldest first, for the key's 32 raw bytes.
  std::optional<size_t> ReceiverChainIndex(const ecc::ECPublicKeyable& their_key) const;
  std::optional<keys::chain::Key> ReceiverChainKey(const ecc::ECPublicKeyable& their_key) const;
  void SetReceiverChainKey(const ecc::ECPublicKeyable& their_key, keys::chain::Key key);
  // Receiver chain `index`'s key itself, to step in place; null without
  // such a chain.
  keys::chain::Key* MutableReceiverChainKey(size_t index) {
    return index < receiver_chains_.size() ? &receiver_chains_[index].MutableChainKey() : nullptr;
  }
  void AddReceiverChain(ecc::ECPublicKeyPtr their_key, keys::chain::Key key);
  const std::vector<Chain>& ReceiverChains() const { return receiver_chains_; }

  bool HasMessageKeys(const ecc::ECPublicKeyable& their_key, uint32_t counter) const;
  std::optional<keys::message::Keys> RemoveMessageKeys(const ecc::ECPublicKeyable& their_key, uint32_t counter);
  void SetMessageKeys(const ecc::ECPublicKeyable& their_key, keys::message::Keys keys);

  void SetUnacknowledgedPreKeyMessage(std::optional<optional::Uint32> pre_key_id, uint32_t signed_pre_key_id,
                                      ecc::ECPublicKeyPtr base_key);
  bool HasUnacknowledgedPreKeyMessage() const { return pending_pre_key_.has_value(); }
  void ClearUnackPreKeyMessage() { pending_pre_key_.reset(); }
  kit::Result<UnackPreKeyMessageItems> GetUnackPreKeyMessageItems() const;
  const std::optional<PendingPreKey>& PendingPreKeyItem() const { return pending_pre_key_; }

  const std::shared_ptr<const StateSerializer>& Serializer() const { return serializer_; }
  StateStructure Structure() const;
  // The state alone through its serializer.
  std::string Serialize() const;

 private:
  friend kit::Result<State> NewStateFromStructure(const StateStructure&, std::shared_ptr<const StateSerializer>);

  identity::Key local_identity_public_;
  uint32_t local_registration_id_ = 0;
  bool needs_refresh_ = false;
  std::optional<PendingKeyExchange> pending_key_exchange_;
  std::optional<PendingPreKey> pending_pre_key_;
  uint32_t previous_counter_ = 0;
  std::vector<Chain> receiver_chains_;
  identity::Key remote_identity_public_;
  uint32_t remote_registration_id_ = 0;
  keys::root::Key root_key_;
  ecc::ECPublicKeyPtr sender_base_key_;
  std::optional<Chain> sender_chain_;
  std::shared_ptr<const StateSerializer> serializer_;
  int session_version_ = 0;
};

kit::Result<State> NewStateFromStructure(const StateStructure& s, std::shared_ptr<const StateSerializer> serializer);

}  // namespace signal_protocol::state::record
