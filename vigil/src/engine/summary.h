// The end-of-run report of an EpisodeTracker: outcome counters, nearest-rank
// percentiles of queue, duration and phase times, budget figures and the
// run's bookkeeping, as a JSON object (keys in ascending byte order).
//
// Reads the tracker only; safe to call while nothing changes the tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vigil/src/engine/records.h"
#include "vigil/src/json/json.h"

namespace vigil::engine {

using Summary = json::Value;

Summary build_summary(const EpisodeTracker& tracker);

// Nearest rank: the sorted value at ceil(p * n) - 1; absent for no samples.
std::optional<int64_t> percentile(std::span<const int64_t> samples, double p);

}  // namespace vigil::engine
