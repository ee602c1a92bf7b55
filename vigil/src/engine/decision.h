// Decisions: what the tracker says about one applied task event. A decision
// is a JSON object (its keys come out in ascending byte order); it is made in
// three steps: `build_episode_record` (or `build_anomaly_record`), the
// handler's own keys, then `finish_decision`, which numbers it, chooses its
// "action" and adds "commandId" and "workerVersion".
//
// Single-threaded: these run inside apply_event on the caller's tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vigil/src/engine/records.h"
#include "vigil/src/json/json.h"

namespace vigil::engine {

using Decision = json::Value;

// The 16 keys every decision starts with.
Decision build_episode_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view kind,
                              std::string_view state, std::optional<int64_t> queue_ms,
                              std::optional<int64_t> duration_ms, bool budget_exceeded);

// A decision of kind "anomaly", state "anomaly", with the phase and reason.
Decision build_anomaly_record(std::string_view at, std::string_view task_id,
                              std::string_view agent_id, std::string_view phase,
                              std::string_view reason);

// Numbers the decision and sets "action", "commandId" and "workerVersion".
Decision finish_decision(EpisodeTracker& tracker, Decision decision);

}  // namespace vigil::engine
