// Time: an instant with the zone offset it is shown in.
//
// The zero Time is 0001-01-01T00:00:00Z and is distinct from the Unix epoch;
// IsZero tests for it. Instants compare by the moment they name, whatever
// their offsets. Values are plain and freely copyable between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/duration.h"
#include "kit/result.h"

namespace kit {

class Time {
 public:
  constexpr Time() = default;  // the zero Time

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  // The wall clock, read directly. Code that may be tested reads a Clock.
  static Time SystemNow();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC in which this instant is shown.
  int32_t Offset() const { return offset_; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time o) const { return Compare(o) < 0; }
  bool After(Time o) const { return Compare(o) > 0; }
  bool Equal(Time o) const { return Compare(o) == 0; }
  int Compare(Time o) const;
  // Drops the fractional part below `unit` (relative to the zero Time).
  Time Truncate(Duration unit) const;

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // The same instant in the machine's local zone.
  Time Local() const;

  // "2006-01-02T15:04:05Z07:00" and the same with trimmed fractional seconds.
  std::string RFC3339() const;
  std::string RFC3339Nano() const;
  // "2006/01/02 15:04:05", the form of log-line prefixes.
  std::string LogStamp() const;
  std::string String() const { return RFC3339Nano(); }
  static constexpr std::string_view kTypeName = "time.Time";

  static Result<Time> ParseRFC3339(std::string_view text);

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  // The calendar date and clock time in this Time's offset.
  Civil ToCivil() const;

 private:
  friend class FakeClock;
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// Comparison by instant.
inline bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
inline bool operator<(const Time& a, const Time& b) { return a.Before(b); }

}  // namespace kit
