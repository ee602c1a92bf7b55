// core::Services: what the client core offers the areas above it.
//
// An area's components (the query area's privacy settings and contact
// tokens, for one) are built with a `core::Services&` and the peer
// components they use, and reach the connection, the requests, the event
// handlers, the client's tasks, its clock, store and logger through it
// alone. Each service has one spelling here; an area that needs something
// the core does not offer asks a peer component, passed to it explicitly.
//
// The object behind it lives as long as the client, and so outlives every
// component built with it and every task it starts.
//
// Thread safety: every call may be made from any task, also from a stanza
// handler or an event handler while it runs. Which calls may block, and on
// what, is written beside each; none is made with a lock of the core held,
// so an area may call them under its own locks, with two exceptions: a
// call whose note says it waits on the network (SendIQ) must not be made
// holding a lock another task of the client needs meanwhile, and the two
// dispatches (DispatchEvent, DispatchEventWithReceipt) run the
// application's handlers, which may block or call back into the client, so
// they are never made holding a lock of the client; see
// chatlane/client/concurrency.md.
//
// Library: chatlane_core (chatlane/core/).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/core/event_handlers.h"
#include "chatlane/core/request.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/random.h"
#include "kit/result.h"

namespace chatlane::core {

class Services {
 public:
  virtual ~Services() = default;

  // ---- Sending. Both wait for the frame's write on the current
  // connection (or for ctx); neither takes a lock an area holds.

  // Encodes `node` and sends it on the current connection.
  // ErrWebsocketNotConnected without one.
  virtual kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) = 0;
  // Sends an info query ("iq"; its ID made when empty) and waits for its
  // reply: up to query.Timeout (default kDefaultRequestTimeout) on the
  // client's clock, or ctx. A disconnect in between resends it once after
  // the next login (within kRetryReconnectWait) unless query.NoRetry or the
  // disconnect looks like an authentication failure. The
  // reply of type "result"; an IQError (with the reply as RawNode) for any
  // other reply. Blocks on the network: do not call it holding a lock that
  // the stanza handlers need.
  virtual kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) = 0;

  // ---- Requests: the steps of SendIQ, for an area that sends a stanza of
  // its own and waits for its reply or ack (a message send waits for the
  // ack of its message ID). None takes a lock an area holds; the waits
  // block on the network as SendIQ does.

  // A new request ID, from the counter of the info queries' own IDs.
  virtual std::string generateRequestID() = 0;
  // Encodes `node` and sends it on the current connection as SendNode
  // does; returns the encoded frame, for an identical resend (retryFrame).
  virtual kit::Result<std::string> sendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) = 0;
  // Registers a waiter for the reply (or ack) with `id` and returns its
  // slot; the frame path puts the reply in it, a disconnect the node that
  // ended the connection.
  virtual std::shared_ptr<ResponseSlot> waitResponse(const std::string& id) = 0;
  // Drops the waiter `slot` of `id` (a reply after it is dropped too).
  virtual void cancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) = 0;
  // Waits for `slot`'s node, the end of ctx (its error) or `timeout` on
  // the client's clock (none when <= 0; ErrIQTimedOut). A slot closed
  // without a reply gives the stream-end node, as a disconnect does.
  virtual kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                            kit::Duration timeout) = 0;
  // Resends the frame `data` of request `id` (a `req_type` for the logs)
  // that `disconnect_node` interrupted, once the client is logged in again
  // (within kRetryReconnectWait), and waits up to `timeout` for its reply.
  // A disconnect that looks like an authentication failure, no login in
  // time or a second disconnect fail it (a disconnected error).
  virtual kit::Result<NodePtr> retryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                          const NodePtr& disconnect_node, kit::Duration timeout,
                                          const std::string& data) = 0;
  // Sends an info query (its ID made when empty) and returns its reply
  // slot without waiting; WaitForReply waits for it.
  virtual kit::Result<std::shared_ptr<ResponseSlot>> sendIQAsync(const kit::Context& ctx, InfoQuery query) = 0;

  // ---- Events.

  // Delivers `evt` to the application's handlers in registration order, on
  // the calling task; runs as long as they do. ErrEventHandlerFailed when
  // one reported failure or threw (logged); the handlers after it are
  // skipped. Success otherwise, also when no handler is registered. Runs
  // application code: never call it holding a lock of the client.
  virtual kit::Error DispatchEvent(const events::Event& evt) = 0;
  // The same for the Message event of a stanza whose delivery receipt its
  // handlers may hold (types/receipt_ticket.h): each handler that takes
  // receipt tickets gets one that `receipt` issued, and `receipt` keeps
  // those taken. An implementation whose handlers take no tickets (a
  // test's) says so by dispatching as DispatchEvent does. Runs application
  // code as DispatchEvent does: never call it holding a lock of the client.
  virtual kit::Error DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds& receipt) = 0;

  // ---- Tasks. Both return false once the client is closing; the work then
  // never runs.

  // Starts `fn` on a thread of the client's task group; the client's end
  // cancels the context it gets and joins it. For loops and work that waits
  // long.
  virtual bool Go(std::string name, std::function<void(const kit::Context&)> fn) = 0;
  // Starts short work on the client's bounded pool; work with the same
  // non-empty `key` runs one at a time, in the order it was handed over.
  virtual bool GoShort(std::string name, std::function<void()> fn, std::string key = std::string()) = 0;
  // The context of background work (the application's BackgroundEventCtx).
  virtual kit::Context BackgroundContext() = 0;

  // ---- What the client was built with. Never blocks.

  // The client's clock: every time-out and timer of the areas reads it.
  virtual const std::shared_ptr<kit::Clock>& Clock() = 0;
  virtual kit::RandomSource& Random() = 0;
  // The device record; null on a client without a store.
  virtual const std::shared_ptr<store::Device>& Store() = 0;
  virtual waLog::Logger& Log() = 0;
  // The device's own IDs; empty before pairing (or without a store).
  virtual types::JID OwnID() = 0;
  virtual types::JID OwnLID() = 0;
};

}  // namespace chatlane::core
