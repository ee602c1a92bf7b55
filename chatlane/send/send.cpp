// Message IDs, message builders and the message node's attributes.
#include "chatlane/send/send.h"

#include <cctype>

#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"

namespace chatlane::send {

using binary::Node;
using binary::Nodes;
using WAWebProtobufsE2E::Message;

// The time counts whole seconds, so two IDs made in the same second differ only through the 16
// random bytes. Hash order matters: time, then account, then random bytes. Cutting the digest to 9
// bytes gives 18 digits, so the ID is 22 characters long.
std::string GenerateMessageID(kit::Time now, const types::JID& own_jid, kit::RandomSource& random) {
  std::string data(8, '\0');
  uint64_t secs = static_cast<uint64_t>(now.Unix());
  // Writes the highest byte first: i = 0 shifts by 56 bits, i = 7 by none. For 1700000000
  // (0x6553F100) the buffer becomes 00 00 00 00 65 53 F1 00.
  for (int i = 0; i < 8; i++) data[i] = static_cast<char>((secs >> (56 - 8 * i)) & 0xFF);
  if (!own_jid.IsEmpty()) {
    // Only the user part goes in, followed by the fixed legacy server. The device number and the
    // server of `own_jid` therefore have no effect on the hash.
    data += own_jid.User;
    data += "@";
    data += types::LegacyUserServer;
  }
  data += random.Bytes(16);
  auto digest = kit::crypto::Sha256({data});
  return "3EB0" + kit::HexEncodeUpper(kit::crypto::View(digest).substr(0, 9));
}

// The low 22 bits are random and the rest is the time, so shifting an ID right by 22 gives the
// milliseconds back, and IDs of later milliseconds are larger. The value stays positive while the
// milliseconds fit in 41 bits.
int64_t GenerateFacebookMessageID(kit::Time now, kit::RandomSource& random) {
  constexpr uint32_t kRandomMask = (1u << 22) - 1;
  uint64_t ms = static_cast<uint64_t>(now.UnixMilli());
  return static_cast<int64_t>((ms << 22) | (random.Uint32() & kRandomMask));
}

std::string NewMessageID(bool messenger, kit::Time now, const types::JID& own_jid, kit::RandomSource& random) {
  if (messenger) return std::to_string(GenerateFacebookMessageID(now, random));
  return GenerateMessageID(now, own_jid, random);
}

// The key starts out as the account's own and is changed only when the sender proves to be someone
// else. That way an empty sender needs no branch of its own.
WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id,
                                     const types::JID& own_jid, const types::JID& own_lid) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(id);
  key.set_fromme(true);
  // Users are compared without device or server, so any device of the account counts as the
  // account, under its phone number or its LID. With own LID 184628364829374:7@lid, the sender
  // 184628364829374:3@lid is still "me".
  bool someone_else = !sender.Server.empty() && sender.User != own_jid.User && sender.User != own_lid.User;
  if (!someone_else) return key;
  key.set_fromme(false);
  // In a one-to-one chat the remote JID already names the writer, so the participant is left
  // unset.
  if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
      chat.Server == types::MessengerServer) {
    return key;
  }
  key.set_participant(sender.ToNonAD().String());
  return key;
}

Message BuildReaction(WACommon::MessageKey key, const std::string& reaction, kit::Time now) {
  Message msg;
  auto* r = msg.mutable_reactionmessage();
  *r->mutable_key() = std::move(key);
  // The text is set even when empty, so the field is present in the message. getEditAttribute
  // later reads that empty text as a withdrawal.
  r->set_text(reaction);
  r->set_sendertimestampms(now.UnixMilli());
  return msg;
}

// The request is nested: a protocol message holds a peer data operation, whose list gets one entry
// with the key of the wanted message.
Message BuildUnavailableMessageRequest(WACommon::MessageKey key) {
  Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = std::move(key);
  return msg;
}

namespace {

// The message inside the first present wrapper of the type and media-type
// classifiers; the message itself when there is none. A wrapper without an
// inner message is classified like a message without content.
const Message& UnwrapForType(const Message& msg) {
  // The function returns a reference, so the empty message must outlive the call; a local one
  // would dangle.
  static const Message kEmpty;
  const WAWebProtobufsE2E::FutureProofMessage* w = nullptr;
  if (msg.has_viewoncemessage()) {
    w = &msg.viewoncemessage();
  } else if (msg.has_viewoncemessagev2()) {
    w = &msg.viewoncemessagev2();
  } else if (msg.has_viewoncemessagev2extension()) {
    w = &msg.viewoncemessagev2extension();
  } else if (msg.has_lottiestickermessage()) {
    w = &msg.lottiestickermessage();
  } else if (msg.has_ephemeralmessage()) {
    w = &msg.ephemeralmessage();
  } else if (msg.has_documentwithcaptionmessage()) {
    w = &msg.documentwithcaptionmessage();
  }
  if (w == nullptr) return msg;
  // Recursion peels nested wrappers one by one: an ephemeral message holding a view-once message
  // holding an image ends at the message with the image.
  return w->has_message() ? UnwrapForType(w->message()) : kEmpty;
}

// The same for the button classifiers, whose wrappers are fewer.
const Message& UnwrapForButtons(const Message& msg) {
  static const Message kEmpty;
  const WAWebProtobufsE2E::FutureProofMessage* w = nullptr;
  if (msg.has_viewoncemessage()) {
    w = &msg.viewoncemessage();
  } else if (msg.has_viewoncemessagev2()) {
    w = &msg.viewoncemessagev2();
  } else if (msg.has_ephemeralmessage()) {
    w = &msg.ephemeralmessage();
  }
  if (w == nullptr) return msg;
  return w->has_message() ? UnwrapForButtons(w->message()) : kEmpty;
}

}  // namespace

// The order of the checks decides when several fields are set. An empty result means no media,
// which getTypeFromMessage relies on to tell "media" from "text".
std::string getMediaTypeFromMessage(const Message& in) {
  const Message& msg = UnwrapForType(in);
  // Extended text counts as a link only when its title field is present; with plain text alone it
  // falls through and ends as no media.
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getTypeFromMessage(const Message& in) {
  const Message& msg = UnwrapForType(in);
  // Reactions and polls are tested before media, so a message with both a reaction and an image
  // has type "reaction", while its media type is still "image".
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

// The names here differ from the media types in places: an interactive response is
// "interactive_response" here but "native_flow_response" there, and a buttons message has a button
// type but no media type.
std::string getButtonTypeFromMessage(const Message& in) {
  const Message& msg = UnwrapForButtons(in);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

std::vector<std::pair<std::string, std::string>> getButtonAttributes(const Message& in) {
  const Message& msg = UnwrapForButtons(in);
  // This comes before the list check, so a message holding both a template and a list gets no
  // attributes.
  if (msg.has_templatemessage()) return {};
  if (msg.has_listmessage()) {
    std::string name;
    auto type = msg.listmessage().listtype();
    // The enum name is used in lower case, so SINGLE_SELECT becomes "single_select". For a value
    // the enum does not know, the name stays empty and the attribute is still written.
    if (WAWebProtobufsE2E::ListMessage_ListType_IsValid(type)) {
      name = WAWebProtobufsE2E::ListMessage_ListType_Name(type);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return {{"v", "2"}, {"type", name}};
  }
  return {};
}

std::string getEditAttribute(const Message& msg) {
  // An edited-message wrapper is opened first, so the answer comes from the protocol message
  // inside it.
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  // Once a protocol message has a key, this block returns in every case and the checks below are
  // not reached.
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    if (pm.type() != WAWebProtobufsE2E::ProtocolMessage::REVOKE) return "";
    // Revoking one's own message gives "7", revoking someone else's gives "8".
    return pm.key().fromme() ? "7" : "8";
  }
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

MessageAttrs BuildMessageAttrs(const std::string& id, const Message& msg, const types::JID& to,
                               bool has_own_devices_copy, const std::string& addressingMode,
                               const types::JID& peerRecipientPN) {
  MessageAttrs out;
  std::string type = getTypeFromMessage(msg);
  std::string media_type = getMediaTypeFromMessage(msg);
  // The media type goes on the `enc` children only when the account's other devices get a copy; a
  // group image has type "media" but no "mediatype".
  if (has_own_devices_copy && !media_type.empty()) out.encAttrs["mediatype"] = media_type;
  out.msgAttrs["id"] = id;
  out.msgAttrs["type"] = type;
  out.msgAttrs["to"] = to;
  if (!peerRecipientPN.Server.empty()) out.msgAttrs["peer_recipient_pn"] = peerRecipientPN;
  if (!addressingMode.empty()) out.msgAttrs["addressing_mode"] = addressingMode;
  std::string edit = getEditAttribute(msg);
  if (!edit.empty()) {
    out.msgAttrs["edit"] = edit;
    out.encAttrs["decrypt-fail"] = "hide";
  }
  // Reactions and poll votes get the hide mark even without an edit attribute. A withdrawn
  // reaction meets both conditions, and setting the same value twice does no harm.
  if (type == "reaction" || msg.has_pollupdatemessage()) out.encAttrs["decrypt-fail"] = "hide";
  return out;
}

// The pointer arguments may be null, and each null one just leaves its child out. The nodes behind
// them are copied, so the caller keeps its own.
Nodes getMessageContent(Node base, const binary::AttrMap& msgAttrs, const Message& msg, const Node* device_identity,
                        const Node* botNode, const Node* metaNode, const std::vector<Node>* extraNodes) {
  Nodes content;
  content.push_back(std::move(base));
  if (device_identity != nullptr) content.push_back(*device_identity);
  const binary::Value* type = msgAttrs.Find("type");
  // The poll test reads the type already stored by BuildMessageAttrs. Both null checks are needed:
  // the attribute may be absent, or its value may not be text.
  if (type != nullptr && type->Text() != nullptr && type->Text()->view() == "poll") {
    content.push_back(Node{"meta", {{"polltype", msg.has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  }
  if (botNode != nullptr) content.push_back(*botNode);
  if (metaNode != nullptr) content.push_back(*metaNode);
  if (extraNodes != nullptr) {
    for (const auto& n : *extraNodes) content.push_back(n);
  }
  std::string button_type = getButtonTypeFromMessage(msg);
  if (!button_type.empty()) {
    binary::AttrMap attrs;
    for (auto& [k, v] : getButtonAttributes(msg)) attrs[k] = v;
    content.push_back(Node{"biz", {}, Nodes{Node{button_type, std::move(attrs), {}}}});
  }
  return content;
}

binary::AttrMap PeerMessageAttrs(const std::string& id, const Message& msg, const types::JID& to) {
  binary::AttrMap attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  if (msg.has_protocolmessage()) {
    const auto& pm = msg.protocolmessage();
    // A key request is recognised by the protocol type, an on-demand history request by the
    // operation inside it. The two are exclusive, since the second is tested only when the first
    // fails.
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      attrs["push_priority"] = "high";
    } else if (pm.has_peerdataoperationrequestmessage() &&
               pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                   WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
      attrs["push_priority"] = "high_force";
      attrs["privacy_sensitive"] = "1";
    }
  }
  return attrs;
}

}  // namespace chatlane::send
