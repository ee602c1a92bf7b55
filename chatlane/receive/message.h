// The receive component: decryption of incoming payloads (one-to-one Signal
// sessions and group sender keys), the decrypted-event buffer that makes
// decryption idempotent across redeliveries, and message info parsing.
//
// Every session step runs under the lock of its Signal address text in the
// Signal locks' Sessions(), every sender-key step under
// core::SenderKeyLockKey in SenderKeys(), and each decryption runs inside a store transaction
// (taken after the locks): a failed decryption leaves every stored record as
// it was, and a decryption whose transaction fails to commit is not used.
// The payloads of one stanza (and, with the decrypted-event buffer on, of
// the message stanzas queued behind it) share one transaction, with the
// sender key a one-to-one payload distributes and the clearing of the
// buffer entries of messages handled before: with the buffer on, every
// committed step has its plaintext in the buffer until its handlers
// accepted it, so nothing decrypted is lost and nothing is decrypted twice.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: a Receiver may be used from any task; per-record order is
// kept by the keyed locks.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/receive/retry.h"
#include "chatlane/send/sessions.h"
#include "chatlane/types/client_settings.h"
#include "kit/keyed_locks.h"
#include "signal/keys/prekey/bundle.h"

namespace chatlane::queries {
class Presence;
class Users;
}  // namespace chatlane::queries
namespace chatlane::history {
class Syncer;
}  // namespace chatlane::history
namespace chatlane::appstate {
class Sync;
}  // namespace chatlane::appstate

namespace chatlane::receive {

// The other areas' components that the Receiver reads or hands work to:
// the presence (whether receipts go out as active ones, read at each
// receipt), the users (the push and business names a message carries),
// history sync (the own phone's history-sync notifications) and app-state
// sync (its key shares and recovery snapshots). All outlive the Receiver.
struct ReceiverAreas {
  const queries::Presence& presence;
  queries::Users& users;
  history::Syncer& history;
  appstate::Sync& app_state;
};

// A decrypted payload and the key of its decrypted-event buffer entry (32
// zero bytes when the buffer is off, empty for payloads without one).
using NodeRef = std::shared_ptr<const binary::Node>;

// The attributes "id", "to", "recipient" and "participant" of a receipt for
// message `id` of `node`.
binary::AttrMap buildBaseReceipt(const std::string& id, const binary::Node& node);

struct Decrypted {
  std::string Plaintext;
  std::string BufferKey;
};

using DecryptFunc = std::function<kit::Result<std::string>(const kit::Context& ctx)>;

// A decrypted payload that does not decode: its stanza gets the
// "undecodable" ack instead of a receipt.
inline const kit::Error ErrUndecodablePayload = kit::NewError("decrypted payload does not decode");

// The buffer key: SHA-256 of the payload, then per label a zero byte and
// the label, then two zero bytes.
std::string BufferKey(std::string_view payload, std::initializer_list<std::string_view> labels);

// Built with the core's services, the client's settings (read at each use:
// the application may change them while connected), the other areas'
// components it uses (ReceiverAreas), the Signal locks it shares with the
// send area (session steps per Signal address text, sender-key steps per
// "group / sender address"), the session steps it shares with the send
// area (send::Sessions) and the retry steps (the Retrier); all outlive it.
class Receiver {
 public:
  Receiver(core::Services& services, const ClientSettings& settings, ReceiverAreas areas, core::SignalLocks& locks,
           send::Sessions& sessions, RetryReceipts& retries)
      : services_(services),
        settings_(settings),
        areas_(areas),
        locks_(locks),
        sessions_(sessions),
        retries_(retries) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // One payload of a one-to-one session ("pkmsg" or "msg"). The caller
  // holds the session lock of `from`'s Signal address (the stanza path
  // takes the locks of a whole batch at once, before its store
  // transaction). An untrusted identity cleared on the way is reported in
  // *identity_cleared, for the caller to announce once its transaction
  // committed; with no flag given it is announced at once.
  kit::Result<Decrypted> decryptDM(const kit::Context& ctx, const binary::Node& enc, const types::JID& from,
                                   bool is_pre_key, kit::Time server_ts, bool* identity_cleared = nullptr);
  // One sender-key payload ("skmsg") of `from` in `chat`. The caller holds
  // the sender-key lock of (chat, from's address).
  kit::Result<Decrypted> decryptGroupMsg(const kit::Context& ctx, const binary::Node& enc, const types::JID& from,
                                         const types::JID& chat, kit::Time server_ts);
  // Runs `decrypt` inside one store transaction; with the buffer on, stores
  // the plaintext in the same transaction, and answers a payload seen before
  // from the buffer. `alt_labels` (when not empty) name the same payload
  // under the sender's other identity: a message first decrypted from a
  // phone number and delivered again after the sessions moved to its LID
  // (or the other way round) is still answered from the buffer.
  kit::Result<Decrypted> bufferedDecrypt(const kit::Context& ctx, std::string_view payload, kit::Time server_ts,
                                         const DecryptFunc& decrypt, std::initializer_list<std::string_view> labels,
                                         std::initializer_list<std::string_view> alt_labels = {});
  // The text form of `sender`'s other identity (LID or phone number, same
  // device), or empty when none is known.
  std::string AltSenderText(const kit::Context& ctx, const types::JID& sender);

  // Incoming message stanzas (message_handler.cpp).
  void handleEncryptedMessage(const kit::Context& ctx, const NodeRef& node);
  void handleUnencryptedMessage(const kit::Context& ctx, const NodeRef& node);
  void decryptMessages(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info, const NodeRef& node);
  // ErrEventHandlerFailed when an event handler failed. When a protocol
  // part failed (processProtocolParts), no Message event is dispatched and
  // the message counts as handled: success.
  // `sender_key_stored`: the sender-key distribution the message carries was
  // already stored with its decryption. With `receipt` (the stanza's, on
  // the stanza runner in the default ack mode) the Message event's
  // handlers get receipt tickets from it, and it keeps those they took;
  // so do those of the messages a resend carries (processProtocolParts).
  kit::Error handleDecryptedMessage(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                                    std::shared_ptr<WAWebProtobufsE2E::Message> msg, int64_t retry_count,
                                    bool sender_key_stored = false, types::ReceiptHolds* receipt = nullptr);
  // The error of a protocol part's handling (handleProtocolMessage).
  kit::Error processProtocolParts(const kit::Context& ctx, const types::MessageInfo& info,
                                  const WAWebProtobufsE2E::Message& msg, bool sender_key_stored = false,
                                  types::ReceiptHolds* receipt = nullptr);
  void storeMessageSecret(const kit::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                                          const std::string& bytes);
  // The same with the sender-key lock of (chat, sender) held by the caller.
  // A distribution that adds nothing to the stored record (the newest state
  // of its key ID already at its iteration, chain key and signing key) is
  // not written again. True when the record holds the distribution after
  // the call.
  bool ProcessSenderKeyDistributionLocked(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                                          const std::string& bytes);
  // Clears the plaintexts of buffer entries whose messages were handled
  // (queued by the stanzas that handled them), in one store transaction.
  // The next stanza's decryption clears them in its own transaction; this
  // is for when no stanza follows (the stanza runner calls it when its
  // queue is empty), and for a stanza's answer, which leaves only after
  // the clears of its payloads: it returns once every clear queued before
  // the call is committed, or the error of the transaction that was to
  // commit them (logged; the clears stay queued for the next one).
  kit::Error FlushBufferedClears(const kit::Context& ctx);
  // ErrEventHandlerFailed when a handler of an event that a part produced
  // (a resent message, an app-state recovery) failed.
  kit::Error handleProtocolMessage(const kit::Context& ctx, const types::MessageInfo& info,
                                   const WAWebProtobufsE2E::Message& msg, types::ReceiptHolds* receipt = nullptr);
  // ErrEventHandlerFailed when a handler of a resent message failed (every
  // message is dispatched still). With `receipt` (the carrying stanza's)
  // their handlers get receipt tickets from it, as the carrying message's do.
  kit::Error handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response,
                                             types::ReceiptHolds* receipt = nullptr);
  // Stores the phone-number/LID pairs of a migration sync payload, and the
  // migration time when none is stored yet.
  void storeLIDSyncMessage(const kit::Context& ctx, const std::string& payload);
  kit::Error SendProtocolMessageReceipt(const kit::Context& ctx, const std::string& id, const std::string& type);
  // The same on the pool; a failure is only logged.
  void SendProtocolReceiptLater(const kit::Context& ctx, const std::string& id, const std::string& type);
  // The own phone's hand-offs to the other areas. A history-sync
  // notification (its encoded HistorySyncNotification) is queued for the
  // history loop unless the application downloads history itself; a key
  // share (an encoded AppStateSyncKeyShare) is stored and the collections
  // fetched on a task of its own; a fatal-recovery snapshot is applied,
  // ErrEventHandlerFailed when a handler of an event it produced failed.
  void QueueHistorySync(const kit::Context& ctx, const std::string& notification);
  void HandOverAppStateKeyShare(const kit::Context& ctx, const std::string& share);
  kit::Error HandOverAppStateRecovery(const kit::Context& ctx,
                                      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);

  // Stored web messages and newsletter plaintexts (webmessage.cpp).
  // The Message event of a stored message, not dispatched; `chat` may be
  // empty (the key's remote JID is used then).
  kit::Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const types::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& web_msg);
  // ErrEventHandlerFailed when an event handler failed.
  kit::Error handlePlaintextMessage(const kit::Context& ctx, const types::MessageInfo& info, const binary::Node& node);

  // Call stanzas (call.cpp).
  void handleCallEvent(const kit::Context& ctx, const NodeRef& node);

  // Receipts and acks (receipt.cpp).
  void handleReceipt(const kit::Context& ctx, const NodeRef& node);
  kit::Result<std::pair<events::Receipt, std::vector<binary::Node>>> parseReceipt(const binary::Node& node);
  // ErrEventHandlerFailed when a handler of one of the receipts failed
  // (every receipt is dispatched still).
  kit::Error handleGroupedReceipt(events::Receipt receipt, const binary::Node& participants);
  // The ack step of one stanza: call once after handling, with the
  // handling's error; with SynchronousAck an error withholds the ack.
  using AckStep = std::function<void(const kit::Error& failure)>;
  AckStep maybeDeferredAck(const kit::Context& ctx, const NodeRef& node);
  // With a `key`, the step runs after earlier steps of the same key.
  void backgroundIfAsyncAck(std::function<void()> step, std::string key = std::string());
  void sendAck(const kit::Context& ctx, const binary::Node& node, unsigned code);
  void sendMessageReceipt(const kit::Context& ctx, const types::MessageInfo& info, const binary::Node& node);

  // Message info (message_info.cpp).
  kit::Result<std::shared_ptr<types::MessageInfo>> parseMessageInfo(const binary::Node& node);
  kit::Result<types::MsgBotInfo> parseMsgBotInfo(const binary::Node& node);
  kit::Result<types::MsgMetaInfo> parseMsgMetaInfo(const binary::Node& node);
  void StoreLIDPNMapping(const kit::Context& ctx, const types::JID& first, const types::JID& second);

  // The answer of a stanza whose payload `enc` failed to decrypt, and its
  // UndecryptableMessage event. With `holds` (the receipt tickets the
  // handlers of the stanza's earlier payloads took) the answer waits for
  // them (AnswerAfterHolds)
  // and for the commit of the clears of `handled_keys`; without, the caller
  // has committed the earlier payloads' clears. Tests also call it alone.
  void FailDecryption(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info, const NodeRef& node,
                      const binary::Node& enc, const std::string& enc_type, bool handled_dm, const kit::Error& err,
                      types::ReceiptHolds holds = {}, std::vector<std::string> handled_keys = {});

 private:
  // A newsletter stanza: its plaintext, between the ack step and its call.
  void HandleNewsletterPlaintext(const kit::Context& ctx, const types::MessageInfo& info, const NodeRef& node);
  // Runs `answer` (the stanza's receipt or ack) on the chat's receipt key
  // once every ticket taken was released with success, then queues the
  // clearing of `keys`; a ticket that fails, or `ctx` ending first,
  // withholds the answer as a failed handler does.
  void AnswerAfterHolds(const kit::Context& ctx, const types::MessageInfo& info, types::ReceiptHolds holds,
                        std::vector<std::string> keys, std::function<void()> answer);
  // Queues the clearing of a handled payload's buffer entry; starts the
  // 12-hourly cleanup of old entries when it is due.
  void ClearBufferedPlaintext(const kit::Context& ctx, const std::string& key, const std::string& id);
  // One enc child of a stanza on its way through decryption.
  struct Payload {
    enum Kind { kSkip, kUnhandled, kDM, kGroup, kBot };
    const binary::Node* child = nullptr;
    Kind kind = kSkip;
    std::string enc_type;
    bool decrypted = false;
    kit::Result<Decrypted> result = kit::NewError("not decrypted");
    // A version-2 one-to-one payload of a group message, decoded for the
    // sender key it distributes, and whether that key is stored.
    std::shared_ptr<WAWebProtobufsE2E::Message> message;
    bool sender_key_stored = false;
  };
  // One message stanza between its info and its handling.
  struct StanzaWork {
    std::shared_ptr<types::MessageInfo> info;
    NodeRef node;
    // The identity its Signal sessions are kept under.
    types::JID sender;
    std::vector<Payload> payloads;
  };
  // The payloads [first, last) of one stanza.
  struct DecryptRange {
    StanzaWork* work;
    size_t first, last;
  };
  // Most stanzas decrypted in one transaction.
  static constexpr size_t kMaxBatch = 32;
  // Parses the info of a message stanza (ack 487 when it fails: null) and
  // starts what the info alone asks for (StartInfoWork).
  std::shared_ptr<types::MessageInfo> TakeMessageInfo(const kit::Context& ctx, const NodeRef& node);
  // Stores the phone-number/LID pair the info names and starts the name
  // updates it asks for.
  void StartInfoWork(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info);
  // Whether a queued stanza with `info` may be decrypted with `batch`. Not
  // when taking it would change how an earlier stanza of the batch finds
  // its sessions: when its info names a phone-number/LID pair not stored
  // yet, when its phone number's sessions would be moved to the LID first,
  // or when its sender is in the batch under another encryption address.
  // Such a stanza waits for its own turn.
  bool JoinsBatch(const kit::Context& ctx, const types::MessageInfo& info, const std::vector<StanzaWork>& batch);
  // A queued stanza that may join a batch: an encrypted message that is
  // not a newsletter's (JoinsBatch decides after its info is parsed).
  // Cheap: it reads the stanza where it waits.
  bool batchable(const binary::Node& node);
  // Appends the stanza's work, or handles it at once (an unavailable
  // payload) and returns false.
  bool PrepareDecrypt(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info, const NodeRef& node,
                      std::vector<StanzaWork>& out);
  // Hands the decrypted payloads over in order and answers the stanza.
  void FinishDecrypt(const kit::Context& ctx, StanzaWork& w);
  // ---- The steps of FinishDecrypt; none is called with a lock held.
  // What FinishDecrypt carries from payload to payload. The receipt tickets
  // the Message handlers took (types/receipt_ticket.h), and the buffer
  // entries to clear once the handlers accepted the messages: while tickets
  // are out, whatever answers the stanza (receipt, ack or retry receipt)
  // waits for them.
  struct StanzaAnswer {
    types::ReceiptHolds holds;
    std::vector<std::string> handled_keys;
    // The decrypted-event buffer is on (read once per stanza).
    bool buffered = false;
    // A one-to-one payload came up; the last payload handed over did not decode.
    bool handled_dm = false;
    bool undecodable = false;
  };
  // Decrypts payload `i` when its turn comes and hands it over; true when
  // that ended the stanza (answered, or left for a redelivery).
  bool HandOverPayload(const kit::Context& ctx, StanzaWork& w, size_t i, StanzaAnswer& answer);
  // How a decrypted payload's hand-over ended: handled (its buffer entry
  // to clear), skipped (it did not decode), or a handler failed.
  enum class HandOver { kHandled, kSkipped, kHandlerFailed };
  // Hands decrypted payload `p` of `w` to the handlers of its version.
  HandOver HandToHandlers(const kit::Context& ctx, StanzaWork& w, Payload& p, StanzaAnswer& answer);
  // Answers the stanza once every payload was handed over.
  void AnswerHandedOver(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer);
  // Answers a stanza a fault aborted: the handled payloads' clears first.
  void AnswerFault(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer, const std::string& what,
                   const std::string& where);
  // The guard's answer to a fault that aborted the stanza: logged, a plain
  // ack (after the holds), no event.
  void GuardAnswer(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer, const std::string& what,
                   const std::string& where);
  // Queues the clears of the handled payloads (pending_clear_mu_, briefly).
  void ClearHandled(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer);
  // For an answer that leaves without waiting (a failure's, with no
  // holds): the handled payloads' clears are committed first; false when
  // they could not be before `ctx` ended, and then nothing answers.
  bool CommitHandled(const kit::Context& ctx, StanzaWork& w, StanzaAnswer& answer);
  // Decrypts the ranges (under their Signal locks, taken first) in one
  // store transaction that also clears the queued buffer entries, and
  // stores the sender-key distribution a one-to-one payload carries for
  // its group. A stanza stops at its first payload that fails; what came
  // before it is committed.
  void DecryptRanges(const kit::Context& ctx, std::vector<DecryptRange>& ranges);
  // ---- The steps of DecryptRanges.
  // The Signal lock keys of some ranges: the session locks and the
  // sender-key locks, each sorted and without repeats.
  struct RangeLockKeys {
    std::vector<std::string> sessions, sender_keys;
  };
  // The locks held while the ranges are decrypted (released sender keys first).
  struct RangeLocks {
    std::optional<kit::KeyedLocks::Guard> sessions, sender_keys;
  };
  static RangeLockKeys LockKeysOf(const std::vector<DecryptRange>& ranges);
  // Takes the ranges' session locks, then their sender-key locks; when one
  // set cannot be had, every range fails (FailFirst) and none is held.
  std::optional<RangeLocks> LockRanges(const kit::Context& ctx, const std::vector<DecryptRange>& ranges);
  // Fails the range with its first payload to decrypt.
  static void FailFirst(const DecryptRange& r, const kit::Error& err);
  // Decrypts the payloads of `r` inside `tx` up to the first that fails,
  // with the sender key a one-to-one payload distributes; the caller holds
  // the range's Signal locks. The devices whose untrusted identity was
  // cleared are added to `identity_cleared`.
  void DecryptRangeInTx(const kit::Context& tx, DecryptRange& r, std::vector<types::JID>& identity_cleared);
  // After a transaction that did not commit: the ranges' results are
  // dropped and each range fails with `err`.
  static void FailUncommitted(std::vector<DecryptRange>& ranges, const kit::Error& err);
  // After a stanza: leaves the queued clears to the next stanza's
  // transaction when the stanza runner's queue is at hand, else clears
  // them now.
  void ScheduleBufferedClears(const kit::Context& ctx, bool from_runner = true);
  // Applies the queued clears inside `tx`; returns what it cleared. A clear
  // that fails is queued again at once and `*all_done` is set false. When
  // `tx` is not committed (an error, or an exception through it), the
  // caller puts what it returned back with RequeueBufferedClears.
  std::vector<std::pair<std::string, std::string>> ApplyBufferedClears(const kit::Context& tx, bool* all_done);
  // Puts clears that were not committed back at the head of the queue.
  void RequeueBufferedClears(const std::vector<std::pair<std::string, std::string>>& clears);
  void LogBufferedClears(const std::vector<std::pair<std::string, std::string>>& cleared);
  kit::Result<Decrypted> DecryptBot(const kit::Context& ctx, const types::MessageInfo& info, const binary::Node& enc);
  // Version-3 payloads: ErrEventHandlerFailed when a handler failed, an
  // ErrUndecodablePayload when the payload did not decode (logged).
  kit::Error handleDecryptedArmadillo(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                                      const std::string& plaintext, int64_t retry_count);

  // ErrEventHandlerFailed when an event handler failed.
  kit::Error dispatchEvent(const events::Event& evt) { return services_.DispatchEvent(evt); }
  // Short work (acks, receipts, event dispatches) on the core's pool;
  // keyed work runs after the earlier work of its key (one at a time, in
  // order) and must not wait for later work of that key.
  void GoShort(std::function<void()> task) { services_.GoShort("receive", std::move(task)); }
  void GoKeyed(std::string key, std::function<void()> task) {
    services_.GoShort("receive", std::move(task), std::move(key));
  }

  core::Services& services_;
  const ClientSettings& settings_;
  ReceiverAreas areas_;
  core::SignalLocks& locks_;
  send::Sessions& sessions_;
  RetryReceipts& retries_;
  // When the last cleanup of old buffered hashes started.
  std::mutex buffer_clear_mu_;
  kit::Time lastDecryptedBufferClear_;
  // Buffer entries (key, message ID) whose messages were handled and whose
  // plaintext is still to be cleared. A delivery before the clear finds
  // the plaintext and hands the message over once more without a second
  // decryption (the application's duplicate check takes it from there).
  // The same
  // ciphertext twice in one batch is such a delivery: both copies are
  // decrypted in the batch's transaction, before the first is handled and
  // its clear queued, so the second copy reaches the handlers a second time
  // (one stanza at a time, its transaction would clear the entry first and
  // it would be ignored as already processed).
  //
  // A stanza's receipt or ack leaves after the clears of its handled
  // payloads are committed, so a crash after the answer leaves no plaintext
  // of a message the service saw answered (the plaintexts a crash leaves
  // are those of stanzas the service delivers again). `clear_commit_mu_` is
  // held by whoever takes the queued clears, until their transaction ended
  // and what it did not commit is queued again; the decryption takes them
  // only when the lock is free. Clears whose stanza's answer waits for
  // receipt tickets wait in `held_clears_` and join the queue once all their
  // tickets succeeded, so the answers of the messages one write released
  // share one transaction.
  std::mutex clear_commit_mu_;
  std::mutex pending_clear_mu_;
  std::vector<std::pair<std::string, std::string>> pending_clears_;
  struct HeldClears {
    types::ReceiptHolds holds;
    std::vector<std::string> keys;
    std::string id;
  };
  std::vector<std::shared_ptr<HeldClears>> held_clears_;
  // Clears queued so far, how many of them the last transaction to take
  // the queue had seen queued, and how many are settled: the first
  // `settled_clears_` clears queued are committed (a transaction that
  // failed, or in which a clear failed, settles nothing and leaves its
  // clears queued). A receipt that waits for its clears waits on
  // `clear_settled_` (pending_clear_mu_), which is also notified after a
  // failed transaction.
  uint64_t queued_clears_ = 0, taken_clears_ = 0, settled_clears_ = 0;
  std::condition_variable clear_settled_;
  // After a transaction that took the queue (clear_commit_mu_ held): with
  // `committed`, the clears it took are settled; the waiters are woken
  // either way.
  void SettleBufferedClears(bool committed);
  // Returns true once the first `up_to` clears queued are committed, false
  // when `ctx` ended first (the caller then sends no answer: the service
  // delivers the stanza again and the buffer answers it). The stanza
  // runner's next transaction or its idle flush commits them; when it has
  // not after kClearWait (it may be in a later stanza's handlers), this
  // call commits them itself, and after a failed commit tries again
  // kClearWait later. With `now` (on the stanza runner, which would not
  // commit them meanwhile) it commits them at once.
  bool WaitBufferedClears(const kit::Context& ctx, uint64_t up_to, bool now = false);
  // Takes the held clears whose tickets were all released out of
  // `held_clears_`: the (key, message ID) pairs of those whose tickets all
  // succeeded. With
  // `drop`, only removes that entry (its answer gave up waiting).
  std::vector<std::pair<std::string, std::string>> TakeReleasedClears(const HeldClears* drop = nullptr);
};

}  // namespace chatlane::receive
