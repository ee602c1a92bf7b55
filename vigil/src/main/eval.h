// The regression evaluation: compares the current runs of a set of
// evaluation cases with a baseline and labels each case (regressed, slipped,
// fixed, improved, same, flaky or incomplete), with counts per label, the
// regressed and flaky ids and the areas that lost most.
//
// Passes are compared as counts, not rates. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace vigil::cli {

struct EvalCase {
  std::string id;
  std::string area;
  std::vector<bool> runs;
};

// Case id -> baseline runs; ordered, since the checks go in byte order.
using Baseline = std::map<std::string, std::vector<bool>>;

enum class EvalLabel { Incomplete, Same, Regressed, Slipped, Fixed, Improved, Flaky };
std::string_view label_text(EvalLabel l);

struct CaseResult {
  std::string id;
  std::string area;
  EvalLabel label = EvalLabel::Incomplete;
  uint64_t baseline_passes = 0;
  uint64_t current_passes = 0;
  uint64_t current_runs = 0;
  uint64_t baseline_runs = 0;
};

struct EvalReport {
  std::vector<CaseResult> cases;
  std::vector<std::pair<EvalLabel, uint64_t>> counts;  // all seven labels
  std::vector<std::string> regressions;
  std::vector<std::string> worst_areas;
  std::vector<std::string> flaky;
};

// The cases file; blank lines are skipped but counted in line numbers.
// Error: "linha {n}: caso inválido: {reader's text}".
kit::Result<std::vector<EvalCase>> load_cases(std::string_view text);
kit::Result<Baseline> load_baseline(std::string_view text);
std::vector<std::pair<EvalLabel, uint64_t>> new_label_counts();
EvalReport compare_cases(const std::vector<EvalCase>& cases, const Baseline& baseline);

// Two-space indented JSON with members in their fixed order, and a final LF.
std::string report_text(const EvalReport& report);

}  // namespace vigil::cli
