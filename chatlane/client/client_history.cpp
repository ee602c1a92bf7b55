// The client's side of history sync: the peers it is given and the
// façade methods that delegate to the history component.

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/download.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/cstoken.h"

namespace chatlane::history {

// The areas beside history sync as it sees them: the media area's download
// and deletion, the send area's NCT salt store and the query area's push
// names, all still reached through the Client. The client outlives it.
class ClientHistoryPeers : public Peers {
 public:
  ClientHistoryPeers(Client* cli, Client::State& st) : cli_(cli), st_(st) {}
  kit::Error Download(const kit::Context& ctx, const history::Notification& notif, std::string* data) override {
    // A blob whose hash does not match is not history: nothing of it stays.
    kit::Error err = cli_->Download(ctx, media::ProtoDownloadable(notif), data);
    if (err) data->clear();
    return err;
  }
  kit::Error DeleteMedia(const kit::Context& ctx, std::string_view directPath, std::string_view encHandle,
                         std::string_view fileEncSHA256) override {
    return cli_->DeleteMedia(ctx, media::MediaTypeHistory, directPath, encHandle, fileEncSHA256);
  }
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override {
    return send::storeNCTSalt(ctx, *cli_->Store, *cli_->Log, salt);
  }
  void HandleHistoricalPushNames(
      const kit::Context& ctx,
      const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) override {
    st_.users->handleHistoricalPushNames(ctx, names);
  }

 private:
  Client* cli_;
  Client::State& st_;
};

}  // namespace chatlane::history

namespace chatlane {

history::Syncer& Client::State::HistoryComponent() {
  std::call_once(history_once, [this] {
    history_peers = std::make_shared<history::ClientHistoryPeers>(&client, *this);
    history = std::make_shared<history::Syncer>(*core, *history_peers);
  });
  return *history;
}

kit::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> Client::DownloadHistorySync(
    const kit::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronous_storage) {
  return state_->HistoryComponent().DownloadHistorySync(ctx, notif, synchronous_storage);
}

}  // namespace chatlane
