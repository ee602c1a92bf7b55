// Decisions: what the tracker says about one applied task event. A decision
// is a record whose compact JSON text (`write`) is an object with its keys in
// ascending byte order; it is made in three steps: `build_episode_record` (or
// `build_anomaly_record`), the handler's own fields, then `finish_decision`,
// which numbers it, chooses its "action" and sets "commandId" and
// "workerVersion".
//
// Single-threaded: these run inside apply_event on the caller's tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vigil/src/engine/records.h"

namespace vigil::engine {

// One decision. Fields are declared in the byte order of their keys, which
// is the order `write` puts them in. Every decision has the 18 keys without
// a comment below; the others appear only in the decisions that set them.
struct Decision {
  std::string action;                           // "action"
  std::string agent_id;                         // "agentId"
  std::optional<std::string> approved_by;       // "approvedBy" (approved)
  std::string at;                               // "at"
  bool budget_exceeded = false;                 // "budgetExceeded"
  std::vector<std::string> budget_exceeded_by;  // "budgetExceededBy"
  std::string command_id;                       // "commandId"
  bool has_deadline = false;                    // "deadlineMs" is written (waiting)
  std::optional<int64_t> deadline_ms;           // "deadlineMs": number or null
  std::optional<int64_t> duration_ms;           // "durationMs": number or null
  std::optional<std::string> effect;            // "effect" (effect, cancel_requested)
  std::optional<std::string> effect_key;        // "effectKey" (effect, approved)
  std::optional<std::string> episode_key;       // "episodeKey": text or null
  std::string kind;                             // "kind"
  bool has_nudge = false;                       // "nudgeId" is written (waiting, nudged)
  std::optional<std::string> nudge_id;          // "nudgeId": text or null
  std::string phase;                            // "phase"
  std::optional<int64_t> queue_ms;              // "queueMs": number or null
  std::optional<std::string> reason;            // "reason": text or null
  uint64_t seq = 0;                             // "seq"
  std::optional<std::string> source;            // "source" (effect)
  std::string state;                            // "state"
  std::string task_id;                          // "taskId"
  std::string type = "episode";                 // "type"
  std::optional<std::string> verification;      // "verification": text or null
  std::optional<std::string> wait_source;       // "waitSource" (waiting)
  std::optional<std::string> worker_version;    // "workerVersion": text or null

  // Appends the compact JSON text of the decision to `out`.
  void write(std::string& out) const;
  // The same text written at `p`, which has room for bound() bytes; returns
  // the end of what was written.
  char* put(char* p) const;
  // The most bytes `put` writes.
  size_t bound() const;
  std::string text() const;
};

// The fields every decision starts with.
Decision build_episode_record(std::string_view at, std::string_view task_id, std::string_view agent_id,
                              std::string_view kind, std::string_view state, std::optional<int64_t> queue_ms,
                              std::optional<int64_t> duration_ms, bool budget_exceeded);

// A decision of kind "anomaly", state "anomaly", with the phase and reason.
Decision build_anomaly_record(std::string_view at, std::string_view task_id, std::string_view agent_id,
                              std::string_view phase, std::string_view reason);

// Numbers the decision and sets "action", "commandId" and "workerVersion";
// yields it as the handlers return it.
std::optional<Decision> finish_decision(EpisodeTracker& tracker, Decision&& decision);

}  // namespace vigil::engine
