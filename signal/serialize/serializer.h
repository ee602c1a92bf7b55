// The serializer set: one serializer for each wire message and each stored
// record. NewProtoBufSerializer gives the set the system uses (protocol
// buffers for wire messages, JSON for records); the device store builds it
// once and every user of the engine passes it. Immutable; share freely.
#pragma once

#include <memory>

#include "signal/groups/state/record/sender_key.h"
#include "signal/protocol/ciphertext_message.h"
#include "signal/state/record/structures.h"

namespace signal_protocol::serialize {

struct Serializer {
  std::shared_ptr<const groups::state::record::SenderKeySerializer> SenderKeyRecord;
  std::shared_ptr<const groups::state::record::SenderKeyStateSerializer> SenderKeyState;
  std::shared_ptr<const protocol::SignalMessageSerializer> SignalMessage;
  std::shared_ptr<const protocol::PreKeySignalMessageSerializer> PreKeySignalMessage;
  std::shared_ptr<const protocol::SenderKeyMessageSerializer> SenderKeyMessage;
  std::shared_ptr<const protocol::SenderKeyDistributionMessageSerializer> SenderKeyDistributionMessage;
  std::shared_ptr<const state::record::SignedPreKeySerializer> SignedPreKeyRecord;
  std::shared_ptr<const state::record::PreKeySerializer> PreKeyRecord;
  std::shared_ptr<const state::record::StateSerializer> State;
  std::shared_ptr<const state::record::SessionSerializer> Session;
};

// An empty set.
std::shared_ptr<Serializer> NewSerializer();
// Protocol buffers for the four messages, JSON for the six records.
std::shared_ptr<const Serializer> NewProtoBufSerializer();

}  // namespace signal_protocol::serialize
