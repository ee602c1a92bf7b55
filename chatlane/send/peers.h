// What the send area uses of the client beside core::Services: the core's
// send of a message node and the wait for its ack (not on core::Services
// yet). The Client answers it (send::ClientSendPeers, client_send.cpp);
// tests and benchmarks of the components give their own.
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/core/request.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/result.h"

namespace chatlane::send {

class Peers {
 public:
  virtual ~Peers() = default;

  // ---- The core: a message node and its ack.
  // Sends one node and returns the encoded bytes (for a resend).
  virtual kit::Result<std::string> SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) = 0;
  // The reply slot of an ack (by message ID), its removal, the wait for it
  // (ErrIQTimedOut after `timeout` when above 0) and the resend of a frame
  // after a disconnect.
  virtual std::shared_ptr<ResponseSlot> WaitResponse(const std::string& id) = 0;
  virtual void CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) = 0;
  virtual kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                            kit::Duration timeout) = 0;
  virtual kit::Result<NodePtr> RetryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                          const NodePtr& disconnect_node, kit::Duration timeout,
                                          const std::string& data) = 0;
};

}  // namespace chatlane::send
