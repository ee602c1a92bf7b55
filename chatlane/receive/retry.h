// Retry receipts: the ones this client sends for messages it cannot
// decrypt (with requests to the own phone), and the answers to the ones
// peers send for messages this client sent.
//
// Outgoing retry receipts and requests to the own phone.
//
// When an incoming message cannot be decrypted, the client asks the
// sender's device to encrypt it again with a retry receipt: the retry
// number, the registration ID and, from the second attempt on (or when the
// caller forces it), a full prekey bundle with the signed device identity,
// so that the sender can build a new session. At most 4 retry receipts go
// out per message ID. The counters live in memory, across reconnects; an
// entry that has not changed for a day is dropped (the sender no longer
// resends such an old message), so the map does not grow for ever.
//
// The client can also ask its own primary phone for the message (a
// placeholder-resend peer message): at once (`immediateRequestMessageFromPhone`),
// or 5 seconds after the first retry receipt when the option
// AutomaticMessageRerequestFromPhone is set (`delayedRequestMessageFromPhone`),
// unless a successful decryption of the message cancels it first
// (`cancelDelayedRequestFromPhone`). A Disconnect cancels every pending
// delayed request (`clearDelayedMessageRequests`). Delays read the client's
// clock, so tests drive them with a FakeClock.
//
// Incoming retry receipts (`tryHandleRetryReceipt`): a peer device that
// could not decrypt a message this client sent asks for it again. The
// message is looked up in the ring of recent sends (under the receipt's
// chat, then under the chat's other form, phone number or LID), then in
// the store's retry buffer when UseRetryMessageStore is set, else from the
// GetMessageForRetry hook. It is resent only to a device that was meant to
// have it: one of the account's own devices, or a device of a user it was
// addressed to (a group's members at the time of the send); any other
// requester, and a message that was never sent, is refused and logged. A
// requesting device is served at most 9 times per message. The resend is
// encrypted for that one device: over the existing session, or over a new
// one built from the prekey bundle in the receipt, or from a bundle fetched
// when there is no session (and, from the second retry on, at most once an
// hour per device). In a group the resend carries a fresh sender-key
// distribution message; to the account's own device a direct message goes
// wrapped as a device-sent message.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: every operation may be called from any task. The counter
// locks are held only for a counter update; the session-rebuild lock only
// across the store's session check; the pending-request lock is never held
// while a request is sent or another lock is taken. None is held across
// encryption or sending. Each resend works on its own copy of the message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "kit/keyed_locks.h"
#include "chatlane/store/device.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/message.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/semaphore.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E
namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport
namespace signal_protocol::keys::prekey {
class Bundle;
}  // namespace signal_protocol::keys::prekey

namespace chatlane {
struct preKeyResp;
}  // namespace chatlane

namespace chatlane::receive {

// The highest retry number sent for one message ID.
inline constexpr int64_t kMaxRetryReceipts = 4;
// The retry number from which the "keys" child is sent.
inline constexpr int64_t kRetryKeysFrom = 2;
// The delay of the automatic request to the own phone.
inline constexpr kit::Duration kPhoneRerequestDelay = 5 * kit::kSecond;
// A retry counter unchanged for this long is dropped.
inline constexpr kit::Duration kRetryCounterLifetime = 24 * kit::kHour;

// Incoming retry requests served per (device, message ID); the 10th and
// later are dropped.
inline constexpr int64_t kMaxIncomingRetryRequests = 9;
// From the second retry on, a device's session is rebuilt from a fetched
// bundle at most once per this spacing.
inline constexpr kit::Duration kSessionRecreateSpacing = kit::kHour;

// A sent message kept for retry receipts, in one of two forms: an
// end-to-end `Message` (`wa`) or a version-3 `MessageApplication` (`fb`).
struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  // The users the message was addressed to (without device): a group's or
  // list's members at the time of the send, or a direct chat's user in the
  // forms it was sent under. Null when not known (a message from the retry
  // buffer or the hook).
  std::shared_ptr<const std::vector<types::JID>> recipients;

  bool empty() const { return !wa && !fb; }
};

// A row of the retry buffer: format "wa" (an end-to-end Message) or "fb" (a
// MessageApplication) and the encoded bytes.
kit::Result<std::shared_ptr<RecentMessage>> parseRecentMessage(std::string_view format, std::string_view data);

// The ack step of an incoming stanza: called once after its handling, with
// the error of a handling that withholds the ack (success: the ack leaves).
using RetryAckStep = std::function<void(const kit::Error& failure)>;

// What the retry component needs beside the core's services
// (core::Services), the client's settings and the Signal locks: the chat
// members, the send area's peer send, ring of recent sends, encryption and
// prekeys, and the shared session steps. In the client these are the
// components themselves (RetryComponents, retry_peers.h); tests implement
// it directly.
class RetryPeers {
 public:
  virtual ~RetryPeers() = default;
  // Sends `msg` to the account's own devices as a peer message.
  virtual kit::Error SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) = 0;

  // ---- Incoming retry receipts.
  // The ring of recent sends: the message sent to `chat` with `id` (empty
  // when not held).
  virtual RecentMessage GetRecentMessage(const types::JID& chat, const std::string& id) = 0;
  // The members (user JIDs) of a group or broadcast list, as the client
  // knows them now.
  virtual kit::Result<std::vector<types::JID>> GetChatMembers(const kit::Context& ctx, const types::JID& chat) = 0;
  // The message to the assistant bot, encrypted under the chat's bot
  // secret (the plaintext of a resend to it).
  virtual kit::Result<std::string> EncryptForAssistantBot(const kit::Context& ctx, const std::string& id,
                                                          const WAWebProtobufsE2E::Message& msg,
                                                          const types::JID& bot) = 0;
  // One bundle fetch for `jids`; per-device failures in the map.
  virtual kit::Result<std::unordered_map<types::JID, preKeyResp>> FetchPreKeys(const kit::Context& ctx,
                                                                               const std::vector<types::JID>& jids) = 0;
  // Moves a phone number's sessions to its LID.
  virtual void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) = 0;
  // One version-2 `enc` node for device `to` (from `bundle` when given,
  // else over the stored session), under the session lock of its address;
  // the flag: a prekey message, which needs the device identity.
  virtual kit::Result<std::pair<binary::Node, bool>> EncryptMessageForDevice(
      const kit::Context& ctx, const std::string& plaintext,
      const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle, const binary::AttrMap& encAttrs,
      const types::JID& to) = 0;
  // One version-3 `enc` node for device `to` (see sendfb.h).
  virtual kit::Result<binary::Node> EncryptMessageForDeviceV3(
      const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to) = 0;
  // The `device-identity` node of this device.
  virtual binary::Node DeviceIdentityNode() = 0;
};

// The retry steps that the receive path (receive::Receiver) hands work to.
// The Retrier implements them; a test or fuzz target of the Receiver alone
// may stand in for it.
class RetryReceipts {
 public:
  virtual ~RetryReceipts() = default;

  // Asks the sender of the undecryptable message `node` (parsed as `info`)
  // to send it again. `force_include_identity` attaches the keys already to
  // the first receipt. Every outcome is logged.
  virtual void sendRetryReceipt(const kit::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                                bool force_include_identity) = 0;
  // Sends the placeholder-resend request for `info` to the own phone now.
  virtual void immediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) = 0;
  // Cancels the pending delayed request of message `id`, if any (same
  // option gate as the delayed request).
  virtual void cancelDelayedRequestFromPhone(const std::string& id) = 0;
  // Answers the retry receipt `node` (parsed as `receipt`) of a peer device:
  // at once when acks are synchronous, else on a task of the client. `ack`
  // is the stanza's ack step; it is called on every way out.
  virtual void GoHandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt,
                                    std::shared_ptr<const binary::Node> node, RetryAckStep ack) = 0;
};

class Retrier final : public RetryReceipts {
 public:
  // `services`, `settings` (AutomaticMessageRerequestFromPhone,
  // SynchronousAck, the Messenger configuration, UseRetryMessageStore,
  // retrySema and the application's hooks GetMessageForRetry and
  // PreRetryCallback, read at each use), `peers` and `locks` (the Signal
  // locks the send and receive paths share) outlive the Retrier.
  Retrier(core::Services& services, const ClientSettings& settings, RetryPeers& peers, core::SignalLocks& locks)
      : services_(services), settings_(settings), peers_(peers), locks_(locks) {}
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // RetryReceipts.
  void sendRetryReceipt(const kit::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force_include_identity) override;
  void immediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) override;
  void cancelDelayedRequestFromPhone(const std::string& id) override;
  void GoHandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt,
                            std::shared_ptr<const binary::Node> node, RetryAckStep ack) override;

  // Waits 5 seconds on the calling task, then sends the request unless it
  // was cancelled; at most one such wait per message ID. Does nothing unless
  // AutomaticMessageRerequestFromPhone is set and no Messenger configuration is.
  // The wait also ends early when `stop` ends (the client closing).
  void delayedRequestMessageFromPhone(const types::MessageInfo& info, const kit::Context& stop = kit::Background());
  // Cancels every pending delayed request, whatever the options.
  void clearDelayedMessageRequests();

  // The same on the calling task; every outcome is logged.
  void tryHandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                             const RetryAckStep& ack);
  kit::Error handleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // The message a retry receipt asks for; null (and no error) when neither
  // the ring nor the hook has it.
  kit::Result<std::shared_ptr<RecentMessage>> getMessageForRetry(const kit::Context& ctx,
                                                                 const events::Receipt& receipt, const std::string& id);
  // Whether to fetch a new bundle for `device` before resending (and why).
  std::pair<std::string, bool> shouldRecreateSession(const kit::Context& ctx, int64_t retry_count,
                                                     const types::JID& device);
  // Nil when the requester of `receipt` was meant to have `msg`.
  kit::Error CheckRetryRequester(const kit::Context& ctx, const events::Receipt& receipt, const std::string& id,
                                 const RecentMessage& msg);

  // For tests: the counter of message `id` (0 when none), and the number of
  // counters and of pending delayed requests.
  int64_t RetryCounter(const std::string& id);
  size_t RetryCounters();
  size_t PendingPhoneRerequestCount();
  // For tests: the retry requests seen from `device` for message `id`.
  int64_t IncomingRetryRequests(const types::JID& device, const std::string& id);

 private:
  struct Counter {
    int64_t count = 0;
    kit::Time updated;
  };
  // Adds one to the counter of `id` (or starts it after `sender_count`) and
  // returns the new retry number; drops day-old counters on the way.
  int64_t NextRetryNumber(const std::string& id, int64_t sender_count);
  kit::Result<binary::Node> RetryKeys(const kit::Context& ctx, store::Device& device, bool* degraded);

  // ---- The steps of handleRetryReceipt, in their order. None holds a lock
  // when called; each takes only the one its comment names.
  // The retry child of a receipt: the message ID, its time and the retry number.
  struct RetryRequest {
    std::string id;
    int64_t timestamp = 0;
    int64_t count = 0;
  };
  // This resend's own copy of the message asked for (retry.cpp).
  struct Resend;
  // The plaintext of a resend and, for a version-3 message, its franking tag.
  struct ResendPlaintext {
    std::string plaintext;
    std::string franking_tag;
  };
  // The encrypted enc node of a resend; whether it needs the device identity.
  struct ResendEnc {
    binary::Node enc;
    bool include_identity = false;
  };
  // Reads the receipt's retry child.
  static kit::Result<RetryRequest> ReadRetryChild(const binary::Node& node);
  // Looks the message up, checks that the requester was meant to have it and
  // makes this resend's copy (a version-3 consumer message decoded).
  kit::Result<Resend> CopyForResend(const kit::Context& ctx, const events::Receipt& receipt, const std::string& id);
  // Counts the request of the receipt's device (under the counter's lock);
  // false, logged, from the 10th on.
  bool CountIncomingRetry(const events::Receipt& receipt, const std::string& id);
  // Adds the own sender key's distribution in a group (under its sender-key
  // lock) or the device-sent wrapper to an own device.
  void AddResendContext(const kit::Context& ctx, const events::Receipt& receipt, const std::string& id, Resend& resend);
  // Encodes the resend (for the assistant bot: its encryption).
  kit::Result<ResendPlaintext> EncodeResend(const kit::Context& ctx, const events::Receipt& receipt,
                                            const std::string& id, const Resend& resend);
  // The device's address for encryption, the phone number's sessions moved
  // to its LID when one is known.
  types::JID ResendTarget(const kit::Context& ctx, const events::Receipt& receipt, const Resend& resend);
  // The bundle to build a new session from: the receipt's keys, or a
  // fetched one when shouldRecreateSession (under the session-rebuild
  // lock) says so; null: the session.
  kit::Result<std::shared_ptr<const signal_protocol::keys::prekey::Bundle>> ResendBundle(const kit::Context& ctx,
                                                                                         const events::Receipt& receipt,
                                                                                         const binary::Node& node,
                                                                                         int64_t retry_count,
                                                                                         const types::JID& target);
  // Encrypts the plaintext for `target` (the session lock is the peers').
  kit::Result<ResendEnc> EncryptResend(const kit::Context& ctx, const events::Receipt& receipt, const Resend& resend,
                                       const std::string& plaintext,
                                       const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle,
                                       const types::JID& target);
  // The message stanza of the resend around `enc`.
  binary::Node ResendMessage(const events::Receipt& receipt, const binary::Node& node, const RetryRequest& request,
                             const Resend& resend, ResendEnc enc, std::string franking_tag);

  core::Services& services_;
  const ClientSettings& settings_;
  RetryPeers& peers_;
  core::SignalLocks& locks_;

  std::mutex messageRetriesLock_;
  std::unordered_map<std::string, Counter> messageRetries_;  // under messageRetriesLock_
  kit::Time last_retry_prune_;                               // under messageRetriesLock_

  std::shared_mutex pendingPhoneRerequestsLock_;
  std::unordered_map<std::string, kit::CancelFunc> pendingPhoneRerequests_;  // under pendingPhoneRerequestsLock_

  // Incoming retry requests per (requesting device, message ID).
  struct incomingRetryKey {
    types::JID jid;
    std::string messageID;
    friend bool operator==(const incomingRetryKey&, const incomingRetryKey&) = default;
  };
  struct IncomingRetryKeyHash {
    size_t operator()(const incomingRetryKey& k) const {
      return std::hash<types::JID>()(k.jid) ^ (std::hash<std::string>()(k.messageID) << 1);
    }
  };
  std::mutex incomingRetryRequestCounterLock_;
  std::unordered_map<incomingRetryKey, int64_t, IncomingRetryKeyHash>
      incomingRetryRequestCounter_;  // under incomingRetryRequestCounterLock_

  // When the session with a device was last rebuilt for a retry.
  std::mutex sessionRecreateHistoryLock_;
  std::unordered_map<types::JID, kit::Time> sessionRecreateHistory_;  // under sessionRecreateHistoryLock_
};

}  // namespace chatlane::receive
