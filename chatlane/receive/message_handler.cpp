// Incoming message stanzas: info, decryption of every payload, the Message
// and UndecryptableMessage events, and the one answer each stanza gets (an
// ack with or without an error code, a delivery receipt, or a retry receipt
// with a plain ack).
#include <algorithm>
#include <exception>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/core/handlerqueue.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/history/historysync.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "chatlane/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "chatlane/queries/users.h"
#include "chatlane/receive/fault.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/msgsecret.h"
#include "kit/clock.h"
#include "kit/encoding.h"
#include "kit/event.h"
#include "signal/errors.h"
#include "signal/groups/group_session_builder.h"
#include "signal/protocol/sender_key_message.h"

namespace chatlane::receive {

using binary::Node;
using types::JID;

namespace {

constexpr unsigned kAckUnparseable = 487;
constexpr unsigned kAckNoEnc = 488;
constexpr unsigned kAckUndecodable = 491;
constexpr unsigned kAckBotUndecryptable = 495;

const kit::Duration kBufferClearInterval = 12 * kit::kHour;
// How long an answer waits for the stanza runner to commit its buffer
// clears before its own task commits them: longer than the handling of a
// batch whose handlers are quick, short beside a handler that waits.
const kit::Duration kClearWait = 20 * kit::kMillisecond;

// A message's source as its log lines give it, made only when a line is
// written.
struct SourceText {
  const types::MessageSource& source;
  std::string String() const { return source.SourceString(); }
};

// A bot payload whose content is not bytes: left to the stanza's guard.
const kit::Error ErrBotContentNotBytes = kit::NewError("bot message content is not bytes");

}  // namespace

std::shared_ptr<types::MessageInfo> Receiver::TakeMessageInfo(const kit::Context& ctx, const NodeRef& node) {
  auto parsed = parseMessageInfo(*node);
  if (!parsed.ok()) {
    services_.Log().Warnf("Failed to parse message: %v", parsed.error());
    sendAck(ctx, *node, kAckUnparseable);
    return nullptr;
  }
  std::shared_ptr<types::MessageInfo> info = *parsed;
  StartInfoWork(ctx, info);
  return info;
}

void Receiver::StartInfoWork(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info) {
  if (!info->SenderAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info->SenderAlt, info->Sender);
  } else if (!info->RecipientAlt.IsEmpty()) {
    StoreLIDPNMapping(ctx, info->RecipientAlt, info->Chat);
  }
  if (info->VerifiedName && info->VerifiedName->Details && !info->VerifiedName->Details->verifiedname().empty()) {
    auto snapshot = std::make_shared<const types::MessageInfo>(*info);
    std::string name = info->VerifiedName->Details->verifiedname();
    GoKeyed("name:" + info->Sender.ToNonAD().String(), [this, ctx, snapshot, name] {
      areas_.users.updateBusinessName(ctx, snapshot->Sender, snapshot->SenderAlt, snapshot, name);
    });
  }
  if (!info->PushName.empty() && info->PushName != "-" && !(IsMessenger(settings_) && info->PushName == "username")) {
    auto snapshot = std::make_shared<const types::MessageInfo>(*info);
    GoKeyed("name:" + info->Sender.ToNonAD().String(), [this, ctx, snapshot] {
      areas_.users.updatePushName(ctx, snapshot->Sender, snapshot->SenderAlt, snapshot, snapshot->PushName);
    });
  }
}

bool Receiver::batchable(const binary::Node& node) {
  if (node.Tag != "message") return false;
  auto [enc, hasEnc] = node.GetOptionalChildByTag("enc");
  (void)enc;
  if (!hasEnc) return false;
  // Newsletter stanzas carry plaintexts and dispatch at once.
  const binary::Value* from = node.Attrs.Find("from");
  if (from == nullptr) return false;
  const types::JID* jid = from->JID();
  return jid != nullptr && jid->Server != types::NewsletterServer;
}

namespace {

// The LID and phone number of a pair given in either order; false when the
// two are not one of each.
bool LidAndPN(const JID& first, const JID& second, JID* lid, JID* pn) {
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    *lid = first;
    *pn = second;
    return true;
  }
  if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    *lid = second;
    *pn = first;
    return true;
  }
  return false;
}

bool SameUser(const JID& a, const JID& b) {
  return !a.IsEmpty() && !b.IsEmpty() && a.User == b.User && a.Server == b.Server;
}

}  // namespace

bool Receiver::JoinsBatch(const kit::Context& ctx, const types::MessageInfo& info,
                          const std::vector<StanzaWork>& batch) {
  auto lids = services_.Store()->LIDs();
  if (!lids) return false;
  // The pair its info names (StartInfoWork stores it) must be known already.
  JID lid, pn;
  const bool pair = !info.SenderAlt.IsEmpty()      ? LidAndPN(info.SenderAlt, info.Sender, &lid, &pn)
                    : !info.RecipientAlt.IsEmpty() ? LidAndPN(info.RecipientAlt, info.Chat, &lid, &pn)
                                                   : false;
  if (pair) {
    auto known_lid = lids->GetLIDForPN(ctx, pn);
    auto known_pn = lids->GetPNForLID(ctx, lid);
    if (!known_lid.ok() || !known_pn.ok() || known_lid->User != lid.User || known_pn->User != pn.User) return false;
  }
  // Its encryption address as PrepareDecrypt finds it, and whether that
  // would move the phone number's sessions to the LID first.
  JID encryption = info.Sender;
  if (info.Sender.Server == types::DefaultUserServer && !info.Sender.IsBot()) {
    JID to_lid;
    if (info.SenderAlt.Server == types::HiddenUserServer) {
      to_lid = info.SenderAlt;
    } else {
      auto known = lids->GetLIDForPN(ctx, info.Sender);
      if (!known.ok()) return false;
      to_lid = *known;
    }
    if (!to_lid.IsEmpty()) {
      if (!sessions_.MovedToLID(info.Sender)) return false;
      encryption = to_lid;
    }
  }
  for (const StanzaWork& w : batch) {
    bool same = false;
    for (const JID& theirs : {w.info->Sender, w.info->SenderAlt, w.sender}) {
      for (const JID& mine : {info.Sender, info.SenderAlt, encryption}) same = same || SameUser(theirs, mine);
    }
    if (same && !SameUser(w.sender, encryption)) return false;
  }
  return true;
}

void Receiver::handleEncryptedMessage(const kit::Context& ctx, const NodeRef& node) {
  std::shared_ptr<types::MessageInfo> info = TakeMessageInfo(ctx, node);
  if (!info) return;
  if (info->Sender.Server == types::NewsletterServer) {
    HandleNewsletterPlaintext(ctx, *info, node);
    return;
  }
  const auto* queue = ctx.Value<HandlerQueueKey>();
  if (!settings_.EnableDecryptedEventBuffer || queue == nullptr || !*queue) {
    decryptMessages(ctx, info, node);
    return;
  }
  // Message stanzas already waiting behind this one are decrypted with it
  // in one store transaction (their payloads go into the buffer with their
  // steps), then handled one by one in queue order, each answered after its
  // own handlers as before.
  //
  // A queued stanza is looked at where it waits and taken only once it is
  // known to join; one that does not stays in the queue, and the batch ends
  // before it, so order is kept.
  std::vector<StanzaWork> batch;
  batch.reserve(kMaxBatch);
  if (!PrepareDecrypt(ctx, info, node, batch)) return;
  HandlerQueue& waiting = **queue;
  auto take = [&waiting](const NodeRef& n) {
    return waiting.TryPopIf([&n](const binary::Node& front) { return &front == n.get(); }).has_value();
  };
  while (batch.size() < kMaxBatch) {
    auto next = waiting.Peek();
    if (!next || !batchable(**next)) break;
    auto parsed = parseMessageInfo(**next);
    if (!parsed.ok()) {
      // Answered with its ack at once, as it would be in its turn; it has
      // no event.
      if (!take(*next)) break;
      services_.Log().Warnf("Failed to parse message: %v", parsed.error());
      sendAck(ctx, **next, kAckUnparseable);
      continue;
    }
    std::shared_ptr<types::MessageInfo> next_info = *parsed;
    // A newsletter's (not expected from the check above) and one that would
    // change how an earlier stanza of the batch finds its sessions are
    // handled in their turn.
    if (next_info->Sender.Server == types::NewsletterServer || !JoinsBatch(ctx, *next_info, batch)) break;
    if (!take(*next)) break;
    StartInfoWork(ctx, next_info);
    (void)PrepareDecrypt(ctx, next_info, *next, batch);
  }
  std::vector<DecryptRange> ranges;
  for (StanzaWork& w : batch) ranges.push_back(DecryptRange{&w, 0, w.payloads.size()});
  bool decrypted = true;
  try {
    DecryptRanges(ctx, ranges);
  } catch (...) {
    decrypted = false;
    if (batch.size() == 1) {
      auto [what, where] = DescribeFault(std::current_exception());
      services_.Log().Errorf("Message decryption for %s panicked: %v\n%s", batch[0].info->ID, what, where);
      sendAck(ctx, *batch[0].node, 0);
    }
  }
  // Each stanza after the first is reported to the queue loop as it comes
  // up, so its watchdog gives it the time of a stanza of its own.
  const auto* progress = ctx.Value<StanzaProgressKey>();
  auto report_turn = [&](const StanzaWork& w) {
    if (&w != &batch.front() && progress != nullptr && *progress) (*progress)->Next(w.node);
  };
  if (decrypted) {
    for (StanzaWork& w : batch) {
      report_turn(w);
      FinishDecrypt(ctx, w);
    }
  } else if (batch.size() > 1) {
    // The batch's transaction was rolled back whole: each stanza is tried
    // again on its own, so only the one that panics goes unhandled.
    for (StanzaWork& w : batch) {
      report_turn(w);
      for (Payload& p : w.payloads) {
        p.decrypted = false;
        p.result = kit::NewError("not decrypted");
        p.message.reset();
        p.sender_key_stored = false;
      }
      std::vector<DecryptRange> one{DecryptRange{&w, 0, w.payloads.size()}};
      try {
        DecryptRanges(ctx, one);
      } catch (...) {
        auto [what, where] = DescribeFault(std::current_exception());
        services_.Log().Errorf("Message decryption for %s panicked: %v\n%s", w.info->ID, what, where);
        sendAck(ctx, *w.node, 0);
        continue;
      }
      FinishDecrypt(ctx, w);
    }
  }
}

void Receiver::HandleNewsletterPlaintext(const kit::Context& ctx, const types::MessageInfo& info, const NodeRef& node) {
  AckStep ack = maybeDeferredAck(ctx, node);
  // A handling that aborts counts as failed: with synchronous acks the
  // stanza is then left for a redelivery instead of being confirmed.
  kit::Error failed = kit::NewError("newsletter message handling aborted");
  struct AckOnExit {
    AckStep& ack;
    kit::Error& failed;
    ~AckOnExit() { ack(failed); }
  } on_exit{ack, failed};
  failed = handlePlaintextMessage(ctx, info, *node);
}

void Receiver::handleUnencryptedMessage(const kit::Context& ctx, const NodeRef& node) {
  auto parsed = parseMessageInfo(*node);
  if (!parsed.ok()) {
    services_.Log().Warnf("Failed to parse message: %v", parsed.error());
    sendAck(ctx, *node, kAckUnparseable);
    return;
  }
  if ((*parsed)->Sender.Server == types::NewsletterServer) {
    (*parsed)->IsNewsletterStatus = true;
    HandleNewsletterPlaintext(ctx, **parsed, node);
    return;
  }
  sendAck(ctx, *node, 0);
}

void Receiver::decryptMessages(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                               const NodeRef& node) {
  std::vector<StanzaWork> one;
  if (!PrepareDecrypt(ctx, info, node, one)) return;
  FinishDecrypt(ctx, one.front());
}

bool Receiver::PrepareDecrypt(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                              const NodeRef& node, std::vector<StanzaWork>& out) {
  try {
    auto [unavailable, hasUnavailable] = node->GetOptionalChildByTag("unavailable");
    auto [firstEnc, hasEnc] = node->GetOptionalChildByTag("enc");
    (void)firstEnc;
    if (hasUnavailable && !hasEnc) {
      const std::string type = unavailable->AttrGetter().OptionalString("type");
      services_.Log().Warnf("Unavailable message %s from %s (type: %q)", info->ID, info->SourceString(), type);
      auto snapshot = *info;
      backgroundIfAsyncAck([this, ctx, node, snapshot] {
        retries_.immediateRequestMessageFromPhone(ctx, snapshot);
        sendAck(ctx, *node, 0);
      });
      events::UndecryptableMessage evt;
      evt.Info = *info;
      evt.IsUnavailable = true;
      evt.UnavailableType = events::UnavailableType(type);
      // A handler's failure is logged by the dispatch; the answer is decided.
      (void)dispatchEvent(std::make_shared<const events::UndecryptableMessage>(std::move(evt)));
      return false;
    }
    services_.Log().Debugf("Decrypting message from %s", SourceText{*info});

    JID sender_encryption_jid = info->Sender;
    if (info->Sender.Server == types::DefaultUserServer && !info->Sender.IsBot()) {
      if (info->SenderAlt.Server == types::HiddenUserServer) {
        sender_encryption_jid = info->SenderAlt;
        sessions_.migrateSessionStore(ctx, info->Sender, info->SenderAlt);
      } else {
        auto lid = services_.Store()->LIDs()->GetLIDForPN(ctx, info->Sender);
        if (!lid.ok()) {
          services_.Log().Errorf("Failed to get LID for %s: %v", info->Sender, lid.error());
        } else if (!lid->IsEmpty()) {
          sessions_.migrateSessionStore(ctx, info->Sender, *lid);
          sender_encryption_jid = *lid;
          info->SenderAlt = *lid;
        } else {
          services_.Log().Warnf("No LID found for %s", info->Sender);
        }
      }
    }

    // The enc children in order. With the buffer on, every payload of the
    // stanza is decrypted (and its buffer entry written) in one store
    // transaction before the first is handed over: a payload whose step is
    // committed is in the buffer until its handlers accepted it. Without
    // the buffer a payload is decrypted only when its turn comes, so a
    // failing handler leaves the later ones undecrypted for the redelivery.
    StanzaWork w;
    w.info = info;
    w.node = node;
    w.sender = sender_encryption_jid;
    for (const Node& child : node->GetChildren()) {
      if (child.Tag != "enc") continue;
      Payload p;
      p.child = &child;
      auto [enc_type, ok] = child.AttrGetter().GetString("type", false);
      p.enc_type = enc_type;
      if (!ok) {
        p.kind = Payload::kSkip;
      } else if (enc_type == "pkmsg" || enc_type == "msg") {
        p.kind = Payload::kDM;
      } else if (enc_type == "skmsg" && info->IsGroup) {
        p.kind = Payload::kGroup;
      } else if (enc_type == "msmsg" && info->Sender.IsBot()) {
        p.kind = Payload::kBot;
      } else {
        p.kind = Payload::kUnhandled;
      }
      w.payloads.push_back(std::move(p));
    }
    out.push_back(std::move(w));
    return true;
  } catch (...) {
    auto [what, where] = DescribeFault(std::current_exception());
    services_.Log().Errorf("Message decryption for %s panicked: %v\n%s", info->ID, what, where);
    sendAck(ctx, *node, 0);
    return false;
  }
}

void Receiver::GuardAnswer(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer, const std::string& what,
                           const std::string& where) {
  services_.Log().Errorf("Message decryption for %s panicked: %v\n%s", w.info->ID, what, where);
  if (answer.holds.empty()) {
    sendAck(ctx, *w.node, 0);
  } else {
    AnswerAfterHolds(ctx, *w.info, std::move(answer.holds), std::move(answer.handled_keys),
                     [this, ctx, node = w.node] { sendAck(ctx, *node, 0); });
  }
}

void Receiver::ClearHandled(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer) {
  for (const std::string& key : answer.handled_keys) ClearBufferedPlaintext(ctx, key, w.info->ID);
  answer.handled_keys.clear();
}

bool Receiver::CommitHandled(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer) {
  if (answer.handled_keys.empty()) return true;
  ClearHandled(ctx, w, answer);
  uint64_t up_to;
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    up_to = queued_clears_;
  }
  return WaitBufferedClears(ctx, up_to, /*now=*/true);
}

bool Receiver::HandOverPayload(const kit::Context& ctx, StanzaWork& w, size_t i, StanzaAnswer& answer) {
  const std::shared_ptr<types::MessageInfo>& info = w.info;
  const NodeRef& node = w.node;
  std::vector<Payload>& payloads = w.payloads;
  Payload& p = payloads[i];
  if (p.kind == Payload::kSkip) return false;
  if (p.kind == Payload::kUnhandled) {
    services_.Log().Warnf("Unhandled encrypted message (type %s) from %s", p.enc_type, info->SourceString());
    return false;
  }
  if (!p.decrypted) {
    std::vector<DecryptRange> range{DecryptRange{&w, i, answer.buffered ? payloads.size() : i + 1}};
    DecryptRanges(ctx, range);
  }
  if (p.kind == Payload::kDM) answer.handled_dm = true;
  kit::Result<Decrypted>& dec = p.result;
  const Node& child = *p.child;
  if (!dec.ok() && kit::Is(dec.error(), ErrEventAlreadyProcessed)) {
    services_.Log().Debugf("Ignoring message %s from %s: %v", info->ID, SourceText{*info}, dec.error());
    return false;
  }
  if (!dec.ok() && kit::Is(dec.error(), signal_protocol::ErrOldCounter)) {
    services_.Log().Warnf("Ignoring message %s from %s: %v", info->ID, info->SourceString(), dec.error());
    return false;
  }
  if (!dec.ok() && p.kind == Payload::kBot && kit::Is(dec.error(), ErrBotContentNotBytes)) {
    // Not a failed decryption but a malformed stanza: the guard's answer.
    const bool committed = !answer.holds.empty() || CommitHandled(ctx, w, answer);
    ScheduleBufferedClears(ctx);
    if (!committed) return true;
    GuardAnswer(ctx, w, answer, dec.error().text(), kit::Sprintf("content of enc type %s", p.enc_type));
    return true;
  }
  if (!dec.ok()) {
    const bool committed = !answer.holds.empty() || CommitHandled(ctx, w, answer);
    ScheduleBufferedClears(ctx);
    if (!committed) return true;
    FailDecryption(ctx, info, node, child, p.enc_type, answer.handled_dm, dec.error(), std::move(answer.holds),
                   std::move(answer.handled_keys));
    return true;
  }
  const HandOver handed = HandToHandlers(ctx, w, p, answer);
  if (handed == HandOver::kSkipped) return false;
  if (handed == HandOver::kHandlerFailed) {
    // No answer: the service delivers the stanza again after a
    // reconnect, and the buffer answers it without a second decryption.
    services_.Log().Warnf("Handler for %s failed", info->ID);
    if (answer.holds.empty()) ClearHandled(ctx, w, answer);
    ScheduleBufferedClears(ctx);
    return true;
  }
  if (answer.buffered && dec->BufferKey.size() == 32) answer.handled_keys.push_back(dec->BufferKey);
  return false;
}

Receiver::HandOver Receiver::HandToHandlers(const kit::Context& ctx, StanzaWork& w, Payload& p, StanzaAnswer& answer) {
  const std::shared_ptr<types::MessageInfo>& info = w.info;
  kit::Result<Decrypted>& dec = p.result;
  auto ag = p.child->AttrGetter();
  const int64_t retry_count = ag.OptionalInt("count");
  retries_.cancelDelayedRequestFromPhone(info->ID);
  const int64_t version = ag.Int("v");
  bool handler_failed = false;
  if (version == 2) {
    auto msg = std::move(p.message);
    if (!msg) {
      msg = std::make_shared<WAWebProtobufsE2E::Message>();
      if (!msg->ParseFromString(dec->Plaintext)) msg.reset();
    }
    if (!msg) {
      services_.Log().Warnf("Error unmarshaling decrypted message from %s: %v", info->SourceString(),
                            kit::NewError("proto: cannot parse invalid wire-format data"));
      answer.undecodable = true;
      return HandOver::kSkipped;
    }
    answer.undecodable = false;
    // With SynchronousAck the answer follows the handling inline: no
    // ticket to hold it.
    handler_failed =
        static_cast<bool>(handleDecryptedMessage(ctx, info, std::move(msg), retry_count, p.sender_key_stored,
                                                 settings_.SynchronousAck ? nullptr : &answer.holds));
  } else if (version == 3) {
    kit::Error err = handleDecryptedArmadillo(ctx, info, dec->Plaintext, retry_count);
    handler_failed = kit::Is(err, ErrEventHandlerFailed);
    answer.undecodable = kit::Is(err, ErrUndecodablePayload);
  } else {
    services_.Log().Warnf("Unknown version %d in decrypted message from %s", version, info->SourceString());
  }
  return handler_failed ? HandOver::kHandlerFailed : HandOver::kHandled;
}

void Receiver::AnswerHandedOver(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer) {
  const std::shared_ptr<types::MessageInfo>& info = w.info;
  const NodeRef& node = w.node;
  const bool seen_enc = !w.payloads.empty();
  const bool undecodable = answer.undecodable;
  if (!answer.holds.empty()) {
    auto snapshot = *info;
    const unsigned code = !seen_enc ? kAckNoEnc : undecodable ? kAckUndecodable : 0;
    const bool receipt = seen_enc && !undecodable;
    AnswerAfterHolds(ctx, *info, std::move(answer.holds), std::move(answer.handled_keys),
                     [this, ctx, node, snapshot, code, receipt] {
                       if (receipt) {
                         sendMessageReceipt(ctx, snapshot, *node);
                       } else {
                         sendAck(ctx, *node, code);
                       }
                     });
    return;
  }
  // The answer leaves once the handled payloads' plaintexts are cleared:
  // by the next stanza's decryption or, when none follows, by the stanza
  // runner once its queue is empty (ScheduleBufferedClears); by the
  // answer's own task when the runner is held up (WaitBufferedClears).
  const bool cleared = !answer.handled_keys.empty();
  ClearHandled(ctx, w, answer);
  uint64_t up_to;
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    up_to = queued_clears_;
  }
  ScheduleBufferedClears(ctx);
  if (!seen_enc) {
    backgroundIfAsyncAck([this, ctx, node] { sendAck(ctx, *node, kAckNoEnc); });
  } else if (undecodable) {
    backgroundIfAsyncAck([this, ctx, node, cleared, up_to] {
      if (cleared && !WaitBufferedClears(ctx, up_to)) return;
      sendAck(ctx, *node, kAckUndecodable);
    });
  } else {
    auto snapshot = *info;
    // Receipts of one chat leave in the order of its messages.
    backgroundIfAsyncAck(
        [this, ctx, node, snapshot, cleared, up_to] {
          if (cleared && !WaitBufferedClears(ctx, up_to)) return;
          sendMessageReceipt(ctx, snapshot, *node);
        },
        "receipt:" + info->Chat.String());
  }
}

void Receiver::AnswerFault(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer, const std::string& what,
                           const std::string& where) {
  // The payloads handled before the fault are cleared before the ack
  // (with holds, once they succeeded); if that cannot be committed,
  // nothing answers.
  bool committed = true;
  if (answer.holds.empty()) {
    try {
      committed = CommitHandled(ctx, w, answer);
    } catch (...) {
      committed = false;
    }
  }
  if (!committed) {
    services_.Log().Errorf("Message decryption for %s panicked: %v\n%s", w.info->ID, what, where);
    ScheduleBufferedClears(ctx);
    return;
  }
  GuardAnswer(ctx, w, answer, what, where);
}

void Receiver::FinishDecrypt(const kit::Context& ctx, StanzaWork& w) {
  StanzaAnswer answer;
  try {
    answer.buffered = settings_.EnableDecryptedEventBuffer;
    for (size_t i = 0; i < w.payloads.size(); i++) {
      if (HandOverPayload(ctx, w, i, answer)) return;
    }
    AnswerHandedOver(ctx, w, answer);
  } catch (...) {
    auto [what, where] = DescribeFault(std::current_exception());
    AnswerFault(ctx, w, answer, what, where);
  }
}

void Receiver::AnswerAfterHolds(const kit::Context& ctx, const types::MessageInfo& info, types::ReceiptHolds holds,
                                std::vector<std::string> keys, std::function<void()> answer) {
  auto held = std::make_shared<HeldClears>(HeldClears{std::move(holds), std::move(keys), info.ID});
  if (!held->keys.empty()) {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    held_clears_.push_back(held);
  }
  // Off the stanza runner and behind the earlier receipts of the chat.
  backgroundIfAsyncAck(
      [this, ctx, held, answer = std::move(answer)] {
        if (!held->holds.Wait(ctx)) {
          services_.Log().Warnf("Handler for %s failed", held->id);
          (void)TakeReleasedClears(held.get());
          return;
        }
        if (!held->keys.empty()) {
          // This stanza's clears, and those of the stanzas whose holds the
          // same write released, in one transaction before the answer.
          for (const auto& [key, id] : TakeReleasedClears()) ClearBufferedPlaintext(ctx, key, id);
          uint64_t up_to;
          {
            std::lock_guard<std::mutex> lk(pending_clear_mu_);
            up_to = queued_clears_;
          }
          if (!WaitBufferedClears(ctx, up_to, /*now=*/true)) return;
        }
        answer();
        ScheduleBufferedClears(ctx, /*from_runner=*/false);
      },
      "receipt:" + info.Chat.String());
}

std::vector<std::pair<std::string, std::string>> Receiver::TakeReleasedClears(const HeldClears* drop) {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<std::mutex> lk(pending_clear_mu_);
  if (drop != nullptr) {
    std::erase_if(held_clears_, [&](const std::shared_ptr<HeldClears>& h) { return h.get() == drop; });
    return out;
  }
  std::erase_if(held_clears_, [&](const std::shared_ptr<HeldClears>& h) {
    if (!h->holds.Released()) return false;
    if (h->holds.Succeeded()) {
      for (const std::string& key : h->keys) out.emplace_back(key, h->id);
    }
    return true;
  });
  return out;
}

void Receiver::SettleBufferedClears(bool committed) {
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    if (committed) settled_clears_ = std::max(settled_clears_, taken_clears_);
  }
  clear_settled_.notify_all();
}

bool Receiver::WaitBufferedClears(const kit::Context& ctx, uint64_t up_to, bool now) {
  auto committed = [&] {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    return settled_clears_ >= up_to;
  };
  // Inline acks run on the stanza runner, which would clear them only
  // after this step.
  if (now || settings_.SynchronousAck) {
    (void)FlushBufferedClears(ctx);
    if (committed()) return true;
  }
  // The runner's next transaction or idle flush commits them, soon when
  // the handlers after this stanza's are quick. A later handler that takes
  // longer (it may wait for anything) does not hold this answer up: after
  // kClearWait the clears are committed here, with whatever else is queued.
  // A commit that fails (the file busy) is tried again kClearWait later.
  for (;;) {
    auto late = std::make_shared<kit::Event>();
    std::unique_ptr<kit::Timer> timer = services_.Clock()->AfterFunc(kClearWait, [late] { late->Set(); });
    auto wake = [this] {
      std::lock_guard<std::mutex> lk(pending_clear_mu_);
      clear_settled_.notify_all();
    };
    bool settled;
    {
      kit::Subscription on_late = late->OnSet(wake);
      kit::Subscription on_end = ctx.OnDone(wake);
      // Released before the subscriptions, whose callbacks take it.
      std::unique_lock<std::mutex> lk(pending_clear_mu_);
      clear_settled_.wait(lk, [&] { return settled_clears_ >= up_to || late->IsSet() || ctx.IsDone(); });
      settled = settled_clears_ >= up_to;
    }
    timer->Stop();
    if (settled) return true;
    if (ctx.IsDone()) return false;
    (void)FlushBufferedClears(ctx);
    if (committed()) return true;
    if (ctx.IsDone()) return false;
  }
}

namespace {

// The sender-key distribution a decrypted message carries, the way the
// protocol parts read it (inside a device-sent message, too).
const WAWebProtobufsE2E::Message* DistributionCarrier(const WAWebProtobufsE2E::Message& original) {
  const WAWebProtobufsE2E::Message* msg = &original;
  if (original.has_devicesentmessage() && original.devicesentmessage().has_message()) {
    msg = &original.devicesentmessage().message();
  }
  return msg->has_senderkeydistributionmessage() ? msg : nullptr;
}

// The sender a group's distribution is stored for: the LID when the
// message names the phone number and its LID.
JID DistributionSender(const types::MessageInfo& info) {
  JID sender = info.Sender;
  if (sender.Server == types::DefaultUserServer && info.SenderAlt.Server == types::HiddenUserServer) {
    sender = info.SenderAlt;
  }
  return sender;
}

bool skippable(const kit::Error& err) {
  return kit::Is(err, ErrEventAlreadyProcessed) || kit::Is(err, signal_protocol::ErrOldCounter);
}

}  // namespace

Receiver::RangeLockKeys Receiver::LockKeysOf(const std::vector<DecryptRange>& ranges) {
  namespace sp = signal_protocol;
  RangeLockKeys keys;
  for (const DecryptRange& r : ranges) {
    const types::MessageInfo& info = *r.work->info;
    const auto addr = sp::protocol::NewSignalAddress(r.work->sender.SignalAddressUser(), r.work->sender.Device);
    bool dm = false, group = false;
    for (size_t i = r.first; i < r.last; i++) {
      dm = dm || r.work->payloads[i].kind == Payload::kDM;
      group = group || r.work->payloads[i].kind == Payload::kGroup;
    }
    const std::string chat_text = info.Chat.String();
    if (dm) keys.sessions.push_back(addr.String());
    if (group) keys.sender_keys.push_back(core::SenderKeyLockKey(chat_text, addr.String()));
    // The sender key a one-to-one payload distributes for the group is
    // stored with its decryption, under its own lock.
    if (dm && info.IsGroup) {
      const JID dist = DistributionSender(info);
      keys.sender_keys.push_back(core::SenderKeyLockKey(
          chat_text, sp::protocol::NewSignalAddress(dist.SignalAddressUser(), dist.Device).String()));
    }
  }
  for (auto* set : {&keys.sessions, &keys.sender_keys}) {
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }
  return keys;
}

void Receiver::FailFirst(const DecryptRange& r, const kit::Error& err) {
  for (size_t i = r.first; i < r.last; i++) {
    Payload& p = r.work->payloads[i];
    if (p.kind == Payload::kSkip || p.kind == Payload::kUnhandled) continue;
    p.decrypted = true;
    p.result = err;
    return;
  }
}

std::optional<Receiver::RangeLocks> Receiver::LockRanges(const kit::Context& ctx,
                                                         const std::vector<DecryptRange>& ranges) {
  const RangeLockKeys keys = LockKeysOf(ranges);
  RangeLocks locks;
  if (!keys.sessions.empty()) {
    auto g = locks_.Sessions().LockMany(ctx, keys.sessions);
    if (!g.ok()) {
      for (const DecryptRange& r : ranges) FailFirst(r, g.error());
      return std::nullopt;
    }
    locks.sessions = std::move(*g);
  }
  if (!keys.sender_keys.empty()) {
    auto g = locks_.SenderKeys().LockMany(ctx, keys.sender_keys);
    if (!g.ok()) {
      for (const DecryptRange& r : ranges) FailFirst(r, g.error());
      return std::nullopt;
    }
    locks.sender_keys = std::move(*g);
  }
  return locks;
}

void Receiver::DecryptRangeInTx(const kit::Context& tx, DecryptRange& r, std::vector<JID>& identity_cleared) {
  const types::MessageInfo& info = *r.work->info;
  const JID& sender = r.work->sender;
  const JID dist_sender = DistributionSender(info);
  for (size_t i = r.first; i < r.last; i++) {
    Payload& p = r.work->payloads[i];
    if (p.kind == Payload::kSkip || p.kind == Payload::kUnhandled) continue;
    p.decrypted = true;
    bool id_cleared = false;
    switch (p.kind) {
      case Payload::kDM:
        p.result = decryptDM(tx, *p.child, sender, p.enc_type == "pkmsg", info.Timestamp, &id_cleared);
        break;
      case Payload::kGroup:
        p.result = decryptGroupMsg(tx, *p.child, sender, info.Chat, info.Timestamp);
        break;
      default:
        p.result = DecryptBot(tx, info, *p.child);
        break;
    }
    if (id_cleared) identity_cleared.push_back(sender);
    if (!p.result.ok()) {
      if (skippable(p.result.error())) continue;
      break;  // the stanza's later payloads wait for their turn
    }
    if (p.kind != Payload::kDM || !info.IsGroup || p.child->AttrGetter().OptionalInt("v") != 2) continue;
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    if (!msg->ParseFromString(p.result->Plaintext)) continue;
    if (const WAWebProtobufsE2E::Message* carrier = DistributionCarrier(*msg)) {
      p.sender_key_stored = ProcessSenderKeyDistributionLocked(
          tx, info.Chat, dist_sender, carrier->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    }
    p.message = std::move(msg);
  }
}

void Receiver::FailUncommitted(std::vector<DecryptRange>& ranges, const kit::Error& err) {
  for (DecryptRange& r : ranges) {
    for (size_t i = r.first; i < r.last; i++) {
      Payload& p = r.work->payloads[i];
      p.decrypted = false;
      p.message.reset();
      p.sender_key_stored = false;
    }
    FailFirst(r, err);
  }
}

void Receiver::DecryptRanges(const kit::Context& ctx, std::vector<DecryptRange>& ranges) {
  // The Signal locks of every stanza, taken before the store transaction:
  // the session locks, then the sender-key locks (no task holds a
  // sender-key lock while it waits for a session lock), each set at once
  // in ascending order. A stanza whose work cannot start fails with its
  // first payload.
  std::optional<RangeLocks> locks = LockRanges(ctx, ranges);
  if (!locks) return;

  auto buffer = services_.Store()->EventBuffer();
  std::vector<std::pair<std::string, std::string>> cleared;
  // The queued clears join this transaction unless an answer's clearing is
  // under way (clear_commit_mu_); held to the transaction's end.
  std::unique_lock<std::mutex> clear_lock(clear_commit_mu_, std::try_to_lock);
  // The devices whose untrusted identity a pre-key message cleared.
  std::vector<JID> identity_cleared;
  // False when a clear failed inside the transaction (it is queued again).
  bool all_cleared = true;
  kit::Error err;
  try {
    err = buffer->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      all_cleared = true;
      if (clear_lock.owns_lock()) cleared = ApplyBufferedClears(tx, &all_cleared);
      identity_cleared.clear();
      for (DecryptRange& r : ranges) DecryptRangeInTx(tx, r, identity_cleared);
      return {};
    });
  } catch (...) {
    // Rolled back: the clears wait for the next transaction.
    RequeueBufferedClears(cleared);
    if (clear_lock.owns_lock()) SettleBufferedClears(false);
    throw;
  }
  if (err) {
    // Nothing of it was stored: each stanza fails with the commit's error,
    // and the clears wait for the next transaction.
    RequeueBufferedClears(cleared);
    if (clear_lock.owns_lock()) SettleBufferedClears(false);
    FailUncommitted(ranges, err);
    return;
  }
  if (clear_lock.owns_lock()) SettleBufferedClears(all_cleared);
  LogBufferedClears(cleared);
  for (const JID& device : identity_cleared) sessions_.EmitImplicitIdentityChange(device);
}

std::vector<std::pair<std::string, std::string>> Receiver::ApplyBufferedClears(const kit::Context& tx, bool* all_done) {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    pending.swap(pending_clears_);
    taken_clears_ = queued_clears_;
  }
  if (pending.empty()) return pending;
  auto buffer = services_.Store()->EventBuffer();
  std::vector<std::pair<std::string, std::string>> done, failed;
  try {
    for (const auto& [key, id] : pending) {
      if (kit::Error err = buffer->ClearBufferedEventPlaintext(tx, key)) {
        services_.Log().Errorf("Failed to clear buffered event plaintext ciphertext_hash=%s message_id=%s: %v",
                               kit::HexEncode(key), id, err);
        failed.emplace_back(key, id);
        continue;
      }
      done.emplace_back(key, id);
    }
  } catch (...) {
    // The transaction is rolled back with the exception: nothing was cleared.
    RequeueBufferedClears(pending);
    throw;
  }
  // Tried again by the next transaction; until then nothing it took is
  // settled.
  if (!failed.empty()) {
    RequeueBufferedClears(failed);
    *all_done = false;
  }
  return done;
}

void Receiver::RequeueBufferedClears(const std::vector<std::pair<std::string, std::string>>& clears) {
  if (clears.empty()) return;
  std::lock_guard<std::mutex> lk(pending_clear_mu_);
  pending_clears_.insert(pending_clears_.begin(), clears.begin(), clears.end());
}

void Receiver::LogBufferedClears(const std::vector<std::pair<std::string, std::string>>& cleared) {
  for (const auto& [key, id] : cleared) {
    services_.Log().Debugf("Deleted event plaintext from buffer ciphertext_hash=%s message_id=%s", kit::HexEncode(key),
                           id);
  }
}

kit::Error Receiver::FlushBufferedClears(const kit::Context& ctx) {
  // Taken before the queue is looked at: a clear queued before the call
  // and taken by a transaction still under way is committed (or queued
  // again) once the lock is free.
  std::lock_guard<std::mutex> serial(clear_commit_mu_);
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    if (pending_clears_.empty()) return {};
  }
  std::vector<std::pair<std::string, std::string>> cleared;
  bool all_cleared = true;
  bool began = false;
  kit::Error err;
  try {
    err = services_.Store()->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      began = true;
      all_cleared = true;
      cleared = ApplyBufferedClears(tx, &all_cleared);
      return {};
    });
  } catch (...) {
    RequeueBufferedClears(cleared);
    SettleBufferedClears(false);
    throw;
  }
  if (err) {
    // Not committed: the clears wait for the next transaction. One that
    // never began took none of them, and they are still queued.
    std::vector<std::pair<std::string, std::string>> waiting;
    if (!began) {
      std::lock_guard<std::mutex> lk(pending_clear_mu_);
      waiting = pending_clears_;
    }
    for (const auto& [key, id] : began ? cleared : waiting) {
      services_.Log().Errorf("Failed to clear buffered event plaintext ciphertext_hash=%s message_id=%s: %v",
                             kit::HexEncode(key), id, err);
    }
    RequeueBufferedClears(cleared);
    SettleBufferedClears(false);
    return err;
  }
  SettleBufferedClears(all_cleared);
  LogBufferedClears(cleared);
  if (!all_cleared) return kit::NewError("a buffered event plaintext was not cleared");
  return {};
}

void Receiver::ScheduleBufferedClears(const kit::Context& ctx, bool from_runner) {
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    if (pending_clears_.empty()) return;
  }
  // The next stanza's decryption clears them in its own transaction; when
  // none waits, the queue loop clears them after the current stanza, or,
  // away from the stanza runner or once the loop has left the queue (the
  // connection ended while this handler ran), this task at once.
  if (const auto* queue = ctx.Value<HandlerQueueKey>(); queue != nullptr && *queue) {
    if (from_runner || (*queue)->Size() > 0) {
      if ((*queue)->SetIdleJob([this](const kit::Context& handler_ctx) { (void)FlushBufferedClears(handler_ctx); })) {
        return;
      }
    }
  }
  (void)FlushBufferedClears(ctx);
}

void Receiver::ClearBufferedPlaintext(const kit::Context& ctx, const std::string& key, const std::string& id) {
  auto buffer = services_.Store()->EventBuffer();
  {
    std::lock_guard<std::mutex> lk(pending_clear_mu_);
    pending_clears_.emplace_back(key, id);
    queued_clears_++;
  }
  if (ctx.Err()) return;
  const kit::Time now = services_.Clock()->Now();
  {
    std::lock_guard<std::mutex> lk(buffer_clear_mu_);
    if (now.Sub(lastDecryptedBufferClear_) <= kBufferClearInterval) return;
    lastDecryptedBufferClear_ = now;
  }
  // Old by the client's clock, which stamped the entries' insert times.
  GoShort([this, buffer] {
    if (kit::Error err = buffer->DeleteOldBufferedHashes(kit::WithClock(kit::Background(), services_.Clock()))) {
      services_.Log().Errorf("Failed to delete old buffered hashes: %v", err);
    }
  });
}

void Receiver::FailDecryption(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                              const NodeRef& node, const Node& enc, const std::string& enc_type, bool handled_dm,
                              const kit::Error& err, types::ReceiptHolds holds, std::vector<std::string> handled_keys) {
  services_.Log().Warnf("Error decrypting message %s from %s: %v", info->ID, info->SourceString(), err);
  // Only a cancelled handling, or a stanza context that has ended, goes
  // unanswered; a step's own deadline is answered like any other failure.
  if (ctx.Err() || kit::Is(err, kit::ErrCanceled)) return;
  const bool is_unavailable = enc_type == "skmsg" && !handled_dm && kit::Is(err, signal_protocol::ErrNoSenderKey);
  auto snapshot = *info;
  if (!holds.empty()) {
    // A handler of an earlier payload holds the stanza's answer: the
    // failure's answer leaves only after that handler's work.
    AnswerAfterHolds(ctx, *info, std::move(holds), std::move(handled_keys),
                     [this, ctx, node, snapshot, enc_type, is_unavailable] {
                       if (enc_type == "msmsg") {
                         sendAck(ctx, *node, kAckBotUndecryptable);
                         return;
                       }
                       retries_.sendRetryReceipt(kit::Background(), *node, snapshot, is_unavailable);
                       sendAck(ctx, *node, 0);
                     });
  } else if (enc_type == "msmsg") {
    backgroundIfAsyncAck([this, ctx, node] { sendAck(ctx, *node, kAckBotUndecryptable); });
  } else if (settings_.SynchronousAck) {
    retries_.sendRetryReceipt(ctx, *node, snapshot, is_unavailable);
    sendAck(ctx, *node, 0);
  } else {
    GoShort([this, node, snapshot, is_unavailable] {
      retries_.sendRetryReceipt(kit::Background(), *node, snapshot, is_unavailable);
    });
    GoShort([this, ctx, node] { sendAck(ctx, *node, 0); });
  }
  std::string fail_mode = enc.AttrGetter().OptionalString("decrypt-fail");
  if (fail_mode.empty()) {
    auto [meta, hasMeta] = node->GetOptionalChildByTag("meta");
    if (hasMeta) fail_mode = meta->AttrGetter().OptionalString("decrypt-fail");
  }
  events::UndecryptableMessage evt;
  evt.Info = *info;
  evt.IsUnavailable = is_unavailable;
  evt.DecryptFailMode = events::DecryptFailMode(fail_mode);
  // A handler's failure is logged by the dispatch; the answer is decided.
  (void)dispatchEvent(std::make_shared<const events::UndecryptableMessage>(std::move(evt)));
}

kit::Result<Decrypted> Receiver::DecryptBot(const kit::Context& ctx, const types::MessageInfo& info, const Node& enc) {
  JID target_sender = info.MsgMetaInfo.TargetSender;
  if (target_sender.User.empty()) {
    target_sender = info.Sender.Server == types::BotServer ? services_.OwnLID() : services_.OwnID();
  }
  std::string messageID = info.ID;
  if ((info.MsgBotInfo.EditType == types::EditTypeInner || info.MsgBotInfo.EditType == types::EditTypeLast) &&
      !info.MsgBotInfo.EditTargetID.empty()) {
    messageID = info.MsgBotInfo.EditTargetID;
  }
  auto secret =
      services_.Store()->MsgSecrets()->GetMessageSecret(ctx, info.Chat, target_sender, info.MsgMetaInfo.TargetID);
  if (!secret.ok()) {
    return kit::Errorf("failed to get message secret for %s: %v", info.MsgMetaInfo.TargetID, secret.error());
  }
  if (secret->Secret.empty()) return kit::Errorf("message secret for %s not found", info.MsgMetaInfo.TargetID);
  const binary::Bytes* content = enc.Content.ByteContent();
  if (content == nullptr) return ErrBotContentNotBytes;
  const std::string encrypted(content->data.view());
  auto plain = send::DecryptBotMessagePayload(secret->Secret, encrypted, info, messageID, target_sender);
  if (!plain.ok() && messageID != info.ID) {
    plain = send::DecryptBotMessagePayload(secret->Secret, encrypted, info, info.ID, target_sender);
    if (plain.ok()) {
      services_.Log().Debugf("Decrypted bot message %s using own ID instead of edit target ID %s", info.ID, messageID);
    }
  }
  if (!plain.ok()) return plain.error();
  return Decrypted{std::move(*plain), std::string()};
}

kit::Error Receiver::handleDecryptedMessage(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                                            std::shared_ptr<WAWebProtobufsE2E::Message> msg, int64_t retry_count,
                                            bool sender_key_stored, types::ReceiptHolds* receipt) {
  // A failed protocol part suppresses the Message event of the protocol
  // message itself; the message still counts as handled (receipted).
  if (processProtocolParts(ctx, *info, *msg, sender_key_stored, receipt)) return {};
  auto evt = std::make_shared<events::Message>();
  evt->Info = *info;
  evt->RetryCount = retry_count;
  evt->UnwrapRaw(std::move(msg));
  events::Event event = std::shared_ptr<const events::Message>(std::move(evt));
  if (receipt == nullptr) return dispatchEvent(event);
  return services_.DispatchEventWithReceipt(event, *receipt);
}

kit::Error Receiver::processProtocolParts(const kit::Context& ctx, const types::MessageInfo& info,
                                          const WAWebProtobufsE2E::Message& original, bool sender_key_stored,
                                          types::ReceiptHolds* receipt) {
  storeMessageSecret(ctx, info, original);
  const WAWebProtobufsE2E::Message* msg = &original;
  if (original.has_devicesentmessage() && original.devicesentmessage().has_message()) {
    msg = &original.devicesentmessage().message();
  }
  if (msg->has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      if (!sender_key_stored) {
        handleSenderKeyDistributionMessage(ctx, info.Chat, DistributionSender(info),
                                           msg->senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
      }
    } else {
      services_.Log().Warnf("Got sender key distribution message in non-group chat from %s", info.Sender);
    }
  }
  if (msg->has_protocolmessage()) return handleProtocolMessage(ctx, info, *msg, receipt);
  return {};
}

void Receiver::storeMessageSecret(const kit::Context& ctx, const types::MessageInfo& info,
                                  const WAWebProtobufsE2E::Message& msg) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  JID chat = info.Chat;
  const WAWebProtobufsE2E::Message& inner =
      msg.has_devicesentmessage() && msg.devicesentmessage().has_message() ? msg.devicesentmessage().message() : msg;
  if (inner.has_rootsecretdistributemessage() && !inner.rootsecretdistributemessage().chatjid().empty() &&
      info.IsFromMe) {
    auto parsed = types::ParseJID(inner.rootsecretdistributemessage().chatjid());
    if (!parsed.ok()) {
      services_.Log().Warnf("Failed to parse chat JID %s from root secret distribute message: %v",
                            inner.rootsecretdistributemessage().chatjid(), parsed.error());
      return;
    }
    chat = *parsed;
  }
  if (kit::Error err = services_.Store()->MsgSecrets()->PutMessageSecret(ctx, chat, info.Sender, info.ID, secret)) {
    services_.Log().Errorf("Failed to store message secret key for %s: %v", info.ID, err);
  } else {
    services_.Log().Debugf("Stored message secret key for %s/%s/%s", info.Chat, info.Sender, info.ID);
  }
}

void Receiver::handleSenderKeyDistributionMessage(const kit::Context& ctx, const JID& chat, const JID& sender,
                                                  const std::string& bytes) {
  namespace sp = signal_protocol;
  auto addr = sp::protocol::NewSignalAddress(sender.SignalAddressUser(), sender.Device);
  auto guard = locks_.SenderKeys().Lock(ctx, core::SenderKeyLockKey(chat.String(), addr.String()));
  if (!guard.ok()) return;
  (void)ProcessSenderKeyDistributionLocked(ctx, chat, sender, bytes);
}

bool Receiver::ProcessSenderKeyDistributionLocked(const kit::Context& ctx, const JID& chat, const JID& sender,
                                                  const std::string& bytes) {
  namespace sp = signal_protocol;
  const auto& serializer = store::SignalSerializer();
  auto addr = sp::protocol::NewSignalAddress(sender.SignalAddressUser(), sender.Device);
  const std::string group = chat.String();
  auto parsed = sp::protocol::NewSenderKeyDistributionMessageFromBytes(bytes, serializer->SenderKeyDistributionMessage);
  if (!parsed.ok()) {
    services_.Log().Errorf("Failed to parse sender key distribution message from %s for %s: %v", sender, chat,
                           parsed.error());
    return false;
  }
  const auto name = sp::protocol::NewSenderKeyName(group, addr);
  // A sender distributes its key with every group message; while the
  // stored chain is where the distribution starts, it adds nothing.
  auto stored = services_.Store()->LoadSenderKey(ctx, name);
  if (stored.ok() && *stored) {
    auto state = (*stored)->GetSenderKeyStateByID(parsed->ID());
    if (state.ok() && *state && (*state)->SenderChainKey().Iteration() == parsed->Iteration() &&
        (*state)->SenderChainKey().Seed() == parsed->ChainKey() && (*state)->SigningKey().PublicKey() &&
        parsed->SignatureKey() &&
        (*state)->SigningKey().PublicKey()->PublicKey() == parsed->SignatureKey()->PublicKey()) {
      services_.Log().Debugf("Processed sender key distribution message from %s in %s", addr, group);
      return true;
    }
  }
  auto builder = sp::groups::NewGroupSessionBuilder(services_.Store(), serializer);
  // In a savepoint of its own inside a decryption's transaction: a failure
  // leaves the decryption's writes in place.
  kit::Error err = services_.Store()->EventBuffer()->DoDecryptionTxn(
      ctx, [&](const kit::Context& tx) { return builder->Process(tx, name, *parsed); });
  if (err) {
    services_.Log().Errorf("Failed to process sender key distribution message from %s for %s: %v", sender, chat, err);
    return false;
  }
  services_.Log().Debugf("Processed sender key distribution message from %s in %s", addr, group);
  return true;
}

kit::Error Receiver::handleProtocolMessage(const kit::Context& ctx, const types::MessageInfo& info,
                                           const WAWebProtobufsE2E::Message& msg, types::ReceiptHolds* receipt) {
  if (!info.IsFromMe) return {};
  const auto& pm = msg.protocolmessage();
  if (pm.has_historysyncnotification()) {
    QueueHistorySync(ctx, pm.historysyncnotification().SerializeAsString());
    // The phone waits for this receipt before it sends the next chunk; only
    // an application that downloads by hand may also withhold it.
    if (!settings_.ManualHistorySyncDownload || !settings_.DisableManualHistorySyncReceipt) {
      SendProtocolReceiptLater(ctx, info.ID, types::ReceiptTypeHistorySync.String());
    }
  }
  kit::Error result;
  if (pm.has_lidmigrationmappingsyncmessage()) {
    storeLIDSyncMessage(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  }
  if (pm.has_peerdataoperationrequestresponsemessage() && info.Sender.Device == 0) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (resp.peerdataoperationrequesttype()) {
      case WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND:
        result = handlePlaceholderResendResponse(resp, receipt);
        break;
      case WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        result = HandOverAppStateRecovery(ctx, resp);
        break;
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    HandOverAppStateKeyShare(kit::Background(), pm.appstatesynckeyshare().SerializeAsString());
  }
  if (info.Category == "peer") SendProtocolReceiptLater(ctx, info.ID, "peer_msg");
  return result;
}

void Receiver::QueueHistorySync(const kit::Context& ctx, const std::string& notification) {
  if (settings_.ManualHistorySyncDownload) return;
  auto notif = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  if (kit::Error err = proto::Unmarshal(notification, notif.get())) {
    services_.Log().Warnf("Failed to decode history sync notification: %v", err);
    return;
  }
  // Queued for the history loop (waiting while 32 wait), which it starts.
  if (kit::Error err = areas_.history.Enqueue(ctx, std::move(notif))) {
    services_.Log().Warnf("Dropped history sync notification: %v", err);
  }
}

void Receiver::HandOverAppStateKeyShare(const kit::Context& ctx, const std::string& share) {
  auto parsed = std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>();
  if (kit::Error err = proto::Unmarshal(share, parsed.get())) {
    services_.Log().Warnf("Failed to decode app state key share: %v", err);
    return;
  }
  // Its own task, and a context that the message's end does not cancel:
  // the fetches that follow may take long.
  kit::Context background = kit::WithoutCancel(ctx);
  services_.Go("appstate-key-share", [sync = &areas_.app_state, background, parsed](const kit::Context&) {
    sync->handleAppStateSyncKeyShare(background, *parsed);
  });
}

kit::Error Receiver::HandOverAppStateRecovery(
    const kit::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) {
  std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results;
  for (const auto& r : response.peerdataoperationresult()) results.push_back(&r);
  if (areas_.app_state.handleAppStateRecovery(ctx, response.stanzaid(), results)) return {};
  return ErrEventHandlerFailed;
}

void Receiver::SendProtocolReceiptLater(const kit::Context& ctx, const std::string& id, const std::string& type) {
  GoShort([this, ctx, id, type] {
    if (kit::Error err = SendProtocolMessageReceipt(ctx, id, type)) {
      services_.Log().Warnf("Failed to send acknowledgement for protocol message %s: %v", id, err);
    }
  });
}

kit::Error Receiver::handlePlaceholderResendResponse(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response, types::ReceiptHolds* receipt) {
  const std::string& req_id = response.stanzaid();
  services_.Log().Debugf("Handling response to placeholder resend request %s with %d items", req_id,
                         response.peerdataoperationresult_size());
  kit::Error failed;
  int n = 0;
  for (const auto& item : response.peerdataoperationresult()) {
    n++;
    if (!item.has_placeholdermessageresendresponse()) {
      services_.Log().Warnf("Missing response in item #%d of response to %s", n, req_id);
      continue;
    }
    auto web_msg = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    if (!web_msg->ParseFromString(item.placeholdermessageresendresponse().webmessageinfobytes())) {
      services_.Log().Warnf("Failed to unmarshal protobuf web message in item #%d of response to %s: %v", n, req_id,
                            kit::NewError("proto: cannot parse invalid wire-format data"));
      continue;
    }
    auto evt = ParseWebMessage(JID(), web_msg);
    if (!evt.ok()) {
      services_.Log().Warnf("Failed to parse web message info in item #%d of response to %s: %v", n, req_id,
                            evt.error());
      continue;
    }
    (*evt)->UnavailableRequestID = req_id;
    const events::Event event = std::shared_ptr<const events::Message>(std::move(*evt));
    kit::Error err = receipt == nullptr ? dispatchEvent(event) : services_.DispatchEventWithReceipt(event, *receipt);
    if (err) failed = err;
  }
  return failed;
}

void Receiver::storeLIDSyncMessage(const kit::Context& ctx, const std::string& payload) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload parsed;
  if (!parsed.ParseFromString(payload)) {
    services_.Log().Errorf("Failed to unmarshal LID migration mapping sync payload error=%v",
                           kit::NewError("proto: cannot parse invalid wire-format data"));
    return;
  }
  auto device = services_.Store();
  const auto ts = static_cast<int64_t>(parsed.chatdbmigrationtimestamp());
  bool save = false;
  if (ts != 0) {
    std::unique_lock<std::shared_mutex> lk(device->mu);
    if (device->LIDMigrationTimestamp == 0) {
      device->LIDMigrationTimestamp = ts;
      save = true;
    }
  }
  if (save) {
    if (kit::Error err = device->Save(ctx)) {
      services_.Log().Errorf("Failed to save chat DB LID migration timestamp lid_migration_timestamp=%d error=%v", ts,
                             err);
    } else {
      services_.Log().Debugf("Saved chat DB LID migration timestamp lid_migration_timestamp=%d", ts);
    }
  }
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(parsed.pntolidmappings_size());
  for (const auto& m : parsed.pntolidmappings()) {
    pairs.push_back(store::LIDMapping{types::NewJID(std::to_string(m.assignedlid()), types::HiddenUserServer),
                                      types::NewJID(std::to_string(m.pn()), types::DefaultUserServer)});
  }
  if (kit::Error err = device->LIDs()->PutManyLIDMappings(ctx, pairs)) {
    services_.Log().Errorf("Failed to store phone number to LID mappings from sync message pair_count=%d error=%v",
                           pairs.size(), err);
  } else {
    services_.Log().Debugf("Stored PN-LID mappings from sync message pair_count=%d", pairs.size());
  }
}

kit::Error Receiver::SendProtocolMessageReceipt(const kit::Context& ctx, const std::string& id,
                                                const std::string& type) {
  if (id.empty()) return {};
  Node receipt;
  receipt.Tag = "receipt";
  receipt.Attrs.Set("id", id);
  receipt.Attrs.Set("type", type);
  receipt.Attrs.Set("to", services_.OwnID().ToNonAD());
  return services_.SendNode(ctx, receipt);
}

}  // namespace chatlane::receive
