// Handlers of the lifecycle phases: started, waiting, nudged,
// cancel_requested, the terminations and unknown phases.
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/internal.h"
#include "vigil/src/engine/timestamps.h"

namespace vigil::engine {

using detail::episode_record;
using detail::get_or_create;
using detail::opt_text;
using detail::record_anomaly;

namespace {

// Open for the repeat check of an episode key: a later task with the same
// key is the same piece of work.
bool open_for_key(const Episode& e) {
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

std::optional<Decision> handle_started(EpisodeTracker& t, const json::Value& task,
                                       const json::Value& nested, const std::string& task_id,
                                       const std::string& agent_id, const std::string& at) {
  std::optional<std::string> created_at;
  if (const std::string* c = json::as_string(nested_first(&nested, &task, "createdAt"))) {
    created_at = *c;
  }
  const std::optional<std::string> key = derive_episode_key(&nested, &task);

  if (key) {
    auto bound = t.episode_index.find(*key);
    if (bound != t.episode_index.end() && bound->second != task_id) {
      auto holder = t.episodes.find(bound->second);
      if (holder != t.episodes.end() && open_for_key(holder->second)) {
        const Episode& h = holder->second;
        Decision d = build_episode_record(at, task_id, h.agent_id, "started",
                                          decision_state_text(h.state), h.queue_ms,
                                          h.duration_ms, false);
        d["kind"] = "deduplicated";
        d["episodeKey"] = *key;
        d["reason"] = "episodeKey já está aberto em outro episódio";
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
  if (e.started || e.finished) return std::nullopt;

  e.task_id = task_id;
  if (!agent_id.empty()) e.agent_id = agent_id;
  if (created_at) e.created_at = created_at;
  if (!e.episode_key && key) e.episode_key = key;
  if (t.worker_version) e.worker_version = t.worker_version;
  const std::string* commit = json::as_string(nested_first(&nested, &task, "startCommit"));
  e.start_commit = commit != nullptr ? std::optional<std::string>(*commit) : std::nullopt;

  std::optional<int64_t> queue;
  if (e.created_at) {
    auto created = parse_rfc3339_ms(*e.created_at);
    auto now = parse_rfc3339_ms(at);
    if (created && now) {
      const int64_t diff = *now - *created;
      queue = diff < 1 ? 0 : diff;
    }
  }
  e.queue_ms = queue;

  e.timings = read_phase_timings(json::member(task, "timing"));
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
    default:
      e.state = EpisodeStatus::Running;
  }
  e.started = true;
  if (e.episode_key) t.episode_index[*e.episode_key] = task_id;

  Decision d = build_episode_record(at, task_id, agent_id, "started",
                                    anomaly ? "anomaly" : "running", queue, e.duration_ms, false);
  d["kind"] = anomaly ? "anomaly" : "started";
  d["episodeKey"] = opt_text(e.episode_key);
  if (anomaly) d["reason"] = "transição inválida para running";
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_waiting(EpisodeTracker& t, const json::Value& task,
                                       const std::string& key, const std::string& agent_id,
                                       const std::string& at) {
  WaitState wait;
  if (const json::Value* w = json::as_object(json::member(task, "wait"))) {
    const std::string* source = json::as_string(json::member(*w, "source"));
    wait.source = source != nullptr ? *source : "unknown";
    if (const std::string* n = json::as_string(json::member(*w, "nudgeId"))) wait.nudge_id = *n;
    wait.deadline_ms = json::as_i64(json::member(*w, "deadlineMs"));
  }

  Episode& e = get_or_create(t, key, agent_id);
  if (is_end_state(e.state)) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "waiting",
                                                   "episódio já terminou"));
  }
  bool anomaly = false;
  if (e.state == EpisodeStatus::Running) {
    e.state = EpisodeStatus::WaitingExternal;
  } else if (e.state != EpisodeStatus::WaitingExternal) {
    record_anomaly(t, e);
    e.state = EpisodeStatus::Anomaly;
    anomaly = true;
  }
  e.wait = wait;

  Decision d = episode_record(at, key, agent_id, "waiting", e);
  d["kind"] = anomaly ? "anomaly" : "waiting";
  d["episodeKey"] = opt_text(e.episode_key);
  d["waitSource"] = wait.source;
  d["nudgeId"] = opt_text(wait.nudge_id);
  d["deadlineMs"] = detail::opt_int(wait.deadline_ms);
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_nudged(EpisodeTracker& t, const json::Value& task,
                                      const std::string& key, const std::string& agent_id,
                                      const std::string& at) {
  const std::string* n = json::as_string(json::member(task, "nudgeId"));
  const std::string nudge = n != nullptr ? *n : std::string();

  auto it = t.episodes.find(key);
  if (it == t.episodes.end()) {
    t.anomalies += 1;
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "nudged",
                                                   "episódio desconhecido"));
  }
  Episode& e = it->second;
  if (e.finished || e.state == EpisodeStatus::Blocked || is_end_state(e.state) ||
      e.state == EpisodeStatus::Anomaly) {
    return std::nullopt;
  }
  if (nudge.empty()) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "nudged", "nudge sem id"));
  }
  if (!e.seen_nudges.insert(nudge).second) return std::nullopt;

  Decision d = episode_record(at, key, agent_id, "nudged", e);
  d["kind"] = "nudged";
  d["episodeKey"] = opt_text(e.episode_key);
  d["nudgeId"] = nudge;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_cancel_requested(EpisodeTracker& t, const json::Value& task,
                                                const std::string& key,
                                                const std::string& agent_id,
                                                const std::string& at) {
  const std::string* r = json::as_string(json::member(task, "reason"));
  const std::string reason = r != nullptr ? *r : "cancelamento solicitado";

  Episode& e = get_or_create(t, key, agent_id);
  if (is_end_state(e.state)) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "cancel_requested",
                                                   "episódio já terminou"));
  }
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
  d["kind"] = "cancel_requested";
  d["episodeKey"] = opt_text(e.episode_key);
  d["effect"] = "destroy_sandbox";
  d["reason"] = reason;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_terminated(EpisodeTracker& t, const json::Value& task,
                                          const std::string& key, const std::string& agent_id,
                                          const std::string& at, EpisodeStatus target,
                                          std::string_view kind) {
  std::optional<std::string> reason;
  const std::string* r = json::as_string(json::member(task, "reason"));
  if (r != nullptr && !r->empty()) reason = *r;

  Episode& e = get_or_create(t, key, agent_id);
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
  e.started = true;
  e.finished = true;
  t.finished += 1;
  if (e.state == EpisodeStatus::Cancelled) t.cancelled += 1;
  if (e.state == EpisodeStatus::Interrupted) t.interrupted += 1;
  if (e.state == EpisodeStatus::Anomaly) t.failed += 1;

  Decision d = episode_record(at, key, agent_id, kind, e);
  d["kind"] = std::string(kind);
  d["episodeKey"] = opt_text(e.episode_key);
  if (reason) d["reason"] = *reason;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_other_phase(EpisodeTracker& t, const std::string& phase,
                                           const std::string& key, const std::string& agent_id,
                                           const std::string& at) {
  Episode& e = get_or_create(t, key, agent_id);
  record_anomaly(t, e);
  if (!is_end_state(e.state)) e.state = EpisodeStatus::Anomaly;

  Decision d = build_anomaly_record(at, key, agent_id, phase, "fase desconhecida: " + phase);
  d["type"] = "anomaly";
  d["episodeKey"] = opt_text(e.episode_key);
  d["state"] = std::string(decision_state_text(e.state));
  d["queueMs"] = detail::opt_int(e.queue_ms);
  d["durationMs"] = detail::opt_int(e.duration_ms);
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
