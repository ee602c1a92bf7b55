// The device and group caches.
#include "chatlane/queries/caches.h"

#include <algorithm>

#include "kit/format.h"

namespace chatlane::queries {

using types::JID;

namespace {

// Removes the first entry equal to `jid`; the last entry takes its slot.
void SwapRemoveMember(std::vector<JID>& list, const JID& jid) {
  // Order is not kept: removing a from [a, b, c] gives [c, b]. An absent JID changes nothing, so a
  // repeated leave or demote has no effect.
  auto it = std::find(list.begin(), list.end(), jid);
  if (it == list.end()) return;
  *it = list.back();
  list.pop_back();
}

// Keeps the list free of duplicates when a join or promotion repeats what is already cached.
void AppendUniqueMember(std::vector<JID>& list, const JID& jid) {
  if (std::find(list.begin(), list.end(), jid) == list.end()) list.push_back(jid);
}

// The cache entry of `info`; its members' LID mappings and redacted phones
// go to `members`.
std::shared_ptr<const groupMetaCache> NewGroupEntry(const types::GroupInfo& info, GroupCache::Members& members) {
  auto entry = std::make_shared<groupMetaCache>();
  auto& [mappings, redacted] = members;
  for (const types::GroupParticipant& p : info.Participants) {
    entry->Members.push_back(p.JID);
    if (p.IsAdmin || p.IsSuperAdmin) entry->Admins.push_back(p.JID);
    // A mapping needs both addresses; a participant with only one still becomes a member but
    // yields no mapping.
    if (!p.PhoneNumber.IsEmpty() && !p.LID.IsEmpty()) mappings.push_back(store::LIDMapping{p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) redacted.push_back(store::RedactedPhoneEntry{p.LID, p.DisplayName});
  }
  entry->AddressingMode = info.AddressingMode;
  entry->ReadOnly = info.IsAnnounce;
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  return entry;
}

}  // namespace

// Returns a shared pointer, so the entry stays valid for the caller even if it is dropped or
// replaced right after the lock goes.
std::shared_ptr<const deviceCache> DeviceCache::Get(const JID& user) const {
  kit::MutexLock lk(mu_);
  auto it = entries_.find(user);
  return it == entries_.end() ? nullptr : it->second;
}

void DeviceCache::Drop(const JID& user) {
  kit::MutexLock lk(mu_);
  entries_.erase(user);
}

std::shared_ptr<const groupMetaCache> GroupCache::Get(const JID& group) const {
  kit::MutexLock lk(mu_);
  auto it = entries_.find(group);
  return it == entries_.end() ? nullptr : it->second;
}

size_t GroupCache::Size() const {
  kit::MutexLock lk(mu_);
  return entries_.size();
}

void GroupCache::Drop(const JID& group) {
  kit::MutexLock lk(mu_);
  entries_.erase(group);
}

// Holding the lock across the query makes a second caller for the same group wait and then find
// the entry, instead of asking again. Callers for other groups wait too. `query` and `stored` must
// not call back into this cache, whose public operations take the same lock. A failed query stores
// nothing, so the next call asks again.
kit::Result<std::shared_ptr<const groupMetaCache>> GroupCache::GetOrFill(
    const JID& group, const std::function<kit::Result<types::GroupInfo>()>& query,
    const std::function<void(const Members&)>& stored) {
  kit::MutexLock lk(mu_);
  if (auto it = entries_.find(group); it != entries_.end()) return it->second;
  kit::Result<types::GroupInfo> info = query();
  if (!info.ok()) return info.error();
  stored(PutLocked(*info));
  // The answer is stored under the JID it carries, not under `group`. If the two differ, this
  // second lookup misses and the call fails.
  auto it = entries_.find(group);
  if (it == entries_.end()) return kit::Errorf("group info of %s was not cached after the query", group);
  return it->second;
}

GroupCache::Members GroupCache::Put(const types::GroupInfo& info) {
  Members members;
  // The entry is built before the lock is taken, so walking a long participant list does not hold
  // up other users of the cache.
  std::shared_ptr<const groupMetaCache> entry = NewGroupEntry(info, members);
  kit::MutexLock lk(mu_);
  entries_[info.JID] = std::move(entry);
  return members;
}

// For GetOrFill, which already holds the lock; Put would try to take it again.
GroupCache::Members GroupCache::PutLocked(const types::GroupInfo& info) {
  Members members;
  entries_[info.JID] = NewGroupEntry(info, members);
  return members;
}

void GroupCache::Update(const events::GroupInfo& evt) {
  // Events that change nothing kept here return before the lock and the copy.
  if (evt.Join.empty() && evt.Leave.empty() && evt.Promote.empty() && evt.Demote.empty() && !evt.Announce) return;
  kit::MutexLock lk(mu_);
  auto it = entries_.find(evt.JID);
  // A group that is not cached is left alone: an entry made from the event alone would lack the
  // other members, and GetOrFill would return it as complete.
  if (it == entries_.end() || !it->second) return;
  // A new entry replaces the shared one, so readers holding the old one
  // keep a consistent snapshot.
  auto next = std::make_shared<groupMetaCache>(*it->second);
  if (evt.Announce) next->ReadOnly = evt.Announce->IsAnnounce;
  // Joins are applied before leaves and promotions before demotions, so a JID named in both lists
  // of a pair ends up removed. Someone who leaves also loses the admin entry.
  for (const JID& j : evt.Join) AppendUniqueMember(next->Members, j);
  for (const JID& j : evt.Leave) {
    SwapRemoveMember(next->Members, j);
    SwapRemoveMember(next->Admins, j);
  }
  for (const JID& j : evt.Promote) AppendUniqueMember(next->Admins, j);
  for (const JID& j : evt.Demote) SwapRemoveMember(next->Admins, j);
  // Published only once all changes are in, so no reader sees a half-updated entry.
  it->second = std::move(next);
}

}  // namespace chatlane::queries
