// Presence and chat state.
#include "chatlane/presence.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/client.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;

// A missing store leaves the name empty, so it fails like an empty name with ErrNoPushName unless
// a messenger config is set. The lock covers only the copy of the name and is released before the
// send.
kit::Error Client::SendPresence(const kit::Context& ctx, const std::string& state) {
  const bool messenger = MessengerConfig != nullptr;
  std::string pushName;
  if (Store) {
    std::shared_lock<std::shared_mutex> lk(Store->mu);
    pushName = Store->PushName;
  }
  if (pushName.empty() && !messenger) return ErrNoPushName;
  if (state == "available") {
    // The swap moves the flag only between 0 and 1, so any other value stays as it is. It happens
    // before the send and is not undone if the send fails.
    uint32_t expected = 0;
    sendActiveReceipts.compare_exchange_strong(expected, 1);
  } else {
    uint32_t expected = 1;
    sendActiveReceipts.compare_exchange_strong(expected, 0);
  }
  Node node{"presence", {{"type", state}}, {}};
  if (!messenger) node.Attrs.Set("name", binary::Value(pushName));
  return sendNodeAndGetData(ctx, node).error();
}

kit::Error Client::SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                                    const std::string& media) {
  Node child{binary::Str(state), {}, {}};
  if (state == "composing" && !media.empty()) child.Attrs.Set("media", binary::Value(media));
  Node node{"chatstate", {{"to", jid}}, Nodes{std::move(child)}};
  return sendNodeAndGetData(ctx, node).error();
}

void Client::handlePresence(const kit::Context&, const NodePtr& node) {
  auto ag = node->AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  std::string type = ag.OptionalString("type");
  // A missing type counts as available. An unknown one is logged, but the event still goes out.
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '%s' in presence event from %s", type, evt.From);
  }
  std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  // The getter collects errors, so one check after the last read covers them all; a failure drops
  // the whole event.
  if (!ag.OK()) {
    Log->Warnf("Error parsing presence event: %+v", ag.Error());
    return;
  }
  dispatchEvent(events::MakeEvent(std::move(evt)));
}

}  // namespace chatlane
