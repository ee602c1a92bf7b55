// The retry component's view over the client, and the client operations
// that reach retries: the cancel on Disconnect and the version-3 encryption
// of a resend.
#include "chatlane/client/client.h"
#include "chatlane/receive/client_glue.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace chatlane {

namespace receive {

// Forwarding in both directions between the client and its retry code. ClientRetryCore passes
// sends, tasks and message building to the client in cli_ and reads the clock, store, log and
// settings from it on each call, so it keeps no copy that could go stale. The two Client methods
// at the end go the other way, into the receive area.
kit::Error ClientRetryCore::SendNode(const kit::Context& ctx, const binary::Node& node) {
  return cli_.sendNode(ctx, node);
}
void ClientRetryCore::Go(std::function<void(const kit::Context& taskCtx)> task) {
  cli_.tasks.Go("retry", std::move(task));
}
std::shared_ptr<kit::Clock> ClientRetryCore::Clock() { return cli_.clock; }
std::shared_ptr<store::Device> ClientRetryCore::Store() { return cli_.Store; }
// Dereferences the client's logger, so one must be set; the reference holds only as long as that
// logger lives.
waLog::Logger& ClientRetryCore::Log() { return *cli_.Log; }
RetryOptions ClientRetryCore::RetrySettings() {
  // The Messenger configuration is reduced to whether one is set; its contents do not pass through
  // here.
  return RetryOptions{cli_.AutomaticMessageRerequestFromPhone, cli_.SynchronousAck, cli_.MessengerConfig != nullptr};
}
kit::Context ClientRetryCore::BackgroundEventCtx() { return cli_.BackgroundEventCtx; }
WAWebProtobufsE2E::Message ClientRetryCore::BuildUnavailableMessageRequest(const types::JID& chat,
                                                                           const types::JID& sender,
                                                                           const std::string& id) {
  return cli_.BuildUnavailableMessageRequest(chat, sender, id);
}
// The send area's peer send to the own devices.
kit::Error ClientRetryCore::SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
  // The client's send takes a pointer to a mutable message, so it gets a copy and the caller's
  // const one stays unchanged.
  WAWebProtobufsE2E::Message copy = msg;
  return cli_.SendPeerMessage(ctx, &copy).second;
}

}  // namespace receive

void Client::clearDelayedMessageRequests() { receiveArea->retrier.clearDelayedMessageRequests(); }

kit::Result<binary::Node> Client::encryptMessageForDeviceV3(
    const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
    const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to) {
  return receiver().encryptMessageForDeviceV3(ctx, payload, skdm, dsm, bundle, encAttrs, to);
}

}  // namespace chatlane
