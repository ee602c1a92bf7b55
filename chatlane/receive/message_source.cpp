// The source of an incoming stanza (message, receipt, chat state).
#include "chatlane/receive/message_source.h"

#include <optional>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"

namespace chatlane::receive {

using binary::Node;
using types::JID;

namespace {

// The service marks hosted devices by server; the chat and sender of a
// one-to-one message are the user's ordinary identity.
void UnhostServer(JID& jid) {
  if (jid.Server == types::HostedServer) {
    jid.Server = std::string(types::DefaultUserServer);
  } else if (jid.Server == types::HostedLIDServer) {
    jid.Server = std::string(types::HiddenUserServer);
  }
}

// The recipients of an own broadcast with both identities. Read failures of
// an entry are not reported: the entry stays, with the empty JID.
std::vector<types::BroadcastRecipient> ReadBroadcastRecipients(const Node& participants) {
  std::vector<types::BroadcastRecipient> out;
  // An upper bound, as children other than "to" are skipped.
  out.reserve(participants.GetChildren().size());
  for (const Node& child : participants.GetChildren()) {
    if (child.Tag != "to") continue;
    // The reader lives for one entry, and its failures end with it.
    auto ag = child.AttrGetter();
    JID jid = ag.JID("jid");
    // The server of jid decides which half of the pair it fills; the peer attribute supplies the
    // other. An entry without a jid has no server and takes the else branch.
    if (jid.Server == types::HiddenUserServer) {
      out.push_back(types::BroadcastRecipient{jid, ag.OptionalJIDOrEmpty("peer_recipient_pn")});
    } else {
      out.push_back(types::BroadcastRecipient{ag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
    }
  }
  return out;
}

}  // namespace

bool IsOwnUser(const JID& jid, const JID& own_id, const JID& own_lid) {
  // A group receipt may come without a participant, so an empty sender does reach this check.
  if (jid.User.empty()) return false;
  return (!own_id.IsEmpty() && jid.User == own_id.User) || (!own_lid.IsEmpty() && jid.User == own_lid.User);
}

// Picks one branch by the server of `from`, and the order matters: group and broadcast come first,
// and the own account is tested before bots and other users. *err is assigned on every path, so a
// value left from an earlier call does not survive.
types::MessageSource parseMessageSource(const Node& node, const JID& own_id, const JID& own_lid,
                                        bool require_participant, kit::Error* err) {
  types::MessageSource source;
  if (own_id.IsEmpty()) {
    *err = ErrNoDeviceJID;
    return source;
  }
  auto ag = node.AttrGetter();
  // If missing, the JID is empty and falls to the last branch, which leaves chat and sender empty;
  // the reader's failure is then reported.
  JID from = ag.JID("from");
  source.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));
  // The reader whose failures are reported; a bot's source reports only its
  // meta element's.
  binary::AttrUtility* counted = &ag;
  // Declared out here because `counted` may point into it until the end of the function.
  std::optional<binary::AttrUtility> meta_reader;

  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = require_participant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    // The LID is a fallback: it is consulted when no phone number was read and the stanza is not
    // LID-addressed.
    if (source.SenderAlt.IsEmpty() && source.AddressingMode != types::AddressingModeLID) {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    source.IsFromMe = IsOwnUser(source.Sender, own_id, own_lid);
    if (from.Server == types::BroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, ok] = node.GetOptionalChildByTag("participants");
      if (ok && source.IsFromMe) source.BroadcastRecipients = ReadBroadcastRecipients(*participants);
    }
  } else if (from.Server == types::NewsletterServer) {
    source.Chat = from;
    source.Sender = from;
  } else if (IsOwnUser(from, own_id, own_lid)) {
    // Must precede the assignments below, so that the sender and a chat derived from it both get
    // the ordinary server.
    UnhostServer(from);
    source.IsFromMe = true;
    source.Sender = from;
    auto [recipient, hasRecipient] = ag.GetJID("recipient", false);
    // Without a recipient the chat is the own account with the device dropped: 5511987654321:3
    // gives 5511987654321. A recipient is taken as it stands, so its server can still be a hosted
    // one in the test below.
    source.Chat = hasRecipient ? recipient : from.ToNonAD();
    if (source.Chat.Server == types::HiddenUserServer || source.Chat.Server == types::HostedLIDServer) {
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    } else {
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
    }
  } else if (from.IsBot()) {
    source.Sender = from;
    auto [meta, hasMeta] = node.GetOptionalChildByTag("meta");
    // Without a meta child the target is looked up on the stanza itself, and the chat falls back
    // to the bot.
    meta_reader.emplace(hasMeta ? meta->AttrGetter() : node.AttrGetter());
    counted = &*meta_reader;
    auto [target, hasTarget] = meta_reader->GetJID("target_chat_jid", false);
    source.Chat = hasTarget ? target.ToNonAD() : from;
  } else {
    UnhostServer(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    if (source.Sender.Server == types::HiddenUserServer) {
      source.SenderAlt = ag.OptionalJIDOrEmpty("sender_pn");
    } else {
      source.SenderAlt = ag.OptionalJIDOrEmpty("sender_lid");
    }
  }
  // The alternative identity usually names no device, so it takes the sender's: sender
  // 5511999999999:4 with 999@lid gives 999:4@lid. One that has its own device keeps it.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  *err = counted->Error();
  return source;
}

}  // namespace chatlane::receive
