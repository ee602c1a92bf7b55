// Records of one message: who sent it and where (MessageSource), everything
// known about it (MessageInfo), and the value sets they use.
//
// Library: chatlane_types.
//
// Records are plain values: their creator fills them completely before
// handing them on, and nobody changes them afterwards, so any thread may
// read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/types/jid.h"
#include "chatlane/types/text_type.h"
#include "kit/time.h"

namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert

namespace chatlane::types {

// "pn" or "lid": how a stanza addresses its participants.
using AddressingMode = TextType<struct AddressingModeTag>;
inline const AddressingMode AddressingModePN{"pn"};
inline const AddressingMode AddressingModeLID{"lid"};

// The type of a receipt; the empty text is a plain delivery receipt.
struct ReceiptTypeTag;
class ReceiptType : public TextType<ReceiptTypeTag> {
 public:
  using TextType::TextType;
  // The debug-syntax name: "types.ReceiptTypeRead", or
  // "types.ReceiptType(\"sender\")" for values without a name.
  std::string GoString() const;
};
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeSender{"sender"};
inline const ReceiptType ReceiptTypeRetry{"retry"};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};
inline const ReceiptType ReceiptTypeInactive{"inactive"};
inline const ReceiptType ReceiptTypePeerMsg{"peer_msg"};
inline const ReceiptType ReceiptTypeHistorySync{"hist_sync"};

// The tag of a chat-state child ("composing", "paused") and its "media".
using ChatPresence = TextType<struct ChatPresenceTag>;
inline const ChatPresence ChatPresenceComposing{"composing"};
inline const ChatPresence ChatPresencePaused{"paused"};
using ChatPresenceMedia = TextType<struct ChatPresenceMediaTag>;
inline const ChatPresenceMedia ChatPresenceMediaText{""};

// A message's "edit" attribute; empty for a normal message.
using EditAttribute = TextType<struct EditAttributeTag>;
inline const EditAttribute EditAttributeEmpty{""};

// The "edit" attribute of a message's "bot" child.
using BotEditType = TextType<struct BotEditTypeTag>;
inline const BotEditType EditTypeInner{"inner"};
inline const BotEditType EditTypeLast{"last"};
inline const BotEditType EditTypeFull{"full"};

// The two identities of one broadcast-list recipient; one may be empty.
struct BroadcastRecipient {
  JID LID;
  JID PN;
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

// Who sent a message (or receipt, or chat state) and in which chat.
struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  types::AddressingMode AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // For log lines: the sender alone when it equals the chat (all five JID
  // fields), else "sender in chat".
  std::string SourceString() const;
};

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  kit::Time EditSenderTimestampMS;
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

// Set by UnwrapRaw when a message came wrapped as sent from another own
// device: the wrapper's destination JID (unparsed) and phash.
struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

// A business's verified name, from a "verified_name" element.
struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  kit::Time PrivacyModeTS;
};

// Everything known about one message.
struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  kit::Time Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;
  std::shared_ptr<const types::VerifiedName> VerifiedName;
  std::shared_ptr<const types::DeviceSentMeta> DeviceSentMeta;
};

}  // namespace chatlane::types
