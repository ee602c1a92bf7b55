// Records of users, contacts, chat settings and privacy settings.
//
// Library: chatlane_types. Plain values; built by one thread, then only read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "chatlane/types/text_type.h"
#include "kit/time.h"

namespace chatlane::types {

struct UserInfo {
  std::shared_ptr<const types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;
};

// What the contact store knows of a contact; Found tells whether it knew it.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
};

// What the chat-settings store has for a chat; Found tells whether it had any.
struct LocalChatSettings {
  bool Found = false;
  kit::Time MutedUntil;
  bool Pinned = false;
  bool Archived = false;
};

// One privacy category's "value", kept as sent.
using PrivacySetting = TextType<struct PrivacySettingTag>;
using StatusPrivacyType = TextType<struct StatusPrivacyTypeTag>;

// The value of each privacy category (in brackets its name in the reply);
// a category the reply lacks stays empty.
struct PrivacySettings {
  PrivacySetting GroupAdd;      // "groupadd"
  PrivacySetting LastSeen;      // "last"
  PrivacySetting Status;        // "status"
  PrivacySetting Profile;       // "profile"
  PrivacySetting ReadReceipts;  // "readreceipts"
  PrivacySetting CallAdd;       // "calladd"
  PrivacySetting Online;        // "online"
  PrivacySetting Messages;      // "messages"
  PrivacySetting Defense;       // "defense"
  PrivacySetting Stickers;      // "stickers"
};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

}  // namespace chatlane::types
