// Gateway: the one object of chatrelay that holds the WhatsApp link.
//
// It owns the session store (session.db), the root context and the task
// group of the gateway's background work, and composes the owners of the
// rest, each with its own file and lock:
//
//   Link          gateway_link.h   the current client, pairing and QR code,
//                                  the last error, the link generation
//   Inbox         inbox.h          the State of "state.json", the intake's
//                                  tables and the state writer with its held
//                                  receipts
//   JoinedGroups  joined_groups.h  the joined groups of the last Groups
//   Presence      presence.h       typing loops, "available", reactions
//   Sender        sending.h        the outgoing messages and media places
//   DebugRing     debug_ring.h     the message-debug ring
//   Intake        intake.h         incoming messages into the inbox (no
//                                  state of its own)
//
// The HTTP handler calls the Gateway's public operations, which delegate to
// the owners; the client calls onEvent.
//
// Thread safety: every public operation may be called from any thread at
// once. The Gateway's own lock, `disconnect_mu_`, serialises unlinks, the
// start of a pairing (with the renewal of a stale client before it) and
// Close's taking of the client. It is held across a whole Disconnect: the
// client's Logout (under kNetworkDeadline) and DeleteDevice, the owners'
// resets, the write of "state.json" and the making of the next client, in
// the inbox epoch that the reset began (no other unlink can move the epoch
// on meanwhile). A pairing's QR channel and connect run after it is
// released; the pairing then checks, under it again, that no unlink or
// Close came in between, and otherwise disconnects its client. It is the
// first lock of the gateway's order; the
// owners' locks are taken after it, one at a time, except that the Inbox
// takes its writing lock before its state lock. No owner holds its lock
// across a call to another owner or a network call. Three hold one across
// other work: the Inbox's writing lock is held across each write of
// "state.json" and "seen.list"; the Inbox's state lock across the intake's
// comparison of an approval answer's addresses; the Link's lock across the
// client's AccountJID in StartPairing (the check and the change) and Stale
// (the client, its epoch and the pairing flag read together). An unlink
// resets the owners one after the other: a reader may see some parts reset
// before others, which is what it would see a moment later anyway; the
// Inbox's epoch makes sure that nothing the old link delivers is taken into
// the emptied inbox.
// Background work (the connect at start-up and its retries, the QR loop,
// group refreshes, the unlink after a LoggedOut, the owners' typing loops,
// reaction task and state writer) runs on tasks of the Gateway's TaskGroup,
// joined by Close before the owners go. A task holds the Gateway while it
// works: by its weak reference, or (the reaction task and the state writer)
// by an alias of it to the owner the task works for. A task that finds the
// Gateway gone does nothing; a typing loop holds only its context and the
// client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/events/events.h"
#include "chatrelay/debug_ring.h"
#include "chatrelay/gateway_link.h"
#include "chatrelay/inbox.h"
#include "chatrelay/intake.h"
#include "chatrelay/joined_groups.h"
#include "chatrelay/link.h"
#include "chatrelay/message_text.h"
#include "chatrelay/presence.h"
#include "chatrelay/sending.h"
#include "chatrelay/state.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/executor.h"
#include "kit/mutex.h"
#include "kit/task_group.h"

namespace chatrelay {

OrderedJson StatusJSON(const Status& s);
OrderedJson GroupJSON(const Group& g);
OrderedJson MessageDebugJSON(const MessageDebug& d);

struct GatewayOptions {
  std::string data_dir;
  std::shared_ptr<kit::Clock> clock = kit::RealClock();
  // Builds each client; ChatClientMaker(client_settings) when null.
  ClientMaker make_client;
  ClientSettings client_settings;
  // Called by Disconnect right before it waits for a Disconnect under way;
  // lets tests line two calls up. Null in the program.
  std::function<void()> before_disconnect_wait;
  // Called by Close right before it waits for an unlink, or a renewal
  // before a pairing, under way; lets tests line a Close up behind one.
  // Null in the program.
  std::function<void()> before_close_wait;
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
  void Close() EXCLUDES(disconnect_mu_);

  Status GetStatus();
  kit::Result<Status> Pair() EXCLUDES(disconnect_mu_);
  kit::Error Disconnect() EXCLUDES(disconnect_mu_);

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
  // ErrMediaBusy when the deadline passes first. The HTTP route takes its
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
  // `epoch`; false when a write of "state.json" that the message's receipt
  // waits for failed. A message's `receipt` goes to the intake (link.h).
  bool onEvent(const chatlane::events::Event& event, uint64_t epoch, chatlane::types::ReceiptTicket& receipt);

  // Test views.
  State StateCopy();
  uint64_t StateWrites();
  // Calls of persist so far (each takes one ticket).
  uint64_t PersistCalls();
  std::shared_ptr<LinkClient> CurrentClient();

 private:
  explicit Gateway(GatewayOptions options);

  // Makes the client and installs it, its messages in inbox epoch
  // `epoch`. Under the unlink lock, so that no unlink moves the inbox to a
  // later epoch between the read of `epoch` and the install.
  kit::Error newClient(uint64_t epoch) REQUIRES(disconnect_mu_);
  // Before a pairing: an unlinked client of an older inbox epoch (kept by
  // an unlink that could not make the client after it) is replaced by a
  // fresh one or, if that cannot be made either, moved to the current
  // epoch; its messages would all be refused once paired. Returns that
  // client, to be dropped once no lock is held, or none.
  std::shared_ptr<LinkClient> RenewStaleClient() REQUIRES(disconnect_mu_);
  // Connects a linked client at start-up; after a failure tries again, with
  // the client's reconnect delays, while it stays the gateway's linked,
  // unconnected client.
  static void ConnectLinked(const std::weak_ptr<Gateway>& weak, const std::shared_ptr<LinkClient>& client,
                            const kit::Context& ctx);
  void QRLoop(const std::shared_ptr<kit::Chan<QRChannelItem>>& ch);
  // Starts a task of the gateway; nothing after Close.
  void GoTask(std::string name, std::function<void()> fn);

  const std::string data_dir_;
  const std::shared_ptr<kit::Clock> clock_;
  const ClientMaker make_client_;
  const std::function<void()> before_disconnect_wait_;
  const std::function<void()> before_close_wait_;
  std::shared_ptr<chatlane::sqlstore::Container> container_;
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::unique_ptr<kit::TaskGroup> tasks_;
  // The runs of the state writer and of the reaction task, each started
  // when its queue gets work and ended when it is empty again: kept threads,
  // so that a burst whose writes and reactions keep up with it does not
  // start a thread for nearly every message. Closed after tasks_.
  std::unique_ptr<kit::Executor> workers_;

  // The owners, built with the gateway and gone after Close has joined the
  // tasks that use them.
  std::unique_ptr<Link> link_;
  std::unique_ptr<Inbox> inbox_;
  std::unique_ptr<JoinedGroups> groups_;
  std::unique_ptr<DebugRing> debug_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Intake> intake_;

  // The unlink lock: serialises unlinks, so two concurrent Disconnects
  // cannot both act; held across every newClient (NewGateway, Disconnect
  // and the renewal before a pairing), across the renewal and the start of
  // the pairing after it, so that no unlink moves the inbox to a later
  // epoch in between, and across Close's taking of the client, so that
  // none is installed after it.
  kit::Mutex disconnect_mu_;

  std::once_flag stop_once_;
};

}  // namespace chatrelay
