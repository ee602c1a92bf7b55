// HandlerQueue: the stanzas of one connection waiting for their handler.
//
// The frame path (handleFrame, on the socket's frame-consumer task) pushes
// every stanza that has a handler; the handler-queue task takes them one at
// a time, in arrival order. Pushing never blocks the frame-consumer task,
// so replies to waiting requests keep flowing while handlers are slow.
//
// The queue holds kCapacity stanzas. Beyond that, stanzas go to one
// overflow buffer behind them, in order, and Push reports the overflow so
// the caller can warn. The overflow is part of the queue: it keeps arrival
// order (nothing overtakes), starts no task, and goes with the connection
// that owns the queue. Its size is bounded only by what the service sends
// while a handler is stuck; the queue loop moves past a stuck handler after
// its watchdog gives up (see handlerQueueLoop), so it drains again.
//
// Library: chatlane_core (chatlane/core/).
//
// Thread safety: any number of pushers and poppers; in the client, one
// pusher (the frame-consumer task) and one popper (the queue loop).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "chatlane/core/errors.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace chatlane {

class HandlerQueue {
 public:
  static constexpr size_t kCapacity = 2048;

  HandlerQueue() = default;
  HandlerQueue(const HandlerQueue&) = delete;
  HandlerQueue& operator=(const HandlerQueue&) = delete;

  // Appends `node`. Returns false when kCapacity stanzas were already
  // waiting, so the node went to the overflow buffer; it is queued either
  // way.
  bool Push(NodePtr node);
  // The oldest stanza; waits for one or for `ctx` to end (ctx.Err()).
  kit::Result<NodePtr> Pop(const kit::Context& ctx);
  // The oldest stanza without waiting, if any.
  std::optional<NodePtr> TryPop();
  // The oldest stanza when there is one and `take` accepts it (called with
  // the queue locked: it must be short and must not touch the queue).
  std::optional<NodePtr> TryPopIf(const std::function<bool(const binary::Node&)>& take);
  // The oldest stanza, left in the queue, if any. A caller that decides
  // about it afterwards takes it with TryPopIf on its identity, which fails
  // when another popper took it meanwhile.
  std::optional<NodePtr> Peek() const;
  // Stanzas waiting, overflow included.
  size_t Size() const;

  // Work a handler leaves for the moment no stanza waits: the queue loop
  // runs it, with the handlers' context, after a handler returned and the
  // queue is empty. One slot: a later job replaces an earlier one that has
  // not run, so a job must do everything left at that time, not only its
  // caller's part. A job must not hold the handlers' context (it carries
  // this queue). Returns false, keeping nothing, once the loop has left the
  // queue (Close): the caller does the work itself.
  using IdleJob = std::function<void(const kit::Context& handler_ctx)>;
  bool SetIdleJob(IdleJob job);
  // The idle job when no stanza waits, else nothing; the slot is emptied.
  IdleJob TakeIdleJob();
  // The loop leaves the queue, possibly while a handler still runs: no idle
  // job is kept from now on. Returns the one left in the slot, for the loop
  // to run on its way out.
  IdleJob Close();

 private:
  mutable kit::Mutex m_;
  kit::CondVar cv_;
  std::deque<NodePtr> nodes_ GUARDED_BY(m_);
  IdleJob idle_ GUARDED_BY(m_);
  bool closed_ GUARDED_BY(m_) = false;
};

// The handler context of a connection's stanzas carries its queue, so a
// handler can leave work for when the queue is empty (SetIdleJob).
struct HandlerQueueKey {
  using Type = std::shared_ptr<HandlerQueue>;
};

// The stanza a handler is at, for a handler that handles, in the same call,
// stanzas it took from the queue behind its own (the receive area's
// batches): it reports each one it goes on to, and the queue loop's
// watchdog starts again for that stanza, so each gets the time a lone
// stanza gets. One per stanza the loop hands over, in the handler's
// context (StanzaProgressKey); reports after the loop left the handler
// behind reach nobody.
//
// Thread safety: Next from the handler's thread, Changed and Take from the
// loop's.
class StanzaProgress {
 public:
  // The handler now handles `node`.
  void Next(NodePtr node);
  // Set by Next since the last Take.
  const kit::Event& Changed() const { return changed_; }
  // The stanza reported last since the previous call, or null; clears
  // Changed.
  NodePtr Take();

 private:
  kit::Mutex m_;
  NodePtr node_ GUARDED_BY(m_);
  kit::Event changed_;
};

struct StanzaProgressKey {
  using Type = std::shared_ptr<StanzaProgress>;
};

}  // namespace chatlane
