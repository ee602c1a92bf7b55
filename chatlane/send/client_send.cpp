// The Client's glue to the send area: the core interface over the Client,
// and the Client operations that hand over to the area's components.
#include "chatlane/client/client.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/client_area.h"
#include "chatlane/send/send.h"

namespace chatlane {

namespace send {

kit::Error ClientArea::SendNode(const kit::Context& ctx, const binary::Node& node) { return cli_.sendNode(ctx, node); }
kit::Result<NodePtr> ClientArea::SendIQ(const kit::Context& ctx, InfoQuery query) {
  return cli_.sendIQ(ctx, std::move(query));
}
kit::Time ClientArea::Now() { return cli_.getClock()->Now(); }
kit::RandomSource& ClientArea::Random() { return *cli_.random; }
std::shared_ptr<store::Device> ClientArea::Device() { return cli_.Store; }
waLog::Logger& ClientArea::Log() { return *cli_.Log; }
void ClientArea::PreKeysUploaded() { cli_.PreKeysUploaded.Set(); }

}  // namespace send

send::ClientArea& Client::sendArea() {
  std::call_once(sendAreaOnce_, [this] { sendArea_ = std::make_shared<send::ClientArea>(*this); });
  return *sendArea_;
}

kit::Result<int> Client::getServerPreKeyCount(const kit::Context& ctx) {
  return sendArea().preKeys.getServerPreKeyCount(ctx);
}

void Client::uploadPreKeys(const kit::Context& ctx, bool initialUpload) {
  sendArea().preKeys.uploadPreKeys(ctx, initialUpload);
}

kit::Result<std::unordered_map<types::JID, preKeyResp>> Client::fetchPreKeys(const kit::Context& ctx,
                                                                             const std::vector<types::JID>& jids) {
  return sendArea().preKeys.fetchPreKeys(ctx, jids);
}

std::string Client::GenerateMessageID() const {
  if (MessengerConfig) return std::to_string(send::GenerateFacebookMessageID(clock->Now(), *random));
  return send::GenerateMessageID(clock->Now(), getOwnID(), *random);
}

WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                             const std::string& id) const {
  return send::BuildMessageKey(chat, sender, id, getOwnID(), getOwnLID());
}

WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  return send::BuildReaction(BuildMessageKey(chat, sender, id), reaction, clock->Now());
}

WAWebProtobufsE2E::Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                  const std::string& id) const {
  return send::BuildUnavailableMessageRequest(BuildMessageKey(chat, sender, id));
}

}  // namespace chatlane
