// Event application: the single entry point through which a task event
// changes an EpisodeTracker, the episode keys by which an event finds its
// episode, and the phase handlers that apply_event dispatches to.
//
// A task event is an object {"type": "task", "at": text, "task": {...}} whose
// task object carries "phase" and a nested "task" with the task's "id".
// Events that do not have that shape are ignored: no decision, no count.
// Events are read through json::View, so the same handlers serve an event read
// by an EventReader and a json::Value (a journal payload, a test's event).
//
// Single-threaded: a tracker is changed by one call at a time, in the order in
// which the events were read.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vigil/src/engine/decision.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/view.h"

namespace vigil::engine {

// The members of a task event the engine reads, found in one pass over each
// object: the event's, the task object's, the nested task's and the agent's
// "id". The journal's writer keeps a subset of the same members and finds
// them in the same pass (journal::append_event_record), so that an event
// journalled and then applied is passed over once. Each list is in byte
// order; a repeated key yields its later value, a missing one a missing view.
inline constexpr std::string_view kEventKeys[] = {"at", "task", "type"};
inline constexpr std::string_view kTaskKeys[] = {
    "agent",      "approval",    "budget",  "createdAt", "durationMs", "effect", "effectKey",
    "episodeKey", "evidence",    "nudgeId", "patchHash", "phase",      "reason", "repo",
    "source",     "startCommit", "task",    "ticketId",  "timing",     "usage",  "wait"};
inline constexpr std::string_view kNestedKeys[] = {"agentId",     "createdAt", "episodeKey", "id",       "repo",
                                                   "startCommit", "status",    "ticketId",   "updatedAt"};
inline constexpr std::string_view kAgentKeys[] = {"id"};

// Places in the lists above.
enum EventKey : size_t { kEventAt, kEventTask, kEventType };
enum TaskKey : size_t {
  kTaskAgent,
  kTaskApproval,
  kTaskBudget,
  kTaskCreatedAt,
  kTaskDurationMs,
  kTaskEffect,
  kTaskEffectKey,
  kTaskEpisodeKey,
  kTaskEvidence,
  kTaskNudgeId,
  kTaskPatchHash,
  kTaskPhase,
  kTaskReason,
  kTaskRepo,
  kTaskSource,
  kTaskStartCommit,
  kTaskTask,
  kTaskTicketId,
  kTaskTiming,
  kTaskUsage,
  kTaskWait,
};
enum NestedKey : size_t {
  kNestedAgentId,
  kNestedCreatedAt,
  kNestedEpisodeKey,
  kNestedId,
  kNestedRepo,
  kNestedStartCommit,
  kNestedStatus,
  kNestedTicketId,
  kNestedUpdatedAt,
};

// Views of members of one object by their places in a key list, for
// View::find: only the found ones are set (and their room is not cleared
// first); the others read as missing.
template <size_t N>
class FoundMembers {
 public:
  static_assert(N <= 64);
  json::View operator[](size_t i) const { return (found_ >> i) & 1 ? views()[i] : json::View(); }
  uint64_t found() const { return found_; }
  bool has(size_t i) const { return (found_ >> i) & 1; }
  // The room View::find fills, and the bits it yields.
  json::View* room() { return std::launder(reinterpret_cast<json::View*>(bytes_)); }
  void set_found(uint64_t found) { found_ = found; }

 private:
  static_assert(std::is_trivially_copyable_v<json::View> && std::is_trivially_destructible_v<json::View>);
  const json::View* views() const { return std::launder(reinterpret_cast<const json::View*>(bytes_)); }
  uint64_t found_ = 0;
  alignas(json::View) unsigned char bytes_[N * sizeof(json::View)];
};

struct EventMembers {
  // Of the event, when it is an object.
  FoundMembers<std::size(kEventKeys)> event;
  // Of the event's "task", when it is an object.
  FoundMembers<std::size(kTaskKeys)> task;
  // Of the task's "task", when it is an object.
  FoundMembers<std::size(kNestedKeys)> nested;
  // Of the task's "agent" (its "id"), when it is an object.
  FoundMembers<std::size(kAgentKeys)> agent;

  json::View operator[](EventKey k) const { return event[k]; }
  json::View operator[](TaskKey k) const { return task[k]; }
  json::View operator[](NestedKey k) const { return nested[k]; }
};

// Where find_event_members found the members on the tape of the event's
// document, for the journal's writer, which copies them from there: the
// values' tape indexes, set for the names found only (EventMembers holds
// their bits).
struct EventTapeMembers {
  std::array<json::Tape::Index, std::size(kEventKeys)> event;
  std::array<json::Tape::Index, std::size(kTaskKeys)> task;
  std::array<json::Tape::Index, std::size(kNestedKeys)> nested;
  std::array<json::Tape::Index, std::size(kAgentKeys)> agent;
};

// The prepared lists, shared with the journal's writer.
inline constexpr json::KeySet kEventKeySet(kEventKeys);
inline constexpr json::KeySet kTaskKeySet(kTaskKeys);
inline constexpr json::KeySet kNestedKeySet(kNestedKeys);
inline constexpr json::KeySet kAgentKeySet(kAgentKeys);

// The members of `event` (a view of any backing), into `out`.
void find_event_members(json::View event, EventMembers& out);
// The same for an event read whole by an EventReader through simdjson, on
// the tape `t` of its document (event.root_tape()), in the same one pass
// over each object: also yields where the members lie on the tape.
void find_event_members(json::View event, const json::Tape& t, EventMembers& out, EventTapeMembers& at);

// Applies one event; at most one decision comes back.
std::optional<Decision> apply_event(EpisodeTracker& tracker, json::View event);
// The same, for an event whose members were found already (by
// find_event_members or the journal's writer); they must stay valid until
// it returns.
std::optional<Decision> apply_event(EpisodeTracker& tracker, const EventMembers& event);

// The agent identifier: the nested task's "agentId" string, else the task
// object's "agent"."id" string, else the empty text.
std::string read_agent_id(json::View nested, json::View task);

// The episode key the event names: a non-blank "episodeKey", else
// "<repo>:<ticketId>" when a "ticketId" string is found (nested task first).
std::optional<std::string> derive_episode_key(json::View nested, json::View task);
// The same rule over the three values already found (nested task first).
std::optional<std::string> episode_key_of(json::View episode_key, json::View ticket_id, json::View repo);
// The same rule over the event's members.
std::optional<std::string> derive_episode_key(const EventMembers& event);

// The task identifier of the episode the event concerns.
std::string resolve_episode_key(const EpisodeTracker& tracker, const std::string& task_id, const EventMembers& event);

// Finds `key` in the nested task, or in the task object only when the nested
// task lacks it; null when neither holds it.
json::View nested_first(json::View nested, json::View task, std::string_view key);

// The phase handlers. `event` holds the event's members, `key` the resolved
// key, `at` the event's "at" text.
std::optional<Decision> handle_started(EpisodeTracker& tracker, const EventMembers& event, const std::string& task_id,
                                       const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_waiting(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                       const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_nudged(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                      const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_cancel_requested(EpisodeTracker& tracker, const EventMembers& event,
                                                const std::string& key, const std::string& agent_id,
                                                std::string_view at);
std::optional<Decision> handle_terminated(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                          const std::string& agent_id, std::string_view at, EpisodeStatus target,
                                          std::string_view kind);
std::optional<Decision> handle_other_phase(EpisodeTracker& tracker, const std::string& phase, const std::string& key,
                                           const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_verified(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                        const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_finished(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                        const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_approved(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                        const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_effect(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                      const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_budget(EpisodeTracker& tracker, const EventMembers& event, const std::string& key,
                                      const std::string& agent_id, std::string_view at);

// Evidence carried by an event's "evidence" value; none unless an object.
std::optional<FinishEvidence> read_finish_evidence(json::View value);
// True when the check is not blank, the exit code is 0 and no canary broke
// without turning red.
bool evidence_passes(const FinishEvidence& evidence);

// An event's "approval" value read leniently.
Approval read_approval(json::View value);

// Moves an episode to "blocked" or "approval"; a refused move sets
// "anomaly", adds 1 to the episode's anomaly count and returns false.
bool transition_state(Episode& episode, EpisodeStatus target);

// The sample slot of the n-th finished episode.
uint64_t sample_slot(uint64_t n);

}  // namespace vigil::engine
