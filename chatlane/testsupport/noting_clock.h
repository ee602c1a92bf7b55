// NotingClock: a client's clock in a test, a view of the test's FakeClock
// that notes each timer it is given (when, how long, and by which thread).
// A test waits until a task has reached a timer and then moves time to that
// timer's due time, never while the task is between two of its steps.
//
// Header-only: its users link kit already.
//
// Thread-safe: the client's tasks set timers while the test waits for them
// and reads them. Timers are noted in the order they reach the fake clock,
// and a noted timer already waits there, so a test that sees it may move
// time past it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/context.h"
#include "kit/mutex.h"

namespace chatlane::testsupport {

class NotingClock : public kit::Clock {
 public:
  struct Timer {
    kit::Time set_at;
    kit::Duration length;
    std::thread::id thread;
    kit::Time Due() const { return set_at.Add(length); }
  };

  explicit NotingClock(std::shared_ptr<kit::FakeClock> fake) : fake_(std::move(fake)) {}

  kit::Time Now() override { return fake_->Now(); }
  std::unique_ptr<kit::Timer> AfterFunc(kit::Duration d, std::function<void()> fn) override {
    const kit::Time now = fake_->Now();
    auto timer = fake_->AfterFunc(d, std::move(fn));
    kit::MutexLock lk(mu_);
    timers_.push_back({now, d, std::this_thread::get_id()});
    noted_.NotifyAll();
    return timer;
  }

  // Every timer so far, in the order noted.
  std::vector<Timer> Timers() {
    kit::MutexLock lk(mu_);
    return timers_;
  }

  // The timer noted `index`th (from 0), once it is noted; none when `ctx`
  // ends first.
  std::optional<Timer> WaitTimer(const kit::Context& ctx, size_t index) {
    kit::Subscription ended = ctx.OnDone([this] {
      kit::MutexLock lk(mu_);
      noted_.NotifyAll();
    });
    kit::UniqueLock lk(mu_);
    noted_.Wait(lk, [&] {
      mu_.AssertHeld();
      return index < timers_.size() || ctx.IsDone();
    });
    if (index >= timers_.size()) return std::nullopt;
    return timers_[index];
  }

 private:
  const std::shared_ptr<kit::FakeClock> fake_;
  kit::Mutex mu_;
  kit::CondVar noted_;
  std::vector<Timer> timers_ GUARDED_BY(mu_);
};

}  // namespace chatlane::testsupport
