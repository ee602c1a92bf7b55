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

#include <optional>
#include <string>
#include <string_view>

#include "vigil/src/engine/decision.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/view.h"

namespace vigil::engine {

// Applies one event; at most one decision comes back.
std::optional<Decision> apply_event(EpisodeTracker& tracker, json::View event);

// The agent identifier: the nested task's "agentId" string, else the task
// object's "agent"."id" string, else the empty text.
std::string read_agent_id(json::View nested, json::View task);

// The episode key the event names: a non-blank "episodeKey", else
// "<repo>:<ticketId>" when a "ticketId" string is found (nested task first).
std::optional<std::string> derive_episode_key(json::View nested, json::View task);
// The same rule over the three values already found (nested task first).
std::optional<std::string> episode_key_of(json::View episode_key, json::View ticket_id, json::View repo);

// The task identifier of the episode the event concerns.
std::string resolve_episode_key(const EpisodeTracker& tracker, const std::string& task_id, json::View nested,
                                json::View task);

// Finds `key` in the nested task, or in the task object only when the nested
// task lacks it; null when neither holds it.
json::View nested_first(json::View nested, json::View task, std::string_view key);

// The phase handlers. `task` is the task object, `key` the resolved key,
// `at` the event's "at" text.
std::optional<Decision> handle_started(EpisodeTracker& tracker, json::View task, json::View nested,
                                       const std::string& task_id, const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_waiting(EpisodeTracker& tracker, json::View task, const std::string& key,
                                       const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_nudged(EpisodeTracker& tracker, json::View task, const std::string& key,
                                      const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_cancel_requested(EpisodeTracker& tracker, json::View task, const std::string& key,
                                                const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_terminated(EpisodeTracker& tracker, json::View task, const std::string& key,
                                          const std::string& agent_id, std::string_view at, EpisodeStatus target,
                                          std::string_view kind);
std::optional<Decision> handle_other_phase(EpisodeTracker& tracker, const std::string& phase, const std::string& key,
                                           const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_verified(EpisodeTracker& tracker, json::View task, const std::string& key,
                                        const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_finished(EpisodeTracker& tracker, json::View task, const std::string& key,
                                        const std::string& agent_id, std::string_view at, json::View nested);
std::optional<Decision> handle_approved(EpisodeTracker& tracker, json::View task, const std::string& key,
                                        const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_effect(EpisodeTracker& tracker, json::View task, const std::string& key,
                                      const std::string& agent_id, std::string_view at);
std::optional<Decision> handle_budget(EpisodeTracker& tracker, json::View task, const std::string& key,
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
