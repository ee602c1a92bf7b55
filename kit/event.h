// Event: a settable flag that can be waited on and watched.
//
// Set wakes every waiter and runs every watcher registered before it; Clear
// makes a set event unset again, so later waits and watchers wait for the
// next Set. Watchers are one-shot callbacks registered with OnSet; the
// returned Subscription removes the watcher when destroyed and, if the
// callback is running on another thread at that moment, waits for it to end.
//
// All operations are thread-safe. Callbacks run on the thread that calls Set
// (or on the registering thread, when the event is already set) and must not
// block for long.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "kit/error.h"

namespace kit {

class Context;

namespace event_detail {
struct Watcher {
  std::recursive_mutex m;
  bool active = true;
  std::function<void()> fn;
  void Fire();
};
struct State;
}  // namespace event_detail

// Owns one registration; destroying it unregisters the callback.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  // Unregisters now; after it returns the callback is not running and will
  // not run.
  void Reset();

 private:
  friend class Event;
  std::weak_ptr<event_detail::State> state_;
  std::shared_ptr<event_detail::Watcher> watcher_;
};

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Clear();
  bool IsSet() const;

  // Blocks until the event is set (returns success) or `ctx` ends (returns
  // ctx.Err()).
  Error Wait(const Context& ctx) const;
  // Blocks until set, with no way out. For internal use by Context.
  void WaitForever() const;

  // Runs `fn` once when the event is set; at once, on this thread, if it is
  // set already (the returned Subscription is then empty).
  [[nodiscard]] Subscription OnSet(std::function<void()> fn) const;

 private:
  std::shared_ptr<event_detail::State> st_;
};

}  // namespace kit
