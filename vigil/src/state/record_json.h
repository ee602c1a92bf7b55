// JSON forms of the supervision records, for the state file: the strict
// reader (every record must be an object, known keys once each, values of the
// field's form; unknown keys are skipped) and the writer (every field in
// declared order, absent values as null). Private to the state directory.
#pragma once

#include <string>

#include "kit/result.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/tree.h"

namespace vigil::state::detail {

kit::Result<engine::EpisodeTracker> read_tracker(const json::Reader& r, const json::Node& n);
kit::Result<engine::Episode> read_episode(const json::Reader& r, const json::Node& n);

void write_episode(std::string& out, const engine::Episode& e);
void write_budget(std::string& out, const std::optional<engine::Budget>& b);

}  // namespace vigil::state::detail
