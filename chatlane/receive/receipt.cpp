// Receipts and acks: incoming receipt stanzas become Receipt events; every
// incoming stanza gets its ack, and every handled message its delivery
// receipt.
#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/queries/presence.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/message_source.h"
#include "kit/format.h"

namespace chatlane::receive {

using binary::Node;
using types::JID;

namespace {

// Leaves out unchanged when the attribute is absent or holds nothing, so optional attributes are
// omitted rather than sent empty. The value is copied as it is, without a detour through text.
void CopyAttr(binary::AttrMap& out, const Node& node, std::string_view from, std::string_view to) {
  if (const binary::Value* v = node.Attrs.Find(from); v != nullptr && !v->IsNothing()) {
    out.Set(binary::Str(std::string(to)), *v);
  }
}

}  // namespace

// The id comes from the caller, not from the node. The stanza's "from" becomes "to", which sends
// the receipt back where the stanza came from. No type is set here: sendMessageReceipt adds one
// when needed.
binary::AttrMap buildBaseReceipt(const std::string& id, const Node& node) {
  binary::AttrMap attrs;
  attrs.Set("id", id);
  CopyAttr(attrs, node, "from", "to");
  CopyAttr(attrs, node, "recipient", "recipient");
  CopyAttr(attrs, node, "participant", "participant");
  return attrs;
}

// Code 0 means a plain ack; any other value is added as "error", so the 487 from handleReceipt
// goes out as error 487. A failed send is only logged, and callers are not told.
void Receiver::sendAck(const kit::Context& ctx, const Node& node, unsigned code) {
  Node ack;
  ack.Tag = "ack";
  ack.Attrs.Set("class", std::string(node.Tag.view()));
  CopyAttr(ack.Attrs, node, "id", "id");
  CopyAttr(ack.Attrs, node, "from", "to");
  CopyAttr(ack.Attrs, node, "participant", "participant");
  CopyAttr(ack.Attrs, node, "recipient", "recipient");
  // A message's ack carries no type, while other stanzas get theirs echoed. The bot lookup must
  // follow the copying above because it replaces the recipient already set; a bot that is not in
  // the map keeps the copied one.
  if (node.Tag == "message") {
    if (const binary::Value* r = node.Attrs.Find("recipient");
        r != nullptr && r->JID() != nullptr && r->JID()->Server == types::BotServer) {
      const auto& bots = types::BotPhoneJIDs();
      if (auto it = bots.find(*r->JID()); it != bots.end()) ack.Attrs.Set("recipient", it->second);
    }
  } else {
    CopyAttr(ack.Attrs, node, "type", "type");
  }
  if (code != 0) ack.Attrs.Set("error", static_cast<int64_t>(code));
  if (kit::Error err = services_.SendNode(ctx, ack)) {
    auto ag = node.AttrGetter();
    services_.Log().Warnf("Failed to send acknowledgement for %s %s: %v", std::string(node.Tag.view()),
                          ag.OptionalString("id"), err);
  }
}

// With asynchronous acks the ack is queued right here and the returned step does nothing, so a
// later failure cannot withhold it. With synchronous acks nothing is sent until the caller runs
// the step, so every path must call it once its work is done.
Receiver::AckStep Receiver::maybeDeferredAck(const kit::Context& ctx, const NodeRef& node) {
  if (!settings_.SynchronousAck) {
    GoShort([this, ctx, node] { sendAck(ctx, *node, 0); });
    return [](const kit::Error&) {};
  }
  return [this, ctx, node](const kit::Error& failure) {
    const bool cancelled = static_cast<bool>(failure);
    // The context is checked when the step runs, not when it was made, so a cancellation during
    // handling also withholds the ack.
    if (ctx.Err() || cancelled) {
      services_.Log().Debugf("Not sending ack for node ctx_err=%v cancelled=%v node_tag=%s", ctx.Err(), cancelled,
                             std::string(node->Tag.view()));
      return;
    }
    sendAck(ctx, *node, 0);
  };
}

// With synchronous acks the step finishes before this returns, and the key is ignored. Otherwise a
// non-empty key selects GoKeyed and an empty one GoShort.
void Receiver::backgroundIfAsyncAck(std::function<void()> step, std::string key) {
  if (settings_.SynchronousAck) {
    step();
  } else if (!key.empty()) {
    GoKeyed(std::move(key), std::move(step));
  } else {
    GoShort(std::move(step));
  }
}

void Receiver::sendMessageReceipt(const kit::Context& ctx, const types::MessageInfo& info, const Node& node) {
  Node receipt;
  receipt.Tag = "receipt";
  receipt.Attrs = buildBaseReceipt(info.ID, node);
  // The own-message case is tested first, so such a receipt is never marked "inactive". For
  // others' messages, no type at all is the active form.
  if (info.IsFromMe) {
    receipt.Attrs.Set("type", info.Type == "peer_msg" ? "peer_msg" : "sender");
  } else if (!areas_.presence.SendActiveReceipts()) {
    receipt.Attrs.Set("type", "inactive");
  }
  if (kit::Error err = services_.SendNode(ctx, receipt)) {
    services_.Log().Warnf("Failed to send receipt for %s: %v", info.ID, err);
  }
}

// The second part of the result tells the two forms apart: non-empty means a grouped receipt whose
// MessageIDs are still unset, empty means a complete receipt ready to dispatch.
kit::Result<std::pair<events::Receipt, std::vector<Node>>> Receiver::parseReceipt(const Node& node) {
  kit::Error err;
  types::MessageSource source = parseMessageSource(node, services_.OwnID(), services_.OwnLID(), false, &err);
  if (err) return err;
  events::Receipt receipt;
  // Fills only the MessageSource base of the event; the receipt's own fields follow.
  static_cast<types::MessageSource&>(receipt) = std::move(source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = types::ReceiptType(ag.OptionalString("type"));
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // This form returns before "id" is required, since handleGroupedReceipt takes the message ID
  // from each list's "key".
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    std::vector<Node> participants;
    for (const Node& child : node.GetChildren()) {
      if (child.Tag == "participants") participants.push_back(child);
    }
    if (participants.empty()) return NewElementMissingError("participants", "grouped receipt");
    return std::make_pair(std::move(receipt), std::move(participants));
  }
  std::string id = ag.String("id");
  if (!ag.OK()) return kit::Errorf("failed to parse read receipt attrs: %+v", ag.Error());
  const auto& children = node.GetChildren();
  // The stanza's own id comes first, then the list's: id A with items B and C gives A, B, C. Items
  // without a text id are skipped, and duplicates are kept.
  receipt.MessageIDs.push_back(id);
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const Node& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      const binary::Value* v = item.Attrs.Find("id");
      if (v != nullptr && v->Text() != nullptr) receipt.MessageIDs.emplace_back(v->Text()->view());
    }
  }
  return std::make_pair(std::move(receipt), std::vector<Node>{});
}

// Dispatches one event per valid user, so a list of three users yields three events sharing one
// message ID. Malformed children are logged and skipped without counting as a failure; only a
// failed dispatch is returned, the last one if there are several.
kit::Error Receiver::handleGroupedReceipt(events::Receipt receipt, const Node& participants) {
  auto pag = participants.AttrGetter();
  receipt.MessageIDs = {pag.OptionalString("key")};
  kit::Error failed;
  for (const Node& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      services_.Log().Warnf("Unexpected node in grouped receipt participants: %s", child);
      continue;
    }
    auto ag = child.AttrGetter();
    // Each user starts from a fresh copy, so no sender or time carries over from the previous one.
    events::Receipt copy = receipt;
    copy.Timestamp = ag.UnixTime("t");
    copy.Sender = ag.JID("jid");
    if (!ag.OK()) {
      services_.Log().Warnf("Failed to parse user node %s in grouped receipt: %v", child, ag.Error());
      continue;
    }
    if (kit::Error err = dispatchEvent(std::make_shared<const events::Receipt>(std::move(copy)))) failed = err;
  }
  return failed;
}

void Receiver::handleReceipt(const kit::Context& ctx, const NodeRef& node) {
  auto parsed = parseReceipt(*node);
  if (!parsed.ok()) {
    services_.Log().Warnf("Failed to parse receipt: %v", parsed.error());
    // An unparsable receipt is still acked, with an error code, and from a background task even
    // when acks are synchronous.
    GoShort([this, ctx, node] { sendAck(ctx, *node, 487); });
    return;
  }
  auto& [receipt, participants] = *parsed;
  if (!participants.empty()) {
    AckStep ack = maybeDeferredAck(ctx, node);
    kit::Error failed;
    // Any failed list withholds the ack (with synchronous acks), not only
    // the last one.
    for (const Node& list : participants) {
      if (kit::Error err = handleGroupedReceipt(receipt, list)) failed = err;
    }
    ack(failed);
    return;
  }
  // The receipt must be handed to the retry step before the dispatch below moves it away.
  if (receipt.Type == types::ReceiptType("retry")) {
    // The resend runs on a task of its own (inline with synchronous acks)
    // and calls the ack step when it is done; the event goes out meanwhile.
    retries_.GoHandleRetryReceipt(ctx, receipt, node, maybeDeferredAck(ctx, node));
    // The ack waits for the resend alone; a handler's failure is logged.
    (void)dispatchEvent(std::make_shared<const events::Receipt>(std::move(receipt)));
    return;
  }
  // The step is taken before dispatching, so an asynchronous ack is queued without waiting for
  // handlers; a synchronous one is sent only if the dispatch returns no error.
  AckStep ack = maybeDeferredAck(ctx, node);
  ack(dispatchEvent(std::make_shared<const events::Receipt>(std::move(receipt))));
}

}  // namespace chatlane::receive
