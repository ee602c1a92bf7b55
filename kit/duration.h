// Duration: a signed span of time in nanoseconds, printed the way the
// system's texts expect ("1h0m0s", "1.5s", "250ms", "0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// Holds one signed 64-bit count of nanoseconds, which spans about 292 years either way. The
// operators work on that count directly, so their results must stay within that range.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  // Being implicit, this lets a std::chrono value be passed where a Duration is taken:
  // std::chrono::milliseconds(250) is stored as 250000000. Periods finer than a nanosecond are
  // truncated toward zero.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit from chrono
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  // Integer division drops the remainder toward zero: 1999 ns gives 1 and -1999 ns gives -1.
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  // "1h0m0s", "1.5s", "250ms", "1µs", "0s", "-2m3.5s".
  std::string String() const;
  static constexpr std::string_view kTypeName = "time.Duration";

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  // Counts how many whole times `o` fits, truncated toward zero: 90 seconds over kMinute gives 1.
  // `o` must not be zero.
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
// The LL suffix makes the product 64-bit; 60 * 1000000000 does not fit a 32-bit int.
inline constexpr Duration kMinute{60LL * 1000000000};
inline constexpr Duration kHour{3600LL * 1000000000};

}  // namespace kit
