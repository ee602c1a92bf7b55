/*
 * Parses a cases text and a baseline, compares them case by case and renders the outcome as JSON.
 * The two loaders return plain values or the first error. compare_cases looks up each case's id in
 * the baseline, picks one label and derives the counts, lists and worst areas from it, and
 * report_text prints that result. The walk follows the cases, so a baseline entry with no matching
 * case leaves no mark on the report.
 */
#include "vigil/src/main/eval.h"

#include <algorithm>
#include <unordered_map>

#include "kit/format.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/json/json.h"
#include "vigil/src/json/tree.h"
#include "vigil/src/main/struct_reader.h"

namespace vigil::cli {

namespace {

// The order here is the order of the counts in the report. A label left out would get no entry
// from new_label_counts, and compare_cases would then drop its count silently.
constexpr EvalLabel kLabels[] = {EvalLabel::Incomplete, EvalLabel::Same,     EvalLabel::Regressed, EvalLabel::Slipped,
                                 EvalLabel::Fixed,      EvalLabel::Improved, EvalLabel::Flaky};

kit::Result<EvalCase> read_case(std::string_view line) {
  json::Node root = TRY(json::parse_tree(line));
  json::Reader r(line);
  auto f = TRY(read_fields(r, root, "struct EvalCase", {"id", "area", "runs"}));
  if (!f[0]) {
    // A case may be an object or an array read by position, so a missing id is reported in two
    // ways: a missing field for {} and a length of 0 for [].
    if (root.kind == json::Node::Kind::Object) return r.missing_field(root, "id");
    return r.at(root.end, "invalid length 0, expected struct EvalCase with 3 elements");
  }
  EvalCase c;
  c.id = TRY(r.string(*f[0]));
  if (f[1]) c.area = TRY(r.string(*f[1]));
  if (f[2]) c.runs = TRY(read_bool_list(r, *f[2]));
  return c;
}

uint64_t passes(const std::vector<bool>& runs) {
  return static_cast<uint64_t>(std::count(runs.begin(), runs.end(), true));
}

}  // namespace

std::string_view label_text(EvalLabel l) {
  switch (l) {
    case EvalLabel::Incomplete:
      return "incomplete";
    case EvalLabel::Same:
      return "same";
    case EvalLabel::Regressed:
      return "regressed";
    case EvalLabel::Slipped:
      return "slipped";
    case EvalLabel::Fixed:
      return "fixed";
    case EvalLabel::Improved:
      return "improved";
    case EvalLabel::Flaky:
      return "flaky";
  }
  return "";
}

kit::Result<std::vector<EvalCase>> load_cases(std::string_view text) {
  std::vector<EvalCase> cases;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line need not end in LF: find then gives npos, substr takes the whole rest and text
    // becomes empty, which ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = engine::trim_space(line);
    if (line.empty()) continue;
    auto c = read_case(line);
    if (!c.ok()) return kit::Errorf("linha %d: caso inválido: %s", number, c.error().text());
    cases.push_back(std::move(*c));
  }
  return cases;
}

kit::Result<Baseline> load_baseline(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return kit::Errorf("baseline inválido: %s", parsed.error().text());
  const json::Value& root = *parsed;
  if (!root.is_object()) return kit::NewError("baseline deve ser um objeto de casos");
  const json::Value* map = &root;
  // Two layouts are accepted: the case map itself, or an object whose "cases" member is that map.
  // With the wrapper, its other members are not looked at.
  if (const json::Value* inner = json::as_object(json::member(root, "cases"))) map = inner;
  Baseline out;
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (!it->is_array()) {
      return kit::Errorf("baseline do caso '%s' deve ser uma lista de booleanos", it.key());
    }
    std::vector<bool> runs;
    for (const json::Value& v : *it) {
      if (!v.is_boolean()) return kit::Errorf("baseline do caso '%s' deve conter apenas booleanos", it.key());
      runs.push_back(v.get<bool>());
    }
    out.emplace(it.key(), std::move(runs));
  }
  return out;
}

std::vector<std::pair<EvalLabel, uint64_t>> new_label_counts() {
  std::vector<std::pair<EvalLabel, uint64_t>> counts;
  for (EvalLabel l : kLabels) counts.emplace_back(l, 0);
  return counts;
}

EvalReport compare_cases(const std::vector<EvalCase>& cases, const Baseline& baseline) {
  EvalReport rep;
  rep.counts = new_label_counts();
  std::unordered_map<std::string, uint64_t> tally;
  static const std::vector<bool> kNone;
  for (const EvalCase& c : cases) {
    auto found = baseline.find(c.id);
    const std::vector<bool>& b_runs = found == baseline.end() ? kNone : found->second;
    const uint64_t nb = b_runs.size(), nc = c.runs.size();
    const uint64_t b = passes(b_runs), cur = passes(c.runs);
    EvalLabel label;
    // Mixed current runs settle the label first, so a flaky case needs no baseline. Past this
    // branch cur is either 0 or nc.
    if (cur > 0 && cur < nc) {
      label = EvalLabel::Flaky;
    } else if (nb < 3 || nc < 3) {
      label = EvalLabel::Incomplete;
    } else if (cur + 2 <= b) {
      // Adding to cur avoids the unsigned wrap of b - cur when cur is larger. The number of runs
      // plays no part: 5 baseline passes against 3 of 3 now is regressed, since 3 + 2 <= 5.
      label = EvalLabel::Regressed;
    } else if (cur + 1 == b) {
      label = EvalLabel::Slipped;
    } else if (b <= 1 && cur == 3) {
      // Needs exactly three passes: 1 before and 3 now is fixed, while 0 before and 4 now falls
      // through to improved.
      label = EvalLabel::Fixed;
    } else if (cur > b) {
      label = EvalLabel::Improved;
    } else {
      label = EvalLabel::Same;
    }
    rep.cases.push_back({c.id, c.area, label, b, cur, nc, nb});
    for (auto& entry : rep.counts) {
      if (entry.first == label) ++entry.second;
    }
    if (label == EvalLabel::Regressed) rep.regressions.push_back(c.id);
    if (label == EvalLabel::Regressed || label == EvalLabel::Slipped) ++tally[c.area];
    if (label == EvalLabel::Flaky) rep.flaky.push_back(c.id);
  }
  std::vector<std::pair<std::string, uint64_t>> areas(tally.begin(), tally.end());
  // An unordered_map has no fixed iteration order, so ties are broken by area name to keep the
  // report stable.
  std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (size_t i = 0; i < areas.size() && i < 5; ++i) rep.worst_areas.push_back(areas[i].first);
  return rep;
}

std::string report_text(const EvalReport& report) {
  json::OrderedValue j;
  // Set up front so that a report with no cases prints [] and not null.
  j["cases"] = json::OrderedValue::array();
  for (const CaseResult& c : report.cases) {
    json::OrderedValue o;
    o["id"] = c.id;
    o["area"] = c.area;
    o["label"] = label_text(c.label);
    o["baselinePasses"] = c.baseline_passes;
    o["currentPasses"] = c.current_passes;
    o["currentRuns"] = c.current_runs;
    o["baselineRuns"] = c.baseline_runs;
    j["cases"].push_back(std::move(o));
  }
  j["counts"] = json::OrderedValue::object();
  for (const auto& entry : report.counts) j["counts"][std::string(label_text(entry.first))] = entry.second;
  j["regressions"] = report.regressions;
  j["worstAreas"] = report.worst_areas;
  j["flaky"] = report.flaky;
  return json::write_pretty(j) + "\n";
}

}  // namespace vigil::cli
