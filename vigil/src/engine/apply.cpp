#include "vigil/src/engine/apply.h"

#include "vigil/src/engine/text.h"

namespace vigil::engine {

const json::Value* nested_first(const json::Value* nested, const json::Value* task,
                                std::string_view key) {
  if (nested != nullptr && nested->is_object()) {
    if (const json::Value* v = json::member(*nested, key)) return v;
  }
  return json::member(task, key);
}

std::string read_agent_id(const json::Value* nested, const json::Value* task) {
  if (const std::string* id = json::as_string(json::member(nested, "agentId"))) return *id;
  const json::Value* agent = json::as_object(json::member(task, "agent"));
  if (const std::string* id = json::as_string(json::member(agent, "id"))) return *id;
  return std::string();
}

std::optional<std::string> derive_episode_key(const json::Value* nested, const json::Value* task) {
  const std::string* key = json::as_string(nested_first(nested, task, "episodeKey"));
  if (key != nullptr && has_non_space(*key)) return *key;
  const json::Value* ticket = nested_first(nested, task, "ticketId");
  if (ticket == nullptr || !ticket->is_string()) return std::nullopt;
  const std::string* repo = json::as_string(nested_first(nested, task, "repo"));
  std::string out = repo != nullptr ? *repo : std::string();
  out += ':';
  out += ticket->get_ref<const std::string&>();
  return out;
}

std::string resolve_episode_key(const EpisodeTracker& tracker, const std::string& task_id,
                                const json::Value* nested, const json::Value* task) {
  if (tracker.episodes.count(task_id) != 0) return task_id;
  if (auto key = derive_episode_key(nested, task)) {
    auto it = tracker.episode_index.find(*key);
    if (it != tracker.episode_index.end()) return it->second;
  }
  return task_id;
}

std::optional<Decision> apply_event(EpisodeTracker& tracker, const json::Value& event) {
  migrate_state(tracker);
  if (!event.is_object()) return std::nullopt;
  const std::string* type = json::as_string(json::member(event, "type"));
  if (type == nullptr || *type != "task") return std::nullopt;
  const json::Value* task = json::as_object(json::member(event, "task"));
  if (task == nullptr) return std::nullopt;
  const std::string* phase = json::as_string(json::member(*task, "phase"));
  if (phase == nullptr) return std::nullopt;
  const json::Value* nested = json::as_object(json::member(*task, "task"));
  if (nested == nullptr) return std::nullopt;
  const std::string* id = json::as_string(json::member(*nested, "id"));
  if (id == nullptr) return std::nullopt;

  const std::string task_id = *id;
  const std::string agent_id = read_agent_id(nested, task);
  const std::string* at_text = json::as_string(json::member(event, "at"));
  const std::string at = at_text != nullptr ? *at_text : std::string();
  const std::string key = resolve_episode_key(tracker, task_id, nested, task);
  tracker.events += 1;

  const std::string& p = *phase;
  if (p == "started") return handle_started(tracker, *task, *nested, task_id, agent_id, at);
  if (p == "waiting") return handle_waiting(tracker, *task, key, agent_id, at);
  if (p == "nudged") return handle_nudged(tracker, *task, key, agent_id, at);
  if (p == "cancel_requested") return handle_cancel_requested(tracker, *task, key, agent_id, at);
  if (p == "canceled" || p == "cancelled") {
    return handle_terminated(tracker, *task, key, agent_id, at, EpisodeStatus::Cancelled,
                             "cancelled");
  }
  if (p == "interrupted") {
    return handle_terminated(tracker, *task, key, agent_id, at, EpisodeStatus::Interrupted,
                             "interrupted");
  }
  if (p == "verified") return handle_verified(tracker, *task, key, agent_id, at);
  if (p == "finished") return handle_finished(tracker, *task, key, agent_id, at, *nested);
  if (p == "approved" || p == "approval_granted") {
    return handle_approved(tracker, *task, key, agent_id, at);
  }
  if (p == "effect") return handle_effect(tracker, *task, key, agent_id, at);
  if (p == "budget") return handle_budget(tracker, *task, key, agent_id, at);
  return handle_other_phase(tracker, p, key, agent_id, at);
}

}  // namespace vigil::engine
