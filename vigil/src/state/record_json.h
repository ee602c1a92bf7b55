// JSON forms of the supervision records, for the state file: the strict
// reader (every record must be an object, known keys once each, values of the
// field's form; unknown keys are skipped) and the writer (every field in
// declared order, absent values as null). Private to the state directory.
#pragma once

#include <string>
#include <unordered_map>

#include "kit/result.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/tree.h"

namespace vigil::state::detail {

// Episodes read while the text was parsed (json::MemberSink): `node` is the
// "episodes" object they came from, left without members in the tree, and
// `error` the first episode that did not read, in document order.
struct ReadEpisodes {
  const json::Node* node = nullptr;
  std::unordered_map<std::string, engine::Episode> episodes;
  kit::Error error;
};

kit::Result<engine::EpisodeTracker> read_tracker(const json::Reader& r, const json::Node& n,
                                                 ReadEpisodes* read_episodes = nullptr);
kit::Result<engine::Episode> read_episode(const json::Reader& r, const json::Node& n);

void write_episode(std::string& out, const engine::Episode& e);
void write_budget(std::string& out, const std::optional<engine::Budget>& b);

}  // namespace vigil::state::detail
