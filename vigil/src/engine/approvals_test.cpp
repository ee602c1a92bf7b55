/*
 * Tests the policy that decides whether an effect is applied, held for approval or refused, and
 * the approvals that release a held one. Most tests play events through run_steps and then look
 * into the tracker, since the decision alone does not show the pending key, the approved and
 * applied keys or the anomaly counts. A held effect goes through only after an approval and a
 * second effect event with the same key, so the order of steps is part of what is tested. The last
 * test calls transition_state directly on bare episodes.
 */
#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/testing/steps.h"

namespace vigil::engine {
namespace {

using testing::run_steps;
using testing::task_event;

// Spaces and capitals are deliberate: the values must normalise to "deploy" and "user". The source
// is then trusted, so the effect is held for approval and not blocked.
const char* const kDeploy = R"({"effect":"Deploy ","source":" USER ","effectKey":"k1"})";

TEST(Approvals, ApprovalCycle) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("effect", "t", kDeploy),
                    R"({"kind":"approval_required","reason":"efeito irreversível sem aprovação",)"
                    R"("state":"approval","source":"user","effect":"deploy","effectKey":"k1","action":"none"})"},
               });
  // The held key is kept on the episode, and holding it already counts as one anomaly on the
  // tracker.
  EXPECT_EQ(t.episodes.at("t").pending_effect, "k1");
  EXPECT_EQ(t.anomalies, 1u);
  run_steps(t, {{task_event("approved", "t", R"({"approval":{"granted":true,"by":"ana"}})"),
                 R"({"kind":"approved","state":"running","effectKey":"k1","approvedBy":"ana",)"
                 R"("phase":"approved","reason":null})"}});
  // A reference and not a copy, so the checks after the next step see the updated episode.
  const Episode& e = t.episodes.at("t");
  EXPECT_EQ(e.state, EpisodeStatus::Running);
  EXPECT_EQ(e.approved_effects, TextSet{"k1"});
  EXPECT_EQ(e.pending_effect, std::nullopt);
  // The first member is false because the approving event did not say that approval was required.
  EXPECT_EQ(e.approval, (Approval{false, true, "ana"}));
  // The same event that was held before now passes, because its key is among the approved ones.
  run_steps(t, {{task_event("effect", "t", kDeploy),
                 R"({"kind":"effect","state":"running","reason":null,"effect":"deploy"})"}});
  EXPECT_EQ(e.effect_keys, TextSet{"k1"});
  // The approval is used up by the effect it allowed.
  EXPECT_TRUE(e.approved_effects.empty());
  EXPECT_EQ(e.last_effect, "deploy");
  // A full copy, to show that the duplicate below raises one counter and leaves the episodes as
  // they were.
  const EpisodeTracker before = t;
  run_steps(t, {{task_event("effect", "t", kDeploy),
                 R"({"kind":"duplicate_effect","reason":"efeito já aplicado para a mesma chave",)"
                 R"("state":"running"})"}});
  EXPECT_EQ(t.duplicate_effects, before.duplicate_effects + 1);
  EXPECT_EQ(t.episodes, before.episodes);
}

// The effect policy, one event on a running episode per row.
TEST(Approvals, EffectPolicyTable) {
  // The last two members are the episode's state and the tracker's anomaly count after the effect.
  // Some rows are easy to misread: an effect of "none" passes even from "model", the unlisted
  // "publish" is reported as "other", granted without required is still held, and the key " e "
  // keeps its spaces although a key of spaces alone is refused.
  struct Case {
    const char* task;
    const char* expect;
    const char* state;
    uint64_t anomalies;
  } cases[] = {
      {R"({"effectKey":"   ","effect":"push","source":"user"})",
       R"({"kind":"anomaly","reason":"efeito sem effectKey não é idempotente","action":"cancel"})", "running", 1},
      {R"({"effectKey":7})", R"({"kind":"anomaly","reason":"efeito sem effectKey não é idempotente"})", "running", 1},
      {R"({"effectKey":"e","effect":"none","source":"model"})", R"({"kind":"effect","effect":"none","source":"model"})",
       "running", 0},
      {R"({"effectKey":"e"})", R"({"kind":"effect","effect":"none","source":"unknown"})", "running", 0},
      {R"({"effectKey":"e","effect":"push"})",
       R"({"kind":"policy_violation","state":"blocked","action":"block",)"
       R"("reason":"dado não confiável tentou produzir efeito"})",
       "blocked", 1},
      {R"({"effectKey":"e","effect":"comment","source":"ticket"})",
       R"({"kind":"policy_violation","source":"ticket","effect":"comment"})", "blocked", 1},
      {R"({"effectKey":"e","effect":"publish","source":"system","approval":{"required":true,"granted":true}})",
       R"({"kind":"effect","effect":"other"})", "running", 0},
      {R"({"effectKey":"e","effect":"push","source":"system","approval":{"required":false,"granted":true}})",
       R"({"kind":"approval_required","state":"approval"})", "approval", 1},
      {R"({"effectKey":"e","effect":"destroy-sandbox","source":"user"})",
       R"({"kind":"approval_required","effect":"destroy_sandbox"})", "approval", 1},
      {R"({"effectKey":"e","effect":"CALL-MODEL","source":"system","approval":{"required":true,"granted":true}})",
       R"({"kind":"effect","effect":"call_model"})", "running", 0},
      {R"({"effectKey":"e","effect":"write-file","source":"code"})",
       R"({"kind":"policy_violation","effect":"write_file","source":"code"})", "blocked", 1},
      {R"({"effectKey":" e ","effect":"network","source":"user"})",
       R"({"kind":"approval_required","effect":"network","effectKey":" e "})", "approval", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // A new tracker for each row, so that a blocked or held episode cannot affect the next one.
    EpisodeTracker t = new_tracker();
    run_steps(t,
              {{task_event("started", "t"), R"({"state":"running"})"}, {task_event("effect", "t", c.task), c.expect}});
    // The stored state can look milder than the decision: a blank effectKey asks for "cancel", yet
    // the episode stays running.
    EXPECT_EQ(status_text(t.episodes.at("t").state), c.state);
    EXPECT_EQ(t.anomalies, c.anomalies);
  }
}

TEST(Approvals, EffectOutsideARunningEpisode) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("effect", "ghost", R"({"effectKey":"   "})"), R"({"kind":"anomaly","action":"none"})"},
                   {task_event("waiting", "q"), R"({"kind":"anomaly"})"},
                   {task_event("cancel_requested", "c"), R"({"state":"anomaly"})"},
               });
  // The blank key was refused before any episode was looked up or made.
  EXPECT_EQ(t.episodes.count("ghost"), 0u);
  // A queued episode that was never started.
  Episode q = new_episode("queued", "", std::nullopt);
  // Placed in the map by hand, so that the episode is known but was never started.
  t.episodes["queued"] = q;
  // The key is usable here, so the running check is what refuses the effect. The action is
  // "cancel" because the tracker knows this task, where the unknown "ghost" got "none".
  run_steps(t, {{task_event("effect", "queued", R"({"effectKey":"e"})"),
                 R"({"kind":"anomaly","reason":"efeito fora de um episódio em execução",)"
                 R"("action":"cancel","episodeKey":null,"queueMs":null})"}});
  // The refusal is counted on the episode but does not change its state.
  EXPECT_EQ(t.episodes.at("queued").state, EpisodeStatus::Queued);
  EXPECT_EQ(t.episodes.at("queued").anomaly_count, 1u);
}

// An untrusted effect normally blocks the episode, but Approval to Blocked is not an allowed move,
// so the state becomes "anomaly" and the action is "none", not "block".
TEST(Approvals, UntrustedEffectWhileAwaitingApproval) {
  EpisodeTracker t = new_tracker();
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("effect", "t", kDeploy), R"({"state":"approval"})"},
                   {task_event("effect", "t", R"({"effect":"push","effectKey":"k2"})"),
                    R"({"kind":"policy_violation","state":"anomaly","action":"none"})"},
               });
  EXPECT_EQ(t.episodes.at("t").state, EpisodeStatus::Anomaly);
  EXPECT_EQ(t.episodes.at("t").anomaly_count, 1u);
  // One for the held deploy and one for the violation; the episode itself counts only the refused
  // move.
  EXPECT_EQ(t.anomalies, 2u);
}

TEST(Approvals, ApprovalRefusals) {
  EpisodeTracker t = new_tracker();
  // The steps fail at successive checks: a blank approver, a granted that is text and not a
  // boolean, an unknown task, an episode that is not waiting, and a key other than the pending
  // one. The phase "approval_granted" is reported as "approved".
  run_steps(t, {
                   {task_event("started", "t"), R"({"state":"running"})"},
                   {task_event("approval_granted", "t", R"({"approval":{"granted":true,"by":"  "}})"),
                    R"({"kind":"anomaly","phase":"approved","reason":"aprovação sem granted=true ou sem aprovador",)"
                    R"("action":"cancel"})"},
                   {task_event("approved", "t", R"({"approval":{"granted":"true","by":"ana"}})"),
                    R"({"reason":"aprovação sem granted=true ou sem aprovador"})"},
                   {task_event("approved", "ghost", R"({"approval":{"granted":true,"by":"ana"}})"),
                    R"({"reason":"episódio desconhecido","action":"none"})"},
                   {task_event("approved", "t", R"({"approval":{"granted":true,"by":"ana"}})"),
                    R"({"reason":"episódio não está aguardando aprovação","action":"cancel"})"},
                   {task_event("effect", "t", kDeploy), R"({"state":"approval"})"},
                   {task_event("approved", "t", R"({"effectKey":"k2","approval":{"granted":true,"by":"ana"}})"),
                    R"({"reason":"aprovação não corresponde ao efeito pendente","action":"cancel"})"},
               });
  EXPECT_EQ(t.episodes.count("ghost"), 0u);
  // The refused "k2" leaves "k1" pending and the episode still waiting for its approval.
  EXPECT_EQ(t.episodes.at("t").pending_effect, "k1");
  EXPECT_EQ(t.episodes.at("t").state, EpisodeStatus::Approval);
  // Only the last two refusals concerning t count here, the wrong state and the wrong key; the
  // invalid approvals were turned away before the episode was looked up.
  EXPECT_EQ(t.episodes.at("t").anomaly_count, 2u);

  // Nothing pending: an empty key string is approved as it stands; no key at
  // all is refused.
  t.episodes.at("t").pending_effect.reset();
  run_steps(t, {
                   {task_event("approved", "t", R"({"approval":{"granted":true,"by":"ana"}})"),
                    R"({"reason":"aprovação sem efeito pendente"})"},
                   {task_event("approved", "t", R"({"effectKey":"","approval":{"granted":true,"by":"ana"}})"),
                    R"({"kind":"approved","effectKey":"","state":"running"})"},
               });
  // With nothing pending there is no key to compare with, so the given one is stored even though
  // it is empty.
  EXPECT_EQ(t.episodes.at("t").approved_effects, TextSet{""});
}

TEST(Approvals, TransitionState) {
  struct Case {
    // Where a move is refused, result is Anomaly and not the target. Verifying may go to Blocked
    // but not to Approval, and a move to the same state is always allowed.
    EpisodeStatus from, to, result;
    bool allowed;
  } cases[] = {
      {EpisodeStatus::Running, EpisodeStatus::Blocked, EpisodeStatus::Blocked, true},
      {EpisodeStatus::WaitingExternal, EpisodeStatus::Approval, EpisodeStatus::Approval, true},
      {EpisodeStatus::Verifying, EpisodeStatus::Blocked, EpisodeStatus::Blocked, true},
      {EpisodeStatus::Verifying, EpisodeStatus::Approval, EpisodeStatus::Anomaly, false},
      {EpisodeStatus::Approval, EpisodeStatus::Approval, EpisodeStatus::Approval, true},
      {EpisodeStatus::Approval, EpisodeStatus::Blocked, EpisodeStatus::Anomaly, false},
      {EpisodeStatus::Queued, EpisodeStatus::Blocked, EpisodeStatus::Anomaly, false},
  };
  for (const Case& c : cases) {
    Episode e;
    e.state = c.from;
    EXPECT_EQ(transition_state(e, c.to), c.allowed);
    EXPECT_EQ(e.state, c.result);
    // A refused move is counted once on the episode, an allowed one not at all.
    EXPECT_EQ(e.anomaly_count, c.allowed ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vigil::engine
