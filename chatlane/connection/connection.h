// connection::Connection: the client's connection to the chat service. It
// dials the websocket, runs the handshake and installs the encrypted socket
// (connect.cpp), keeps it alive (keepalive.cpp), handles its loss and the
// voluntary disconnect, reconnects with a growing delay (connection.cpp),
// and handles the login's outcome and the stream stanzas ("success",
// "failure", "stream:error", "ib"), with the post-login steps and the
// unified-session telemetry (connectionevents.cpp).
//
// The Client keeps one, built with the core's services and its transport
// steps (core/transport.h), the connection state it shares with the core's
// frame path and with pairing (state.h), the client's settings and status
// records and the components of the other areas it hands work to; the
// Client's Connect, Disconnect, IsConnected, IsLoggedIn, WaitForConnection,
// SetPassive and Logout delegate to it. It is the query area's unified
// session (queries/unified_session.h).
//
// Thread safety: every operation may be called from any task. One connect
// runs at a time (`connect_mu_`, held across the dial and the handshake,
// taken before the state's socket lock and the device record's lock); the
// dial and the handshake run without the socket lock, so IsConnected,
// requests and a Disconnect never wait for the network, and a Disconnect
// cancels the connect in flight. The token refresh in flight and the last
// unified-session send each have a lock of their own, taken alone. The
// stanza handlers run on the connection's stanza task, one at a time.
// Reconnect loops run on tasks of the client; several may exist at once
// and one that finds the client connected stops. The reconnect a 515
// stream error asks for runs only while no Disconnect has come since its
// connection was installed (the state's count of Disconnects, compared
// under the socket lock). See chatlane/client/concurrency.md.
//
// Library: chatlane_connection (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/connection/state.h"
#include "chatlane/core/clientsocket.h"
#include "chatlane/core/handlerqueue.h"
#include "chatlane/core/router.h"
#include "chatlane/core/services.h"
#include "chatlane/core/transport.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/queries/unified_session.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/wsconn.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/client_status.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/mutex.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::queries {
class Tokens;
}  // namespace chatlane::queries
namespace chatlane::receive {
class Receiver;
class Retrier;
}  // namespace chatlane::receive
namespace chatlane::send {
class PreKeys;
}  // namespace chatlane::send

namespace chatlane::connection {

// Whether a failed connect is worth retrying: a lost or refused network
// connection, a refused upgrade with a temporary HTTP status, a failed dial,
// a handshake without an answer, or a socket that closed under it.
bool isRetryableConnectError(const kit::Error& err);

// The handler context of a connection's stanzas carries the socket they
// came in on, so a handler can tell a stanza of the current connection
// from a late one of a connection that has ended.
struct StanzaSocketKey {
  using Type = std::weak_ptr<ClientSocket>;
};
// ... and the count of Disconnects (SocketFields::disconnects) when that
// connection was installed.
struct StanzaDisconnectsKey {
  using Type = uint64_t;
};

// What one connect dials, as the client's configuration says at that
// connect (the Messenger endpoints when set, else the service's).
struct DialSettings {
  std::string url;
  std::string origin;
  // Empty: no User-Agent header.
  std::string user_agent;
  // The application's extra request headers, set last.
  socket::HTTPHeader headers;
  kit::Duration timeout;
  // The 32-byte root public key of the server certificate chain.
  std::string root_key;
};

class Connection final : public queries::UnifiedSession {
 public:
  // `services`, `transport` (the core's), `state`, `settings` and `status`
  // outlive the component. The settings are the client's, each read at
  // its use (the application may change them between two connects): the
  // dial's (Service.ChatURL, Service.Origin, Service.DialTimeout,
  // Service.ServerCertRootKey, MessengerConfig, UserAgent and
  // WebSocketHeaders), the reconnect switches (EnableAutoReconnect,
  // InitialAutoReconnect, DisableLoginAutoReconnect),
  // UnifiedSessionInterval and the hooks (GetClientPayload, RefreshCAT,
  // AutoReconnectHook); the login writes the status's
  // LastSuccessfulConnect and AutoReconnectErrors. `tokens` prunes
  // the expired privacy tokens after a login, `receiver` stores the own LID
  // mapping a login brings, `retrier` drops the delayed requests to the own
  // phone at a Disconnect, `pre_keys` counts and tops up the server's
  // prekeys after a login: the client may destroy those four before this
  // component, so they are used only from the client's operations and its
  // tasks, which the client's Close joins before any component goes, and
  // never from the destructor.
  Connection(core::Services& services, core::Transport& transport, State& state, const ClientSettings& settings,
             ClientStatus& status, queries::Tokens& tokens, receive::Receiver& receiver, receive::Retrier& retrier,
             send::PreKeys& pre_keys);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the connection's stanza tags: "success", "failure",
  // "stream:error", "ib".
  void RegisterHandlers(core::StanzaRouter& router);

  // ---- The Client's operations (client.h says what each does).
  kit::Error ConnectContext(const kit::Context& ctx) EXCLUDES(connect_mu_);
  bool IsConnected();
  bool IsLoggedIn() const { return state_.isLoggedIn.load(); }
  bool WaitForConnection(kit::Duration timeout);
  void Disconnect();
  kit::Error Logout(const kit::Context& ctx);
  kit::Error SetPassive(const kit::Context& ctx, bool passive);

  // ---- The connection's own steps; other components and tests call
  // some of them directly.

  // Installs `sock` as the current connection and starts its
  // handler-queue task over `queue`, its stanzas' handlers getting
  // `handler_ctx`; `held` is the state's socket fields, the socket lock
  // held for writing.
  void InstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                     std::shared_ptr<HandlerQueue> queue, SocketFields& held);

  // One connect: takes connect_mu_ and runs unlockedConnect. With
  // `only_after`, the connect goes ahead only while the count of
  // Disconnects is still that (checked under the socket lock as the attempt
  // begins, so a later Disconnect cancels the attempt); otherwise it fails
  // with kit::ErrCanceled.
  kit::Error connect(const kit::Context& ctx) EXCLUDES(connect_mu_);
  kit::Error unlockedConnect(const kit::Context& ctx, std::optional<uint64_t> only_after = std::nullopt)
      REQUIRES(connect_mu_);
  // Reconnects after a growing delay until a connect succeeds, the client
  // is connected, the disconnect is expected, `parent` ends, the
  // application's hook says stop, or `group` (the client's tasks) ends.
  void autoReconnect(const kit::Context& parent, const kit::Context& group);
  // The reconnect a 515 stream error asks for: ends the connection and
  // connects again with `ctx`, the stream error's handler context (it still
  // carries the old connection's StanzaDisconnectsKey; installing the new
  // connection gives that one's handlers their own count), unless a
  // Disconnect or the client's Close came after the count `disconnects`
  // (the stream error's connection's): that end then stands, and a second
  // 515 of the same connection finds it ended by the first one's reconnect.
  // A connect that fails because such an end came during it is logged at
  // debug level, as one not attempted.
  void LoginReconnect(const kit::Context& ctx, uint64_t disconnects);
  // The socket's disconnect callback: drops `sock` if it is still the
  // current one and, when the loss was not expected, reports it and
  // reconnects.
  void onDisconnect(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& sock, bool remote);
  // Stops and drops the current socket, then waits (without the socket
  // lock) up to 5 s for its handler-queue task to end.
  void DisconnectSocket();
  // The client's Close begins: waits for the disconnect callbacks under
  // way (the disconnect is expected by then, so they end soon); later ones
  // only stop their socket. A callback holds the client while it runs, so
  // without this wait the client's last reference could be the callback's
  // and its tasks would be joined on the callback's thread, after the owner
  // went on.
  void CloseCallbacks() EXCLUDES(callback_mu_);
  // Wakes WaitForConnection: sets the login wait and makes a new one.
  void closeSocketWaitChan();
  // Waits until no access-token refresh is in flight, the end of ctx or an
  // expected disconnect; false for the latter two.
  bool WaitCATRefresh(const kit::Context& ctx) EXCLUDES(cat_refresh_mu_);
  // Runs the application's RefreshCAT with no lock of the client held; a
  // connect waits for it (see WaitCATRefresh); BeginCATRefresh opens that
  // wait early, before the refresh itself, and EndCATRefresh closes it.
  void RefreshCAT(const kit::Context& ctx);

  // Keepalive (keepalive.cpp).
  struct KeepAliveResult {
    bool success = false;
    bool keep_going = false;
  };
  KeepAliveResult sendKeepAlive(const kit::Context& conn_ctx);
  void keepAliveLoop(const kit::Context& handler_ctx, const kit::Context& conn_ctx);

  // The unified session (connectionevents.cpp): the session ID of now on
  // the server's clock, and its telemetry node, rate limited by
  // UnifiedSessionInterval when `rate_limited`.
  std::string getUnifiedSessionID();
  void sendUnifiedSession(bool rate_limited) EXCLUDES(unified_session_mu_);
  // queries::UnifiedSession: sendUnifiedSession, not rate limited.
  void SendUnifiedSession() override { sendUnifiedSession(false); }
  kit::Time LastUnifiedSessionSend() const EXCLUDES(unified_session_mu_);
  void SetLastUnifiedSessionSend(kit::Time t) EXCLUDES(unified_session_mu_);
  // The steps after a login on `login_sock`: prekeys, the active mode, the
  // Connected event.
  void PostLogin(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& login_sock);

  // The stanza handlers.
  void handleConnectSuccess(const kit::Context& ctx, const NodePtr& node);
  void handleConnectFailure(const kit::Context& ctx, const NodePtr& node);
  void handleStreamError(const kit::Context& ctx, const NodePtr& node);
  void handleIB(const kit::Context& ctx, const NodePtr& node);

 private:
  // The steps of unlockedConnect, in order.
  // Refuses a connect without a usable store or with a live socket; drops
  // a socket that is no longer connected.
  kit::Error CheckConnectable();
  // The frame socket of this connect, its URL and headers set from `dial`.
  // What a connect dials, from the client's settings as they are now.
  DialSettings Dial() const;
  std::shared_ptr<socket::FrameSocket> BuildFrameSocket(const DialSettings& dial);
  // Dials `fs`: the connection lives in `ctx`, the dial is bounded by the
  // attempt and the dial timeout. Closes `fs` on failure.
  static kit::Error DialSocket(const std::shared_ptr<socket::FrameSocket>& fs, const kit::Context& ctx,
                               const kit::Context& attempt, kit::Duration timeout);
  // The socket's disconnect callback; `installed` is the socket it
  // reports, set once the connect installs it.
  socket::DisconnectHandler MakeDisconnectHandler(std::shared_ptr<std::weak_ptr<ClientSocket>> installed);
  // Installs the handshake's socket unless the attempt ended or the
  // disconnect became expected meanwhile, and starts its keepalive.
  kit::Error InstallConnection(const kit::Context& ctx, const kit::Context& attempt,
                               std::shared_ptr<socket::NoiseSocket> noise, std::shared_ptr<HandlerQueue> queue,
                               const std::shared_ptr<std::weak_ptr<ClientSocket>>& installed);

  // The token refresh in flight: BeginCATRefresh opens the wait (a no-op
  // while one is open), EndCATRefresh sets and closes it. Null when no
  // refresh is in flight.
  void BeginCATRefresh() EXCLUDES(cat_refresh_mu_);
  void EndCATRefresh() EXCLUDES(cat_refresh_mu_);
  std::shared_ptr<kit::Event> CATRefreshInFlight() const EXCLUDES(cat_refresh_mu_);

  // Disconnect's steps: marks the disconnect expected, counts it, cancels
  // the connect in flight and drops the socket. With `only_at`, only while
  // the count of Disconnects is still that; returns the count after this
  // one, or none when it did nothing.
  std::optional<uint64_t> EndConnection(std::optional<uint64_t> only_at);

  // Clears the logged-in flag, under the socket lock, unless the handler
  // context's connection is an earlier one than the current connection;
  // false (and nothing cleared) then. The stream error and login failure
  // handlers act only when it is true.
  bool EndLoginOfStanzaConnection(const kit::Context& ctx);

  // The prekey check of PostLogin: uploads when the server or the store
  // holds fewer than the minimum.
  void CheckPreKeys(const kit::Context& ctx);
  // Whether a disconnect callback may run (it then calls
  // LeaveDisconnectCallback when done): false once CloseCallbacks began.
  bool EnterDisconnectCallback() EXCLUDES(callback_mu_);
  void LeaveDisconnectCallback() EXCLUDES(callback_mu_);

  // Delivers `evt` now, or on the client's pool after the connection
  // events raised before it.
  void DispatchEvent(const events::Event& evt);
  void GoDispatchEvent(events::Event evt);

  // The handshake's payload: the application's GetClientPayload when set
  // (none when it gives none), else the store's login or registration
  // payload.
  std::optional<WAWebProtobufsWa6::ClientPayload> ClientPayload();

  core::Services& services_;
  core::Transport& transport_;
  State& state_;
  const ClientSettings& settings_;
  ClientStatus& status_;
  queries::Tokens& tokens_;
  receive::Receiver& receiver_;
  receive::Retrier& retrier_;
  send::PreKeys& pre_keys_;

  // One connect at a time: held across the dial and the handshake.
  kit::Mutex connect_mu_;
  mutable kit::Mutex cat_refresh_mu_;
  std::shared_ptr<kit::Event> cat_refresh_done_ GUARDED_BY(cat_refresh_mu_);
  mutable kit::Mutex unified_session_mu_;
  kit::Time lastUnifiedSessionSend_ GUARDED_BY(unified_session_mu_);
  // The disconnect callbacks under way, and whether the client's Close
  // began; taken alone.
  kit::Mutex callback_mu_;
  kit::CondVar callbacks_done_;
  int callbacks_running_ GUARDED_BY(callback_mu_) = 0;
  bool closing_ GUARDED_BY(callback_mu_) = false;
};

}  // namespace chatlane::connection
