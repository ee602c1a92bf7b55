// Chan<T>: a bounded, closable queue between tasks.
//
// With capacity 0 a send is a hand-over: it returns only once a receiver has
// taken the value (or the sender's context ended, in which case the value is
// withdrawn and never received). With capacity N a send waits only while N
// values are queued. Receiving from a closed channel drains what is queued,
// then fails with ErrChanClosed; sending to a closed channel fails at once.
//
// Thread-safe for any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace kit {

inline const Error ErrChanClosed = NewError("channel closed");

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends `v`; fails with ctx.Err() or ErrChanClosed.
  Error Send(const Context& ctx, T v) {
    Subscription sub = ctx.OnDone([this] { Wake(); });
    std::unique_lock<std::mutex> lk(m_);
    if (closed_) return ErrChanClosed;
    if (capacity_ > 0) {
      while (queue_.size() >= capacity_) {
        if (Error e = ctx.Err()) return e;
        cv_.wait(lk);
        if (closed_) return ErrChanClosed;
      }
      queue_.push_back(Item{std::move(v), nullptr});
      cv_.notify_all();
      return {};
    }
    if (Error e = ctx.Err()) return e;
    auto taken = std::make_shared<bool>(false);
    queue_.push_back(Item{std::move(v), taken});
    cv_.notify_all();
    while (!*taken) {
      if (closed_ || ctx.Err()) {
        // Withdraw the value: it was not handed over.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->taken == taken) {
            queue_.erase(it);
            break;
          }
        }
        return closed_ ? ErrChanClosed : ctx.Err();
      }
      cv_.wait(lk);
    }
    return {};
  }

  // Sends without waiting; false when the value could not be queued (full,
  // no receiver waiting for a hand-over, or closed).
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(m_);
    if (closed_) return false;
    if (capacity_ > 0 ? queue_.size() >= capacity_ : waiting_receivers_ <= HandOversPending()) return false;
    queue_.push_back(Item{std::move(v), capacity_ > 0 ? nullptr : std::make_shared<bool>(false)});
    cv_.notify_all();
    return true;
  }

  // Receives the next value; fails with ctx.Err() or, once closed and
  // drained, ErrChanClosed.
  Result<T> Recv(const Context& ctx) {
    Subscription sub = ctx.OnDone([this] { Wake(); });
    std::unique_lock<std::mutex> lk(m_);
    waiting_receivers_++;
    while (queue_.empty()) {
      if (closed_) {
        waiting_receivers_--;
        return ErrChanClosed;
      }
      if (Error e = ctx.Err()) {
        waiting_receivers_--;
        return e;
      }
      cv_.wait(lk);
    }
    waiting_receivers_--;
    return Take();
  }

  // Receives a queued value without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lk(m_);
    if (queue_.empty()) return std::nullopt;
    return Take();
  }

  void Close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(m_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Item {
    T value;
    std::shared_ptr<bool> taken;  // hand-over marker (capacity 0)
  };

  void Wake() {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  }

  size_t HandOversPending() const { return queue_.size(); }

  T Take() {
    Item it = std::move(queue_.front());
    queue_.pop_front();
    if (it.taken) *it.taken = true;
    cv_.notify_all();
    return std::move(it.value);
  }

  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace kit
