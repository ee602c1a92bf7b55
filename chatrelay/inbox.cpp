#include "chatrelay/inbox.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "chatrelay/log.h"

namespace chatrelay {

namespace {

// How long a message ID taken in or refused is kept for the duplicate
// check.
constexpr kit::Duration kSeenFor = 24 * kit::kHour;

// The state file keeps room for kInboxLimit items of kInboxItemFileLimit
// bytes each; an item that would take more is left out, never written in
// part. The size of an item whose file record is `record`, or 0 when it
// fits.
size_t OversizedRecord(const std::string& record) {
  const size_t size = record.size() + 2;
  return size > kInboxItemFileLimit ? size : 0;
}

}  // namespace

Inbox::Inbox(std::string data_dir, std::shared_ptr<kit::Clock> clock, kit::Executor& workers,
             std::function<void()> before_state_write)
    : data_dir_(std::move(data_dir)),
      clock_(std::move(clock)),
      workers_(workers),
      before_state_write_(std::move(before_state_write)),
      seen_list_(data_dir_) {}

void Inbox::Load() {
  kit::MutexLock write(write_mu_);
  kit::MutexLock lk(mu_);
  const kit::Time now = clock_->Now();
  state_ = loadState(data_dir_, now);
  compare_all_ = true;
  // The duplicate check of the last 24 hours, from before the start: the
  // items that left the inbox, and the items still in it.
  seen_.Assign(seen_list_.Load(now));
  for (const InboxItem& item : state_.Inbox) {
    last_copied_.push_back(item.ID);
    seen_.Add(item.ID, now.Add(kSeenFor));
  }
}

std::vector<InboxItem> Inbox::Claim(kit::Time now, kit::Duration lease, size_t max) {
  kit::MutexLock lk(mu_);
  std::vector<InboxItem> claimed = state_.claim(now, lease, max);
  for (const InboxItem& item : claimed) changed_since_.push_back(item.ID);
  return claimed;
}

bool Inbox::Release(const std::string& id, std::string* chat_id) {
  kit::MutexLock lk(mu_);
  const bool found = state_.releaseInbox(id, chat_id);
  if (found) changed_since_.push_back(id);
  return found;
}

kit::Result<InboxItem> Inbox::BeginReply(const std::string& id) {
  kit::MutexLock lk(mu_);
  const InboxItem* found = FindLocked(id);
  // An item whose reply is under way is not there for a second reply.
  if (found == nullptr || replying_.count(id) != 0) return ErrNotInInbox;
  InboxItem item = *found;
  if (item.Kind == "approval") {
    state_.removeInbox(id);
  } else {
    replying_.insert(id);
  }
  return item;
}

void Inbox::EndReply(const std::string& id, bool sent) {
  kit::MutexLock lk(mu_);
  replying_.erase(id);
  if (sent) {
    state_.removeInbox(id);
  } else if (state_.releaseInbox(id)) {
    changed_since_.push_back(id);
  }
}

void Inbox::SetAllowed(const std::vector<std::string>& groups) {
  kit::MutexLock lk(mu_);
  state_.setAllowed(groups);
}

bool Inbox::IsAllowed(const std::string& group) {
  kit::MutexLock lk(mu_);
  return AllowedLocked(group);
}

std::vector<std::string> Inbox::AllowedGroups() {
  kit::MutexLock lk(mu_);
  return state_.AllowedGroups;
}

void Inbox::IgnoreEcho(const std::string& id, kit::Time until) {
  kit::MutexLock lk(mu_);
  ignored_.Put(id, until);
}

void Inbox::PutApproval(PendingApproval approval) {
  kit::MutexLock lk(mu_);
  std::string id = approval.ID;
  approvals_[id] = std::move(approval);
}

void Inbox::EraseApproval(const std::string& id) {
  kit::MutexLock lk(mu_);
  approvals_.erase(id);
}

uint64_t Inbox::Clear() {
  kit::MutexLock lk(mu_);
  state_.AllowedGroups.clear();
  state_.Inbox.clear();
  return ++epoch_;
}

uint64_t Inbox::Epoch() {
  kit::MutexLock lk(mu_);
  return epoch_;
}

void Inbox::pruneLocked(kit::Time now) {
  seen_.Prune(now);
  ignored_.Prune(now);
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    it = it->second.ExpiresAt.Before(now) ? approvals_.erase(it) : std::next(it);
  }
}

const InboxItem* Inbox::FindLocked(const std::string& id) {
  auto it = std::find_if(state_.Inbox.begin(), state_.Inbox.end(), [&](const InboxItem& i) { return i.ID == id; });
  return it == state_.Inbox.end() ? nullptr : &*it;
}

bool Inbox::AllowedLocked(const std::string& group) {
  // setAllowed sorts the list, and "state.json" keeps the order it wrote.
  return std::binary_search(state_.AllowedGroups.begin(), state_.AllowedGroups.end(), group);
}

Inbox::Offer Inbox::AddLocked(InboxItem item, Premade premade, bool record_id) {
  Offer offer;
  offer.oversized = OversizedRecord(premade.record);
  if (offer.oversized != 0) return offer;
  if (record_id) taken_since_.push_back(item.ID);
  premade_.push_back(std::move(premade));
  offer.dropped = state_.addInbox(std::move(item));
  offer.taken = true;
  return offer;
}

Inbox::Offer Inbox::OfferMessage(uint64_t epoch, kit::Time now, InboxItem item, bool from_me, bool own_chat) {
  // The item's record for the file, and the copy of the item the encoder
  // keeps beside it, are made before the lock is taken; the write that
  // takes the item in uses them.
  Premade premade{item, InboxItemFileRecord(item)};
  kit::MutexLock lk(mu_);
  // Delivered by the client of a link that an unlink has ended since.
  if (epoch != epoch_) return Offer();
  const std::string& id = item.ID;
  pruneLocked(now);
  if (ignored_.Contains(id) || seen_.Contains(id)) return Offer();
  // Written to "state.json" before a crash that kept its receipt from
  // leaving: the service delivers it again, and it is in the inbox once.
  if (FindLocked(id) != nullptr) return Offer();
  seen_.Put(id, now.Add(kSeenFor));
  if (item.IsGroup) {
    if (from_me) return Offer();
    if (!AllowedLocked(item.ChatID)) return Offer();
  } else if (!own_chat) {
    return Offer();
  }
  return AddLocked(std::move(item), std::move(premade), /*record_id=*/true);
}

Inbox::Offer Inbox::OfferButtonAnswer(uint64_t epoch, kit::Time now, InboxItem item) {
  Premade premade{item, InboxItemFileRecord(item)};
  kit::MutexLock lk(mu_);
  if (epoch != epoch_) return Offer();
  if (item.IsGroup ? !AllowedLocked(item.ChatID) : !item.IsSelf) return Offer();
  // A button answer delivered again (the service repeats a message whose
  // receipt did not arrive) is taken once.
  if (!item.ID.empty()) {
    pruneLocked(now);
    if (seen_.Contains(item.ID) || FindLocked(item.ID) != nullptr) return Offer();
    seen_.Put(item.ID, now.Add(kSeenFor));
  }
  const bool record_id = !item.ID.empty();
  return AddLocked(std::move(item), std::move(premade), record_id);
}

Inbox::Offer Inbox::OfferApprovalAnswer(uint64_t epoch, kit::Time now, InboxItem item,
                                        const std::function<bool(const PendingApproval&)>& matches) {
  Premade premade{item, InboxItemFileRecord(item)};
  kit::MutexLock lk(mu_);
  if (epoch != epoch_) return Offer();
  auto it = approvals_.find(item.ApprovalID);
  if (it != approvals_.end() && now.After(it->second.ExpiresAt)) {
    approvals_.erase(it);
    it = approvals_.end();
  }
  if (it == approvals_.end()) return Offer();
  if (!matches(it->second)) return Offer();
  // The pending approval is gone after its first answer; a delivery of
  // the same answer again (after a restart, too) finds its item already.
  if (FindLocked(item.ID) != nullptr) {
    approvals_.erase(it);
    return Offer();
  }
  // An answer left out for its size leaves the approval pending.
  Offer offer = AddLocked(std::move(item), std::move(premade), /*record_id=*/true);
  if (offer.taken) approvals_.erase(it);
  return offer;
}

kit::Error Inbox::persist() {
  uint64_t ticket;
  {
    kit::MutexLock lk(mu_);
    ticket = ++persist_ticket_;
  }
  kit::MutexLock write(write_mu_);
  // A write that began after this caller's change has it already: the
  // callers queued behind one write share the next.
  if (durable_ticket_ >= ticket) return kit::Error();
  if (before_state_write_) before_state_write_();
  std::vector<std::string> allowed;
  uint64_t covers;
  // The items that left the inbox since the last write, with the expiry of
  // their duplicate check.
  std::vector<std::pair<std::string, kit::Time>> left;
  const kit::Time now = clock_->Now();
  {
    kit::MutexLock lk(mu_);
    allowed = state_.AllowedGroups;
    covers = persist_ticket_;
    // The records the intake made for the items taken in; the encoder
    // copies only the items that are new or changed since its last write.
    for (Premade& p : premade_) encoder_.Adopt(std::move(p.item), std::move(p.record));
    premade_.clear();
    std::sort(changed_since_.begin(), changed_since_.end());
    encoder_.Stage(state_.Inbox, compare_all_ ? nullptr : &changed_since_);
    changed_since_.clear();
    compare_all_ = false;
    std::vector<std::string_view> kept;
    kept.reserve(state_.Inbox.size());
    for (const InboxItem& item : state_.Inbox) kept.push_back(item.ID);
    std::sort(kept.begin(), kept.end());
    for (const auto* ids : {&last_copied_, &taken_since_}) {
      for (const std::string& id : *ids) {
        if (std::binary_search(kept.begin(), kept.end(), std::string_view(id))) continue;
        const kit::Time* until = seen_.Find(id);
        left.emplace_back(id, until != nullptr ? *until : now.Add(kSeenFor));
      }
    }
    taken_since_.clear();
    // Assigned in place: the strings keep their buffers from write to write.
    last_copied_.resize(state_.Inbox.size());
    for (size_t i = 0; i < state_.Inbox.size(); i++) last_copied_[i] = state_.Inbox[i].ID;
  }
  // Recorded before the state without them replaces the one with them; a
  // failure keeps them for the next write, which then writes neither file
  // before they are recorded.
  kit::Error err = seen_list_.Record(left, now);
  if (!err) err = SaveStateText(data_dir_, encoder_.Finish(allowed));
  state_writes_++;
  if (!err) durable_ticket_ = covers;
  bool first_failure;
  {
    kit::MutexLock lk(mu_);
    first_failure = err && !unsaved_;
    unsaved_ = static_cast<bool>(err);
  }
  // A write that keeps failing (a full disk) is tried again at every
  // change and delivery; one line tells of the whole run.
  if (first_failure) Logf("não foi possível salvar o estado: %v", err);
  return err;
}

bool Inbox::Unsaved() {
  kit::MutexLock lk(mu_);
  return unsaved_;
}

bool Inbox::WriterBusy() {
  kit::MutexLock lk(held_mu_);
  return held_writer_;
}

void Inbox::HoldUntilWritten(chatlane::types::ReceiptTicket receipt) {
  {
    kit::MutexLock lk(held_mu_);
    held_.push_back(std::move(receipt));
    if (held_writer_) return;
    held_writer_ = true;
  }
  bool started = workers_.Submit("state write", [self = self_](const kit::Context&) {
    if (auto inbox = self.lock()) inbox->WriteHeld();
  });
  // The gateway is closing: the receipts are withheld.
  if (!started) ReleaseHeld();
}

void Inbox::ReleaseHeld() {
  std::vector<chatlane::types::ReceiptTicket> dropped;
  {
    kit::MutexLock lk(held_mu_);
    dropped.swap(held_);
    held_writer_ = false;
  }
  for (chatlane::types::ReceiptTicket& receipt : dropped) receipt.Release(false);
}

void Inbox::WriteHeld() {
  // A write that throws ends this writer: the tickets still waiting are
  // released with failure (the batch's by its unwinding), and the next
  // ticket handed over starts a writer again.
  struct Unwind {
    Inbox* inbox;
    bool drained = false;
    ~Unwind() {
      if (!drained) inbox->ReleaseHeld();
    }
  } unwind{this};
  for (;;) {
    std::vector<chatlane::types::ReceiptTicket> batch;
    {
      kit::MutexLock lk(held_mu_);
      if (held_.empty()) {
        held_writer_ = false;
        unwind.drained = true;
        return;
      }
      batch.swap(held_);
    }
    // Every item of the batch was in the state before its ticket was
    // handed over, so this write holds them all.
    const bool ok = !persist();
    for (chatlane::types::ReceiptTicket& receipt : batch) receipt.Release(ok);
  }
}

State Inbox::Copy() {
  kit::MutexLock lk(mu_);
  return state_;
}

uint64_t Inbox::Writes() {
  kit::MutexLock write(write_mu_);
  return state_writes_;
}

uint64_t Inbox::PersistCalls() {
  kit::MutexLock lk(mu_);
  return persist_ticket_;
}

}  // namespace chatrelay
