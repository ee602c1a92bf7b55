// core::Core: the client's core, at the bottom of the client.
//
// One per client, built before the areas' components (NewClient) and
// destroyed after them. It owns what every area shares and implements
// core::Services over it:
// - the table of waiting requests and the request IDs, the sending of a
//   node and of an info query, with the resend of a request a disconnect
//   interrupted (info_query.cpp);
// - the inbound path of a connection: the frame handler that decodes each
//   frame, hands a reply to its waiter and queues every routed stanza, the
//   stanza router in which each area registers the tags it handles, and
//   the handler-queue loop with its stanza runner and watchdog
//   (frames.cpp);
// - the application's event handlers and their dispatch (an error when a
//   handler failed);
// - the client's task group and its bounded pool of short work;
// - the HTTP clients, the clock, the random sources, the device record,
//   the loggers and the own IDs.
// It implements core::Transport too, the inbound path and the HTTP clients
// as the connection area alone uses them.
// The connection (its socket fields and locks, the login, the expected
// disconnect) stays the connection area's; the core sees it through
// core::Peers. It reads the application's BackgroundEventCtx from the
// client's settings at each use.
//
// Ownership and threads: the core's tasks reach it through a plain
// pointer; Close (the owner's Close, also run by its destructor, calls it)
// joins them. Its core::Peers (the Client's connection state) and its
// settings outlive the core. Objects the client does not own (a socket's
// frame callback) hold only a weak reference to the owner (SetOwner).
// Which task does what and the lock order are in
// chatlane/core/concurrency.md.
//
// Thread safety: every operation may be called from any task, also from a
// stanza handler or an event handler while it runs. The router's table
// and the HTTP clients are set while the client is built (tests replace
// them before connecting) and only read afterwards.
//
// Library: chatlane_core (chatlane/core/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "chatlane/core/clientsocket.h"
#include "chatlane/core/event_handlers.h"
#include "chatlane/core/handlerqueue.h"
#include "chatlane/core/httpclient.h"
#include "chatlane/core/peers.h"
#include "chatlane/core/request.h"
#include "chatlane/core/router.h"
#include "chatlane/core/services.h"
#include "chatlane/core/transport.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/store/device.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/events/events.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/executor.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatlane::core {

// What the core is built with; the sources of time and randomness must be
// set. The device record and the logger are the core's from then on: every
// area reaches them through Services::Store and Services::Log, and the
// Client's Store and Log name the core's pointers.
struct Options {
  std::shared_ptr<store::Device> store;  // may be null
  std::shared_ptr<waLog::Logger> log;    // null: logs nothing
  std::shared_ptr<kit::Clock> clock;
  std::shared_ptr<kit::RandomSource> random;
  std::shared_ptr<kit::Rng> rng;
  // The transport of the three HTTP clients.
  std::shared_ptr<const HTTPTransport> transport;
};

class Core final : public Services, public Transport {
 public:
  // Starts the executors and calls none of `connection`; `connection` and
  // `settings` (the client's) outlive the core (client_state.h).
  Core(Options options, Peers& connection, const ClientSettings& settings);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The object whose lifetime the core shares (the client): a socket's
  // frame callback holds it while it handles a frame, and does nothing
  // once it is gone. Set once, before the first connection.
  void SetOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  std::weak_ptr<const void> Owner() override { return owner_; }
  // Joins the client's tasks, then closes the pool of short work: the work
  // it accepted still runs, later work is refused. The owner's destructor
  // calls it once the connection is stopped.
  void Close();
  // Destroys the owner through `destroy` at once, as the one that dropped
  // it expects (the destructor joins the tasks) — except when a stanza
  // handler of this core dropped it on the core's own stanza runner: then
  // the runner calls `destroy` once that handler has returned, with its
  // lock free, so the handler never returns into a destroyed client.
  void DestroyOwner(std::function<void()> destroy);

  // ---- core::Services.
  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) override;
  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Error DispatchEvent(const events::Event& evt) override;
  kit::Error DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds& receipt) override;
  bool Go(std::string name, std::function<void(const kit::Context&)> fn) override;
  bool GoShort(std::string name, std::function<void()> fn, std::string key = std::string()) override;
  kit::Context BackgroundContext() override { return settings_.BackgroundEventCtx; }
  const std::shared_ptr<kit::Clock>& Clock() override { return clock_; }
  kit::RandomSource& Random() override { return *random_; }
  const std::shared_ptr<store::Device>& Store() override { return store_; }
  waLog::Logger& Log() override { return *log_; }
  // The logger as the core holds it (the Client's Log names it).
  const std::shared_ptr<waLog::Logger>& log() const { return log_; }
  types::JID OwnID() override;
  types::JID OwnLID() override;

  // ---- Requests (info_query.cpp); the core::Services ones are
  // documented there.
  std::string generateRequestID() override { return requests_.NextID(); }
  std::shared_ptr<ResponseSlot> waitResponse(const std::string& id) override { return requests_.Wait(id); }
  void cancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) override {
    requests_.Cancel(id, slot);
  }
  // Hands an "iq" or "ack" whose id a request waits for to its waiter;
  // false for any other node.
  bool receiveResponse(const kit::Context& ctx, const NodePtr& node);
  // Hands `node` (the stream-end marker, or the stream error that ended
  // the connection) to every waiting request.
  void clearResponseWaiters(const NodePtr& node) override { requests_.Clear(node); }
  // Encodes and sends one node; returns the encoded bytes.
  kit::Result<std::string> sendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) override;
  struct SentIQ {
    std::shared_ptr<ResponseSlot> slot;
    std::string data;  // the encoded frame, for an identical resend
  };
  // Sends `query` (its ID made when empty; its content moved into the
  // node) and returns the slot its reply arrives in.
  kit::Result<SentIQ> sendIQAsyncAndGetData(const kit::Context& ctx, InfoQuery& query);
  kit::Result<std::shared_ptr<ResponseSlot>> sendIQAsync(const kit::Context& ctx, InfoQuery query) override;
  // Resends the frame `data` of request `id` that `disconnect_node`
  // interrupted, once the client is logged in again (within
  // kRetryReconnectWait), and waits for its reply.
  kit::Result<NodePtr> retryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                  const NodePtr& disconnect_node, kit::Duration timeout,
                                  const std::string& data) override;
  // Waits for a reply slot, the end of ctx or `timeout` (none when <= 0).
  kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                    kit::Duration timeout) override;

  // ---- Frames (frames.cpp); the core::Transport ones are documented
  // there.
  socket::FrameHandler makeFrameHandler(std::shared_ptr<HandlerQueue> queue) override;
  // Decodes one frame; hands a reply to its waiter, queues a routed stanza.
  void handleFrame(const kit::Context& ctx, std::string_view frame, HandlerQueue& queue);
  std::shared_ptr<kit::Event> StartHandlerQueue(const kit::Context& handler_ctx, const kit::Context& conn_ctx,
                                                std::shared_ptr<HandlerQueue> queue) override;

  // ---- Events.
  uint32_t AddEventHandler(EventHandlerWithSuccessStatus handler) { return eventHandlers_.Add(std::move(handler)); }
  uint32_t AddEventHandler(EventHandlerWithReceiptTicket handler) { return eventHandlers_.Add(std::move(handler)); }
  bool RemoveEventHandler(uint32_t id) { return eventHandlers_.Remove(id); }
  // DispatchEvent on the client's pool, after the connection events handed
  // over before it.
  void GoDispatchEvent(events::Event evt);

  // ---- What the core holds, for the client that builds the areas and
  // for tests.
  kit::Rng& Rng() override { return *rng_; }
  StanzaRouter& router() { return router_; }
  RequestTable& requests() { return requests_; }
  EventHandlerList& eventHandlers() { return eventHandlers_; }
  kit::TaskGroup& tasks() { return tasks_; }
  // The clock, replaced by tests before connecting.
  std::shared_ptr<kit::Clock>& clock() { return clock_; }
  // The HTTP clients, all on the transport of Options (see httpclient.h):
  // media transfers, the websocket dial of a paired device, and the
  // websocket dial before pairing. Replaceable here; core::Transport's
  // (the last two) only read.
  std::shared_ptr<const HTTPClient>& mediaHTTP() { return mediaHTTP_; }
  std::shared_ptr<const HTTPClient>& websocketHTTP() override { return websocketHTTP_; }
  std::shared_ptr<const HTTPClient>& preLoginHTTP() override { return preLoginHTTP_; }

 private:
  void handlerQueueLoop(kit::Context handler_ctx, kit::Context conn_ctx, std::shared_ptr<HandlerQueue> queue,
                        std::shared_ptr<kit::Event> stop);

  Peers& connection_;
  const ClientSettings& settings_;
  std::weak_ptr<const void> owner_;

  std::shared_ptr<store::Device> store_;
  std::shared_ptr<waLog::Logger> log_;
  std::shared_ptr<waLog::Logger> recvLog_;
  std::shared_ptr<waLog::Logger> sendLog_;
  std::shared_ptr<kit::Clock> clock_;
  std::shared_ptr<kit::RandomSource> random_;
  std::shared_ptr<kit::Rng> rng_;

  std::shared_ptr<const HTTPClient> mediaHTTP_;
  std::shared_ptr<const HTTPClient> websocketHTTP_;
  std::shared_ptr<const HTTPClient> preLoginHTTP_;

  // Each area's tags, registered while the client is built.
  StanzaRouter router_;
  // Waiting requests by request ID (or message ID of a send), and the
  // request IDs.
  RequestTable requests_;
  // The application's event handlers.
  EventHandlerList eventHandlers_;

  // Short work (event dispatches, acks and receipts, notification
  // handlers): a bounded pool, closed by Close after `tasks_`. Work whose
  // order matters is keyed (see concurrency.md).
  kit::Executor short_tasks_;
  // The client's tasks; closed (joined) by Close. Last, so that it is
  // destroyed first.
  kit::TaskGroup tasks_;
};

}  // namespace chatlane::core
