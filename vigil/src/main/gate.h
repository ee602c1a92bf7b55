// The plan gate: judges a work plan (units meant to run in parallel) before
// a run starts and writes a decision with the verdict, the worker count, the
// pilot size, the failure stop, the reasons for a refusal and the warnings.
//
// A plan is approved only when it splits into at least two identified,
// independent units, each closed by a check and sharing no file, and when a
// hard budget was set. A refused plan is no failure: the decision says so.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/json/tree.h"

namespace vigil::cli {

struct GateUnit {
  std::string id;
  std::vector<std::string> files;
  std::vector<std::string> depends_on;  // "dependsOn"
  std::string check;
};

struct GatePlan {
  std::vector<GateUnit> units;
  std::optional<uint64_t> max_workers;  // "maxWorkers"
  std::optional<engine::Budget> budget;
};

struct GateDecision {
  bool approved = true;
  uint64_t workers = 0;
  uint64_t pilot = 0;
  uint64_t stop_after_failed_units = 2;  // "stopAfterFailedUnits"
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
};

// Reads a plan's text; errors are the JSON reader's texts with the position.
kit::Result<GatePlan> read_plan(std::string_view text);

// The value of a plan's "budget" member: none for null.
kit::Result<std::optional<engine::Budget>> read_budget(const json::Reader& r, const json::Node& n);

GateDecision check_plan(const GatePlan& plan);

// Two-space indented JSON with members in their fixed order, and a final LF.
std::string decision_text(const GateDecision& d);

}  // namespace vigil::cli
