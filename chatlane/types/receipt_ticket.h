// ReceiptTicket: the delivery receipt of one message, handed to the
// application's Message handler beside the event, so that durable work the
// receipt must follow (the message written to disk) can finish after the
// handler returned, off the stanza runner, and be shared among messages.
//
// The contract, for a handler registered with
// AddEventHandlerWithReceiptTicket (EventHandlerWithReceiptTicket):
//
//   - The handler gets a ticket, by reference, with every event. It holds a
//     receipt (true) only for the Message events a decrypted stanza
//     dispatches on the stanza runner in the default ack mode: the
//     decrypted message's own and those of the messages a placeholder
//     resend inside it carries (they share the stanza's receipt). It is
//     empty for other events, for messages dispatched elsewhere (history)
//     and with SynchronousAck, where acks follow the handling inline. With
//     an empty ticket the handler finishes its work before it returns.
//   - A handler that leaves the ticket where it is is a handler with a
//     success status: its return value alone decides the receipt.
//   - A handler that takes the ticket (moves it out of the reference during
//     its call) holds the receipt: the receipt leaves once the handler
//     returned true and every ticket taken for the stanza was released
//     with Release(true). Release(false), or a ticket destroyed unreleased
//     (an exception unwinding past it, its holder closing), withholds the
//     receipt as a failed handler does: the message's decrypted-event
//     buffer entry keeps its plaintext and the service delivers the message
//     again after a reconnect. A handler that returns false (or throws)
//     withholds it whatever its ticket says.
//   - Either way the receipt leaves only after the clearing of the
//     message's buffer entry is committed: a held receipt's task commits
//     it itself, with those of the other stanzas the same releases let go;
//     an unheld one waits for the stanza runner's next transaction, or
//     commits it itself after 20 ms.
//   - Meanwhile the stanza runner goes on with the next stanza; the
//     receipts of the chat's later messages wait behind the held one, and
//     when a later payload of the same stanza fails to decrypt, the
//     stanza's retry receipt and ack wait for its tickets the same way.
//   - The wait ends only with the tickets or with the handlers' context
//     (BackgroundEventCtx), which an application may never cancel: every
//     ticket taken must be released or destroyed, also when its holder
//     closes. A ticket kept for ever keeps its receipt task, the later
//     receipts of its chat and the client's end waiting.
//
// ReceiptHolds is the receive area's side: it issues one ticket per
// handler call of one stanza's dispatch, keeps the tickets the handlers
// took, and waits for them before the stanza is answered.
//
// Library: chatlane_types (header only; it needs kit alone); the core's
// event dispatch hands the tickets out (chatlane/core/event_handlers.h).
//
// Thread safety: a ticket has one owner at a time; it may be moved to
// another thread and released there, once (it is empty after Release, and
// later calls do nothing). ReceiptHolds is filled (Issue, Settle) by the
// dispatching task alone; after the dispatch it is only read (Wait,
// Released, Succeeded), from any task at once, while the tickets' holders
// release them on theirs.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/event.h"

namespace chatlane::types {

class ReceiptHolds;

class ReceiptTicket {
 public:
  // An empty ticket: no receipt to hold.
  ReceiptTicket() = default;
  ReceiptTicket(ReceiptTicket&& other) noexcept : state_(std::move(other.state_)) {}
  ReceiptTicket& operator=(ReceiptTicket&& other) noexcept {
    if (this != &other) {
      Release(false);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReceiptTicket(const ReceiptTicket&) = delete;
  ReceiptTicket& operator=(const ReceiptTicket&) = delete;
  // Unreleased: withholds the receipt.
  ~ReceiptTicket() { Release(false); }

  // Holds a receipt not released yet.
  explicit operator bool() const { return state_ != nullptr; }

  // The holder's work is durable (`ok`) or failed; the ticket is empty
  // afterwards.
  void Release(bool ok) {
    if (!state_) return;
    std::shared_ptr<State> state = std::move(state_);
    state->ok.store(ok);
    state->done.Set();
  }

 private:
  friend class ReceiptHolds;
  struct State {
    kit::Event done;
    std::atomic<bool> ok{false};
  };
  explicit ReceiptTicket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class ReceiptHolds {
 public:
  // A ticket for one handler's call; after the call, Settle with the place
  // the handler got it in.
  ReceiptTicket Issue() {
    issued_ = std::make_shared<ReceiptTicket::State>();
    return ReceiptTicket(issued_);
  }
  // Left in `slot`: dropped without a word, the handler's return value
  // decides. Otherwise the handler took the ticket and the receipt waits
  // for it; a ticket it put into `slot` in its place (another call's) is
  // released with failure, since nobody holds it any more.
  void Settle(ReceiptTicket& slot) {
    if (!issued_) return;
    if (slot.state_ == issued_) {
      slot.state_.reset();
    } else {
      slot.Release(false);
      taken_.push_back(std::move(issued_));
    }
    issued_.reset();
  }

  // No ticket was taken.
  bool empty() const { return taken_.empty(); }
  // Waits for the tickets taken, in order; true when each was released
  // with success, false at the first that failed or when `ctx` ends first.
  bool Wait(const kit::Context& ctx) const {
    for (const auto& state : taken_) {
      if (state->done.Wait(ctx) || !state->ok.load()) return false;
    }
    return true;
  }
  // Every ticket taken was released (or destroyed).
  bool Released() const {
    for (const auto& state : taken_) {
      if (!state->done.IsSet()) return false;
    }
    return true;
  }
  // Every ticket taken was released with success (once Released).
  bool Succeeded() const {
    for (const auto& state : taken_) {
      if (!state->ok.load()) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<ReceiptTicket::State> issued_;
  std::vector<std::shared_ptr<ReceiptTicket::State>> taken_;
};

}  // namespace chatlane::types
