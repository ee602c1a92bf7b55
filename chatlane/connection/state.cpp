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

void State::BeginCATRefresh() {
  std::lock_guard<std::mutex> lk(catRefreshLock_);
  if (!catRefreshDone_) catRefreshDone_ = std::make_shared<kit::Event>();
}

void State::EndCATRefresh() {
  std::shared_ptr<kit::Event> done;
  {
    std::lock_guard<std::mutex> lk(catRefreshLock_);
    done = std::move(catRefreshDone_);
    catRefreshDone_.reset();
  }
  if (done) done->Set();
}

std::shared_ptr<kit::Event> State::CATRefreshInFlight() const {
  std::lock_guard<std::mutex> lk(catRefreshLock_);
  return catRefreshDone_;
}

bool State::TakeUnifiedSessionSlot(kit::Time now, kit::Duration interval, bool rate_limited) {
  std::lock_guard<std::mutex> lk(unifiedSessionLock_);
  if (rate_limited && !lastUnifiedSessionSend_.IsZero() && now.Sub(lastUnifiedSessionSend_) < interval) return false;
  lastUnifiedSessionSend_ = now;
  return true;
}

kit::Time State::LastUnifiedSessionSend() const {
  std::lock_guard<std::mutex> lk(unifiedSessionLock_);
  return lastUnifiedSessionSend_;
}

void State::SetLastUnifiedSessionSend(kit::Time t) {
  std::lock_guard<std::mutex> lk(unifiedSessionLock_);
  lastUnifiedSessionSend_ = t;
}

}  // namespace chatlane::connection
