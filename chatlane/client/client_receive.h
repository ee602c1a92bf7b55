// The client side of the receive area: the peers of the Receiver and the
// notification handlers implemented over a Client, and the area's
// components that the client's stanza handlers delegate to.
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
#include "chatlane/receive/retry_peers.h"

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

// Owned by the client; lives as long as it. Made after the query area's
// components, the send area's (the session steps, the sender and the
// prekeys, which the Receiver, the retries and the notification handlers
// are given) and the media component.
struct ClientReceive {
  ClientReceive(Client& cli, Client::State& st, core::Services& services, core::SignalLocks& locks,
                send::Sessions& sessions, send::Sender& sender, NotificationQueries queries, send::PreKeys& pre_keys,
                media::Media& media)
      : retry_peers(services, sender, pre_keys, sessions, queries.groups, locks),
        retrier(services, cli, retry_peers, locks),
        peers(cli, st),
        receiver(services, peers, locks, sessions, retrier),
        notifications(services, receiver, queries, pre_keys, media, peers) {}
  RetryComponents retry_peers;
  Retrier retrier;
  ClientReceivePeers peers;
  Receiver receiver;
  Notifications notifications;
};

}  // namespace chatlane::receive
