// The intake's table of seen message IDs, one incoming message per
// iteration: prune the expired IDs, look the new one up, keep it for a day.
// The table holds `n` IDs throughout (messages arrive evenly, one every
// day/n). The floor beside it is the walk of the whole table per message
// that ExpiringIDs replaced, in the same run. Each iteration also makes
// its ID's text (both sides alike).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "chatrelay/gateway_ids.h"
#include "kit/time.h"

namespace {

const kit::Time kStart = kit::Time::Unix(1700000000);
const kit::Duration kDay = 24 * kit::kHour;

std::string MessageID(int64_t i) { return "3EB0" + std::to_string(1000000000000 + i); }

struct Walk {
  std::map<std::string, kit::Time> table;
  void Prune(kit::Time now) {
    for (auto it = table.begin(); it != table.end();) it = it->second.Before(now) ? table.erase(it) : std::next(it);
  }
  bool Contains(const std::string& id) const { return table.count(id) != 0; }
  void Put(const std::string& id, kit::Time until) { table[id] = until; }
};

struct InOrder {
  chatrelay::ExpiringIDs table;
  void Prune(kit::Time now) { table.Prune(now); }
  bool Contains(const std::string& id) const { return table.Contains(id); }
  void Put(const std::string& id, kit::Time until) { table.Put(id, until); }
};

template <typename Table>
void BM_Message(benchmark::State& state) {
  const int64_t n = state.range(0);
  const kit::Duration every = kDay / n;
  Table t;
  kit::Time now = kStart;
  int64_t next = 0;
  for (; next < n; ++next, now = now.Add(every)) t.Put(MessageID(next), now.Add(kDay));
  for (auto _ : state) {
    const std::string id = MessageID(next++);
    now = now.Add(every);
    t.Prune(now);
    if (!t.Contains(id)) t.Put(id, now.Add(kDay));
  }
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000); }

BENCHMARK(BM_Message<Walk>)->Name("walk_per_message")->Apply(Sizes);
BENCHMARK(BM_Message<InOrder>)->Name("in_order")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
