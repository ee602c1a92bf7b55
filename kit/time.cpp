/*
 * Converts between instants, calendar dates and RFC 3339 text. An instant is held as whole seconds
 * since year 1 plus nanoseconds in [0, 1e9), and the arithmetic restores that range after each
 * step, so comparing seconds and then nanoseconds is enough. Formatting goes through ToCivil,
 * which applies the offset and leaves the date to CivilFromDays; parsing takes the reverse path
 * through DaysFromCivil. The offset affects only how an instant is shown.
 */
#include "kit/time.h"

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kit {

namespace {

constexpr int64_t kUnixToInternal = 62135596800;  // seconds from year 1 to 1970
constexpr int64_t kNanosPerSec = 1000000000;

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero, but times before an epoch need rounding down: -1 / 1000 is 0,
  // while FloorDiv(-1, 1000) is -1.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end, so January and February
  // belong to the year before. For 2000-03-01, era is 5 and yoe, doy and doe are 0, giving 5 *
  // 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The formula yields the days before each month:
  // for February (153 * 11 + 2) / 5 = 337.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of a 400-year era, doe =
  // 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string ZoneSuffix(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that both remainders are positive: -10800 gives "-03:00".
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Moves whole seconds out of nsec, also when it is negative: Unix(0, -1) becomes second -1 with
  // 999999999 nanoseconds.
  sec += FloorDiv(nsec, kNanosPerSec);
  nsec -= FloorDiv(nsec, kNanosPerSec) * kNanosPerSec;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }
Time Time::UnixMicro(int64_t us) { return Unix(FloorDiv(us, 1000000), (us - FloorDiv(us, 1000000) * 1000000) * 1000); }

Time Time::SystemNow() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Unix(0, ns);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
// Because nsec_ is never negative, this rounds down before 1970 as well: second -1 with 999000000
// nanoseconds gives -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
int64_t Time::UnixMicro() const { return Unix() * 1000000 + nsec_ / 1000; }
int64_t Time::UnixNano() const { return Unix() * kNanosPerSec + nsec_; }

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = d.Nanoseconds();
  t.sec_ += ns / kNanosPerSec;
  // The remainder has the sign of ns and is smaller than a second, so one carry either way is
  // enough. Adding -200 ms to 0.1 s gives -100000000, which becomes one second less and 900000000.
  int64_t n = t.nsec_ + ns % kNanosPerSec;
  if (n >= kNanosPerSec) {
    t.sec_++;
    n -= kNanosPerSec;
  } else if (n < 0) {
    t.sec_--;
    n += kNanosPerSec;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(Time o) const {
  // Saturates at the longest durations, as for the zero time against now.
  int64_t ns;
  if (__builtin_mul_overflow(sec_ - o.sec_, kNanosPerSec, &ns) || __builtin_add_overflow(ns, nsec_ - o.nsec_, &ns)) {
    // Equal seconds cannot overflow, so comparing sec_ alone gives the direction.
    return Duration(sec_ > o.sec_ ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min());
  }
  return Duration(ns);
}

int Time::Compare(Time o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time Time::Truncate(Duration unit) const {
  if (unit.Nanoseconds() <= 0) return *this;
  Time t = *this;
  int64_t u = unit.Nanoseconds();
  if (u % kNanosPerSec == 0) {
    int64_t us = u / kNanosPerSec;
    // Counted from year 1 in UTC, so a unit of one day lands on midnight UTC whatever offset_ is.
    t.sec_ -= t.sec_ % us;
    t.nsec_ = 0;
  } else if (kNanosPerSec % u == 0) {
    t.nsec_ -= static_cast<int32_t>(t.nsec_ % u);
  }
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  time_t secs = static_cast<time_t>(Unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The zone's offset at this very instant, so summer and winter times can differ.
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ - kUnixToInternal + offset_;
  // Rounding down keeps rem in [0, 86400): one second before 1970 is day -1, 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string Time::RFC3339() const {
  Civil c = ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     ZoneSuffix(offset_));
}

std::string Time::RFC3339Nano() const {
  Civil c = ToCivil();
  std::string frac;
  if (nsec_ != 0) {
    frac = fmt::format(".{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     frac, ZoneSuffix(offset_));
}

std::string Time::LogStamp() const {
  Civil c = ToCivil();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return NewError("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  auto digits = [&](size_t pos, size_t n, int64_t* out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length is checked before any fixed position is indexed: 19 characters of date and time and
  // at least one for the zone.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' || !digits(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' ||
      !digits(17, 2, &se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays, so this order matters. February is allowed 29
  // days there, and the leap test then narrows it.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts hundreds of millions, so ".5" gives 500000000. From the tenth digit
      // on, scale is 0, and the length check below refuses the text.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start || pos - start > 9) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int64_t oh, om;
    if (!digits(pos + 1, 2, &oh) || !digits(pos + 4, 2, &om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus offset is UTC: 12:30:45+02:00 is 10:30:45Z. In(offset) then keeps the zone
  // for display.
  int64_t unix_sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Unix(unix_sec, nsec).In(offset);
}

}  // namespace kit
