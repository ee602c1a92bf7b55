// The client side of the receive area: the peers of the Receiver, the
// notification handlers and the Retrier implemented over a Client, and the
// area's components that the client's stanza handlers delegate to.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/client/client.h"
#include "chatlane/core/services.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/notification.h"
#include "chatlane/receive/peers.h"
#include "chatlane/receive/retry.h"

namespace chatlane::receive {

// The peers of the Receiver and of the notification handlers over a
// Client: its settings and Signal locks, and the other areas' entries,
// reached through the Client until they are components of their own.
class ClientReceivePeers final : public Peers, public NotificationPeers {
 public:
  ClientReceivePeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  Options Settings() override;
  kit::KeyedLocks& SessionLocks() override;
  kit::KeyedLocks& SenderKeyLocks() override;
  void SendRetryReceipt(const kit::Context& ctx, const std::shared_ptr<const binary::Node>& node,
                        const types::MessageInfo& info, bool force_include_identity) override;
  void ImmediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) override;
  void CancelDelayedRequestFromPhone(const std::string& id) override;
  kit::Result<std::string> DecryptBotMessage(const kit::Context& ctx, const std::string& secret,
                                             const std::string& encrypted, const std::string& id,
                                             const types::JID& target_sender, const types::MessageInfo& info) override;
  void UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      std::shared_ptr<const types::MessageInfo> info, const std::string& name) override;
  void UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          std::shared_ptr<const types::MessageInfo> info, const std::string& name) override;
  void HandleHistorySyncNotification(const kit::Context& ctx, const std::string& notification) override;
  void HandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) override;
  void HandleRetryReceipt(const kit::Context& ctx, const events::Receipt& receipt,
                          std::shared_ptr<const binary::Node> node,
                          std::function<void(const kit::Error& failure)> ack) override;
  kit::Error HandleAppStateRecovery(
      const kit::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) override;

  // NotificationPeers.
  queries::DeviceCache& Devices() override;
  queries::Tokens& Tokens() override;
  kit::Result<queries::GroupChangeResult> ParseGroupNotification(const binary::Node& node) override;
  void HandlePrivacySettingsNotification(const kit::Context& ctx, const binary::Node& privacy) override;
  void RotateADVSecret(const kit::Context& ctx) override;
  void TryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node) override;
  void HandlePasskeyNotification(const kit::Context& ctx, const NodePtr& node) override;
  void TryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) override;
  kit::Error FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                           bool only_if_not_synced) override;
  void UploadPreKeys(const kit::Context& ctx, bool initial_upload) override;
  void HandleMediaRetryNotification(const kit::Context& ctx, const NodePtr& node) override;

 private:
  Client& cli_;
  Client::State& st_;
};

// The retry component's peers over a Client (client_retry.cpp).
class ClientRetryPeers final : public RetryPeers {
 public:
  ClientRetryPeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  RetryOptions RetrySettings() override;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) override;
  kit::Error SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) override;
  RecentMessage GetRecentMessage(const types::JID& chat, const std::string& id) override;
  std::shared_ptr<WAWebProtobufsE2E::Message> GetMessageForRetry(const types::JID& requester, const types::JID& chat,
                                                                 const std::string& id) override;
  bool PreRetryCallback(const events::Receipt& receipt, const std::string& id, int retry_count,
                        const std::shared_ptr<WAWebProtobufsE2E::Message>& msg) override;
  kit::Result<std::vector<types::JID>> GetChatMembers(const kit::Context& ctx, const types::JID& chat) override;
  kit::KeyedLocks& SessionLocks() override;
  kit::KeyedLocks& SenderKeyLocks() override;
  kit::Result<std::string> EncryptForAssistantBot(const kit::Context& ctx, const std::string& id,
                                                  const WAWebProtobufsE2E::Message& msg,
                                                  const types::JID& bot) override;
  kit::Result<std::unordered_map<types::JID, preKeyResp>> FetchPreKeys(const kit::Context& ctx,
                                                                       const std::vector<types::JID>& jids) override;
  void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) override;
  kit::Result<std::pair<binary::Node, bool>> EncryptMessageForDevice(
      const kit::Context& ctx, const std::string& plaintext,
      const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle, const binary::AttrMap& encAttrs,
      const types::JID& to) override;
  kit::Result<binary::Node> EncryptMessageForDeviceV3(
      const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs,
      const types::JID& to) override;
  binary::Node DeviceIdentityNode() override;

 private:
  Client& cli_;
  Client::State& st_;
};

// Owned by the client; lives as long as it.
struct ClientReceive {
  ClientReceive(Client& cli, Client::State& st, core::Services& services)
      : peers(cli, st),
        receiver(services, peers),
        notifications(services, receiver, peers),
        retry_peers(cli, st),
        retrier(services, retry_peers) {}
  ClientReceivePeers peers;
  Receiver receiver;
  Notifications notifications;
  ClientRetryPeers retry_peers;
  Retrier retrier;
};

}  // namespace chatlane::receive
