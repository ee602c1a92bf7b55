// Presence: the signals that make the assistant look attentive. The typing
// indicator of a chat while the host works on a claimed message, the
// "available" presence after each login, and the "👀" reaction on every
// message that enters the inbox. Network results are ignored or only
// logged.
//
// What it owns, and which lock guards what:
//
//   presence_mu_   `presence_`, the running typing loops (one per chat,
//                  each with its cancel function)
//   reactions_mu_  the reactions waiting for the reaction task, and whether
//                  that task is draining them
//
// The two are never held together, nor across a network call or a call to
// another owner: both are leaves of the gateway's lock order. The typing
// loops run on the gateway's TaskGroup and the reaction task on its
// workers (an executor), which the Gateway joins before the Presence goes.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "chatrelay/gateway_link.h"
#include "chatrelay/state.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/executor.h"
#include "kit/mutex.h"
#include "kit/task_group.h"
#include "kit/time.h"

namespace chatrelay {

class Presence {
 public:
  // Sends through the client of `link`, under contexts derived from `ctx`:
  // the typing loops on tasks of `tasks`, the reactions on `workers`.
  Presence(Link& link, std::shared_ptr<kit::Clock> clock, kit::Context ctx, kit::TaskGroup& tasks,
           kit::Executor& workers)
      : link_(link), clock_(std::move(clock)), ctx_(std::move(ctx)), tasks_(tasks), workers_(workers) {}
  // The reference the reaction task holds the Presence by: an alias of its
  // owner's (the Gateway's), so the task keeps the owner alive while it
  // sends, and one that starts once the owner's last reference is gone
  // sends nothing. Set once, before the Presence is shared.
  void SetSelf(std::weak_ptr<Presence> self) { self_ = std::move(self); }

  // Starts the typing loop of a chat (for at most 10 minutes) unless one
  // runs; nothing while the client is not connected.
  void startTyping(const std::string& chat_id) EXCLUDES(presence_mu_);
  // Stops the chat's typing loop and sends "paused" while linked.
  void stopTyping(const std::string& chat_id) EXCLUDES(presence_mu_);
  // Stops every running typing loop.
  void StopAllTyping() EXCLUDES(presence_mu_);
  void sendAvailable();
  // Queues the reaction to an item taken in (its ID, ChatID and SenderID);
  // one task sends the queued reactions in order (the client sends one
  // message at a time anyway), each within the deadline it got here.
  void QueueReaction(std::string id, std::string chat_id, std::string sender_id) EXCLUDES(reactions_mu_);

 private:
  struct TypingLoop {
    uint64_t seq;  // tells a later loop of the same chat from this one
    kit::CancelFunc cancel;
  };

  // What a queued reaction needs of its item: a burst can queue thousands,
  // so the item's text and names stay out of the queue.
  struct PendingReaction {
    std::string id;         // the item's ID
    std::string chat_id;    // its ChatID
    std::string sender_id;  // its SenderID
    kit::Time deadline;     // the time it must be sent by
  };

  void SendReactions() EXCLUDES(reactions_mu_);
  // Sends the "👀" reaction to `item` unless its deadline passed first.
  void reactReceipt(const PendingReaction& item);

  Link& link_;
  const std::shared_ptr<kit::Clock> clock_;
  const kit::Context ctx_;
  kit::TaskGroup& tasks_;
  kit::Executor& workers_;
  std::weak_ptr<Presence> self_;

  kit::Mutex presence_mu_;
  // Chat ID (as the inbox item carries it) → that chat's typing loop; at
  // most one entry per chat.
  std::map<std::string, TypingLoop> presence_ GUARDED_BY(presence_mu_);
  uint64_t next_typing_seq_ GUARDED_BY(presence_mu_) = 0;

  kit::Mutex reactions_mu_;
  // The "👀" reactions to items taken in, in intake order.
  std::deque<PendingReaction> reactions_ GUARDED_BY(reactions_mu_);
  bool react_worker_ GUARDED_BY(reactions_mu_) = false;
  // Reactions taken from the queue since the allocator last handed its
  // free pages back.
  size_t reacted_since_trim_ GUARDED_BY(reactions_mu_) = 0;
};

}  // namespace chatrelay
