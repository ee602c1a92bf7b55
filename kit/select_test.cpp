/*
 * Checks case priority, wake-ups and timer re-arming, with a fake clock so that no test sleeps for
 * real time. Each Select is declared after the events it watches, so it is destroyed first and
 * unregisters while they still exist.
 */
#include "kit/select.h"

#include <gtest/gtest.h>

#include <thread>

namespace kit {
namespace {

TEST(SelectTest, FirstReadyCaseInTheOrderAdded) {
  auto clock = std::make_shared<kit::FakeClock>();
  kit::Event a, b;
  Select sel(clock);
  int ia = sel.Event(a);
  int ib = sel.Event(b);
  EXPECT_EQ(sel.Poll(), -1);
  b.Set();
  EXPECT_EQ(sel.Wait(), ib);
  a.Set();
  EXPECT_EQ(sel.Wait(), ia);  // both ready: the one added first
}

TEST(SelectTest, ContextAndTimerOnTheFakeClock) {
  auto clock = std::make_shared<kit::FakeClock>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  {
    Select sel(clock);
    int done = sel.Context(ctx);
    int timer = sel.Timer(10 * kit::kSecond);
    clock->Advance(9 * kit::kSecond);
    EXPECT_EQ(sel.Poll(), -1);
    clock->Advance(kit::kSecond);
    EXPECT_EQ(sel.Wait(), timer);
    cancel();
    // The timer is still marked ready; the context wins because it was added first.
    EXPECT_EQ(sel.Wait(), done);
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(SelectTest, WaitWakesFromAnotherThread) {
  auto clock = std::make_shared<kit::FakeClock>();
  kit::Event e;
  Select sel(clock);
  int ie = sel.Event(e);
  // Set may run before or after Wait starts; the flag is kept, so both orders pass.
  std::thread t([&] { e.Set(); });
  EXPECT_EQ(sel.Wait(), ie);
  t.join();
}

TEST(SelectTest, ResetTimerForgetsTheEarlierFiring) {
  auto clock = std::make_shared<kit::FakeClock>();
  Select sel(clock);
  int tick = sel.Timer(30 * kit::kSecond);
  clock->Advance(30 * kit::kSecond);
  EXPECT_EQ(sel.Wait(), tick);
  // Now at 30 s, the timer is re-armed for 60 s: nothing is ready at 59 s, and it fires at 60 s.
  sel.ResetTimer(tick, 30 * kit::kSecond);
  EXPECT_EQ(sel.Poll(), -1);
  clock->Advance(29 * kit::kSecond);
  EXPECT_EQ(sel.Poll(), -1);
  clock->Advance(kit::kSecond);
  EXPECT_EQ(sel.Wait(), tick);
  sel.StopTimer(tick);
  EXPECT_EQ(sel.Poll(), -1);
  // Goes well past the old period to show that the stopped timer stays silent.
  clock->Advance(kit::kMinute);
  EXPECT_EQ(sel.Poll(), -1);
}

}  // namespace
}  // namespace kit
