// The Client's entry of the app-state sync: a delegation to appstate::Sync,
// which NewClient makes with the media and send areas' components and the
// Client's settings.

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"

namespace chatlane {

kit::Error Client::FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                                 bool only_if_not_synced) {
  return state_->app_state_sync->FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

}  // namespace chatlane
