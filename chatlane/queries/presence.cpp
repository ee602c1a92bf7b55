// Presence and chat state.
#include "chatlane/queries/presence.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/receive/message_source.h"
#include "kit/format.h"

namespace chatlane::queries {

using binary::Node;
using binary::Nodes;

// The push name is copied under the device's shared lock, which is released before anything is
// sent. Any state other than "available" takes the other branch, so "unavailable" clears the
// receipt flag and starts no telemetry.
kit::Error Presence::SendPresence(const kit::Context& ctx, const std::string& state) {
  const bool messenger = IsMessenger(settings_);
  std::string push_name;
  if (const auto& device = services_.Store()) {
    std::shared_lock<std::shared_mutex> lk(device->mu);
    push_name = device->PushName;
  }
  // Returning here comes before the telemetry, the receipt flag and the send, so a refused call
  // changes nothing. In Messenger mode an empty name passes, because the name attribute is left
  // out below.
  if (push_name.empty() && !messenger) return ErrNoPushName;
  if (state == "available") {
    // The unified-session telemetry goes out with every "available",
    // whatever its interval; its send failure is its own log line.
    services_.Go("unified-session", [this](const kit::Context&) { unified_session_->SendUnifiedSession(); });
    uint32_t expected = 0;
    // The exchange only moves 0 to 1; on a repeated "available" it fails and the 1 stays. It runs
    // before the send and does not depend on its result.
    send_active_receipts_.compare_exchange_strong(expected, 1);
  } else {
    uint32_t expected = 1;
    send_active_receipts_.compare_exchange_strong(expected, 0);
  }
  Node node{"presence", {{"type", state}}, {}};
  if (!messenger) node.Attrs.Set("name", binary::Value(push_name));
  return services_.SendNode(ctx, node);
}

kit::Error Presence::SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                                      const std::string& media) {
  Node child{binary::Str(state), {}, {}};
  // Media goes out only with "composing": "paused" with "audio" is sent as a bare paused element.
  if (state == "composing" && !media.empty()) child.Attrs.Set("media", binary::Value(media));
  Node node{"chatstate", {{"to", jid}}, Nodes{std::move(child)}};
  return services_.SendNode(ctx, node);
}

// The getter gathers attribute failures while the event is filled, and one check before the
// dispatch drops the whole event if there was any. An unknown type is not such a failure.
void Presence::handlePresence(const kit::Context&, const NodePtr& node) {
  auto ag = node->AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    services_.Log().Debugf("Unrecognized presence type '%s' in presence event from %s", type, evt.From);
  }
  std::string last = ag.OptionalString("last");
  // An absent "last" or "deny" leaves LastSeen zero. "1700000000" is read as Unix seconds, while
  // "soon" fails in the getter.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (!ag.OK()) {
    services_.Log().Warnf("Error parsing presence event: %+v", ag.Error());
    return;
  }
  (void)services_.DispatchEvent(events::MakeEvent(std::move(evt)));
}

void Presence::handleChatState(const kit::Context&, const NodePtr& node) {
  kit::Error err;
  types::MessageSource source = receive::parseMessageSource(*node, services_.OwnID(), services_.OwnLID(), true, &err);
  if (err) {
    services_.Log().Warnf("Failed to parse chat state update: %v", err);
    return;
  }
  const Nodes& children = node->GetChildren();
  if (children.size() != 1) {
    services_.Log().Warnf("Failed to parse chat state update: unexpected number of children in element (%d)",
                          children.size());
    return;
  }
  const Node& child = children[0];
  // An unknown state is logged but still dispatched, with the tag as its state.
  if (child.Tag != "composing" && child.Tag != "paused") {
    services_.Log().Warnf("Unrecognized chat presence state %s", child.Tag.view());
  }
  auto ag = child.AttrGetter();
  events::ChatPresence evt;
  static_cast<types::MessageSource&>(evt) = std::move(source);
  evt.State = types::ChatPresence(child.Tag.str());
  evt.Media = types::ChatPresenceMedia(ag.OptionalString("media"));
  (void)services_.DispatchEvent(events::MakeEvent(std::move(evt)));
}

}  // namespace chatlane::queries
