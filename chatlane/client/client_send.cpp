// The Client's side of the send area: the peers it is given and the
// Client operations that hand over to the area's components.
#include "chatlane/client/client_send.h"

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/group.h"
#include "chatlane/queries/user.h"
#include "chatlane/send/send.h"

namespace chatlane {

namespace send {

// What sending uses of the client beside its services and components: the
// core's node send and ack wait, still reached through the State. The
// client outlives it.
class ClientSendPeers final : public Peers {
 public:
  explicit ClientSendPeers(Client::State& st) : st_(st) {}

  kit::Result<std::string> SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) override {
    return st_.core->sendNodeAndGetData(ctx, node);
  }
  std::shared_ptr<ResponseSlot> WaitResponse(const std::string& id) override { return st_.core->waitResponse(id); }
  void CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) override {
    st_.core->cancelResponse(id, slot);
  }
  kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                    kit::Duration timeout) override {
    return st_.core->WaitForReply(ctx, slot, timeout);
  }
  kit::Result<NodePtr> RetryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                  const NodePtr& disconnect_node, kit::Duration timeout,
                                  const std::string& data) override {
    return st_.core->retryFrame(ctx, req_type, id, disconnect_node, timeout, data);
  }

 private:
  Client::State& st_;
};

}  // namespace send

void Client::State::MakeSend() {
  send_peers = std::make_unique<send::ClientSendPeers>(*this);
  send = std::make_unique<send::ClientSend>(*core, client, *send_peers, signal_locks, *users, *groups, *tokens,
                                            client.PreKeysUploaded);
}

std::pair<SendResult, kit::Error> Client::SendMessage(const kit::Context& ctx, const types::JID& to,
                                                      WAWebProtobufsE2E::Message* message,
                                                      const std::vector<SendOptions>& extra) {
  return state_->send->sender.SendMessage(ctx, to, message, extra);
}

std::pair<SendResult, kit::Error> Client::SendPeerMessage(const kit::Context& ctx,
                                                          WAWebProtobufsE2E::Message* message) {
  return state_->send->sender.SendPeerMessage(ctx, message);
}

std::string Client::GenerateMessageID() const {
  return send::NewMessageID(MessengerConfig != nullptr, state_->core->Clock()->Now(), state_->core->OwnID(),
                            state_->core->Random());
}

WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                             const std::string& id) const {
  return send::BuildMessageKey(chat, sender, id, state_->core->OwnID(), state_->core->OwnLID());
}

WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  return send::BuildReaction(BuildMessageKey(chat, sender, id), reaction, state_->core->Clock()->Now());
}

WAWebProtobufsE2E::Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                  const std::string& id) const {
  return send::BuildUnavailableMessageRequest(BuildMessageKey(chat, sender, id));
}

}  // namespace chatlane
