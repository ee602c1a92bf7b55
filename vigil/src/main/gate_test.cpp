/*
 * Follows the plan gate from plan text to verdict. The decision table sends each plan through
 * read_plan and check_plan by way of Judge; the error table feeds read_plan texts it must refuse;
 * the layout test compares the whole text decision_text makes from one decision. The tests share
 * no state, and the expected texts are exact, so changing a word of a reason breaks them.
 */
#include "vigil/src/main/gate.h"

#include <gtest/gtest.h>

namespace vigil::cli {
namespace {

// EXPECT does not end the function, so an unreadable plan still needs a return value. The default
// decision has 0 workers, which no table row expects, so the caller's checks fail as well.
GateDecision Judge(std::string_view plan) {
  auto p = read_plan(plan);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? check_plan(*p) : GateDecision{};
}

using Texts = std::vector<std::string>;

// Plans, units and budgets may be objects or arrays in field order; the rows with five units use
// arrays, a unit being id, files, dependencies, check. The last row has an unknown member, which
// is ignored.
TEST(Gate, Decisions) {
  struct Case {
    std::string name;
    std::string plan;
    // A limit of 0 or -5 counts as a set budget; one holding only nulls refuses the plan as if
    // there were none.
    bool approved;
    // Two units with a limit of 8 give 2 workers, four without a limit give 3, and five give 2
    // under a limit of 2 but 3 under a limit of 0. Refused plans carry a count too.
    uint64_t workers;
    uint64_t pilot;
    // Compared as a list, so order and repeats count. Three units called a give the repeated-id
    // text twice, a missing dependency is named before the chain it forms, and shared files go by
    // path, src/a before src/x.
    Texts reasons;
    Texts warnings;
  } cases[] = {
      {"empty object",
       "{}",
       false,
       1,
       1,
       {"não se divide em pelo menos 2 unidades independentes", "orçamento rígido não foi definido antes do run"},
       {}},
      {"two good units",
       R"({"units":[{"id":"a","check":"t a"},{"id":"b","check":"t b"}],"budget":{"maxMs":1000}})",
       true,
       2,
       2,
       {},
       {}},
      {"maxWorkers 8",
       R"({"units":[{"id":"a","check":"t"},{"id":"b","check":"t"}],"maxWorkers":8,"budget":{"maxMs":1}})",
       true,
       2,
       2,
       {},
       {"acima de 3 workers exige limite maior e justificativa"}},
      {"five units, maxWorkers 0",
       R"({"units":[["a",[],[],"t"],["b",[],[],"t"],["c",[],[],"t"],["d",[],[],"t"],["e",[],[],"t"]],"maxWorkers":0,"budget":[1]})",
       true,
       3,
       2,
       {},
       {}},
      {"five units, maxWorkers 2",
       R"([[["a",[],[],"t"],["b",[],[],"t"],["c",[],[],"t"],["d",[],[],"t"],["e",[],[],"t"]],2,{"maxTokens":5}])",
       true,
       2,
       2,
       {},
       {}},
      {"blank id and a dependency on it",
       R"({"units":[{"id":"  ","check":"t"},{"id":"b","dependsOn":["  "],"check":"t"}],"budget":{"maxMs":1}})",
       false,
       2,
       2,
       {"unidade sem id", "unidade b depende de    inexistente",
        "unidade b depende de   ; isso é cadeia, não paralelismo"},
       {}},
      {"chain on an existing unit",
       R"({"units":[{"id":"a","check":"t"},{"id":"b","dependsOn":["a"],"check":"t"}],"budget":{"maxMs":1}})",
       false,
       2,
       2,
       {"unidade b depende de a; isso é cadeia, não paralelismo"},
       {}},
      {"missing dependency",
       R"({"units":[{"id":"a","check":"t"},{"id":"b","dependsOn":["x","a"],"check":"t"}],"budget":{"maxMs":1}})",
       false,
       2,
       2,
       {"unidade b depende de x inexistente", "unidade b depende de x, a; isso é cadeia, não paralelismo"},
       {}},
      {"shared files in byte order",
       R"({"units":[{"id":"a","files":["src/x"],"check":"t"},{"id":"b","files":["src/x"],"check":"t"},
                    {"id":"c","files":["src/a"],"check":"t"},{"id":"d","files":["src/a","src/a"],"check":"t"}],
           "budget":{"maxMs":1}})",
       false,
       3,
       2,
       {"arquivo src/a aparece em mais de uma unidade: c, d", "arquivo src/x aparece em mais de uma unidade: a, b"},
       {}},
      {"one unit lists a file twice",
       R"({"units":[{"id":"a","files":["f","f"],"check":"t"},{"id":"b","check":"t"}],"budget":{"maxMs":1}})",
       true,
       2,
       2,
       {},
       {}},
      {"repeated ids and missing checks",
       R"({"units":[{"id":"a"},{"id":"a","check":" "},{"id":"a","check":"t"}],"budget":{"maxCiRuns":0}})",
       false,
       3,
       2,
       {"id de unidade repetido: a", "id de unidade repetido: a", "unidade a não tem check que prove a conclusão",
        "unidade a não tem check que prove a conclusão"},
       {}},
      {"budget of nulls",
       R"({"units":[{"id":"a","check":"t"},{"id":"b","check":"t"}],"budget":{"maxMs":null,"maxTokens":null}})",
       false,
       2,
       2,
       {"orçamento rígido não foi definido antes do run"},
       {}},
      {"negative limit counts as set",
       R"({"units":[{"id":"a","check":"t"},{"id":"b","check":"t"}],"budget":{"maxMs":-5},"note":[1,{"x":2}]})",
       true,
       2,
       2,
       {},
       {}},
  };
  for (const auto& c : cases) {
    GateDecision d = Judge(c.plan);
    EXPECT_EQ(d.approved, c.approved) << c.name;
    EXPECT_EQ(d.workers, c.workers) << c.name;
    EXPECT_EQ(d.pilot, c.pilot) << c.name;
    EXPECT_EQ(d.stop_after_failed_units, 2u) << c.name;
    EXPECT_EQ(d.reasons, c.reasons) << c.name;
    EXPECT_EQ(d.warnings, c.warnings) << c.name;
  }
}

TEST(Gate, PlanErrors) {
  struct Case {
    std::string plan;
    std::string error;
  } cases[] = {
      {R"({"maxWorkers":1,"maxWorkers":2})", "duplicate field `maxWorkers`"},
      {R"({"maxWorkers":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxWorkers":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"units":null})", "invalid type: null, expected a sequence"},
      {R"({"units":[{"id":null}]})", "invalid type: null, expected a string"},
      {R"({"units":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"budget":{"maxCiRuns":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"budget":"x"})", "invalid type: string \"x\", expected struct Budget"},
      {R"([[],null,null,4])", "invalid length 4, expected struct GatePlan with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct GatePlan"},
  };
  for (const auto& c : cases) {
    auto p = read_plan(c.plan);
    // ASSERT leaves the test here, because the lines below read an error that a successful result
    // does not have.
    ASSERT_FALSE(p.ok()) << c.plan;
    // The reader's position follows the message; its exact column is the
    // reader's own business.
    const std::string& text = p.error().text();
    // Without a position, find gives npos and substr the whole text, which could still match; the
    // next check catches that.
    EXPECT_EQ(text.substr(0, text.find(" at line 1 column ")), c.error) << c.plan;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
  // For these two only the refusal matters, not the message: text after a complete value, and 200
  // nested arrays.
  EXPECT_FALSE(read_plan("{} x").ok());
  EXPECT_FALSE(read_plan(std::string(200, '[') + std::string(200, ']')).ok());
}

TEST(Gate, DecisionLayout) {
  GateDecision d = Judge("{}");
  // The empty plan shows both list forms: one item per line when filled, and [] on the member's
  // own line when empty.
  EXPECT_EQ(decision_text(d),
            "{\n"
            "  \"approved\": false,\n"
            "  \"workers\": 1,\n"
            "  \"pilot\": 1,\n"
            "  \"stopAfterFailedUnits\": 2,\n"
            "  \"reasons\": [\n"
            "    \"não se divide em pelo menos 2 unidades independentes\",\n"
            "    \"orçamento rígido não foi definido antes do run\"\n"
            "  ],\n"
            "  \"warnings\": []\n"
            "}\n");
}

}  // namespace
}  // namespace vigil::cli
