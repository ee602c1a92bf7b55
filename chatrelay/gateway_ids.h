// ExpiringIDs: message IDs, each kept until its expiry, dropped in time order.
//
// The intake looks every incoming ID up here and prunes the table before
// each look-up. The IDs sit in a map (ID -> expiry) and, beside it, in a
// queue of (expiry, the ID's map entry) in expiry order, so the text of an
// ID is kept once: Prune pops the expired entries from the front and stops
// at the first that is still due, so a message costs the IDs that expired
// since the last one, not a walk of the whole table. The one exception is
// Put of a kept ID with an earlier expiry than it had (the clock set back):
// it removes that ID's entries, a walk of the whole queue per such Put.
// The queue may hold an ID more than once (Put with a later expiry leaves
// the old entry behind); an entry whose expiry is no longer its ID's in the
// map is skipped when it is popped.
//
// Expiries are normally given in rising order (now plus a fixed period),
// so an entry goes at the back; an earlier one (the clock set back, or a
// table loaded from disk) goes to its place in the queue.
//
// Not thread-safe: the Inbox holds its `mu_` around every call.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "kit/time.h"

namespace chatrelay {

class ExpiringIDs {
 public:
  ExpiringIDs() = default;
  // The queue refers to entries of this object's own map, so a copy's queue
  // would point into the source's map: no copies. A move keeps them right
  // (a map's nodes, and so its iterators, move with it).
  ExpiringIDs(const ExpiringIDs&) = delete;
  ExpiringIDs& operator=(const ExpiringIDs&) = delete;
  ExpiringIDs(ExpiringIDs&&) = default;
  ExpiringIDs& operator=(ExpiringIDs&&) = default;

  // The IDs of `table` with their expiries, the rest dropped.
  void Assign(const std::map<std::string, kit::Time>& table) {
    order_.clear();
    expiry_ = table;
    for (auto it = expiry_.begin(); it != expiry_.end(); ++it) order_.emplace_back(it->second, it);
    std::stable_sort(order_.begin(), order_.end(),
                     [](const Entry& a, const Entry& b) { return a.first.Before(b.first); });
  }

  bool Contains(const std::string& id) const { return expiry_.count(id) != 0; }

  // The expiry of `id`, or nullptr when it is not kept.
  const kit::Time* Find(const std::string& id) const {
    auto it = expiry_.find(id);
    return it == expiry_.end() ? nullptr : &it->second;
  }

  // Keeps `id` until `until`, replacing the expiry it had.
  void Put(const std::string& id, kit::Time until) {
    auto [it, added] = expiry_.try_emplace(id, until);
    if (!added) {
      if (it->second == until) return;
      // An earlier expiry than the ID had (the clock set back): its entries
      // go, so that none is left behind the one queued now.
      if (until.Before(it->second)) Unqueue(it);
      it->second = until;
    }
    queue(it, until);
  }

  // Keeps `id` until `until` when it is not kept already.
  void Add(const std::string& id, kit::Time until) {
    auto [it, added] = expiry_.try_emplace(id, until);
    if (added) queue(it, until);
  }

  // Drops the IDs whose expiry is before `now`.
  void Prune(kit::Time now) {
    while (!order_.empty() && order_.front().first.Before(now)) {
      auto [until, it] = order_.front();
      order_.pop_front();
      // An entry of an earlier expiry than its ID's (Put moved the expiry
      // on) is passed over; the ID's own entry comes later.
      if (it->second == until) expiry_.erase(it);
    }
  }

  size_t size() const { return expiry_.size(); }
  bool empty() const { return expiry_.empty(); }
  // The IDs and their expiries (a test view).
  const std::map<std::string, kit::Time>& Table() const { return expiry_; }

 private:
  using ExpiryMap = std::map<std::string, kit::Time>;
  // (expiry, the ID's entry in the map): the ID itself is kept once, in
  // the map. Every ID in the map has one entry with its expiry here and
  // perhaps entries of earlier expiries (before it in the queue), so the
  // map's entry outlives every queue entry that refers to it.
  using Entry = std::pair<kit::Time, ExpiryMap::iterator>;

  void queue(ExpiryMap::iterator it, kit::Time until) {
    if (order_.empty() || !until.Before(order_.back().first)) {
      order_.emplace_back(until, it);
      return;
    }
    auto at = std::upper_bound(order_.begin(), order_.end(), until,
                               [](kit::Time t, const Entry& e) { return t.Before(e.first); });
    order_.emplace(at, until, it);
  }

  // Removes every queue entry of the ID at `it` (a walk of the queue; only
  // an expiry set back takes it).
  void Unqueue(ExpiryMap::iterator it) {
    order_.erase(std::remove_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.second == it; }),
                 order_.end());
  }

  ExpiryMap expiry_;
  std::deque<Entry> order_;  // earliest first
};

}  // namespace chatrelay
