// Budgets and usage: reading what an event reports, choosing the budget that
// applies, and comparing usage with the limits in the fixed dimension order
// "durationMs", "costUsd", "ciRuns", "fixAttempts", "tokens", "contextBytes".
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vigil/src/engine/records.h"
#include "vigil/src/json/view.h"

namespace vigil::engine {

// Usage from an event's "usage" value (camel-case key first, then the
// snake-case one); every field absent unless an object.
BudgetUsage read_usage(json::View value);

// Limits from an event's "budget" value; none unless an object naming at
// least one readable limit.
std::optional<Budget> read_task_budget(json::View value);

// Names of the dimensions whose usage is strictly above a present limit.
std::vector<std::string> budget_overruns(const BudgetUsage& usage, const Budget& budget);

}  // namespace vigil::engine
