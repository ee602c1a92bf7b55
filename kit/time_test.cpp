/*
 * Checks Time against known instants: the zero value, text output and parsing, and arithmetic
 * across second boundaries. Several cases sit just before 1970 or at a leap day, where rounding
 * toward zero or a wrong year length would show.
 */
#include "kit/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace kit {
namespace {

TEST(Time, ZeroIsYearOneNotTheEpoch) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(0).RFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
}

TEST(Time, TextFormsAndOffsets) {
  Time t = Time::Unix(1700000000, 120000000);
  EXPECT_EQ(t.RFC3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(t.RFC3339Nano(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(t.In(-3 * 3600).RFC3339(), "2023-11-14T19:13:20-03:00");
  EXPECT_EQ(t.In(-3 * 3600).LogStamp(), "2023/11/14 19:13:20");
  EXPECT_TRUE(t.In(3600).Equal(t));
  // One millisecond before the epoch must borrow from the second: it is stored as second -1 with
  // 999000000 nanoseconds.
  EXPECT_EQ(Time::UnixMilli(-1).RFC3339Nano(), "1969-12-31T23:59:59.999Z");
  // 2000 is divisible by 400 and so keeps its leap day, which is also the last day of a 400-year
  // era in CivilFromDays.
  EXPECT_EQ(Time::Unix(951782400).RFC3339(), "2000-02-29T00:00:00Z");
}

TEST(Time, ParseRFC3339) {
  auto t = Time::ParseRFC3339("2024-02-29T12:30:45.5+02:00");
  ASSERT_TRUE(t.ok()) << t.error().text();
  // The offset is taken off: this is 10:30:45 UTC.
  EXPECT_EQ(t->Unix(), 1709202645);
  EXPECT_EQ(t->Nanosecond(), 500000000);
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_EQ(t->RFC3339Nano(), "2024-02-29T12:30:45.5+02:00");
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T24:00:00Z", ""}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, Arithmetic) {
  Time a = Time::Unix(100, 900000000);
  // 900 ms + 200 ms carries into the next second, leaving 100 ms.
  Time b = a.Add(200 * kMillisecond);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), 200 * kMillisecond);
  // Too far apart for a duration: the longest one, either way.
  EXPECT_EQ(Time::Unix(1700000000).Sub(Time()).Nanoseconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time().Sub(Time::Unix(1700000000)).Nanoseconds(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a.Before(b));
  // 100.9 s less one second is 99.9 s, and Unix() drops the fraction.
  EXPECT_EQ(a.Add(-kSecond).Unix(), 99);
  EXPECT_EQ(b.UnixMilli(), 101100);
  EXPECT_EQ(a.Truncate(kSecond).UnixMilli(), 100000);
}

}  // namespace
}  // namespace kit
