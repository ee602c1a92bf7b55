// Verification and finish: the "verified" and "finished" phases, the
// evidence they carry, the sample lists of the summary and the pruning of
// ended episodes from a large tracker.
#include <vector>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/budget.h"
#include "vigil/src/engine/internal.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/engine/timestamps.h"

namespace vigil::engine {

using detail::episode_record;
using detail::get_or_create;
using detail::record_anomaly;

namespace {

// Cap of each list that add_sample fills. The queue and duration lists have one list each, and the
// phase times have one list per phase name.
constexpr size_t kMaxSamples = 10000;
// Both prune limits must hold at once: more than 20000 episodes held, and an event count that is a
// multiple of 1000. This keeps the full scan of the map rare.
constexpr size_t kPruneAbove = 20000;
constexpr uint64_t kPruneEvery = 1000;

// Same is kept apart from Yes and No: a finish that aims at the state the episode already has
// changes nothing and is no anomaly.
enum class Move { Yes, Same, No };

// The finish transition table.
Move finish_move(EpisodeStatus cur, EpisodeStatus to) {
  using S = EpisodeStatus;
  // Tested before the switch, because Blocked and the ended states would otherwise refuse their
  // own value: Blocked to Blocked and Done to Done both come out as Same here.
  if (cur == to) return Move::Same;
  switch (cur) {
    case S::Queued:
      // A queued episode may go straight to an ending, but a blocked finish is refused for it and
      // becomes an anomaly.
      return to == S::Blocked ? Move::No : Move::Yes;
    case S::Running:
    case S::WaitingExternal:
      return Move::Yes;
    case S::Verifying:
      return to == S::Done || to == S::Failed || to == S::Blocked ? Move::Yes : Move::No;
    case S::Blocked:
    case S::Approval:
    case S::Cancelling:
      return to == S::Failed || to == S::Cancelled ? Move::Yes : Move::No;
    // Ended states and Anomaly land here, so no finish can turn one ending into another.
    default:
      return Move::No;
  }
}

// Matching is exact and case-sensitive, and whatever is not recognised counts as a failure:
// "Done", "crashed", a number and a missing status all give Failed. Blocked does not come from
// here; judge_finish or the budget check sets it later.
EpisodeStatus finish_outcome(json::View status) {
  const auto s = status.string();
  if (!s) return EpisodeStatus::Failed;
  if (*s == "done" || *s == "completed") return EpisodeStatus::Done;
  if (*s == "canceled" || *s == "cancelled") return EpisodeStatus::Cancelled;
  if (*s == "interrupted") return EpisodeStatus::Interrupted;
  return EpisodeStatus::Failed;
}

// Below the cap a value is appended and the slot is ignored. At the cap the slot picks the value
// to overwrite, and a slot of 10000 or more drops the new value, so the list stays at 10000.
void add_sample(std::vector<int64_t>& list, int64_t v, uint64_t slot) {
  if (list.size() < kMaxSamples) {
    list.push_back(v);
  } else if (slot < kMaxSamples) {
    list[slot] = v;
  }
}

// The episodes go first, since the index pass drops the keys whose episode is no longer in the
// map. References to erased episodes are invalid afterwards, so callers must be done with them.
void prune(EpisodeTracker& t) {
  std::erase_if(t.episodes, [](const auto& entry) { return !detail::still_open(entry.second); });
  if (!t.episode_index.empty()) {
    std::erase_if(t.episode_index, [&t](const auto& entry) { return t.episodes.count(entry.second) == 0; });
  }
}

// What a "finished" event aims at, judged from the event alone: the outcome,
// the verification and the reason of a blocked finish.
struct FinishVerdict {
  EpisodeStatus outcome = EpisodeStatus::Failed;
  // Stays NotRequired for an outcome other than Done, even when the event carries evidence.
  VerificationStatus verification = VerificationStatus::NotRequired;
  // A view into string literals, so it needs no owner; finish_record copies it into the decision.
  std::string_view reason;  // empty: none
  // Kept apart from the outcome, because an enforced budget can still turn a verified Done into
  // Blocked and count_finish must know that the evidence passed.
  bool passed = false;      // the evidence passed the evidence test
};

// Verification and reason: only an outcome "done" is verified, and a run
// that requires evidence blocks one without evidence that passes.
FinishVerdict judge_finish(const EpisodeTracker& t, json::View status, const std::optional<FinishEvidence>& evidence) {
  FinishVerdict v;
  v.outcome = finish_outcome(status);
  if (v.outcome != EpisodeStatus::Done) return v;
  if (!evidence) {
    if (t.require_evidence) {
      v.verification = VerificationStatus::Failed;
      v.outcome = EpisodeStatus::Blocked;
      v.reason = "completed sem evidência de verificação";
    } else {
      // Without the requirement, missing evidence leaves the outcome Done and only marks it
      // Unverified.
      v.verification = VerificationStatus::Unverified;
    }
  } else if (evidence_passes(*evidence)) {
    v.verification = VerificationStatus::Verified;
    v.passed = true;
  } else {
    // Evidence that fails is marked Failed in both modes, but the outcome becomes Blocked only
    // when evidence is required. Otherwise the episode ends Done with a failed verification.
    v.verification = VerificationStatus::Failed;
    if (t.require_evidence) {
      v.outcome = EpisodeStatus::Blocked;
      v.reason = "completed sem evidência válida";
    }
  }
  return v;
}

// The queue time: the reported "queueWaitMs" (stored), else the episode's
// own, else, for a started episode, the time since its creation (not
// stored).
std::optional<int64_t> settle_queue_time(Episode& e, json::View timing, bool was_started, std::string_view at) {
  if (auto wait = timing.member("queueWaitMs").i64()) {
    e.queue_ms = *wait;
    return *wait;
  }
  if (e.queue_ms) return e.queue_ms;
  // The caller passes the started flag as it was before this finish. An episode first seen at its
  // finish has no start to measure, so it gets no queue time.
  if (!was_started || !e.created_at) return std::nullopt;
  auto created = parse_rfc3339_ms(*e.created_at);
  auto now = parse_rfc3339_ms(at);
  if (!created || !now) return std::nullopt;
  // A creation time later than the event gives 0 rather than a negative wait: created at 10:00:05
  // and finished at 10:00:00 yields 0, not -5000.
  return *now - *created < 0 ? 0 : *now - *created;
}

// The duration, the timings (the queue time standing in for a missing
// "queueMs") and the usage (the timings' sum standing in for a missing
// duration).
void settle_usage_and_timings(Episode& e, json::View duration, const PhaseTimings& reported, json::View usage,
                              std::optional<int64_t> queue) {
  if (auto d = duration.i64()) e.duration_ms = d;
  // The timings are replaced as a whole, not merged field by field. The queue time below goes into
  // the episode's copy only; the caller's reported timings stay as read, and take_samples relies
  // on that.
  e.timings = reported;
  if (!e.timings.queue_ms && queue) e.timings.queue_ms = queue;
  detail::merge_usage(e, read_usage(usage));
  if (!e.usage.duration_ms) {
    const int64_t sum = timings_sum(e.timings);
    // A sum of 0 leaves the usage duration unset, so it stays unknown instead of reading as a
    // measured zero.
    if (sum > 0) e.usage.duration_ms = sum;
  }
}

// The texts of the task object; a value that is not a string leaves the
// field as it was.
void take_finish_texts(Episode& e, json::View source, json::View effect, json::View patch_hash) {
  if (auto s = source.string()) e.source = std::string(*s);
  if (auto s = effect.string()) e.last_effect = std::string(*s);
  if (auto s = patch_hash.string()) e.patch_hash = std::string(*s);
}

// Moves the state to the outcome by the finish transition table; a refused
// move makes the episode an anomaly. Returns whether it was refused.
bool move_to_outcome(EpisodeTracker& t, Episode& e, EpisodeStatus outcome) {
  switch (finish_move(e.state, outcome)) {
    case Move::Yes:
      e.state = outcome;
      return false;
    case Move::Same:
      return false;
    case Move::No:
      break;
  }
  // The anomaly is recorded while the episode still holds the state that refused the move; only
  // then is that state overwritten.
  record_anomaly(t, e);
  e.state = EpisodeStatus::Anomaly;
  return true;
}

// The tracker's counters, by the episode's new state.
void count_finish(EpisodeTracker& t, const Episode& e, const FinishVerdict& v, const std::vector<std::string>& over,
                  bool was_over) {
  // Raised for each finish, refused ones included, and before take_samples, which derives its slot
  // from this count.
  t.finished += 1;
  switch (e.state) {
    case EpisodeStatus::Done:
      t.completed += 1;
      // A Done episode whose evidence failed adds to completed but to neither verified nor
      // unverified.
      if (v.verification == VerificationStatus::Verified) t.verified += 1;
      if (v.verification == VerificationStatus::Unverified) t.unverified += 1;
      break;
    case EpisodeStatus::Blocked:
      t.blocked += 1;
      break;
    case EpisodeStatus::Failed:
    case EpisodeStatus::Anomaly:
      t.failed += 1;
      break;
    case EpisodeStatus::Cancelled:
      t.cancelled += 1;
      break;
    case EpisodeStatus::Interrupted:
      t.interrupted += 1;
      break;
    default:
      break;
  }
  // Covers passing evidence on a finish that did not end Done, such as one blocked by the budget
  // or refused by the table. The Done case was counted above, so nothing is counted twice.
  if (e.state != EpisodeStatus::Done && v.passed) t.verified += 1;
  // An episode that an earlier event already marked as over budget is not counted again, neither
  // in the total nor per limit.
  if (!over.empty() && !was_over) {
    t.budget_exceeded += 1;
    for (const std::string& name : over) t.budget_exceeded_by[name] += 1;
  }
}

// The samples of a finish: its queue time, its duration and each phase time
// the event reports, all at the slot of the count of finished episodes.
void take_samples(EpisodeTracker& t, const Episode& e, std::optional<int64_t> queue, const PhaseTimings& p) {
  const uint64_t slot = sample_slot(t.finished);
  if (queue) add_sample(t.queue_samples, *queue, slot);
  if (e.duration_ms) add_sample(t.duration_samples, *e.duration_ms, slot);
  // These are the times the event reported, not the episode's timings, so a queue time that was
  // filled in does not show up as a "queueMs" phase sample.
  const std::pair<const char*, std::optional<int64_t>> fields[] = {
      {"queueMs", p.queue_ms},       {"promptBuildMs", p.prompt_build_ms},
      {"providerMs", p.provider_ms}, {"toolMs", p.tool_ms},
      {"ciWaitMs", p.ci_wait_ms},    {"verifyMs", p.verify_ms},
      {"approvalMs", p.approval_ms}, {"otherMs", p.other_ms},
  };
  for (const auto& f : fields) {
    // The lookup creates the list on first use, so a phase gets a list only once a finish reports
    // a value for it.
    if (f.second) add_sample(t.phase_samples[f.first], *f.second, slot);
  }
}

// The decision of a finish, before finish_decision completes it.
Decision finish_record(std::string_view at, const std::string& key, const std::string& agent_id, const Episode& e,
                       const FinishVerdict& v, bool refused, std::optional<int64_t> queue,
                       const std::vector<std::string>& over) {
  Decision d = build_episode_record(at, key, agent_id, "finished", decision_state_text(e.state), queue, e.duration_ms,
                                    !over.empty());
  d.episode_key = e.episode_key;
  // Refusal is tested first: a refused blocked finish has the kind "anomaly" but still carries its
  // reason below.
  if (refused) {
    d.kind = "anomaly";
  } else if (v.outcome == EpisodeStatus::Blocked) {
    // Both kinds of block share one outcome, so the reason text tells the budget from the
    // evidence.
    d.kind = v.reason == "budget_exceeded" ? "budget_exceeded" : "verification_failed";
  } else {
    d.kind = "finished";
  }
  d.verification = std::string(verification_text(v.verification));
  d.budget_exceeded_by = over;
  if (!v.reason.empty()) d.reason = std::string(v.reason);
  return d;
}
}  // namespace

// An object without usable members still gives evidence, which then fails the test. Only a value
// that is not an object counts as no evidence, and that leads to Unverified instead of Failed.
std::optional<FinishEvidence> read_finish_evidence(json::View o) {
  if (!o.is_object()) return std::nullopt;
  FinishEvidence ev;
  static constexpr std::string_view kKeys[] = {"check", "exitCode", "testIds", "diffHash", "artifactHash", "canaries"};
  const auto m = o.members_of(kKeys);
  if (auto c = m[0].string()) ev.check = *c;
  if (auto code = m[1].i64()) {
    // Keeps the low 32 bits: -1 stays -1, and 4294967296, which is 2^32, becomes 0.
    ev.exit_code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*code)));
  }
  m[2].for_each_item([&ev](json::View id) {
    if (auto text = id.string()) ev.test_ids.emplace_back(*text);
  });
  if (auto h = m[3].string()) ev.diff_hash = std::string(*h);
  if (auto h = m[4].string()) ev.artifact_hash = std::string(*h);
  m[5].for_each_item([&ev](json::View c) {
    static constexpr std::string_view kCanaryKeys[] = {"name", "broke", "turnedRed"};
    const auto cm = c.members_of(kCanaryKeys);
    const auto name = cm[0].string();
    // A canary without a string name is dropped, so it cannot make the evidence fail.
    if (!name) return;
    Canary canary;
    canary.name = *name;
    canary.broke = cm[1].boolean().value_or(false);
    // A value that is not a boolean reads as false: with "turnedRed":"yes" a broken canary counts
    // as not caught.
    canary.turned_red = cm[2].boolean().value_or(false);
    ev.canaries.push_back(std::move(canary));
  });
  return ev;
}

// Needs a check text that is not blank, an exit code that is present and 0, and no canary that
// broke without turning red. Having no canaries is fine.
bool evidence_passes(const FinishEvidence& ev) {
  if (!has_non_space(ev.check)) return false;
  if (!ev.exit_code || *ev.exit_code != 0) return false;
  for (const Canary& c : ev.canaries) {
    if (c.broke && !c.turned_red) return false;
  }
  return true;
}

// A fixed mix of n in wrapping unsigned arithmetic, so the same count gives the same slot on each
// run. The result lies in 0 to n-1, and n = 0 gives 0. With n = 20000, roughly half the slots fall
// below the cap of 10000, so newer values replace older ones less often as n grows.
uint64_t sample_slot(uint64_t n) {
  uint64_t x = n * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return x % (n == 0 ? 1 : n);
}

std::optional<Decision> handle_verified(EpisodeTracker& t, const EventMembers& event, const std::string& key,
                                        const std::string& agent_id, std::string_view at) {
  std::optional<FinishEvidence> ev = read_finish_evidence(event[kTaskEvidence]);
  VerificationStatus v = VerificationStatus::Unverified;
  if (ev) v = evidence_passes(*ev) ? VerificationStatus::Verified : VerificationStatus::Failed;

  Episode& e = get_or_create(t, key, agent_id);
  // Returns before evidence and verification are written, so a late "verified" event leaves the
  // result of the finish in place.
  if (is_end_state(e.state)) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "verified", "episódio já terminou"));
  }
  bool anomaly = false;
  switch (e.state) {
    case EpisodeStatus::Running:
    case EpisodeStatus::WaitingExternal:
      e.state = EpisodeStatus::Verifying;
      break;
    // A repeated "verified" event is accepted; its evidence replaces the earlier one below, and an
    // event without evidence clears it.
    case EpisodeStatus::Verifying:
      break;
    default:
      record_anomaly(t, e);
      e.state = EpisodeStatus::Anomaly;
      anomaly = true;
  }
  // Also done for an anomaly. The move empties ev, which is why the verdict was worked out above.
  e.evidence = std::move(ev);
  e.verification = v;

  Decision d = episode_record(at, key, agent_id, "verified", e);
  d.kind = anomaly ? "anomaly" : "verified";
  d.episode_key = e.episode_key;
  d.verification = std::string(verification_text(v));
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_finished(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                        const std::string& agent_id, std::string_view at) {
  std::optional<FinishEvidence> evidence = read_finish_evidence(ev[kTaskEvidence]);
  FinishVerdict verdict = judge_finish(t, ev[kNestedStatus], evidence);

  Episode& e = get_or_create(t, key, agent_id);
  // A second finish gives no decision and touches no counter, which is what keeps the totals at
  // one per episode.
  if (e.finished) return std::nullopt;
  // Read before the flag is set below, or settle_queue_time would take each finished episode for a
  // started one.
  const bool was_started = e.started;
  e.started = true;
  e.finished = true;
  // An event without an agent keeps the episode's agent, while the decision still shows the
  // event's empty one.
  if (!agent_id.empty()) e.agent_id = agent_id;
  // The nested task's "createdAt", else the task object's.
  if (auto c = (ev[kNestedCreatedAt] ? ev[kNestedCreatedAt] : ev[kTaskCreatedAt]).string()) {
    e.created_at = std::string(*c);
  }

  const json::View timing = ev[kTaskTiming];
  // Must follow the update of the creation time above, since the queue time may be worked out from
  // it.
  const std::optional<int64_t> queue = settle_queue_time(e, timing, was_started, at);
  const PhaseTimings reported_timings = read_phase_timings(timing);
  settle_usage_and_timings(e, ev[kTaskDurationMs], reported_timings, ev[kTaskUsage], queue);
  take_finish_texts(e, ev[kTaskSource], ev[kTaskEffect], ev[kTaskPatchHash]);

  std::optional<Budget> budget = read_task_budget(ev[kTaskBudget]);
  // The task's budget replaces the tracker's as a whole; limits of the two are not combined.
  if (!budget) budget = t.budget;
  const std::vector<std::string> over = budget ? budget_overruns(e.usage, *budget) : std::vector<std::string>{};
  // Only a finish still aimed at Done can be blocked by the budget. A failed, cancelled or already
  // blocked one keeps its outcome and reason, and the overrun is merely reported.
  if (verdict.outcome == EpisodeStatus::Done && t.enforce_budget && !over.empty()) {
    verdict.outcome = EpisodeStatus::Blocked;
    verdict.reason = "budget_exceeded";
  }

  // Taken before the flag is raised below, so count_finish can tell a new overrun from one already
  // counted.
  const bool was_over = e.budget_over;
  e.budget = budget;
  e.evidence = std::move(evidence);
  e.verification = verdict.verification;
  if (!over.empty()) e.budget_over = true;

  // The order matters: the counters go by the new state, and the samples need the raised count and
  // skip an anomaly.
  const bool refused = move_to_outcome(t, e, verdict.outcome);
  count_finish(t, e, verdict, over, was_over);
  if (e.state != EpisodeStatus::Anomaly) take_samples(t, e, queue, reported_timings);

  // The decision reads the episode; pruning may remove it.
  Decision d = finish_record(at, key, agent_id, e, verdict, refused, queue, over);
  if (t.events % kPruneEvery == 0 && t.episodes.size() > kPruneAbove) prune(t);
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
