// Helpers shared by the phase handlers. Private to the engine directory.
#pragma once

#include <optional>
#include <string>

#include "vigil/src/engine/decision.h"
#include "vigil/src/engine/records.h"

namespace vigil::engine::detail {

// The episode under `key`, made from the key and the agent when missing.
inline Episode& get_or_create(EpisodeTracker& t, const std::string& key, const std::string& agent_id) {
  auto it = t.episodes.find(key);
  if (it == t.episodes.end()) {
    it = t.episodes.emplace(key, new_episode(key, agent_id, std::nullopt)).first;
  }
  return it->second;
}

// One anomaly for the episode and one for the tracker.
inline void record_anomaly(EpisodeTracker& t, Episode& e) {
  e.anomaly_count += 1;
  t.anomalies += 1;
}

// Builds an episode decision from the episode's own figures.
inline Decision episode_record(std::string_view at, const std::string& key, const std::string& agent_id,
                               std::string_view kind, const Episode& e, bool budget_exceeded = false) {
  return build_episode_record(at, key, agent_id, kind, decision_state_text(e.state), e.queue_ms, e.duration_ms,
                              budget_exceeded);
}

}  // namespace vigil::engine::detail
