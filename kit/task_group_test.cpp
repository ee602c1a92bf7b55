#include "kit/task_group.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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
    (void)ctx.Wait();  // ends only by the parent's cancellation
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
    (void)ctx.Wait();  // ends only when the group closes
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

// Whether the thread `tid` of this process has gone from /proc/self/task. A
// joined thread leaves it once the kernel has released the thread, which can
// come a moment after pthread_join returned, so this waits for that (20 s at
// most: a bound, not a measure).
bool ThreadGone(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 40000; i++) {
    if (access(path.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

pid_t CurrentThreadID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// An object that owns its tasks, as a connection does.
struct Owner {
  TaskGroup tasks;
};

// Every task thread of the process is joined: by its group, or by the reaper
// for tasks that dropped their own owner.
Error AllJoined() {
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);  // a bound, not a measure
  Error err = JoinOrphans(ctx);
  cancel();
  return err;
}

TEST(TaskGroup, TaskDroppingItsOwnerLeavesNoThread) {
  ASSERT_FALSE(AllJoined());
  Event other_ended;
  Event go;
  std::atomic<pid_t> sibling_tid{0}, holder_tid{0};
  {
    auto owner = std::make_shared<Owner>();
    owner->tasks.Go("sibling", [&](const Context& ctx) {
      sibling_tid = CurrentThreadID();
      (void)ctx.Wait();  // ends only when the group closes
      other_ended.Set();
    });
    // The last reference lives in this task, which drops it: the owner is
    // destroyed on the owner's own thread.
    owner->tasks.Go("last holder", [held = owner, &go, &holder_tid](const Context&) mutable {
      holder_tid = CurrentThreadID();
      go.WaitForever();
      held.reset();
    });
    owner.reset();
    go.Set();
  }
  EXPECT_FALSE(AllJoined());
  EXPECT_TRUE(other_ended.IsSet());  // joined by the dropping task
  EXPECT_EQ(LiveTaskThreads(), 0u);
  ASSERT_NE(sibling_tid.load(), 0);
  ASSERT_NE(holder_tid.load(), 0);
  EXPECT_TRUE(ThreadGone(sibling_tid));
  EXPECT_TRUE(ThreadGone(holder_tid));
}

TEST(TaskGroup, OwnerHeldOnlyByItsTasksIsDestroyedWhenTheyAreJoined) {
  // The captures of a task are gone once it has been joined, also when the
  // last of them is the owner itself.
  std::weak_ptr<Owner> weak;
  for (int i = 0; i < 20; i++) {
    auto owner = std::make_shared<Owner>();
    weak = owner;
    for (int j = 0; j < 3; j++) owner->tasks.Go("holder", [held = owner](const Context&) {});
    owner.reset();
  }
  EXPECT_FALSE(AllJoined());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(LiveTaskThreads(), 0u);
}

TEST(TaskGroup, JoinOrphansReportsATaskThatNeverEnds) {
  auto owner = std::make_unique<Owner>();
  Event release;
  owner->tasks.Go("stuck", [&](const Context&) { release.WaitForever(); });
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(JoinOrphans(ctx), ErrCanceled);
  EXPECT_EQ(LiveTaskThreads(), 1u);
  release.Set();
  owner.reset();
  EXPECT_FALSE(AllJoined());
  EXPECT_EQ(LiveTaskThreads(), 0u);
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
