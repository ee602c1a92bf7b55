#include "vigil/src/engine/budget.h"

#include <cmath>

namespace vigil::engine {

namespace {

// The value under `first`, else under `second` when the first is missing or
// not accepted.
template <class Read>
auto either(const json::Value& obj, std::string_view first, std::string_view second, Read read)
    -> decltype(read(nullptr)) {
  auto v = read(json::member(obj, first));
  if (!v && !second.empty()) v = read(json::member(obj, second));
  return v;
}

}  // namespace

BudgetUsage read_usage(const json::Value* value) {
  BudgetUsage u;
  if (json::as_object(value) == nullptr) return u;
  const json::Value& o = *value;
  u.duration_ms = either(o, "durationMs", "duration_ms", json::as_i64);
  u.cost_usd = either(o, "costUsd", "cost_usd", json::as_f64);
  u.ci_runs = either(o, "ciRuns", "ci_runs", json::as_u64);
  u.fix_attempts = either(o, "fixAttempts", "fix_attempts", json::as_u64);
  u.tokens = either(o, "tokens", "", json::as_u64);
  u.context_bytes = either(o, "contextBytes", "context_bytes", json::as_u64);
  return u;
}

std::optional<Budget> read_task_budget(const json::Value* value) {
  if (json::as_object(value) == nullptr) return std::nullopt;
  const json::Value& o = *value;
  Budget b;
  b.max_ms = either(o, "maxMs", "max_ms", json::as_i64);
  b.max_cost_usd = either(o, "maxCostUsd", "max_cost_usd", json::as_f64);
  b.max_ci_runs = either(o, "maxCiRuns", "max_ci_runs", json::as_u64);
  b.max_fix_attempts = either(o, "maxFixAttempts", "max_fix_attempts", json::as_u64);
  b.max_tokens = either(o, "maxTokens", "max_tokens", json::as_u64);
  b.max_context_bytes = either(o, "maxContextBytes", "max_context_bytes", json::as_u64);
  if (b == Budget{}) return std::nullopt;
  return b;
}

std::vector<std::string> budget_overruns(const BudgetUsage& u, const Budget& b) {
  std::vector<std::string> out;
  if (b.max_ms && u.duration_ms && *u.duration_ms > *b.max_ms) out.emplace_back("durationMs");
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

