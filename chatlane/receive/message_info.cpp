// Message info: the source, attributes and descriptive children of an
// incoming message stanza, and the phone-number/LID pairs they reveal.
#include "chatlane/binary/attrs.h"
#include "chatlane/queries/user.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/message_source.h"

namespace chatlane::receive {

using binary::Node;
using queries::parseVerifiedNameContent;
using types::JID;

// Reads the attributes of a bot element through one reader and checks that reader once at the end.
// The result is all or nothing: one unreadable attribute returns the error and drops what was
// read, which is why parseMessageInfo reads the element again when this fails.
kit::Result<types::MsgBotInfo> Receiver::parseMsgBotInfo(const Node& node) {
  types::MsgBotInfo info;
  auto ag = node.AttrGetter();
  info.EditType = types::BotEditType(ag.OptionalString("edit"));
  // The edit target and its timestamp are read for inner, last and full edits. With another edit
  // type they keep their defaults, and a malformed sender_timestamp_ms is not looked at, so it
  // cannot fail the parse.
  if (info.EditType == types::EditTypeInner || info.EditType == types::EditTypeLast ||
      info.EditType == types::EditTypeFull) {
    info.EditTargetID = ag.OptionalString("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  info.ClientThreadID = ag.OptionalString("client_thread_id");
  if (!ag.OK()) return ag.Error();
  return info;
}

// Works like parseMsgBotInfo: the reader gathers failures over all the reads, and a single one
// turns the whole result into an error.
kit::Result<types::MsgMetaInfo> Receiver::parseMsgMetaInfo(const Node& node) {
  types::MsgMetaInfo info;
  auto ag = node.AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  info.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  auto [lidSession, ok] = ag.GetBool("deprecated_lid_session", false);
  // Assigned only when the attribute was really read, so an absent one leaves the field's default
  // instead of storing a false nobody sent.
  if (ok) info.DeprecatedLIDSession = lidSession;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  if (!ag.OK()) return ag.Error();
  return info;
}

// Reads in three steps: source, stanza attributes, children. A failure in the first two gives up
// the message, while a child that cannot be parsed is logged and the message is still returned.
kit::Result<std::shared_ptr<types::MessageInfo>> Receiver::parseMessageInfo(const Node& node) {
  auto info = std::make_shared<types::MessageInfo>();
  kit::Error err;
  // The cast assigns just the MessageSource base of the new object. The `true` makes a participant
  // mandatory in group and broadcast messages.
  static_cast<types::MessageSource&>(*info) =
      parseMessageSource(node, services_.OwnID(), services_.OwnLID(), true, &err);
  if (err) return err;
  // A second reader on the same node: its check below covers the attributes read here, as those of
  // the source were judged by parseMessageSource.
  auto ag = node.AttrGetter();
  info->ID = ag.String("id");
  info->ServerID = ag.OptionalInt("server_id");
  info->Timestamp = ag.UnixTime("t");
  info->PushName = ag.OptionalString("notify");
  info->Category = ag.OptionalString("category");
  info->Type = ag.OptionalString("type");
  info->Edit = types::EditAttribute(ag.OptionalString("edit"));
  if (!ag.OK()) return ag.Error();

  for (const Node& child : node.GetChildren()) {
    const std::string_view tag = child.Tag;
    if (tag == "bot") {
      auto bot = parseMsgBotInfo(child);
      if (!bot.ok()) {
        services_.Log().Warnf("Failed to parse <bot> node in %s: %v", info->ID, bot.error());
        // What could be read is kept.
        types::MsgBotInfo partial;
        // The failed result carries only an error, so the attributes are read again. This reader's
        // failures are not checked.
        auto cag = child.AttrGetter();
        partial.EditType = types::BotEditType(cag.OptionalString("edit"));
        if (partial.EditType == types::EditTypeInner || partial.EditType == types::EditTypeLast ||
            partial.EditType == types::EditTypeFull) {
          partial.EditTargetID = cag.OptionalString("edit_target_id");
          partial.EditSenderTimestampMS = cag.GetUnixMilli("sender_timestamp_ms", false).first;
        }
        partial.ClientThreadID = cag.OptionalString("client_thread_id");
        info->MsgBotInfo = partial;
      } else {
        info->MsgBotInfo = *bot;
      }
    } else if (tag == "meta") {
      auto meta = parseMsgMetaInfo(child);
      if (!meta.ok()) {
        services_.Log().Warnf("Failed to parse <meta> node in %s: %v", info->ID, meta.error());
        types::MsgMetaInfo partial;
        // Same second pass as for the bot element, again without checking the reader.
        auto cag = child.AttrGetter();
        partial.TargetID = cag.OptionalString("target_id");
        partial.TargetSender = cag.OptionalJIDOrEmpty("target_sender_jid");
        partial.TargetChat = cag.OptionalJIDOrEmpty("target_chat_jid");
        auto [b, ok] = cag.GetBool("deprecated_lid_session", false);
        if (ok) partial.DeprecatedLIDSession = b;
        partial.ThreadMessageID = cag.OptionalString("thread_msg_id");
        partial.ThreadMessageSenderJID = cag.OptionalJIDOrEmpty("thread_msg_sender_jid");
        info->MsgMetaInfo = partial;
      } else {
        info->MsgMetaInfo = *meta;
      }
    } else if (tag == "trace" || tag == "franking") {
      // Not used.
    } else if (tag == "multicast") {
      info->Multicast = true;
    } else if (tag == "verified_name") {
      auto vn = parseVerifiedNameContent(child);
      if (!vn.ok()) {
        // Unlike bot and meta there is no partial value here: VerifiedName keeps its default.
        services_.Log().Warnf("Failed to parse verified_name node in %s: %v", info->ID, vn.error());
      } else {
        info->VerifiedName = *vn;
      }
    } else {
      // Reached by every tag not matched above; the empty trace and franking branch keeps those
      // two out. The value is looked up directly, so a missing or non-text mediatype is skipped
      // without an error. If several children carry one, the last wins.
      const binary::Value* media_type = child.Attrs.Find("mediatype");
      if (media_type != nullptr && media_type->Text() != nullptr)
        info->MediaType = std::string(media_type->Text()->view());
    }
  }
  return info;
}

// Takes the two identities in either order and sorts them by server. Two of the same kind, an
// empty JID or another server, hosted ones included, store nothing, so callers can pass a pair
// without checking it first.
void Receiver::StoreLIDPNMapping(const kit::Context& ctx, const JID& first, const JID& second) {
  JID lid, pn;
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  auto lids = services_.Store()->LIDs();
  if (!lids) return;
  // A failed write is logged and goes no further, since the method returns nothing to its caller.
  if (kit::Error err = lids->PutLIDMapping(ctx, lid, pn)) {
    services_.Log().Errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid, pn, err);
  }
}

}  // namespace chatlane::receive
