/*
 * Keeps a bounded history of incoming message events. Recording an event returns a numbered
 * handle, with which the caller can later set whether the message was enqueued; until then the
 * record says false. Readers get a copy of the history, so they never hold the lock while using
 * it.
 */
#include "chatrelay/debug_ring.h"

#include <utility>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/message_text.h"

namespace chatrelay {

namespace {

constexpr size_t kDebugRing = 100;

}  // namespace

std::optional<uint64_t> DebugRing::recordMessageDebug(const chatlane::events::Message* event) {
  if (event == nullptr) return std::nullopt;
  MessageDebug d;
  d.At = clock_->Now().Local().Truncate(kit::kSecond).RFC3339();
  d.Chat = event->Info.Chat.String();
  d.Sender = event->Info.Sender.String();
  d.SenderAlt = event->Info.SenderAlt.String();
  d.RecipientAlt = event->Info.RecipientAlt.String();
  d.IsFromMe = event->Info.IsFromMe;
  d.IsGroup = event->Info.IsGroup;
  d.Edit = event->Info.Edit.str();
  d.Type = event->Info.Type;
  // May be null, hence the test before `Quoted` looks inside.
  const WAWebProtobufsE2E::Message* m = event->Message.get();
  d.TextLen = static_cast<int64_t>(messageContent(m).size());
  d.Quoted = m != nullptr && m->has_extendedtextmessage() && m->extendedtextmessage().has_contextinfo() &&
             !m->extendedtextmessage().contextinfo().stanzaid().empty();
  kit::MutexLock lk(mu_);
  // Numbered under the same lock as the append, so deque order and handle order agree. Handles
  // start at 1.
  uint64_t seq = ++next_seq_;
  events_.push_back(Slot{seq, std::move(d)});
  while (events_.size() > kDebugRing) events_.pop_front();
  return seq;
}

void DebugRing::markMessageDebug(std::optional<uint64_t> handle, bool enqueued) {
  if (!handle) return;
  kit::MutexLock lk(mu_);
  // The ring holds consecutive handles, oldest first: the record of
  // `handle` is at its distance from the oldest, unless it was dropped.
  if (events_.empty() || *handle < events_.front().seq) return;
  // After 150 events the ring holds 51 to 150: handle 120 is at index 69, and handle 40 was
  // dropped.
  const uint64_t at = *handle - events_.front().seq;
  if (at >= events_.size()) return;
  events_[at].record.Enqueued = enqueued;
}

std::vector<MessageDebug> DebugRing::Events() {
  kit::MutexLock lk(mu_);
  std::vector<MessageDebug> out;
  out.reserve(events_.size());
  for (const Slot& slot : events_) out.push_back(slot.record);
  return out;
}

}  // namespace chatrelay
