// The bound on every wait of a test: a context that ends a fixed time of
// real clock after it is made, so a test that waits for something that never
// comes fails with kit::ErrDeadlineExceeded instead of hanging until ctest
// kills it. Tests of timing use a FakeClock instead.
//
// Thread-safe.
#pragma once

#include "kit/context.h"
#include "kit/duration.h"

namespace kit::testing {

// Long enough for a sanitizer build on a loaded machine; short of ctest's
// time limit for a test.
inline constexpr Duration kTestDeadline = 20 * kSecond;

// A context ending `timeout` from now on the real clock.
Context Deadline(Duration timeout = kTestDeadline);

}  // namespace kit::testing
