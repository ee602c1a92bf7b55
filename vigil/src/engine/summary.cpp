/*
 * Turns the tracker's counters and raw samples into one JSON object at the end of a run. Counters
 * are copied as they stand, while the percentiles are computed here on demand by sorting a copy of
 * each sample list. A figure that has no value, such as a percentile without samples or a limit
 * that was not set, is written as null, so its key is still there.
 */
#include "vigil/src/engine/summary.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vigil::engine {

namespace {

json::Value opt(std::optional<int64_t> v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// With 20 samples and p = 0.95 the rank is ceil(19) = 19, so index 18, the 19th smallest. The
// result is one of the samples, never an interpolation.
std::optional<int64_t> percentile(std::span<const int64_t> samples, double p) {
  const size_t n = samples.size();
  if (n == 0) return std::nullopt;
  std::vector<int64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const double r = std::ceil(p * static_cast<double>(n));
  size_t index = 0;
  // A rank below 1, as p = 0 gives, stays at index 0; subtracting 1 from it would wrap the
  // unsigned index.
  if (r >= 1) index = static_cast<size_t>(r) - 1;
  if (index > n - 1) index = n - 1;
  return sorted[index];
}

Summary build_summary(const EpisodeTracker& t) {
  json::Value p50 = json::Value::object();
  json::Value p95 = json::Value::object();
  for (const auto& entry : t.phase_samples) {
    // A phase with an empty list gets no key at all, and the dereferences below rely on this skip
    // because percentile returns nothing for no samples.
    if (entry.second.empty()) continue;
    p50[entry.first] = *percentile(entry.second, 0.5);
    p95[entry.first] = *percentile(entry.second, 0.95);
  }
  json::Value by = json::Value::object();
  for (const auto& entry : t.budget_exceeded_by) by[entry.first] = entry.second;

  Summary s = json::Value::object();
  s["anomalies"] = t.anomalies;
  s["blocked"] = t.blocked;
  s["budgetExceeded"] = t.budget_exceeded;
  s["budgetExceededBy"] = std::move(by);
  // A budget that sets other limits but no max_ms gives null, the same as no budget.
  s["budgetMs"] = opt(t.budget ? t.budget->max_ms : std::nullopt);
  s["cancelled"] = t.cancelled;
  s["completed"] = t.completed;
  s["decisions"] = t.decisions;
  s["duplicateEffects"] = t.duplicate_effects;
  s["durationP50Ms"] = opt(percentile(t.duration_samples, 0.5));
  s["durationP95Ms"] = opt(percentile(t.duration_samples, 0.95));
  s["episodeKeys"] = static_cast<uint64_t>(t.episode_index.size());
  // Counts finished episodes: three started and one finished give 1.
  s["episodes"] = t.finished;
  s["events"] = t.events;
  s["failed"] = t.failed;
  s["interrupted"] = t.interrupted;
  s["journalRecords"] = t.journal_records;
  s["lastEventId"] = t.last_event_id ? json::Value(*t.last_event_id) : json::Value(nullptr);
  s["phaseP50Ms"] = std::move(p50);
  s["phaseP95Ms"] = std::move(p95);
  s["queueP50Ms"] = opt(percentile(t.queue_samples, 0.5));
  s["queueP95Ms"] = opt(percentile(t.queue_samples, 0.95));
  s["stateVersion"] = static_cast<uint64_t>(t.state_version);
  s["traceVersion"] = uint64_t{2};
  s["unverified"] = t.unverified;
  s["verified"] = t.verified;
  s["workerVersion"] = t.worker_version ? json::Value(*t.worker_version) : json::Value(nullptr);
  return s;
}

}  // namespace vigil::engine
