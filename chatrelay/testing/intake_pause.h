// IntakePause: holds the gateway's intake of one message right before it
// takes the inbox's lock (the gateway's before-intake hook), until the test
// lets it go on. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kit/testing/deadline.h"

namespace chatrelay::testing {

class IntakePause {
 public:
  // The next message the intake takes in stops at the hook.
  void Arm() {
    std::lock_guard<std::mutex> lk(m_);
    armed_ = true;
    reached_ = released_ = false;
  }
  // The gateway's hook.
  void Hook() {
    std::unique_lock<std::mutex> lk(m_);
    if (!armed_) return;
    armed_ = false;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kit::testing::kTestDeadline.chrono(), [&] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace chatrelay::testing
