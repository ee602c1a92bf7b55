// ReceiptHold: an event handler's durable work that the delivery receipt of
// its message waits for, without holding up the stanza runner.
//
// A handler of a `Message` event may call HoldReceipt() during its call. The
// client then clears the message's decrypted-event buffer entry and, once
// that is committed, sends the stanza's delivery receipt, only after every
// hold taken for the stanza reported Done(true); the stanza runner meanwhile goes on with the next
// stanza, and later stanzas' receipts of the same chat wait behind it. A
// hold that reports Done(false), or is dropped without Done, withholds the
// receipt as a failed handler does: the buffer entry keeps its plaintext and
// the service delivers the message again after a reconnect. When a later
// payload of the same stanza fails to decrypt, the stanza's retry receipt
// and ack wait for its holds the same way. The wait ends only with the
// holds or with the handlers' context, which an application may never
// cancel (chatrelay does not): every hold taken must be reported or
// dropped. So an application that writes a message to disk can send the
// receipt after the write without writing on the stanza runner, and share
// one write among several messages.
//
// HoldReceipt() returns null outside such a call (other events, other
// threads, and with SynchronousAck, where acks follow the handling inline):
// the handler then finishes its work before it returns.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: Done may be called once from any thread; later calls do
// nothing.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/event.h"

namespace chatlane::receive {

// What the client waits on for one hold.
struct ReceiptHoldState {
  kit::Event done;
  std::atomic<bool> ok{false};
  // Waits for Done (or the hold's drop); true when it reported success.
  // False when `ctx` ends first.
  bool Wait(const kit::Context& ctx) const { return !done.Wait(ctx) && ok.load(); }
};

class ReceiptHold {
 public:
  explicit ReceiptHold(std::shared_ptr<ReceiptHoldState> state) : state_(std::move(state)) {}
  ReceiptHold(const ReceiptHold&) = delete;
  ReceiptHold& operator=(const ReceiptHold&) = delete;
  ~ReceiptHold() { Done(false); }

  // The handler's work is durable (`ok`) or failed.
  void Done(bool ok) {
    if (called_.exchange(true)) return;
    state_->ok.store(ok);
    state_->done.Set();
  }

 private:
  std::shared_ptr<ReceiptHoldState> state_;
  std::atomic<bool> called_{false};
};

// A hold on the receipt of the message whose event is being handled on this
// thread, or null (see above).
std::shared_ptr<ReceiptHold> HoldReceipt();

// For the receive area: while it lives, HoldReceipt() on this thread adds
// its hold to `*holds`.
class ReceiptHoldScope {
 public:
  explicit ReceiptHoldScope(std::vector<std::shared_ptr<ReceiptHoldState>>* holds);
  ~ReceiptHoldScope();
  ReceiptHoldScope(const ReceiptHoldScope&) = delete;
  ReceiptHoldScope& operator=(const ReceiptHoldScope&) = delete;

 private:
  std::vector<std::shared_ptr<ReceiptHoldState>>* previous_;
};

}  // namespace chatlane::receive
