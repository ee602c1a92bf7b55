/*
 * Pins down which timestamp texts are accepted and the exact values they give, then the day
 * arithmetic, the reading of timings and their sum. Most checks compare a literal input with a
 * literal result, so a change in leniency shows up as a failing row.
 */
#include "vigil/src/engine/timestamps.h"

#include <gtest/gtest.h>

namespace vigil::engine {
namespace {

// Accepted rows come first, including odd separators at the unexamined positions, month 13 and a
// time before 1970, which is negative. The rejected rows follow: too many fraction digits, a
// missing or malformed zone, wrong separators at the examined positions, and "+-" as a month,
// where no digit follows the sign.
TEST(Timestamps, Parse) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T10:00:05.250Z", 1767261605250},
      {"2026-01-01T13:00:05.25+03:00", 1767261605250},
      {"2026-01-01T10:00:05Z", 1767261605000},
      {"2026-01-01T10:00:05.5Z", 1767261605500},
      {"2026-01-01T10:00:05.05Z", 1767261605050},
      {"2026-01-01T07:30:05-02:30", 1767261605000},
      {"2026-01/01T10.00.05Z", 1767261605000},
      {"2026-13-01T00:00:00Z", 1798761600000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2026-01-01T10:00:05.123456Z", std::nullopt},
      {"2026-01-01T10:00:05", std::nullopt},
      {"2026-01-01 10:00:05Z", std::nullopt},
      {"2026-01-01T10:00:05.Z", std::nullopt},
      {"2026-01-01T10:00:05+0300", std::nullopt},
      {"2026-01-01T10:00:05z", std::nullopt},
      {"2026/01/01T10:00:05Z", std::nullopt},
      {"2026-01-01T10:00:05+01", std::nullopt},
      {"2026-01-01T10:00:05+01:000", std::nullopt},
      {"2026-01-01T10:00:05Zjunk", std::nullopt},
      {"2026-01-01T10:00:05+24:00", std::nullopt},
      {"2026-01-01T10:00:05+01:60", std::nullopt},
      {"2026-+-01T10:00:05Z", std::nullopt},
      {"2026-01-01T1\xc3\xa9:00:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
  // Month 13 of 2026 must be the same instant as January 2027.
  EXPECT_EQ(parse_rfc3339_ms("2027-01-01T00:00:00Z"), parse_rfc3339_ms("2026-13-01T00:00:00Z"));
}

// The rows take both sides of the epoch, a March 1 where the internal year begins, and a negative
// year that needs the rounding down of the era.
TEST(Timestamps, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(-1, 1, 1), -719893);
}

// A value that does not read as a 64-bit integer counts as absent: 7.0, the string "12", and
// 9223372036854775808, one above the maximum. In the second case that absence lets queueMs step
// in; in the first, queueWaitMs wins over it.
TEST(Timestamps, PhaseTimings) {
  auto read = [](const char* text) {
    json::Value v = json::parse(text).value();
    return read_phase_timings(&v);
  };
  PhaseTimings a = read(R"({"queueWaitMs":12,"queueMs":99,"toolMs":7.0})");
  EXPECT_EQ(a, (PhaseTimings{.queue_ms = 12}));
  EXPECT_EQ(read(R"({"queueWaitMs":"12","queueMs":99})"), (PhaseTimings{.queue_ms = 99}));
  EXPECT_EQ(read("[]"), PhaseTimings{});
  EXPECT_EQ(read(R"({"providerMs":-5,"otherMs":9223372036854775808})"), (PhaseTimings{.provider_ms = -5}));
  // Each key carries a different number, so two swapped indexes would show. The expected value is
  // filled by position and depends on the declaration order of the PhaseTimings fields.
  EXPECT_EQ(read(R"({"promptBuildMs":1,"providerMs":2,"toolMs":3,"ciWaitMs":4,"verifyMs":5,)"
                 R"("approvalMs":6,"otherMs":7})"),
            (PhaseTimings{{}, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read_phase_timings(nullptr), PhaseTimings{});
}

// One step past either limit must stay at that limit and not wrap to the opposite sign.
TEST(Timestamps, SumSaturates) {
  EXPECT_EQ(timings_sum(PhaseTimings{}), 0);
  EXPECT_EQ(timings_sum(PhaseTimings{.provider_ms = 700, .tool_ms = 300}), 1000);
  EXPECT_EQ(timings_sum(PhaseTimings{.queue_ms = INT64_MAX, .provider_ms = 1}), INT64_MAX);
  EXPECT_EQ(timings_sum(PhaseTimings{.queue_ms = INT64_MIN, .provider_ms = -1}), INT64_MIN);
}

}  // namespace
}  // namespace vigil::engine
