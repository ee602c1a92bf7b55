// The client side of the receive area: the Retrier's peers implemented
// over a Client, and the area's components that the client's stanza
// handlers delegate to.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/client/client.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/notification.h"
#include "chatlane/receive/retry.h"

namespace chatlane::receive {

// The retry component's peers over a Client (client_retry.cpp).
class ClientRetryPeers final : public RetryPeers {
 public:
  ClientRetryPeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  RetryOptions RetrySettings() override;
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

// Owned by the client; lives as long as it. Made after the components the
// Receiver and the notification handlers are given: the query area's, the
// prekeys, the media component, history and app-state sync and the
// linking component.
struct ClientReceive {
  ClientReceive(Client& cli, Client::State& st, core::Services& services, const ClientSettings& settings,
                core::SignalLocks& locks, ReceiverAreas areas, NotificationQueries queries, send::PreKeys& pre_keys,
                media::Media& media, pairing::Linking& linking)
      : retry_peers(cli, st),
        retrier(services, retry_peers, locks),
        receiver(services, settings, areas, locks, retrier),
        notifications(services, settings, receiver, queries, pre_keys, media, areas.app_state, linking) {}
  ClientRetryPeers retry_peers;
  Retrier retrier;
  Receiver receiver;
  Notifications notifications;
};

}  // namespace chatlane::receive
