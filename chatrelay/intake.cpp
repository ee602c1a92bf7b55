// The intake of incoming messages (intake.h). The account's addresses and
// the group names are read first, under their owners' locks; every check
// against the inbox's tables and the insertion happen in one hold of the
// inbox's lock (the Inbox's Offer operations).
#include "chatrelay/intake.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/log.h"
#include "chatrelay/message_text.h"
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

bool IsGroupChat(const chatlane::events::Message& event, const JID& chat) {
  return event.Info.IsGroup || chat.Server == chatlane::types::GroupServer;
}

// An ID for a log line (quoted with %q): at most its first 64 bytes.
std::string LoggedID(std::string_view id) {
  if (id.size() <= kLoggedIDBytes) return std::string(id);
  return CutUTF8(id, kLoggedIDBytes) + "...";
}

// An item of message `id` in chat `chat_id` left out for its size.
void LogOversized(std::string_view id, const std::string& chat_id, size_t size) {
  Logf("mensagem %q de %s deixada de fora: ocuparia %d bytes no estado, mais que o limite de %d", LoggedID(id), chat_id,
       size, kInboxItemFileLimit);
}

// The name a group's items carry: the joined group's, or the chat's text
// when the group is not known.
std::string GroupChatName(JoinedGroups& groups, const std::string& chat_text) {
  std::string name = groups.groupName(chat_text);
  return name.empty() ? chat_text : name;
}

// The oldest items that a full inbox dropped for a new one.
void LogDropped(const std::vector<InboxItem>& dropped) {
  for (const InboxItem& item : dropped) {
    Logf("aviso: caixa de entrada cheia (%d itens): o item mais antigo, %q de %s, foi descartado", kInboxLimit,
         LoggedID(item.ID), item.ChatID);
  }
}

}  // namespace

bool Intake::RefuseLongID(const chatlane::events::Message& event) {
  if (event.Info.ID.size() <= kMaxIncomingID) return false;
  Logf("mensagem com ID longo demais (%d bytes, o limite é %d) deixada de fora: %q", event.Info.ID.size(),
       kMaxIncomingID, LoggedID(event.Info.ID));
  return true;
}

bool Intake::handleInteraction(const chatlane::events::Message& event, uint64_t epoch) {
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

bool Intake::handleButtonValue(const chatlane::events::Message& event, std::string id, std::string label,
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

void Intake::handleApprovalButton(const chatlane::events::Message& event, const std::string& id,
                                  const std::string& label, uint64_t epoch) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || colon + 1 == id.size()) return;
  const std::string action = id.substr(0, colon);
  const std::string approval_id = id.substr(colon + 1);
  const JID chat = event.Info.Chat.ToNonAD();
  const JID sender = event.Info.Sender.ToNonAD();
  const kit::Time now = clock_->Now();
  OwnAddresses own = link_.Own();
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
  const std::string chat_name = event.Info.IsGroup ? GroupChatName(groups_, chat_text) : event.Info.PushName;
  InboxItem item;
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
  // Whether the answer comes from the chat the approval went to and from
  // its approver.
  auto matches = [&](const PendingApproval& pending) {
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
    return chat_match && approver_match;
  };
  if (before_commit_) before_commit_();
  Inbox::Offer offer = inbox_.OfferApprovalAnswer(epoch, now, std::move(item), matches);
  if (offer.oversized != 0) LogOversized(event.Info.ID, chat_text, offer.oversized);
  LogDropped(offer.dropped);
}

void Intake::enqueueButtonLabel(const chatlane::events::Message& event, const std::string& label, const std::string& id,
                                uint64_t epoch) {
  std::string text = TrimSpace(label);
  if (text.empty()) text = id;
  if (text.empty() || text.size() > kMaxAnswerText) return;
  const JID chat = event.Info.Chat.ToNonAD();
  const bool is_group = IsGroupChat(event, chat);
  const kit::Time now = clock_->Now();
  OwnAddresses own = link_.Own();
  if (!own.client) return;
  const std::string chat_text = chat.String();
  const std::string chat_name = is_group ? GroupChatName(groups_, chat_text) : "Você";
  const std::string sender = event.Info.Sender.ToNonAD().String();
  InboxItem item;
  item.ID = event.Info.ID;
  item.ChatID = chat_text;
  item.ChatName = chat_name;
  item.SenderID = sender;
  item.SenderName = event.Info.PushName.empty() ? sender : event.Info.PushName;
  item.Text = text;
  item.IsGroup = is_group;
  item.IsSelf = !is_group && isOwnJID(chat, own.jid, own.lid);
  item.CreatedAt = now;
  if (before_commit_) before_commit_();
  Inbox::Offer offer = inbox_.OfferButtonAnswer(epoch, now, std::move(item));
  if (offer.oversized != 0) {
    LogOversized(event.Info.ID, chat_text, offer.oversized);
    return;
  }
  LogDropped(offer.dropped);
}

bool Intake::enqueueMessage(const chatlane::events::Message* event, uint64_t epoch) {
  if (event == nullptr || event->Info.ID.empty() || event->IsEdit || !event->Info.Edit.str().empty()) return false;
  std::string text = messageContent(event->Message.get());
  if (text.empty() || text.size() > kMaxMessageText) return false;
  const kit::Time now = clock_->Now();
  const JID chat = event->Info.Chat.ToNonAD();
  const bool is_group = IsGroupChat(*event, chat);
  auto [quoted_id, quoted_sender, quoted_text] = QuotedMessage(*event);
  OwnAddresses own = link_.Own();
  if (!own.client) return false;
  const std::string& id = event->Info.ID;
  std::string chat_text = chat.String();
  std::string sender = event->Info.Sender.ToNonAD().String();
  const bool own_chat = isOwnJID(chat, own.jid, own.lid);
  // The item goes into the inbox whole; the reaction and the log lines
  // keep only the ID, the chat and the sender, from the texts here.
  InboxItem item;
  item.ID = id;
  item.ChatID = chat_text;
  item.ChatName = is_group ? GroupChatName(groups_, chat_text) : "Você";
  item.SenderID = sender;
  item.SenderName = event->Info.PushName.empty() ? sender : event->Info.PushName;
  item.Text = std::move(text);
  item.IsGroup = is_group;
  item.IsSelf = own_chat && !is_group;
  item.QuotedID = std::move(quoted_id);
  item.QuotedText = std::move(quoted_text);
  item.QuotedSender = std::move(quoted_sender);
  item.CreatedAt = event->Info.Timestamp;
  if (before_commit_) before_commit_();
  Inbox::Offer offer = inbox_.OfferMessage(epoch, now, std::move(item), event->Info.IsFromMe, own_chat);
  if (!offer.taken) {
    if (offer.oversized != 0) LogOversized(id, chat_text, offer.oversized);
    return false;
  }
  LogDropped(offer.dropped);
  presence_.QueueReaction(id, std::move(chat_text), std::move(sender));
  return true;
}

bool Intake::OnMessage(const chatlane::events::Message& event, uint64_t epoch,
                       chatlane::types::ReceiptTicket& receipt) {
  auto handle = debug_.recordMessageDebug(&event);
  // An item whose ID the inbox routes cannot carry could never be answered
  // nor released: the message is left out and its receipt goes.
  if (RefuseLongID(event)) return true;
  bool taken = handleInteraction(event, epoch);
  bool enqueued = taken || enqueueMessage(&event, epoch);
  debug_.markMessageDebug(handle, enqueued);
  // A message taken in while an earlier write failed is written now, so
  // its receipt never leaves before it is on disk; a message seen before
  // whose item is still on its way to the disk (a delivery again) waits
  // for that write as well.
  const bool write = enqueued || inbox_.Unsaved() || inbox_.WriterBusy();
  if (!write) return true;
  // The receipt of the message leaves after the item is on disk (flushed),
  // never before. On the client's stanza runner the ticket holds the
  // receipt and the state writer writes for every message waiting, so the
  // next message is decrypted meanwhile; elsewhere the write happens here
  // and the receipt leaves after this handler returns. When the write
  // fails the receipt is withheld and the service delivers the message
  // again; the inbox keeps it once.
  if (receipt) {
    inbox_.HoldUntilWritten(std::move(receipt));
    return true;
  }
  if (inbox_.persist()) return false;
  return true;
}

}  // namespace chatrelay
