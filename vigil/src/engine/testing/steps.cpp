/*
 * Builds event texts and drives a tracker through a table of steps. Each step's text is parsed and
 * applied to the same tracker, so a step sees the state its predecessors left, and the decision is
 * then compared in the way the step's expect string selects.
 */
#include "vigil/src/engine/testing/steps.h"

#include <gtest/gtest.h>

#include "vigil/src/engine/apply.h"

namespace vigil::engine::testing {

// The fixed members are assigned after the parsed ones, so id, phase and the inner task win over
// members of the same name in `nested` or `task`.
std::string task_event(const std::string& phase, const std::string& id, const std::string& task,
                       const std::string& nested, const std::string& at) {
  json::Value n = json::parse(nested).value();
  n["id"] = id;
  json::Value t = json::parse(task).value();
  t["phase"] = phase;
  t["task"] = n;
  json::Value e = json::Value::object();
  e["type"] = "task";
  e["at"] = at;
  e["task"] = t;
  return json::write(e);
}

json::Value decision_value(const Decision& d) { return json::parse(d.text()).value(); }

// A failed ASSERT leaves this function and skips the remaining steps, but the calling test goes
// on.
void run_steps(EpisodeTracker& tracker, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.event);
    auto event = json::parse(s.event);
    ASSERT_TRUE(event.ok()) << event.error().text();
    auto d = apply_event(tracker, *event);
    if (s.expect.empty()) {
      // The message is evaluated only when the check fails, so d->text() is not reached on an
      // absent decision.
      EXPECT_FALSE(d.has_value()) << d->text();
      continue;
    }
    ASSERT_TRUE(d.has_value());
    const std::string text = d->text();
    if (s.expect[0] == '=') {
      EXPECT_EQ(text, s.expect.substr(1));
      continue;
    }
    const json::Value got_all = decision_value(*d);
    json::Value want = json::parse(s.expect).value();
    // An expect of "{}" has no members to compare and so checks just that a decision came back.
    for (auto it = want.begin(); it != want.end(); ++it) {
      const json::Value* got = json::member(got_all, it.key());
      ASSERT_NE(got, nullptr) << "missing key " << it.key() << " in " << text;
      // Values are compared as written JSON, so a nested object has to match whole, not just in
      // the members listed.
      EXPECT_EQ(json::write(*got), json::write(it.value())) << "key " << it.key() << " of " << text;
    }
  }
}

}  // namespace vigil::engine::testing
