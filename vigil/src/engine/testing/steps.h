// Test helpers: task events built from a few parts, and tables of event
// sequences with the decisions they must give.
#pragma once

#include <string>
#include <vector>

#include "vigil/src/engine/decision.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/json.h"

namespace vigil::engine::testing {

// {"type":"task","at":at,"task":{"phase":phase,"task":{"id":id,...nested},...task}}
// `task` and `nested` are JSON objects whose members are merged in.
std::string task_event(const std::string& phase, const std::string& id, const std::string& task = "{}",
                       const std::string& nested = "{}", const std::string& at = "2026-01-01T10:00:00Z");

// A decision's compact text read back as a JSON value, for checks of single
// members.
json::Value decision_value(const Decision& d);

struct Step {
  std::string event;
  // "" when no decision may come back; otherwise a JSON object whose members
  // the decision must hold (other keys are not checked), or, prefixed with
  // "=", the exact compact decision line.
  std::string expect;
};

// Applies the steps in order, checking each decision.
void run_steps(EpisodeTracker& tracker, const std::vector<Step>& steps);

}  // namespace vigil::engine::testing
