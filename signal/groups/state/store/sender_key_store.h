// The store through which the group engine reaches sender-key records.
//
// LoadSenderKey must give a record (an empty one when nothing is stored);
// StoreSenderKey keeps it so that the next load gives the same content. The
// engine never changes a record after handing it to the store or receiving
// it from the store. Implementations decide their own thread safety; the
// engine calls them from the caller's task.
#pragma once

#include <memory>

#include "kit/context.h"
#include "kit/result.h"
#include "signal/groups/state/record/sender_key.h"
#include "signal/protocol/signal_address.h"

namespace signal_protocol::groups::state::store {

class SenderKey {
 public:
  virtual ~SenderKey() = default;
  virtual kit::Result<std::shared_ptr<record::SenderKey>> LoadSenderKey(const kit::Context& ctx,
                                                                        const protocol::SenderKeyName& name) = 0;
  virtual kit::Error StoreSenderKey(const kit::Context& ctx, const protocol::SenderKeyName& name,
                                    std::shared_ptr<record::SenderKey> record) = 0;
};

}  // namespace signal_protocol::groups::state::store
