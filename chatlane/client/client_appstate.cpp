// The Client's entries of the app-state sync: thin glue over appstate::Sync,
// which NewClient makes with the media and send areas' components and the
// Client's settings.

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_send.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"

namespace chatlane {

void Client::State::MakeAppState() {
  app_state_proc = appstate::NewProcessor(core->Store(), core->Log().Sub("AppState"));
  app_state_sync = std::make_unique<appstate::Sync>(*core, *media, send->sender, client, app_state_proc);
}

kit::Error Client::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                 bool only_if_not_synced) {
  return state_->app_state_sync->FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

}  // namespace chatlane
