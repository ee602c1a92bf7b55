// connection::Peers: what the connection component needs beside the core's
// services (core::Services): the client's configuration as the connection
// reads it at each use, the fields of the client that the login writes, the
// core's steps a connect and the keepalive run (the frame handler of a new
// socket and its installation, the request table's waits). The client
// implements it (client/client_connection.cpp)
// over its core; tests may implement it.
//
// Thread safety: every method may be called from any task.
//
// Library: chatlane_connection (linked as part of chatlane).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/connection/state.h"
#include "chatlane/core/clientsocket.h"
#include "chatlane/core/handlerqueue.h"
#include "chatlane/core/httpclient.h"
#include "chatlane/core/request.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/socket/wsconn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/shared_time.h"
#include "kit/time.h"

namespace chatlane::connection {

// The client settings the connection reads, at each use: the application
// may change them between two connects.
struct Options {
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  bool DisableLoginAutoReconnect = false;
  // Minimum spacing of unified_session sends; 0: off.
  kit::Duration UnifiedSessionInterval;
  // A Messenger-mode account (MessengerConfig set).
  bool Messenger = false;
  // The application refreshes the access token (RefreshCAT set).
  bool RefreshesCAT = false;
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

class Peers {
 public:
  virtual ~Peers() = default;

  virtual Options Settings() = 0;
  // The HTTP client a connect dials with: the paired device's, or the one
  // of a device being paired.
  virtual const HTTPClient& ChatHTTP(bool paired) = 0;
  // The handshake's payload: the application's GetClientPayload when set
  // (none when it gives none), else the store's login or registration
  // payload.
  virtual std::optional<WAWebProtobufsWa6::ClientPayload> ClientPayload() = 0;
  // The application's RefreshCAT; called only when Settings().RefreshesCAT,
  // with no lock of the client held.
  virtual kit::Error RefreshCAT(const kit::Context& ctx) = 0;
  // The application's AutoReconnectHook after a failed reconnect; true when
  // none is set.
  virtual bool AskAutoReconnect(const kit::Error& err) = 0;
  // The client's LastSuccessfulConnect and AutoReconnectErrors, written by
  // the login and the reconnects.
  virtual kit::SharedTime& LastSuccessfulConnect() = 0;
  virtual std::atomic<int>& AutoReconnectErrors() = 0;
  // The keepalive's interval spread.
  virtual kit::Rng& Rng() = 0;
  // The client's own lifetime: a socket's disconnect callback that finds
  // it expired only stops the socket.
  virtual std::weak_ptr<const void> Lifetime() = 0;

  // ---- The core's steps, handed over by the Client.
  // The frame callback of a new connection, bound to its handler queue.
  virtual socket::FrameHandler MakeFrameHandler(std::shared_ptr<HandlerQueue> queue) = 0;
  // Installs `sock` as the current connection and starts its handler-queue
  // task; `held` is the state's socket fields, the socket lock held.
  virtual void InstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                             std::shared_ptr<HandlerQueue> queue, SocketFields& held) = 0;
  // Ends every waiting request with `node` (a disconnect or stream error).
  virtual void ClearResponseWaiters(const NodePtr& node) = 0;
  // Sends an info query and returns its reply slot without waiting.
  virtual kit::Result<std::shared_ptr<ResponseSlot>> SendIQAsync(const kit::Context& ctx, InfoQuery query) = 0;
};

}  // namespace chatlane::connection
