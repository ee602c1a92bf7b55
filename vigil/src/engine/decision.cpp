#include "vigil/src/engine/decision.h"

namespace vigil::engine {

namespace {

json::Value opt(std::optional<int64_t> v) { return v ? json::Value(*v) : json::Value(nullptr); }

// States in which an anomaly leaves a live episode that the host should stop.
bool cancellable(EpisodeStatus s) {
  switch (s) {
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

Decision build_episode_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view kind,
                              std::string_view state, std::optional<int64_t> queue_ms,
                              std::optional<int64_t> duration_ms, bool budget_exceeded) {
  // Every decision is built here, so the members go in at the end of the map
  // in their byte order, each in constant time, instead of being sought.
  Decision d = json::Value::object();
  auto& m = d.get_ref<json::Value::object_t&>();
  auto add = [&m](const char* key, json::Value v) { m.emplace_hint(m.end(), key, std::move(v)); };
  add("agentId", std::string(agent_id));
  add("at", std::string(at));
  add("budgetExceeded", budget_exceeded);
  add("budgetExceededBy", json::Value::array());
  add("durationMs", opt(duration_ms));
  add("episodeKey", nullptr);
  add("kind", std::string(kind));
  add("phase", std::string(kind));
  add("queueMs", opt(queue_ms));
  add("reason", nullptr);
  add("seq", uint64_t{0});
  add("state", std::string(state));
  add("taskId", std::string(task_id));
  add("type", "episode");
  add("verification", nullptr);
  add("workerVersion", nullptr);
  return d;
}

Decision build_anomaly_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view phase,
                              std::string_view reason) {
  Decision d = build_episode_record(at, task_id, agent_id, phase, "anomaly", std::nullopt,
                                    std::nullopt, false);
  d["kind"] = "anomaly";
  d["reason"] = std::string(reason);
  return d;
}

Decision finish_decision(EpisodeTracker& tracker, Decision d) {
  tracker.decisions += 1;
  tracker.seq += 1;
  d["seq"] = tracker.seq;

  const std::string* kind = json::as_string(json::member(d, "kind"));
  const std::string* task_id = json::as_string(json::member(d, "taskId"));
  const std::string* state = json::as_string(json::member(d, "state"));
  bool cancel = false;
  if (kind != nullptr && *kind == "anomaly" && task_id != nullptr) {
    auto it = tracker.episodes.find(*task_id);
    cancel = it != tracker.episodes.end() && !it->second.finished && cancellable(it->second.state);
  }
  if (state != nullptr && *state == "blocked") {
    d["action"] = "block";
  } else if (cancel) {
    d["action"] = "cancel";
  } else {
    d["action"] = "none";
  }
  std::string command_id = task_id != nullptr ? *task_id : std::string();
  command_id += ':';
  command_id += std::to_string(tracker.seq);
  d["commandId"] = std::move(command_id);
  d["workerVersion"] =
      tracker.worker_version ? json::Value(*tracker.worker_version) : json::Value(nullptr);
  return d;
}

}  // namespace vigil::engine
