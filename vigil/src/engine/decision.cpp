#include "vigil/src/engine/decision.h"

#include <charconv>

#include "vigil/src/json/json.h"

namespace vigil::engine {

namespace {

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

// Writers of one member; `key` is the quoted key with its colon and the
// comma before it where one is needed.
void put_text(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  json::append_string(out, v);
}

void put_opt_text(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  out += key;
  if (v) {
    json::append_string(out, *v);
  } else {
    out += "null";
  }
}

void put_opt_int(std::string& out, std::string_view key, std::optional<int64_t> v) {
  out += key;
  if (v) {
    json::append_int(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

void Decision::write(std::string& out) const {
  put_text(out, "{\"action\":", action);
  put_text(out, ",\"agentId\":", agent_id);
  if (approved_by) put_text(out, ",\"approvedBy\":", *approved_by);
  put_text(out, ",\"at\":", at);
  out += budget_exceeded ? ",\"budgetExceeded\":true" : ",\"budgetExceeded\":false";
  out += ",\"budgetExceededBy\":[";
  for (size_t i = 0; i < budget_exceeded_by.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, budget_exceeded_by[i]);
  }
  out += ']';
  put_text(out, ",\"commandId\":", command_id);
  if (has_deadline) put_opt_int(out, ",\"deadlineMs\":", deadline_ms);
  put_opt_int(out, ",\"durationMs\":", duration_ms);
  if (effect) put_text(out, ",\"effect\":", *effect);
  if (effect_key) put_text(out, ",\"effectKey\":", *effect_key);
  put_opt_text(out, ",\"episodeKey\":", episode_key);
  put_text(out, ",\"kind\":", kind);
  if (has_nudge) put_opt_text(out, ",\"nudgeId\":", nudge_id);
  put_text(out, ",\"phase\":", phase);
  put_opt_int(out, ",\"queueMs\":", queue_ms);
  put_opt_text(out, ",\"reason\":", reason);
  out += ",\"seq\":";
  json::append_uint(out, seq);
  if (source) put_text(out, ",\"source\":", *source);
  put_text(out, ",\"state\":", state);
  put_text(out, ",\"taskId\":", task_id);
  put_text(out, ",\"type\":", type);
  put_opt_text(out, ",\"verification\":", verification);
  if (wait_source) put_text(out, ",\"waitSource\":", *wait_source);
  put_opt_text(out, ",\"workerVersion\":", worker_version);
  out += '}';
}

std::string Decision::text() const {
  std::string out;
  write(out);
  return out;
}

Decision build_episode_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view kind,
                              std::string_view state, std::optional<int64_t> queue_ms,
                              std::optional<int64_t> duration_ms, bool budget_exceeded) {
  Decision d;
  d.agent_id = agent_id;
  d.at = at;
  d.budget_exceeded = budget_exceeded;
  d.duration_ms = duration_ms;
  d.kind = kind;
  d.phase = kind;
  d.queue_ms = queue_ms;
  d.state = state;
  d.task_id = task_id;
  return d;
}

Decision build_anomaly_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view phase,
                              std::string_view reason) {
  Decision d = build_episode_record(at, task_id, agent_id, phase, "anomaly", std::nullopt,
                                    std::nullopt, false);
  d.kind = "anomaly";
  d.reason = std::string(reason);
  return d;
}

std::optional<Decision> finish_decision(EpisodeTracker& tracker, Decision&& d) {
  tracker.decisions += 1;
  tracker.seq += 1;
  d.seq = tracker.seq;

  bool cancel = false;
  if (d.kind == "anomaly") {
    auto it = tracker.episodes.find(d.task_id);
    cancel = it != tracker.episodes.end() && !it->second.finished && cancellable(it->second.state);
  }
  if (d.state == "blocked") {
    d.action = "block";
  } else if (cancel) {
    d.action = "cancel";
  } else {
    d.action = "none";
  }
  d.command_id = d.task_id;
  d.command_id += ':';
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, tracker.seq);
  d.command_id.append(digits, r.ptr);
  d.worker_version = tracker.worker_version;
  return std::optional<Decision>(std::move(d));
}

}  // namespace vigil::engine
