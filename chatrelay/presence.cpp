// The signals that make the assistant look attentive: the typing indicator
// of a chat while the host works on a claimed message, the "available"
// presence after each login, and the "👀" reaction on every message that
// enters the inbox. Network results are ignored or only logged; every
// network call happens after typingMu_ is released.
#include "chatrelay/gateway.h"
#include "chatrelay/log.h"

namespace chatrelay {

namespace {

constexpr kit::Duration kTypingLifetime = 10 * kit::kMinute;
constexpr kit::Duration kComposingEvery = 10 * kit::kSecond;
constexpr kit::Duration kPresenceDeadline = 10 * kit::kSecond;
constexpr kit::Duration kReactionDeadline = 15 * kit::kSecond;

}  // namespace

void Gateway::startTyping(const std::string& chat_id) {
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok()) return;
  kit::Context ctx;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lk(typingMu_);
    // An entry stays after its loop lapsed; only a reply, a release, an
    // unlink or the shutdown remove it.
    if (presence_.count(chat_id) != 0) return;
    auto [loop_ctx, cancel] = kit::WithTimeout(ctx_, kTypingLifetime);
    ctx = loop_ctx;
    seq = ++nextTypingSeq_;
    presence_[chat_id] = TypingLoop{seq, cancel};
  }
  Own own = ownAddresses();
  if (own.client && own.client->IsConnected()) {
    goTask("typing", [ctx, client = own.client, to = *jid] {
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
    std::lock_guard<std::mutex> lk(typingMu_);
    auto it = presence_.find(chat_id);
    if (it != presence_.end() && it->second.seq == seq) {
      cancel = std::move(it->second.cancel);
      presence_.erase(it);
    }
  }
  if (cancel) cancel();
}

void Gateway::stopTyping(const std::string& chat_id) {
  kit::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(typingMu_);
    auto it = presence_.find(chat_id);
    if (it != presence_.end()) {
      cancel = std::move(it->second.cancel);
      presence_.erase(it);
    }
  }
  if (cancel) cancel();
  // "paused" goes out whenever the device is linked, also without a loop.
  Own own = ownAddresses();
  if (!own.client) return;
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok()) return;
  auto [ctx, done] = kit::WithTimeout(ctx_, kPresenceDeadline);
  (void)own.client->SendChatPresence(ctx, *jid, "paused", "");
  done();
}

void Gateway::stopAllTyping() {
  std::map<std::string, TypingLoop> loops;
  {
    std::lock_guard<std::mutex> lk(typingMu_);
    loops.swap(presence_);
  }
  for (auto& [chat, loop] : loops) loop.cancel();
}

void Gateway::sendAvailable() {
  Own own = ownAddresses();
  if (!own.client) return;
  auto [ctx, done] = kit::WithTimeout(ctx_, kPresenceDeadline);
  // Refused while the account has no push name; ignored like any failure.
  (void)own.client->SendPresence(ctx, "available");
  done();
}

void Gateway::queueReaction(InboxItem item) {
  {
    std::lock_guard<std::mutex> lk(reactMu_);
    reactions_.emplace_back(std::move(item), clock_->Now().Add(kReactionDeadline));
    if (reactWorker_) return;
    reactWorker_ = true;
  }
  std::weak_ptr<Gateway> weak = weak_from_this();
  bool started = tasks_->Go("reactions", [weak](const kit::Context&) {
    if (auto self = weak.lock()) self->sendReactions();
  });
  if (started) return;
  std::lock_guard<std::mutex> lk(reactMu_);  // closing: nothing is sent
  reactions_.clear();
  reactWorker_ = false;
}

void Gateway::sendReactions() {
  for (;;) {
    std::pair<InboxItem, kit::Time> next;
    {
      std::lock_guard<std::mutex> lk(reactMu_);
      if (reactions_.empty()) {
        reactWorker_ = false;
        return;
      }
      next = std::move(reactions_.front());
      reactions_.pop_front();
    }
    reactReceipt(next.first, next.second);
  }
}

void Gateway::reactReceipt(const InboxItem& item, kit::Time deadline) {
  Own own = ownAddresses();
  if (!own.client || !own.client->IsConnected()) return;
  auto chat = chatlane::types::ParseJID(item.ChatID);
  if (!chat.ok()) return;
  // A message in the own chat, perhaps addressed by the LID, is answered in
  // the chat of the phone-number JID.
  chatlane::types::JID to = isOwnJID(*chat, own.jid, own.lid) ? own.jid : *chat;
  auto sender = chatlane::types::ParseJID(item.SenderID);
  if (!sender.ok()) return;
  auto [ctx, done] = kit::WithDeadline(ctx_, deadline);
  WAWebProtobufsE2E::Message reaction = own.client->BuildReaction(to, *sender, item.ID, "\xF0\x9F\x91\x80");
  // The reaction's ID is not ignored: a reaction has no text to enqueue.
  auto sent = own.client->SendMessage(ctx, to, reaction);
  done();
  if (!sent.ok()) Logf("não foi possível confirmar a mensagem com reação: %v", sent.error());
}

}  // namespace chatrelay
