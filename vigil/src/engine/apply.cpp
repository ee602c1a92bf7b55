#include "vigil/src/engine/apply.h"

#include "vigil/src/engine/text.h"

namespace vigil::engine {

json::View nested_first(json::View nested, json::View task, std::string_view key) {
  if (json::View v = nested.member(key)) return v;
  return task.member(key);
}

std::string read_agent_id(json::View nested, json::View task) {
  if (auto id = nested.member("agentId").string()) return std::string(*id);
  if (auto id = task.member("agent").member("id").string()) return std::string(*id);
  return std::string();
}

std::optional<std::string> derive_episode_key(json::View nested, json::View task) {
  // nested_first for the three keys, each object read once.
  static constexpr std::string_view kKeys[] = {"episodeKey", "ticketId", "repo"};
  auto m = nested.members_of(kKeys);
  if (!m[0] || !m[1] || !m[2]) {
    const auto outer = task.members_of(kKeys);
    for (size_t i = 0; i < m.size(); ++i) {
      if (!m[i]) m[i] = outer[i];
    }
  }
  return episode_key_of(m[0], m[1], m[2]);
}

std::optional<std::string> episode_key_of(json::View episode_key, json::View ticket_id, json::View repo) {
  const auto key = episode_key.string();
  if (key && has_non_space(*key)) return std::string(*key);
  const auto ticket = ticket_id.string();
  if (!ticket) return std::nullopt;
  std::string out(repo.string().value_or(std::string_view()));
  out += ':';
  out += *ticket;
  return out;
}

std::string resolve_episode_key(const EpisodeTracker& tracker, const std::string& task_id, json::View nested,
                                json::View task) {
  if (tracker.episodes.count(task_id) != 0) return task_id;
  if (auto key = derive_episode_key(nested, task)) {
    auto it = tracker.episode_index.find(*key);
    if (it != tracker.episode_index.end()) return it->second;
  }
  return task_id;
}

std::optional<Decision> apply_event(EpisodeTracker& tracker, json::View event) {
  migrate_state(tracker);
  if (!event.is_object()) return std::nullopt;
  static constexpr std::string_view kEventKeys[] = {"type", "task", "at"};
  const auto ev = event.members_of(kEventKeys);
  const auto type = ev[0].string();
  if (!type || *type != "task") return std::nullopt;
  const json::View task = ev[1].object();
  if (!task) return std::nullopt;
  static constexpr std::string_view kTaskKeys[] = {"phase", "task"};
  const auto tm = task.members_of(kTaskKeys);
  const auto phase = tm[0].string();
  if (!phase) return std::nullopt;
  const json::View nested = tm[1].object();
  if (!nested) return std::nullopt;
  // The identifier and the agent (read_agent_id's rule) in one pass.
  static constexpr std::string_view kNestedKeys[] = {"id", "agentId"};
  const auto nm = nested.members_of(kNestedKeys);
  const auto id = nm[0].string();
  if (!id) return std::nullopt;

  const std::string task_id(*id);
  std::string agent_id;
  if (const auto a = nm[1].string()) {
    agent_id = *a;
  } else if (const auto a = task.member("agent").member("id").string()) {
    agent_id = *a;
  }
  // Views into the event, which outlives the handlers.
  const std::string_view at = ev[2].string().value_or(std::string_view());
  tracker.events += 1;

  const std::string_view p = *phase;
  // A start names its own task; every other phase finds its episode by key.
  if (p == "started") return handle_started(tracker, task, nested, task_id, agent_id, at);
  const std::string key = resolve_episode_key(tracker, task_id, nested, task);
  if (p == "waiting") return handle_waiting(tracker, task, key, agent_id, at);
  if (p == "nudged") return handle_nudged(tracker, task, key, agent_id, at);
  if (p == "cancel_requested") return handle_cancel_requested(tracker, task, key, agent_id, at);
  if (p == "canceled" || p == "cancelled") {
    return handle_terminated(tracker, task, key, agent_id, at, EpisodeStatus::Cancelled, "cancelled");
  }
  if (p == "interrupted") {
    return handle_terminated(tracker, task, key, agent_id, at, EpisodeStatus::Interrupted, "interrupted");
  }
  if (p == "verified") return handle_verified(tracker, task, key, agent_id, at);
  if (p == "finished") return handle_finished(tracker, task, key, agent_id, at, nested);
  if (p == "approved" || p == "approval_granted") {
    return handle_approved(tracker, task, key, agent_id, at);
  }
  if (p == "effect") return handle_effect(tracker, task, key, agent_id, at);
  if (p == "budget") return handle_budget(tracker, task, key, agent_id, at);
  return handle_other_phase(tracker, std::string(p), key, agent_id, at);
}

}  // namespace vigil::engine
