// The application's event handlers and their dispatch: one component of
// the client, with its own lock.
//
// Library: chatlane_core (chatlane/core/).
//
// Thread safety: every operation may be called from any task, also from a
// handler while it runs. The list is immutable once shared and replaced on
// every change, so a dispatch calls the handlers of a snapshot without
// holding the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/types/event_handler.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/receipt_ticket.h"
#include "chatlane/util/log/log.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace chatlane {

// What a dispatch returns when a handler reported failure or threw.
inline const kit::Error ErrEventHandlerFailed = kit::NewError("an event handler did not handle the event");

// The kinds of handlers (chatlane/types/event_handler.h).
using EventHandler = types::EventHandler;
using EventHandlerWithSuccessStatus = types::EventHandlerWithSuccessStatus;
using EventHandlerWithReceiptTicket = types::EventHandlerWithReceiptTicket;

struct wrappedEventHandler {
  EventHandlerWithSuccessStatus fn;
  uint32_t id = 0;
  // Set instead of `fn` for a handler that takes receipt tickets.
  EventHandlerWithReceiptTicket with_receipt;
};

class EventHandlerList {
 public:
  EventHandlerList();
  EventHandlerList(const EventHandlerList&) = delete;
  EventHandlerList& operator=(const EventHandlerList&) = delete;

  // Adds a handler under a new id (NextHandlerID) and returns the id.
  uint32_t Add(EventHandlerWithSuccessStatus handler);
  uint32_t Add(EventHandlerWithReceiptTicket handler);
  // True when a handler with that id was registered and is now removed.
  bool Remove(uint32_t id);
  // Calls the handlers in registration order. ErrEventHandlerFailed when a
  // handler reported failure or threw (logged on `log`); the handlers after
  // it are skipped. With `receipt`, each handler that takes receipt
  // tickets gets one it issued (and settled after the call, also when the
  // handler threw); without, an empty one.
  kit::Error Dispatch(const events::Event& evt, waLog::Logger& log, types::ReceiptHolds* receipt = nullptr) const;
  // The current list.
  std::shared_ptr<const std::vector<wrappedEventHandler>> Snapshot() const;

 private:
  mutable kit::Mutex lock_;
  std::shared_ptr<const std::vector<wrappedEventHandler>> handlers_ GUARDED_BY(lock_);
};

// A process-wide handler id counter shared by every client: 1, 2, 3, ...
uint32_t NextHandlerID();

// The type name of an event as log lines print it ("*events.Message").
std::string EventTypeName(const events::Event& evt);

}  // namespace chatlane
