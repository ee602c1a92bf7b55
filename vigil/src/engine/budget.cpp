/*
 * Turns the JSON an event carries into optional usage and limit fields, and compares the two. Both
 * readers fetch their keys in one lookup and resolve each pair of spellings through `either`, so
 * an unreadable value becomes an absent field, not an error. `budget_overruns` then works on those
 * fields alone and skips a dimension that lacks either side.
 */
#include "vigil/src/engine/budget.h"

#include <cmath>

namespace vigil::engine {

namespace {

// The value of `first`, else of `second` when the first is missing or not
// accepted.
template <class Read>
auto either(json::View first, json::View second, Read read) -> decltype(read(json::View())) {
  auto v = read(first);
  // Falls back on an unreadable value as well as a missing one:
  // {"durationMs":"70000","duration_ms":70000} gives 70000. A readable zero counts as present and
  // stays.
  if (!v) v = read(second);
  return v;
}

std::optional<int64_t> as_i64(json::View v) { return v.i64(); }
std::optional<uint64_t> as_u64(json::View v) { return v.u64(); }
std::optional<double> as_f64(json::View v) { return v.f64(); }

}  // namespace

BudgetUsage read_usage(json::View o) {
  BudgetUsage u;
  if (!o.is_object()) return u;
  static constexpr std::string_view kKeys[] = {"durationMs",   "duration_ms",   "costUsd",     "cost_usd",
                                               "ciRuns",       "ci_runs",       "fixAttempts", "fix_attempts",
                                               "contextBytes", "context_bytes", "tokens"};
  // `m` is indexed by position in `kKeys`, so a key inserted there shifts the indexes below.
  // "tokens" has a single spelling, hence no `either` for `m[10]`.
  const auto m = o.members_of(kKeys);
  u.duration_ms = either(m[0], m[1], as_i64);
  u.cost_usd = either(m[2], m[3], as_f64);
  u.ci_runs = either(m[4], m[5], as_u64);
  u.fix_attempts = either(m[6], m[7], as_u64);
  u.tokens = m[10].u64();
  u.context_bytes = either(m[8], m[9], as_u64);
  return u;
}

std::optional<Budget> read_task_budget(json::View o) {
  if (!o.is_object()) return std::nullopt;
  Budget b;
  static constexpr std::string_view kKeys[] = {"maxMs",     "max_ms",      "maxCostUsd",      "max_cost_usd",
                                               "maxCiRuns", "max_ci_runs", "maxFixAttempts",  "max_fix_attempts",
                                               "maxTokens", "max_tokens",  "maxContextBytes", "max_context_bytes"};
  const auto m = o.members_of(kKeys);
  b.max_ms = either(m[0], m[1], as_i64);
  b.max_cost_usd = either(m[2], m[3], as_f64);
  b.max_ci_runs = either(m[4], m[5], as_u64);
  b.max_fix_attempts = either(m[6], m[7], as_u64);
  b.max_tokens = either(m[8], m[9], as_u64);
  b.max_context_bytes = either(m[10], m[11], as_u64);
  // A present zero differs from an absent limit: {"maxTokens":0} is kept, while {"maxMs":"x"}
  // compares equal to an empty budget and yields none, which lets `handle_budget` fall back to the
  // tracker's budget.
  if (b == Budget{}) return std::nullopt;
  return b;
}

std::vector<std::string> budget_overruns(const BudgetUsage& u, const Budget& b) {
  std::vector<std::string> out;
  // The order of these checks is the order of the names in the result. Usage equal to the limit
  // passes: 60000 against 60000 adds nothing, 60001 does.
  if (b.max_ms && u.duration_ms && *u.duration_ms > *b.max_ms) out.emplace_back("durationMs");
  // A NaN on either side makes the comparison false, so it never counts as an overrun.
  if (b.max_cost_usd && u.cost_usd && *u.cost_usd > *b.max_cost_usd) out.emplace_back("costUsd");
  if (b.max_ci_runs && u.ci_runs && *u.ci_runs > *b.max_ci_runs) out.emplace_back("ciRuns");
  if (b.max_fix_attempts && u.fix_attempts && *u.fix_attempts > *b.max_fix_attempts) {
    out.emplace_back("fixAttempts");
  }
  if (b.max_tokens && u.tokens && *u.tokens > *b.max_tokens) out.emplace_back("tokens");
  if (b.max_context_bytes && u.context_bytes && *u.context_bytes > *b.max_context_bytes) {
    out.emplace_back("contextBytes");
  }
  return out;
}

}  // namespace vigil::engine
