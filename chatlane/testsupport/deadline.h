// The bound of a test's waits, on the real clock.
//
// Every wait of a test that talks to a server, a socket or a process takes
// this context, so a fault shows as a failed wait with the deadline's error
// rather than as a hung test. The bound is generous (a loaded CI machine
// must never reach it); it is no timing assertion. Time inside the code
// under test runs on a FakeClock; only this bound is real.
//
//   TestDeadline deadline;
//   auto conn = TRY_OR_FAIL(fake->NextConn(deadline));
//
// Thread-safe: the context may be used from any thread; the deadline ends
// (is cancelled) when the object goes.
#pragma once

#include "kit/context.h"
#include "kit/duration.h"

namespace chatlane::testsupport {

class TestDeadline {
 public:
  static constexpr kit::Duration kDefault = 60 * kit::kSecond;

  explicit TestDeadline(kit::Duration bound = kDefault) {
    auto [ctx, cancel] = kit::WithTimeout(kit::Background(), bound);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~TestDeadline() { cancel_(); }
  TestDeadline(const TestDeadline&) = delete;
  TestDeadline& operator=(const TestDeadline&) = delete;

  const kit::Context& ctx() const { return ctx_; }
  operator const kit::Context&() const { return ctx_; }  // NOLINT: passed where a wait takes a context

 private:
  kit::Context ctx_;
  kit::CancelFunc cancel_;
};

}  // namespace chatlane::testsupport
