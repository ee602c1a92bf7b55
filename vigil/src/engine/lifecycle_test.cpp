/*
 * Drives the lifecycle handlers through apply_event with JSON task events and checks both the
 * decisions and the tracker left behind. One test seeds an episode in each state and applies a
 * single event to it; the others feed event sequences to one tracker through run_steps, where
 * order matters because each step builds on the state the earlier ones left. A step pairs an event
 * with the decision fields it expects, and an empty expectation stands for an event that gives no
 * decision. Counters and episodes are checked after the steps.
 */
#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::run_steps;
using testing::task_event;

// The transition table of the lifecycle phases: the state before the event,
// then the state after "started", "waiting", "cancel_requested", "cancelled",
// "interrupted" and an unknown phase. "refused" keeps the end state and
// gives the reason "episódio já terminou".
TEST(Lifecycle, TransitionTable) {
  // Blocked, approval and cancelling differ between the two terminations: "cancelled" is accepted
  // and "interrupted" is an anomaly. Verifying accepts neither. A row whose state equals the
  // termination keeps it without an anomaly, as with "cancelled" + "cancelled".
  const char* table[][7] = {
      {"queued", "running", "anomaly", "anomaly", "cancelled", "interrupted", "anomaly"},
      {"running", "running", "waiting_external", "cancelling", "cancelled", "interrupted", "anomaly"},
      {"waiting_external", "running", "waiting_external", "cancelling", "cancelled", "interrupted", "anomaly"},
      {"verifying", "anomaly", "anomaly", "cancelling", "anomaly", "anomaly", "anomaly"},
      {"blocked", "running", "anomaly", "cancelling", "cancelled", "anomaly", "anomaly"},
      {"approval", "running", "anomaly", "cancelling", "cancelled", "anomaly", "anomaly"},
      {"cancelling", "anomaly", "anomaly", "cancelling", "cancelled", "anomaly", "anomaly"},
      {"done", "anomaly", "refused", "refused", "anomaly", "anomaly", "done"},
      {"failed", "anomaly", "refused", "refused", "anomaly", "anomaly", "failed"},
      {"cancelled", "anomaly", "refused", "refused", "cancelled", "anomaly", "cancelled"},
      {"interrupted", "anomaly", "refused", "refused", "anomaly", "interrupted", "interrupted"},
      {"anomaly", "anomaly", "anomaly", "anomaly", "anomaly", "anomaly", "anomaly"},
  };
  // The order must match columns 1 to 6 of the table; "paused" serves as the unknown phase.
  const char* phases[] = {"started", "waiting", "cancel_requested", "cancelled", "interrupted", "paused"};
  for (const auto& row : table) {
    for (int p = 0; p < 6; ++p) {
      SCOPED_TRACE(std::string(row[0]) + " + " + phases[p]);
      // A new tracker for each cell keeps the expected counts at 0 or 1.
      EpisodeTracker t = new_tracker();
      Episode e = new_episode("t", "a", std::nullopt);
      // Only the state is set; started and finished stay false. Otherwise the handlers would drop
      // a repeated start or termination without a decision, and the has_value check below would
      // fail.
      e.state = *parse_status(row[0]);
      t.episodes["t"] = e;
      auto d = apply_event(t, json::parse(task_event(phases[p], "t")).value());
      ASSERT_TRUE(d.has_value());
      // Column 0 holds the state before the event, hence the shift by one.
      const std::string want = row[p + 1];
      const Episode& after = t.episodes.at("t");
      if (want == "refused") {
        EXPECT_EQ(after.state, e.state);
        EXPECT_EQ(testing::decision_value(*d)["reason"], "episódio já terminou");
        EXPECT_EQ(testing::decision_value(*d)["kind"], "anomaly");
      } else {
        EXPECT_EQ(status_text(after.state), want);
      }
      // The unknown phase counts as an anomaly even where the state is kept: "done" + "paused"
      // stays "done" with a count of 1.
      const bool anomaly = want == "anomaly" || want == "refused" || p == 5;
      EXPECT_EQ(after.anomaly_count, anomaly ? 1u : 0u);
      EXPECT_EQ(t.anomalies, anomaly ? 1u : 0u);
    }
  }
}

// Covers the queue time (computed, clamped to 0 for a creation time after the event, null for an
// unreadable one), the silent repeat of a start, and a start that follows an early wait.
TEST(Lifecycle, Started) {
  EpisodeTracker t = new_tracker();
  run_steps(t,
            {
                {task_event("started", "t1", R"({"timing":{"queueWaitMs":40}})",
                            R"({"createdAt":"2026-01-01T10:00:00Z","startCommit":"abc"})", "2026-01-01T10:00:05.250Z"),
                 R"({"kind":"started","state":"running","queueMs":5250})"},
                {task_event("started", "t1"), ""},
                {task_event("started", "t2", "{}", R"({"createdAt":"2026-01-01T11:00:00Z"})"), R"({"queueMs":0})"},
                {task_event("started", "t3", "{}", R"({"createdAt":"yesterday"})"), R"({"queueMs":null})"},
                {task_event("waiting", "t4"), R"({"kind":"anomaly","state":"anomaly","reason":null})"},
                {task_event("started", "t4"),
                 R"({"kind":"anomaly","state":"anomaly","reason":"transição inválida para running"})"},
            });
  const Episode& e = t.episodes.at("t1");
  EXPECT_EQ(e.queue_ms, 5250);
  // The reported 40 goes to the timings and does not touch the computed 5250.
  EXPECT_EQ(e.timings.queue_ms, 40);
  EXPECT_EQ(e.start_commit, "abc");
  EXPECT_EQ(t.episodes.at("t2").queue_ms, 0);
  // One anomaly for waiting while queued, another for starting from the anomaly state.
  EXPECT_EQ(t.episodes.at("t4").anomaly_count, 2u);
  // The repeated start of t1 counts as an event but gives no decision, hence 6 against 5.
  EXPECT_EQ(t.events, 6u);
  EXPECT_EQ(t.decisions, 5u);
}

// While A is open, B is answered with A's agent and state. Once A has finished, the same key is
// free and B starts normally.
TEST(Lifecycle, StartedWithTheKeyOfAnOpenEpisode) {
  EpisodeTracker t = new_tracker();
  run_steps(
      t, {
             {task_event("started", "A", "{}", R"({"agentId":"agent-a","episodeKey":"k"})"), R"({"episodeKey":"k"})"},
             {task_event("started", "B", "{}", R"({"agentId":"agent-b","episodeKey":"k"})"),
              R"({"kind":"deduplicated","taskId":"B","agentId":"agent-a","state":"running",)"
              R"("episodeKey":"k","reason":"episodeKey já está aberto em outro episódio",)"
              R"("phase":"started","action":"none"})"},
         });
  // The deduplicated start left no episode behind, so the later start of B is its first.
  EXPECT_EQ(t.episodes.count("B"), 0u);
  run_steps(t, {
                   {task_event("finished", "A", "{}", R"({"status":"done"})"), R"({"state":"completed"})"},
                   {task_event("started", "B", "{}", R"({"episodeKey":"k"})"),
                    R"({"kind":"started","taskId":"B","episodeKey":"k"})"},
               });
  // The stale binding to A was replaced, not kept beside the new one.
  EXPECT_EQ(t.episode_index.at("k"), "B");
}

// Separates an empty wait object (source "unknown") from no wait object (empty source), and shows
// that a fractional deadline or a numeric source is treated as missing.
TEST(Lifecycle, Waiting) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("waiting", "t", R"({"wait":{"source":"ci","nudgeId":"n1","deadlineMs":60000}})"),
                    R"({"kind":"waiting","state":"waiting","waitSource":"ci","nudgeId":"n1","deadlineMs":60000})"},
                   {task_event("waiting", "t", R"({"wait":{}})"),
                    R"({"waitSource":"unknown","nudgeId":null,"deadlineMs":null})"},
                   {task_event("waiting", "t"), R"({"waitSource":""})"},
                   {task_event("waiting", "t", R"({"wait":{"deadlineMs":1.5,"source":7}})"),
                    R"({"deadlineMs":null,"waitSource":"unknown"})"},
               });
  // Repeated waits are no anomaly and leave the state alone.
  EXPECT_EQ(t.episodes.at("t").state, EpisodeStatus::WaitingExternal);
}

// A nudge id counts once, and it must be at the top level of the event's data: the one nested in
// "wait" is not read, so that nudge has no id.
TEST(Lifecycle, Nudges) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("nudged", "t", R"({"nudgeId":"n1"})"),
                    R"({"kind":"nudged","state":"running","nudgeId":"n1","action":"none"})"},
                   {task_event("nudged", "t", R"({"nudgeId":"n1"})"), ""},
                   {task_event("nudged", "t", R"({"wait":{"nudgeId":"n2"}})"),
                    R"({"kind":"anomaly","reason":"nudge sem id","state":"anomaly","action":"cancel"})"},
                   {task_event("nudged", "ghost", R"({"nudgeId":"n1"})"),
                    R"({"kind":"anomaly","reason":"episódio desconhecido","action":"none"})"},
               });
  // The anomaly record shows "anomaly", yet the episode itself goes on running.
  EXPECT_EQ(t.episodes.at("t").state, EpisodeStatus::Running);
  EXPECT_EQ(t.episodes.count("ghost"), 0u);
  // The tracker counts both the nudge without id and the one for "ghost"; only the former belongs
  // to an episode.
  EXPECT_EQ(t.anomalies, 2u);
  EXPECT_EQ(t.episodes.at("t").anomaly_count, 1u);
}

// Also covers the spelling "canceled", the default reason against an empty one, and a cancel
// request that comes after the end.
TEST(Lifecycle, TerminationAndCancellation) {
  EpisodeTracker t = new_tracker();
  for (const char* id : {"a", "b"}) {
    Episode e = new_episode(id, "", std::nullopt);
    // From approval, the cancellation of "a" is accepted while the interruption of "b" ends as an
    // anomaly.
    e.state = EpisodeStatus::Approval;
    e.started = true;
    t.episodes[id] = e;
  }
  run_steps(t, {
                   {task_event("canceled", "a"), R"({"kind":"cancelled","state":"cancelled","reason":null})"},
                   {task_event("interrupted", "b", R"({"reason":"host down"})"),
                    R"({"kind":"interrupted","state":"anomaly","reason":"host down","action":"none"})"},
                   {task_event("cancelled", "a"), ""},
                   {task_event("started", "c"), R"({"state":"running"})"},
                   {task_event("cancel_requested", "c"),
                    R"({"kind":"cancel_requested","state":"cancelling","effect":"destroy_sandbox",)"
                    R"("reason":"cancelamento solicitado"})"},
                   {task_event("cancel_requested", "c", R"({"reason":""})"), R"({"reason":""})"},
                   {task_event("started", "d"), R"({"state":"running"})"},
                   {task_event("finished", "d", "{}", R"({"status":"done"})"), R"({"state":"completed"})"},
                   {task_event("cancel_requested", "d"),
                    R"({"kind":"anomaly","reason":"episódio já terminou","phase":"cancel_requested"})"},
               });
  EXPECT_TRUE(t.episodes.at("a").finished);
  // These are a, b and d; c was only asked to cancel and is still open.
  EXPECT_EQ(t.finished, 3u);
  EXPECT_EQ(t.cancelled, 1u);
  // This is b: its interruption became an anomaly, which is counted as failed.
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.episodes.at("c").last_effect, "destroy_sandbox");
}

// An open episode turns into an anomaly but keeps its key in the decision; a finished one keeps
// its state and duration.
TEST(Lifecycle, UnknownPhase) {
  EpisodeTracker t = new_tracker();
  run_steps(
      t, {
             {task_event("started", "t", "{}", R"({"episodeKey":"k"})"), R"({"state":"running"})"},
             {task_event("paused", "t"), R"({"type":"anomaly","kind":"anomaly","phase":"paused","state":"anomaly",)"
                                         R"("reason":"fase desconhecida: paused","episodeKey":"k","action":"none"})"},
             {task_event("started", "d"), R"({"state":"running"})"},
             {task_event("finished", "d", R"({"durationMs":9})", R"({"status":"done"})"), R"({"state":"completed"})"},
             {task_event("paused", "d"), R"({"type":"anomaly","state":"completed","durationMs":9})"},
         });
  EXPECT_EQ(t.episodes.at("d").state, EpisodeStatus::Done);
}

}  // namespace
}  // namespace vigil::engine
