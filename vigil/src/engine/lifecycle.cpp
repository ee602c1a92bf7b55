// Handlers of the lifecycle phases: started, waiting, nudged,
// cancel_requested, the terminations and unknown phases.
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/internal.h"
#include "vigil/src/engine/timestamps.h"

namespace vigil::engine {

using detail::episode_record;
using detail::get_or_create;
using detail::record_anomaly;

namespace {

// Open for the repeat check of an episode key: a later task with the same
// key is the same piece of work.
bool open_for_key(const Episode& e) {
  // The flag is checked before the state, so a finished episode frees its key whatever state it
  // was left in. Blocked and Anomaly are absent from the list below, so an episode in either state
  // gives up its key to the next task as well.
  if (e.finished) return false;
  switch (e.state) {
    case EpisodeStatus::Queued:
    case EpisodeStatus::Running:
    case EpisodeStatus::WaitingExternal:
    case EpisodeStatus::Verifying:
    case EpisodeStatus::Approval:
    case EpisodeStatus::Cancelling:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Decision> handle_started(EpisodeTracker& t, const EventMembers& ev, const std::string& task_id,
                                       const std::string& agent_id, std::string_view at) {
  // A value of the nested task comes before the task object's (nested_first).
  auto first = [&ev](NestedKey n, TaskKey k) { return ev[n] ? ev[n] : ev[k]; };
  std::optional<std::string> created_at;
  if (auto c = first(kNestedCreatedAt, kTaskCreatedAt).string()) created_at = std::string(*c);
  const std::optional<std::string> key = derive_episode_key(ev);

  // The repeat check runs before any episode is created, so a deduplicated task leaves no entry in
  // the tracker. A binding to this same task is no repeat and goes on to the started check further
  // down.
  if (key) {
    auto bound = t.episode_index.find(*key);
    if (bound != t.episode_index.end() && bound->second != task_id) {
      auto holder = t.episodes.find(bound->second);
      if (holder != t.episodes.end() && open_for_key(holder->second)) {
        const Episode& h = holder->second;
        // The decision mixes two episodes: the task id is the newcomer's, while agent, state and
        // times are those of the episode holding the key.
        Decision d = build_episode_record(at, task_id, h.agent_id, "started", decision_state_text(h.state), h.queue_ms,
                                          h.duration_ms, false);
        d.kind = "deduplicated";
        d.episode_key = *key;
        d.reason = "episodeKey já está aberto em outro episódio";
        return finish_decision(t, std::move(d));
      }
      t.episode_index.erase(bound);  // the binding is stale
    }
  }

  auto it = t.episodes.find(task_id);
  if (it == t.episodes.end()) {
    it = t.episodes.emplace(task_id, new_episode(task_id, agent_id, created_at)).first;
  }
  Episode& e = it->second;
  // Only the first start counts; a repeated one gives no decision. An episode created by an
  // earlier waiting event has not started yet, so it passes here and is judged by its state below.
  if (e.started || e.finished) return std::nullopt;

  e.task_id = task_id;
  if (!agent_id.empty()) e.agent_id = agent_id;
  if (created_at) e.created_at = created_at;
  // The first key an episode gets is kept; a later event cannot replace it.
  if (!e.episode_key && key) e.episode_key = key;
  if (t.worker_version) e.worker_version = t.worker_version;
  const auto commit = first(kNestedStartCommit, kTaskStartCommit).string();
  // Unlike the agent and creation time above, an absent commit clears the stored one.
  e.start_commit = commit ? std::optional<std::string>(*commit) : std::nullopt;

  std::optional<int64_t> queue;
  if (e.created_at) {
    auto created = parse_rfc3339_ms(*e.created_at);
    auto now = parse_rfc3339_ms(at);
    // The queue time stays absent, not zero, when either timestamp fails to parse. From 10:00:00
    // to 10:00:05.250 it is 5250, and a creation time later than the event gives 0.
    if (created && now) {
      const int64_t diff = *now - *created;
      queue = diff < 1 ? 0 : diff;
    }
  }
  e.queue_ms = queue;

  e.timings = read_phase_timings(ev[kTaskTiming]);
  // A reported queue time wins in the timings, while e.queue_ms keeps the computed one, so the two
  // may differ.
  if (!e.timings.queue_ms) e.timings.queue_ms = queue;

  bool anomaly = false;
  switch (e.state) {
    case EpisodeStatus::Verifying:
    case EpisodeStatus::Cancelling:
    case EpisodeStatus::Done:
    case EpisodeStatus::Failed:
    case EpisodeStatus::Cancelled:
    case EpisodeStatus::Interrupted:
    case EpisodeStatus::Anomaly:
      record_anomaly(t, e);
      e.state = EpisodeStatus::Anomaly;
      anomaly = true;
      break;
    // Queued, Running, WaitingExternal, Blocked and Approval may all enter Running.
    default:
      e.state = EpisodeStatus::Running;
  }
  // Set on an anomaly too, so that a second start is not counted again.
  e.started = true;
  if (e.episode_key) t.episode_index[*e.episode_key] = task_id;

  Decision d = build_episode_record(at, task_id, agent_id, "started", anomaly ? "anomaly" : "running", queue,
                                    e.duration_ms, false);
  d.kind = anomaly ? "anomaly" : "started";
  d.episode_key = e.episode_key;
  if (anomaly) d.reason = "transição inválida para running";
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_waiting(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                       const std::string& agent_id, std::string_view at) {
  WaitState wait;
  if (const json::View w = ev[kTaskWait].object()) {
    // A wait object without a textual source gives "unknown"; an event without the object leaves
    // the source empty.
    wait.source = w.member("source").string().value_or("unknown");
    if (auto n = w.member("nudgeId").string()) wait.nudge_id = std::string(*n);
    wait.deadline_ms = w.member("deadlineMs").i64();
  }

  Episode& e = get_or_create(t, key, agent_id);
  // End states are kept and only counted. Anomaly is not an end state, so such an episode goes on
  // and is counted below.
  if (is_end_state(e.state)) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "waiting", "episódio já terminou"));
  }
  bool anomaly = false;
  // Only a running episode may begin to wait. One just created by get_or_create is still Queued,
  // so waiting as the first event is an anomaly.
  if (e.state == EpisodeStatus::Running) {
    e.state = EpisodeStatus::WaitingExternal;
  } else if (e.state != EpisodeStatus::WaitingExternal) {
    record_anomaly(t, e);
    e.state = EpisodeStatus::Anomaly;
    anomaly = true;
  }
  // Replaced as a whole, so a repeated wait without a nudge id or deadline drops the earlier ones.
  e.wait = wait;

  Decision d = episode_record(at, key, agent_id, "waiting", e);
  d.kind = anomaly ? "anomaly" : "waiting";
  d.episode_key = e.episode_key;
  d.wait_source = wait.source;
  d.has_nudge = true;
  d.nudge_id = wait.nudge_id;
  d.has_deadline = true;
  d.deadline_ms = wait.deadline_ms;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_nudged(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                      const std::string& agent_id, std::string_view at) {
  const std::string nudge(ev[kTaskNudgeId].string().value_or(std::string_view()));

  auto it = t.episodes.find(key);
  if (it == t.episodes.end()) {
    // No episode is created for an unknown key, so only the tracker counts this anomaly and its
    // total can exceed the sum over the episodes.
    t.anomalies += 1;
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "nudged", "episódio desconhecido"));
  }
  Episode& e = it->second;
  if (!detail::still_open(e)) return std::nullopt;
  // The episode's state stays as it was; only the counters move.
  if (nudge.empty()) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "nudged", "nudge sem id"));
  }
  // The insert reports whether the id is new, which makes a repeated nudge silent.
  if (!e.seen_nudges.insert(nudge).second) return std::nullopt;

  Decision d = episode_record(at, key, agent_id, "nudged", e);
  d.kind = "nudged";
  d.episode_key = e.episode_key;
  d.has_nudge = true;
  d.nudge_id = nudge;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_cancel_requested(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                                const std::string& agent_id, std::string_view at) {
  // The default text stands in only for a missing reason; an empty one is kept.
  const std::string reason(ev[kTaskReason].string().value_or("cancelamento solicitado"));

  Episode& e = get_or_create(t, key, agent_id);
  if (is_end_state(e.state)) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "cancel_requested", "episódio já terminou"));
  }
  // A cancel before any start is an anomaly, including one for an episode created just above.
  // Every other state that gets here moves to Cancelling, and a repeated request stays there.
  switch (e.state) {
    case EpisodeStatus::Queued:
    case EpisodeStatus::Anomaly:
      record_anomaly(t, e);
      e.state = EpisodeStatus::Anomaly;
      break;
    default:
      e.state = EpisodeStatus::Cancelling;
  }
  e.last_effect = "destroy_sandbox";

  Decision d = episode_record(at, key, agent_id, "cancel_requested", e);
  d.kind = "cancel_requested";
  d.episode_key = e.episode_key;
  d.effect = "destroy_sandbox";
  d.reason = reason;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_terminated(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                          const std::string& agent_id, std::string_view at, EpisodeStatus target,
                                          std::string_view kind) {
  std::optional<std::string> reason;
  const auto r = ev[kTaskReason].string();
  if (r && !r->empty()) reason = std::string(*r);

  Episode& e = get_or_create(t, key, agent_id);
  // The first termination wins, so the counters below rise once per episode.
  if (e.finished) return std::nullopt;
  if (e.state != target) {
    switch (e.state) {
      case EpisodeStatus::Queued:
      case EpisodeStatus::Running:
      case EpisodeStatus::WaitingExternal:
        e.state = target;
        break;
      case EpisodeStatus::Blocked:
      case EpisodeStatus::Approval:
      case EpisodeStatus::Cancelling:
        // These three states accept a cancellation but no other ending: Approval with Interrupted
        // falls through and becomes an anomaly.
        if (target == EpisodeStatus::Cancelled) {
          e.state = target;
          break;
        }
        [[fallthrough]];
      default:
        record_anomaly(t, e);
        e.state = EpisodeStatus::Anomaly;
    }
  }
  // Set even if no start was seen, so a late started event is ignored.
  e.started = true;
  e.finished = true;
  t.finished += 1;
  // The counters follow the resulting state, not the requested one: an interruption that became an
  // anomaly raises failed and leaves interrupted alone.
  if (e.state == EpisodeStatus::Cancelled) t.cancelled += 1;
  if (e.state == EpisodeStatus::Interrupted) t.interrupted += 1;
  if (e.state == EpisodeStatus::Anomaly) t.failed += 1;

  Decision d = episode_record(at, key, agent_id, kind, e);
  d.kind = kind;
  d.episode_key = e.episode_key;
  if (reason) d.reason = *reason;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_other_phase(EpisodeTracker& t, const std::string& phase, const std::string& key,
                                           const std::string& agent_id, std::string_view at) {
  Episode& e = get_or_create(t, key, agent_id);
  record_anomaly(t, e);
  // An end state survives an unknown phase, though the anomaly is still counted.
  if (!is_end_state(e.state)) e.state = EpisodeStatus::Anomaly;

  Decision d = build_anomaly_record(at, key, agent_id, phase, "fase desconhecida: " + phase);
  d.type = "anomaly";
  d.episode_key = e.episode_key;
  // The episode's own state and times are filled in, so a finished one still shows "completed"
  // here.
  d.state = decision_state_text(e.state);
  d.queue_ms = e.queue_ms;
  d.duration_ms = e.duration_ms;
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
