// Timestamps and phase timings of task events.
//
// `parse_rfc3339_ms` reads the fixed-width timestamp form of task events
// ("2026-01-01T10:00:05.250Z", "...+03:00") into milliseconds since the Unix
// epoch. It is deliberately narrow and lenient at once: bytes 7, 13 and 16
// are not examined and field ranges are not checked (month 13 folds into the
// next year), but a zone is required and at most three fraction digits.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vigil/src/engine/records.h"
#include "vigil/src/json/view.h"

namespace vigil::engine {

std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

// Zone text "Z" or "+HH:MM"/"-HH:MM" to an offset in minutes.
std::optional<int64_t> parse_zone_offset(std::string_view text);

// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);

// The "timing" object of an event; all fields absent unless an object.
PhaseTimings read_phase_timings(json::View timing);

// The sum of the present timings (absent ones count 0), saturating at the
// limits of a signed 64-bit integer instead of overflowing.
int64_t timings_sum(const PhaseTimings& t);

}  // namespace vigil::engine
