// Presence and chat state.
#include "chatlane/queries/presence.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/core/core.h"
#include "chatlane/receive/message_source.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;

kit::Error Client::SendPresence(const kit::Context& ctx, const std::string& state) {
  const bool messenger = MessengerConfig != nullptr;
  std::string push_name;
  if (Store) {
    std::shared_lock<std::shared_mutex> lk(Store->mu);
    push_name = Store->PushName;
  }
  if (push_name.empty() && !messenger) return ErrNoPushName;
  if (state == "available") {
    // The unified-session telemetry goes out with every "available",
    // whatever its interval; its send failure is its own log line.
    core_->Go("unified-session", [this](const kit::Context&) { sendUnifiedSession(false); });
    uint32_t expected = 0;
    sendActiveReceipts.compare_exchange_strong(expected, 1);
  } else {
    uint32_t expected = 1;
    sendActiveReceipts.compare_exchange_strong(expected, 0);
  }
  Node node{"presence", {{"type", state}}, {}};
  if (!messenger) node.Attrs.Set("name", binary::Value(push_name));
  return core_->sendNodeAndGetData(ctx, node).error();
}

kit::Error Client::SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                                    const std::string& media) {
  Node child{binary::Str(state), {}, {}};
  if (state == "composing" && !media.empty()) child.Attrs.Set("media", binary::Value(media));
  Node node{"chatstate", {{"to", jid}}, Nodes{std::move(child)}};
  return core_->sendNodeAndGetData(ctx, node).error();
}

void Client::handlePresence(const kit::Context&, const NodePtr& node) {
  auto ag = node->AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '%s' in presence event from %s", type, evt.From);
  }
  std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (!ag.OK()) {
    Log->Warnf("Error parsing presence event: %+v", ag.Error());
    return;
  }
  (void)core_->DispatchEvent(events::MakeEvent(std::move(evt)));
}

void Client::handleChatState(const kit::Context&, const NodePtr& node) {
  kit::Error err;
  types::MessageSource source = receive::parseMessageSource(*node, core_->OwnID(), core_->OwnLID(), true, &err);
  if (err) {
    Log->Warnf("Failed to parse chat state update: %v", err);
    return;
  }
  const Nodes& children = node->GetChildren();
  if (children.size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element (%d)", children.size());
    return;
  }
  const Node& child = children[0];
  if (child.Tag != "composing" && child.Tag != "paused") {
    Log->Warnf("Unrecognized chat presence state %s", child.Tag.view());
  }
  auto ag = child.AttrGetter();
  events::ChatPresence evt;
  static_cast<types::MessageSource&>(evt) = std::move(source);
  evt.State = types::ChatPresence(child.Tag.str());
  evt.Media = types::ChatPresenceMedia(ag.OptionalString("media"));
  (void)core_->DispatchEvent(events::MakeEvent(std::move(evt)));
}

}  // namespace chatlane
