// Sender-key records: per group and sender device, up to 5 states (newest
// first), each a sender's chain key, signing key and up to 2000 skipped
// message keys. Limits are enforced when an item is added, by dropping
// exactly the oldest one.
//
// States are held through shared pointers and a copy of a record shares
// them; the engine changes a copy of a state and puts it into a copy of the
// record, so a loaded record never changes. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/groups/ratchet/sender_chain_key.h"
#include "signal/protocol/ciphertext_message.h"
#include "signal/util/cow/cow_vector.h"

namespace signal_protocol::groups::state::record {

inline constexpr size_t kMaxMessageKeys = 2000;
inline constexpr size_t kMaxStates = 5;

struct SenderMessageKeyStructure {
  uint32_t Iteration = 0;
  std::optional<std::string> IV;
  std::optional<std::string> CipherKey;
  std::optional<std::string> Seed;
};

struct SenderChainKeyStructure {
  uint32_t Iteration = 0;
  std::optional<std::string> ChainKey;
};

struct SenderKeyStateStructure {
  std::vector<SenderMessageKeyStructure> Keys;
  uint32_t KeyID = 0;
  std::optional<SenderChainKeyStructure> SenderChainKey;
  std::optional<std::string> SigningKeyPrivate;
  std::optional<std::string> SigningKeyPublic;
};

struct SenderKeyStructure {
  std::vector<SenderKeyStateStructure> SenderKeyStates;
};

using SenderKeySerializer = protocol::StructureSerializer<SenderKeyStructure>;
using SenderKeyStateSerializer = protocol::StructureSerializer<SenderKeyStateStructure>;

class SenderKeyState {
 public:
  SenderKeyState(uint32_t key_id, ratchet::SenderChainKey chain_key, ecc::ECKeyPair signing_key,
                 std::shared_ptr<const SenderKeyStateSerializer> serializer)
      : key_id_(key_id),
        sender_chain_key_(std::move(chain_key)),
        signing_key_pair_(std::move(signing_key)),
        serializer_(std::move(serializer)) {}

  uint32_t KeyID() const { return key_id_; }
  const ratchet::SenderChainKey& SenderChainKey() const { return sender_chain_key_; }
  void SetSenderChainKey(ratchet::SenderChainKey key) { sender_chain_key_ = std::move(key); }
  const ecc::ECKeyPair& SigningKey() const { return signing_key_pair_; }
  const std::vector<ratchet::SenderMessageKey>& Keys() const { return keys_.get(); }

  void AddSenderMessageKey(ratchet::SenderMessageKey key);
  bool HasSenderMessageKey(uint32_t iteration) const;
  std::optional<ratchet::SenderMessageKey> RemoveSenderMessageKey(uint32_t iteration);

  SenderKeyStateStructure Structure() const;
  std::string Serialize() const { return serializer_ ? serializer_->Serialize(Structure()) : std::string(); }

 private:
  friend kit::Result<SenderKeyState> NewSenderKeyStateFromStructure(const SenderKeyStateStructure&,
                                                                    std::shared_ptr<const SenderKeyStateSerializer>);
  // Copies share the skipped keys until one of them changes its list.
  cow::CowVector<ratchet::SenderMessageKey> keys_;
  uint32_t key_id_ = 0;
  ratchet::SenderChainKey sender_chain_key_;
  ecc::ECKeyPair signing_key_pair_;
  std::shared_ptr<const SenderKeyStateSerializer> serializer_;
};

SenderKeyState NewSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key, ecc::ECKeyPair signing_key,
                                 std::shared_ptr<const SenderKeyStateSerializer> serializer);
SenderKeyState NewSenderKeyStateFromPublicKey(uint32_t key_id, uint32_t iteration, std::string chain_key,
                                              ecc::ECPublicKeyPtr signing_key,
                                              std::shared_ptr<const SenderKeyStateSerializer> serializer);
kit::Result<SenderKeyState> NewSenderKeyStateFromStructure(const SenderKeyStateStructure& s,
                                                           std::shared_ptr<const SenderKeyStateSerializer> serializer);

class SenderKey {
 public:
  SenderKey(std::shared_ptr<const SenderKeySerializer> serializer,
            std::shared_ptr<const SenderKeyStateSerializer> state_serializer)
      : serializer_(std::move(serializer)), state_serializer_(std::move(state_serializer)) {}

  bool IsEmpty() const { return states_.empty(); }
  const std::vector<std::shared_ptr<SenderKeyState>>& States() const { return states_; }
  // The newest state.
  kit::Result<std::shared_ptr<SenderKeyState>> GetSenderKeyState() const;
  // The newest state with `key_id`.
  kit::Result<std::shared_ptr<SenderKeyState>> GetSenderKeyStateByID(uint32_t key_id) const;
  std::optional<size_t> IndexOfKeyID(uint32_t key_id) const;
  // A peer's state (public signing key only) in front; at most 5 kept.
  void AddSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key, ecc::ECPublicKeyPtr signing_key);
  // Our own state, replacing every other.
  void SetSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key, ecc::ECKeyPair signing_key);
  // Replaces state `index` with `state`.
  void ReplaceState(size_t index, std::shared_ptr<SenderKeyState> state);

  SenderKeyStructure Structure() const;
  std::string Serialize() const;

 private:
  friend kit::Result<std::shared_ptr<SenderKey>> NewSenderKeyFromBytes(std::string_view,
                                                                       std::shared_ptr<const SenderKeySerializer>,
                                                                       std::shared_ptr<const SenderKeyStateSerializer>);
  std::vector<std::shared_ptr<SenderKeyState>> states_;
  std::shared_ptr<const SenderKeySerializer> serializer_;
  std::shared_ptr<const SenderKeyStateSerializer> state_serializer_;
};

std::shared_ptr<SenderKey> NewSenderKey(std::shared_ptr<const SenderKeySerializer> serializer,
                                        std::shared_ptr<const SenderKeyStateSerializer> state_serializer);
kit::Result<std::shared_ptr<SenderKey>> NewSenderKeyFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeySerializer> serializer,
    std::shared_ptr<const SenderKeyStateSerializer> state_serializer);

}  // namespace signal_protocol::groups::state::record
