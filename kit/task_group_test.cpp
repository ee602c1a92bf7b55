#include "kit/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "kit/event.h"

namespace kit {
namespace {

TEST(TaskGroup, CloseCancelsAndJoins) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; i++) {
      g.Go("waiter", [&](const Context& ctx) {
        EXPECT_EQ(ctx.Wait(), ErrCanceled);
        finished++;
      });
    }
    g.Close();
    EXPECT_EQ(finished, 3);
    EXPECT_FALSE(g.Go("late", [](const Context&) { FAIL() << "ran after Close"; }));
  }
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  Event saw;
  g.Go("watch", [&](const Context& ctx) {
    ctx.Wait();
    saw.Set();
  });
  cancel();
  EXPECT_FALSE(saw.Wait(Background()));
}

TEST(TaskGroup, EscapedExceptionIsContainedAndReported) {
  std::vector<std::string> reports;
  std::mutex m;
  TaskGroup g(Background(), [&](std::string_view msg) {
    std::lock_guard<std::mutex> lk(m);
    reports.emplace_back(msg);
  });
  g.Go("thrower", [](const Context&) { throw std::runtime_error("bad state"); });
  g.Go("odd", [](const Context&) { throw 42; });
  g.Wait();
  std::sort(reports.begin(), reports.end());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "task odd failed with an unknown exception");
  EXPECT_EQ(reports[1], "task thrower failed: bad state");
}

TEST(TaskGroup, TaskMayCloseItsOwnGroup) {
  auto g = std::make_unique<TaskGroup>();
  Event done;
  Event other_ended;
  g->Go("other", [&](const Context& ctx) {
    ctx.Wait();
    other_ended.Set();
  });
  g->Go("closer", [&](const Context&) {
    g->Close();
    done.Set();
  });
  EXPECT_FALSE(done.Wait(Background()));
  EXPECT_TRUE(other_ended.IsSet());  // joined by the closing task
  g.reset();
}

TEST(TaskGroup, FinishedThreadsAreReaped) {
  TaskGroup g;
  for (int i = 0; i < 50; i++) {
    g.Go("short", [](const Context&) {});
    g.Wait();
  }
  EXPECT_EQ(g.Running(), 0u);
}

TEST(Event, ClearMakesWaitersWaitForTheNextSet) {
  Event e;
  e.Set();
  EXPECT_FALSE(e.Wait(Background()));
  e.Clear();
  EXPECT_FALSE(e.IsSet());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(e.Wait(ctx), ErrCanceled);
  int fired = 0;
  Subscription s = e.OnSet([&] { fired++; });
  e.Set();
  e.Set();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace kit
