// The Client's entries of the app-state sync: thin glue over appstate::Sync,
// and the peers it is given over the Client.

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"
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

appstate::Sync& Client::State::AppStateSync() {
  std::call_once(app_state_sync_once, [this] {
    app_state_peers = std::make_shared<appstate::ClientAppStatePeers>(&client);
    app_state_sync = std::make_shared<appstate::Sync>(*core, MediaComponent(), *app_state_peers, app_state_proc);
  });
  return *app_state_sync;
}

kit::Error Client::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                 bool only_if_not_synced) {
  return state_->AppStateSync().FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

}  // namespace chatlane
