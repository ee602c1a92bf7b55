// The kinds of the application's event handlers, as the Client registers
// them (AddEventHandler and its two siblings). The handler list and its
// dispatch are the core's (chatlane/core/event_handlers.h), which has these
// under the same names in namespace chatlane.
//
// Thread safety: the client calls its handlers from its own tasks (the
// stanza runner, the pool of short work: chatlane/core/concurrency.md), so
// one handler may run on two of them at once.
//
// Library: chatlane_events (header only).
#pragma once

#include <functional>

#include "chatlane/types/events/events.h"
#include "chatlane/types/receipt_ticket.h"

namespace chatlane::types {

// An application's event handler.
using EventHandler = std::function<void(const events::Event& evt)>;
// The same, reporting whether it handled the event; false means it did not,
// and the client then withholds what depends on success (a delivery
// receipt, for one).
using EventHandlerWithSuccessStatus = std::function<bool(const events::Event& evt)>;
// The same, also given the delivery receipt of a message, which it may hold
// until its work is durable (types/receipt_ticket.h has the contract).
using EventHandlerWithReceiptTicket = std::function<bool(const events::Event& evt, ReceiptTicket& receipt)>;

}  // namespace chatlane::types
