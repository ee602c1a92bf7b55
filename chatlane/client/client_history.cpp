// The client's side of history sync: the peers it is given and the
// façade methods that delegate to the history component.

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/download.h"
#include "chatlane/media/media.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/cstoken.h"

namespace chatlane::history {

// The areas beside history sync as it sees them: the media component's
// download and deletion, the send area's NCT salt store over the device
// and the query area's push names. The components outlive it.
class ClientHistoryPeers final : public Peers {
 public:
  ClientHistoryPeers(core::Services& services, media::Media& media, queries::Users& users)
      : services_(services), media_(media), users_(users) {}

  kit::Error Download(const kit::Context& ctx, const history::Notification& notif, std::string* data) override {
    // A blob whose hash does not match is not history: nothing of it stays.
    kit::Error err = media_.Download(ctx, media::ProtoDownloadable(notif), data);
    if (err) data->clear();
    return err;
  }
  kit::Error DeleteMedia(const kit::Context& ctx, std::string_view directPath, std::string_view encHandle,
                         std::string_view fileEncSHA256) override {
    return media_.DeleteMedia(ctx, media::MediaTypeHistory, directPath, encHandle, fileEncSHA256);
  }
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override {
    return send::storeNCTSalt(ctx, *services_.Store(), services_.Log(), salt);
  }
  void HandleHistoricalPushNames(
      const kit::Context& ctx,
      const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) override {
    users_.handleHistoricalPushNames(ctx, names);
  }

 private:
  core::Services& services_;
  media::Media& media_;
  queries::Users& users_;
};

}  // namespace chatlane::history

namespace chatlane {

void Client::State::MakeHistory() {
  history_peers = std::make_unique<history::ClientHistoryPeers>(*core, *media, *users);
  history = std::make_unique<history::Syncer>(*core, *history_peers);
}

kit::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> Client::DownloadHistorySync(
    const kit::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronous_storage) {
  return state_->history->DownloadHistorySync(ctx, notif, synchronous_storage);
}

}  // namespace chatlane
