// The connection state's own operations.
#include "chatlane/connection/state.h"

#include <utility>

#include "kit/select.h"

namespace chatlane::connection {

// Hands out the current socket and lets tasks sleep until a login completes, an expected
// disconnect is marked or time runs out.
std::shared_ptr<ClientSocket> State::CurrentSocket() const {
  std::shared_lock<std::shared_mutex> lk(socketLock_);
  return fields_.socket;
}

bool State::WaitForConnection(const std::shared_ptr<kit::Clock>& clock, kit::Duration timeout) const {
  // Fixed once, so wakeups don't extend the wait: with 10 s given and a wakeup after 4 s, the next
  // timer gets 6 s.
  const kit::Time deadline = clock->Now().Add(timeout);
  for (;;) {
    std::shared_ptr<kit::Event> logged_in;
    {
      auto held = LockShared();
      if (held->socket && held->socket->IsConnected() && isLoggedIn.load()) return true;
      // Copied under the same lock as the check, so a login that replaces the event afterwards
      // still sets this one.
      logged_in = held->socketWait;
    }
    kit::Select sel(clock);
    const int expected = sel.Event(expectedDisconnect_);
    const int timed_out = sel.Timer(deadline.Sub(clock->Now()));
    sel.Event(*logged_in);
    int which = sel.Wait();
    if (which == expected || which == timed_out) return false;
  }
}

void State::ExpectDisconnect() {
  forceAutoReconnect = false;
  expectedDisconnect_.Set();
}

void State::ResetExpectedDisconnect() {
  forceAutoReconnect = false;
  expectedDisconnect_.Clear();
}

}  // namespace chatlane::connection
