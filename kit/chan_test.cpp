#include "kit/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/task_group.h"

namespace kit {
namespace {

TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Background(), 7));
    sent = true;
  });
  auto v = ch.Recv(Background());
  sender.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(ch.TrySend(8));  // nobody is receiving
}

TEST(Chan, BlockedHandOverIsReleasedByCancellationAndWithdrawn) {
  Chan<std::string> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread sender([&, ctx = ctx] { EXPECT_EQ(ch.Send(ctx, "never"), ErrCanceled); });
  while (ch.Size() == 0) std::this_thread::yield();
  cancel();
  sender.join();
  EXPECT_EQ(ch.Size(), 0u);  // the value was withdrawn, never to be received
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, BufferedSendWaitsWhenFullAndCloseDrains) {
  auto clock = std::make_shared<FakeClock>();
  Chan<int> ch(2);
  EXPECT_FALSE(ch.Send(Background(), 1));
  EXPECT_FALSE(ch.Send(Background(), 2));
  auto [ctx, cancel] = WithTimeout(WithClock(Background(), clock), kSecond);
  std::thread full([&, ctx = ctx] { EXPECT_EQ(ch.Send(ctx, 3), ErrDeadlineExceeded); });
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(kSecond);
  full.join();

  ch.Close();
  EXPECT_EQ(ch.Send(Background(), 4), ErrChanClosed);
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.Recv(Background()), 2);
  EXPECT_EQ(ch.Recv(Background()).error(), ErrChanClosed);
}

TEST(Chan, ReceiverReleasedByCloseAndCancel) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread a([&, ctx = ctx] { EXPECT_EQ(ch.Recv(ctx).error(), ErrCanceled); });
  cancel();
  a.join();
  std::thread b([&] { EXPECT_EQ(ch.Recv(Background()).error(), ErrChanClosed); });
  ch.Close();
  b.join();
}

TEST(Chan, ManyProducersOneConsumerLosesNothing) {
  Chan<int> ch(0);
  constexpr int kPer = 200;
  TaskGroup g;
  for (int p = 0; p < 4; p++) {
    g.Go("producer", [&ch, p](const Context& ctx) {
      for (int i = 0; i < kPer; i++) ASSERT_FALSE(ch.Send(ctx, p * kPer + i));
    });
  }
  long sum = 0;
  for (int i = 0; i < 4 * kPer; i++) sum += *ch.Recv(Background());
  g.Wait();
  EXPECT_EQ(sum, (4L * kPer - 1) * 4 * kPer / 2);
}

}  // namespace
}  // namespace kit
