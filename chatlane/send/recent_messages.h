// The ring of the last 256 sent messages, kept so that a retry receipt from
// a device that could not decrypt one of them can be answered with the
// message again. SendMessage records every message it sends (peer messages
// aside) under (destination, message ID), with the users it was addressed
// to, so that a resend goes only to a device that was meant to have it. A
// message is held in one of two forms: an end-to-end `Message`, or the
// `MessageApplication` of a version-3 send.
//
// A key sent twice names two slots and one entry; the entry holds the later
// message and lives until its last slot is overwritten, so overwriting the
// older slot of a key never drops the newer message.
//
// Thread safety: every operation may be called from any task; one
// read/write lock (recentMessagesLock) guards the ring and is taken alone,
// or under the send lock.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/types/jid.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E
namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication

namespace chatlane::send {

inline constexpr size_t kRecentMessagesSize = 256;

// The users a sent message was addressed to (user JIDs without device): a
// group's or list's members, or a direct chat's user in the forms it was
// sent under. The account's own devices always had a copy.
using Recipients = std::shared_ptr<const std::vector<types::JID>>;

class RecentMessages {
 public:
  using Application = std::shared_ptr<const WAMsgApplication::MessageApplication>;
  struct Found {
    std::shared_ptr<const WAWebProtobufsE2E::Message> msg;  // null: not held in this form
    Application fb;                                         // null: not held in this form
    Recipients recipients;                                  // null: not recorded
  };

  // Records `msg` (a copy) as sent to `to` with `id`.
  void Add(const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& msg,
           Recipients recipients = nullptr);
  // Records a version-3 send.
  void Add(const types::JID& to, const std::string& id, Application fb, Recipients recipients = nullptr);
  // The message sent to `to` with `id`; null when the ring no longer holds it.
  std::shared_ptr<const WAWebProtobufsE2E::Message> Get(const types::JID& to, const std::string& id) const;
  // The same with its recipients.
  Found Lookup(const types::JID& to, const std::string& id) const;
  // Entries held now (at most kRecentMessagesSize).
  size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // destination text, message ID
  struct Entry {
    std::shared_ptr<const WAWebProtobufsE2E::Message> msg;
    Application fb;
    Recipients recipients;
    size_t slots = 0;  // slots of the ring that name this key
  };

  void add(const types::JID& to, const std::string& id, std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
           Application fb, Recipients recipients);

  mutable std::shared_mutex recentMessagesLock_;
  std::map<Key, Entry> recentMessagesMap_;
  std::array<Key, kRecentMessagesSize> recentMessagesList_;
  std::array<bool, kRecentMessagesSize> used_{};
  size_t recentMessagesPtr_ = 0;
};

}  // namespace chatlane::send
