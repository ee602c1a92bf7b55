// core::Peers: the connection as the core sees it.
//
// The core sends on the current connection, drops the stream-end frame of
// a connection that was closed on purpose quietly, and resends a request
// that a disconnect interrupted once the client is logged in again. The
// connection itself (its socket fields and locks, the login, the expected
// disconnect) is the connection area's: its state (connection::State),
// made before the core and destroyed after it, is this view, handed to
// the core when the Client builds it.
//
// Thread safety: every call may be made from any task; none is made with a
// lock of the core held.
//
// Library: chatlane_core (chatlane/core/), header only.
#pragma once

#include <memory>

#include "chatlane/core/clientsocket.h"
#include "kit/clock.h"
#include "kit/duration.h"

namespace chatlane::core {

class Peers {
 public:
  virtual ~Peers() = default;

  // The current connection, read under the connection's socket lock; null
  // while disconnected.
  virtual std::shared_ptr<ClientSocket> CurrentSocket() const = 0;
  // Whether the client ended the connection on purpose (Disconnect, a
  // logout, its own end).
  virtual bool IsExpectedDisconnect() const = 0;
  // True once a socket is connected and the client is logged in; false
  // after `timeout` on `clock` (the client's) or as soon as a disconnect
  // is expected.
  virtual bool WaitForConnection(const std::shared_ptr<kit::Clock>& clock, kit::Duration timeout) const = 0;
};

}  // namespace chatlane::core
