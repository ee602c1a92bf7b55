// The numbered schema steps of session.db, embedded in the program.
//
// Each step file's first line names its versions and what it does:
//   -- v2 -> v3: Add message secrets table
//   -- v0 -> v16 (compatible with v8+): Latest schema
// The source version defaults to the target minus one and the compat
// version to the target. Steps are indexed by their source version; the slot
// of a version without a step is empty. Immutable after start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace chatlane::sqlstore::upgrades {

struct StepFile {
  std::string_view name;
  std::string_view text;
};

// The raw step files, sorted by name.
const std::vector<StepFile>& StepFiles();

struct Step {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string name;
  std::string_view sql;  // the whole file
};

// Parses a step file's first line.
kit::Result<Step> ParseStep(const StepFile& file);

// The step list: slot i holds the step from version i, or an empty step
// (to == 0). Its size is the latest version.
const std::vector<Step>& Steps();

inline constexpr int kLatestVersion = 16;

}  // namespace chatlane::sqlstore::upgrades
