// Opening a connection to the chat service and keeping it open: dial the
// websocket, run the handshake, install the encrypted socket with its
// handler-queue and keepalive tasks, reconnect after a loss with a growing
// delay, and log the device out for good.
//
// Thread safety: one connect runs at a time (connect_mu_). The dial and the
// handshake run without the socket lock, so IsConnected, requests and a
// Disconnect never wait for the network; a Disconnect cancels the connect in
// flight. Reconnect loops run on tasks of the client; several may exist at
// once and one that finds the client connected stops. The reconnect of a
// 515 stream error ends its own connection and connects again only while
// no Disconnect has come since that connection was installed: a Disconnect
// of the application stands, and a second 515 of the same connection
// finds it ended already.
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "chatlane/connection/connection.h"
#include "chatlane/connection/handshake.h"
#include "chatlane/core/errors.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/store/records.h"
#include "kit/format.h"
#include "kit/select.h"

namespace chatlane::connection {

namespace {

constexpr kit::Duration kReconnectDelayStep = 2 * kit::kSecond;

// The system error numbers that mean the network or the peer went away,
// or that the connection was shut under a pending read or write.
bool IsNetworkErrno(int e) {
  switch (e) {
    case ECANCELED:
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// A context that ends with `parent`, or when the client's tasks are closed
// while the reconnect loop runs, so a reconnect never keeps a client that
// is being destroyed waiting. It outlives the loop uncancelled: a
// connection made by the loop lives in it.
struct TaskContext {
  kit::Context ctx;
  kit::CancelFunc cancel;
  kit::Subscription sub;
  TaskContext(const kit::Context& parent, const kit::Context& group) {
    auto [c, cancelFn] = kit::WithCancel(parent);
    ctx = c;
    cancel = cancelFn;
    sub = group.OnDone(cancel);
  }
};

}  // namespace

bool isRetryableConnectError(const kit::Error& err) {
  if (!err) return false;
  if (const auto* net = kit::As<socket::NetError>(err)) {
    if (net->Errno == 0 || IsNetworkErrno(net->Errno)) return true;
  }
  if (const auto* status = kit::As<socket::ErrWithStatusCode>(err)) {
    return status->StatusCode == 408 || (status->StatusCode >= 500 && status->StatusCode <= 504);
  }
  return kit::Is(err, socket::errDialFailed) || kit::Is(err, ErrHandshakeTimedOut) ||
         kit::Is(err, socket::errFrameSocketClosed);
}

kit::Error Connection::ConnectContext(const kit::Context& ctx) {
  kit::Error err = connect(ctx);
  // A connect that a Disconnect cancelled stays failed.
  if (err && isRetryableConnectError(err) && settings_.InitialAutoReconnect && settings_.EnableAutoReconnect &&
      !state_.IsExpectedDisconnect()) {
    services_.Log().Errorf("Initial connection failed but reconnecting in background (%v)", err);
    GoDispatchEvent(events::MakeEvent(events::Disconnected{}));
    services_.Go("reconnect", [this, ctx](const kit::Context& group) { autoReconnect(ctx, group); });
    return {};
  }
  return err;
}

kit::Error Connection::connect(const kit::Context& ctx) {
  kit::MutexLock serial(connect_mu_);
  return unlockedConnect(ctx);
}

bool Connection::WaitCATRefresh(const kit::Context& ctx) {
  std::shared_ptr<kit::Event> done = CATRefreshInFlight();
  if (!done) return true;
  kit::Select sel(services_.Clock());
  const int refreshed = sel.Event(*done);
  sel.Event(state_.ExpectedDisconnect());
  sel.Context(ctx);
  return sel.Wait() == refreshed;
}

kit::Error Connection::CheckConnectable() {
  const std::shared_ptr<store::Device>& device = services_.Store();
  if (!device) return ErrClientIsNil;
  {
    std::shared_lock<std::shared_mutex> lk(device->mu);
    if (device->Deleted) return store::ErrDeletedDeviceUse;
  }
  bool stale = false;
  {
    auto held = state_.LockShared();
    if (held->socket) {
      if (held->socket->IsConnected()) return ErrAlreadyConnected;
      stale = true;
    }
  }
  if (stale) DisconnectSocket();
  return {};
}

DialSettings Connection::Dial() const {
  DialSettings d;
  d.url = ChatDialURL(settings_);
  d.origin = ChatOrigin(settings_);
  d.user_agent = RequestUserAgent(settings_);
  d.headers = settings_.WebSocketHeaders;
  d.timeout = settings_.Service.DialTimeout;
  d.root_key = settings_.Service.ServerCertRootKey;
  return d;
}

std::shared_ptr<socket::FrameSocket> Connection::BuildFrameSocket(const DialSettings& dial) {
  // A paired device dials with its own client, a device being paired with
  // the pre-login one.
  const HTTPClient& http = services_.OwnID().IsEmpty() ? *transport_.preLoginHTTP() : *transport_.websocketHTTP();
  auto fs = socket::NewFrameSocket(services_.Log().Sub("Socket"), http.TLS());
  fs->URL = dial.url;
  fs->HTTPHeaders["Origin"] = dial.origin;
  fs->HTTPHeaders["Cache-Control"] = "no-cache";
  fs->HTTPHeaders["Pragma"] = "no-cache";
  if (!dial.user_agent.empty()) fs->HTTPHeaders["User-Agent"] = dial.user_agent;
  for (const auto& [name, value] : dial.headers) fs->HTTPHeaders[name] = value;
  return fs;
}

kit::Error Connection::DialSocket(const std::shared_ptr<socket::FrameSocket>& fs, const kit::Context& ctx,
                                  const kit::Context& attempt, kit::Duration timeout) {
  // A bound on a wait for the network itself, hence on the real clock
  // (the client's may be a test's, moved on only while it waits for a
  // timer of the protocol).
  auto [dialCtx, cancelDial] = kit::WithTimeout(kit::WithClock(attempt, kit::RealClock()), timeout);
  kit::Error err = fs->Connect(ctx, dialCtx);
  cancelDial();
  if (err) fs->Close(0);
  return err;
}

socket::DisconnectHandler Connection::MakeDisconnectHandler(std::shared_ptr<std::weak_ptr<ClientSocket>> installed) {
  // The socket the callback reports is set by the connect before the lock
  // that it holds is released, and read under the lock, so a callback that
  // fires at once still finds the socket it belongs to. Weak: the socket
  // owns this callback.
  return [this, lifetime = transport_.Owner(), installed = std::move(installed)](
             const kit::Context& dctx, std::shared_ptr<socket::NoiseSocket> noise, bool remote) {
    auto alive = lifetime.lock();
    if (!alive || !EnterDisconnectCallback()) {
      noise->Stop(false, false);
      return;
    }
    // Left before `alive` goes: a CloseCallbacks waiting for it may be the
    // client's last reference's.
    struct Leave {
      Connection& c;
      ~Leave() { c.LeaveDisconnectCallback(); }
    } leave{*this};
    std::shared_ptr<ClientSocket> sock;
    {
      auto held = state_.LockShared();
      sock = installed->lock();
    }
    if (!sock) sock = std::make_shared<NoiseClientSocket>(noise);
    onDisconnect(dctx, sock, remote);
  };
}

void Connection::InstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                               std::shared_ptr<HandlerQueue> queue, SocketFields& held) {
  kit::Context conn_ctx = sock->Context();
  held.socket = std::move(sock);
  held.handlerQueueWait = transport_.StartHandlerQueue(handler_ctx, conn_ctx, std::move(queue));
}

std::optional<WAWebProtobufsWa6::ClientPayload> Connection::ClientPayload() {
  if (settings_.GetClientPayload) {
    std::shared_ptr<WAWebProtobufsWa6::ClientPayload> p = settings_.GetClientPayload();
    if (!p) return std::nullopt;
    return *p;
  }
  return services_.Store()->GetClientPayload();
}

kit::Error Connection::InstallConnection(const kit::Context& ctx, const kit::Context& attempt,
                                         std::shared_ptr<socket::NoiseSocket> noise,
                                         std::shared_ptr<HandlerQueue> queue,
                                         const std::shared_ptr<std::weak_ptr<ClientSocket>>& installed) {
  auto sock = std::make_shared<NoiseClientSocket>(std::move(noise));
  {
    auto held = state_.LockExclusive();
    // A Disconnect (or the client's end) while the handshake ran: the
    // connection is not wanted any more.
    if (attempt.IsDone() || state_.IsExpectedDisconnect()) {
      held.unlock();
      sock->Stop(true, false);
      return attempt.Err() ? attempt.Err() : kit::ErrCanceled;
    }
    // A socket that closed after the handshake, before this lock: its
    // disconnect callback found nothing installed and let it go, so
    // installing it would leave the client on a dead connection that no
    // callback reports. The connect fails as one whose socket closed under
    // it, and is tried again.
    if (!sock->IsConnected()) {
      held.unlock();
      sock->Stop(false, false);
      return socket::errFrameSocketClosed;
    }
    *installed = sock;
    kit::Context handler_ctx = kit::WithValue<StanzaSocketKey>(ctx, std::weak_ptr<ClientSocket>(sock));
    handler_ctx = kit::WithValue<StanzaDisconnectsKey>(handler_ctx, held->disconnects);
    InstallSocket(handler_ctx, sock, std::move(queue), held.fields());
  }
  kit::Context conn_ctx = sock->Context();
  services_.Go("keepalive", [this, ctx, conn_ctx](const kit::Context&) { keepAliveLoop(ctx, conn_ctx); });
  return {};
}

kit::Error Connection::unlockedConnect(const kit::Context& ctx, std::optional<uint64_t> only_after) {
  if (kit::Error err = CheckConnectable()) return err;

  // This attempt's own context: a Disconnect from here on cancels the dial
  // and the handshake. The connection itself lives in ctx.
  auto [attempt, cancelAttempt] = kit::WithCancel(ctx);
  {
    auto held = state_.LockExclusive();
    if (only_after && held->disconnects != *only_after) {
      held.unlock();
      cancelAttempt();
      return kit::ErrCanceled;
    }
    state_.ResetExpectedDisconnect();
    held->connect_cancel = cancelAttempt;
  }
  struct AttemptEnd {
    State* state;
    kit::CancelFunc cancel;
    ~AttemptEnd() {
      state->LockExclusive()->connect_cancel = nullptr;
      cancel();
    }
  } attempt_end{&state_, cancelAttempt};

  // A token refresh of the application comes first: the dial carries the
  // token it sets.
  if (!WaitCATRefresh(attempt)) return attempt.Err() ? attempt.Err() : kit::ErrCanceled;

  const DialSettings dial = Dial();
  auto fs = BuildFrameSocket(dial);
  if (kit::Error err = DialSocket(fs, ctx, attempt, dial.timeout)) return err;

  auto installed = std::make_shared<std::weak_ptr<ClientSocket>>();
  auto queue = std::make_shared<HandlerQueue>();
  HandshakeSettings settings;
  settings.RootKey = dial.root_key;
  settings.Clock = services_.Clock();
  keys::KeyPair ephemeral = keys::NewKeyPair();
  auto noise = doHandshake(
      attempt, fs, ephemeral, services_.Store()->NoiseKey, [this] { return ClientPayload(); },
      transport_.makeFrameHandler(queue), MakeDisconnectHandler(installed), settings);
  if (!noise.ok()) {
    fs->Close(0);
    return kit::Errorf("noise handshake failed: %w", noise.error());
  }
  return InstallConnection(ctx, attempt, std::move(*noise), std::move(queue), installed);
}

void Connection::autoReconnect(const kit::Context& parent, const kit::Context& group) {
  if (!settings_.EnableAutoReconnect || services_.OwnID().IsEmpty()) return;
  TaskContext tc(parent, group);
  const kit::Context& ctx = tc.ctx;
  waLog::Logger& log = services_.Log();
  for (;;) {
    const int errors = status_.AutoReconnectErrors.fetch_add(1);
    const kit::Duration delay = kReconnectDelayStep * errors;
    log.Debugf("Automatically reconnecting after %v", delay);
    {
      kit::Select sel(services_.Clock());
      const int expected = sel.Event(state_.ExpectedDisconnect());
      sel.Context(ctx);
      sel.Timer(delay);
      if (sel.Wait() == expected) {
        log.Debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
    }
    if (ctx.IsDone()) {
      log.Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    kit::Error err = connect(ctx);
    if (kit::Is(err, ErrAlreadyConnected)) {
      log.Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (state_.IsExpectedDisconnect()) {
      log.Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log.Errorf("Error reconnecting after autoreconnect sleep: %v", err);
    if (settings_.AutoReconnectHook && !settings_.AutoReconnectHook(err)) {
      log.Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

void Connection::LoginReconnect(const kit::Context& ctx, uint64_t disconnects) {
  waLog::Logger& log = services_.Log();
  // Ends the stream error's connection, unless a Disconnect did already;
  // the connect that follows begins only while no other has come since.
  const std::optional<uint64_t> own = EndConnection(disconnects);
  kit::Error err;
  if (own) {
    kit::MutexLock serial(connect_mu_);
    err = unlockedConnect(ctx, *own);
  }
  bool disconnected = !own;
  if (err && !disconnected) disconnected = state_.LockShared()->disconnects != *own;
  if (disconnected) {
    log.Debugf("Not reconnecting after 515 code: the connection was disconnected meanwhile");
  } else if (err) {
    log.Errorf("Failed to reconnect after 515 code: %v", err);
  }
}

kit::Error Connection::Logout(const kit::Context& ctx) {
  if (IsMessenger(settings_)) return kit::NewError("can't logout with Messenger credentials");
  types::JID own = services_.OwnID();
  if (own.IsEmpty()) return ErrNoDeviceJID;
  InfoQuery q;
  q.Namespace = "md";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{
      binary::Node{"remove-companion-device", {{"jid", own}, {"reason", binary::Value("user_initiated")}}, {}}};
  auto reply = services_.SendIQ(ctx, std::move(q));
  if (!reply.ok()) return kit::Errorf("error sending logout request: %w", reply.error());
  Disconnect();
  if (kit::Error err = services_.Store()->Delete(ctx)) return kit::Errorf("error deleting data from store: %w", err);
  return {};
}

}  // namespace chatlane::connection
