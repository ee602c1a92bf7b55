// Clock: the source of "now" and of timers, injected everywhere a time is
// read, so tests drive time with a FakeClock instead of sleeping.
//
// RealClock() reads the system clock; its timer callbacks run on one shared
// timer thread and must be short (set an event, cancel a context).
// FakeClock starts at a fixed instant and moves only when told to; Advance
// runs the callbacks of the timers that fall due, in due order, on the
// calling thread. Both are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/duration.h"
#include "kit/error.h"
#include "kit/time.h"

namespace kit {

class Context;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; false when it already ran or was
  // stopped. The callback may still be running on another thread.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs `fn` once after `d` (at once for d <= 0, on the timer's thread).
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) { return Now().Sub(t); }
  // Waits for `d` or until `ctx` ends; returns ctx.Err() in the latter case.
  Error Sleep(const Context& ctx, Duration d);
};

// The process-wide real clock.
std::shared_ptr<Clock> RealClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1700000000));

  Time Now() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, firing due timers in order; each callback sees
  // Now() equal to its due time.
  void Advance(Duration d);
  // Number of timers waiting to fire.
  size_t PendingTimers();
  // How long until the earliest waiting timer is due (zero when it already
  // is); none when no timer waits. With Advance, a test fires the timers one
  // at a time and lets each take effect before time moves on.
  std::optional<Duration> NextTimerIn();
  // Blocks (for real, up to `real_timeout`) until at least `n` timers are
  // pending: the way a test waits for a task to reach its sleep or deadline.
  bool WaitForTimers(size_t n, Duration real_timeout = 10 * kSecond);

 private:
  struct Entry {
    std::function<void()> fn;
  };
  class FakeTimer;
  std::mutex m_;
  std::condition_variable cv_;
  Time now_;
  uint64_t seq_ = 0;
  // Ordered by due time, then by creation order.
  std::map<std::pair<Time, uint64_t>, Entry> timers_;
};

}  // namespace kit
