// A short task started on a thread of its own (std::thread, kit::TaskGroup)
// against the same task handed to kit::Executor's pool: one task at a time,
// start to finish (the latency of dispatching one event), and bursts of 64
// (a batch of receipts), plain and keyed. Wall-clock time: the work happens
// on other threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/executor.h"
#include "kit/task_group.h"

namespace {

std::atomic<uint64_t> sink{0};

void Work() { sink.fetch_add(1, std::memory_order_relaxed); }

// One task, start to finish.

void BM_OneStdThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t(Work);
    t.join();
  }
}
BENCHMARK(BM_OneStdThread)->UseRealTime();

void BM_OneTaskGroupGo(benchmark::State& state) {
  kit::TaskGroup g;
  for (auto _ : state) {
    g.Go("event", [](const kit::Context&) { Work(); });
    g.Wait();
  }
}
BENCHMARK(BM_OneTaskGroupGo)->UseRealTime();

void BM_OneExecutorSubmit(benchmark::State& state) {
  kit::Executor ex(kit::Background(), {.workers = 4, .max_workers = 16});
  for (auto _ : state) {
    ex.Submit("event", [](const kit::Context&) { Work(); });
    ex.Wait();
  }
}
BENCHMARK(BM_OneExecutorSubmit)->UseRealTime();

// Bursts of 64 tasks, then a wait for all of them.
constexpr int kBurst = 64;

void BM_BurstStdThread(benchmark::State& state) {
  std::vector<std::thread> ts;
  ts.reserve(kBurst);
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i++) ts.emplace_back(Work);
    for (auto& t : ts) t.join();
    ts.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstStdThread)->UseRealTime();

void BM_BurstTaskGroupGo(benchmark::State& state) {
  kit::TaskGroup g;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i++) g.Go("receipt", [](const kit::Context&) { Work(); });
    g.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstTaskGroupGo)->UseRealTime();

// Arg: the cap on threads; 4 is a fixed pool of 4, 16 one that grows from 4
// while tasks queue and every worker is busy.
void BM_BurstExecutorSubmit(benchmark::State& state) {
  kit::Executor ex(kit::Background(), {.workers = 4, .max_workers = static_cast<size_t>(state.range(0))});
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i++) ex.Submit("receipt", [](const kit::Context&) { Work(); });
    ex.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstExecutorSubmit)->Arg(4)->Arg(16)->UseRealTime();

// The same burst over 8 keys (chats), each key's tasks in order.
void BM_BurstExecutorSubmitKeyed(benchmark::State& state) {
  kit::Executor ex(kit::Background(), {.workers = 4, .max_workers = static_cast<size_t>(state.range(0))});
  std::vector<std::string> keys;
  for (int k = 0; k < 8; k++) keys.push_back("chat" + std::to_string(k));
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i++) ex.SubmitKeyed(keys[i % 8], "receipt", [](const kit::Context&) { Work(); });
    ex.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstExecutorSubmitKeyed)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
