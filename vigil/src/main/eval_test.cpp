/*
 * Checks the evaluation from input text to report text. Most cases go through load_cases and
 * load_baseline, so the parsing is exercised along with the comparison. The tables pin the label
 * boundaries and the start of each error message, and separate tests cover the ranking of areas,
 * the accepted file layouts and the exact bytes of a report.
 */
#include "vigil/src/main/eval.h"

#include <gtest/gtest.h>

namespace vigil::cli {
namespace {

// Writes the runs as a JSON array, such as [true,false], ready to be placed in a case line; no
// runs give [].
std::string Runs(const std::vector<bool>& runs) {
  std::string s = "[";
  for (size_t i = 0; i < runs.size(); ++i) s += (i ? "," : "") + std::string(runs[i] ? "true" : "false");
  return s + "]";
}

const std::vector<bool> T3 = {true, true, true}, F3 = {false, false, false};

TEST(Eval, Labels) {
  // The rows sit on the edges between labels. Three passes now are regressed against 5 before (3 +
  // 2 <= 5) but slipped against 4 (3 + 1 == 4). With 1 pass before they are fixed, with 2 only
  // improved. Two baseline runs are too few for a verdict, yet mixed current runs are flaky even
  // with no baseline at all.
  struct Case {
    std::vector<bool> baseline;
    std::vector<bool> current;
    std::string label;
  } cases[] = {
      {{}, {true, false}, "flaky"},
      {T3, {false, true, true}, "flaky"},
      {{}, T3, "incomplete"},
      {{true, true}, T3, "incomplete"},
      {F3, T3, "fixed"},
      {{false, false, false, false}, {true, true, true, true}, "improved"},
      {T3, F3, "regressed"},
      {{true, false, false}, F3, "slipped"},
      {T3, T3, "same"},
      {{true, true, true, true, true}, T3, "regressed"},
      {{true, true, true, true}, T3, "slipped"},
      {{true, false, false}, T3, "fixed"},
      {{true, true, false}, T3, "improved"},
      {F3, F3, "same"},
  };
  for (const auto& c : cases) {
    Baseline b;
    // An empty baseline in the table stands for an id that the baseline does not have, so the
    // lookup in compare_cases misses.
    if (!c.baseline.empty()) b["x"] = c.baseline;
    auto cases_in = load_cases(R"({"id":"x","runs":)" + Runs(c.current) + "}");
    ASSERT_TRUE(cases_in.ok());
    EvalReport r = compare_cases(*cases_in, b);
    ASSERT_EQ(r.cases.size(), 1u);
    EXPECT_EQ(label_text(r.cases[0].label), c.label) << Runs(c.baseline) << " -> " << Runs(c.current);
  }
}

TEST(Eval, WorstAreasAndLists) {
  // Case 7 passes fully but had 4 baseline passes, so it slipped and brings area a to 2 beside
  // case 3. Case 8 went from 1 pass to 0, also slipped, and is the single count of c.
  std::string lines;
  // Tallies: b 2, a 2, c 1 (regressed and slipped count; flaky does not).
  for (auto [id, area, runs] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"1", "b", "[false,false,false]"},
                                                                      {"2", "b", "[false,false,false]"},
                                                                      {"3", "a", "[false,false,false]"},
                                                                      {"4", "a", "[true,true,false]"},
                                                                      {"5", "c", "[true,true,false]"},
                                                                      {"6", "c", "[true,false]"},
                                                                      {"7", "a", "[true,true,true]"},
                                                                      {"8", "c", "[false,false,false]"}}) {
    lines += R"({"id":")" + id + R"(","area":")" + area + R"(","runs":)" + runs + "}\n";
  }
  auto cases = load_cases(lines);
  ASSERT_TRUE(cases.ok()) << cases.error().text();
  auto base = load_baseline(R"({"1":[true,true,true],"2":[true,true,true],"3":[true,true,true],
                               "4":[true,true,true],"5":[true,true,true],"7":[true,true,true,true],
                               "8":[true,false,false]})");
  ASSERT_TRUE(base.ok());
  EvalReport r = compare_cases(*cases, *base);
  // Only a loss of two or more passes is listed, so the slipped cases 7 and 8 are absent here
  // although they count for their areas.
  EXPECT_EQ(r.regressions, (std::vector<std::string>{"1", "2", "3"}));
  // Case 6 has no baseline entry and only two runs, and is still flaky because that check comes
  // before the one on the number of runs.
  EXPECT_EQ(r.flaky, (std::vector<std::string>{"4", "5", "6"}));
  // Areas a and b tie at 2, so the name decides and a comes first.
  EXPECT_EQ(r.worst_areas, (std::vector<std::string>{"a", "b", "c"}));

  std::string six;
  // Six areas with one regression each, fed in reverse name order. The tie is sorted by name and
  // the cut at five drops f.
  for (char area : std::string("fedcba"))
    six += std::string(R"({"id":"i)") + area + R"(","area":")" + area +
           R"(","runs":[false,false,false]})"
           "\n";
  auto b6 = load_baseline(R"({"cases":{"ia":[true,true,true],"ib":[true,true,true],"ic":[true,true,true],
      "id":[true,true,true],"ie":[true,true,true],"if":[true,true,true]}})");
  ASSERT_TRUE(b6.ok());
  EvalReport r6 = compare_cases(*load_cases(six), *b6);
  EXPECT_EQ(r6.worst_areas, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(Eval, CasesFile) {
  // Lines that hold only blanks give an empty list, not an error.
  auto blank = load_cases("\n  \r\n\t\n");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());

  // A case can also be an array read by position as id, area, runs, and trailing elements may be
  // left out. The input mixes a CRLF line with a last line that has no line end.
  auto arr = load_cases("[\"x\"]\r\n[\"y\",\"area\",[true]]");
  ASSERT_TRUE(arr.ok());
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_EQ((*arr)[1].area, "area");

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"id\":\"a\"}\n\n{", "linha 3: caso inválido: "},
      {"{\"area\":\"x\"}", "linha 1: caso inválido: missing field `id` at line 1 column "},
      {"{\"id\":\"a\",\"id\":\"b\"}", "linha 1: caso inválido: duplicate field `id` at line 1 column "},
      {"{\"id\":\"a\",\"runs\":[1]}",
       "linha 1: caso inválido: invalid type: integer `1`, expected a boolean at line 1 column "},
      {"{\"id\":\"a\",\"runs\":null}",
       "linha 1: caso inválido: invalid type: null, expected a sequence at line 1 column "},
      {"[]", "linha 1: caso inválido: invalid length 0, expected struct EvalCase with 3 elements at line 1 column "},
      {"5", "linha 1: caso inválido: invalid type: integer `5`, expected struct EvalCase at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = load_cases(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

TEST(Eval, BaselineFile) {
  auto nested = load_baseline(R"({"cases":{"a":[true]}})");
  auto flat = load_baseline(R"({"a":[true]})");
  ASSERT_TRUE(nested.ok() && flat.ok());
  EXPECT_EQ(*nested, *flat);
  // A "cases" member that is not an object is an ordinary case.
  auto plain = load_baseline(R"({"cases":[false],"a":[true]})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 2u);
  // With a repeated key the later value wins and no error is raised.
  auto later = load_baseline(R"({"a":[true],"a":[false]})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->at("a"), std::vector<bool>{false});

  // The map is walked in key order, not text order: the first bad entry in the second row's text
  // is b, but a is reported. In the third row a is valid, so b is reached.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "baseline deve ser um objeto de casos"},
      {R"({"b":[1],"a":[true,2]})", "baseline do caso 'a' deve conter apenas booleanos"},
      {R"({"b":{},"a":[true]})", "baseline do caso 'b' deve ser uma lista de booleanos"},
      {"{", "baseline inválido: "},
  };
  for (const auto& c : cases) {
    auto r = load_baseline(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

TEST(Eval, ReportLayout) {
  // The id holds a quote that must be escaped again on output, while the non-ASCII area must come
  // out as it is. The baseline is empty, so three passes still give incomplete.
  auto cases = load_cases("{\"id\":\"q\\\"1\",\"area\":\"ç\",\"runs\":[true,true,true]}");
  ASSERT_TRUE(cases.ok());
  EvalReport r = compare_cases(*cases, {});
  EXPECT_EQ(report_text(r),
            "{\n"
            "  \"cases\": [\n"
            "    {\n"
            "      \"id\": \"q\\\"1\",\n"
            "      \"area\": \"ç\",\n"
            "      \"label\": \"incomplete\",\n"
            "      \"baselinePasses\": 0,\n"
            "      \"currentPasses\": 3,\n"
            "      \"currentRuns\": 3,\n"
            "      \"baselineRuns\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"incomplete\": 1,\n"
            "    \"same\": 0,\n"
            "    \"regressed\": 0,\n"
            "    \"slipped\": 0,\n"
            "    \"fixed\": 0,\n"
            "    \"improved\": 0,\n"
            "    \"flaky\": 0\n"
            "  },\n"
            "  \"regressions\": [],\n"
            "  \"worstAreas\": [],\n"
            "  \"flaky\": []\n"
            "}\n");
  // The 17 characters end just after the line of the empty cases list, which shows that it is
  // written as [] and not as null.
  EXPECT_EQ(report_text(compare_cases({}, {})).substr(0, 17), "{\n  \"cases\": [],\n");
}

}  // namespace
}  // namespace vigil::cli
