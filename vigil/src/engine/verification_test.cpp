/*
 * Drives the "verified" and "finished" phases, mostly by feeding event JSON through the tracker
 * and comparing the decision with a partial expected object, then checking the tracker's counters,
 * samples and episodes. A few tests call the evidence and slot functions directly, or build
 * episodes by hand to reach states and sizes that a short run of events would not give. Each test,
 * or each case of a table, starts from a new tracker, because counters and episodes carry over
 * from one event to the next.
 */
#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::run_steps;
using testing::task_event;

// Passing evidence: the canary broke and turned red, so the check is shown to notice a fault.
const char* const kCaught =
    R"({"evidence":{"check":"unit tests","exitCode":0,"canaries":[{"name":"c1","broke":true,"turnedRed":true}]}})";
// The same evidence without "turnedRed", which reads as false. The canary broke unnoticed, so the
// evidence fails although the exit code is 0.
const char* const kBroken =
    R"({"evidence":{"check":"unit tests","exitCode":0,"canaries":[{"name":"c1","broke":true}]}})";

TEST(Verification, EvidenceTest) {
  struct Case {
    const char* evidence;
    bool passes;
  } cases[] = {
      {R"({"check":"unit tests","exitCode":0})", true},
      {R"({"check":"unit tests","exitCode":0.0})", false},
      {R"({"check":"unit tests"})", false},
      {R"({"check":"   ","exitCode":0})", false},
      {R"({"check":"\u3000","exitCode":0})", false},
      {R"({"check":"x","exitCode":4294967296})", true},
      {R"({"check":"x","exitCode":1})", false},
      {R"({"check":"x","exitCode":0,"canaries":[{"broke":true},7,{"name":3,"broke":true}]})", true},
      {R"({"check":"x","exitCode":0,"canaries":[{"name":"c","broke":true,"turnedRed":"yes"}]})", false},
      {R"({"check":"x","exitCode":0,"canaries":{"name":"c","broke":true}})", true},
  };
  for (const Case& c : cases) {
    json::Value v = json::parse(c.evidence).value();
    auto ev = read_finish_evidence(&v);
    // An assertion, since the next line dereferences the evidence; each case is an object and so
    // must give a value.
    ASSERT_TRUE(ev) << c.evidence;
    EXPECT_EQ(evidence_passes(*ev), c.passes) << c.evidence;
  }
  // Neither a JSON string nor a null pointer is an object, so both read as no evidence at all, not
  // as failing evidence.
  json::Value text = "evidence";
  EXPECT_FALSE(read_finish_evidence(&text));
  EXPECT_FALSE(read_finish_evidence(nullptr));
  // Members of the wrong type are left at their defaults or skipped one by one, without rejecting
  // the object: a numeric check stays empty, the 1 among the test ids is dropped and a numeric
  // artifact hash stays unset.
  json::Value full =
      json::parse(R"({"check":5,"exitCode":-1,"testIds":["a",1,"b"],"diffHash":"","artifactHash":3})").value();
  auto ev = read_finish_evidence(&full).value();
  EXPECT_EQ(ev.check, "");
  EXPECT_EQ(ev.exit_code, -1);
  EXPECT_EQ(ev.test_ids, (std::vector<std::string>{"a", "b"}));
  // An empty string is still a string, so this hash is present and empty, unlike the artifact hash
  // below.
  EXPECT_EQ(ev.diff_hash, "");
  EXPECT_EQ(ev.artifact_hash, std::nullopt);
}

struct FinishCase {
  const char* name;
  bool require_evidence;
  // Members of the task object, such as the evidence.
  const char* task;
  // Members of the nested task. The finish reads its status here, so a status on the task object
  // alone ends as failed.
  const char* nested;
  // The members the decision must have; each case names only those it is about.
  const char* expect;
  // The episode's own state text, which differs from the decision's: a Done episode is "done" here
  // and "completed" in the decision.
  const char* final_state;
};

// Shows how status, evidence and the evidence requirement combine. The same broken canary ends
// Done with a failed verification when evidence is optional, and Blocked when it is required.
TEST(Verification, FinishOutcomes) {
  const FinishCase cases[] = {
      {"caught canary", false, kCaught, R"({"status":"completed"})",
       R"({"kind":"finished","state":"completed","verification":"verified","action":"none","reason":null})", "done"},
      {"broken canary", false, kBroken, R"({"status":"done"})",
       R"({"kind":"finished","state":"completed","verification":"failed"})", "done"},
      {"broken canary, evidence required", true, kBroken, R"({"status":"done"})",
       R"({"kind":"verification_failed","state":"blocked","action":"block",)"
       R"("reason":"completed sem evidência válida","verification":"failed"})",
       "blocked"},
      {"no evidence, required", true, "{}", R"({"status":"done"})",
       R"({"kind":"verification_failed","state":"blocked",)"
       R"("reason":"completed sem evidência de verificação"})",
       "blocked"},
      {"no evidence", false, "{}", R"({"status":"done"})", R"({"kind":"finished","verification":"unverified"})",
       "done"},
      {"capital Done", false, kCaught, R"({"status":"Done"})",
       R"({"kind":"finished","state":"failed","verification":"not_required"})", "failed"},
      {"no status", false, "{}", "{}", R"({"state":"failed"})", "failed"},
      {"status on the task object only", false, R"({"status":"done"})", "{}", R"({"state":"failed"})", "failed"},
      {"cancelled", false, "{}", R"({"status":"canceled"})", R"({"state":"cancelled"})", "cancelled"},
      {"interrupted", false, "{}", R"({"status":"interrupted"})", R"({"state":"interrupted"})", "interrupted"},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeTracker t = new_tracker();
    t.require_evidence = c.require_evidence;
    // The finish is sent twice. The repeat meets an episode already marked finished, so it must
    // give no decision.
    run_steps(t, {{task_event("started", "t"), R"({"state":"running"})"},
                  {task_event("finished", "t", c.task, c.nested), c.expect},
                  {task_event("finished", "t", c.task, c.nested), ""}});
    EXPECT_EQ(status_text(t.episodes.at("t").state), c.final_state);
    // Still 1 after the repeated finish.
    EXPECT_EQ(t.finished, 1u);
  }
}

// Three finishes that fall into different counters: "a" is completed and verified, "b" fails
// because "Done" with a capital is not a known status, and "c" is completed but unverified.
TEST(Verification, FinishCounters) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "a"), R"({"state":"running"})"},
                   {task_event("finished", "a", kCaught, R"({"status":"completed"})"), R"({"kind":"finished"})"},
                   {task_event("started", "b"), R"({"state":"running"})"},
                   {task_event("finished", "b", "{}", R"({"status":"Done"})"), R"({"state":"failed"})"},
                   {task_event("started", "c"), R"({"state":"running"})"},
                   {task_event("finished", "c", "{}", R"({"status":"done"})"), R"({"state":"completed"})"},
               });
  // Three finishes split into 2 completed and 1 failed; the 2 completed split again into 1
  // verified and 1 unverified.
  EXPECT_EQ(t.finished, 3u);
  EXPECT_EQ(t.completed, 2u);
  EXPECT_EQ(t.verified, 1u);
  EXPECT_EQ(t.unverified, 1u);
  EXPECT_EQ(t.failed, 1u);
}

// The "verified" event moves the episode to Verifying, from where the finish table refuses
// Interrupted. The finish thus becomes an anomaly, and its verification is "not_required" because
// its outcome was not Done.
TEST(Verification, RefusedFinish) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("verified", "t", R"({"evidence":{"check":"x","exitCode":0}})"),
                    R"({"kind":"verified","state":"verifying","verification":"verified"})"},
                   {task_event("finished", "t", R"({"timing":{"queueWaitMs":5}})", R"({"status":"interrupted"})"),
                    R"({"kind":"anomaly","state":"anomaly","reason":null,"action":"none",)"
                    R"("verification":"not_required","queueMs":5})"},
               });
  EXPECT_EQ(t.finished, 1u);
  // An anomaly adds to the failed count as well as to the anomaly count.
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.anomalies, 1u);
  // The decision still shows the reported wait of 5, but a refused finish leaves no samples.
  EXPECT_TRUE(t.queue_samples.empty());
  EXPECT_TRUE(t.phase_samples.empty());
}

// A finish may be the first event of an episode. "t" has a creation time an hour back but was
// never started, so no queue time is derived; "u" reports its own wait of 70, which needs no
// start.
TEST(Verification, FinishWithoutEpisode) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("finished", "t", "{}", R"({"status":"done","createdAt":"2026-01-01T09:00:00Z"})"),
                    R"({"state":"completed","queueMs":null})"},
                   {task_event("finished", "u", R"({"timing":{"queueWaitMs":70}})", R"({"status":"done"})"),
                    R"({"state":"completed","queueMs":70})"},
               });
  EXPECT_EQ(t.episodes.at("t").created_at, "2026-01-01T09:00:00Z");
  // A reported wait is stored in the episode, unlike a derived one.
  EXPECT_EQ(t.episodes.at("u").queue_ms, 70);
  // Only "u" had a queue time, so "t" adds no sample.
  EXPECT_EQ(t.queue_samples, (std::vector<int64_t>{70}));
}

TEST(Verification, QueueTimeFromTheStartedEpisode) {
  EpisodeTracker t = new_tracker();
  // An episode started without a readable creation time; the finish brings
  // one and the queue time is worked out from it, without being stored.
  run_steps(t, {
                   {task_event("started", "t"), R"({"queueMs":null})"},
                   {task_event("finished", "t", "{}", R"({"status":"done","createdAt":"2026-01-01T09:59:58Z"})",
                               "2026-01-01T10:00:00Z"),
                    R"({"queueMs":2000})"},
               });
  EXPECT_EQ(t.episodes.at("t").queue_ms, std::nullopt);
  // From 09:59:58 to 10:00:00 is 2000 ms; the value goes into the timings while the episode's own
  // queue time stays unset.
  EXPECT_EQ(t.episodes.at("t").timings.queue_ms, 2000);
}

// The decision's duration stays null in each case, as it shows the episode's duration; the
// timings' sum goes into the usage only.
TEST(Verification, UsageDurationFromTimings) {
  EpisodeTracker t = new_tracker();
  run_steps(
      t,
      {
          {task_event("finished", "a", R"({"timing":{"providerMs":700,"toolMs":300}})", R"({"status":"done"})"),
           R"({"durationMs":null})"},
          {task_event("finished", "b", R"({"timing":{"providerMs":0}})", R"({"status":"done"})"),
           R"({"durationMs":null})"},
          // The sum of huge figures saturates instead of wrapping to a negative.
          {task_event("finished", "c", R"({"timing":{"providerMs":9223372036854775807,"toolMs":9223372036854775807}})",
                      R"({"status":"done"})"),
           R"({"durationMs":null})"},
      });
  // 700 + 300 = 1000.
  EXPECT_EQ(t.episodes.at("a").usage.duration_ms, 1000);
  // A sum of 0 does not count as a duration.
  EXPECT_EQ(t.episodes.at("b").usage.duration_ms, std::nullopt);
  EXPECT_EQ(t.episodes.at("c").usage.duration_ms, INT64_MAX);
  // A reported phase time of 0 is a sample like the others, so "b" is counted here although its
  // usage has no duration.
  EXPECT_EQ(t.phase_samples.at("providerMs").size(), 3u);
}

// 5000 ms used against a limit of 1000. Without enforcement the overrun is only reported and the
// episode completes; with it the same finish is blocked.
TEST(Verification, FinishBudget) {
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce);
    EpisodeTracker t = new_tracker();
    t.budget = Budget();
    t.budget->max_ms = 1000;
    t.enforce_budget = enforce;
    run_steps(t, {{task_event("started", "t"), R"({"state":"running"})"},
                  {task_event("finished", "t", R"({"usage":{"durationMs":5000}})", R"({"status":"done"})"),
                   enforce ? R"({"state":"blocked","kind":"budget_exceeded","reason":"budget_exceeded",)"
                             R"("action":"block","budgetExceeded":true,"budgetExceededBy":["durationMs"]})"
                           : R"({"state":"completed","kind":"finished","budgetExceeded":true,)"
                             R"("budgetExceededBy":["durationMs"],"reason":null})"}});
    // The overrun is counted in both modes; only the blocked count depends on enforcement.
    EXPECT_EQ(t.budget_exceeded, 1u);
    EXPECT_EQ(t.budget_exceeded_by.at("durationMs"), 1u);
    EXPECT_EQ(t.blocked, enforce ? 1u : 0u);
    EXPECT_TRUE(t.episodes.at("t").budget_over);
  }
}

// The "budget" event already goes over with 2000 of 1000 ms and marks the episode. The finish is
// over as well and says so in its decision, but the counters must stay at 1.
TEST(Verification, AlreadyOverBudgetIsNotCountedAgain) {
  EpisodeTracker t = new_tracker();
  t.budget = Budget();
  t.budget->max_ms = 1000;
  run_steps(t, {{task_event("started", "t"), R"({"state":"running"})"},
                {task_event("budget", "t", R"({"usage":{"durationMs":2000}})"), R"({"kind":"budget_exceeded"})"},
                {task_event("finished", "t", R"({"usage":{"durationMs":5000}})", R"({"status":"done"})"),
                 R"({"budgetExceeded":true})"}});
  EXPECT_EQ(t.budget_exceeded, 1u);
  EXPECT_EQ(t.budget_exceeded_by.at("durationMs"), 1u);
}

// Follows "t" through two accepted "verified" events, a finish and one that comes too late.
// "ghost" has no earlier event, so its first "verified" event finds an episode that is not running
// and makes it an anomaly.
TEST(Verification, VerifiedPhase) {
  EpisodeTracker t = new_tracker();
  run_steps(t,
            {
                {task_event("started", "t"), R"({"state":"running"})"},
                {task_event("verified", "t", kCaught), R"({"verification":"verified","state":"verifying"})"},
                {task_event("verified", "t"), R"({"kind":"verified","state":"verifying","verification":"unverified"})"},
                {task_event("verified", "ghost"),
                 R"({"kind":"anomaly","state":"anomaly","reason":null,"verification":"unverified"})"},
                {task_event("finished", "t", "{}", R"({"status":"done"})"), R"({"state":"completed"})"},
                {task_event("verified", "t", kCaught),
                 R"({"kind":"anomaly","reason":"episódio já terminou","verification":null})"},
            });
  EXPECT_EQ(t.episodes.at("ghost").state, EpisodeStatus::Anomaly);
  // The passing evidence of the first event was cleared by the second, which had none, and the
  // finish had none either. The late event carried passing evidence but must not bring it back.
  EXPECT_EQ(t.episodes.at("t").evidence, std::nullopt);
  EXPECT_EQ(t.episodes.at("t").verification, VerificationStatus::Unverified);
}

// For n = 0 and n = 1 the modulus is 1, so the slot is 0. The rest of the test starts with a full
// list, where a new value can only replace one or be dropped.
TEST(Verification, SampleSlots) {
  EXPECT_EQ(sample_slot(0), 0u);
  EXPECT_EQ(sample_slot(1), 0u);
  EpisodeTracker t = new_tracker();
  // Set in step with the full list, so that the next finish is number 10001.
  t.finished = 10000;
  // Filled with -1, so that the one new value, 7, can be told apart.
  t.queue_samples.assign(10000, -1);
  auto d = apply_event(
      t, json::parse(task_event("finished", "x", R"({"timing":{"queueWaitMs":7}})", R"({"status":"done"})")).value());
  ASSERT_TRUE(d);
  EXPECT_EQ(t.queue_samples.size(), 10000u);
  // The count is raised before the slot is taken, hence 10001 and not 10000. The slot lies in 0 to
  // 10000, and only 10000 itself would drop the value.
  const uint64_t slot = sample_slot(10001);
  const size_t sevens = std::count(t.queue_samples.begin(), t.queue_samples.end(), 7);
  EXPECT_EQ(sevens, slot < 10000 ? 1u : 0u);
  if (slot < 10000) {
    EXPECT_EQ(t.queue_samples[slot], 7);
  }
}

// Starts with 20001 episodes, one above the prune limit: 500 running and 19501 done. One finish at
// the right event count must then clear out the ended ones.
TEST(Verification, PruningKeepsLiveEpisodes) {
  EpisodeTracker t = new_tracker();
  for (int i = 0; i < 20001; ++i) {
    const std::string id = "e" + std::to_string(i);
    Episode e = new_episode(id, "", std::nullopt);
    e.episode_key = "k" + std::to_string(i);
    if (i < 500) {
      e.state = EpisodeStatus::Running;
      e.started = true;
    } else {
      e.state = EpisodeStatus::Done;
      // Both flags are set so that the hand-made episode looks like one that went through a start
      // and a finish.
      e.started = e.finished = true;
    }
    // Filled by hand for each episode, to show that pruning also removes the keys of erased
    // episodes.
    t.episode_index[*e.episode_key] = id;
    t.episodes.emplace(id, std::move(e));
  }
  // The next event is number 1000, the multiple at which pruning may run.
  t.events = 999;
  auto d = apply_event(
      t, json::parse(task_event("finished", "e0", "{}", R"({"status":"done"})", "2026-01-01T10:00:00Z")).value());
  ASSERT_TRUE(d);
  // "e0" is erased during its own finish, so these checks show that the decision was built from it
  // beforehand.
  EXPECT_EQ(testing::decision_value(*d)["state"], "completed");
  EXPECT_EQ(testing::decision_value(*d)["episodeKey"], "k0");
  // Of the 500 running episodes "e0" has just finished, which leaves 499.
  EXPECT_EQ(t.episodes.size(), 499u);
  EXPECT_EQ(t.episode_index.size(), 499u);
  EXPECT_EQ(t.episodes.count("e0"), 0u);
  EXPECT_EQ(t.episodes.count("e1"), 1u);
}

// The finish transition table, from every state an episode can be in when
// its "finished" event comes, to each outcome the event can aim at.
TEST(Verification, FinishTransitions) {
  struct Target {
    const char* name;
    const char* nested;
    // The blocked target is reached through a "done" status without evidence while evidence is
    // required; no status value asks for it directly.
    bool require_evidence;
  };
  const Target done{"done", R"({"status":"done"})", false};
  // Not a known status, so it falls back to Failed.
  const Target failed{"failed", R"({"status":"crashed"})", false};
  const Target cancelled{"cancelled", R"({"status":"cancelled"})", false};
  const Target interrupted{"interrupted", R"({"status":"interrupted"})", false};
  const Target blocked{"blocked", R"({"status":"done"})", true};
  // The order must match the columns of the rows below; the last entry, index 4, is the blocked
  // target that the checks single out.
  const Target targets[] = {done, failed, cancelled, interrupted, blocked};
  struct Row {
    EpisodeStatus from;
    const char* to[5];  // the state reached for each target above, "anomaly" when refused
  } rows[] = {
      {EpisodeStatus::Queued, {"done", "failed", "cancelled", "interrupted", "anomaly"}},
      {EpisodeStatus::Running, {"done", "failed", "cancelled", "interrupted", "blocked"}},
      {EpisodeStatus::WaitingExternal, {"done", "failed", "cancelled", "interrupted", "blocked"}},
      {EpisodeStatus::Verifying, {"done", "failed", "anomaly", "anomaly", "blocked"}},
      {EpisodeStatus::Blocked, {"anomaly", "failed", "cancelled", "anomaly", "blocked"}},
      {EpisodeStatus::Approval, {"anomaly", "failed", "cancelled", "anomaly", "anomaly"}},
      {EpisodeStatus::Cancelling, {"anomaly", "failed", "cancelled", "anomaly", "anomaly"}},
      {EpisodeStatus::Done, {"done", "anomaly", "anomaly", "anomaly", "anomaly"}},
      {EpisodeStatus::Failed, {"anomaly", "failed", "anomaly", "anomaly", "anomaly"}},
      {EpisodeStatus::Cancelled, {"anomaly", "anomaly", "cancelled", "anomaly", "anomaly"}},
      {EpisodeStatus::Interrupted, {"anomaly", "anomaly", "anomaly", "interrupted", "anomaly"}},
      {EpisodeStatus::Anomaly, {"anomaly", "anomaly", "anomaly", "anomaly", "anomaly"}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < 5; ++i) {
      const Target& to = targets[i];
      SCOPED_TRACE(std::string(status_text(row.from)) + " to " + to.name);
      EpisodeTracker t = new_tracker();
      t.require_evidence = to.require_evidence;
      Episode e = new_episode("t", "", std::nullopt);
      e.state = row.from;
      // The finished flag stays false even for rows that start in an ended state. Otherwise
      // handle_finished would drop the event as a repeat and the table would not be consulted.
      e.started = row.from != EpisodeStatus::Queued;
      t.episodes.emplace("t", std::move(e));
      auto d = apply_event(t, json::parse(task_event("finished", "t", "{}", to.nested)).value());
      ASSERT_TRUE(d);
      const json::Value v = testing::decision_value(*d);
      const std::string reached = row.to[i];
      EXPECT_EQ(status_text(t.episodes.at("t").state), reached);
      // A refused move is an anomaly, with the reason of a blocked finish.
      const bool refused = reached == "anomaly";
      // Refusal wins over the blocked kind: Queued to blocked is "anomaly", while Running to
      // blocked is "verification_failed". Blocked to blocked is no move but is accepted, so it is
      // "verification_failed" too.
      EXPECT_EQ(v["kind"], refused ? "anomaly" : i == 4 ? "verification_failed" : "finished");
      EXPECT_EQ(t.anomalies, refused ? 1u : 0u);
      EXPECT_EQ(t.episodes.at("t").anomaly_count, refused ? 1u : 0u);
      if (i == 4) {
        EXPECT_EQ(v["reason"], "completed sem evidência de verificação");
      } else {
        EXPECT_TRUE(v["reason"].is_null()) << v["reason"];
      }
      EXPECT_EQ(t.finished, 1u);
      // A refused finish counts as failed whatever its target was.
      EXPECT_EQ(t.failed, refused || reached == "failed" ? 1u : 0u);
      EXPECT_EQ(t.completed, reached == "done" ? 1u : 0u);
      // No target carries evidence, so each finish that ends Done is unverified.
      EXPECT_EQ(t.unverified, reached == "done" ? 1u : 0u);
      EXPECT_EQ(t.cancelled, reached == "cancelled" ? 1u : 0u);
      EXPECT_EQ(t.interrupted, reached == "interrupted" ? 1u : 0u);
      EXPECT_EQ(t.blocked, reached == "blocked" ? 1u : 0u);
    }
  }
}

// What a finish takes into the episode from the event: the agent, the
// creation time, the duration, the timings, the usage, the texts, the budget
// and the evidence.
TEST(Verification, FinishSettlesTheEpisode) {
  EpisodeTracker t = new_tracker();
  t.budget = Budget();
  // The tracker's budget, which "a" overrides with its own and "b" falls back to.
  t.budget->max_ms = 100000;
  run_steps(
      t,
      {
          {task_event("started", "a", "{}", R"({"agentId":"first","createdAt":"2026-01-01T09:59:00Z"})"),
           R"({"queueMs":60000})"},
          // No agent keeps the episode's; the stored queue time stands; a
          // reported "queueMs" timing is kept; a whole "durationMs" is taken.
          {task_event("finished", "a",
                      R"({"durationMs":9,"timing":{"queueMs":3,"toolMs":4},"usage":{"costUsd":0.5},)"
                      R"("source":"","effect":"e1","patchHash":"p1","budget":{"maxMs":5},)"
                      R"("evidence":{"check":"unit tests","exitCode":0}})",
                      R"({"status":"done"})"),
           R"({"kind":"finished","state":"completed","agentId":"","queueMs":60000,"durationMs":9,)"
           R"("budgetExceeded":true,"budgetExceededBy":["durationMs"],"verification":"verified"})"},
          // The agent replaces the episode's; the task object's creation time
          // stands in for the nested one; a later creation time gives a
          // queue time of 0; texts and a duration of the wrong form are left.
          {task_event("started", "b", "{}", R"({"agentId":"first"})"), R"({"queueMs":null})"},
          {task_event("finished", "b",
                      R"({"createdAt":"2026-01-01T10:00:05Z","durationMs":1.5,"source":5,"effect":[],"patchHash":{}})",
                      R"({"status":"done","agentId":"second"})"),
           R"({"agentId":"second","queueMs":0,"durationMs":null,"budgetExceeded":false,"budgetExceededBy":[]})"},
          // A creation time that does not read gives no queue time.
          {task_event("started", "d"), R"({"queueMs":null})"},
          {task_event("finished", "d", "{}", R"({"status":"done","createdAt":"yesterday"})"), R"({"queueMs":null})"},
          // A nested creation time of the wrong form hides the task object's.
          {task_event("finished", "c", R"({"createdAt":"2026-01-01T09:00:00Z"})", R"({"status":"done","createdAt":5})"),
           R"({"state":"completed"})"},
      });
  const Episode& a = t.episodes.at("a");
  EXPECT_EQ(a.agent_id, "first");
  EXPECT_TRUE(a.started && a.finished);
  // Stored at the start, one minute after the creation time; the finish reports no "queueWaitMs"
  // and leaves it alone.
  EXPECT_EQ(a.queue_ms, 60000);
  EXPECT_EQ(a.duration_ms, 9);
  // The reported 3 stands; the episode's 60000 would fill in only if "queueMs" were missing.
  EXPECT_EQ(a.timings.queue_ms, 3);
  EXPECT_EQ(a.timings.tool_ms, 4);
  // The task's duration of 9, not the timings' sum of 3 + 4 = 7.
  EXPECT_EQ(a.usage.duration_ms, 9);
  EXPECT_EQ(a.usage.cost_usd, 0.5);
  // An empty source is a string and is taken, unlike the number sent for "b".
  EXPECT_EQ(a.source, "");
  EXPECT_EQ(a.last_effect, "e1");
  EXPECT_EQ(a.patch_hash, "p1");
  ASSERT_TRUE(a.budget);
  EXPECT_EQ(a.budget->max_ms, 5);
  // 9 ms used against the task's own limit of 5; the tracker's limit of 100000 would not have been
  // exceeded.
  EXPECT_TRUE(a.budget_over);
  ASSERT_TRUE(a.evidence);
  EXPECT_EQ(a.evidence->check, "unit tests");
  EXPECT_EQ(a.verification, VerificationStatus::Verified);

  const Episode& b = t.episodes.at("b");
  EXPECT_EQ(b.agent_id, "second");
  EXPECT_EQ(b.created_at, "2026-01-01T10:00:05Z");
  // The derived wait appears in the decision and the timings, but is not stored as the episode's
  // own.
  EXPECT_EQ(b.queue_ms, std::nullopt);
  EXPECT_EQ(b.timings.queue_ms, 0);
  // 1.5 is not a whole number, so the duration stays unset.
  EXPECT_EQ(b.duration_ms, std::nullopt);
  EXPECT_EQ(b.source, std::nullopt);
  EXPECT_EQ(b.last_effect, std::nullopt);
  EXPECT_EQ(b.patch_hash, std::nullopt);
  ASSERT_TRUE(b.budget);
  // Without a budget in the task, the tracker's is stored with the episode.
  EXPECT_EQ(b.budget->max_ms, 100000);
  EXPECT_FALSE(b.budget_over);
  EXPECT_EQ(b.evidence, std::nullopt);
  EXPECT_EQ(b.verification, VerificationStatus::Unverified);

  // The nested value 5 is present, so it is chosen over the task object's time, and then ignored
  // because it is not a string.
  EXPECT_EQ(t.episodes.at("c").created_at, std::nullopt);
  // The text is stored as it came, although no queue time can be worked out from it.
  EXPECT_EQ(t.episodes.at("d").created_at, "yesterday");
  EXPECT_EQ(t.episodes.at("d").timings.queue_ms, std::nullopt);

  // The samples: every queue time, duration and reported phase time.
  EXPECT_EQ(t.queue_samples, (std::vector<int64_t>{60000, 0}));
  EXPECT_EQ(t.duration_samples, (std::vector<int64_t>{9}));
  // Only "a" reported phase times. The queue time of 0 that was filled in for "b" must not add to
  // "queueMs".
  EXPECT_EQ(t.phase_samples.size(), 2u);
  EXPECT_EQ(t.phase_samples.at("queueMs"), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.phase_samples.at("toolMs"), (std::vector<int64_t>{4}));
  EXPECT_EQ(t.verified, 1u);
  // "b", "c" and "d" finished Done without evidence.
  EXPECT_EQ(t.unverified, 3u);
  EXPECT_EQ(t.budget_exceeded, 1u);
}

// Evidence that passes counts as verified even when the finish does not end
// "done": blocked by the enforced budget, it still adds to "verified".
TEST(Verification, PassingEvidenceOfABlockedFinishIsCountedVerified) {
  EpisodeTracker t = new_tracker();
  // Enforcement is switched on without a tracker budget; the limit of 10 tokens comes from the
  // task, which used 20.
  t.enforce_budget = true;
  run_steps(t, {{task_event("started", "t"), R"({"state":"running"})"},
                {task_event("finished", "t",
                            R"({"usage":{"tokens":20},"budget":{"maxTokens":10},)"
                            R"("evidence":{"check":"x","exitCode":0}})",
                            R"({"status":"done"})"),
                 R"({"kind":"budget_exceeded","state":"blocked","verification":"verified",)"
                 R"("budgetExceededBy":["tokens"]})"}});
  EXPECT_EQ(t.blocked, 1u);
  // The verified count can thus exceed the completed count, which is 0 here.
  EXPECT_EQ(t.verified, 1u);
  EXPECT_EQ(t.completed, 0u);
  EXPECT_EQ(t.budget_exceeded_by.at("tokens"), 1u);
}

}  // namespace
}  // namespace vigil::engine
