/*
 * Checks the semaphore's accounting on one thread, its hand-over between two threads, and its
 * bound under contention. Two tests end by taking the full size with TryAcquire, which succeeds
 * only if every unit came back and no waiter stayed queued.
 */
#include "kit/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/testing/deadline.h"

namespace kit {
namespace {

TEST(WeightedSemaphore, TakesWhatIsFreeAndWaitsForTheRest) {
  WeightedSemaphore sem(3);
  EXPECT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire(2));
  EXPECT_TRUE(sem.TryAcquire(1));
  EXPECT_FALSE(sem.TryAcquire(1));
  // A context that ends first takes nothing.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // All 3 units are out (2 + 1), so Acquire misses its fast path, which would succeed even on an
  // ended context.
  EXPECT_TRUE(Is(sem.Acquire(ended, 1), ErrCanceled));
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
  // More than the size waits for the context.
  auto [big, cancelBig] = WithCancel(Background());
  std::thread stop(cancelBig);
  EXPECT_TRUE(Is(sem.Acquire(big, 4), ErrCanceled));
  stop.join();
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
}

TEST(WeightedSemaphore, AWaiterGetsTheUnitOnceItIsReleased) {
  Context ctx = testing::Deadline(30 * kSecond);
  WeightedSemaphore sem(1);
  ASSERT_FALSE(sem.Acquire(ctx, 1));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(sem.Acquire(ctx, 1));
    got = true;
    sem.Release(1);
  });
  // Holds whether or not the thread has reached Acquire yet, since this thread still has the only
  // unit.
  EXPECT_FALSE(got);
  sem.Release(1);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(sem.TryAcquire(1));
}

TEST(WeightedSemaphore, BoundsConcurrentHolders) {
  Context ctx = testing::Deadline(30 * kSecond);
  WeightedSemaphore sem(2);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; i++) {
    workers.emplace_back([&] {
      for (int j = 0; j < 200; j++) {
        ASSERT_FALSE(sem.Acquire(ctx, 1));
        int now = ++holding;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop stops once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        // Counted down before Release; the other way round, a successor could be counted too early
        // and push most to 3.
        --holding;
        sem.Release(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_TRUE(sem.TryAcquire(2));
}

}  // namespace
}  // namespace kit
