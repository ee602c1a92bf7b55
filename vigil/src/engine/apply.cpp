/*
 * Turns one task event into at most one change of an EpisodeTracker. The event's members are
 * collected first, level by level, into an EventMembers; apply_event then checks the event's
 * shape, counts it, works out which episode it belongs to and passes it to the handler for its
 * phase. Key lookups prefer the nested task and fall back to the task object around it. The enums
 * index the sorted key lists, and compile-time checks hold the two together.
 */
#include "vigil/src/engine/apply.h"

#include <span>

#include "vigil/src/engine/text.h"

namespace vigil::engine {

// Presence decides, not type: a nested value of the wrong type still hides the one in the task
// object.
json::View nested_first(json::View nested, json::View task, std::string_view key) {
  if (json::View v = nested.member(key)) return v;
  return task.member(key);
}

// The fallback here depends on type as well: a nested "agentId" that is not a string does not hide
// the agent's "id".
std::string read_agent_id(json::View nested, json::View task) {
  if (auto id = nested.member("agentId").string()) return std::string(*id);
  if (auto id = task.member("agent").member("id").string()) return std::string(*id);
  return std::string();
}

std::optional<std::string> derive_episode_key(json::View nested, json::View task) {
  // nested_first for the three keys, each object read once.
  static constexpr std::string_view kKeys[] = {"episodeKey", "ticketId", "repo"};
  auto m = nested.members_of(kKeys);
  // The outer object is read only when something is missing, and each name falls back on its own,
  // so a nested "repo" may be paired with a "ticketId" from the task object.
  if (!m[0] || !m[1] || !m[2]) {
    const auto outer = task.members_of(kKeys);
    for (size_t i = 0; i < m.size(); ++i) {
      if (!m[i]) m[i] = outer[i];
    }
  }
  return episode_key_of(m[0], m[1], m[2]);
}

// A blank key counts as none, while a usable one is returned untrimmed. With key "  ", repo "api"
// and ticket "T1" the result is "api:T1"; without a repo string it is ":T1". Only a ticket that is
// not a string leaves the event without a key.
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

std::optional<std::string> derive_episode_key(const EventMembers& ev) {
  auto first = [&ev](NestedKey n, TaskKey t) { return ev[n] ? ev[n] : ev[t]; };
  return episode_key_of(first(kNestedEpisodeKey, kTaskEpisodeKey), first(kNestedTicketId, kTaskTicketId),
                        first(kNestedRepo, kTaskRepo));
}

// A task that has an episode under its own id keeps it, whatever key the event names. Otherwise
// the index maps the derived key to the id of an episode. When that finds nothing the task's own
// id comes back, so callers must not assume that the result is present in tracker.episodes.
std::string resolve_episode_key(const EpisodeTracker& tracker, const std::string& task_id, const EventMembers& ev) {
  if (tracker.episodes.count(task_id) != 0) return task_id;
  if (auto key = derive_episode_key(ev)) {
    auto it = tracker.episode_index.find(*key);
    if (it != tracker.episode_index.end()) return it->second;
  }
  return task_id;
}

namespace {

// The comparison is strict, so a repeated key fails as well as a misplaced one.
constexpr bool in_byte_order(std::span<const std::string_view> keys) {
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) return false;
  }
  return true;
}
static_assert(in_byte_order(kEventKeys) && in_byte_order(kTaskKeys) && in_byte_order(kNestedKeys));
static_assert(kEventKeys[kEventAt] == "at" && kEventKeys[kEventTask] == "task" && kEventKeys[kEventType] == "type");
// Moving a key without its enumerator stops the build instead of making handlers read another
// member. The size test catches a key appended without an enumerator: kTaskWait is 20, so the list
// must hold 21.
static_assert(kTaskKeys[kTaskAgent] == "agent" && kTaskKeys[kTaskApproval] == "approval" &&
              kTaskKeys[kTaskBudget] == "budget" && kTaskKeys[kTaskCreatedAt] == "createdAt" &&
              kTaskKeys[kTaskDurationMs] == "durationMs" && kTaskKeys[kTaskEffect] == "effect" &&
              kTaskKeys[kTaskEffectKey] == "effectKey" && kTaskKeys[kTaskEpisodeKey] == "episodeKey" &&
              kTaskKeys[kTaskEvidence] == "evidence" && kTaskKeys[kTaskNudgeId] == "nudgeId" &&
              kTaskKeys[kTaskPatchHash] == "patchHash" && kTaskKeys[kTaskPhase] == "phase" &&
              kTaskKeys[kTaskReason] == "reason" && kTaskKeys[kTaskRepo] == "repo" &&
              kTaskKeys[kTaskSource] == "source" && kTaskKeys[kTaskStartCommit] == "startCommit" &&
              kTaskKeys[kTaskTask] == "task" && kTaskKeys[kTaskTicketId] == "ticketId" &&
              kTaskKeys[kTaskTiming] == "timing" && kTaskKeys[kTaskUsage] == "usage" &&
              kTaskKeys[kTaskWait] == "wait" && std::size(kTaskKeys) == kTaskWait + 1);
static_assert(kNestedKeys[kNestedAgentId] == "agentId" && kNestedKeys[kNestedCreatedAt] == "createdAt" &&
              kNestedKeys[kNestedEpisodeKey] == "episodeKey" && kNestedKeys[kNestedId] == "id" &&
              kNestedKeys[kNestedRepo] == "repo" && kNestedKeys[kNestedStartCommit] == "startCommit" &&
              kNestedKeys[kNestedStatus] == "status" && kNestedKeys[kNestedTicketId] == "ticketId" &&
              kNestedKeys[kNestedUpdatedAt] == "updatedAt" && std::size(kNestedKeys) == kNestedUpdatedAt + 1);

}  // namespace

// The order matters: each step finds its parent through the bits set by an earlier one, and a
// parent that was not found reads as a default view.
void find_event_members(json::View event, EventMembers& m) {
  m.event.set_found(event.find(kEventKeySet, m.event.room()));
  m.task.set_found(m[kEventTask].find(kTaskKeySet, m.task.room()));
  m.nested.set_found(m[kTaskTask].find(kNestedKeySet, m.nested.room()));
  m.agent.set_found(m[kTaskAgent].find(kAgentKeySet, m.agent.room()));
}

void find_event_members(json::View event, const json::Tape& t, EventMembers& m, EventTapeMembers& at) {
  m.event.set_found(event.find(kEventKeySet, m.event.room(), t, json::Tape::kRoot, at.event.data()));
  // Cleared up front because the return below may skip the later lookups, and bits left from an
  // earlier use of `m` would then expose old views.
  m.task.set_found(0);
  m.nested.set_found(0);
  m.agent.set_found(0);
  if (!m.event.has(kEventTask)) return;
  const json::View task = m[kEventTask];
  // The tape index of "task" is set only if that name was found, so the has() test must come
  // before this read; the two lookups below are guarded for the same reason.
  m.task.set_found(task.find(kTaskKeySet, m.task.room(), t, at.event[kEventTask], at.task.data()));
  if (m.task.has(kTaskTask)) {
    m.nested.set_found(m[kTaskTask].find(kNestedKeySet, m.nested.room(), t, at.task[kTaskTask], at.nested.data()));
  }
  if (m.task.has(kTaskAgent)) {
    m.agent.set_found(m[kTaskAgent].find(kAgentKeySet, m.agent.room(), t, at.task[kTaskAgent], at.agent.data()));
  }
}

std::optional<Decision> apply_event(EpisodeTracker& tracker, json::View event) {
  EventMembers members;
  find_event_members(event, members);
  return apply_event(tracker, members);
}

std::optional<Decision> apply_event(EpisodeTracker& tracker, const EventMembers& ev) {
  // Runs ahead of the shape checks, so it is also called for events that are then ignored.
  migrate_state(tracker);
  const auto type = ev[kEventType].string();
  if (!type || *type != "task") return std::nullopt;
  if (!ev[kEventTask].is_object()) return std::nullopt;
  const auto phase = ev[kTaskPhase].string();
  if (!phase) return std::nullopt;
  if (!ev[kTaskTask].is_object()) return std::nullopt;
  const auto id = ev[kNestedId].string();
  if (!id) return std::nullopt;

  const std::string task_id(*id);
  std::string agent_id;
  // read_agent_id's rule.
  if (const auto a = ev[kNestedAgentId].string()) {
    agent_id = *a;
  } else if (const auto a = ev.agent[0].string()) {
    agent_id = *a;
  }
  // Views into the event, which outlives the handlers.
  const std::string_view at = ev[kEventAt].string().value_or(std::string_view());
  // Counted once the shape is accepted and before dispatch, so an event with an unfamiliar phase
  // counts too.
  tracker.events += 1;

  const std::string_view p = *phase;
  // A start names its own task; every other phase finds its episode by key.
  if (p == "started") return handle_started(tracker, ev, task_id, agent_id, at);
  const std::string key = resolve_episode_key(tracker, task_id, ev);
  if (p == "waiting") return handle_waiting(tracker, ev, key, agent_id, at);
  if (p == "nudged") return handle_nudged(tracker, ev, key, agent_id, at);
  if (p == "cancel_requested") return handle_cancel_requested(tracker, ev, key, agent_id, at);
  // Both spellings lead to the same status and the same kind text.
  if (p == "canceled" || p == "cancelled") {
    return handle_terminated(tracker, ev, key, agent_id, at, EpisodeStatus::Cancelled, "cancelled");
  }
  if (p == "interrupted") {
    return handle_terminated(tracker, ev, key, agent_id, at, EpisodeStatus::Interrupted, "interrupted");
  }
  if (p == "verified") return handle_verified(tracker, ev, key, agent_id, at);
  if (p == "finished") return handle_finished(tracker, ev, key, agent_id, at);
  if (p == "approved" || p == "approval_granted") {
    return handle_approved(tracker, ev, key, agent_id, at);
  }
  if (p == "effect") return handle_effect(tracker, ev, key, agent_id, at);
  if (p == "budget") return handle_budget(tracker, ev, key, agent_id, at);
  // Phases are compared exactly, so a different letter case also ends up here. This handler gets
  // the phase text but not the event's members.
  return handle_other_phase(tracker, std::string(p), key, agent_id, at);
}

}  // namespace vigil::engine
