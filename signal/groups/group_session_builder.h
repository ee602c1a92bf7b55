// The group session builder: creates our own sender key for a group and
// takes in the distribution messages of other senders.
//
// Every random input (signing key pair, key ID, chain key) is drawn from the
// builder's random source in that order. No locks: operations on one
// sender-key name must not overlap (callers run them one at a time).
#pragma once

#include <memory>

#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"
#include "signal/groups/state/store/sender_key_store.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_address.h"
#include "signal/serialize/serializer.h"

namespace signal_protocol::groups {

class SessionBuilder {
 public:
  SessionBuilder(std::shared_ptr<state::store::SenderKey> store,
                 std::shared_ptr<const serialize::Serializer> serializer,
                 std::shared_ptr<kit::RandomSource> rand = nullptr);

  // Our distribution message for `name`, creating our sender key when the
  // stored record is empty. An existing record is neither changed nor stored.
  kit::Result<protocol::SenderKeyDistributionMessage> Create(const kit::Context& ctx,
                                                             const protocol::SenderKeyName& name);
  // Adds a state for a received distribution message and stores the record.
  kit::Error Process(const kit::Context& ctx, const protocol::SenderKeyName& name,
                     const protocol::SenderKeyDistributionMessage& message);

  const std::shared_ptr<const serialize::Serializer>& Serializer() const { return serializer_; }
  kit::RandomSource& Random() const { return *rand_; }

 private:
  std::shared_ptr<state::store::SenderKey> store_;
  std::shared_ptr<const serialize::Serializer> serializer_;
  std::shared_ptr<kit::RandomSource> rand_;
};

std::shared_ptr<SessionBuilder> NewGroupSessionBuilder(std::shared_ptr<state::store::SenderKey> store,
                                                       std::shared_ptr<const serialize::Serializer> serializer,
                                                       std::shared_ptr<kit::RandomSource> rand = nullptr);

}  // namespace signal_protocol::groups
