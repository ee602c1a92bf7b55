// A whole run of events against its decision lines, byte for byte: one line
// of lifecycle_decisions.jsonl per event ("-" where no decision comes back),
// then the summary. The run has worker version 1.4.0, a run budget of
// {"maxMs":60000} and budget enforcement.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/summary.h"

namespace vigil::engine {
namespace {

std::vector<std::string> lines_of(const std::string& name) {
  std::ifstream in(std::string(VIGIL_ENGINE_TESTDATA) + "/" + name);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Replay, DecisionLines) {
  const auto events = lines_of("lifecycle_events.jsonl");
  const auto decisions = lines_of("lifecycle_decisions.jsonl");
  const auto summary = lines_of("lifecycle_summary.json");
  ASSERT_EQ(events.size(), decisions.size());
  ASSERT_EQ(summary.size(), 1u);

  EpisodeTracker t = new_tracker();
  t.worker_version = "1.4.0";
  t.budget = Budget{.max_ms = 60000};
  t.enforce_budget = true;
  for (size_t i = 0; i < events.size(); ++i) {
    auto event = json::parse(events[i]);
    ASSERT_TRUE(event.ok()) << event.error().text();
    auto d = apply_event(t, *event);
    EXPECT_EQ(d ? d->text() : std::string("-"), decisions[i]) << "event line " << i + 1;
  }
  EXPECT_EQ(json::write(build_summary(t)), summary[0]);
}

}  // namespace
}  // namespace vigil::engine
