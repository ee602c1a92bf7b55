// The parts of the connection lifecycle that the frame path and requests
// rely on: the connection state, the wait for a login, the socket's
// disconnect hook and the voluntary disconnect. Dialling, the handshake and
// reconnects build on these.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "chatlane/client/client.h"
#include "chatlane/core/core.h"
#include "kit/select.h"

namespace chatlane {

namespace {
constexpr kit::Duration kHandlerQueueWaitOnDisconnect = 5 * kit::kSecond;
}  // namespace

bool Client::IsConnected() {
  auto held = conn.LockShared();
  return held->socket && held->socket->IsConnected();
}

bool Client::WaitForConnection(kit::Duration timeout) {
  const kit::Time deadline = core_->Clock()->Now().Add(timeout);
  for (;;) {
    std::shared_ptr<kit::Event> logged_in;
    {
      auto held = conn.LockShared();
      if (held->socket && held->socket->IsConnected() && conn.isLoggedIn.load()) return true;
      logged_in = held->socketWait;
    }
    kit::Select sel(core_->Clock());
    const int expected = sel.Event(conn.ExpectedDisconnect());
    const int timed_out = sel.Timer(deadline.Sub(core_->Clock()->Now()));
    sel.Event(*logged_in);
    int which = sel.Wait();
    if (which == expected || which == timed_out) return false;
  }
}

void Client::closeSocketWaitChan() {
  auto held = conn.LockExclusive();
  held->socketWait->Set();
  held->socketWait = std::make_shared<kit::Event>();
}

void Client::onDisconnect(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& sock, bool remote) {
  sock->Stop(false, false);
  // A close that follows a token failure is handled once the application's
  // refresh has run (and may have made the disconnect an expected one).
  (void)waitCATRefresh(ctx);
  auto held = conn.LockExclusive();
  if (held->socket != sock) {
    // A late callback of an old connection must not touch a newer one.
    Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  held->socket.reset();
  // A lost connection is no longer logged in; the next one logs in anew.
  conn.isLoggedIn = false;
  core_->clearResponseWaiters(xmlStreamEndNode());
  if (!isExpectedDisconnect()) {
    bool forced = conn.forceAutoReconnect.exchange(false);
    if (remote || forced) {
      Log->Debugf("Emitting Disconnected event");
      core_->GoDispatchEvent(events::MakeEvent(events::Disconnected{}));
      core_->Go("reconnect", [this, ctx](const kit::Context&) { autoReconnect(ctx); });
      return;
    }
  }
  if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::disconnectSocket() {
  std::shared_ptr<ClientSocket> sock;
  std::shared_ptr<kit::Event> queue_ended;
  {
    auto held = conn.LockExclusive();
    sock = std::move(held->socket);
    held->socket.reset();
    if (sock) {
      conn.isLoggedIn = false;
      core_->clearResponseWaiters(xmlStreamEndNode());
    }
    queue_ended = held->handlerQueueWait;
  }
  // Closing the websocket and waiting for the handler-queue task happen
  // without socketLock: IsConnected and requests never wait for them.
  if (sock) sock->Stop(true, false);
  if (!queue_ended) return;
  kit::Select sel(core_->Clock());
  const int ended = sel.Event(*queue_ended);
  sel.Timer(kHandlerQueueWaitOnDisconnect);
  if (sel.Wait() == ended) {
    auto held = conn.LockExclusive();
    if (held->handlerQueueWait == queue_ended) held->handlerQueueWait.reset();
  } else {
    Log->Warnf("Handler queue wait channel not closed after 5 seconds");
  }
}

void Client::Disconnect() {
  kit::CancelFunc cancel_connect;
  {
    auto held = conn.LockExclusive();
    expectDisconnect();
    cancel_connect = held->connectCancel;
  }
  // A connect in flight gives up its dial or handshake and installs nothing.
  if (cancel_connect) cancel_connect();
  disconnectSocket();
  clearDelayedMessageRequests();
}

}  // namespace chatlane
