// The parts of the connection lifecycle that the frame path and requests
// rely on: the component's construction, the connection state, the wait for
// a login, the socket's disconnect hook and the voluntary disconnect.
// Dialling, the handshake and reconnects build on these.
#include "chatlane/connection/connection.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chatlane/receive/retry.h"
#include "kit/select.h"

namespace chatlane::connection {

namespace {
constexpr kit::Duration kHandlerQueueWaitOnDisconnect = 5 * kit::kSecond;
}  // namespace

Connection::Connection(core::Services& services, core::Transport& transport, State& state,
                       const ClientSettings& settings, ClientStatus& status, queries::Tokens& tokens,
                       receive::Receiver& receiver, receive::Retrier& retrier, send::PreKeys& pre_keys)
    : services_(services),
      transport_(transport),
      state_(state),
      settings_(settings),
      status_(status),
      tokens_(tokens),
      receiver_(receiver),
      retrier_(retrier),
      pre_keys_(pre_keys) {}

void Connection::RegisterHandlers(core::StanzaRouter& router) {
  auto bind = [this](void (Connection::*fn)(const kit::Context&, const NodePtr&)) {
    return nodeHandler([this, fn](const kit::Context& ctx, const NodePtr& node) { (this->*fn)(ctx, node); });
  };
  // The login's outcome, stream errors, info bulletins.
  router.Handle("success", bind(&Connection::handleConnectSuccess));
  router.Handle("failure", bind(&Connection::handleConnectFailure));
  router.Handle("stream:error", bind(&Connection::handleStreamError));
  router.Handle("ib", bind(&Connection::handleIB));
}

void Connection::DispatchEvent(const events::Event& evt) { (void)services_.DispatchEvent(evt); }

// Connection events keep the order in which they were raised.
void Connection::GoDispatchEvent(events::Event evt) {
  services_.GoShort(
      "dispatch", [this, evt = std::move(evt)] { DispatchEvent(evt); }, "connection-events");
}

bool Connection::IsConnected() {
  auto held = state_.LockShared();
  return held->socket && held->socket->IsConnected();
}

bool Connection::WaitForConnection(kit::Duration timeout) {
  return state_.WaitForConnection(services_.Clock(), timeout);
}

void Connection::closeSocketWaitChan() {
  auto held = state_.LockExclusive();
  held->socketWait->Set();
  held->socketWait = std::make_shared<kit::Event>();
}

void Connection::onDisconnect(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& sock, bool remote) {
  sock->Stop(false, false);
  // A close that follows a token failure is handled once the application's
  // refresh has run (and may have made the disconnect an expected one).
  (void)WaitCATRefresh(ctx);
  waLog::Logger& log = services_.Log();
  auto held = state_.LockExclusive();
  if (held->socket != sock) {
    // A late callback of an old connection must not touch a newer one.
    log.Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  held->socket.reset();
  // A lost connection is no longer logged in; the next one logs in anew.
  state_.isLoggedIn = false;
  transport_.clearResponseWaiters(xmlStreamEndNode());
  if (!state_.IsExpectedDisconnect()) {
    bool forced = state_.forceAutoReconnect.exchange(false);
    if (remote || forced) {
      log.Debugf("Emitting Disconnected event");
      GoDispatchEvent(events::MakeEvent(events::Disconnected{}));
      services_.Go("reconnect", [this, ctx](const kit::Context& group) { autoReconnect(ctx, group); });
      return;
    }
  }
  if (remote) {
    log.Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log.Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Connection::DisconnectSocket() {
  std::shared_ptr<ClientSocket> sock;
  std::shared_ptr<kit::Event> queue_ended;
  {
    auto held = state_.LockExclusive();
    sock = std::move(held->socket);
    held->socket.reset();
    if (sock) {
      state_.isLoggedIn = false;
      transport_.clearResponseWaiters(xmlStreamEndNode());
    }
    queue_ended = held->handlerQueueWait;
  }
  // Closing the websocket and waiting for the handler-queue task happen
  // without the socket lock: IsConnected and requests never wait for them.
  if (sock) sock->Stop(true, false);
  if (!queue_ended) return;
  kit::Select sel(services_.Clock());
  const int ended = sel.Event(*queue_ended);
  sel.Timer(kHandlerQueueWaitOnDisconnect);
  if (sel.Wait() == ended) {
    auto held = state_.LockExclusive();
    if (held->handlerQueueWait == queue_ended) held->handlerQueueWait.reset();
  } else {
    services_.Log().Warnf("Handler queue wait channel not closed after 5 seconds");
  }
}

bool Connection::EnterDisconnectCallback() {
  kit::MutexLock lk(callback_mu_);
  if (closing_) return false;
  callbacks_running_++;
  return true;
}

void Connection::LeaveDisconnectCallback() {
  kit::MutexLock lk(callback_mu_);
  if (--callbacks_running_ == 0) callbacks_done_.NotifyAll();
}

void Connection::CloseCallbacks() {
  kit::UniqueLock lk(callback_mu_);
  closing_ = true;
  callbacks_done_.Wait(lk, [this] {
    callback_mu_.AssertHeld();
    return callbacks_running_ == 0;
  });
}

void Connection::Disconnect() { (void)EndConnection(std::nullopt); }

std::optional<uint64_t> Connection::EndConnection(std::optional<uint64_t> only_at) {
  kit::CancelFunc cancel_connect;
  uint64_t count = 0;
  {
    auto held = state_.LockExclusive();
    if (only_at && held->disconnects != *only_at) return std::nullopt;
    state_.ExpectDisconnect();
    count = ++held->disconnects;
    cancel_connect = held->connect_cancel;
  }
  // A connect in flight gives up its dial or handshake and installs nothing.
  if (cancel_connect) cancel_connect();
  DisconnectSocket();
  retrier_.clearDelayedMessageRequests();
  return count;
}

void Connection::BeginCATRefresh() {
  kit::MutexLock lk(cat_refresh_mu_);
  if (!cat_refresh_done_) cat_refresh_done_ = std::make_shared<kit::Event>();
}

void Connection::EndCATRefresh() {
  std::shared_ptr<kit::Event> done;
  {
    kit::MutexLock lk(cat_refresh_mu_);
    done = std::move(cat_refresh_done_);
    cat_refresh_done_.reset();
  }
  if (done) done->Set();
}

std::shared_ptr<kit::Event> Connection::CATRefreshInFlight() const {
  kit::MutexLock lk(cat_refresh_mu_);
  return cat_refresh_done_;
}

}  // namespace chatlane::connection
