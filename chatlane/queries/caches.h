// The client's caches of device lists and group data. Entries are
// immutable once stored: a change stores a new entry in place of the old
// one, so a reader that took an entry keeps a consistent snapshot for as
// long as it likes.
//
// Thread safety: each cache has its own lock; every operation may be
// called from any task. The two locks are never held together.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chatlane/queries/group.h"
#include "chatlane/queries/user.h"
#include "chatlane/store/records.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace chatlane::queries {

// The known devices of users (usync answers, device notifications).
class DeviceCache {
 public:
  using Map = std::unordered_map<types::JID, std::shared_ptr<const deviceCache>>;

  // The cache with its lock held, for a lookup and update that must not
  // interleave with another (a device-list change, a lookup together with
  // the query of its misses). Holds the lock as long as it lives.
  class Locked {
   public:
    // Only on a named handle: the entries of a temporary handle would
    // outlive its lock.
    Map& entries() & { return *map_; }
    Map& entries() && = delete;

   private:
    friend class DeviceCache;
    // Holds `mu`, which guards `map`, for the handle's life: a lock handed
    // out in a handle, which the analysis cannot follow.
    Locked(kit::Mutex& mu, Map& map) NO_THREAD_SAFETY_ANALYSIS : lk_(mu), map_(&map) {}
    kit::UniqueLock lk_;
    Map* map_;
  };

  // The entry of `user`; null when absent.
  std::shared_ptr<const deviceCache> Get(const types::JID& user) const EXCLUDES(mu_);
  void Drop(const types::JID& user) EXCLUDES(mu_);
  Locked Lock() EXCLUDES(mu_) NO_THREAD_SAFETY_ANALYSIS { return Locked(mu_, entries_); }

 private:
  mutable kit::Mutex mu_;
  Map entries_ GUARDED_BY(mu_);
};

// What the send path knows of groups (group queries and notifications).
class GroupCache {
 public:
  // The LID mappings and redacted phones of a stored group's members.
  using Members = std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>;

  // The entry of `group`; null when absent.
  std::shared_ptr<const groupMetaCache> Get(const types::JID& group) const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  void Drop(const types::JID& group) EXCLUDES(mu_);
  // The entry of `group`. When it is absent, `query` asks for the group's
  // info with the lock held; the cache stores the answer under the same
  // hold, and `stored` gets its members' mappings before the lock goes.
  kit::Result<std::shared_ptr<const groupMetaCache>> GetOrFill(
      const types::JID& group, const std::function<kit::Result<types::GroupInfo>()>& query,
      const std::function<void(const Members&)>& stored) EXCLUDES(mu_);
  // Stores the entry of `info`; returns its members' mappings.
  Members Put(const types::GroupInfo& info) EXCLUDES(mu_);
  // Applies a membership or announcement change to a cached entry.
  void Update(const events::GroupInfo& evt) EXCLUDES(mu_);

 private:
  Members PutLocked(const types::GroupInfo& info) REQUIRES(mu_);

  mutable kit::Mutex mu_;
  std::unordered_map<types::JID, std::shared_ptr<const groupMetaCache>> entries_ GUARDED_BY(mu_);
};

}  // namespace chatlane::queries
