// The presence signals (presence.h): every network call happens after
// presence_mu_ and reactions_mu_ are released.
#include "chatrelay/presence.h"

#include <malloc.h>

#include <optional>

#include "chatrelay/log.h"
#include "chatrelay/message_text.h"

namespace chatrelay {

namespace {

constexpr kit::Duration kTypingLifetime = 10 * kit::kMinute;
constexpr kit::Duration kComposingEvery = 10 * kit::kSecond;
constexpr kit::Duration kPresenceDeadline = 10 * kit::kSecond;
constexpr kit::Duration kReactionDeadline = 15 * kit::kSecond;
// A queue drained after at least this many reactions ends a burst.
constexpr size_t kBurstReactions = 64;

}  // namespace

void Presence::startTyping(const std::string& chat_id) {
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok()) return;
  kit::Context ctx;
  uint64_t seq;
  {
    kit::MutexLock lk(presence_mu_);
    // An entry stays after its loop lapsed; only a reply, a release, an
    // unlink or the shutdown remove it.
    if (presence_.count(chat_id) != 0) return;
    auto [loop_ctx, cancel] = kit::WithTimeout(ctx_, kTypingLifetime);
    ctx = loop_ctx;
    seq = ++next_typing_seq_;
    presence_[chat_id] = TypingLoop{seq, cancel};
  }
  OwnAddresses own = link_.Own();
  if (own.client && own.client->IsConnected()) {
    tasks_.Go("typing", [ctx, client = own.client, to = *jid](const kit::Context&) {
      while (!ctx.IsDone()) {
        (void)client->SendChatPresence(ctx, to, "composing", "");
        if (ctx.clock()->Sleep(ctx, kComposingEvery)) return;
      }
    });
    return;
  }
  // Not connected: nothing is sent and no entry is left behind.
  kit::CancelFunc cancel;
  {
    kit::MutexLock lk(presence_mu_);
    auto it = presence_.find(chat_id);
    if (it != presence_.end() && it->second.seq == seq) {
      cancel = std::move(it->second.cancel);
      presence_.erase(it);
    }
  }
  if (cancel) cancel();
}

void Presence::stopTyping(const std::string& chat_id) {
  kit::CancelFunc cancel;
  {
    kit::MutexLock lk(presence_mu_);
    auto it = presence_.find(chat_id);
    if (it != presence_.end()) {
      cancel = std::move(it->second.cancel);
      presence_.erase(it);
    }
  }
  if (cancel) cancel();
  // "paused" goes out whenever the device is linked, also without a loop.
  OwnAddresses own = link_.Own();
  if (!own.client) return;
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok()) return;
  auto [ctx, done] = kit::WithTimeout(ctx_, kPresenceDeadline);
  (void)own.client->SendChatPresence(ctx, *jid, "paused", "");
  done();
}

void Presence::StopAllTyping() {
  std::map<std::string, TypingLoop> loops;
  {
    kit::MutexLock lk(presence_mu_);
    loops.swap(presence_);
  }
  for (auto& [chat, loop] : loops) loop.cancel();
}

void Presence::sendAvailable() {
  OwnAddresses own = link_.Own();
  if (!own.client) return;
  auto [ctx, done] = kit::WithTimeout(ctx_, kPresenceDeadline);
  // Refused while the account has no push name; ignored like any failure.
  (void)own.client->SendPresence(ctx, "available");
  done();
}

void Presence::QueueReaction(std::string id, std::string chat_id, std::string sender_id) {
  {
    kit::MutexLock lk(reactions_mu_);
    reactions_.push_back(
        PendingReaction{std::move(id), std::move(chat_id), std::move(sender_id), clock_->Now().Add(kReactionDeadline)});
    if (react_worker_) return;
    react_worker_ = true;
  }
  bool started = workers_.Submit("reactions", [self = self_](const kit::Context&) {
    if (auto presence = self.lock()) presence->SendReactions();
  });
  if (started) return;
  kit::MutexLock lk(reactions_mu_);  // closing: nothing is sent
  reactions_.clear();
  react_worker_ = false;
}

void Presence::SendReactions() {
  for (;;) {
    std::optional<PendingReaction> next;
    bool burst_over = false;
    {
      kit::MutexLock lk(reactions_mu_);
      if (reactions_.empty()) {
        react_worker_ = false;
        burst_over = reacted_since_trim_ >= kBurstReactions;
        if (burst_over) reacted_since_trim_ = 0;
      } else {
        next = std::move(reactions_.front());
        reactions_.pop_front();
        reacted_since_trim_++;
      }
    }
    if (next) {
      reactReceipt(*next);
      continue;
    }
    if (burst_over) {
      // The burst's stanzas, events, queued reactions and state texts were
      // allocated and freed on the client's and the gateway's threads, and
      // glibc keeps the freed pages in each thread's arena (tens of MiB
      // after 10,000 messages): hand them back once it is over.
      ::malloc_trim(0);
    }
    return;
  }
}

void Presence::reactReceipt(const PendingReaction& item) {
  OwnAddresses own = link_.Own();
  if (!own.client || !own.client->IsConnected()) return;
  auto chat = chatlane::types::ParseJID(item.chat_id);
  if (!chat.ok()) return;
  // A message in the own chat, perhaps addressed by the LID, is answered in
  // the chat of the phone-number JID.
  chatlane::types::JID to = isOwnJID(*chat, own.jid, own.lid) ? own.jid : *chat;
  auto sender = chatlane::types::ParseJID(item.sender_id);
  if (!sender.ok()) return;
  auto [ctx, done] = kit::WithDeadline(ctx_, item.deadline);
  // A reaction whose deadline passed while it waited for its turn fails
  // here as its send would: the client notices the ended context only
  // after it took the send lock and read its store, milliseconds that the
  // reactions queued behind this one no longer have in a burst.
  if (kit::Error err = ctx.Err()) {
    done();
    Logf("não foi possível confirmar a mensagem com reação: %v", err);
    return;
  }
  WAWebProtobufsE2E::Message reaction = own.client->BuildReaction(to, *sender, item.id, "\xF0\x9F\x91\x80");
  // The reaction's ID is not ignored: a reaction has no text to enqueue.
  auto sent = own.client->SendMessage(ctx, to, reaction);
  done();
  if (!sent.ok()) Logf("não foi possível confirmar a mensagem com reação: %v", sent.error());
}

}  // namespace chatrelay
