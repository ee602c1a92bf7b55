// Messages that do not arrive as a Signal payload: stored web messages (the
// primary phone's resends of placeholders) and the plaintexts of newsletter
// stanzas. Both become Message events.
#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/receive/message.h"

namespace chatlane::receive {

using binary::Node;
using types::JID;

// Turns stored web messages and newsletter plaintexts into Message events. ParseWebMessage works
// out chat and sender from the message key and the client's own addresses, unwraps a copy of the
// content and returns the event to its caller. handlePlaintextMessage receives its message info
// ready-made, parses the bytes of the stanza's `plaintext` child, stores the message secret and
// dispatches the event itself. Both fill in the event's Info before calling UnwrapRaw.
kit::Result<std::shared_ptr<events::Message>> Receiver::ParseWebMessage(
    const JID& chatJID, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& web_msg) {
  if (web_msg == nullptr) return kit::NewError("no web message provided");
  const auto& key = web_msg->key();
  JID chat = chatJID;
  // The caller's chat wins; the key's remote JID is parsed only when none was given, so a
  // malformed one does no harm otherwise.
  if (chat.IsEmpty()) {
    auto parsed = types::ParseJID(key.remotejid());
    if (!parsed.ok()) return kit::Errorf("no chat JID provided and failed to parse remote JID: %w", parsed.error());
    chat = *parsed;
  }
  types::MessageInfo info;
  info.Chat = chat;
  info.IsFromMe = key.fromme();
  info.IsGroup = chat.Server == types::GroupServer;
  info.ID = key.id();
  info.PushName = web_msg->pushname();
  info.Timestamp = kit::Time::Unix(static_cast<int64_t>(web_msg->messagetimestamp()));

  // Holding a Result lets each branch assign either a known JID or a parse outcome, with one check
  // after the chain covering them all.
  kit::Result<JID> sender = JID();
  if (info.IsFromMe) {
    if (!web_msg->originalselfauthoruserjidstring().empty()) {
      sender = types::ParseJID(web_msg->originalselfauthoruserjidstring());
    } else {
      // The own address must match the chat's address space: the LID in a hidden-user chat, the
      // ordinary ID elsewhere, groups included. ToNonAD then drops the device part.
      JID own = chat.Server == types::HiddenUserServer ? services_.OwnLID() : services_.OwnID();
      if (own.IsEmpty()) return ErrNoDeviceJID;
      sender = own.ToNonAD();
    }
  } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
             chat.Server == types::NewsletterServer) {
    // In direct and newsletter chats the chat itself is the sender, so participant fields are
    // ignored. Other chats need one, and the message's own field takes precedence over the key's.
    sender = chat;
  } else if (!web_msg->participant().empty()) {
    sender = types::ParseJID(web_msg->participant());
  } else if (!key.participant().empty()) {
    sender = types::ParseJID(key.participant());
  } else {
    return kit::Errorf("couldn't find sender of message %s", info.ID);
  }
  if (!sender.ok()) return kit::Errorf("failed to parse sender of message %s: %v", info.ID, sender.error());
  info.Sender = *sender;

  if (web_msg->has_commentmetadata() && web_msg->commentmetadata().has_commentparentkey()) {
    const auto& parent = web_msg->commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    auto parent_sender = types::ParseJID(parent.participant());
    // An unparsable parent author does not fail the message: the thread keeps its parent ID and
    // the author is left empty.
    info.MsgMetaInfo.ThreadMessageSenderJID = parent_sender.ok() ? *parent_sender : JID();
  }

  auto evt = std::make_shared<events::Message>();
  evt->Info = std::move(info);
  evt->SourceWebMsg = web_msg;
  // The content is copied because `web_msg` is shared and const. Unwrapping has to come before the
  // edit check, which looks at the unwrapped message.
  evt->UnwrapRaw(std::make_shared<WAWebProtobufsE2E::Message>(web_msg->message()));
  if (evt->Message && evt->Message->has_protocolmessage() &&
      evt->Message->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT) {
    const auto& pm = evt->Message->protocolmessage();
    // An edit is reported under the ID of the message it changes: if message B edits message A,
    // the event carries A's ID. SourceWebMsg still holds B's key.
    evt->Info.ID = pm.key().id();
    // The edited message lives inside the raw message, which the alias
    // keeps alive.
    evt->Message = std::shared_ptr<const WAWebProtobufsE2E::Message>(evt->Message, &pm.editedmessage());
  }
  return evt;
}

// A missing child, non-byte content or unparsable data ends the call without an event and without
// an error; the error returned otherwise is that of dispatchEvent.
kit::Error Receiver::handlePlaintextMessage(const kit::Context& ctx, const types::MessageInfo& info, const Node& node) {
  auto [plaintext, ok] = node.GetOptionalChildByTag("plaintext");
  if (!ok) return {};
  const binary::Bytes* content = plaintext->Content.ByteContent();
  if (content == nullptr) {
    services_.Log().Warnf("Plaintext message from %s doesn't have byte content", info.SourceString());
    return {};
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromString(std::string(content->data.view()))) {
    services_.Log().Warnf("Error unmarshaling plaintext message from %s: %v", info.SourceString(),
                          kit::NewError("proto: cannot parse invalid wire-format data"));
    return {};
  }
  // This has to run before `msg` is moved into UnwrapRaw below, after which the pointer is empty.
  storeMessageSecret(ctx, info, *msg);
  auto evt = std::make_shared<events::Message>();
  evt->Info = info;
  if (auto [meta, hasMeta] = node.GetOptionalChildByTag("meta"); hasMeta) {
    auto ag = meta->AttrGetter();
    auto nm = std::make_shared<events::NewsletterMessageMeta>();
    // The two times are read differently: the edit time as Unix milliseconds, the original through
    // GetUnixTime. Only the value is kept, so an absent attribute is not flagged here.
    nm->EditTS = ag.GetUnixMilli("msg_edit_t", true).first;
    nm->OriginalTS = ag.GetUnixTime("original_msg_t", true).first;
    evt->NewsletterMeta = std::move(nm);
  }
  evt->UnwrapRaw(std::move(msg));
  return dispatchEvent(std::shared_ptr<const events::Message>(std::move(evt)));
}

}  // namespace chatlane::receive
