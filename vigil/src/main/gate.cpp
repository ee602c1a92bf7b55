/*
 * Decides whether a plan of work units may run in parallel. read_plan turns JSON into a GatePlan
 * and stops at the first malformed value. check_plan then goes on through all its checks and
 * gathers every reason against the plan, so one call shows all that is wrong. decision_text prints
 * the decision as JSON. Absent members are let through by the reading step and judged by the
 * checks, which is why a missing id or check shows up as a reason and not as a read error.
 */
#include "vigil/src/main/gate.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "kit/format.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/json/json.h"
#include "vigil/src/main/struct_reader.h"

namespace vigil::cli {

namespace {

using json::Node;

kit::Result<GateUnit> read_unit(const json::Reader& r, const Node& n) {
  auto f = TRY(read_fields(r, n, "struct GateUnit", {"id", "files", "dependsOn", "check"}));
  GateUnit u;
  if (f[0]) u.id = TRY(r.string(*f[0]));
  if (f[1]) u.files = TRY(read_string_list(r, *f[1]));
  if (f[2]) u.depends_on = TRY(read_string_list(r, *f[2]));
  if (f[3]) u.check = TRY(r.string(*f[3]));
  return u;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

bool is_blank(std::string_view s) { return engine::trim_space(s).empty(); }

}  // namespace

kit::Result<std::optional<engine::Budget>> read_budget(const json::Reader& r, const Node& n) {
  // Null gives no budget at all, while {} gives a budget with no member set; check_plan looks at
  // the members to tell whether a limit exists.
  if (n.kind == Node::Kind::Null) return std::optional<engine::Budget>();
  auto f = TRY(read_fields(r, n, "struct Budget",
                           {"maxMs", "maxCostUsd", "maxCiRuns", "maxFixAttempts", "maxTokens", "maxContextBytes"}));
  // A null limit counts as absent and leaves the member at its default.
  auto present = [&](size_t i) { return f[i] != nullptr && f[i]->kind != Node::Kind::Null; };
  engine::Budget b;
  if (present(0)) b.max_ms = TRY(r.i64(*f[0]));
  if (present(1)) b.max_cost_usd = TRY(r.f64(*f[1]));
  if (present(2)) b.max_ci_runs = TRY(r.u64(*f[2]));
  if (present(3)) b.max_fix_attempts = TRY(r.u64(*f[3]));
  if (present(4)) b.max_tokens = TRY(r.u64(*f[4]));
  if (present(5)) b.max_context_bytes = TRY(r.u64(*f[5]));
  return std::optional<engine::Budget>(b);
}

kit::Result<GatePlan> read_plan(std::string_view text) {
  Node root = TRY(json::parse_tree(text));
  json::Reader r(text);
  auto f = TRY(read_fields(r, root, "struct GatePlan", {"units", "maxWorkers", "budget"}));
  GatePlan plan;
  if (f[0]) {
    // Unlike maxWorkers and budget, units may not be null: only an array is accepted when the
    // member is present.
    if (f[0]->kind != Node::Kind::Array) return r.invalid_type(*f[0], "a sequence");
    for (const Node& u : f[0]->items) plan.units.push_back(TRY(read_unit(r, u)));
  }
  if (f[1] && f[1]->kind != Node::Kind::Null) plan.max_workers = TRY(r.u64(*f[1]));
  if (f[2]) plan.budget = TRY(read_budget(r, *f[2]));
  return plan;
}

GateDecision check_plan(const GatePlan& plan) {
  GateDecision d;
  const size_t n = plan.units.size();
  if (n < 2) d.reasons.push_back("não se divide em pelo menos 2 unidades independentes");

  std::unordered_set<std::string> seen;
  for (const GateUnit& u : plan.units) {
    if (is_blank(u.id)) {
      d.reasons.push_back("unidade sem id");
    } else if (!seen.insert(u.id).second) {
      // Every repeat adds its own reason, so an id used three times is reported twice.
      d.reasons.push_back("id de unidade repetido: " + u.id);
    }
  }
  // A second pass, because seen must hold all the ids first: a unit may name one that comes later
  // in the plan. Blank ids never enter seen, so a dependency on one is reported as missing.
  for (const GateUnit& u : plan.units) {
    for (const std::string& dep : u.depends_on) {
      if (!seen.contains(dep)) d.reasons.push_back(kit::Sprintf("unidade %s depende de %s inexistente", u.id, dep));
    }
  }
  // File -> units listing it, in plan order; a file listed twice by one unit
  // counts once for it. The ordered map gives the byte order of the files.
  std::map<std::string, std::vector<std::string>> owners;
  for (size_t i = 0; i < n; ++i) {
    const GateUnit& u = plan.units[i];
    // Without this set, a file listed twice by one unit would look shared between two units.
    std::unordered_set<std::string> mine;
    for (const std::string& file : u.files) {
      if (mine.insert(file).second) owners[file].push_back(u.id);
    }
  }
  for (const auto& entry : owners) {
    if (entry.second.size() >= 2) {
      d.reasons.push_back(
          kit::Sprintf("arquivo %s aparece em mais de uma unidade: %s", entry.first, join(entry.second)));
    }
  }
  for (const GateUnit& u : plan.units) {
    // A dependency blocks approval even when its target exists. One on a missing unit therefore
    // gives two reasons, here and in the pass above.
    if (!u.depends_on.empty()) {
      d.reasons.push_back(
          kit::Sprintf("unidade %s depende de %s; isso é cadeia, não paralelismo", u.id, join(u.depends_on)));
    }
  }
  for (const GateUnit& u : plan.units) {
    if (is_blank(u.check)) d.reasons.push_back(kit::Sprintf("unidade %s não tem check que prove a conclusão", u.id));
  }
  const bool hard_budget =
      plan.budget && (plan.budget->max_ms || plan.budget->max_cost_usd || plan.budget->max_ci_runs ||
                      plan.budget->max_fix_attempts || plan.budget->max_tokens || plan.budget->max_context_bytes);
  if (!hard_budget) d.reasons.push_back("orçamento rígido não foi definido antes do run");
  // Only reasons block approval. It must be set after the last check, and the warnings added below
  // do not change it.
  d.approved = d.reasons.empty();

  // An absent or zero maxWorkers means 3.
  const uint64_t m = plan.max_workers && *plan.max_workers != 0 ? *plan.max_workers : 3;
  if (m > 3) d.warnings.push_back("acima de 3 workers exige limite maior e justificativa");
  // There are never more workers than units: maxWorkers 5 with 4 units gives 4 and the warning
  // above, and the default of 3 with 2 units gives 2. Fewer than two units give one worker. These
  // values are filled in for a refused plan too.
  d.workers = n >= 2 ? std::min<uint64_t>(m, n) : 1;
  d.pilot = n >= 2 ? 2 : 1;
  d.stop_after_failed_units = 2;
  return d;
}

std::string decision_text(const GateDecision& d) {
  json::OrderedValue j;
  j["approved"] = d.approved;
  j["workers"] = d.workers;
  j["pilot"] = d.pilot;
  j["stopAfterFailedUnits"] = d.stop_after_failed_units;
  j["reasons"] = d.reasons;
  j["warnings"] = d.warnings;
  return json::write_pretty(j) + "\n";
}

}  // namespace vigil::cli
