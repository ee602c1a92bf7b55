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

constexpr size_t kMaxSamples = 10000;
constexpr size_t kPruneAbove = 20000;
constexpr uint64_t kPruneEvery = 1000;

enum class Move { Yes, Same, No };

// The finish transition table.
Move finish_move(EpisodeStatus cur, EpisodeStatus to) {
  using S = EpisodeStatus;
  if (cur == to) return Move::Same;
  switch (cur) {
    case S::Queued:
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
    default:
      return Move::No;
  }
}

EpisodeStatus finish_outcome(json::View status) {
  const auto s = status.string();
  if (!s) return EpisodeStatus::Failed;
  if (*s == "done" || *s == "completed") return EpisodeStatus::Done;
  if (*s == "canceled" || *s == "cancelled") return EpisodeStatus::Cancelled;
  if (*s == "interrupted") return EpisodeStatus::Interrupted;
  return EpisodeStatus::Failed;
}

void add_sample(std::vector<int64_t>& list, int64_t v, uint64_t slot) {
  if (list.size() < kMaxSamples) {
    list.push_back(v);
  } else if (slot < kMaxSamples) {
    list[slot] = v;
  }
}

void prune(EpisodeTracker& t) {
  std::erase_if(t.episodes, [](const auto& entry) { return !detail::still_open(entry.second); });
  if (!t.episode_index.empty()) {
    std::erase_if(t.episode_index, [&t](const auto& entry) { return t.episodes.count(entry.second) == 0; });
  }
}

}  // namespace

std::optional<FinishEvidence> read_finish_evidence(json::View o) {
  if (!o.is_object()) return std::nullopt;
  FinishEvidence ev;
  static constexpr std::string_view kKeys[] = {"check", "exitCode", "testIds", "diffHash", "artifactHash", "canaries"};
  const auto m = o.members_of(kKeys);
  if (auto c = m[0].string()) ev.check = *c;
  if (auto code = m[1].i64()) {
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
    if (!name) return;
    Canary canary;
    canary.name = *name;
    canary.broke = cm[1].boolean().value_or(false);
    canary.turned_red = cm[2].boolean().value_or(false);
    ev.canaries.push_back(std::move(canary));
  });
  return ev;
}

bool evidence_passes(const FinishEvidence& ev) {
  if (!has_non_space(ev.check)) return false;
  if (!ev.exit_code || *ev.exit_code != 0) return false;
  for (const Canary& c : ev.canaries) {
    if (c.broke && !c.turned_red) return false;
  }
  return true;
}

uint64_t sample_slot(uint64_t n) {
  uint64_t x = n * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return x % (n == 0 ? 1 : n);
}

std::optional<Decision> handle_verified(EpisodeTracker& t, json::View task, const std::string& key,
                                        const std::string& agent_id, std::string_view at) {
  std::optional<FinishEvidence> ev = read_finish_evidence(task.member("evidence"));
  VerificationStatus v = VerificationStatus::Unverified;
  if (ev) v = evidence_passes(*ev) ? VerificationStatus::Verified : VerificationStatus::Failed;

  Episode& e = get_or_create(t, key, agent_id);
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
    case EpisodeStatus::Verifying:
      break;
    default:
      record_anomaly(t, e);
      e.state = EpisodeStatus::Anomaly;
      anomaly = true;
  }
  e.evidence = std::move(ev);
  e.verification = v;

  Decision d = episode_record(at, key, agent_id, "verified", e);
  d.kind = anomaly ? "anomaly" : "verified";
  d.episode_key = e.episode_key;
  d.verification = std::string(verification_text(v));
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_finished(EpisodeTracker& t, json::View task, const std::string& key,
                                        const std::string& agent_id, std::string_view at, json::View nested) {
  // The members read below, each object passed over once.
  static constexpr std::string_view kNestedKeys[] = {"status", "createdAt"};
  const auto nm = nested.members_of(kNestedKeys);
  static constexpr std::string_view kTaskKeys[] = {"evidence", "createdAt", "timing",    "durationMs", "usage",
                                                   "source",   "effect",    "patchHash", "budget"};
  const auto tm = task.members_of(kTaskKeys);
  EpisodeStatus outcome = finish_outcome(nm[0]);
  std::optional<FinishEvidence> ev = read_finish_evidence(tm[0]);
  VerificationStatus v = VerificationStatus::NotRequired;
  std::optional<std::string> reason;
  bool passed = false;
  if (outcome == EpisodeStatus::Done) {
    if (!ev) {
      if (t.require_evidence) {
        v = VerificationStatus::Failed;
        outcome = EpisodeStatus::Blocked;
        reason = "completed sem evidência de verificação";
      } else {
        v = VerificationStatus::Unverified;
      }
    } else if (evidence_passes(*ev)) {
      v = VerificationStatus::Verified;
      passed = true;
    } else {
      v = VerificationStatus::Failed;
      if (t.require_evidence) {
        outcome = EpisodeStatus::Blocked;
        reason = "completed sem evidência válida";
      }
    }
  }

  Episode& e = get_or_create(t, key, agent_id);
  if (e.finished) return std::nullopt;
  const bool was_started = e.started;
  e.started = true;
  e.finished = true;
  if (!agent_id.empty()) e.agent_id = agent_id;
  // The nested task's "createdAt", else the task object's.
  if (auto c = (nm[1] ? nm[1] : tm[1]).string()) e.created_at = std::string(*c);

  const json::View timing = tm[2];
  std::optional<int64_t> queue;
  if (auto wait = timing.member("queueWaitMs").i64()) {
    queue = *wait;
    e.queue_ms = queue;
  } else if (e.queue_ms) {
    queue = e.queue_ms;
  } else if (was_started && e.created_at) {
    auto created = parse_rfc3339_ms(*e.created_at);
    auto now = parse_rfc3339_ms(at);
    if (created && now) queue = *now - *created < 0 ? 0 : *now - *created;
  }

  if (auto duration = tm[3].i64()) e.duration_ms = duration;

  const PhaseTimings reported_timings = read_phase_timings(timing);
  e.timings = reported_timings;
  if (!e.timings.queue_ms && queue) e.timings.queue_ms = queue;

  detail::merge_usage(e, read_usage(tm[4]));
  if (!e.usage.duration_ms) {
    const int64_t sum = timings_sum(e.timings);
    if (sum > 0) e.usage.duration_ms = sum;
  }

  if (auto s = tm[5].string()) e.source = std::string(*s);
  if (auto s = tm[6].string()) e.last_effect = std::string(*s);
  if (auto s = tm[7].string()) e.patch_hash = std::string(*s);

  std::optional<Budget> budget = read_task_budget(tm[8]);
  if (!budget) budget = t.budget;
  const std::vector<std::string> over = budget ? budget_overruns(e.usage, *budget) : std::vector<std::string>{};
  if (outcome == EpisodeStatus::Done && t.enforce_budget && !over.empty()) {
    outcome = EpisodeStatus::Blocked;
    reason = "budget_exceeded";
  }
  const bool flagged = !over.empty();

  const bool was_over = e.budget_over;
  e.budget = budget;
  e.evidence = std::move(ev);
  e.verification = v;
  if (!over.empty()) e.budget_over = true;

  bool refused = false;
  switch (finish_move(e.state, outcome)) {
    case Move::Yes:
      e.state = outcome;
      break;
    case Move::Same:
      break;
    case Move::No:
      record_anomaly(t, e);
      e.state = EpisodeStatus::Anomaly;
      refused = true;
  }

  t.finished += 1;
  switch (e.state) {
    case EpisodeStatus::Done:
      t.completed += 1;
      if (v == VerificationStatus::Verified) t.verified += 1;
      if (v == VerificationStatus::Unverified) t.unverified += 1;
      break;
    case EpisodeStatus::Blocked:
      t.blocked += 1;
      break;
    case EpisodeStatus::Failed:
      t.failed += 1;
      break;
    case EpisodeStatus::Cancelled:
      t.cancelled += 1;
      break;
    case EpisodeStatus::Interrupted:
      t.interrupted += 1;
      break;
    case EpisodeStatus::Anomaly:
      t.failed += 1;
      break;
    default:
      break;
  }
  if (e.state != EpisodeStatus::Done && passed) t.verified += 1;
  if (!over.empty() && !was_over) {
    t.budget_exceeded += 1;
    for (const std::string& name : over) t.budget_exceeded_by[name] += 1;
  }

  if (e.state != EpisodeStatus::Anomaly) {
    const uint64_t slot = sample_slot(t.finished);
    if (queue) add_sample(t.queue_samples, *queue, slot);
    if (e.duration_ms) add_sample(t.duration_samples, *e.duration_ms, slot);
    const PhaseTimings& p = reported_timings;
    const std::pair<const char*, std::optional<int64_t>> fields[] = {
        {"queueMs", p.queue_ms},       {"promptBuildMs", p.prompt_build_ms},
        {"providerMs", p.provider_ms}, {"toolMs", p.tool_ms},
        {"ciWaitMs", p.ci_wait_ms},    {"verifyMs", p.verify_ms},
        {"approvalMs", p.approval_ms}, {"otherMs", p.other_ms},
    };
    for (const auto& f : fields) {
      if (f.second) add_sample(t.phase_samples[f.first], *f.second, slot);
    }
  }

  // The decision reads the episode; pruning may remove it.
  Decision d =
      build_episode_record(at, key, agent_id, "finished", decision_state_text(e.state), queue, e.duration_ms, flagged);
  d.episode_key = e.episode_key;
  if (refused) {
    d.kind = "anomaly";
  } else if (outcome == EpisodeStatus::Blocked) {
    d.kind = reason == "budget_exceeded" ? "budget_exceeded" : "verification_failed";
  } else {
    d.kind = "finished";
  }
  d.verification = std::string(verification_text(v));
  d.budget_exceeded_by = over;
  if (reason) d.reason = *reason;

  if (t.events % kPruneEvery == 0 && t.episodes.size() > kPruneAbove) prune(t);
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
