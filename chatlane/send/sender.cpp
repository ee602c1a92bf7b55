// SendMessage: the checks, the address, the send lock, the ack wait and the
// result.
#include "chatlane/send/sender.h"

#include <chrono>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waAICommon/WAWebProtobufsAICommon.pb.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/group.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/user.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/reportingtoken.h"
#include "chatlane/send/send.h"
#include "chatlane/send/token_seams.h"
#include "kit/format.h"

namespace chatlane::send {

using binary::Node;
using detail::Stopwatch;
using queries::CanSendTo;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

// One key for all chats: SendMessage and addRecentMessage lock the same string, so they exclude
// each other whatever the destination.
constexpr std::string_view kSendLockKey = "send";

// The ID of the message a newsletter edit or revoke refers to; empty when
// a link is missing, none when the message is neither.
std::optional<std::string> NewsletterTargetID(const Message& msg) {
  if (msg.has_editedmessage()) {
    const auto& edited = msg.editedmessage();
    // Each link is tested before the next is followed: edited message, inner message, protocol
    // message, key.
    if (!edited.has_message() || !edited.message().has_protocolmessage() ||
        !edited.message().protocolmessage().has_key()) {
      return std::string();
    }
    return edited.message().protocolmessage().key().id();
  }
  if (msg.has_protocolmessage() && msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    return msg.protocolmessage().key().id();
  }
  return std::nullopt;
}

}  // namespace

// Fields that are missing come back as empty or zero values, and AwaitAck reads error code 0 and
// an empty hash as "not given".
AckInfo ParseMessageAck(const Node& ack) {
  AckInfo out;
  auto ag = ack.AttrGetter();
  out.server_id = ag.OptionalInt("server_id");
  out.timestamp = ag.OptionalUnixTime("t");
  out.error_code = ag.OptionalInt("error");
  out.phash = ag.OptionalString("phash");
  return out;
}

// The peer flag steers the later steps: SettleAddress then keeps a phone-number address instead of
// switching to the LID, and RecordLocked does not keep the message for retries. The own device
// number is stripped from the destination.
std::pair<SendResult, kit::Error> Sender::SendPeerMessage(const kit::Context& ctx, Message* msg) {
  auto device = services_.Store();
  JID own = device ? device->GetJID() : JID();
  if (own.IsEmpty()) return {SendResult{}, ErrNoDeviceJID};
  SendOptions opts;
  opts.AsPeer = true;
  return SendMessage(ctx, own.ToNonAD(), msg, {opts});
}

// Runs the steps in a fixed order over one Outgoing, which each step fills for the next. On an
// error the caller gets the result as far as it was filled. `msg` is changed in place:
// PrepareForBot may add a secret or replace the whole message by a wrapper.
std::pair<SendResult, kit::Error> Sender::SendMessage(const kit::Context& ctx, const JID& to_in, Message* msg,
                                                      const std::vector<SendOptions>& extra) {
  SendResult resp;
  Outgoing out;
  if (kit::Error err = BeginSend(to_in, msg, extra, out, resp)) return {resp, err};
  if (kit::Error err = PrepareForBot(ctx, *msg, out, resp)) return {resp, err};
  if (kit::Error err = SettleAddress(ctx, out, resp)) return {resp, err};
  AddRequestedNodes(out);
  // Copied only now because SettleAddress may have replaced both: a phone-number recipient becomes
  // its LID, and the own ID becomes the own LID.
  resp.Sender = out.own_id;
  resp.Destination = out.to;

  // From here to the ack, one message at a time.
  Stopwatch lock_wait;
  // The lock is held until this function returns, so it also spans the wait for the ack, and the
  // next message starts only after that.
  auto lock = messageSendLock_.Lock(ctx, std::string(kSendLockKey));
  if (!lock.ok()) return {resp, lock.error()};
  resp.Timings.LockWait = lock_wait.Elapsed();
  if (kit::Error err = RecordLocked(ctx, *msg, out, resp)) return {resp, err};

  // The slot is registered before anything is sent; otherwise a quick ack could arrive with nobody
  // waiting for it.
  auto slot = services_.waitResponse(resp.ID);
  kit::Result<Sent> sent = SendOnPath(ctx, *msg, out, resp);
  if (!sent.ok()) {
    services_.cancelResponse(resp.ID, slot);
    return {resp, sent.error()};
  }
  // The pair's constructor takes its arguments by reference and copies `resp` only after AwaitAck
  // has run, so the server ID, timestamp and timings written there reach the caller.
  return {resp, AwaitAck(ctx, out, slot, *sent, resp)};
}

// Checks the input and settles what later steps take for granted: a device with an own JID, a
// timeout that is not zero, and the message ID.
kit::Error Sender::BeginSend(const JID& to_in, const Message* msg, const std::vector<SendOptions>& extra, Outgoing& out,
                             SendResult& resp) {
  if (extra.size() > 1) return kit::NewError("only one extra parameter may be provided to SendMessage");
  out.req = extra.empty() ? SendOptions{} : extra.front();
  if (msg == nullptr) return kit::NewError("message to send is missing");
  out.to = to_in;
  // Chats are addressed by user, so a destination with a device number is refused unless this is a
  // peer message.
  if (out.to.Device > 0 && !out.req.AsPeer) return ErrRecipientADJID;
  out.device = services_.Store();
  out.own_jid = out.device ? out.device->GetJID() : JID();
  out.own_lid = out.device ? out.device->GetLID() : JID();
  if (out.own_jid.IsEmpty()) return ErrNoDeviceJID;

  SendOptions& req = out.req;
  // Zero means "not chosen" and takes the default. A negative timeout passes through here and is
  // turned into zero by AwaitAck.
  if (req.AckTimeout == kit::Duration()) req.AckTimeout = kDefaultAckTimeout;
  if (req.MessageID.empty()) {
    req.MessageID = NewMessageID(IsMessenger(settings_), services_.Clock()->Now(), out.own_jid, services_.Random());
  }
  if (out.to.Server == types::NewsletterServer) {
    // A newsletter edit or revoke goes out under the ID of the message it refers to, replacing
    // even an ID the caller chose.
    if (auto target = NewsletterTargetID(*msg)) req.MessageID = *target;
  }
  resp.ID = req.MessageID;
  return {};
}

// Gives the message its secret and bot metadata. Inline bots also need the message wrapped and a
// separate encrypted copy, which uses `resp.ID`, so BeginSend must have run before.
kit::Error Sender::PrepareForBot(const kit::Context& ctx, Message& msg, Outgoing& out, const SendResult& resp) {
  const SendOptions& req = out.req;
  bool is_bot = false;
  // An inline bot named in the options decides alone; the destination is looked at only when none
  // is named.
  if (!req.InlineBot.IsEmpty()) {
    if (!req.InlineBot.IsBot()) return ErrInvalidInlineBotID;
    is_bot = true;
  } else {
    is_bot = out.to.IsBot();
  }

  if (is_bot || shouldIncludeReportingToken(settings_.SendReportingTokens, msg)) {
    auto* info = msg.mutable_messagecontextinfo();
    // A secret that is already there is kept; only an empty one is filled with 32 random bytes.
    if (info->messagesecret().empty()) info->set_messagesecret(services_.Random().Bytes(32));
  }
  if (!is_bot) return {};

  auto* info = msg.mutable_messagecontextinfo();
  // Metadata supplied by the caller is left untouched, and the default persona is used only when
  // there is none.
  if (!info->has_botmetadata()) {
    info->mutable_botmetadata()->set_personaid(
        std::string(out.to == types::AssistantBotJID ? kAssistantBotPersonaID : kDefaultBotPersonaID));
  }
  // For a message sent straight to a bot the work ends here, since the destination is the bot
  // itself.
  if (req.InlineBot.IsEmpty()) return {};
  // The message goes to the chat wrapped for the bot, and a copy with the
  // bot's secret goes to the bot itself inside a `bot` child.
  Message wrapper;
  auto* inner = wrapper.mutable_botinvokemessage()->mutable_message();
  if (msg.has_extendedtextmessage()) *inner->mutable_extendedtextmessage() = msg.extendedtextmessage();
  *inner->mutable_messagecontextinfo()->mutable_botmetadata() = info->botmetadata();
  *wrapper.mutable_messagecontextinfo() = *info;
  Message bot_copy;
  *bot_copy.mutable_botinvokemessage() = wrapper.botinvokemessage();
  *bot_copy.mutable_messagecontextinfo()->mutable_botmetadata() = info->botmetadata();
  // The bot's copy carries a secret derived from the message secret, not the message secret
  // itself. The wrapper for the chat carries the full context instead.
  bot_copy.mutable_messagecontextinfo()->set_botmessagesecret(BotMessageSecret(info->messagesecret()));
  auto encoded = marshalMessage(req.InlineBot, &bot_copy);
  if (!encoded.ok()) return encoded.error();
  auto enc =
      encryptMessageForDevices(ctx, {req.InlineBot}, resp.ID, binary::AttrMap{}, encoded->plaintext, std::nullopt);
  if (!enc.ok()) return enc.error();
  // sendGroup and sendDM get this node through `extra`; here it is only stored.
  out.extra.botNode = Node{"bot", {}, std::move(enc->nodes)};
  // This must stay last: `info` points into the old `msg`, and everything needed from it has been
  // copied by now.
  msg = std::move(wrapper);
  return {};
}

// Chooses the path by the destination's server, and with it the identity the account sends under.
// It can also replace `out.to`, so later steps must read the address from `out` and not from the
// caller's argument. A server that no branch matches leaves the path as it was.
kit::Error Sender::SettleAddress(const kit::Context& ctx, Outgoing& out, SendResult& resp) {
  JID& to = out.to;
  out.own_id = out.own_jid;
  Stopwatch addressing;
  if (to.Server == types::GroupServer) {
    auto group = groups_.getCachedGroupData(ctx, to);
    if (!group.ok()) return kit::Errorf("failed to get group members: %w", group.error());
    // A lookup can succeed without group data; then there are no members and the account keeps its
    // phone-number identity.
    if (*group) {
      out.members = (*group)->Members;
      if ((*group)->AddressingMode == types::AddressingModeLID) {
        out.own_id = out.own_lid;
        out.extra.addressingMode = "lid";
      } else if ((*group)->CommunityAnnouncementGroup && out.req.MetaInfo) {
        out.own_id = out.own_lid;
        out.extra.addressingMode = "pn";
      }
    }
    resp.Timings.MemberLookup = addressing.Elapsed();
    out.path = Path::kGroup;
  } else if (to.Server == types::BroadcastServer) {
    auto list = groups_.getBroadcastListParticipants(ctx, to);
    if (!list.ok()) return kit::Errorf("failed to get broadcast list members: %w", list.error());
    out.members = std::move(*list);
    resp.Timings.MemberLookup = addressing.Elapsed();
    // Broadcast lists share the group path and differ only in where the members come from.
    out.path = Path::kGroup;
  } else if (to.Server == types::HiddenUserServer) {
    out.own_id = out.own_lid;
    auto pn = out.device->LIDs()->GetPNForLID(ctx, to);
    // A failed lookup is only logged, because the destination is already a LID and the phone
    // number is additional information.
    if (!pn.ok()) {
      services_.Log().Warnf("Failed to get peer recipient PN for %s: %v", to, pn.error());
    } else {
      out.extra.peerRecipientPN = *pn;
    }
    out.path = out.req.AsPeer ? Path::kPeer : Path::kDM;
  } else if (to.Server == types::BotServer) {
    out.own_id = out.own_lid;
    out.path = out.req.AsPeer ? Path::kPeer : Path::kDM;
  } else if (to.Server == types::DefaultUserServer && !out.req.AsPeer) {
    // The LID switch: a phone-number user is addressed by its LID.
    auto lid = out.device->LIDs()->GetLIDForPN(ctx, to);
    if (!lid.ok()) return kit::Errorf("failed to get LID for PN %s: %w", to, lid.error());
    JID found = *lid;
    // The local store is asked first; only an empty answer leads to a request for the user's
    // information.
    if (found.IsEmpty()) {
      services_.Log().Debugf("LID for %s not found, fetching user info", to);
      auto fetched = FetchUserLID(ctx, to);
      if (!fetched.ok()) {
        return kit::Errorf("failed to get user info for %s to fill LID cache: %w", to, fetched.error());
      }
      found = *fetched;
      // Sending needs the LID here, so a user without one ends the send as not being on WhatsApp.
      if (found.IsEmpty()) return kit::Errorf("%w: no LID found for %s from server", ErrNotOnWhatsApp, to);
    }
    resp.Timings.LIDLookup = addressing.Elapsed();
    services_.Log().Debugf("Replacing SendMessage destination with LID %s -> %s", to, found);
    // The phone number has to be saved before the next line overwrites `to`, which is a reference
    // into `out`.
    out.extra.peerRecipientPN = to;
    to = found.ToNonAD();
    out.own_id = out.own_lid;
    out.path = Path::kDM;
  } else if (to.Server == types::DefaultUserServer) {
    // A peer message to a phone number keeps that address, and the own ID stays the phone-number
    // JID.
    out.path = Path::kPeer;
  } else if (to.Server == types::NewsletterServer) {
    out.path = Path::kNewsletter;
  }
  return {};
}

void Sender::AddRequestedNodes(Outgoing& out) {
  const SendOptions& req = out.req;
  if (req.MetaInfo) {
    Node meta{"meta", {}, {}};
    if (req.MetaInfo->DeprecatedLIDSession)
      meta.Attrs.Set("deprecated_lid_session", *req.MetaInfo->DeprecatedLIDSession);
    // The two thread attributes go together: without a message ID the sender's JID is not written
    // either.
    if (!req.MetaInfo->ThreadMessageID.empty()) {
      meta.Attrs.Set("thread_msg_id", req.MetaInfo->ThreadMessageID);
      meta.Attrs.Set("thread_msg_sender_jid", req.MetaInfo->ThreadMessageSenderJID);
    }
    out.extra.metaNode = std::move(meta);
  }
  out.extra.extraNodes = req.ExtraNodes;
}

// The caller must hold the send lock, because AddRecentMessageLocked is called directly. All of
// this happens before the send, so a retry request that comes in early already finds the message.
kit::Error Sender::RecordLocked(const kit::Context& ctx, const Message& msg, const Outgoing& out,
                                const SendResult& resp) {
  const JID& to = out.to;
  if (!out.req.AsPeer) {
    // Who the message is for: a retry receipt from anyone else is refused.
    std::vector<JID> recipients;
    if (out.path == Path::kGroup) {
      // Devices are stripped, so the list names users, and a receipt from any of a member's
      // devices can be matched.
      for (const JID& m : out.members) recipients.push_back(m.ToNonAD());
    } else {
      recipients.push_back(to.ToNonAD());
      // After the LID switch the person is known under two addresses, so both are listed.
      if (!out.extra.peerRecipientPN.IsEmpty()) recipients.push_back(out.extra.peerRecipientPN.ToNonAD());
    }
    if (kit::Error err = AddRecentMessageLocked(ctx, to, resp.ID, &msg, nullptr,
                                                std::make_shared<const std::vector<JID>>(std::move(recipients)))) {
      return err;
    }
  }
  if (msg.has_messagecontextinfo() && !msg.messagecontextinfo().messagesecret().empty()) {
    // Failing to store the secret is only logged, unlike a failure to record the message above,
    // which ends the send.
    if (kit::Error err = out.device->MsgSecrets()->PutMessageSecret(ctx, to, out.own_id, resp.ID,
                                                                    msg.messagecontextinfo().messagesecret())) {
      services_.Log().Warnf("Failed to store message secret key for outgoing message %s: %v", resp.ID, err);
    } else {
      services_.Log().Debugf("Stored message secret key for outgoing message %s", resp.ID);
    }
  }
  if (out.req.CheckGroupPermission && to.Server == types::GroupServer) {
    auto group = groups_.getCachedGroupData(ctx, to);
    // The check uses the identity chosen by SettleAddress, which is the own LID in a LID-addressed
    // group.
    if (group.ok() && !CanSendTo(*group, out.own_id, msg)) return ErrGroupSendNotPermitted;
  }
  return {};
}

// Whichever path is taken, the result holds the participant hash and the sent bytes. AwaitAck
// needs both, the hash for its comparison and the bytes for a resend.
kit::Result<Sender::Sent> Sender::SendOnPath(const kit::Context& ctx, Message& msg, const Outgoing& out,
                                             SendResult& resp) {
  switch (out.path) {
    case Path::kGroup:
      return sendGroup(ctx, out.members, resp.ID, msg, out.own_id, out.to, resp.Timings, out.extra);
    case Path::kDM:
      return sendDM(ctx, resp.ID, msg, resp.Timings, out.own_id, out.to, out.extra);
    case Path::kPeer:
      return sendPeerMessage(ctx, resp.ID, msg, resp.Timings, out.to);
    case Path::kNewsletter:
      return sendNewsletter(ctx, out.to, resp.ID, msg, out.req.MediaID, resp.Timings);
    // The only case that does not return by itself; it leaves the switch for the error below.
    case Path::kUnknown:
      break;
  }
  return kit::Errorf("%w %s", ErrUnknownServer, out.to.Server);
}

// Waits for the ack, resends once if the connection dropped, then fills the result. The server ID
// and timestamp are stored even when the ack reports an error.
kit::Error Sender::AwaitAck(const kit::Context& ctx, const Outgoing& out, const std::shared_ptr<ResponseSlot>& slot,
                            const Sent& sent, SendResult& resp) {
  const JID& to = out.to;
  Stopwatch ack_wait;
  auto reply =
      services_.WaitForReply(ctx, slot, out.req.AckTimeout > kit::Duration() ? out.req.AckTimeout : kit::Duration());
  resp.Timings.AckWait = ack_wait.Elapsed();
  if (!reply.ok()) {
    // The slot is given up on failure so that it does not stay registered under this ID.
    services_.cancelResponse(resp.ID, slot);
    // The general request timeout is translated so that callers can recognise a message timeout.
    if (kit::Is(reply.error(), ErrIQTimedOut)) return ErrMessageTimedOut;
    return reply.error();
  }
  NodePtr ack = *reply;
  // A disconnect is delivered through the same slot as an ack. The bytes already built are then
  // sent again under the same ID, so nothing is encrypted a second time.
  if (isDisconnectNode(ack)) {
    Stopwatch resend;
    auto again = services_.retryFrame(ctx, "message send", resp.ID, ack, kit::Duration(), sent.data);
    resp.Timings.Resend = resend.Elapsed();
    if (!again.ok()) return again.error();
    ack = *again;
  }
  AckInfo info = ParseMessageAck(*ack);
  resp.ServerID = info.server_id;
  resp.Timestamp = info.timestamp;
  kit::Error result;
  // The error is kept and not returned at once, because the hash comparison below must run for a
  // refused message too.
  if (info.error_code != 0) result = kit::Errorf("%w %d", ErrServerReturnedError, info.error_code);
  // A different hash means the server's view of the participants is not the one used here.
  // Dropping the cached group or device list makes the next send look it up afresh; this message
  // is not sent again.
  if (!info.phash.empty() && info.phash != sent.phash) {
    services_.Log().Warnf(
        "Server returned different participant list hash (%s != %s) when sending to %s. Some devices may not have "
        "received the message.",
        sent.phash, info.phash, to);
    if (to.Server == types::GroupServer) {
      groups_.cache().Drop(to);
    } else if (to.Server == types::BotServer || to.Server == types::HiddenUserServer ||
               to.Server == types::HostedServer || to.Server == types::HostedLIDServer ||
               to.Server == types::DefaultUserServer) {
      users_.devices().Drop(to);
    }
  }
  return result;
}

// For callers that do not hold the send lock. Code that has it, such as RecordLocked, calls
// AddRecentMessageLocked directly.
kit::Error Sender::addRecentMessage(const kit::Context& ctx, const JID& to, const std::string& id, const Message* msg,
                                    std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                                    Recipients recipients) {
  auto lock = messageSendLock_.Lock(ctx, std::string(kSendLockKey));
  if (!lock.ok()) return lock.error();
  return AddRecentMessageLocked(ctx, to, id, msg, std::move(fb), std::move(recipients));
}

// Takes either `msg` or `fb`; if both are given `msg` is used. The persistent store is written
// first, so when that fails the message is not added to the memory list either.
kit::Error Sender::AddRecentMessageLocked(const kit::Context& ctx, const JID& to, const std::string& id,
                                          const Message* msg,
                                          std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                                          Recipients recipients) {
  if (msg == nullptr && fb == nullptr) return {};
  if (settings_.UseRetryMessageStore) {
    auto bytes = msg != nullptr ? proto::Marshal(*msg) : proto::Marshal(*fb);
    if (!bytes.ok()) return kit::Errorf("failed to marshal message for retry store: %w", bytes.error());
    auto buffer = services_.Store()->EventBuffer();
    // The tag records which of the two message types the bytes hold, which cannot be told from the
    // bytes alone.
    if (kit::Error err = buffer->AddOutgoingEvent(ctx, to, id, msg != nullptr ? "wa" : "fb", *bytes)) {
      return kit::Errorf("failed to add message to retry store: %w", err);
    }
    const kit::Time now = services_.Clock()->Now();
    // Old entries are cleared on the first call and then only when more than the interval has
    // passed, not on every send. The time is noted before the deletion, so a failed attempt also
    // counts.
    if (lastRetryStoreClear_.IsZero() || now.Sub(lastRetryStoreClear_) > kRetryStoreClearInterval) {
      lastRetryStoreClear_ = now;
      if (kit::Error err = buffer->DeleteOldOutgoingEvents(ctx)) {
        return kit::Errorf("failed to clear old messages from retry store: %w", err);
      }
    }
  }
  if (msg != nullptr) {
    recent_messages_.Add(to, id, *msg, std::move(recipients));
  } else {
    recent_messages_.Add(to, id, std::move(fb), std::move(recipients));
  }
  return {};
}

// Newsletter messages go out as a `plaintext` child and not as encrypted copies for devices. The
// type on the node comes from the whole message, while the content may be only a part of it.
kit::Result<Sender::Sent> Sender::sendNewsletter(const kit::Context& ctx, const JID& to, const std::string& id,
                                                 const Message& msg, const std::string& media_id,
                                                 SendTimings& timings) {
  Node node{"message", {{"to", to}, {"id", id}, {"type", getTypeFromMessage(msg)}}, {}};
  if (!media_id.empty()) node.Attrs.Set("media_id", media_id);
  const Message* content = &msg;
  if (msg.has_editedmessage()) {
    node.Attrs.Set("edit", "3");
    const auto& edited = msg.editedmessage();
    // For an edit only the new content is sent, without the wrappers around it. If a link in the
    // chain is missing, there is no content.
    content = edited.has_message() && edited.message().has_protocolmessage() &&
                      edited.message().protocolmessage().has_editedmessage()
                  ? &edited.message().protocolmessage().editedmessage()
                  : nullptr;
  } else if (msg.has_protocolmessage() && msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    node.Attrs.Set("edit", "8");
    // A revoke carries no content of its own; the node's ID already names the message, since
    // BeginSend put the target's ID there.
    content = nullptr;
  }
  Stopwatch encode;
  auto encoded = marshalMessage(to, content);
  timings.MessageEncode = encode.Elapsed();
  if (!encoded.ok()) return encoded.error();
  Node plaintext{"plaintext", {}, binary::Bytes{binary::Str(encoded->plaintext)}};
  if (content != nullptr) {
    std::string media_type = getMediaTypeFromMessage(*content);
    // The media type is taken from the content that is really sent, so an edited image caption is
    // marked by the new image message.
    if (!media_type.empty()) plaintext.Attrs.Set("mediatype", media_type);
  }
  node.Content = binary::Nodes{std::move(plaintext)};
  Stopwatch send;
  auto data = services_.sendNodeAndGetData(ctx, node);
  timings.NodeSend = send.Elapsed();
  if (!data.ok()) return kit::Errorf("failed to send message node: %w", data.error());
  // The hash is empty because there is no participant list to compare; the bytes are kept for a
  // resend.
  return Sent{"", std::move(*data)};
}

// A failed request returns its error through TRY, while a user missing from the answer gives an
// empty JID. SettleAddress depends on that difference to report "not on WhatsApp" apart from a
// failed lookup.
kit::Result<JID> Sender::FetchUserLID(const kit::Context& ctx, const JID& user) {
  auto info = TRY(users_.GetUserInfo(ctx, {user}));
  auto it = info.find(user);
  return it == info.end() ? JID() : it->second.LID;
}

}  // namespace chatlane::send
