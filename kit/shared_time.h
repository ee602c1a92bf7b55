// SharedTime: a time that one task writes and others read (the time of a
// client's last login, for one).
//
// Thread safety: safe for any number of readers and writers.
#pragma once

#include <mutex>

#include "kit/time.h"

namespace kit {

class SharedTime {
 public:
  Time Load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return t_;
  }
  void Store(Time t) {
    std::lock_guard<std::mutex> lk(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time t_;
};

}  // namespace kit
