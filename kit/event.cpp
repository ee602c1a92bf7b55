/*
 * Keeps a flag, a condition variable and a list of watchers in one State, which subscriptions
 * refer to weakly. Set takes the whole list under the State's mutex but fires it after unlocking,
 * so a callback may call back into the same event. Each watcher has its own mutex, through which
 * Fire and Reset settle which comes first.
 */
#include "kit/event.h"

#include <vector>

#include "kit/context.h"

namespace kit {

namespace event_detail {

// Clears `active` before the call so the callback runs at most once, and holds the recursive mutex
// throughout, so Reset waits on another thread but may be called from the callback itself. The
// local `f` outlives such a Reset, which nulls `fn`.
void Watcher::Fire() {
  std::lock_guard<std::recursive_mutex> lk(m);
  if (!active) return;
  active = false;
  auto f = std::move(fn);
  f();
}

struct State {
  mutable std::mutex m;
  std::condition_variable cv;
  bool set = false;
  std::list<std::shared_ptr<Watcher>> watchers;
};

}  // namespace event_detail

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    watcher_ = std::move(o.watcher_);
  }
  return *this;
}

void Subscription::Reset() {
  if (!watcher_) return;
  {
    std::lock_guard<std::recursive_mutex> lk(watcher_->m);  // waits for a running callback
    watcher_->active = false;
    watcher_->fn = nullptr;
  }
  if (auto st = state_.lock()) {
    std::lock_guard<std::mutex> lk(st->m);
    st->watchers.remove(watcher_);
  }
  watcher_.reset();
  state_.reset();
}

Event::Event() : st_(std::make_shared<event_detail::State>()) {}

void Event::Set() {
  // A woken waiter may destroy this Event at once: keep the state alive.
  std::shared_ptr<event_detail::State> st = st_;
  std::list<std::shared_ptr<event_detail::Watcher>> fire;
  {
    std::lock_guard<std::mutex> lk(st->m);
    if (st->set) return;
    st->set = true;
    fire.swap(st->watchers);
    st->cv.notify_all();
  }
  for (auto& w : fire) w->Fire();
}

void Event::Clear() {
  std::lock_guard<std::mutex> lk(st_->m);
  st_->set = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lk(st_->m);
  return st_->set;
}

void Event::WaitForever() const {
  std::unique_lock<std::mutex> lk(st_->m);
  st_->cv.wait(lk, [&] { return st_->set; });
}

Error Event::Wait(const Context& ctx) const {
  // Wake this wait when the context ends.
  Subscription sub = ctx.OnDone([st = st_] {
    std::lock_guard<std::mutex> lk(st->m);
    st->cv.notify_all();
  });
  // Declared after `sub` so it unlocks first: the destructor of `sub` may wait for the callback,
  // which needs this mutex.
  std::unique_lock<std::mutex> lk(st_->m);
  while (!st_->set) {
    if (Error e = ctx.Err()) return e;
    st_->cv.wait(lk);
  }
  return {};
}

Subscription Event::OnSet(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard<std::mutex> lk(st_->m);
    if (!st_->set) {
      auto w = std::make_shared<event_detail::Watcher>();
      w->fn = std::move(fn);
      st_->watchers.push_back(w);
      sub.state_ = st_;
      sub.watcher_ = std::move(w);
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace kit
