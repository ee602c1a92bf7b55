// WeightedSemaphore: a count of units that tasks take and give back, to
// bound how much work of one kind runs at once.
//
// Acquire waits, first come first served, until the units it asks for are
// free or its context ends; a request larger than the size waits for its
// context. Release gives units back and wakes the waiters.
//
// Thread-safe for any number of tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "kit/context.h"
#include "kit/error.h"

namespace kit {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes `n` units; fails with ctx.Err() (taking nothing) when the context
  // ends first.
  Error Acquire(const Context& ctx, int64_t n);
  // Takes `n` units when they are free now and nobody waits before it.
  bool TryAcquire(int64_t n);
  // Gives back `n` units. Giving back more than are held aborts.
  void Release(int64_t n);

 private:
  struct Waiter {
    int64_t n;
  };

  const int64_t size_;
  std::mutex m_;
  std::condition_variable cv_;
  int64_t used_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace kit
