// history::ComponentPeers: the history component's peers (history::Peers)
// as the client has them, over the areas' own components: the media
// component's download and deletion of a blob, the send area's NCT salt
// store over the device and the query area's push names. Tests, the fuzz
// target and the benchmark give the Syncer peers of their own instead.
//
// Library: chatlane_history (linked as part of chatlane).
//
// Thread safety: as the components'; every method may be called from any
// task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/core/services.h"
#include "chatlane/history/historysync.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::media {
class Media;
}  // namespace chatlane::media
namespace chatlane::queries {
class Users;
}  // namespace chatlane::queries

namespace chatlane::history {

class ComponentPeers final : public Peers {
 public:
  // `services`, `media` and `users` outlive it.
  ComponentPeers(core::Services& services, media::Media& media, queries::Users& users)
      : services_(services), media_(media), users_(users) {}
  ComponentPeers(const ComponentPeers&) = delete;
  ComponentPeers& operator=(const ComponentPeers&) = delete;

  kit::Error Download(const kit::Context& ctx, const Notification& notif, std::string* data) override;
  kit::Error DeleteMedia(const kit::Context& ctx, std::string_view directPath, std::string_view encHandle,
                         std::string_view fileEncSHA256) override;
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override;
  void HandleHistoricalPushNames(
      const kit::Context& ctx,
      const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) override;

 private:
  core::Services& services_;
  media::Media& media_;
  queries::Users& users_;
};

}  // namespace chatlane::history
