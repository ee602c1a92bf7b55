// The connection state's own operations.
#include "chatlane/connection/state.h"

#include <utility>

namespace chatlane::connection {

std::shared_ptr<ClientSocket> State::CurrentSocket() const {
  std::shared_lock<std::shared_mutex> lk(socketLock_);
  return fields_.socket;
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
