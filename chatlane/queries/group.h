// Group queries ("w:g2"), the group cache that the send path reads, and the
// parsing of group notifications ("w:gp2") into events. The component
// (queries::Groups: GetJoinedGroups, getGroupInfo, getCachedGroupData,
// parseGroupNotification, ...) is declared in groups.h and defined in
// group.cpp; this header holds the cache entry and the free parsers.
//
// Library: chatlane_queries (linked as part of chatlane).
//
// Thread safety: a groupMetaCache is immutable once stored in the client's
// cache; membership or announcement changes store a new entry in its place,
// so a send that read an entry never sees a half-edited member list.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/store/records.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "kit/result.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane {

// The service's public prefix of group invite links.
inline constexpr std::string_view kGroupInviteLinkPrefix = "https://chat.whatsapp.com/";

}  // namespace chatlane

namespace chatlane::queries {

// What the send path needs to know about one group.
struct groupMetaCache {
  types::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;
  bool ReadOnly = false;
  std::vector<types::JID> Members;
  std::vector<types::JID> Admins;

  // Whether `sender` may send `msg` in the group. A missing entry (null
  // this) is not asked for: callers use CanSendTo.
  bool CanSend(const types::JID& sender, const WAWebProtobufsE2E::Message& msg) const;
};
// CanSend of a possibly missing entry: a missing entry answers true.
bool CanSendTo(const std::shared_ptr<const groupMetaCache>& entry, const types::JID& sender,
               const WAWebProtobufsE2E::Message& msg);

// The result of one group notification: a JoinedGroup or GroupInfo event,
// and what the dispatcher stores in the device store.
struct GroupChangeResult {
  events::Event Event;
  std::vector<store::LIDMapping> LIDMappings;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node);
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
kit::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node);

}  // namespace chatlane::queries
