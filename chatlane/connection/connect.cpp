// Opening a connection to the chat service and keeping it open: dial the
// websocket, run the handshake, install the encrypted socket with its
// handler-queue and keepalive tasks, reconnect after a loss with a growing
// delay, and log the device out for good.
//
// Thread safety: one connect runs at a time (connectLock). The dial and the
// handshake run without socketLock, so IsConnected, requests and a
// Disconnect never wait for the network; a Disconnect cancels the connect in
// flight. Reconnect loops run on tasks of the client; several may exist at
// once and one that finds the client connected stops.
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "chatlane/client/client.h"
#include "chatlane/connection/handshake.h"
#include "chatlane/client/select.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/store/records.h"
#include "kit/format.h"

namespace chatlane {

namespace {

constexpr kit::Duration kReconnectDelayStep = 2 * kit::kSecond;

// The system error numbers that mean the network or the peer went away,
// or that the connection was shut under a pending read or write.
bool isNetworkErrno(int e) {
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

// The payload of the handshake: the client's own option when set, else the
// store's login (paired) or registration (unpaired) payload.
std::optional<WAWebProtobufsWa6::ClientPayload> clientPayload(const Client& cli) {
  if (cli.GetClientPayload) {
    auto p = cli.GetClientPayload();
    if (!p) return std::nullopt;
    return *p;
  }
  return cli.Store->GetClientPayload();
}

}  // namespace

bool isRetryableConnectError(const kit::Error& err) {
  if (!err) return false;
  if (const auto* net = kit::As<socket::NetError>(err)) {
    if (net->Errno == 0 || isNetworkErrno(net->Errno)) return true;
  }
  if (const auto* status = kit::As<socket::ErrWithStatusCode>(err)) {
    return status->StatusCode == 408 || (status->StatusCode >= 500 && status->StatusCode <= 504);
  }
  return kit::Is(err, socket::errDialFailed) || kit::Is(err, ErrHandshakeTimedOut) ||
         kit::Is(err, socket::errFrameSocketClosed);
}

kit::Error Client::Connect() { return ConnectContext(BackgroundEventCtx); }

kit::Error Client::ConnectContext(const kit::Context& ctx) {
  kit::Error err = connect(ctx);
  // A connect that a Disconnect cancelled stays failed.
  if (err && isRetryableConnectError(err) && InitialAutoReconnect && EnableAutoReconnect && !isExpectedDisconnect()) {
    Log->Errorf("Initial connection failed but reconnecting in background (%v)", err);
    goDispatchEvent(events::MakeEvent(events::Disconnected{}));
    tasks.Go("reconnect", [this, ctx](const kit::Context&) { autoReconnect(ctx); });
    return {};
  }
  return err;
}

kit::Error Client::connect(const kit::Context& ctx) {
  auto serial = conn.SerializeConnect();
  return unlockedConnect(ctx);
}

bool Client::waitCATRefresh(const kit::Context& ctx) {
  std::shared_ptr<kit::Event> done = conn.CATRefreshInFlight();
  if (!done) return true;
  Select sel(clock);
  const int refreshed = sel.Event(*done);
  sel.Event(conn.ExpectedDisconnect());
  sel.Context(ctx);
  return sel.Wait() == refreshed;
}

kit::Error Client::unlockedConnect(const kit::Context& ctx) {
  if (!Store) return ErrClientIsNil;
  {
    std::shared_lock<std::shared_mutex> lk(Store->mu);
    if (Store->Deleted) return store::ErrDeletedDeviceUse;
  }
  bool stale = false;
  {
    auto held = conn.LockShared();
    if (held->socket) {
      if (held->socket->IsConnected()) return ErrAlreadyConnected;
      stale = true;
    }
  }
  if (stale) disconnectSocket();

  // This attempt's own context: a Disconnect from here on cancels the dial
  // and the handshake. The connection itself lives in ctx.
  auto [attempt, cancelAttempt] = kit::WithCancel(ctx);
  {
    auto held = conn.LockExclusive();
    resetExpectedDisconnect();
    held->connectCancel = cancelAttempt;
  }
  struct AttemptEnd {
    connection::State* conn;
    kit::CancelFunc cancel;
    ~AttemptEnd() {
      conn->LockExclusive()->connectCancel = nullptr;
      cancel();
    }
  } attempt_end{&conn, cancelAttempt};

  // A token refresh of the application comes first: the dial carries the
  // token it sets.
  if (!waitCATRefresh(attempt)) return attempt.Err() ? attempt.Err() : kit::ErrCanceled;

  // A paired device dials with its own client, a device being paired with
  // the pre-login one.
  const HTTPClient& http = getOwnID().IsEmpty() ? *preLoginHTTP : *websocketHTTP;
  auto fs = socket::NewFrameSocket(Log->Sub("Socket"), http.TLS());
  fs->URL = MessengerConfig ? MessengerConfig->WebsocketURL : Service.ChatURL;
  fs->HTTPHeaders["Origin"] = MessengerConfig ? MessengerConfig->BaseURL : Service.Origin;
  fs->HTTPHeaders["Cache-Control"] = "no-cache";
  fs->HTTPHeaders["Pragma"] = "no-cache";
  const std::string& ua = MessengerConfig ? MessengerConfig->UserAgent : UserAgent;
  if (!ua.empty()) fs->HTTPHeaders["User-Agent"] = ua;
  for (const auto& [name, value] : WebSocketHeaders) fs->HTTPHeaders[name] = value;

  {
    // A bound on a wait for the network itself, hence on the real clock
    // (the client's may be a test's, moved on only while it waits for a
    // timer of the protocol).
    auto [dialCtx, cancelDial] = kit::WithTimeout(kit::WithClock(attempt, kit::RealClock()), Service.DialTimeout);
    kit::Error err = fs->Connect(ctx, dialCtx);
    cancelDial();
    if (err) {
      fs->Close(0);
      return err;
    }
  }

  // The socket the disconnect callback reports: set below, before the lock
  // that the connect holds is released, and read under the lock, so a
  // callback that fires at once still finds the socket it belongs to.
  // Weak: the socket owns this callback.
  auto installed = std::make_shared<std::weak_ptr<ClientSocket>>();
  std::weak_ptr<Client> weak = weak_from_this();
  socket::DisconnectHandler on_disc = [weak, installed](const kit::Context& dctx,
                                                        std::shared_ptr<socket::NoiseSocket> noise, bool remote) {
    auto cli = weak.lock();
    if (!cli || !cli->enterDisconnectCallback()) {
      noise->Stop(false, false);
      return;
    }
    // Left before `cli` goes: a Close waiting for it may be the last
    // reference's.
    struct Leave {
      Client& c;
      ~Leave() { c.leaveDisconnectCallback(); }
    } leave{*cli};
    std::shared_ptr<ClientSocket> sock;
    {
      auto held = cli->conn.LockShared();
      sock = installed->lock();
    }
    if (!sock) sock = std::make_shared<NoiseClientSocket>(noise);
    cli->onDisconnect(dctx, sock, remote);
  };

  auto queue = std::make_shared<HandlerQueue>();
  connection::HandshakeSettings settings;
  settings.RootKey = Service.ServerCertRootKey;
  settings.Clock = clock;
  keys::KeyPair ephemeral = keys::NewKeyPair();
  auto noise = connection::doHandshake(
      attempt, fs, ephemeral, Store->NoiseKey, [this] { return clientPayload(*this); }, makeFrameHandler(queue),
      std::move(on_disc), settings);
  if (!noise.ok()) {
    fs->Close(0);
    return kit::Errorf("noise handshake failed: %w", noise.error());
  }

  auto sock = std::make_shared<NoiseClientSocket>(*noise);
  {
    auto held = conn.LockExclusive();
    // A Disconnect (or the client's end) while the handshake ran: the
    // connection is not wanted any more.
    if (attempt.IsDone() || isExpectedDisconnect()) {
      held.unlock();
      sock->Stop(true, false);
      return attempt.Err() ? attempt.Err() : kit::ErrCanceled;
    }
    *installed = sock;
    unlockedInstallSocket(ctx, sock, queue, held.fields());
  }
  kit::Context conn_ctx = sock->Context();
  tasks.Go("keepalive", [this, ctx, conn_ctx](const kit::Context&) { keepAliveLoop(ctx, conn_ctx); });
  return {};
}

void Client::autoReconnect(const kit::Context& parent) {
  if (!EnableAutoReconnect || getOwnID().IsEmpty()) return;
  TaskContext tc(parent, tasks.context());
  const kit::Context& ctx = tc.ctx;
  for (;;) {
    const int errors = AutoReconnectErrors.fetch_add(1);
    const kit::Duration delay = kReconnectDelayStep * errors;
    Log->Debugf("Automatically reconnecting after %v", delay);
    {
      Select sel(clock);
      const int expected = sel.Event(conn.ExpectedDisconnect());
      sel.Context(ctx);
      sel.Timer(delay);
      if (sel.Wait() == expected) {
        Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
    }
    if (ctx.IsDone()) {
      Log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    kit::Error err = connect(ctx);
    if (kit::Is(err, ErrAlreadyConnected)) {
      Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (isExpectedDisconnect()) {
      Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    Log->Errorf("Error reconnecting after autoreconnect sleep: %v", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

kit::Error Client::Logout(const kit::Context& ctx) {
  if (MessengerConfig) return kit::NewError("can't logout with Messenger credentials");
  types::JID own = getOwnID();
  if (own.IsEmpty()) return ErrNoDeviceJID;
  InfoQuery q;
  q.Namespace = "md";
  q.Type = iqSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{
      binary::Node{"remove-companion-device", {{"jid", own}, {"reason", binary::Value("user_initiated")}}, {}}};
  auto reply = sendIQ(ctx, std::move(q));
  if (!reply.ok()) return kit::Errorf("error sending logout request: %w", reply.error());
  Disconnect();
  if (kit::Error err = Store->Delete(ctx)) return kit::Errorf("error deleting data from store: %w", err);
  return {};
}

}  // namespace chatlane
