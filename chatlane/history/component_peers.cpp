/*
 * Forwards each history request to the media, send or query area, filling in what the Peers
 * interface leaves out: the history media type, the device and the logger.
 */
#include "chatlane/history/component_peers.h"

#include "chatlane/media/download.h"
#include "chatlane/media/media.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/cstoken.h"

namespace chatlane::history {

kit::Error ComponentPeers::Download(const kit::Context& ctx, const Notification& notif, std::string* data) {
  // A blob whose hash does not match is not history: nothing of it stays.
  kit::Error err = media_.Download(ctx, media::ProtoDownloadable(notif), data);
  // Any error empties the buffer, not just a hash mismatch, as Peers::Download promises.
  if (err) data->clear();
  return err;
}

kit::Error ComponentPeers::DeleteMedia(const kit::Context& ctx, std::string_view directPath, std::string_view encHandle,
                                       std::string_view fileEncSHA256) {
  return media_.DeleteMedia(ctx, media::MediaTypeHistory, directPath, encHandle, fileEncSHA256);
}

kit::Error ComponentPeers::StoreNCTSalt(const kit::Context& ctx, std::string_view salt) {
  // The device is looked up on each call and dereferenced, so the services must hold one by then.
  return send::storeNCTSalt(ctx, *services_.Store(), services_.Log(), salt);
}

void ComponentPeers::HandleHistoricalPushNames(
    const kit::Context& ctx, const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) {
  // Nothing is returned, so a caller cannot learn here whether the names were stored.
  users_.handleHistoricalPushNames(ctx, names);
}

}  // namespace chatlane::history
