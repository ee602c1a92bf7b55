/*
 * Turns the embedded step files into a list indexed by source version, built once on the first
 * call to Steps and shared after that. ParseStep reads the version numbers from a file's first
 * line, and Steps checks them and places each step.
 */
#include "chatlane/store/sqlstore/upgrades/upgrades.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "kit/format.h"

namespace chatlane::sqlstore::upgrades {

kit::Result<Step> ParseStep(const StepFile& file) {
  static const std::regex kHeader(R"(^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$)");
  std::string_view text = file.text;
  std::string first(text.substr(0, text.find('\n')));
  std::smatch m;
  if (!std::regex_match(first, m, kHeader)) {
    return kit::Errorf("invalid header in upgrade file %s: %q", std::string(file.name), first);
  }
  Step s;
  s.to = std::stoi(m[2].str());
  s.from = m[1].matched ? std::stoi(m[1].str()) : s.to - 1;
  s.compat = m[3].matched ? std::stoi(m[3].str()) : s.to;
  s.description = m[4].str();
  s.name = std::string(file.name);
  // A view, not a copy: the file's text must outlive the step. The header is an SQL comment, so
  // the whole text can run.
  s.sql = text;
  return s;
}

const std::vector<Step>& Steps() {
  static const std::vector<Step> kSteps = [] {
    std::vector<Step> list;
    for (const auto& f : StepFiles()) {
      auto s = ParseStep(f);
      // Requiring to > from makes each step advance, so the upgrade loop ends.
      if (!s.ok() || s->from < 0 || s->to <= s->from) {
        // The step files are part of the program; a broken one is a build fault.
        std::fprintf(stderr, "fatal: bad schema step %.*s\n", static_cast<int>(f.name.size()), f.name.data());
        std::abort();
      }
      if (static_cast<size_t>(s->from) >= list.size()) list.resize(static_cast<size_t>(s->from) + 1);
      list[static_cast<size_t>(s->from)] = *s;
    }
    int latest = 0;
    for (const auto& s : list) latest = std::max(latest, s.to);
    // Sources lie below their targets, so this drops no step: target 16 gives slots 0 to 15.
    list.resize(static_cast<size_t>(latest));
    return list;
  }();
  return kSteps;
}

}  // namespace chatlane::sqlstore::upgrades
