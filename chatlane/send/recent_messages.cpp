// The ring of recently sent messages.
#include "chatlane/send/recent_messages.h"

#include <mutex>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace chatlane::send {

void RecentMessages::Add(const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& msg,
                         Recipients recipients) {
  auto copy = std::make_shared<const WAWebProtobufsE2E::Message>(msg);
  Key key{to.String(), id};
  std::unique_lock<std::shared_mutex> lk(recentMessagesLock);
  const size_t slot = recentMessagesPtr;
  if (used_[slot]) {
    // The overwritten slot's key loses one slot; its entry goes with its last.
    auto old = recentMessagesMap.find(recentMessagesList[slot]);
    if (old != recentMessagesMap.end() && --old->second.slots == 0) recentMessagesMap.erase(old);
  }
  Entry& e = recentMessagesMap[key];
  e.msg = std::move(copy);
  e.recipients = std::move(recipients);
  e.slots++;
  recentMessagesList[slot] = std::move(key);
  used_[slot] = true;
  recentMessagesPtr = (slot + 1) % kRecentMessagesSize;
}

std::shared_ptr<const WAWebProtobufsE2E::Message> RecentMessages::Get(const types::JID& to,
                                                                      const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock);
  auto it = recentMessagesMap.find(Key{to.String(), id});
  return it == recentMessagesMap.end() ? nullptr : it->second.msg;
}

RecentMessages::Found RecentMessages::Lookup(const types::JID& to, const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock);
  auto it = recentMessagesMap.find(Key{to.String(), id});
  if (it == recentMessagesMap.end()) return Found{};
  return Found{it->second.msg, it->second.recipients};
}

size_t RecentMessages::Size() const {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock);
  return recentMessagesMap.size();
}

}  // namespace chatlane::send
