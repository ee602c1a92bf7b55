// The Client's entries of the app-state sync: thin glue over appstate::Sync,
// and the peers it is given over the Client.

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/core/core.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace chatlane::appstate {

// The Client's settings, read at each fetch, and its peer message.
class ClientAppStatePeers : public Peers {
 public:
  explicit ClientAppStatePeers(Client* cli) : cli_(cli) {}
  bool EmitAppStateEventsOnFullSync() override { return cli_->EmitAppStateEventsOnFullSync; }
  bool AppStateDebugLogs() override { return cli_->AppStateDebugLogs; }
  // The key request is a peer message to the own primary phone.
  kit::Error SendAppStateKeyRequest(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) override {
    WAWebProtobufsE2E::Message copy = msg;
    return cli_->SendPeerMessage(ctx, &copy).second;
  }

 private:
  Client* cli_;
};

}  // namespace chatlane::appstate

namespace chatlane {

appstate::Sync& Client::appStateSync() {
  std::call_once(appStateSyncOnce_, [this] {
    appStatePeers_ = std::make_shared<appstate::ClientAppStatePeers>(this);
    appStateSync_ = std::make_shared<appstate::Sync>(*core_, mediaComponent(), *appStatePeers_, appStateProc);
  });
  return *appStateSync_;
}

kit::Error Client::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                 bool only_if_not_synced) {
  return appStateSync().FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

void Client::goHandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) {
  auto parsed = std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>();
  if (kit::Error err = proto::Unmarshal(share, parsed.get())) {
    Log->Warnf("Failed to decode app state key share: %v", err);
    return;
  }
  // Its own task, and a context that the message's end does not cancel:
  // the fetches that follow may take long.
  kit::Context background = kit::WithoutCancel(ctx);
  core_->Go("appstate-key-share", [this, background, parsed](const kit::Context&) {
    appStateSync().handleAppStateSyncKeyShare(background, *parsed);
  });
}

bool Client::handleAppStateRecovery(
    const kit::Context& ctx, const std::string& stanzaID,
    const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
        results) {
  return appStateSync().handleAppStateRecovery(ctx, stanzaID, results);
}

}  // namespace chatlane
