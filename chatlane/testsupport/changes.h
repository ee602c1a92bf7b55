// The wake-up of a test's waits for state that has no signal of its own.
//
// The fakes a test plays against (the log capture, the event log, the
// in-memory connection, the fake service and the fake chat service's
// connections) announce each thing they take in with NoteChange(); a test's
// helper may announce its own state the same way. WaitUntil checks its
// condition again at each announcement instead of polling it.
//
// A condition may also read state that nothing announces (a client's own
// flags, a store's counters): WaitUntil checks again on its own every
// kRecheck too, so no wait depends on an announcement being made, it only
// comes later without one.
//
// Header-only: one signal for the whole test program.
//
// Thread-safe: any thread announces, any number of threads wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/mutex.h"

namespace chatlane::testsupport {

// How long a wait goes on without an announcement before it checks its
// condition again.
inline constexpr kit::Duration kRecheck = 10 * kit::kMillisecond;

namespace changes_internal {

struct Signal {
  kit::Mutex mu;
  kit::CondVar changed;
  uint64_t generation GUARDED_BY(mu) = 0;
};

// Never destroyed: a client's tasks may still announce while the program
// exits.
inline Signal& TheSignal() {
  static Signal* const kSignal = new Signal;
  return *kSignal;
}

}  // namespace changes_internal

// Wakes every WaitUntil to check its condition again.
inline void NoteChange() {
  changes_internal::Signal& s = changes_internal::TheSignal();
  {
    kit::MutexLock lk(s.mu);
    ++s.generation;
  }
  s.changed.NotifyAll();
}

// Waits until `cond` holds: true, or false once `ctx` ended first. `cond`
// runs on the calling thread with no lock held, so it may take the locks of
// the state it reads.
inline bool WaitUntil(const kit::Context& ctx, const std::function<bool()>& cond) {
  changes_internal::Signal& s = changes_internal::TheSignal();
  kit::Subscription ended = ctx.OnDone([] { NoteChange(); });
  for (;;) {
    uint64_t seen;
    {
      kit::MutexLock lk(s.mu);
      seen = s.generation;
    }
    // Read after the generation: a change made while `cond` runs moves the
    // generation on, and the wait below returns at once.
    if (cond()) return true;
    if (ctx.IsDone()) return false;
    kit::UniqueLock lk(s.mu);
    s.changed.WaitFor(lk, kRecheck.chrono(), [&] {
      s.mu.AssertHeld();
      return s.generation != seen;
    });
  }
}

}  // namespace chatlane::testsupport
