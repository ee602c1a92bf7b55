// Entry points that notifications call into areas not built yet.
//
// Each area removes its function from this file when it adds it to its own:
// app-state sync (FetchAppState: fetch and apply one collection's patches).
// Until then a "server_sync" push syncs nothing.
#include "chatlane/client/client.h"

namespace chatlane {

kit::Error Client::FetchAppState(const kit::Context&, const appstate::WAPatchName& name, bool, bool) {
  Log->Debugf("App-state sync of %s is not available yet", name);
  return {};
}

}  // namespace chatlane
