// connection::State: the state of the client's connection that the
// connection component (connection.h) shares with the core's frame path
// (core/frames.cpp, core/info_query.cpp) and the pairing area:
// the current socket and the waits around it (reached only through a guard
// that holds the socket lock), the login flags and the expected-disconnect
// event. It is the connection as the core sees it (core::Peers): the
// Client makes one before the core and hands it to the core. The
// component keeps its own state (the connect lock, the token refresh in
// flight, the unified-session rate limit) itself.
//
// Thread safety: every operation may be called from any task. The socket
// lock is never held across a wait for the network or an application
// callback. The flags are atomics.
//
// Library: chatlane_connection (linked as part of chatlane).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "chatlane/core/clientsocket.h"
#include "chatlane/core/peers.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/event.h"

namespace chatlane::connection {

// The fields under the socket lock.
struct SocketFields {
  // The current connection; null while disconnected.
  std::shared_ptr<ClientSocket> socket;
  // Set and replaced after each completed login, waking WaitForConnection.
  std::shared_ptr<kit::Event> socketWait = std::make_shared<kit::Event>();
  // Set by the handler-queue task of the connection when it has ended.
  std::shared_ptr<kit::Event> handlerQueueWait;
  // Cancels the connect in flight; empty when none is.
  kit::CancelFunc connect_cancel;
  // How many times a Disconnect has ended the connection so far. A
  // connection notes the count at its installation: the reconnect that a
  // 515 stream error of it asks for runs only while no Disconnect has come
  // since.
  uint64_t disconnects = 0;
};

class State final : public core::Peers {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The socket fields with the socket lock held for writing, as long as
  // the guard lives or until unlock().
  class Exclusive {
   public:
    SocketFields* operator->() { return fields_; }
    SocketFields& fields() { return *fields_; }
    void unlock() { lk_.unlock(); }

   private:
    friend class State;
    Exclusive(std::shared_mutex& mu, SocketFields& f) : lk_(mu), fields_(&f) {}
    std::unique_lock<std::shared_mutex> lk_;
    SocketFields* fields_;
  };
  // The socket fields with the socket lock held for reading.
  class Shared {
   public:
    const SocketFields* operator->() const { return fields_; }

   private:
    friend class State;
    Shared(std::shared_mutex& mu, const SocketFields& f) : lk_(mu), fields_(&f) {}
    std::shared_lock<std::shared_mutex> lk_;
    const SocketFields* fields_;
  };
  Exclusive LockExclusive() { return Exclusive(socketLock_, fields_); }
  Shared LockShared() const { return Shared(socketLock_, fields_); }

  // The current socket (null while disconnected), read under the lock.
  std::shared_ptr<ClientSocket> CurrentSocket() const override;
  // True once a socket is connected and logged in; false after `timeout`
  // on `clock` or as soon as a disconnect is expected. Holds the socket
  // lock only to look, never while it waits.
  bool WaitForConnection(const std::shared_ptr<kit::Clock>& clock, kit::Duration timeout) const override;

  // Set when the client ends the connection for good. Marking a disconnect
  // expected (or clearing it for a new connect) also drops a forced
  // reconnect.
  const kit::Event& ExpectedDisconnect() const { return expectedDisconnect_; }
  void ExpectDisconnect();
  void ResetExpectedDisconnect();
  bool IsExpectedDisconnect() const override { return expectedDisconnect_.IsSet(); }

  // Login flags, read and written from any task.
  std::atomic<bool> isLoggedIn{false};
  std::atomic<bool> paired{false};
  std::atomic<bool> forceAutoReconnect{false};
  // Server clock minus local clock, in seconds.
  std::atomic<int64_t> serverTimeOffset{0};

 private:
  mutable std::shared_mutex socketLock_;  // guards fields_
  SocketFields fields_;
  kit::Event expectedDisconnect_;
};

}  // namespace chatlane::connection
