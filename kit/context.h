// Context: cancellation, deadlines, a clock and request-scoped values,
// carried down every call that may wait.
//
// A Context is an immutable, shared chain. Children end when their parent
// ends (with the parent's error), or when their own cancel function is
// called, or when their deadline passes on their clock. `Err()` is success
// while the context lives, then ErrCanceled or ErrDeadlineExceeded.
//
//   auto [ctx, cancel] = kit::WithTimeout(parent, 10 * kit::kSecond);
//   kit::Subscription s = ctx.OnDone([&] { socket.cancel(); });
//
// Values are typed by a key type with a nested `Type`:
//
//   struct LoggerKey { using Type = std::shared_ptr<Logger>; };
//   ctx = kit::WithValue<LoggerKey>(ctx, logger);
//   if (auto* l = ctx.Value<LoggerKey>()) ...
//
// The clock that deadlines and timeouts use is the nearest one set with
// WithClock, or the real clock. Every operation is thread-safe; cancel
// functions may be called any number of times from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/event.h"
#include "kit/time.h"

namespace kit {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace context_detail {
struct CancelState;
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  const void* key = nullptr;            // set on value nodes
  std::shared_ptr<const void> value;
  std::optional<Time> deadline;
  std::shared_ptr<Clock> clock;  // set on clock nodes
};
template <class Key>
struct KeyTag {
  static constexpr char kId = 0;
};
}  // namespace context_detail

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, carries nothing.
  Context();

  // Success while alive; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  // The event set when the context ends.
  const Event& Done() const;
  // Blocks until the context ends; returns Err().
  Error Wait() const;
  // Runs `fn` once when the context ends (at once if it has ended).
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  std::optional<Time> Deadline() const;
  // The clock of this context: the nearest WithClock, else RealClock().
  std::shared_ptr<Clock> clock() const;

  template <class Key>
  const typename Key::Type* Value() const {
    const void* k = &context_detail::KeyTag<Key>::kId;
    for (const context_detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == k) return static_cast<const typename Key::Type*>(n->value.get());
    }
    return nullptr;
  }

 private:
  explicit Context(std::shared_ptr<const context_detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const context_detail::Node> node_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);
  friend Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value);
};

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values and clock but never ends.
Context WithoutCancel(const Context& parent);
Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);
Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class Key>
Context WithValue(const Context& parent, typename Key::Type value) {
  return WithValueNode(parent, &context_detail::KeyTag<Key>::kId,
                       std::make_shared<const typename Key::Type>(std::move(value)));
}

}  // namespace kit
