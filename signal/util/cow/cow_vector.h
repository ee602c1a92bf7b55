// CowVector: a vector shared between copies until one of them changes it.
//
// Sender-key states are copied for every operation (the copy is kept only
// on success), and a session state is copied when a decryption that changes
// more than one chain key must be able to go back; each may hold up to 2000
// skipped message keys, and sharing the key lists makes that copy cheap. Copies may be read from
// several threads; a copy is changed only by the one task that owns it, and
// no other task may be copying that same object at the time.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace signal_protocol::cow {

template <class T>
class CowVector {
 public:
  CowVector() = default;
  explicit CowVector(std::vector<T> v) {
    if (!v.empty()) p_ = std::make_shared<std::vector<T>>(std::move(v));
  }

  const std::vector<T>& get() const { return p_ ? *p_ : Empty(); }
  // The vector for changing, copied first when another copy shares it.
  // When this is the only owner left, the other owners may have read the
  // vector on other threads just before they let go of it. Their release
  // decrements the count with release order, but use_count() is a relaxed
  // load: the acquire fence after it orders this thread's writes after
  // those reads (the same pairing shared_ptr's own destruction uses).
  std::vector<T>& mut() {
    if (!p_) {
      p_ = std::make_shared<std::vector<T>>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<std::vector<T>>(*p_);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }

 private:
  static const std::vector<T>& Empty() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }
  std::shared_ptr<std::vector<T>> p_;
};

}  // namespace signal_protocol::cow
