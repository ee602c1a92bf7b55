// core::Transport: what the connection area alone uses of the core, beside
// core::Services: the inbound path of a new socket (its frame handler and
// its handler-queue loop), the end of the waiting requests when a
// connection ends, the HTTP clients a connect dials with, the random
// source of the keepalive's spread and the client's lifetime.
//
// core::Core implements it; the Client hands it to the connection
// component only, which builds and ends the sockets.
//
// Thread safety: every call may be made from any task; none is made with a
// lock of the core held, and none waits for the network.
//
// Library: chatlane_core (chatlane/core/), header only.
#pragma once

#include <memory>

#include "chatlane/binary/node.h"
#include "chatlane/core/handlerqueue.h"
#include "chatlane/core/httpclient.h"
#include "chatlane/socket/noisesocket.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/random.h"

namespace chatlane::core {

class Transport {
 public:
  virtual ~Transport() = default;

  // The frame callback of a new connection, bound to its handler queue.
  virtual socket::FrameHandler makeFrameHandler(std::shared_ptr<HandlerQueue> queue) = 0;
  // Starts the handler-queue loop of a new connection: it hands the
  // stanzas of `queue` to their handlers, with `handler_ctx`, until
  // `conn_ctx` ends. Returns the event the loop sets when it has ended
  // (never set when the client is closing and the loop did not start).
  virtual std::shared_ptr<kit::Event> StartHandlerQueue(const kit::Context& handler_ctx, const kit::Context& conn_ctx,
                                                        std::shared_ptr<HandlerQueue> queue) = 0;
  // Hands `node` (the stream-end marker, or the stream error that ended
  // the connection) to every waiting request.
  virtual void clearResponseWaiters(const NodePtr& node) = 0;
  // The HTTP clients of the websocket dial: a paired device's, and the
  // one of a device being paired.
  virtual const std::shared_ptr<const HTTPClient>& websocketHTTP() = 0;
  virtual const std::shared_ptr<const HTTPClient>& preLoginHTTP() = 0;
  // The client's pseudo-random source (the keepalive's interval spread).
  virtual kit::Rng& Rng() = 0;
  // The object whose lifetime the core shares (the client; Core::SetOwner):
  // a socket's disconnect callback that finds it expired only stops the
  // socket.
  virtual std::weak_ptr<const void> Owner() = 0;
};

}  // namespace chatlane::core
