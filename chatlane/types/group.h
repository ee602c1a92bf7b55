// Records of groups and their participants, filled by the group parsers.
//
// Library: chatlane_types. Plain values; built by one thread, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "chatlane/types/text_type.h"
#include "kit/time.h"

namespace chatlane::types {

using GroupMemberAddMode = TextType<struct GroupMemberAddModeTag>;
using GroupLinkChangeType = TextType<struct GroupLinkChangeTypeTag>;
using GroupUnlinkReason = TextType<struct GroupUnlinkReasonTag>;

struct GroupName {
  std::string Name;
  kit::Time NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;
};

// TopicDeleted is kept apart from Topic, so an empty text alone does not say that the topic was
// removed.
struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  kit::Time TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

// Holds the empty JID by default, so LinkedParentJID.IsEmpty() is true until a parent is set.
struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupParticipantAddRequest {
  std::string Code;
  kit::Time Expiration;
};

struct GroupParticipant {
  // The type is written types::JID because the member of the same name hides it inside this
  // struct.
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int64_t Error = 0;
  // Null when there is no request. Copies of a participant share the same read-only object.
  std::shared_ptr<const GroupParticipantAddRequest> AddRequest;
};

// Joins the small setting records by inheritance, so their fields read flat, as in info.Name or
// info.IsLocked, while one setting can still be handled as its own record. Field names must stay
// distinct across the bases: the same name in two of them would make plain access ambiguous.
struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  types::AddressingMode AddressingMode;
  kit::Time GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  // Stored separately from Participants; nothing in this record keeps it equal to
  // Participants.size().
  int64_t ParticipantCount = 0;
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

// Reuses the name and default-subgroup records, so Name and IsDefaultSubGroup are read the same
// way as on GroupInfo.
struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};

struct GroupLinkChange {
  GroupLinkChangeType Type;
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
};

}  // namespace chatlane::types
