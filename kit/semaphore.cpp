/*
 * Counts units in use under m_ and queues blocked callers in arrival order. An Acquire that cannot
 * be served at once joins waiters_ and sleeps on the one condition variable; Release, a departing
 * waiter and the context's end all notify it. Each woken caller then rechecks whether it is first
 * and fits.
 */
#include "kit/semaphore.h"

#include <cstdio>
#include <cstdlib>

namespace kit {

Error WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  // Set up before m_ is locked, and so torn down after it is unlocked, because the callback takes
  // m_ itself.
  Subscription sub = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(m_);
  if (waiters_.empty() && size_ - used_ >= n) {
    used_ += n;
    return {};
  }
  if (Error e = ctx.Err()) return e;
  auto me = waiters_.insert(waiters_.end(), Waiter{n});
  for (;;) {
    if (me == waiters_.begin() && size_ - used_ >= n) {
      used_ += n;
      waiters_.erase(me);
      // The next in line may fit in what is left.
      cv_.notify_all();
      return {};
    }
    if (Error e = ctx.Err()) {
      const bool was_first = me == waiters_.begin();
      waiters_.erase(me);
      // Leaving the head of the line may let the next one in.
      if (was_first) cv_.notify_all();
      return e;
    }
    cv_.wait(lk);
  }
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard<std::mutex> lk(m_);
  // With size 3, 1 unit used and a waiter asking for 3, TryAcquire(1) fails although 2 are free.
  if (!waiters_.empty() || size_ - used_ < n) return false;
  used_ += n;
  return true;
}

void WeightedSemaphore::Release(int64_t n) {
  std::lock_guard<std::mutex> lk(m_);
  used_ -= n;
  if (used_ < 0) {
    std::fprintf(stderr, "semaphore: released more than held\n");
    std::abort();
  }
  cv_.notify_all();
}

}  // namespace kit
