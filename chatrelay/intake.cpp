// The intake of incoming messages: button and approval answers become inbox
// items of their own kind; other messages pass the filters (edits, texts
// out of limits, repeated IDs, the gateway's own sends, chats that are
// neither an allowed group nor the account's own chat) into the inbox.
//
// The tables read here (seen and ignored IDs, pending approvals, the
// allowed list and the inbox) are guarded by stateMu_; every check and the
// insertion happen in one hold of it. The client's account fields and the
// group names are read before, under their own locks.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/gateway.h"
#include "chatrelay/log.h"
#include "chatrelay/server.h"

namespace chatrelay {

// The inbox routes carry an item's ID in their path, each byte
// percent-escaped at worst (three bytes), within the server's request head;
// 4 KiB of the head are left for the rest of it (method, route, version,
// the token and the other headers).
const size_t kMaxIncomingID = (kMaxRequestHead - (4 << 10)) / 3;

namespace {

using chatlane::types::JID;

constexpr size_t kMaxAnswerText = 4000;
// The most bytes of an ID a log line shows.
constexpr size_t kLoggedIDBytes = 64;
constexpr kit::Duration kSeenFor = 24 * kit::kHour;
// The answer parameters record is a flat object.
constexpr int kAnswerDepthLimit = 4;

// The answer parameters record of a quick-reply button: "id" and
// "display_text". Fields of another type, and text that is not a JSON
// object, leave them empty; the bool tells whether the text decoded.
struct AnswerParams {
  std::string id;
  std::string display_text;
};

bool DecodeAnswerParams(std::string_view text, AnswerParams& out) {
  if (NestsDeeperThan(text, kAnswerDepthLimit)) return false;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  bool ok = true;
  if (auto it = j.find("id"); it != j.end()) {
    if (it->is_string()) {
      out.id = it->get<std::string>();
    } else if (!it->is_null()) {
      ok = false;
    }
  }
  if (auto it = j.find("display_text"); it != j.end()) {
    if (it->is_string()) {
      out.display_text = it->get<std::string>();
    } else if (!it->is_null()) {
      ok = false;
    }
  }
  return ok;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The quoted message of a reply: its ID, author and text.
std::tuple<std::string, std::string, std::string> QuotedMessage(const chatlane::events::Message& event) {
  const WAWebProtobufsE2E::Message* m = event.Message.get();
  if (m == nullptr || !m->has_extendedtextmessage() || !m->extendedtextmessage().has_contextinfo()) return {};
  const auto& info = m->extendedtextmessage().contextinfo();
  if (info.stanzaid().empty()) return {};
  const std::string& sender = info.participant().empty() ? info.remotejid() : info.participant();
  const WAWebProtobufsE2E::Message* quoted = info.has_quotedmessage() ? &info.quotedmessage() : nullptr;
  return {info.stanzaid(), CutUTF8(sender, kMaxQuotedSender), CutUTF8(messageContent(quoted), kMaxQuotedText)};
}

bool InInbox(const State& state, const std::string& id) {
  return std::any_of(state.Inbox.begin(), state.Inbox.end(), [&](const InboxItem& i) { return i.ID == id; });
}

bool IsGroupChat(const chatlane::events::Message& event, const JID& chat) {
  return event.Info.IsGroup || chat.Server == chatlane::types::GroupServer;
}

// An ID for a log line (quoted with %q): at most its first 64 bytes.
std::string LoggedID(std::string_view id) {
  if (id.size() <= kLoggedIDBytes) return std::string(id);
  return CutUTF8(id, kLoggedIDBytes) + "...";
}

// The state file keeps room for kInboxLimit items of kInboxItemFileLimit
// bytes each; an item that would take more is left out, never written in
// part. Its size, or 0 when it fits.
size_t OversizedItem(const InboxItem& item) {
  const size_t size = InboxItemFileSize(item);
  return size > kInboxItemFileLimit ? size : 0;
}

void LogOversized(const InboxItem& item, size_t size) {
  Logf("mensagem %q de %s deixada de fora: ocuparia %d bytes no estado, mais que o limite de %d", LoggedID(item.ID),
       item.ChatID, size, kInboxItemFileLimit);
}

// The oldest items that a full inbox dropped for a new one.
void LogDropped(const std::vector<InboxItem>& dropped) {
  for (const InboxItem& item : dropped) {
    Logf("aviso: caixa de entrada cheia (%d itens): o item mais antigo, %q de %s, foi descartado", kInboxLimit,
         LoggedID(item.ID), item.ChatID);
  }
}

}  // namespace

bool Gateway::refuseLongID(const chatlane::events::Message& event) {
  if (event.Info.ID.size() <= kMaxIncomingID) return false;
  Logf("mensagem com ID longo demais (%d bytes, o limite é %d) deixada de fora: %q", event.Info.ID.size(),
       kMaxIncomingID, LoggedID(event.Info.ID));
  return true;
}

std::string CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // Back up over continuation bytes to the start of the split character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

std::string CutUTF8Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return std::string(s.substr(start));
}

bool isOwnJID(const JID& jid, const JID& account, const JID& lid) {
  if (account.IsEmpty()) return false;
  JID j = jid.ToNonAD();
  JID a = account.ToNonAD();
  if (j.User == a.User && j.Server == a.Server) return true;
  JID l = lid.ToNonAD();
  return !l.Server.empty() && j.User == l.User && j.Server == l.Server;
}

Gateway::Own Gateway::ownAddresses() {
  Own own;
  std::shared_ptr<LinkClient> client = CurrentClient();
  if (!client) return own;
  JID jid = client->AccountJID();
  if (jid.IsEmpty()) return own;
  own.client = std::move(client);
  own.jid = jid.ToNonAD();
  own.lid = own.client->AccountLID().ToNonAD();
  return own;
}

std::string Gateway::groupName(const std::string& jid) {
  std::lock_guard<std::mutex> lk(groupsMu_);
  for (const LinkedGroup& g : groups_) {
    if (g.JID.String() == jid) return g.Name;
  }
  return "";
}

void Gateway::pruneLocked(kit::Time now) {
  seen_.Prune(now);
  ignored_.Prune(now);
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    it = it->second.ExpiresAt.Before(now) ? approvals_.erase(it) : std::next(it);
  }
}

bool Gateway::handleInteraction(const chatlane::events::Message& event, uint64_t epoch) {
  const WAWebProtobufsE2E::Message* m = event.Message.get();
  if (m == nullptr) return false;
  if (m->has_buttonsresponsemessage()) {
    const auto& r = m->buttonsresponsemessage();
    return handleButtonValue(event, r.selectedbuttonid(), r.has_selecteddisplaytext() ? r.selecteddisplaytext() : "",
                             epoch);
  }
  if (m->has_interactiveresponsemessage() && m->interactiveresponsemessage().has_nativeflowresponsemessage()) {
    const auto& r = m->interactiveresponsemessage();
    AnswerParams params;
    (void)DecodeAnswerParams(r.nativeflowresponsemessage().paramsjson(), params);
    std::string label = params.display_text.empty() ? r.body().text() : params.display_text;
    return handleButtonValue(event, params.id, label, epoch);
  }
  return false;
}

bool Gateway::handleButtonValue(const chatlane::events::Message& event, std::string id, std::string label,
                                uint64_t epoch) {
  id = TrimSpace(id);
  if (id.empty()) return false;
  if (id[0] == '{') {
    AnswerParams params;
    if (DecodeAnswerParams(id, params) && !params.id.empty()) {
      id = params.id;
      if (label.empty()) label = params.display_text;
    }
  }
  if (HasPrefix(id, "approve:") || HasPrefix(id, "deny:")) {
    handleApprovalButton(event, id, label, epoch);
    return true;
  }
  enqueueButtonLabel(event, label, id, epoch);
  return true;
}

void Gateway::handleApprovalButton(const chatlane::events::Message& event, const std::string& id,
                                   const std::string& label, uint64_t epoch) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || colon + 1 == id.size()) return;
  const std::string action = id.substr(0, colon);
  const std::string approval_id = id.substr(colon + 1);
  const JID chat = event.Info.Chat.ToNonAD();
  const JID sender = event.Info.Sender.ToNonAD();
  const kit::Time now = clock_->Now();
  Own own = ownAddresses();
  // The sender's alternate address (phone number or LID) stands for the
  // sender only where the store maps the sender to it: the event's claim
  // alone never makes another person's address the sender's.
  JID sender_alt;
  if (!event.Info.SenderAlt.IsEmpty() && own.client) {
    const JID claimed = event.Info.SenderAlt.ToNonAD();
    if (own.client->AlternateJID(sender) == claimed) sender_alt = claimed;
  }
  const bool has_alt = !sender_alt.IsEmpty();
  const std::string chat_text = chat.String();
  std::string chat_name;
  if (event.Info.IsGroup) {
    chat_name = groupName(chat_text);
    if (chat_name.empty()) chat_name = chat_text;
  } else {
    chat_name = event.Info.PushName;
  }
  if (beforeIntakeCommit_) beforeIntakeCommit_();
  InboxItem item;
  size_t oversized = 0;
  std::vector<InboxItem> dropped;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    // Delivered by the client of a link that an unlink has ended since.
    if (epoch != inboxEpoch_) return;
    auto it = approvals_.find(approval_id);
    if (it != approvals_.end() && now.After(it->second.ExpiresAt)) {
      approvals_.erase(it);
      it = approvals_.end();
    }
    if (it == approvals_.end()) return;
    const PendingApproval& pending = it->second;
    // The same person may be addressed by phone number or by LID: an
    // approval sent to a direct chat by one is answered from the chat of the
    // other, with the first beside it as the sender's alternate address.
    bool chat_match = chat_text == pending.ChatID ||
                      (!event.Info.IsGroup && has_alt && chat == sender && sender_alt.String() == pending.ChatID);
    if (!chat_match) {
      auto pending_chat = chatlane::types::ParseJID(pending.ChatID);
      chat_match = pending_chat.ok() && isOwnJID(*pending_chat, own.jid, own.lid) && isOwnJID(chat, own.jid, own.lid);
    }
    bool approver_match = pending.ApproverID.empty();
    if (!approver_match) {
      auto approver = chatlane::types::ParseJID(pending.ApproverID);
      approver_match = approver.ok() && (approver->String() == sender.String() ||
                                         (has_alt && approver->String() == sender_alt.String()) ||
                                         (isOwnJID(*approver, own.jid, own.lid) && isOwnJID(sender, own.jid, own.lid)));
    }
    if (!chat_match || !approver_match) return;
    // The pending approval is gone after its first answer; a delivery of
    // the same answer again (after a restart, too) finds its item already.
    if (InInbox(state_, event.Info.ID)) {
      approvals_.erase(it);
      return;
    }
    item.Kind = "approval";
    item.ID = event.Info.ID;
    item.ChatID = chat_text;
    item.ChatName = chat_name;
    item.SenderID = sender.String();
    item.SenderName = event.Info.PushName;
    item.Text = label;
    item.IsGroup = event.Info.IsGroup;
    item.ApprovalID = approval_id;
    item.Approved = action == "approve";
    item.CreatedAt = event.Info.Timestamp;
    // An answer left out for its size leaves the approval pending.
    oversized = OversizedItem(item);
    if (oversized == 0) {
      approvals_.erase(it);
      dropped = state_.addInbox(std::move(item));
      takenSince_.push_back(event.Info.ID);
    }
  }
  if (oversized != 0) LogOversized(item, oversized);
  LogDropped(dropped);
}

void Gateway::enqueueButtonLabel(const chatlane::events::Message& event, const std::string& label,
                                 const std::string& id, uint64_t epoch) {
  std::string text = TrimSpace(label);
  if (text.empty()) text = id;
  if (text.empty() || text.size() > kMaxAnswerText) return;
  const JID chat = event.Info.Chat.ToNonAD();
  const bool is_group = IsGroupChat(event, chat);
  const kit::Time now = clock_->Now();
  Own own = ownAddresses();
  if (!own.client) return;
  const std::string chat_text = chat.String();
  std::string chat_name = "Você";
  if (is_group) {
    chat_name = groupName(chat_text);
    if (chat_name.empty()) chat_name = chat_text;
  }
  const std::string sender = event.Info.Sender.ToNonAD().String();
  if (beforeIntakeCommit_) beforeIntakeCommit_();
  std::unique_lock<std::mutex> lk(stateMu_);
  if (epoch != inboxEpoch_) return;
  const bool own_chat = !is_group && isOwnJID(chat, own.jid, own.lid);
  if (is_group ? !std::binary_search(state_.AllowedGroups.begin(), state_.AllowedGroups.end(), chat_text) : !own_chat) {
    return;
  }
  // A button answer delivered again (the service repeats a message whose
  // receipt did not arrive) is taken once.
  if (!event.Info.ID.empty()) {
    pruneLocked(now);
    if (seen_.Contains(event.Info.ID) || InInbox(state_, event.Info.ID)) return;
    seen_.Put(event.Info.ID, now.Add(kSeenFor));
  }
  InboxItem item;
  item.ID = event.Info.ID;
  item.ChatID = chat_text;
  item.ChatName = chat_name;
  item.SenderID = sender;
  item.SenderName = event.Info.PushName.empty() ? sender : event.Info.PushName;
  item.Text = text;
  item.IsGroup = is_group;
  item.IsSelf = own_chat;
  item.CreatedAt = now;
  if (size_t oversized = OversizedItem(item)) {
    lk.unlock();
    LogOversized(item, oversized);
    return;
  }
  std::vector<InboxItem> dropped = state_.addInbox(std::move(item));
  if (!event.Info.ID.empty()) takenSince_.push_back(event.Info.ID);
  lk.unlock();
  LogDropped(dropped);
}

bool Gateway::enqueueMessage(const chatlane::events::Message* event, uint64_t epoch) {
  if (event == nullptr || event->Info.ID.empty() || event->IsEdit || !event->Info.Edit.str().empty()) return false;
  std::string text = messageContent(event->Message.get());
  if (text.empty() || text.size() > kMaxMessageText) return false;
  const kit::Time now = clock_->Now();
  const JID chat = event->Info.Chat.ToNonAD();
  const bool is_group = IsGroupChat(*event, chat);
  auto [quoted_id, quoted_sender, quoted_text] = QuotedMessage(*event);
  Own own = ownAddresses();
  if (!own.client) return false;
  const std::string& id = event->Info.ID;
  const std::string chat_text = chat.String();
  std::string chat_name = "Você";
  if (is_group) {
    chat_name = groupName(chat_text);
    if (chat_name.empty()) chat_name = chat_text;
  }
  const std::string sender = event->Info.Sender.ToNonAD().String();
  if (beforeIntakeCommit_) beforeIntakeCommit_();
  InboxItem item;
  size_t oversized = 0;
  std::vector<InboxItem> dropped;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (epoch != inboxEpoch_) return false;
    const bool own_chat = isOwnJID(chat, own.jid, own.lid);
    pruneLocked(now);
    if (ignored_.Contains(id) || seen_.Contains(id)) return false;
    // Written to "state.json" before a crash that kept its receipt from
    // leaving: the service delivers it again, and it is in the inbox once.
    if (InInbox(state_, id)) return false;
    seen_.Put(id, now.Add(kSeenFor));
    if (is_group) {
      if (event->Info.IsFromMe) return false;
      if (!std::binary_search(state_.AllowedGroups.begin(), state_.AllowedGroups.end(), chat_text)) return false;
    } else if (!own_chat) {
      return false;
    }
    item.ID = id;
    item.ChatID = chat_text;
    item.ChatName = chat_name;
    item.SenderID = sender;
    item.SenderName = event->Info.PushName.empty() ? sender : event->Info.PushName;
    item.Text = std::move(text);
    item.IsGroup = is_group;
    item.IsSelf = own_chat && !is_group;
    item.QuotedID = std::move(quoted_id);
    item.QuotedText = std::move(quoted_text);
    item.QuotedSender = std::move(quoted_sender);
    item.CreatedAt = event->Info.Timestamp;
    oversized = OversizedItem(item);
    if (oversized == 0) {
      dropped = state_.addInbox(item);
      takenSince_.push_back(id);
    }
  }
  if (oversized != 0) {
    LogOversized(item, oversized);
    return false;
  }
  LogDropped(dropped);
  queueReaction(std::move(item));
  return true;
}

}  // namespace chatrelay
