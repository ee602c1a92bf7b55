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

// Still open: not finished, blocked, ended or an anomaly. A closed episode
// takes no nudge and is dropped when the tracker prunes.
inline bool still_open(const Episode& e) {
  return !(e.finished || e.state == EpisodeStatus::Blocked || is_end_state(e.state) ||
           e.state == EpisodeStatus::Anomaly);
}

// Takes the dimensions an event reports into the episode's usage (the others
// keep their values); without a duration, the episode's own stands in.
inline void merge_usage(Episode& e, const BudgetUsage& reported) {
  if (reported.duration_ms) e.usage.duration_ms = reported.duration_ms;
  if (reported.cost_usd) e.usage.cost_usd = reported.cost_usd;
  if (reported.ci_runs) e.usage.ci_runs = reported.ci_runs;
  if (reported.fix_attempts) e.usage.fix_attempts = reported.fix_attempts;
  if (reported.tokens) e.usage.tokens = reported.tokens;
  if (reported.context_bytes) e.usage.context_bytes = reported.context_bytes;
  if (!e.usage.duration_ms) e.usage.duration_ms = e.duration_ms;
}

// Builds an episode decision from the episode's own figures.
inline Decision episode_record(std::string_view at, const std::string& key, const std::string& agent_id,
                               std::string_view kind, const Episode& e, bool budget_exceeded = false) {
  return build_episode_record(at, key, agent_id, kind, decision_state_text(e.state), e.queue_ms, e.duration_ms,
                              budget_exceeded);
}

}  // namespace vigil::engine::detail
