// AtomicRef: a shared reference that tasks load and replace atomically (the
// pending linkings of phone-code and passkey pairing, kept on the client).
//
// Library: header only. Safe for any number of readers and writers.
#pragma once

#include <memory>
#include <mutex>

namespace chatlane {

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

}  // namespace chatlane
