// KeyedLocks: one lock per key, for work that must not interleave per key.
//
// A step that reads a record, advances it and writes it back loses an
// update when two run on the same record at once. The chat client, for one,
// runs every Signal session step of one address, and every sender-key step
// of one group and sender, under the lock of that key (see
// chatlane/client/concurrency.md). Different keys never wait for each other.
//
// A holder of several keys takes them with LockMany, which takes them in
// ascending order, so two tasks that need overlapping sets cannot deadlock.
// A lock exists only while it is held or waited for.
//
// Thread safety: any task may lock; a Guard is released by the task that
// holds it (or by its destruction).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/result.h"

namespace kit {

class KeyedLocks {
 public:
  // Holds the locks of some keys until released or destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), keys_(std::move(o.keys_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    void Release();
    const std::vector<std::string>& keys() const { return keys_; }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    KeyedLocks* owner_ = nullptr;
    std::vector<std::string> keys_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Takes the lock of `key`; waits while another task holds it, or until
  // `ctx` ends (ctx.Err(), holding nothing).
  kit::Result<Guard> Lock(const kit::Context& ctx, std::string key);
  // Takes the locks of all `keys` (duplicates count once) in ascending
  // order; on ctx's end releases those already taken.
  kit::Result<Guard> LockMany(const kit::Context& ctx, std::vector<std::string> keys);
  // Keys locked or waited for now.
  size_t Size();

 private:
  struct Entry {
    bool held = false;
    size_t users = 0;  // the holder and the waiters
  };
  kit::Error LockOne(const kit::Context& ctx, const std::string& key);
  void UnlockOne(const std::string& key);

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kit
