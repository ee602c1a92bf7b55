// The Client's entries of the app-state sync: thin glue over appstate::Sync,
// which it makes on first use with the media and send areas' components
// and views of two of its settings.

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_send.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"

namespace chatlane {

appstate::Sync& Client::State::AppStateSync() {
  std::call_once(app_state_sync_once, [this] {
    app_state_sync = std::make_shared<appstate::Sync>(
        *core, MediaComponent(), SendArea().sender,
        appstate::Settings{client.EmitAppStateEventsOnFullSync, client.AppStateDebugLogs}, app_state_proc);
  });
  return *app_state_sync;
}

kit::Error Client::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                 bool only_if_not_synced) {
  return state_->AppStateSync().FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

}  // namespace chatlane
