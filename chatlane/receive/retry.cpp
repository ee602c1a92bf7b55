// Outgoing retry receipts, their counters, and the requests to the own
// phone with their cancellable delays.
#include "chatlane/receive/retry.h"

#include <tuple>
#include <utility>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/proto/waMsgApplication/decode.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/receive/fault.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/sendfb.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/send.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/select.h"
#include "signal/groups/group_session_builder.h"

namespace chatlane::receive {

using binary::Bytes;
using binary::Node;
using binary::Nodes;

namespace {

// How often day-old counters are looked for.
constexpr kit::Duration kRetryPruneInterval = kit::kHour;

}  // namespace

// Works out the count for the next retry receipt of a message. The whole step runs under
// messageRetriesLock_, so two failures of the same ID get different numbers. Each call refreshes
// the entry's time, so its lifetime runs from the latest failure, not from the first.
int64_t Retrier::NextRetryNumber(const std::string& id, int64_t sender_count) {
  const kit::Time now = services_.Clock()->Now();
  std::lock_guard<std::mutex> lk(messageRetriesLock_);
  // The sweep is tied to calls of this method and runs at most once per kRetryPruneInterval, so
  // most failures cost one map lookup rather than a walk over every counter.
  if (now.Sub(last_retry_prune_) >= kRetryPruneInterval) {
    last_retry_prune_ = now;
    for (auto it = messageRetries_.begin(); it != messageRetries_.end();) {
      if (now.Sub(it->second.updated) >= kRetryCounterLifetime) {
        it = messageRetries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Counter& c = messageRetries_[id];
  // An expired entry can outlive its lifetime until the next sweep. Zeroing it here makes it
  // behave like a new one, so the sender's count below is taken into account again.
  if (c.count > 0 && now.Sub(c.updated) >= kRetryCounterLifetime) c.count = 0;
  c.count++;
  c.updated = now;
  // A message that arrives as a resend continues the sender's numbering when no live counter
  // exists here. With sender_count 2 the first call gives 3 and the next gives 4; with
  // sender_count 0 they give 1 and 2.
  if (c.count == 1 && sender_count > 0) c.count = sender_count + 1;
  return c.count;
}

// Looks the ID up with find, since operator[] would add a zero entry for every unknown message
// asked about. Expiry is not applied here, so an old count is reported until NextRetryNumber
// resets or sweeps it.
int64_t Retrier::RetryCounter(const std::string& id) {
  std::lock_guard<std::mutex> lk(messageRetriesLock_);
  auto it = messageRetries_.find(id);
  return it == messageRetries_.end() ? 0 : it->second.count;
}

size_t Retrier::RetryCounters() {
  std::lock_guard<std::mutex> lk(messageRetriesLock_);
  return messageRetries_.size();
}

// Takes the next number from NextRetryNumber and lets it decide the rest: above the limit nothing
// is sent, at 1 the own phone is asked as well, and from kRetryKeysFrom on the receipt carries a
// fresh key bundle.
void Retrier::sendRetryReceipt(const kit::Context& ctx, const Node& node, const types::MessageInfo& info,
                               bool force_include_identity) {
  std::string id;
  if (const binary::Value* v = node.Attrs.Find("id"); v != nullptr && v->Text() != nullptr) {
    id = std::string(v->Text()->view());
  }
  int64_t sender_count = 0;
  const Nodes children = node.GetChildren();
  // The sender's count is read only when a single enc child makes it unambiguous. Any other shape
  // leaves sender_count at 0, and the local counter alone decides.
  if (children.size() == 1 && children[0].Tag == "enc") {
    sender_count = children[0].AttrGetter().OptionalInt("count");
  }
  const int64_t n = NextRetryNumber(id, sender_count);
  // The counter has already moved on at this point, and its time was refreshed. A message that
  // keeps failing therefore stays above the limit until it has been quiet for
  // kRetryCounterLifetime.
  if (n > kMaxRetryReceipts) {
    services_.Log().Warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  // Only the first failure asks the phone. A message that already came with a sender count of 1
  // gets n = 2 here and skips the request.
  if (n == 1) {
    if (settings_.SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      // The message info is captured by value because the task waits out a delay and outlives this
      // call and its reference parameters.
      services_.Go("retry",
                   [this, info](const kit::Context& task_ctx) { delayedRequestMessageFromPhone(info, task_ctx); });
    }
  }

  std::shared_ptr<store::Device> device = services_.Store();
  Node receipt;
  receipt.Tag = "receipt";
  receipt.Attrs = buildBaseReceipt(info.ID, node);
  receipt.Attrs.Set("type", "retry");
  if (info.Type == "peer_msg" && info.IsFromMe) receipt.Attrs.Set("category", "peer");
  Node retry;
  retry.Tag = "retry";
  retry.Attrs.Set("count", n);
  retry.Attrs.Set("id", id);
  if (const binary::Value* t = node.Attrs.Find("t"); t != nullptr) retry.Attrs.Set("t", *t);
  retry.Attrs.Set("v", 1);
  // The registration ID goes out as big-endian bytes, so the order on the wire does not depend on
  // the host. This child is sent with every retry receipt, with or without keys.
  Nodes content{std::move(retry), Node{"registration", {}, Bytes{kit::BigEndian32(device->RegistrationID)}}};

  // Failing to get a prekey costs only the keys section, and the receipt still goes out with its
  // count and registration. Failing to marshal the account identity ends the method with no
  // receipt sent.
  if (n >= kRetryKeysFrom || force_include_identity) {
    auto pre_key = device->PreKeys()->GenOnePreKey(ctx);
    if (!pre_key.ok()) {
      services_.Log().Errorf("Failed to get prekey for retry receipt: %v", pre_key.error());
    } else {
      // The conditional yields a reference, so nothing is copied. A device without an account gets
      // the default instance, and the keys section is still built.
      const WAAdv::ADVSignedDeviceIdentity& identity =
          device->Account ? *device->Account : WAAdv::ADVSignedDeviceIdentity::default_instance();
      auto account = proto::Marshal(identity);
      if (!account.ok()) {
        services_.Log().Errorf("Failed to marshal account info: %v", account.error());
        return;
      }
      const keys::Key& pub = device->IdentityKey.Pub;
      content.push_back(
          Node{"keys",
               {},
               Nodes{Node{"type", {}, Bytes{std::string(1, static_cast<char>(kDjbKeyType))}},
                     Node{"identity", {}, Bytes{std::string(reinterpret_cast<const char*>(pub.data()), pub.size())}},
                     preKeyToNode(*pre_key), preKeyToNode(device->SignedPreKey),
                     Node{"device-identity", {}, Bytes{std::move(*account)}}}});
    }
  }
  receipt.Content = std::move(content);
  // A failed send is logged and the counter is not taken back, so the next receipt for this ID
  // carries a higher number even though this one did not go out.
  if (kit::Error err = services_.SendNode(ctx, receipt)) {
    services_.Log().Errorf("Failed to send retry receipt for %s: %v", id, err);
  }
}

// Builds a request for the message from its key, using both of the own identities, and sends it as
// a peer message. A failure is only logged; nothing here tries again.
void Retrier::immediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) {
  WAWebProtobufsE2E::Message request = send::BuildUnavailableMessageRequest(
      send::BuildMessageKey(info.Chat, info.Sender, info.ID, services_.OwnID(), services_.OwnLID()));
  if (kit::Error err = peers_.SendPeerMessage(ctx, request)) {
    services_.Log().Warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, err);
  } else {
    services_.Log().Debugf("Requested message %s from phone", info.ID);
  }
}

// Blocks its task for kPhoneRerequestDelay and then sends the request, unless it is cancelled
// first. The map entry is what makes it cancellable: cancelDelayedRequestFromPhone finds the
// cancel function there by message ID.
void Retrier::delayedRequestMessageFromPhone(const types::MessageInfo& info, const kit::Context& stop) {
  if (!settings_.AutomaticMessageRerequestFromPhone || IsMessenger(settings_)) return;
  kit::Context ctx;
  kit::CancelFunc cancel;
  {
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock_);
    // The check and the insert happen under one exclusive lock, so a message has at most one
    // waiting task. A second caller leaves without touching the first one's entry.
    if (pendingPhoneRerequests_.count(info.ID) > 0) return;
    // This context derives from the background context and not from the task's own, so the end of
    // `stop` does not reach it. That is why the select below watches both.
    std::tie(ctx, cancel) = kit::WithCancel(services_.BackgroundContext());
    pendingPhoneRerequests_[info.ID] = cancel;
  }
  kit::Select sel(services_.Clock());
  const int cancelled = sel.Context(ctx);
  const int closing = sel.Context(stop);
  sel.Timer(kPhoneRerequestDelay);
  const int which = sel.Wait();
  if (which == cancelled || which == closing) {
    services_.Log().Debugf("Cancelled delayed request for message %s from phone", info.ID);
  } else {
    // The entry is still in the map while the request is sent, and the send runs on the same
    // context, so a cancel that arrives now reaches the send too.
    immediateRequestMessageFromPhone(ctx, info);
  }
  {
    // Both outcomes come through here. Without the erase, the duplicate check above would refuse
    // any later request for this ID.
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock_);
    pendingPhoneRerequests_.erase(info.ID);
  }
  // Ends the context after a normal timeout as well. It may already have been called by one of the
  // cancelling methods, so repeated calls have to be harmless.
  cancel();
}

// Ends the wait for one message and does nothing when no request is pending. It tests the same
// settings as delayedRequestMessageFromPhone, because with them off no entry is ever added.
void Retrier::cancelDelayedRequestFromPhone(const std::string& id) {
  if (!settings_.AutomaticMessageRerequestFromPhone || IsMessenger(settings_)) return;
  kit::CancelFunc cancel;
  {
    std::shared_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock_);
    auto it = pendingPhoneRerequests_.find(id);
    if (it == pendingPhoneRerequests_.end()) return;
    // The function is copied so that it can be called after the lock is released. The woken task
    // needs the same lock exclusively to erase its entry and may destroy the stored function at
    // any moment after that.
    cancel = it->second;
  }
  // Cancelling only wakes the waiting task; it removes the entry itself.
  cancel();
}

// Cancels every pending request. The functions are collected under the lock and called outside it.
// Each entry goes away only when its task wakes, so PendingPhoneRerequestCount may still be above
// zero right after this returns.
void Retrier::clearDelayedMessageRequests() {
  std::vector<kit::CancelFunc> cancels;
  {
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock_);
    for (const auto& [id, cancel] : pendingPhoneRerequests_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

size_t Retrier::PendingPhoneRerequestCount() {
  std::shared_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock_);
  return pendingPhoneRerequests_.size();
}

// ---- Incoming retry receipts.

namespace {

namespace sp = signal_protocol;

// The sender's other identity (phone number or LID) in the LID store; empty
// when none is known or the JID has neither form.
kit::Result<types::JID> AlternateJID(const kit::Context& ctx, store::Device& device, const types::JID& jid) {
  if (jid.Server == types::HiddenUserServer) return device.LIDs()->GetPNForLID(ctx, jid);
  if (jid.Server == types::DefaultUserServer) return device.LIDs()->GetLIDForPN(ctx, jid);
  return types::JID();
}

// Compares user and server and ignores the device number. An empty user matches nothing, so an
// account without a LID does not equal another JID that is also unset.
bool SameNonEmptyUser(const types::JID& a, const types::JID& b) {
  return !a.User.empty() && a.User == b.User && a.Server == b.Server;
}

}  // namespace

// Decodes a stored row into the one form that its format names and leaves the other null.
// Recipients are not filled in, so CheckRetryRequester falls back to the chat's members or peer
// for such a message. An unknown format is an error, like a payload that does not parse.
kit::Result<std::shared_ptr<RecentMessage>> parseRecentMessage(std::string_view format, std::string_view data) {
  auto out = std::make_shared<RecentMessage>();
  kit::Error err;
  if (format == "fb") {
    auto app = std::make_shared<WAMsgApplication::MessageApplication>();
    err = proto::Unmarshal(data, app.get());
    out->fb = std::move(app);
  } else if (format == "wa") {
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    err = proto::Unmarshal(data, msg.get());
    out->wa = std::move(msg);
  } else {
    err = kit::Errorf("unknown format in retry store: %s", format);
  }
  if (err) return kit::Errorf("failed to unmarshal payload in retry store: %w", err);
  return out;
}

int64_t Retrier::IncomingRetryRequests(const types::JID& device, const std::string& id) {
  std::lock_guard<std::mutex> lk(incomingRetryRequestCounterLock_);
  auto it = incomingRetryRequestCounter_.find(incomingRetryKey{device, id});
  return it == incomingRetryRequestCounter_.end() ? 0 : it->second;
}

// Searches from the nearest source outward: the recent messages under the receipt's chat, the same
// under the chat's other identity, then either the application's hook or the retry store. The
// setting picks one of the last two, and there is no fallback from one to the other.
kit::Result<std::shared_ptr<RecentMessage>> Retrier::getMessageForRetry(const kit::Context& ctx,
                                                                        const events::Receipt& receipt,
                                                                        const std::string& id) {
  RecentMessage found = peers_.GetRecentMessage(receipt.Chat, id);
  if (!found.empty()) {
    services_.Log().Debugf("Found message in local cache to accept retry receipt for %s/%s from %s", receipt.Chat, id,
                           receipt.Sender);
    return std::make_shared<RecentMessage>(std::move(found));
  }
  auto alt = AlternateJID(ctx, *services_.Store(), receipt.Chat);
  // A failed identity lookup ends the search, whereas an empty answer only skips the second cache
  // lookup.
  if (!alt.ok()) return kit::Errorf("failed to get alternate JID for %s: %w", receipt.Chat, alt.error());
  const types::JID alt_chat = *alt;
  if (!alt_chat.IsEmpty()) {
    found = peers_.GetRecentMessage(alt_chat, id);
    if (!found.empty()) {
      services_.Log().Debugf(
          "Found message in local cache with alternate chat JID %s to accept retry receipt for %s/%s from %s", alt_chat,
          receipt.Chat, id, receipt.Sender);
      return std::make_shared<RecentMessage>(std::move(found));
    }
  }
  if (!settings_.UseRetryMessageStore) {
    // The application's last-resort lookup; none without the hook.
    std::shared_ptr<WAWebProtobufsE2E::Message> msg;
    if (settings_.GetMessageForRetry) msg = settings_.GetMessageForRetry(receipt.Sender, receipt.Chat, id);
    // Nothing found is a null pointer and not an error at this level. CopyForResend turns it into
    // one.
    if (!msg) return std::shared_ptr<RecentMessage>();
    services_.Log().Debugf("Found message in GetMessageForRetry to accept retry receipt for %s/%s from %s",
                           receipt.Chat, id, receipt.Sender);
    auto out = std::make_shared<RecentMessage>();
    out->wa = std::move(msg);
    return out;
  }
  auto row = services_.Store()->EventBuffer()->GetOutgoingEvent(ctx, receipt.Chat, alt_chat, id);
  if (!row.ok()) return kit::Errorf("failed to get message from retry store: %w", row.error());
  return parseRecentMessage(row->Format, row->Plaintext);
}

// Decides whether the requesting user may get the message again; an empty error means yes. Devices
// are reduced to their user, so any device of a recipient qualifies. The test comes down to one
// match between the requester's known identities and the recipients.
kit::Error Retrier::CheckRetryRequester(const kit::Context& ctx, const events::Receipt& receipt, const std::string& id,
                                        const RecentMessage& msg) {
  std::shared_ptr<store::Device> device = services_.Store();
  const types::JID requester = receipt.Sender.ToNonAD();
  const types::JID own_jid = device->GetJID(), own_lid = device->GetLID();
  // The account's own devices had every message of the account.
  if (SameNonEmptyUser(requester, own_jid.ToNonAD()) || SameNonEmptyUser(requester, own_lid.ToNonAD())) return {};

  // One user can appear under a phone number or a LID, and the recipient list may hold either. A
  // failed lookup just leaves a form out, which can only make the check refuse more, never allow
  // more.
  std::vector<types::JID> forms{requester};
  if (!receipt.SenderAlt.IsEmpty()) forms.push_back(receipt.SenderAlt.ToNonAD());
  if (auto alt = AlternateJID(ctx, *device, requester); alt.ok() && !alt->IsEmpty()) forms.push_back(alt->ToNonAD());

  std::vector<types::JID> recipients;
  // A recipient list kept with the message wins over the chat's present members. If that list is
  // empty, no one but the account's own devices passes.
  if (msg.recipients) {
    recipients = *msg.recipients;
  } else if (receipt.IsGroup) {
    // Found outside the ring: the chat's members as the client knows them.
    auto members = peers_.GetChatMembers(ctx, receipt.Chat);
    if (!members.ok()) {
      return kit::Errorf("failed to get members of %s to check retry receipt: %w", receipt.Chat, members.error());
    }
    recipients = std::move(*members);
  } else {
    // In a direct chat the only recipient is the peer, again under both identities where the
    // second is known.
    recipients.push_back(receipt.Chat.ToNonAD());
    if (auto alt = AlternateJID(ctx, *device, receipt.Chat); alt.ok() && !alt->IsEmpty()) {
      recipients.push_back(alt->ToNonAD());
    }
  }
  for (const types::JID& r : recipients) {
    for (const types::JID& f : forms) {
      if (SameNonEmptyUser(r.ToNonAD(), f)) return {};
    }
  }
  return kit::Errorf("%s was not a recipient of message %s in %s", receipt.Sender, id, receipt.Chat);
}

// Tells whether new prekeys should be fetched for the device, with a reason for the log. The lock
// covers the store lookup and the history update, so of two concurrent retries over an existing
// session the second sees the time the first one wrote.
std::pair<std::string, bool> Retrier::shouldRecreateSession(const kit::Context& ctx, int64_t retry_count,
                                                            const types::JID& device) {
  std::lock_guard<std::mutex> lk(sessionRecreateHistoryLock_);
  const auto addr = sp::protocol::NewSignalAddress(device.SignalAddressUser(), device.Device);
  auto has = services_.Store()->ContainsSession(ctx, addr);
  // When the store cannot answer, no recreation is asked for, and the resend goes ahead with
  // whatever session there is.
  if (!has.ok()) return {"", false};
  const kit::Time now = services_.Clock()->Now();
  // A missing session is reason enough at any retry count and whatever the history says. The time
  // is still recorded, so once a session exists, a retry with count 2 that follows shortly does
  // not replace it again.
  if (!*has) {
    sessionRecreateHistory_[device] = now;
    return {"we don't have a Signal session with them", true};
  }
  // With a session in place a first retry reuses it. From count 2 on it is replaced, but at most
  // once per kSessionRecreateSpacing for each device.
  if (retry_count < 2) return {"", false};
  auto it = sessionRecreateHistory_.find(device);
  if (it == sessionRecreateHistory_.end() || it->second.Add(kSessionRecreateSpacing).Before(now)) {
    sessionRecreateHistory_[device] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

// With SynchronousAck the whole handling, ack step included, ends before this returns. Otherwise
// it runs in a task that owns a copy of the receipt and a share of the node, since the caller's
// may be gone by then. The caller's context is used, not the task's.
void Retrier::GoHandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt,
                                   std::shared_ptr<const binary::Node> node, RetryAckStep ack) {
  if (settings_.SynchronousAck) {
    tryHandleRetryReceipt(ctx, receipt, *node, ack);
    return;
  }
  services_.Go("retry", [this, ctx, receipt, node = std::move(node), ack = std::move(ack)](const kit::Context&) {
    tryHandleRetryReceipt(ctx, receipt, *node, ack);
  });
}

void Retrier::tryHandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt, const Node& node,
                                    const RetryAckStep& ack) {
  kit::Error withheld;
  try {
    std::shared_ptr<kit::WeightedSemaphore> sema = settings_.retrySema;
    if (sema && sema->Acquire(ctx, 1)) {
      if (ack) ack(withheld);
      return;
    }
    // Gives the slot back on a normal end and on an exception alike. It is declared after the
    // acquire, so a slot that was not obtained is not released. Its scope is the try block, so the
    // slot is free before the final ack step runs.
    struct ReleaseOnExit {
      kit::WeightedSemaphore* sema;
      ~ReleaseOnExit() {
        if (sema != nullptr) sema->Release(1);
      }
    } release{sema.get()};
    if (kit::Error err = handleRetryReceipt(ctx, receipt, node)) {
      services_.Log().Errorf("Failed to handle retry receipt for %s/%s from %s: %v", receipt.Chat,
                             receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front(), receipt.Sender,
                             err);
      // The ack is withheld only when the handling was cancelled or the
      // connection is gone; a deadline of one of its steps is answered like
      // any other failure.
      if (kit::Is(err, kit::ErrCanceled) || kit::Is(err, ErrWebsocketNotConnected)) withheld = err;
    }
  } catch (...) {
    // An exception leaves `withheld` empty, so the ack step runs as it does for an ordinary
    // failure.
    auto [what, where] = DescribeFault(std::current_exception());
    services_.Log().Errorf("Retry receipt handler panicked: %v\n%s", what, where);
  }
  if (ack) ack(withheld);
}

// This resend's own copy of the message a retry receipt asks for: the
// distribution message or the device-sent wrapper added to it never reach
// the ring or a concurrent resend.
struct Retrier::Resend {
  // The end-to-end form (null for a version-3 message).
  std::shared_ptr<WAWebProtobufsE2E::Message> msg;
  // Shared without a copy, which the const type allows: additions for this form go into the two
  // optional fields below. At most one of them is set, because AddResendContext treats the group
  // case first.
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  // The consumer message a version-3 message carries, decoded.
  std::shared_ptr<WAConsumerApplication::ConsumerApplication> consumer;
  // The version-3 resend's distribution (in a group) or wrapper (to an own
  // device).
  std::optional<WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage> fb_skdm;
  std::optional<WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage> fb_dsm;
};

// The getter collects attribute errors, so all three are read first and checked once. A missing or
// malformed id, t or count fails the whole request.
kit::Result<Retrier::RetryRequest> Retrier::ReadRetryChild(const Node& node) {
  auto [retryChild, hasRetry] = node.GetOptionalChildByTag("retry");
  if (!hasRetry) return NewElementMissingError("retry", "retry receipt");
  auto rag = retryChild->AttrGetter();
  RetryRequest request;
  request.id = rag.String("id");
  request.timestamp = rag.Int("t");
  request.count = rag.Int("count");
  if (!rag.OK()) return rag.Error();
  return request;
}

// Finds the message, checks the requester, and only then copies. Doing the check here means that
// no later step, including the application's callback, sees a message for a device that was
// refused.
kit::Result<Retrier::Resend> Retrier::CopyForResend(const kit::Context& ctx, const events::Receipt& receipt,
                                                    const std::string& id) {
  auto looked_up = getMessageForRetry(ctx, receipt, id);
  if (!looked_up.ok()) return looked_up.error();
  std::shared_ptr<RecentMessage> found = *looked_up;
  if (!found || found->empty()) return kit::Errorf("couldn't find message %s", id);
  // Nothing of the message goes to a device it was not meant for.
  if (kit::Error err = CheckRetryRequester(ctx, receipt, id, *found)) return err;

  Resend resend;
  // A deep copy, because AddResendContext writes into this message or wraps it, while the found
  // one may be shared.
  if (found->wa) resend.msg = std::make_shared<WAWebProtobufsE2E::Message>(*found->wa);
  resend.fb = found->fb;
  // The consumer message is decoded only for the version-3 form. EncryptResend and ResendMessage
  // take the media type and the message type from it.
  if (!resend.msg && resend.fb && resend.fb->payload().has_subprotocol() &&
      resend.fb->payload().subprotocol().has_consumermessage()) {
    auto decoded = WAMsgApplication::DecodeConsumerMessage(resend.fb->payload().subprotocol());
    if (!decoded.ok()) return kit::Errorf("failed to decode consumer message for retry: %w", decoded.error());
    resend.consumer = *decoded;
  }
  return resend;
}

// Counts requests per sender and message, whatever count the receipt itself claims. The increment
// is under the lock and the comparison uses the local copy. Dropped requests are counted too, so
// the number keeps rising.
bool Retrier::CountIncomingRetry(const events::Receipt& receipt, const std::string& id) {
  int64_t counter = 0;
  {
    std::lock_guard<std::mutex> lk(incomingRetryRequestCounterLock_);
    counter = ++incomingRetryRequestCounter_[incomingRetryKey{receipt.Sender, id}];
  }
  if (counter > kMaxIncomingRetryRequests) {
    services_.Log().Warnf("Dropping retry request from %s for %s: internal retry counter is %d", receipt.Sender, id,
                          counter);
    return false;
  }
  return true;
}

// Adds what the receiving device needs besides the message. In a group that is the sender key
// distribution; in a direct chat, for an own device, it is the device-sent wrapper. A resend to
// another user's device in a direct chat is left as it is.
void Retrier::AddResendContext(const kit::Context& ctx, const events::Receipt& receipt, const std::string& id,
                               Resend& resend) {
  if (receipt.IsGroup) {
    std::shared_ptr<store::Device> device = services_.Store();
    // The own LID is preferred, and the phone number JID is used only when there is none. The
    // address names the sender key record and its lock, so both must be built from the same value.
    types::JID own = device->GetLID();
    if (own.IsEmpty()) own = device->GetJID();
    const std::string chat = receipt.Chat.String();
    const auto own_addr = sp::protocol::NewSignalAddress(own.SignalAddressUser(), own.Device);
    auto builder = sp::groups::NewGroupSessionBuilder(device, store::SignalSerializer());
    // The result type needs some starting value. Each branch below overwrites it, so this error is
    // not seen.
    kit::Result<std::string> skdm = kit::NewError("unreachable");
    {
      // The own sender key may be created here: one step on its record.
      auto guard = locks_.SenderKeys().Lock(ctx, core::SenderKeyLockKey(chat, own_addr.String()));
      if (!guard.ok()) {
        skdm = guard.error();
      } else {
        auto created = builder->Create(ctx, sp::protocol::NewSenderKeyName(chat, own_addr));
        if (created.ok()) {
          skdm = created->Serialize();
        } else {
          skdm = created.error();
        }
      }
    }
    // A failure here does not stop the resend. The message goes out without the distribution.
    if (!skdm.ok()) {
      services_.Log().Warnf(
          "Failed to create sender key distribution message to include in retry of %s in %s to %s: %v", id,
          receipt.Chat, receipt.Sender, skdm.error());
    } else if (resend.msg) {
      auto* dist = resend.msg->mutable_senderkeydistributionmessage();
      dist->set_groupid(chat);
      dist->set_axolotlsenderkeydistributionmessage(*skdm);
    } else {
      resend.fb_skdm.emplace();
      resend.fb_skdm->set_groupid(chat);
      resend.fb_skdm->set_axolotlsenderkeydistributionmessage(*skdm);
    }
  } else if (receipt.IsFromMe) {
    if (resend.msg) {
      // The wrapper is filled with a copy before it replaces the message. From here on the
      // callback, the encoding and the type lookups all work on the wrapper.
      auto wrapped = std::make_shared<WAWebProtobufsE2E::Message>();
      auto* dsm = wrapped->mutable_devicesentmessage();
      dsm->set_destinationjid(receipt.Chat.String());
      *dsm->mutable_message() = *resend.msg;
      resend.msg = std::move(wrapped);
    } else {
      resend.fb_dsm.emplace();
      resend.fb_dsm->set_destinationjid(receipt.Chat.String());
    }
  }
}

// Produces the bytes to encrypt. The end-to-end form is marshalled, or encrypted for the assistant
// bot when that is the requester. The version-3 form also gets a franking tag, which stays empty
// for the other.
kit::Result<Retrier::ResendPlaintext> Retrier::EncodeResend(const kit::Context& ctx, const events::Receipt& receipt,
                                                            const std::string& id, const Resend& resend) {
  ResendPlaintext out;
  if (resend.msg) {
    if (receipt.Sender.ToNonAD() == types::AssistantBotJID) {
      auto encrypted = peers_.EncryptForAssistantBot(ctx, id, *resend.msg, types::AssistantBotJID);
      if (!encrypted.ok()) return kit::Errorf("failed to prepare message for retry: %w", encrypted.error());
      out.plaintext = std::move(*encrypted);
    } else {
      auto encoded = proto::Marshal(*resend.msg);
      if (!encoded.ok()) return kit::Errorf("failed to prepare message for retry: %w", encoded.error());
      out.plaintext = std::move(*encoded);
    }
  } else {
    auto encoded = proto::Marshal(*resend.fb);
    if (!encoded.ok()) return kit::Errorf("failed to marshal consumer message: %w", encoded.error());
    out.plaintext = std::move(*encoded);
    // The tag is an HMAC over exactly the marshalled bytes that EncryptResend then puts into the
    // payload. Marshalling again for either use could give other bytes, and the tag would no
    // longer match.
    const auto tag = kit::crypto::HmacSha256(resend.fb->metadata().frankingkey(), {out.plaintext});
    out.franking_tag.assign(reinterpret_cast<const char*>(tag.data()), tag.size());
  }
  return out;
}

// Picks the address whose session is used. A sender at device 5 of a phone number becomes device 5
// of the matching LID. A failed or empty lookup keeps the phone number, and a version-3 resend
// keeps the sender as it is.
types::JID Retrier::ResendTarget(const kit::Context& ctx, const events::Receipt& receipt, const Resend& resend) {
  types::JID target = receipt.Sender;
  if (resend.msg && target.Server == types::DefaultUserServer) {
    auto lid = services_.Store()->LIDs()->GetLIDForPN(ctx, target);
    if (!lid.ok()) {
      services_.Log().Warnf("Failed to get LID for %s: %v", target, lid.error());
    } else if (!lid->IsEmpty()) {
      types::JID lid_device = *lid;
      // The lookup's device number is replaced by the requester's, because the session belongs to
      // that one device and not to the user.
      lid_device.Device = target.Device;
      // The sessions are moved before the new address is returned, so the session check in
      // ResendBundle and the encryption find them there.
      peers_.MigrateSessionStore(ctx, target, lid_device);
      target = lid_device;
    }
  }
  return target;
}

// Has three good outcomes: the bundle the device sent along, one fetched from the server, or null,
// which leaves the encryption to the existing session.
kit::Result<std::shared_ptr<const Bundle>> Retrier::ResendBundle(const kit::Context& ctx,
                                                                 const events::Receipt& receipt, const Node& node,
                                                                 int64_t retry_count, const types::JID& target) {
  std::shared_ptr<const Bundle> bundle;
  // Keys in the receipt take precedence. shouldRecreateSession is then not called, so its history
  // does not record this case.
  if (auto [keys, hasKeys] = node.GetOptionalChildByTag("keys"); hasKeys) {
    auto read = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!read.ok()) return kit::Errorf("failed to read prekey bundle in retry receipt: %w", read.error());
    bundle = *read;
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, retry_count, target); recreate) {
    services_.Log().Debugf("Fetching prekeys for %s for handling retry receipt with no prekey bundle because %s",
                           receipt.Sender, reason);
    auto fetched = peers_.FetchPreKeys(ctx, {target});
    if (!fetched.ok()) return fetched.error();
    // The answer is looked up under the address that was asked for. An error for that device, no
    // entry and an entry without a bundle each fail the resend, so it does not fall back to the
    // old session.
    auto it = fetched->find(target);
    if (it != fetched->end() && it->second.err) {
      return kit::Errorf("failed to fetch prekeys: %w", it->second.err);
    }
    if (it == fetched->end() || !it->second.bundle) {
      return kit::Errorf("didn't get prekey bundle for %s (response size: %d)", receipt.Sender, fetched->size());
    }
    bundle = it->second.bundle;
  }
  return bundle;
}

// Encrypts for one device in the message's own form. The media type is set before the call because
// the attributes are handed to the encryption, and it is left off when there is none.
kit::Result<Retrier::ResendEnc> Retrier::EncryptResend(const kit::Context& ctx, const events::Receipt& receipt,
                                                       const Resend& resend, const std::string& plaintext,
                                                       const std::shared_ptr<const Bundle>& bundle,
                                                       const types::JID& target) {
  binary::AttrMap encAttrs;
  std::string media_type;
  if (resend.msg) {
    media_type = send::getMediaTypeFromMessage(*resend.msg);
  } else if (resend.consumer) {
    media_type = getAttrsFromFBConsumerMessage(resend.consumer.get()).MediaType;
  }
  if (!media_type.empty()) encAttrs.Set("mediatype", media_type);

  ResendEnc out;
  if (resend.msg) {
    auto encrypted = peers_.EncryptMessageForDevice(ctx, plaintext, bundle, encAttrs, target);
    if (!encrypted.ok()) return kit::Errorf("failed to encrypt message for retry: %w", encrypted.error());
    out.enc = std::move(encrypted->first);
    out.include_identity = encrypted->second;
  } else {
    WAMsgTransport::MessageTransport_Payload payload;
    payload.mutable_applicationpayload()->set_payload(plaintext);
    payload.mutable_applicationpayload()->set_version(2);
    payload.set_futureproof(WACommon::PLACEHOLDER);
    // This form is addressed to the receipt's sender. That equals `target` here, since
    // ResendTarget changes the address only for an end-to-end message.
    auto encrypted = peers_.EncryptMessageForDeviceV3(ctx, &payload, resend.fb_skdm ? &*resend.fb_skdm : nullptr,
                                                      resend.fb_dsm ? &*resend.fb_dsm : nullptr, bundle.get(), encAttrs,
                                                      receipt.Sender);
    if (!encrypted.ok()) return kit::Errorf("failed to encrypt message for retry: %w", encrypted.error());
    out.enc = std::move(*encrypted);
  }
  return out;
}

// Builds the stanza around the encrypted node. Its routing comes from the retry receipt, whose
// `from` becomes `to`, and its id and time come from the retry child, so the device sees the
// message under the ID it asked for.
Node Retrier::ResendMessage(const events::Receipt& receipt, const Node& node, const RetryRequest& request,
                            const Resend& resend, ResendEnc enc, std::string franking_tag) {
  binary::AttrMap attrs;
  if (const binary::Value* from = node.Attrs.Find("from")) attrs.Set("to", *from);
  attrs.Set("type", resend.msg ? send::getTypeFromMessage(*resend.msg)
                               : getAttrsFromFBConsumerMessage(resend.consumer.get()).Type);
  attrs.Set("id", request.id);
  attrs.Set("t", request.timestamp);
  if (!receipt.IsGroup) attrs.Set("device_fanout", false);
  // These are copied only when the receipt carries a value, so an absent attribute stays absent.
  for (const char* key : {"participant", "recipient", "edit"}) {
    if (const binary::Value* v = node.Attrs.Find(key); v != nullptr && !v->IsNothing()) attrs.Set(key, *v);
  }
  Nodes content;
  if (resend.msg) {
    std::optional<Node> identity;
    // The identity is kept in a local because getMessageContent takes a pointer to it. It is added
    // only when the encryption step asked for it.
    if (enc.include_identity) identity = peers_.DeviceIdentityNode();
    content = send::getMessageContent(std::move(enc.enc), attrs, *resend.msg, identity ? &*identity : nullptr, nullptr,
                                      nullptr, nullptr);
  } else {
    content.push_back(std::move(enc.enc));
    content.push_back(Node{"franking", {}, Nodes{Node{"franking_tag", {}, Bytes{std::move(franking_tag)}}}});
  }
  return Node{"message", std::move(attrs), std::move(content)};
}

// Runs the steps of one resend in a fixed order, each working on the result of the one before. An
// error stops it before anything is sent. An empty error means the message was sent, or was
// dropped on purpose by the counter or the callback.
kit::Error Retrier::handleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto request = ReadRetryChild(node);
  if (!request.ok()) return request.error();
  auto resend = CopyForResend(ctx, receipt, request->id);
  if (!resend.ok()) return resend.error();
  // Counting comes after the lookup and the requester check, so a request that fails either one
  // does not use up the limit. A dropped request is reported as handled.
  if (!CountIncomingRetry(receipt, request->id)) return {};
  AddResendContext(ctx, receipt, request->id, *resend);
  // The application's veto; no hook lets every resend go.
  if (settings_.PreRetryCallback &&
      !settings_.PreRetryCallback(receipt, request->id, static_cast<int>(request->count), resend->msg)) {
    services_.Log().Debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }
  // Encoding has to follow AddResendContext, as the distribution or wrapper of an end-to-end
  // message is part of the plaintext.
  auto plaintext = EncodeResend(ctx, receipt, request->id, *resend);
  if (!plaintext.ok()) return plaintext.error();
  // The device's address for encryption: an end-to-end resend to a phone
  // number goes to its LID when one is known, where its sessions live after
  // the move; the session check looks there too.
  const types::JID target = ResendTarget(ctx, receipt, *resend);
  auto bundle = ResendBundle(ctx, receipt, node, request->count, target);
  if (!bundle.ok()) return bundle.error();
  auto enc = EncryptResend(ctx, receipt, *resend, plaintext->plaintext, *bundle, target);
  if (!enc.ok()) return enc.error();
  // The requested count is echoed on the enc node. It must be set before the next line moves that
  // node into the stanza.
  enc->enc.Attrs.Set("count", request->count);
  Node message = ResendMessage(receipt, node, *request, *resend, std::move(*enc), std::move(plaintext->franking_tag));
  if (kit::Error err = services_.SendNode(ctx, message)) {
    return kit::Errorf("failed to send retry message: %w", err);
  }
  services_.Log().Debugf("Sent retry #%d for %s/%s to %s", request->count, receipt.Chat, request->id, receipt.Sender);
  return {};
}

}  // namespace chatlane::receive
