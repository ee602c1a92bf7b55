// AtomicRef: a shared reference that tasks load and replace atomically, for
// a state that is replaced whole rather than changed in place (the pending
// linkings of phone-code and passkey pairing, for one).
//
// Thread safety: safe for any number of readers and writers.
#pragma once

#include <memory>
#include <mutex>

namespace kit {

template <class T>
class AtomicRef {
 public:
  std::shared_ptr<T> Load() const {
    std::lock_guard<std::mutex> lk(m_);
    return p_;
  }
  void Store(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(m_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

}  // namespace kit
