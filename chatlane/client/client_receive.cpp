// The client's side of the receive area: the Receiver's peers over the
// client and the stanza handlers and public operations that delegate to the
// Receiver.
#include "chatlane/client/client_receive.h"

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client_send.h"
#include "chatlane/core/core.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/media.h"
#include "chatlane/pairing/pairing.h"
#include "chatlane/queries/group.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace chatlane {

namespace receive {

Options ClientReceivePeers::Settings() {
  Options o;
  o.EnableDecryptedEventBuffer = cli_.EnableDecryptedEventBuffer;
  o.AutoTrustIdentity = cli_.AutoTrustIdentity;
  o.SynchronousAck = cli_.SynchronousAck;
  o.SendActiveReceipts = st_.presence->SendActiveReceipts();
  o.MessengerConfig = cli_.MessengerConfig != nullptr;
  o.ManualHistorySyncDownload = cli_.ManualHistorySyncDownload;
  o.DisableManualHistorySyncReceipt = cli_.DisableManualHistorySyncReceipt;
  return o;
}

// ---- The other areas' entries, reached through the Client.

// History: queue a history-sync notification for the history loop
// (chatlane/history/).
void ClientReceivePeers::HandleHistorySyncNotification(const kit::Context& ctx, const std::string& notification) {
  if (cli_.ManualHistorySyncDownload) return;
  auto notif = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  if (kit::Error err = proto::Unmarshal(notification, notif.get())) {
    cli_.Log->Warnf("Failed to decode history sync notification: %v", err);
    return;
  }
  // Queued for the history loop (waiting while 32 wait), which it starts.
  if (kit::Error err = st_.history->Enqueue(ctx, std::move(notif))) {
    cli_.Log->Warnf("Dropped history sync notification: %v", err);
  }
}
// App state: store the shared app-state keys (an encoded
// AppStateSyncKeyShare from the own phone) and fetch the collections.
void ClientReceivePeers::HandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) {
  auto parsed = std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>();
  if (kit::Error err = proto::Unmarshal(share, parsed.get())) {
    cli_.Log->Warnf("Failed to decode app state key share: %v", err);
    return;
  }
  // Its own task, and a context that the message's end does not cancel:
  // the fetches that follow may take long.
  kit::Context background = kit::WithoutCancel(ctx);
  Client::State& st = st_;
  st_.core->Go("appstate-key-share", [&st, background, parsed](const kit::Context&) {
    st.app_state_sync->handleAppStateSyncKeyShare(background, *parsed);
  });
}
// App state: the fatal-recovery snapshot from the primary phone; an error
// when an event handler reported failure.
kit::Error ClientReceivePeers::HandleAppStateRecovery(
    const kit::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp) {
  std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results;
  for (const auto& r : resp.peerdataoperationresult()) results.push_back(&r);
  if (st_.app_state_sync->handleAppStateRecovery(ctx, resp.stanzaid(), results)) return {};
  return ErrEventHandlerFailed;
}

void ClientReceivePeers::UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                                        std::shared_ptr<const types::MessageInfo> info, const std::string& name) {
  st_.users->updatePushName(ctx, user, user_alt, std::move(info), name);
}
void ClientReceivePeers::UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                                            std::shared_ptr<const types::MessageInfo> info, const std::string& name) {
  st_.users->updateBusinessName(ctx, user, user_alt, std::move(info), name);
}

// ---- The notification handlers' entries of the other areas.

// Pairing: the linking component.
void ClientReceivePeers::RotateADVSecret(const kit::Context& ctx) { st_.pairing->linking().rotateADVSecret(ctx); }
void ClientReceivePeers::TryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node) {
  st_.pairing->linking().tryHandleCodePairNotification(ctx, node);
}
void ClientReceivePeers::HandlePasskeyNotification(const kit::Context& ctx, const NodePtr& node) {
  st_.pairing->linking().handlePasskeyNotification(ctx, node);
}
void ClientReceivePeers::TryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) {
  st_.pairing->linking().tryHandlePasskeyContinuationNotification(ctx, node);
}
// App state.
kit::Error ClientReceivePeers::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                             bool only_if_not_synced) {
  return cli_.FetchAppState(ctx, name, full_sync, only_if_not_synced);
}
}  // namespace receive

receive::Receiver& Client::State::Receiver() { return receive->receiver; }

kit::Result<std::shared_ptr<events::Message>> Client::ParseWebMessage(
    const types::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& web_msg) {
  return state_->Receiver().ParseWebMessage(chat, web_msg);
}

void Client::StoreLIDPNMapping(const kit::Context& ctx, const types::JID& first, const types::JID& second) {
  state_->Receiver().StoreLIDPNMapping(ctx, first, second);
}

}  // namespace chatlane
