/*
 * Checks the summary from three sides: the exact text for an untouched tracker, percentile on its
 * own, and trackers filled either by hand or by applied events. The hand-filled tracker reaches
 * combinations such as an empty phase list without needing events that lead there.
 */
#include "vigil/src/engine/summary.h"

#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::task_event;

// The full text is compared, so adding, renaming or reordering a key breaks this test, as does a
// new state or trace version.
TEST(Summary, FreshTracker) {
  EXPECT_EQ(json::write(build_summary(new_tracker())),
            R"({"anomalies":0,"blocked":0,"budgetExceeded":0,"budgetExceededBy":{},)"
            R"("budgetMs":null,"cancelled":0,"completed":0,"decisions":0,"duplicateEffects":0,)"
            R"("durationP50Ms":null,"durationP95Ms":null,"episodeKeys":0,"episodes":0,"events":0,)"
            R"("failed":0,"interrupted":0,"journalRecords":0,"lastEventId":null,"phaseP50Ms":{},)"
            R"("phaseP95Ms":{},"queueP50Ms":null,"queueP95Ms":null,"stateVersion":2,)"
            R"("traceVersion":2,"unverified":0,"verified":0,"workerVersion":null})");
}

// The rows cover no samples, one sample, unsorted input and the integer limits. For {-5, 10} the
// median rank is ceil(0.5 * 2) = 1, which picks the lower value, -5, and not a mean.
TEST(Summary, Percentiles) {
  struct Case {
    std::vector<int64_t> samples;
    std::optional<int64_t> p50, p95;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{42}, 42, 42},
      {{9, 3}, 3, 9},
      {{300, 100, 200}, 200, 300},
      {{-5, 10}, -5, 10},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, 10},
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, 19},
      {{INT64_MIN, INT64_MAX, 0}, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentile(c.samples, 0.5), c.p50);
    EXPECT_EQ(percentile(c.samples, 0.95), c.p95);
  }
  // The caller's samples must keep their order, since percentile sorts a copy.
  std::vector<int64_t> kept = {3, 1, 2};
  (void)percentile(kept, 0.5);
  EXPECT_EQ(kept, (std::vector<int64_t>{3, 1, 2}));
}

// Fields are set directly, without events. The empty toolMs list must leave no key in either phase
// object, and the cost-only budget must leave budgetMs null until max_ms is set further down.
TEST(Summary, FromATracker) {
  EpisodeTracker t = new_tracker();
  t.queue_samples = {300, 100, 200};
  t.phase_samples["providerMs"] = {700};
  t.phase_samples["toolMs"] = {};
  t.budget = Budget{.max_cost_usd = 2.5};
  t.worker_version = "1.4.0";
  t.last_event_id = "ev-9";
  t.budget_exceeded_by["costUsd"] = 2;
  t.episode_index["k"] = "gone";
  t.journal_records = 12;
  json::Value s = build_summary(t);
  EXPECT_EQ(s["queueP50Ms"], 200);
  EXPECT_EQ(s["queueP95Ms"], 300);
  EXPECT_EQ(json::write(s["phaseP50Ms"]), R"({"providerMs":700})");
  EXPECT_EQ(json::write(s["phaseP95Ms"]), R"({"providerMs":700})");
  EXPECT_EQ(json::write(s["budgetExceededBy"]), R"({"costUsd":2})");
  EXPECT_TRUE(s["budgetMs"].is_null());
  EXPECT_EQ(s["workerVersion"], "1.4.0");
  EXPECT_EQ(s["lastEventId"], "ev-9");
  EXPECT_EQ(s["episodeKeys"], 1);
  EXPECT_EQ(s["journalRecords"], 12);
  t.budget = Budget{.max_ms = 60000};
  EXPECT_EQ(build_summary(t)["budgetMs"], 60000);
}

// Three episodes start and one finishes, so events is 4 but episodes is 1. The finished event's
// durationMs and timing must arrive as samples, and with a single sample every percentile equals
// it.
TEST(Summary, EpisodesCountsEndedOnes) {
  EpisodeTracker t = new_tracker();
  for (const char* e : {"a", "b", "c"}) {
    (void)apply_event(t, json::parse(task_event("started", e)).value());
  }
  (void)apply_event(
      t, json::parse(task_event("finished", "a", R"({"durationMs":50,"timing":{"toolMs":4}})", R"({"status":"done"})"))
             .value());
  json::Value s = build_summary(t);
  EXPECT_EQ(s["episodes"], 1);
  EXPECT_EQ(s["events"], 4);
  EXPECT_EQ(s["durationP50Ms"], 50);
  EXPECT_EQ(json::write(s["phaseP95Ms"]), R"({"toolMs":4})");
}

}  // namespace
}  // namespace vigil::engine
