/*
 * Locks keys through one map under one mutex, with a single condition variable for the waiters of
 * every key. Lock and LockMany claim keys through LockOne and return a Guard, whose release gives
 * them back through UnlockOne. A guard keeps a plain pointer to its KeyedLocks, which must outlive
 * it.
 */
#include "kit/keyed_locks.h"

#include <algorithm>
#include <utility>

#include "kit/event.h"

namespace kit {

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    keys_ = std::move(o.keys_);
    o.owner_ = nullptr;
  }
  return *this;
}

void KeyedLocks::Guard::Release() {
  if (owner_ == nullptr) return;
  // Release in the reverse order of taking.
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) owner_->UnlockOne(*it);
  owner_ = nullptr;
  keys_.clear();
}

kit::Error KeyedLocks::LockOne(const kit::Context& ctx, const std::string& key) {
  // Declared before lk, so m_ is unlocked before the subscription ends: the callback needs m_ too.
  // Taking m_ there also keeps a notify from slipping in between the ctx.Err() check and the wait.
  kit::Subscription sub = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(m_);
  Entry& e = entries_[key];
  e.users++;
  // ctx is consulted only while the key is held; a free key is taken even if ctx has ended.
  while (e.held) {
    if (kit::Error err = ctx.Err()) {
      if (--e.users == 0) entries_.erase(key);
      return err;
    }
    cv_.wait(lk);
  }
  e.held = true;
  return {};
}

void KeyedLocks::UnlockOne(const std::string& key) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.held = false;
  // With a holder and one waiter, users drops from 2 to 1 and the entry stays. All sleepers must
  // wake, since cv_ does not tell keys apart.
  if (--it->second.users == 0) {
    entries_.erase(it);
  } else {
    cv_.notify_all();
  }
}

kit::Result<KeyedLocks::Guard> KeyedLocks::Lock(const kit::Context& ctx, std::string key) {
  if (kit::Error err = LockOne(ctx, key)) return err;
  return Guard(this, {std::move(key)});
}

kit::Result<KeyedLocks::Guard> KeyedLocks::LockMany(const kit::Context& ctx, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // A repeated key would make the second LockOne wait for the lock this call already holds.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Guard g(this, {});
  for (std::string& k : keys) {
    if (kit::Error err = LockOne(ctx, k)) return err;  // g releases what it holds
    g.keys_.push_back(std::move(k));
  }
  return g;
}

size_t KeyedLocks::Size() {
  std::lock_guard<std::mutex> lk(m_);
  return entries_.size();
}

}  // namespace kit
