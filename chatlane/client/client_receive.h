// The client side of the receive area: the peers of the Receiver, the
// notification handlers and the Retrier implemented over a Client, and the
// area's components that the client's stanza handlers delegate to.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/client/client.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/notification.h"
#include "chatlane/receive/peers.h"
#include "chatlane/receive/retry.h"

namespace chatlane::receive {

// The peers of the Receiver and of the notification handlers over a
// Client: its settings, the query area's name updates, and the entries of
// the areas made after the receive area (history and app-state sync,
// pairing), or whose component it reaches only through them (media,
// prekeys).
class ClientReceivePeers final : public Peers, public NotificationPeers {
 public:
  ClientReceivePeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  Options Settings() override;
  void UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      std::shared_ptr<const types::MessageInfo> info, const std::string& name) override;
  void UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          std::shared_ptr<const types::MessageInfo> info, const std::string& name) override;
  void HandleHistorySyncNotification(const kit::Context& ctx, const std::string& notification) override;
  void HandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) override;
  kit::Error HandleAppStateRecovery(
      const kit::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) override;

  // NotificationPeers.
  void RotateADVSecret(const kit::Context& ctx) override;
  void TryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node) override;
  void HandlePasskeyNotification(const kit::Context& ctx, const NodePtr& node) override;
  void TryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) override;
  kit::Error FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                           bool only_if_not_synced) override;

 private:
  Client& cli_;
  Client::State& st_;
};

// The retry component's peers over a Client (client_retry.cpp).
class ClientRetryPeers final : public RetryPeers {
 public:
  ClientRetryPeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  kit::Error SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) override;
  RecentMessage GetRecentMessage(const types::JID& chat, const std::string& id) override;
  std::shared_ptr<WAWebProtobufsE2E::Message> GetMessageForRetry(const types::JID& requester, const types::JID& chat,
                                                                 const std::string& id) override;
  bool PreRetryCallback(const events::Receipt& receipt, const std::string& id, int retry_count,
                        const std::shared_ptr<WAWebProtobufsE2E::Message>& msg) override;
  kit::Result<std::vector<types::JID>> GetChatMembers(const kit::Context& ctx, const types::JID& chat) override;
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

// Owned by the client; lives as long as it. Made after the query area's
// components, the prekeys and the media component, which the notification
// handlers are given.
struct ClientReceive {
  ClientReceive(Client& cli, Client::State& st, core::Services& services, core::SignalLocks& locks,
                send::Sessions& sessions, NotificationQueries queries, send::PreKeys& pre_keys, media::Media& media)
      : retry_peers(cli, st),
        retrier(services, cli, retry_peers, locks),
        peers(cli, st),
        receiver(services, peers, locks, sessions, retrier),
        notifications(services, receiver, queries, pre_keys, media, peers) {}
  ClientRetryPeers retry_peers;
  Retrier retrier;
  ClientReceivePeers peers;
  Receiver receiver;
  Notifications notifications;
};

}  // namespace chatlane::receive
