// The client's side of history sync: the façade method that delegates to
// the history component.

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/history/historysync.h"

namespace chatlane {

kit::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> Client::DownloadHistorySync(
    const kit::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronous_storage) {
  return state_->history->DownloadHistorySync(ctx, notif, synchronous_storage);
}

}  // namespace chatlane
