// The stored forms of session records, states, chains, pending items and
// pre-key records: plain values that the JSON serializers write and read.
// Byte fields that may be absent are optional (absent is written as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signal/keys/chain/chain_key.h"
#include "signal/keys/message/message_keys.h"
#include "signal/protocol/ciphertext_message.h"
#include "signal/util/optional/uint32.h"

namespace signal_protocol::state::record {

struct ChainStructure {
  std::optional<std::string> SenderRatchetKeyPublic;
  std::optional<std::string> SenderRatchetKeyPrivate;  // null for a receiver chain
  std::optional<keys::chain::KeyStructure> ChainKey;
  std::vector<keys::message::KeysStructure> MessageKeys;
};

struct PendingPreKeyStructure {
  std::optional<optional::Uint32> PreKeyID;
  uint32_t SignedPreKeyID = 0;
  std::optional<std::string> BaseKey;
};

// All six keys are 32 raw bytes, public keys without the type byte.
struct PendingKeyExchangeStructure {
  uint32_t Sequence = 0;
  std::optional<std::string> LocalBaseKeyPublic;
  std::optional<std::string> LocalBaseKeyPrivate;
  std::optional<std::string> LocalRatchetKeyPublic;
  std::optional<std::string> LocalRatchetKeyPrivate;
  std::optional<std::string> LocalIdentityKeyPublic;
  std::optional<std::string> LocalIdentityKeyPrivate;
};

struct StateStructure {
  std::optional<std::string> LocalIdentityPublic;
  uint32_t LocalRegistrationID = 0;
  bool NeedsRefresh = false;
  std::optional<PendingKeyExchangeStructure> PendingKeyExchange;
  std::optional<PendingPreKeyStructure> PendingPreKey;
  uint32_t PreviousCounter = 0;
  std::vector<ChainStructure> ReceiverChains;
  std::optional<std::string> RemoteIdentityPublic;
  uint32_t RemoteRegistrationID = 0;
  std::optional<std::string> RootKey;
  std::optional<std::string> SenderBaseKey;
  std::optional<ChainStructure> SenderChain;
  int SessionVersion = 0;
};

struct SessionStructure {
  std::optional<StateStructure> SessionState;
  std::vector<StateStructure> PreviousStates;
};

struct PreKeyStructure {
  uint32_t ID = 0;
  std::optional<std::string> PublicKey;
  std::optional<std::string> PrivateKey;
};

struct SignedPreKeyStructure {
  uint32_t ID = 0;
  std::optional<std::string> PublicKey;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> Signature;
  int64_t Timestamp = 0;
};

using SessionSerializer = protocol::StructureSerializer<SessionStructure>;
using StateSerializer = protocol::StructureSerializer<StateStructure>;
using PreKeySerializer = protocol::StructureSerializer<PreKeyStructure>;
using SignedPreKeySerializer = protocol::StructureSerializer<SignedPreKeyStructure>;

}  // namespace signal_protocol::state::record
