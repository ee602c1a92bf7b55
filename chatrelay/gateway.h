// Gateway: the one object of chatrelay that holds the WhatsApp link.
//
// It owns the session store (session.db), the current chat client (behind
// the LinkClient seam), the State of "state.json" and the in-memory tables
// of the gateway: pairing and QR status, the last user-facing error, the
// message-debug ring, running typing loops. The HTTP handler calls its
// public operations; the client calls onEvent.
//
// Thread safety: every public operation may be called from any thread at
// once. Each part of the gateway has its own lock, held only for in-memory
// work (a read of the client's account fields included), never across a
// network call, a file write or a wait on the client:
//
//   linkMu_    the link: the client pointer, the pairing and QR code, the
//              last error, the link generation
//   stateMu_   the State of "state.json" (allowed groups, inbox), the
//              inbox items whose reply is under way, and the intake's
//              tables (seen and ignored message IDs, pending approvals)
//   writeMu_   serialises writes of "state.json" (and of "seen.list",
//              which each write records in first); always taken before
//              stateMu_ (a write copies the state after taking it, so the
//              last write holds the newest state); callers queued on it
//              share the next write (persist)
//   groupsMu_  the joined groups of the last successful Groups
//   typingMu_  the running typing loops
//   debugMu_   the message-debug ring
//   reactMu_   the reactions waiting for the reaction task
//   heldMu_    the message receipts waiting for the state writer
//
// No two of these locks are held at once, except writeMu_ then stateMu_.
// Disconnect resets the parts one after the other, each under its own
// lock: a reader may see some parts reset before others, which is what it
// would see a moment later anyway; `disconnectMu_` keeps two unlinks from
// interleaving. Background work (the connect at start-up and its retries,
// the QR loop, group refreshes, the unlink after a LoggedOut) runs on tasks
// of the Gateway's TaskGroup, joined by Close. Two of them drain a queue
// and end when it is empty, started again by the next item: the reaction
// task (the "👀" reactions, one at a time, in intake order) and the state
// writer (one write of "state.json" for every message receipt held for it,
// which it then releases: success lets the receipts leave, failure
// withholds them).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chatlane/receive/receipt_hold.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/events/events.h"
#include "chatrelay/gateway_ids.h"
#include "chatrelay/link.h"
#include "chatrelay/seen_list.h"
#include "chatrelay/state.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/semaphore.h"
#include "kit/task_group.h"

namespace chatrelay {

// The operation needs a linked client.
inline const kit::Error errNotConnected = kit::NewError("whatsapp não está conectado");
// The inbox has no item with the given ID.
inline const kit::Error errNotInInbox = kit::NewError("mensagem não encontrada na caixa de entrada");
// A media send's deadline passed while it waited for its place.
inline const kit::Error errMediaBusy =
    kit::NewError("muitos envios de arquivo ao mesmo tempo; tente novamente mais tarde");

// The most media sends (upload and message) under way at once. Each holds
// its request's text (4/3 of its file), which then holds the file and the
// encrypted file in turn, so the rest wait for a place.
inline constexpr size_t kMaxMediaSends = 2;

// The longest incoming message ID the intake takes in: the longest that
// every inbox route can carry in its path (intake.cpp). A message with a
// longer ID is left out, and its receipt sent.
extern const size_t kMaxIncomingID;

struct Status {
  bool Linked = false;
  bool Connected = false;
  bool Pairing = false;
  std::string QR;
  std::string JID;
  std::string Name;
  std::string Error;
};
ojson StatusJSON(const Status& s);

struct Group {
  std::string ID;
  std::string Name;
  bool Allowed = false;
  int64_t Participants = 0;
};
ojson GroupJSON(const Group& g);

// One quick-reply button.
struct Button {
  std::string ID;
  std::string Label;
};

// The debug record of one incoming message event.
struct MessageDebug {
  std::string At;
  std::string Chat;
  std::string Sender;
  std::string SenderAlt;
  std::string RecipientAlt;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string Edit;
  std::string Type;
  int64_t TextLen = 0;
  bool Quoted = false;
  bool Enqueued = false;
};
ojson MessageDebugJSON(const MessageDebug& d);

// An approval request awaiting its answer; in memory only.
struct PendingApproval {
  std::string ID;
  std::string ChatID;      // the chat the request went to
  std::string ApproverID;  // who may answer; empty for anyone
  kit::Time ExpiresAt;
};

// One media send's place among the kMaxMediaSends and its deadline, which
// covers the wait for the place, the upload and the message. The place is
// given back when the object goes.
class MediaSend {
 public:
  ~MediaSend();
  MediaSend(const MediaSend&) = delete;
  MediaSend& operator=(const MediaSend&) = delete;
  const kit::Context& context() const { return ctx_; }

 private:
  friend class Gateway;
  MediaSend(kit::Context ctx, kit::CancelFunc cancel, std::shared_ptr<kit::WeightedSemaphore> places)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), places_(std::move(places)) {}
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::shared_ptr<kit::WeightedSemaphore> places_;
};

struct GatewayOptions {
  std::string data_dir;
  std::shared_ptr<kit::Clock> clock = kit::RealClock();
  // Builds each client; ChatClientMaker(client_settings) when null.
  ClientMaker make_client;
  ClientSettings client_settings;
  // Called by Disconnect right before it waits for a Disconnect under way;
  // lets tests line two calls up. Null in the program.
  std::function<void()> before_disconnect_wait;
  // Called at the start of each write of "state.json", with the writing
  // lock held; lets tests hold a write while others queue. Null in the
  // program.
  std::function<void()> before_state_write;
  // Called by the intake of a message once its checks outside the inbox
  // are done, right before it takes the inbox's lock to take the message
  // in; lets tests hold a message there while an unlink runs. Null in the
  // program.
  std::function<void()> before_intake_commit;
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  static kit::Result<std::shared_ptr<Gateway>> NewGateway(GatewayOptions options);
  ~Gateway();

  // Ends the gateway once; a concurrent second caller waits for the first.
  void Close();

  Status GetStatus();
  kit::Result<Status> Pair();
  kit::Error Disconnect();

  kit::Result<std::vector<Group>> Groups();
  kit::Result<std::vector<Group>> Chats();
  kit::Error SetAllowedGroups(const std::vector<std::string>& groups);
  std::vector<InboxItem> Claim();
  void Release(const std::string& id);
  kit::Error Reply(const std::string& id, const std::string& text);

  // Outgoing messages (text, buttons, documents, approvals).
  kit::Error Send(const std::string& chat_id, const std::string& text);
  kit::Result<std::string> SendButtons(const std::string& chat_id, const std::string& text,
                                       const std::vector<Button>& buttons, bool allow_direct);
  // Waits for a place among the media sends, within the send's deadline;
  // errMediaBusy when the deadline passes first. The HTTP route takes its
  // place before it reads the request's body.
  kit::Result<std::unique_ptr<MediaSend>> BeginMediaSend();
  // Sends a document on the place `send` holds; the bytes are taken over
  // (encrypted in their own buffer).
  kit::Result<std::string> SendMedia(const MediaSend& send, const std::string& chat_id, const std::string& file_name,
                                     const std::string& mime_type, const std::string& caption, std::string data);
  // The same, waiting for a place first.
  kit::Result<std::string> SendMedia(const std::string& chat_id, const std::string& file_name,
                                     const std::string& mime_type, const std::string& caption, std::string data);
  kit::Result<std::string> SendApproval(const std::string& id, const std::string& chat_id, const std::string& title,
                                        const std::string& body, const std::string& approve_label,
                                        const std::string& deny_label, const std::string& approver_id);

  std::vector<MessageDebug> MessageEvents();

  kit::Error SendReply(const std::string& text, const InboxItem& item);

  // The handler registered on every client, made while the inbox was in
  // `epoch`; false when a message taken into the inbox could not be
  // written to "state.json".
  bool onEvent(const chatlane::events::Event& event, uint64_t epoch);

  // Test views.
  State StateCopy();
  uint64_t StateWrites();
  // Calls of persist so far (each takes one ticket).
  uint64_t PersistCalls();
  std::shared_ptr<LinkClient> CurrentClient();

 private:
  explicit Gateway(GatewayOptions options);

  kit::Error newClient();
  // Reads the link's fields under `lk` (holding linkMu_), releases it and
  // asks the client.
  Status buildStatus(std::unique_lock<std::mutex>& lk);
  // Connects a linked client at start-up; after a failure tries again, with
  // the client's reconnect delays, while it stays the gateway's linked,
  // unconnected client.
  static void connectLinked(const std::weak_ptr<Gateway>& weak, const std::shared_ptr<LinkClient>& client,
                            const kit::Context& ctx);
  void setPairError(const kit::Error& err);
  void setError(const kit::Error& err);
  void qrLoop(const std::shared_ptr<kit::Chan<QRChannelItem>>& ch);
  // Writes "state.json" with every change made before the call; a failure
  // is logged and returned. Concurrent callers share writes (group
  // commit): a caller whose change was in the state that another caller
  // wrote while it waited returns that write's success without writing
  // again; after a failed write each caller writes for itself.
  kit::Error persist();
  // Hands the receipt of a message taken in to the state writer: it leaves
  // once a write of "state.json" that holds the message succeeded (withheld
  // when the write fails), while the client's stanza runner goes on.
  void holdUntilWritten(std::shared_ptr<chatlane::receive::ReceiptHold> hold);
  // The state writer: one write for all receipts waiting when it starts.
  void writeHeld();
  // Withholds the receipts still waiting (Done(false)); for a close.
  void releaseHeld();
  void startTyping(const std::string& chat_id);
  void stopTyping(const std::string& chat_id);
  // Stops every running typing loop.
  void stopAllTyping();
  void sendAvailable();
  // Sends the "👀" reaction to `item` unless `deadline` passed first.
  void reactReceipt(const InboxItem& item, kit::Time deadline);
  // Queues the reaction to an item taken in; one task sends the queued
  // reactions in order (the client sends one message at a time anyway),
  // each within the deadline it got here.
  void queueReaction(InboxItem item);
  void sendReactions();

  // The intake of incoming messages (intake.cpp).
  // True (and a line logged) when the message's ID is longer than
  // kMaxIncomingID.
  bool refuseLongID(const chatlane::events::Message& event);
  // Each takes a message of a client made in inbox epoch `epoch`: once an
  // unlink has emptied the inbox, nothing of an older epoch is taken in.
  bool handleInteraction(const chatlane::events::Message& event, uint64_t epoch);
  bool handleButtonValue(const chatlane::events::Message& event, std::string id, std::string label, uint64_t epoch);
  void handleApprovalButton(const chatlane::events::Message& event, const std::string& id, const std::string& label,
                            uint64_t epoch);
  void enqueueButtonLabel(const chatlane::events::Message& event, const std::string& label, const std::string& id,
                          uint64_t epoch);
  bool enqueueMessage(const chatlane::events::Message* event, uint64_t epoch);
  // Drops expired seen and ignored IDs and pending approvals (stateMu_ held).
  void pruneLocked(kit::Time now);
  std::string groupName(const std::string& jid);
  // The linked client and its own addresses (agent and device dropped);
  // no client when there is none or it is not linked.
  struct Own {
    std::shared_ptr<LinkClient> client;
    chatlane::types::JID jid, lid;
  };
  Own ownAddresses();
  // Sends `message` to `to` under a deadline of `timeout` and marks its ID
  // in `ignored_`.
  kit::Result<std::string> sendMessage(const std::shared_ptr<LinkClient>& client, const kit::Context& ctx,
                                       const chatlane::types::JID& to, const WAWebProtobufsE2E::Message& message);
  bool allowedGroup(const chatlane::types::JID& jid);
  std::optional<uint64_t> recordMessageDebug(const chatlane::events::Message* event);
  void markMessageDebug(std::optional<uint64_t> handle, bool enqueued);
  // Starts a task of the gateway; nothing after Close.
  void goTask(std::string name, std::function<void()> fn);

  const std::string dataDir_;
  const std::shared_ptr<kit::Clock> clock_;
  const ClientMaker makeClient_;
  const std::function<void()> beforeDisconnectWait_;
  const std::function<void()> beforeStateWrite_;
  const std::function<void()> beforeIntakeCommit_;
  std::shared_ptr<chatlane::sqlstore::Container> container_;
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::unique_ptr<kit::TaskGroup> tasks_;

  // Serialises unlinking, so two concurrent Disconnects cannot both act.
  std::mutex disconnectMu_;

  std::mutex linkMu_;
  std::shared_ptr<LinkClient> client_;
  bool pairing_ = false;
  std::string qr_;
  kit::Time qrUntil_;
  std::string lastErr_;
  uint64_t linkGeneration_ = 0;  // bumped by each Disconnect

  std::mutex writeMu_;
  std::mutex stateMu_;
  State state_;
  // Inbox items whose reply is being sent right now.
  std::set<std::string> replying_;
  // The number of unlinks that emptied the inbox.
  uint64_t inboxEpoch_ = 0;
  ExpiringIDs seen_;     // message IDs taken or refused, each for a day
  ExpiringIDs ignored_;  // IDs of messages sent, while their echo may come
  std::map<std::string, PendingApproval> approvals_;
  // IDs of the items added to the inbox since the last write copied it: an
  // item that leaves again before any write is recorded in "seen.list" too.
  std::vector<std::string> takenSince_;
  // A write of "state.json" failed since the last successful one; the
  // first failure of such a run is logged, the others are not.
  bool unsaved_ = false;
  // Tickets of persist: each call takes the next one after its change
  // (stateMu_); the newest ticket whose state is on disk (writeMu_).
  uint64_t persistTicket_ = 0;
  uint64_t durableTicket_ = 0;
  // Writes of "state.json" made (writeMu_); a test view.
  uint64_t stateWrites_ = 0;
  // The IDs of items that left the inbox (writeMu_), and the inbox's IDs
  // as the last write copied them.
  SeenList seenList_;
  std::vector<std::string> lastCopied_;
  // The inbox items' records as the last write made them (writeMu_).
  StateEncoder encoder_;

  // The "👀" reactions to items taken in, each with the time it must be
  // sent by, and whether the reaction task is draining them (reactMu_).
  std::mutex reactMu_;
  std::deque<std::pair<InboxItem, kit::Time>> reactions_;
  bool reactWorker_ = false;

  // Receipts of messages waiting for the write of the state that holds
  // them, and whether a writer task is draining them (heldMu_). Close
  // withholds those left once the tasks have ended, so that the client's
  // receipt work waiting on them ends too.
  std::mutex heldMu_;
  std::vector<std::shared_ptr<chatlane::receive::ReceiptHold>> held_;
  bool heldWriter_ = false;

  // The places of the media sends under way: one value queued per send.
  const std::shared_ptr<kit::WeightedSemaphore> mediaPlaces_ = std::make_shared<kit::WeightedSemaphore>(kMaxMediaSends);

  std::mutex groupsMu_;
  std::vector<LinkedGroup> groups_;

  std::mutex typingMu_;
  struct TypingLoop {
    uint64_t seq;  // tells a later loop of the same chat from this one
    kit::CancelFunc cancel;
  };
  std::map<std::string, TypingLoop> presence_;
  uint64_t nextTypingSeq_ = 0;

  std::mutex debugMu_;
  struct DebugSlot {
    uint64_t seq;
    MessageDebug record;
  };
  std::deque<DebugSlot> events_;
  uint64_t nextDebugSeq_ = 0;

  std::once_flag stopOnce_;
};

// Text helpers shared with the intake.
std::string TrimSpace(std::string_view s);
// The first at most `n` bytes of `s`, ending on a UTF-8 character boundary
// (a character that would be split is left out whole).
std::string CutUTF8(std::string_view s, size_t n);
// The last at most `n` bytes of `s`, beginning on a character boundary.
std::string CutUTF8Tail(std::string_view s, size_t n);
// True when `jid` (agent and device dropped) is the account's own, given by
// its phone-number JID or its LID.
bool isOwnJID(const chatlane::types::JID& jid, const chatlane::types::JID& account, const chatlane::types::JID& lid);
// The text of a message: its conversation text or, when that is blank, its
// extended text; white space trimmed.
std::string messageContent(const WAWebProtobufsE2E::Message* message);

}  // namespace chatrelay
