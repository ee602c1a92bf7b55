// Inbox: the gateway's State of "state.json" (allowed groups and inbox),
// the intake's tables beside it, and the writer that puts it on disk.
//
// What it owns, and which lock guards what:
//
//   mu_         the State; the inbox items whose reply is under way; the
//               intake's tables (seen and ignored message IDs, pending
//               approvals); the items taken in since the last write; the
//               epoch (the number of unlinks that emptied the inbox); the
//               persist tickets taken; whether the last write failed
//   write_mu_   serialises writes of "state.json" and of "seen.list", which
//               each write records in first, and is held across both file
//               writes; guards the writer's records (the ticket on disk,
//               the inbox as last copied, the encoded items, "seen.list",
//               the count of writes). Taken before mu_, which a write takes
//               inside it to copy the state (so the last write holds the
//               newest state) and to record its outcome
//   held_mu_    the receipt tickets waiting for the state writer, and
//               whether the writer task is draining them; held alone
//
// Every check the intake makes against the inbox and the taking-in of an
// item happen in one hold of mu_ (the Offer operations), as does an
// unlink's emptying (Clear). An offer carries the epoch its client was
// made in: once Clear has emptied the inbox, an offer of an older epoch is
// refused, so nothing the old link delivered lands in the emptied inbox.
//
// The order: the Gateway's unlink lock (when an unlink runs), then
// write_mu_, then mu_; mu_ and held_mu_ are leaves. No lock is held across
// a call to another owner or to the client; mu_ is held across the
// `matches` callback of OfferApprovalAnswer (the intake's comparison of
// addresses, which takes no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chatlane/types/receipt_ticket.h"
#include "chatrelay/gateway_ids.h"
#include "chatrelay/seen_list.h"
#include "chatrelay/state.h"
#include "kit/clock.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/mutex.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatrelay {

// The inbox has no item with the given ID.
inline const kit::Error ErrNotInInbox = kit::NewError("mensagem não encontrada na caixa de entrada");

// An approval request awaiting its answer; in memory only.
struct PendingApproval {
  std::string ID;
  std::string ChatID;      // the chat the request went to
  std::string ApproverID;  // who may answer; empty for anyone
  kit::Time ExpiresAt;
};

class Inbox {
 public:
  // `before_state_write` (null in the program) is called at the start of
  // each write, with write_mu_ held; `workers` runs the state writer.
  Inbox(std::string data_dir, std::shared_ptr<kit::Clock> clock, kit::Executor& workers,
        std::function<void()> before_state_write);

  // Reads "state.json" and "seen.list"; at start-up, before the inbox is
  // shared.
  void Load() EXCLUDES(mu_, write_mu_);
  // The reference the state writer's task holds the inbox by: an alias of
  // its owner's (the Gateway's), so the writer keeps the owner alive while
  // it writes, and a writer that starts once the owner's last reference is
  // gone writes nothing (the owner's Close withholds its receipts). Set
  // once, before the inbox is shared.
  void SetSelf(std::weak_ptr<Inbox> self) { self_ = std::move(self); }

  // The host's operations on the inbox.
  // Leases up to `max` claimable items until now + `lease`; copies of them.
  std::vector<InboxItem> Claim(kit::Time now, kit::Duration lease, size_t max) EXCLUDES(mu_);
  // Clears an item's lease; false when there is no such item, else its
  // chat in `chat_id`.
  bool Release(const std::string& id, std::string* chat_id) EXCLUDES(mu_);
  // The item a reply goes to: an approval answer leaves the inbox at once,
  // another item is marked as being replied to (no second reply meanwhile)
  // until EndReply. ErrNotInInbox when there is none or its reply is under
  // way.
  kit::Result<InboxItem> BeginReply(const std::string& id) EXCLUDES(mu_);
  // The reply to a marked item ended: sent, the item leaves; not sent, its
  // lease is cleared.
  void EndReply(const std::string& id, bool sent) EXCLUDES(mu_);
  void SetAllowed(const std::vector<std::string>& groups) EXCLUDES(mu_);
  bool IsAllowed(const std::string& group) EXCLUDES(mu_);
  std::vector<std::string> AllowedGroups() EXCLUDES(mu_);

  // The sends' records: the ID of a message sent, kept until `until` so
  // that its echo is not taken in; the approvals awaiting an answer.
  void IgnoreEcho(const std::string& id, kit::Time until) EXCLUDES(mu_);
  void PutApproval(PendingApproval approval) EXCLUDES(mu_);
  void EraseApproval(const std::string& id) EXCLUDES(mu_);

  // An unlink: the allowed list and the inbox emptied, the epoch bumped;
  // the new epoch, the one of the client made after the unlink. (Only the
  // Gateway's unlink lock keeps a second Clear from running before that
  // client is installed.)
  uint64_t Clear() EXCLUDES(mu_);
  uint64_t Epoch() EXCLUDES(mu_);

  // What an offer of the intake came to: taken, or left out (for its size
  // when `oversized` is set), and the oldest items a full inbox dropped.
  struct Offer {
    bool taken = false;
    size_t oversized = 0;
    std::vector<InboxItem> dropped;
  };
  // A message from a chat (`item`, complete), its client made in `epoch`:
  // taken unless it was seen, sent by the gateway, or is in the inbox
  // already (it is marked seen from here on), and unless it is from a
  // group that is not allowed, sent from the account in a group
  // (`from_me`), or from a direct chat other than the account's own
  // (`own_chat`).
  Offer OfferMessage(uint64_t epoch, kit::Time now, InboxItem item, bool from_me, bool own_chat) EXCLUDES(mu_);
  // A button answer: taken when it comes from an allowed group or the
  // account's own chat (item.IsSelf) and, when it has an ID, was not
  // seen.
  Offer OfferButtonAnswer(uint64_t epoch, kit::Time now, InboxItem item) EXCLUDES(mu_);
  // An approval answer to the pending approval item.ApprovalID: taken when
  // that approval has not expired and `matches` (called with mu_ held;
  // it must not call back) accepts the answer. The approval ends with its
  // first answer taken, or found in the inbox already.
  Offer OfferApprovalAnswer(uint64_t epoch, kit::Time now, InboxItem item,
                            const std::function<bool(const PendingApproval&)>& matches) EXCLUDES(mu_);

  // The writer.
  // Writes "state.json" with every change made before the call; a failure
  // is logged and returned. Concurrent callers share writes (group
  // commit): a caller whose change was in the state that another caller
  // wrote while it waited returns that write's success without writing
  // again; after a failed write each caller writes for itself.
  kit::Error persist() EXCLUDES(mu_, write_mu_);
  // A write failed since the last one that succeeded.
  bool Unsaved() EXCLUDES(mu_);
  // The state writer is draining held receipts.
  bool WriterBusy() EXCLUDES(held_mu_);
  // Hands the receipt ticket of a message taken in (in the state already)
  // to the state writer, which releases it once a write of "state.json"
  // that holds the message ended: with success when the write succeeded,
  // else with failure (the receipt is withheld). A ticket handed over
  // while the writer cannot start (the gateway closing) is released with
  // failure at once.
  void HoldUntilWritten(chatlane::types::ReceiptTicket receipt) EXCLUDES(held_mu_);
  // Releases the tickets still waiting with failure (their receipts are
  // withheld); for a close, after the writer task ended.
  void ReleaseHeld() EXCLUDES(held_mu_);

  // Test views.
  State Copy() EXCLUDES(mu_);
  uint64_t Writes() EXCLUDES(write_mu_);
  uint64_t PersistCalls() EXCLUDES(mu_);

 private:
  // Drops expired seen and ignored IDs and pending approvals.
  void pruneLocked(kit::Time now) REQUIRES(mu_);
  // The inbox's item `id`, or null.
  const InboxItem* FindLocked(const std::string& id) REQUIRES(mu_);
  // The group is on the allowed list.
  bool AllowedLocked(const std::string& group) REQUIRES(mu_);
  // The items taken in since the last write copied the inbox, each with the
  // file record the intake made of it, for the encoder.
  struct Premade {
    InboxItem item;
    std::string record;
  };
  // Adds a checked item with `premade` (a copy of it and its file record,
  // made before the lock was taken): left out when the record is
  // oversized, else taken (`premade` kept for the next write) and, when
  // `record_id`, its ID kept for the next write's "seen.list".
  Offer AddLocked(InboxItem item, Premade premade, bool record_id) REQUIRES(mu_);
  // The state writer: one write for all receipts waiting when it starts.
  void WriteHeld() EXCLUDES(held_mu_);

  const std::string data_dir_;
  const std::shared_ptr<kit::Clock> clock_;
  kit::Executor& workers_;
  const std::function<void()> before_state_write_;
  std::weak_ptr<Inbox> self_;

  kit::Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  kit::Mutex mu_;
  State state_ GUARDED_BY(mu_);
  // Inbox items whose reply is being sent right now.
  std::set<std::string> replying_ GUARDED_BY(mu_);
  ExpiringIDs seen_ GUARDED_BY(mu_);     // message IDs taken or refused, each for a day
  ExpiringIDs ignored_ GUARDED_BY(mu_);  // IDs of messages sent, while their echo may come
  std::map<std::string, PendingApproval> approvals_ GUARDED_BY(mu_);
  // IDs of the items added to the inbox since the last write copied it: an
  // item that leaves again before any write is recorded in "seen.list" too.
  std::vector<std::string> taken_since_ GUARDED_BY(mu_);
  std::vector<Premade> premade_ GUARDED_BY(mu_);
  // IDs of the inbox items changed in place (a lease taken or cleared)
  // since the last write copied the inbox: the encoder compares only these
  // with its records. Every other change adds or removes items (added ones
  // reach the encoder with their records; where an ID repeats, or an added
  // record replaces a kept one, the encoder compares every item itself).
  // `compare_all_`: the next write compares every item (the state was
  // loaded).
  std::vector<std::string> changed_since_ GUARDED_BY(mu_);
  bool compare_all_ GUARDED_BY(mu_) = true;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  // A write of "state.json" failed since the last successful one; the
  // first failure of such a run is logged, the others are not.
  bool unsaved_ GUARDED_BY(mu_) = false;
  // Tickets of persist: each call takes the next one after its change.
  uint64_t persist_ticket_ GUARDED_BY(mu_) = 0;

  // The newest ticket whose state is on disk.
  uint64_t durable_ticket_ GUARDED_BY(write_mu_) = 0;
  uint64_t state_writes_ GUARDED_BY(write_mu_) = 0;
  // The IDs of items that left the inbox, and the inbox's IDs as the last
  // write copied them.
  SeenList seen_list_ GUARDED_BY(write_mu_);
  std::vector<std::string> last_copied_ GUARDED_BY(write_mu_);
  // The inbox items' records as the last write made them.
  StateEncoder encoder_ GUARDED_BY(write_mu_);

  // Receipt tickets of messages waiting for the write of the state that
  // holds them, and whether a writer task is draining them.
  kit::Mutex held_mu_;
  std::vector<chatlane::types::ReceiptTicket> held_ GUARDED_BY(held_mu_);
  bool held_writer_ GUARDED_BY(held_mu_) = false;
};

}  // namespace chatrelay
