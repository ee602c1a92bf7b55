// Select: a wait for the first of several things to happen.
//
// Tasks often wait for "a reply, or the caller's context, or a time-out on
// an injected clock". A Select collects such cases, each an event being
// set, a context ending or a timer of a kit::Clock firing, and
// Wait returns the first that is ready; when several are ready it returns
// the one added first, so callers list their cases by priority.
//
//   Select sel(clock);
//   int reply = sel.Event(slot->Ready());
//   int done = sel.Context(ctx);
//   int timeout = sel.Timer(75 * kit::kSecond);
//   int which = sel.Wait();
//
// Timers read the injected clock, so tests drive them with a FakeClock.
//
// Thread safety: a Select belongs to the one task that waits on it. The
// events, contexts and clock it watches may be set from any thread.
// Destroying it unregisters every case and stops its timers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/clock.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/event.h"

namespace kit {

class Select {
 public:
  explicit Select(std::shared_ptr<kit::Clock> clock) : clock_(std::move(clock)) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Each returns the index of the new case.
  int Event(const kit::Event& event);
  int Context(const kit::Context& ctx);
  // Fires `d` after now on the clock (at once for d <= 0).
  int Timer(kit::Duration d);

  // Blocks until a case is ready; returns the first ready case.
  int Wait();
  // The first ready case, or -1 without waiting.
  int Poll();
  // Re-arms a timer case that fired: it fires again `d` after now.
  void ResetTimer(int index, kit::Duration d);
  // Stops a timer case and forgets that it fired.
  void StopTimer(int index);

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> ready;
    // Timer cases count their re-arms, so a late callback of an earlier
    // timer marks nothing.
    std::vector<uint64_t> generation;
  };
  int Add();
  static void Mark(const std::shared_ptr<State>& st, int index, uint64_t generation);

  std::shared_ptr<kit::Clock> clock_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<kit::Subscription> subs_;
  std::vector<std::unique_ptr<kit::Timer>> timers_;  // by case index; null for other kinds
};

}  // namespace kit
