/*
 * Converts the timestamp and timing parts of task events into integers. A timestamp is cut at
 * fixed positions, each piece is read as a small decimal, and the date, time of day and zone
 * offset are combined into one millisecond count. Text that does not fit the form gives an absent
 * result, not an error. Timings are read field by field, so one unusable value does not discard
 * the others.
 */
#include "vigil/src/engine/timestamps.h"

#include <limits>

namespace vigil::engine {

namespace {

// An optional sign, then ASCII digits only; a lone sign fails.
std::optional<int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');  // at most four digits: no overflow
  }
  return negative ? -v : v;
}

// Up to three leading ASCII digits.
std::string_view read_fraction_digits(std::string_view s) {
  // Digits past the third stay in the rest of the text, where the zone check rejects them:
  // ".123456Z" leaves "456Z", which is no zone.
  size_t n = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

}  // namespace

// The leading sign covers hours and minutes together: "+03:00" gives 180 and "-02:30" gives -150.
// The length is tested first, so the indexed characters exist.
std::optional<int64_t> parse_zone_offset(std::string_view z) {
  if (z == "Z") return 0;
  if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':') return std::nullopt;
  auto h = signed_decimal(z.substr(1, 2));
  auto m = signed_decimal(z.substr(4, 2));
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  const int64_t minutes = *h * 60 + *m;
  return z[0] == '-' ? -minutes : minutes;
}

// Years are counted from March, which puts the leap day at the end of the year; January and
// February therefore belong to the year before. For 2000-03-01, era is 5 and yoe 0, so 5 * 146097
// + 1 - 719469 = 11017. Month 13 maps to the same day offset as January but keeps its year, which
// lands it in the next one.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  if (m < 3) y -= 1;
  // Division truncates toward zero, so negative years are shifted first to round down; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (((m + 9) % 12) * 153 + 2) / 5 + d - 719469;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view t) {
  // Twenty bytes is the shortest form, 19 for date and time plus "Z"; the fixed positions read
  // below depend on this check.
  if (t.size() < 20 || t[4] != '-' || t[10] != 'T') return std::nullopt;
  auto year = signed_decimal(t.substr(0, 4));
  if (!year) return std::nullopt;
  auto month = signed_decimal(t.substr(5, 2));
  if (!month) return std::nullopt;
  auto day = signed_decimal(t.substr(8, 2));
  if (!day) return std::nullopt;
  auto hour = signed_decimal(t.substr(11, 2));
  if (!hour) return std::nullopt;
  auto minute = signed_decimal(t.substr(14, 2));
  if (!minute) return std::nullopt;
  auto second = signed_decimal(t.substr(17, 2));
  if (!second) return std::nullopt;
  int64_t ms = 0;
  std::string_view zone = t.substr(19);
  if (t[19] == '.') {
    std::string_view digits = read_fraction_digits(t.substr(20));
    if (digits.empty()) return std::nullopt;
    // Missing digits count as zeros on the right: ".5" is 500 ms and ".05" is 50 ms.
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    zone = t.substr(20 + digits.size());
  }
  auto offset = parse_zone_offset(zone);
  if (!offset) return std::nullopt;
  // The offset is subtracted to reach UTC: 13:00 at +03:00 is 0 - 180 minutes past 13:00, that is
  // 10:00.
  return days_from_civil(*year, *month, *day) * 86'400'000 + *hour * 3'600'000 + (*minute - *offset) * 60'000 +
         *second * 1'000 + ms;
}

PhaseTimings read_phase_timings(json::View timing) {
  PhaseTimings t;
  if (!timing.is_object()) return t;
  // The indexes into m below follow this order, so a key added or moved here must be matched
  // there.
  static constexpr std::string_view kKeys[] = {"queueWaitMs", "queueMs",  "promptBuildMs", "providerMs", "toolMs",
                                               "ciWaitMs",    "verifyMs", "approvalMs",    "otherMs"};
  const auto m = timing.members_of(kKeys);
  t.queue_ms = m[0].i64();
  // queueMs is a fallback, used when queueWaitMs is missing or does not read as an integer.
  if (!t.queue_ms) t.queue_ms = m[1].i64();
  t.prompt_build_ms = m[2].i64();
  t.provider_ms = m[3].i64();
  t.tool_ms = m[4].i64();
  t.ci_wait_ms = m[5].i64();
  t.verify_ms = m[6].i64();
  t.approval_ms = m[7].i64();
  t.other_ms = m[8].i64();
  return t;
}

int64_t timings_sum(const PhaseTimings& t) {
  int64_t sum = 0;
  for (const auto& f : {t.queue_ms, t.prompt_build_ms, t.provider_ms, t.tool_ms, t.ci_wait_ms, t.verify_ms,
                        t.approval_ms, t.other_ms}) {
    if (!f) continue;
    int64_t next;
    // Overflow needs both addends to have the same sign, so the sign of *f tells which limit was
    // passed. Later fields are still added to the limit, so a negative one after it lowers the sum
    // again.
    if (__builtin_add_overflow(sum, *f, &next)) {
      next = *f > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    sum = next;
  }
  return sum;
}

}  // namespace vigil::engine
