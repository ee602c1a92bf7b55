/*
 * Exercises cancellation, deadlines, values and done callbacks of contexts, then the clocks
 * beneath them. Timing cases mostly install a fake clock and advance it by hand, so expiry can be
 * checked to the nanosecond without real waiting. Where a call blocks, it runs on a second thread
 * while the test thread advances the clock or cancels, then joins. The last case alone waits on
 * real time.
 */
#include "kit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kit {
namespace {

struct UserKey {
  using Type = std::string;
};
// No context here sets this key, so a lookup walks the whole parent chain and yields null.
struct OtherKey {
  using Type = int;
};

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_TRUE(sibling.Done().IsSet());
  cancel_parent();  // idempotent
}

TEST(Context, DeadlinesFollowTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context root = WithClock(Background(), clock);
  auto [outer, c1] = WithTimeout(root, 10 * kSecond);
  auto [inner, c2] = WithTimeout(outer, 60 * kSecond);  // the outer deadline comes first
  auto [short_one, c3] = WithTimeout(outer, 2 * kSecond);

  // A child cannot outlive its parent: of 10 s and 60 s the earlier wins.
  EXPECT_EQ(*inner.Deadline(), clock->Now().Add(10 * kSecond));
  // Stops one nanosecond short of the 2 s deadline; the next step lands exactly on it, which
  // already counts as expired.
  clock->Advance(2 * kSecond - kNanosecond);
  EXPECT_FALSE(short_one.Err());
  clock->Advance(kNanosecond);
  EXPECT_EQ(short_one.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(outer.Err());

  // 2 s have passed, so 8 more reach the outer deadline of 10 s.
  clock->Advance(8 * kSecond);
  EXPECT_EQ(outer.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);  // inherited with the parent's reason

  // A deadline already behind the clock ends the context without any further advance.
  auto [past, c4] = WithDeadline(root, clock->Now().Add(-kSecond));
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(WithClock(Background(), clock), kMinute);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = WithCancel(WithValue<UserKey>(Background(), "alice"));
  Context inner = WithValue<UserKey>(ctx, "bob");
  ASSERT_NE(inner.Value<UserKey>(), nullptr);
  EXPECT_EQ(*inner.Value<UserKey>(), "bob");
  EXPECT_EQ(*ctx.Value<UserKey>(), "alice");
  EXPECT_EQ(inner.Value<OtherKey>(), nullptr);

  Context detached = WithoutCancel(inner);
  cancel();
  EXPECT_EQ(inner.Err(), ErrCanceled);  // value nodes share the parent's end
  EXPECT_FALSE(detached.Err());
  EXPECT_EQ(*detached.Value<UserKey>(), "bob");
}

TEST(Context, DoneCallbacksRunOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> fired{0}, withdrawn{0};
  Subscription keep = ctx.OnDone([&] { fired++; });
  {
    // Leaving this scope destroys the subscription before the cancel, which withdraws its
    // callback.
    Subscription gone = ctx.OnDone([&] { withdrawn++; });
  }
  std::thread t([ctx = ctx] { EXPECT_EQ(ctx.Wait(), ErrCanceled); });
  cancel();
  cancel();
  t.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  Subscription s = ctx.OnDone([&] { late++; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Clock, SleepEndsWithTimeOrContext) {
  auto clock = std::make_shared<FakeClock>();
  std::thread sleeper([&] { EXPECT_FALSE(clock->Sleep(Background(), 30 * kSecond)); });
  // The sleep must have registered its timer before time moves; otherwise its 30 s would start
  // after the advance and the join would hang.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(30 * kSecond);
  sleeper.join();

  auto [ctx, cancel] = WithCancel(Background());
  std::thread interrupted([&, ctx = ctx] { EXPECT_EQ(clock->Sleep(ctx, kHour), ErrCanceled); });
  // The first sleep's timer has fired, so the one awaited here belongs to the second sleep.
  ASSERT_TRUE(clock->WaitForTimers(1));
  cancel();
  interrupted.join();
}

TEST(Clock, NextTimerInNamesTheEarliestDueTimer) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_FALSE(clock->NextTimerIn().has_value());
  int fired = 0;
  // The weights 10 and 1 let the sum tell which callback ran.
  auto late = clock->AfterFunc(25 * kSecond, [&] { fired += 10; });
  auto early = clock->AfterFunc(10 * kSecond, [&] { fired += 1; });
  ASSERT_TRUE(clock->NextTimerIn().has_value());
  EXPECT_EQ(*clock->NextTimerIn(), 10 * kSecond);
  clock->Advance(*clock->NextTimerIn());
  EXPECT_EQ(fired, 1);
  // 25 s less the 10 s advanced leaves 15 s.
  EXPECT_EQ(*clock->NextTimerIn(), 15 * kSecond);
  late->Stop();
  EXPECT_FALSE(clock->NextTimerIn().has_value());
}

TEST(Clock, RealClockTimersFire) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond);
  EXPECT_EQ(ctx.Wait(), ErrDeadlineExceeded);
}

}  // namespace
}  // namespace kit
