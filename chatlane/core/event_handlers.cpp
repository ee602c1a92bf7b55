/*
 * Holds event handlers in a shared vector that Add and Remove never edit in place: under the lock
 * they copy it, change the copy and swap the pointer. Dispatch takes that pointer through Snapshot
 * and walks it unlocked, so a handler may itself add or remove handlers. CallHandler picks the
 * callable an entry carries, and a false return or an exception ends the walk.
 */
#include "chatlane/core/event_handlers.h"

#include <atomic>
#include <exception>
#include <typeinfo>
#include <utility>
#include <variant>

#include "kit/format.h"

namespace chatlane {

namespace {

std::atomic<uint32_t> handler_id_counter{0};

// The last component of a C++ type name: "chatlane::events::Message" gives
// "Message".
std::string ShortTypeName(std::string full) {
  // The search for "::" starts at the first '<', so qualifiers inside template arguments don't
  // count: "a::B<c::D>" gives "B<c::D>". Without a '<', angle is npos and the whole name is
  // searched.
  size_t angle = full.find('<');
  size_t colon = full.rfind("::", angle);
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

// fetch_add returns the value before the addition, so the first caller gets 0 + 1 = 1.
uint32_t NextHandlerID() { return handler_id_counter.fetch_add(1) + 1; }

std::string EventTypeName(const events::Event& evt) {
  return std::visit(
      [](const auto& ptr) {
        using T = typename std::decay_t<decltype(ptr)>::element_type;
        return "*events." + ShortTypeName(kit::TypeName<std::remove_cv_t<T>>::Get());
      },
      evt);
}

EventHandlerList::EventHandlerList() : handlers_(std::make_shared<const std::vector<wrappedEventHandler>>()) {}

uint32_t EventHandlerList::Add(EventHandlerWithSuccessStatus handler) {
  // Taken before the lock, so two concurrent calls may append in the opposite order of their ids.
  // Don't rely on the vector being sorted by id.
  uint32_t id = NextHandlerID();
  kit::MutexLock lk(lock_);
  auto next = std::make_shared<std::vector<wrappedEventHandler>>(*handlers_);
  next->push_back(wrappedEventHandler{std::move(handler), id, nullptr});
  handlers_ = std::move(next);
  return id;
}

uint32_t EventHandlerList::Add(EventHandlerWithReceiptTicket handler) {
  uint32_t id = NextHandlerID();
  kit::MutexLock lk(lock_);
  auto next = std::make_shared<std::vector<wrappedEventHandler>>(*handlers_);
  next->push_back(wrappedEventHandler{nullptr, id, std::move(handler)});
  handlers_ = std::move(next);
  return id;
}

bool EventHandlerList::Remove(uint32_t id) {
  kit::MutexLock lk(lock_);
  for (size_t i = 0; i < handlers_->size(); i++) {
    if ((*handlers_)[i].id != id) continue;
    // A dispatch that already holds the old vector still calls the removed handler; only later
    // snapshots lack it.
    auto next = std::make_shared<std::vector<wrappedEventHandler>>(*handlers_);
    next->erase(next->begin() + static_cast<ptrdiff_t>(i));
    handlers_ = std::move(next);
    return true;
  }
  return false;
}

std::shared_ptr<const std::vector<wrappedEventHandler>> EventHandlerList::Snapshot() const {
  kit::MutexLock lk(lock_);
  return handlers_;
}

namespace {

// One handler's call: a handler of receipt tickets gets one, settled with
// `receipt` when the call ends, however it ends.
bool CallHandler(const wrappedEventHandler& h, const events::Event& evt, types::ReceiptHolds* receipt) {
  if (!h.with_receipt) return h.fn(evt);
  types::ReceiptTicket ticket = receipt != nullptr ? receipt->Issue() : types::ReceiptTicket();
  struct Settle {
    types::ReceiptHolds* receipt;
    types::ReceiptTicket& ticket;
    // Runs on return and during unwinding alike, so the ticket is settled before Dispatch logs an
    // exception or goes on to the next handler.
    ~Settle() {
      if (receipt != nullptr) receipt->Settle(ticket);
    }
  } settle{receipt, ticket};
  return h.with_receipt(evt, ticket);
}

}  // namespace

kit::Error EventHandlerList::Dispatch(const events::Event& evt, waLog::Logger& log,
                                      types::ReceiptHolds* receipt) const {
  // This reference keeps the vector and its handlers alive for the whole walk, even if every one
  // is removed meanwhile.
  std::shared_ptr<const std::vector<wrappedEventHandler>> handlers = Snapshot();
  for (const wrappedEventHandler& h : *handlers) {
    try {
      if (!CallHandler(h, evt, receipt)) return ErrEventHandlerFailed;
    } catch (const std::exception& e) {
      // A handler that failed did not handle the event: the caller must not
      // act as if it had (no delivery receipt for a message, for one).
      log.Errorf(
          "Event handler panicked while handling a %s: %v\n%s", EventTypeName(evt), e.what(),
          kit::Sprintf("exception %s thrown by event handler %d", kit::fmt_detail::Demangle(typeid(e).name()), h.id));
      return ErrEventHandlerFailed;
    } catch (...) {
      log.Errorf("Event handler panicked while handling a %s: %v\n%s", EventTypeName(evt), "unknown exception",
                 kit::Sprintf("thrown by event handler %d", h.id));
      return ErrEventHandlerFailed;
    }
  }
  return {};
}

}  // namespace chatlane
