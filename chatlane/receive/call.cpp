// Call events: each "call" stanza becomes one typed event and is always
// acknowledged; the client takes no part in calls.
#include "chatlane/binary/attrs.h"
#include "chatlane/receive/message.h"

namespace chatlane::receive {

using binary::Node;

namespace {

using CNodePtr = std::shared_ptr<const Node>;

template <class E>
events::Event WithRemote(E evt, const Node& call, const types::BasicCallMeta& basic, CNodePtr data) {
  auto ag = call.AttrGetter();
  static_cast<types::BasicCallMeta&>(evt) = basic;
  evt.RemotePlatform = ag.OptionalString("platform");
  evt.RemoteVersion = ag.OptionalString("version");
  evt.Data = std::move(data);
  return std::make_shared<const E>(std::move(evt));
}

template <class E>
E WithBasic(const types::BasicCallMeta& basic, CNodePtr data) {
  E evt;
  static_cast<types::BasicCallMeta&>(evt) = basic;
  evt.Data = std::move(data);
  return evt;
}

}  // namespace

void Receiver::handleCallEvent(const kit::Context& ctx, const NodeRef& node) {
  AckStep ack = maybeDeferredAck(ctx, node);
  const auto& children = node->GetChildren();
  if (children.size() != 1) {
    // A call is acked whatever its handlers do (their failure is logged).
    (void)dispatchEvent(std::make_shared<const events::UnknownCallEvent>(events::UnknownCallEvent{node}));
    ack({});
    return;
  }
  const Node& child = children[0];
  auto data = std::make_shared<const Node>(child);
  // Read failures of required attributes leave their fields empty; a call
  // is never refused.
  auto ag = node->AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta basic;
  basic.From = ag.JID("from");
  basic.Timestamp = ag.UnixTime("t");
  basic.CallCreator = cag.JID("call-creator");
  basic.CallCreatorAlt = basic.CallCreator.Server == types::HiddenUserServer ? cag.OptionalJIDOrEmpty("caller_pn")
                                                                             : cag.OptionalJIDOrEmpty("caller_lid");
  basic.CallID = cag.String("call-id");
  basic.GroupJID = cag.OptionalJIDOrEmpty("group-jid");

  const std::string_view tag = child.Tag;
  events::Event evt;
  if (tag == "offer") {
    evt = WithRemote(events::CallOffer{}, *node, basic, data);
  } else if (tag == "accept") {
    evt = WithRemote(events::CallAccept{}, *node, basic, data);
  } else if (tag == "preaccept") {
    evt = WithRemote(events::CallPreAccept{}, *node, basic, data);
  } else if (tag == "transport") {
    evt = WithRemote(events::CallTransport{}, *node, basic, data);
  } else if (tag == "offer_notice") {
    auto e = WithBasic<events::CallOfferNotice>(basic, data);
    e.Media = cag.String("media");
    e.Type = cag.String("type");
    evt = std::make_shared<const events::CallOfferNotice>(std::move(e));
  } else if (tag == "relaylatency") {
    evt = std::make_shared<const events::CallRelayLatency>(WithBasic<events::CallRelayLatency>(basic, data));
  } else if (tag == "terminate") {
    auto e = WithBasic<events::CallTerminate>(basic, data);
    e.Reason = cag.String("reason");
    evt = std::make_shared<const events::CallTerminate>(std::move(e));
  } else if (tag == "reject") {
    evt = std::make_shared<const events::CallReject>(WithBasic<events::CallReject>(basic, data));
  } else {
    evt = std::make_shared<const events::UnknownCallEvent>(events::UnknownCallEvent{node});
  }
  // A call is acked whatever its handlers do (their failure is logged).
  (void)dispatchEvent(evt);
  ack({});
}

}  // namespace chatlane::receive
