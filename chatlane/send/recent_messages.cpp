// The ring of recently sent messages.
#include "chatlane/send/recent_messages.h"

#include <mutex>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace chatlane::send {

void RecentMessages::Add(const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& msg,
                         Recipients recipients) {
  add(to, id, std::make_shared<const WAWebProtobufsE2E::Message>(msg), nullptr, std::move(recipients));
}

void RecentMessages::Add(const types::JID& to, const std::string& id, Application fb, Recipients recipients) {
  add(to, id, nullptr, std::move(fb), std::move(recipients));
}

void RecentMessages::add(const types::JID& to, const std::string& id,
                         std::shared_ptr<const WAWebProtobufsE2E::Message> msg, Application fb, Recipients recipients) {
  // The key is built before the lock is taken, so formatting the JID does not hold up readers.
  Key key{to.String(), id};
  std::unique_lock<std::shared_mutex> lk(recentMessagesLock_);
  const size_t slot = recentMessagesPtr_;
  // A slot that was never written holds a pair of empty strings, so used_ tells whether there is a
  // key to evict.
  if (used_[slot]) {
    // The overwritten slot's key loses one slot; its entry goes with its last.
    auto old = recentMessagesMap_.find(recentMessagesList_[slot]);
    // With a key in slots 3 and 10, overwriting slot 3 takes its count from 2 to 1 and the entry
    // stays; overwriting slot 10 erases it.
    if (old != recentMessagesMap_.end() && --old->second.slots == 0) recentMessagesMap_.erase(old);
  }
  Entry& e = recentMessagesMap_[key];
  // Both forms are assigned, so a key sent again in the other form does not keep its earlier
  // message.
  e.msg = std::move(msg);
  e.fb = std::move(fb);
  e.recipients = std::move(recipients);
  e.slots++;
  recentMessagesList_[slot] = std::move(key);
  used_[slot] = true;
  // Slot 255 is followed by slot 0, the oldest one by then.
  recentMessagesPtr_ = (slot + 1) % kRecentMessagesSize;
}

std::shared_ptr<const WAWebProtobufsE2E::Message> RecentMessages::Get(const types::JID& to,
                                                                      const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock_);
  auto it = recentMessagesMap_.find(Key{to.String(), id});
  // Also null for a key held only as an Application; Lookup tells the two cases apart.
  return it == recentMessagesMap_.end() ? nullptr : it->second.msg;
}

RecentMessages::Found RecentMessages::Lookup(const types::JID& to, const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock_);
  auto it = recentMessagesMap_.find(Key{to.String(), id});
  if (it == recentMessagesMap_.end()) return Found{};
  // The returned shared pointers keep the message alive after its entry is evicted.
  return Found{it->second.msg, it->second.fb, it->second.recipients};
}

size_t RecentMessages::Size() const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock_);
  return recentMessagesMap_.size();
}

}  // namespace chatlane::send
