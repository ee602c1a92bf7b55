/*
 * Exercises the locks with real threads: exclusion per key, a cancelled wait, overlapping key sets
 * and moved guards. Size() serves as the probe throughout, since an entry lives only while its key
 * is held or waited for, so a final 0 shows that nothing leaked. Waits that could hang run under
 * Deadline(), which turns a deadlock into a failed expectation.
 */
#include "kit/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kit/testing/deadline.h"

namespace kit {
namespace {

using kit::testing::Deadline;

// Polls `cond` until it holds or the test's deadline passes.
bool WaitUntil(const std::function<bool()>& cond) {
  Context ctx = Deadline();
  while (!cond()) {
    if (ctx.IsDone()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(KeyedLocksTest, OneHolderPerKey) {
  KeyedLocks locks;
  auto a = locks.Lock(kit::Background(), "5511:1");
  ASSERT_TRUE(a.ok());
  // Another key is free.
  auto b = locks.Lock(kit::Background(), "5511:2");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(locks.Size(), 2u);

  // The same key waits until released.
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = locks.Lock(Deadline(), "5511:1");
    EXPECT_TRUE(c.ok());
    got = true;
  });
  // A second waiter on the held key gives up after 50 ms and must leave thread t's wait intact, so
  // that a's release still lets t in.
  auto [probe, cancel] = kit::WithTimeout(kit::Background(), 50 * kit::kMillisecond);
  EXPECT_EQ(locks.Lock(probe, "5511:1").error(), kit::ErrDeadlineExceeded);
  EXPECT_FALSE(got.load());
  a->Release();
  t.join();
  EXPECT_TRUE(got.load());
  b->Release();
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLocksTest, CancelledWaitHoldsNothing) {
  KeyedLocks locks;
  auto held = locks.Lock(kit::Background(), "k");
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  std::thread t([&, ctx = ctx] { EXPECT_EQ(locks.LockMany(ctx, {"a", "k"}).error(), kit::ErrCanceled); });
  // Two entries mean that the thread has taken "a", which sorts before "k". Whether or not it has
  // reached "k" yet, the cancel ends it there, because LockOne checks the context before each
  // sleep.
  ASSERT_TRUE(WaitUntil([&] { return locks.Size() == 2; }));
  cancel();
  t.join();
  // "a" was taken and given back; "k" still belongs to the first holder.
  EXPECT_EQ(locks.Size(), 1u);
  // The guard is a temporary, so "a" is free again at the end of this statement and does not count
  // in the last Size().
  EXPECT_TRUE(locks.Lock(kit::Background(), "a").ok());
  held->Release();
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLocksTest, OverlappingSetsInAnyOrderDoNotDeadlock) {
  KeyedLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  auto worker = [&](std::vector<std::string> keys) {
    for (int i = 0; i < 300; i++) {
      // After sorting, the first two workers both ask for a, b, c and the third for b, d, so no
      // worker holds a later key while waiting for an earlier one.
      auto g = locks.LockMany(Deadline(), keys);
      ASSERT_TRUE(g.ok());
      int now = ++inside;
      int prev = max_inside.load();
      // Raises the maximum to `now`. A failed exchange reloads prev, so the loop ends once another
      // thread has stored an equal or larger value.
      while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
      --inside;
    }
  };
  std::thread t1(worker, std::vector<std::string>{"a", "b", "c"});
  std::thread t2(worker, std::vector<std::string>{"c", "b", "a", "a"});
  std::thread t3(worker, std::vector<std::string>{"b", "d"});
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(max_inside.load(), 1);  // every set shares "b"
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLocksTest, GuardsMoveAndReleaseOnce) {
  KeyedLocks locks;
  auto g = locks.LockMany(kit::Background(), {"y", "x", "y"});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->keys(), (std::vector<std::string>{"x", "y"}));
  // The guard left in g has no owner after the move, so its destruction unlocks nothing; the
  // second Release below returns early for the same reason.
  KeyedLocks::Guard moved = std::move(*g);
  EXPECT_EQ(locks.Size(), 2u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace kit
