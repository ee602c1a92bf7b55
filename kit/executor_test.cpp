#include "kit/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/event.h"
#include "kit/testing/deadline.h"

namespace kit {
namespace {

using kit::testing::Deadline;

// Counts up to a target and sets an event when it gets there.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void Done() {
    if (--left_ == 0) reached_.Set();
  }
  Error Wait() { return reached_.Wait(Deadline()); }

 private:
  std::atomic<int> left_;
  Event reached_;
};

TEST(Executor, RunsEveryTaskOnAtMostItsCap) {
  Executor ex(Background(), {.workers = 2, .max_workers = 3});
  EXPECT_EQ(ex.Threads(), 0u);  // threads start with the work
  std::atomic<int> ran{0};
  std::atomic<size_t> most{0};
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(ex.Submit("count", [&](const Context& ctx) {
      EXPECT_FALSE(ctx.Err());
      ran++;
      size_t n = ex.Threads();
      size_t seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {}
    }));
  }
  ex.Wait();
  EXPECT_EQ(ran, 500);
  EXPECT_LE(most.load(), 3u);
  EXPECT_EQ(ex.Queued(), 0u);
  ex.Close();
  EXPECT_EQ(ex.Threads(), 0u);
}

TEST(Executor, SubmitAfterCloseIsRefusedAndTheTaskDropped) {
  struct Case {
    const char* name;
    bool keyed;
  };
  for (const Case& c : {Case{"plain", false}, Case{"keyed", true}}) {
    SCOPED_TRACE(c.name);
    Executor ex;
    ex.Close();
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak = held;
    bool ran = false;
    Executor::Task task = [&ran, held = std::move(held)](const Context&) { ran = true; };
    bool accepted = c.keyed ? ex.SubmitKeyed("k", "late", std::move(task)) : ex.Submit("late", std::move(task));
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(weak.expired());  // the refused task's captures are gone on return
    EXPECT_EQ(ex.Threads(), 0u);
    ex.Close();  // again: nothing to do
  }
}

TEST(Executor, CloseCancelsRunsWhatWasAcceptedAndJoins) {
  Executor ex(Background(), {.workers = 1, .max_workers = 1});
  Event started;
  Error blocker_saw;
  ASSERT_TRUE(ex.Submit("blocker", [&](const Context& ctx) {
    started.Set();
    blocker_saw = ctx.Wait();  // ends only when the executor closes
  }));
  ASSERT_FALSE(started.Wait(Deadline()));
  std::vector<std::string> ran;  // by the single worker, in order
  for (std::string name : {"a", "b", "c"}) {
    ASSERT_TRUE(ex.Submit(name, [&, name](const Context& ctx) {
      EXPECT_EQ(ctx.Err(), ErrCanceled);
      EXPECT_FALSE(ex.Submit("from a closing task", [](const Context&) { FAIL() << "ran after Close"; }));
      ran.push_back(name);
    }));
  }
  EXPECT_EQ(ex.Queued(), 3u);
  ex.Close();
  EXPECT_EQ(blocker_saw, ErrCanceled);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ex.Threads(), 0u);
  EXPECT_EQ(ex.Queued(), 0u);
}

// Submitters racing with Close: every task accepted runs exactly once, every
// task refused never runs.
TEST(Executor, SubmitRacingCloseRunsExactlyWhatWasAccepted) {
  Executor ex(Background(), {.workers = 2, .max_workers = 4});
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  Countdown submitting(3);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 3; t++) {
    submitters.emplace_back([&, t] {
      bool first = true;
      for (int i = 0;; i++) {
        auto task = [&](const Context&) { ran++; };
        bool ok = (i % 2 == 0) ? ex.Submit("plain", task) : ex.SubmitKeyed(std::to_string(t), "keyed", task);
        if (first) {
          submitting.Done();
          first = false;
        }
        if (!ok) return;
        accepted++;
      }
    });
  }
  ASSERT_FALSE(submitting.Wait());
  ex.Close();
  for (auto& s : submitters) s.join();
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(ran, accepted);
}

TEST(Executor, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  Executor ex(parent);
  Event started;
  Event saw;
  ex.Submit("watch", [&](const Context& ctx) {
    started.Set();
    if (ctx.Wait() == ErrCanceled) saw.Set();
  });
  ASSERT_FALSE(started.Wait(Deadline()));
  cancel();
  EXPECT_FALSE(saw.Wait(Deadline()));
}

TEST(Executor, KeyedTasksRunInSubmissionOrderOneAtATime) {
  constexpr int kKeys = 6;
  constexpr int kPerKey = 300;
  Executor ex(Background(), {.workers = 4, .max_workers = 8});
  std::mutex m;
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, std::atomic<int>> in_flight;
  std::atomic<int> overlaps{0};
  std::atomic<int> unkeyed{0};
  for (int k = 0; k < kKeys; k++) in_flight["chat" + std::to_string(k)] = 0;
  for (int i = 0; i < kPerKey; i++) {
    for (int k = 0; k < kKeys; k++) {
      std::string key = "chat" + std::to_string(k);
      ASSERT_TRUE(ex.SubmitKeyed(key, "receipt", [&, key, i](const Context&) {
        if (in_flight.at(key)++ != 0) overlaps++;
        {
          std::lock_guard<std::mutex> lk(m);
          order[key].push_back(i);
        }
        in_flight.at(key)--;
      }));
    }
    ASSERT_TRUE(ex.Submit("event", [&](const Context&) { unkeyed++; }));
  }
  ex.Wait();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(unkeyed, kPerKey);
  ASSERT_EQ(order.size(), size_t{kKeys});
  for (auto& [key, seq] : order) {
    SCOPED_TRACE(key);
    ASSERT_EQ(seq.size(), size_t{kPerKey});
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  }
}

TEST(Executor, AWaitingKeyHoldsBackOnlyItsOwnTasks) {
  Executor ex(Background(), {.workers = 2, .max_workers = 2});
  Event release;
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lk(m);
    ran.push_back(std::move(what));
  };
  ex.SubmitKeyed("a", "first", [&](const Context&) {
    EXPECT_FALSE(release.Wait(Deadline()));  // set by a task of key b
    record("a1");
  });
  ex.SubmitKeyed("a", "second", [&](const Context&) { record("a2"); });
  ex.SubmitKeyed("b", "release", [&](const Context&) {
    record("b1");
    release.Set();
  });
  ex.Wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "a1", "a2"}));
}

// Every worker waits for a task queued behind it: the pool grows (up to its
// cap) and the chain completes.
TEST(Executor, GrowsWhenEveryWorkerWaitsOnAnotherTask) {
  constexpr int kDepth = 4;
  Executor ex(Background(), {.workers = 1, .max_workers = kDepth});
  std::vector<std::unique_ptr<Event>> done;
  for (int i = 0; i < kDepth; i++) done.push_back(std::make_unique<Event>());
  std::function<void(int)> step = [&](int i) {
    ASSERT_TRUE(ex.Submit("step", [&, i](const Context&) {
      if (i + 1 < kDepth) {
        step(i + 1);
        ASSERT_FALSE(done[i + 1]->Wait(Deadline()));  // the next task runs beside this one
      }
      done[i]->Set();
    }));
  };
  step(0);
  EXPECT_FALSE(done[0]->Wait(Deadline()));
  ex.Wait();
  ex.Close();
}

// Every worker waits on the network (here an event the test sets): the pool
// is at its cap and further tasks queue until a worker is free.
TEST(Executor, AtItsCapFurtherTasksQueueUntilAWorkerIsFree) {
  Executor ex(Background(), {.workers = 2, .max_workers = 4});
  Event network;
  Countdown waiting(4);
  std::atomic<int> answered{0};
  std::atomic<int> quick{0};
  for (int i = 0; i < 4; i++) {
    ex.Submit("query", [&](const Context&) {
      waiting.Done();
      EXPECT_FALSE(network.Wait(Deadline()));
      answered++;
    });
  }
  ASSERT_FALSE(waiting.Wait());
  for (int i = 0; i < 3; i++) ex.Submit("quick", [&](const Context&) { quick++; });
  EXPECT_EQ(ex.Threads(), 4u);
  EXPECT_EQ(ex.Queued(), 3u);
  EXPECT_EQ(quick, 0);
  network.Set();
  ex.Wait();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(quick, 3);
  EXPECT_LE(ex.Threads(), 4u);
}

// True once `pred` holds, false when the test's bound runs out first.
bool Eventually(const std::function<bool()>& pred) {
  Context bound = Deadline();
  while (!pred()) {
    if (bound.IsDone()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Executor, ThreadsAboveWorkersEndAfterIdlingOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  Executor ex(WithClock(Background(), clock), {.workers = 1, .max_workers = 3, .surplus_idle = 5 * kSecond});
  Event release;
  Countdown waiting(3);
  for (int i = 0; i < 3; i++) {
    ex.Submit("query", [&](const Context&) {
      waiting.Done();
      EXPECT_FALSE(release.Wait(Deadline()));
    });
  }
  ASSERT_FALSE(waiting.Wait());
  EXPECT_EQ(ex.Threads(), 3u);
  release.Set();
  ex.Wait();
  // Every idle thread counts itself above `workers` while three run, so each
  // waits on the clock; work that comes now goes to them.
  ASSERT_TRUE(clock->WaitForTimers(3));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++) ex.Submit("quick", [&](const Context&) { ran++; });
  ex.Wait();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(ex.Threads(), 3u);
  ASSERT_TRUE(clock->WaitForTimers(3));
  clock->Advance(5 * kSecond - Duration(1));
  EXPECT_EQ(ex.Threads(), 3u);
  clock->Advance(Duration(1));
  EXPECT_TRUE(Eventually([&] { return ex.Threads() == 1; }));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  ex.Close();
  EXPECT_EQ(ex.Threads(), 0u);
}

TEST(Executor, EscapedExceptionIsReportedAndTheWorkerCarriesOn) {
  std::vector<std::string> reports;
  std::mutex m;
  Executor ex(Background(), {.workers = 1, .max_workers = 1, .report = [&](std::string_view msg) {
                               std::lock_guard<std::mutex> lk(m);
                               reports.emplace_back(msg);
                             }});
  bool after = false;
  ex.SubmitKeyed("k", "thrower", [](const Context&) { throw std::runtime_error("bad state"); });
  ex.SubmitKeyed("k", "odd", [](const Context&) { throw 42; });
  ex.SubmitKeyed("k", "after", [&](const Context&) { after = true; });
  ex.Wait();
  EXPECT_TRUE(after);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "task thrower failed: bad state");
  EXPECT_EQ(reports[1], "task odd failed with an unknown exception");
}

// An object that owns its pool, as a client does.
struct Owner {
  Executor pool{Background(), {.workers = 2, .max_workers = 2}};
};

Error AllJoined() {
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);  // a bound, not a measure
  Error err = JoinOrphans(ctx);
  cancel();
  return err;
}

TEST(Executor, TaskDroppingItsOwnerClosesThePoolAndLeavesNoThread) {
  ASSERT_FALSE(AllJoined());
  Event sibling_ended;
  Event queued_ran;
  Event go;
  Countdown started(2);
  std::weak_ptr<Owner> weak;
  {
    auto owner = std::make_shared<Owner>();
    weak = owner;
    owner->pool.Submit("sibling", [&](const Context& ctx) {
      started.Done();
      (void)ctx.Wait();  // ends only when the pool closes
      sibling_ended.Set();
    });
    // The last reference lives in this task, which drops it: the pool is
    // closed and destroyed on one of its own workers.
    owner->pool.Submit("last holder", [held = owner, &go, &started](const Context&) mutable {
      started.Done();
      go.WaitForever();
      held.reset();
    });
    ASSERT_FALSE(started.Wait());
    owner->pool.Submit("queued", [&](const Context& ctx) {
      EXPECT_EQ(ctx.Err(), ErrCanceled);
      queued_ran.Set();
    });
    owner.reset();
    go.Set();
  }
  EXPECT_FALSE(AllJoined());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(sibling_ended.IsSet());
  EXPECT_TRUE(queued_ran.IsSet());  // accepted before the close, so it ran
  EXPECT_EQ(LiveTaskThreads(), 0u);
}

}  // namespace
}  // namespace kit
