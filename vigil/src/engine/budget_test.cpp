/*
 * Checks budgets at two levels: the readers and the comparison on their own through tables of
 * cases, then whole events applied to a tracker. The event tests cover what the pure functions
 * can't show: which budget wins, that an episode reports its overrun once, and how the tracker's
 * counters move. Each of them starts from a new tracker, so counts begin afresh.
 */
#include "vigil/src/engine/budget.h"

#include <cmath>

#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::run_steps;
using testing::task_event;

json::Value J(const std::string& text) { return json::parse(text).value(); }

// Pins what counts as readable: an integer field rejects text, 1.0 and, where unsigned, -1, while
// a cost accepts the integer 2 as 2.0. The largest unsigned 64-bit value must survive without
// rounding, and a value that is not an object leaves all fields absent.
TEST(Budget, ReadUsage) {
  struct Case {
    const char* usage;
    BudgetUsage want;
  } cases[] = {
      {R"({"duration_ms":70000})", {.duration_ms = 70000}},
      {R"({"durationMs":"70000","duration_ms":70000})", {.duration_ms = 70000}},
      {R"({"durationMs":1.0})", {}},
      {R"({"ciRuns":-1})", {}},
      {R"({"ci_runs":3,"fix_attempts":2,"context_bytes":9,"tokens":1})",
       {.ci_runs = 3, .fix_attempts = 2, .tokens = 1, .context_bytes = 9}},
      {R"({"costUsd":2})", {.cost_usd = 2.0}},
      {R"({"cost_usd":0.25})", {.cost_usd = 0.25}},
      {R"({"tokens":18446744073709551615})", {.tokens = 18446744073709551615ull}},
      {R"([1])", {}},
  };
  for (const auto& c : cases) {
    json::Value v = J(c.usage);
    // The view is made from the address of `v`, so the parsed value needs a named local that
    // outlives the call.
    EXPECT_EQ(read_usage(&v), c.want) << c.usage;
  }
}

// Separates "no budget" from "a budget of zero": an empty object, an unreadable limit and a null
// view give none, but a token limit of 0 is a real limit.
TEST(Budget, ReadTaskBudget) {
  json::Value empty = J("{}"), bad = J(R"({"maxMs":"x"})"), zero = J(R"({"maxTokens":0})"),
              snake = J(R"({"max_ms":5,"max_cost_usd":1})");
  EXPECT_EQ(read_task_budget(&empty), std::nullopt);
  EXPECT_EQ(read_task_budget(&bad), std::nullopt);
  EXPECT_EQ(read_task_budget(nullptr), std::nullopt);
  EXPECT_EQ(read_task_budget(&zero), (Budget{.max_tokens = 0}));
  EXPECT_EQ(read_task_budget(&snake), (Budget{.max_ms = 5, .max_cost_usd = 1.0}));
}

// The cases sit on both sides of the strict comparison, including negative durations (-1 is above
// -2), NaN as usage and as limit, and a limit of zero, which 1 token exceeds and 0 tokens does
// not. The last rows fix the order of the names when several limits are passed.
TEST(Budget, Overruns) {
  struct Case {
    BudgetUsage usage;
    Budget budget;
    std::vector<std::string> want;
  } cases[] = {
      {{.duration_ms = 60000}, {.max_ms = 60000}, {}},
      {{.duration_ms = 60001}, {.max_ms = 60000}, {"durationMs"}},
      {{.duration_ms = -1}, {.max_ms = -2}, {"durationMs"}},
      {{.cost_usd = 2.0}, {.max_cost_usd = 1.5}, {"costUsd"}},
      {{.cost_usd = NAN}, {.max_cost_usd = 1.5}, {}},
      {{.cost_usd = 2.0}, {.max_cost_usd = NAN}, {}},
      {{.tokens = 1}, {.max_tokens = 0}, {"tokens"}},
      {{.tokens = 0}, {.max_tokens = 0}, {}},
      {{.tokens = 5}, {}, {}},
      {{.duration_ms = 9, .ci_runs = 4, .tokens = 11},
       {.max_ms = 1, .max_ci_runs = 3, .max_tokens = 10},
       {"durationMs", "ciRuns", "tokens"}},
      {{.fix_attempts = 4, .context_bytes = 100},
       {.max_fix_attempts = 3, .max_context_bytes = 99},
       {"fixAttempts", "contextBytes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(budget_overruns(c.usage, c.budget), c.want);
}

// Usage of 60000 only meets the limit, 61000 passes it and is reported. The last event is over its
// own limit too (10 tokens against 5), but the episode has already reported, so it adds no
// decision.
TEST(Budget, Phase) {
  EpisodeTracker t = new_tracker();
  t.budget = Budget{.max_ms = 60000};
  run_steps(
      t, {
             {task_event("started", "t"), R"({"state":"running"})"},
             {task_event("budget", "t", R"({"usage":{"durationMs":60000}})"), ""},
             {task_event("budget", "t", R"({"usage":{"durationMs":61000}})"),
              R"({"kind":"budget_exceeded","phase":"budget","state":"running","budgetExceeded":true,)"
              R"("budgetExceededBy":["durationMs"],"reason":"orçamento do run estourou","action":"none"})"},
             {task_event("budget", "t", R"({"usage":{"durationMs":90000,"tokens":10},"budget":{"maxTokens":5}})"), ""},
         });
  const Episode& e = t.episodes.at("t");
  EXPECT_EQ(e.state, EpisodeStatus::Running);
  EXPECT_TRUE(e.budget_over);
  EXPECT_EQ(e.usage.duration_ms, 90000);
  EXPECT_EQ(e.usage.tokens, 10u);
  // The episode keeps the budget applied last, here the event's own, with no trace of the
  // tracker's 60000.
  EXPECT_EQ(e.budget, (Budget{.max_tokens = 5}));
  EXPECT_EQ(t.budget_exceeded, 1u);
  // "tokens" is missing although the last event exceeded it: names are counted only with the
  // episode's first overrun.
  EXPECT_EQ(t.budget_exceeded_by, (std::unordered_map<std::string, uint64_t>{{"durationMs", 1}}));
}

// In the third row the event's budget limits tokens alone and no tokens are reported, so a
// duration of 11 passes although the tracker's limit is 10. The first two rows fall back to that
// limit and do overrun.
TEST(Budget, EffectiveBudget) {
  struct Case {
    const char* name;
    std::optional<Budget> run;
    const char* task;
    bool over;
  } cases[] = {
      {"event budget {} leaves the run's", Budget{.max_ms = 10}, R"({"budget":{},"usage":{"durationMs":11}})", true},
      {"unreadable limit leaves the run's", Budget{.max_ms = 10},
       R"({"budget":{"maxMs":"x"},"usage":{"durationMs":11}})", true},
      {"event budget replaces the run's whole", Budget{.max_ms = 10},
       R"({"budget":{"maxTokens":0},"usage":{"durationMs":11}})", false},
      {"limit zero", std::nullopt, R"({"budget":{"maxTokens":0},"usage":{"tokens":1}})", true},
      {"no budget at all", std::nullopt, R"({"usage":{"durationMs":999999999,"tokens":99}})", false},
      {"integer cost", Budget{.max_cost_usd = 1.5}, R"({"usage":{"costUsd":2}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeTracker t = new_tracker();
    t.budget = c.run;
    auto d = apply_event(t, J(task_event("budget", "t", c.task)));
    // A decision and the counter must agree: one overrun gives both, no overrun gives neither.
    EXPECT_EQ(d.has_value(), c.over);
    EXPECT_EQ(t.budget_exceeded, c.over ? 1u : 0u);
  }
}

// Usage outlives the finish: the 5000 ms reported by the finished event are still there when a
// later event brings a limit of 1000 and only a token count. The overrun is reported on the
// completed episode, whose state does not change.
TEST(Budget, AfterTheFinish) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("finished", "t", R"({"durationMs":5000})", R"({"status":"done"})"),
                    R"({"budgetExceeded":false})"},
                   {task_event("budget", "t", R"({"budget":{"maxMs":1000},"usage":{"tokens":3}})"),
                    R"({"kind":"budget_exceeded","state":"completed","durationMs":5000,)"
                    R"("budgetExceededBy":["durationMs"]})"},
               });
}

TEST(Budget, ThreeDimensionsAtOnce) {
  EpisodeTracker t = new_tracker();
  t.budget = Budget{.max_ms = 1, .max_ci_runs = 1, .max_tokens = 1};
  run_steps(t, {{task_event("budget", "t", R"({"usage":{"durationMs":2,"ciRuns":2,"tokens":2}})"),
                 R"({"budgetExceededBy":["durationMs","ciRuns","tokens"]})"}});
  // One decision carries all three names, so the total rises by one while each name has its own
  // count of one.
  EXPECT_EQ(t.budget_exceeded, 1u);
  for (const char* name : {"durationMs", "ciRuns", "tokens"}) {
    EXPECT_EQ(t.budget_exceeded_by.at(name), 1u);
  }
}

}  // namespace
}  // namespace vigil::engine
