// queries::Users: user and device lookups over the service's user-sync
// ("usync") query and the Messenger device query, the per-user device
// cache they fill, and the push and business names learnt on the way
// (from messages, profile answers and history sync). The records and
// parsers they share with the receive path are in user.h.
//
// Thread safety: every operation may be called from any task. The device
// cache's lock is held by GetUserDevices across the queries of its misses
// (see caches.h and chatlane/client/concurrency.md); nothing else here
// holds a lock across a query or a dispatch.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/user.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "chatlane/types/user.h"
#include "kit/context.h"
#include "kit/result.h"

namespace WAWebProtobufsHistorySync {
class Pushname;
}  // namespace WAWebProtobufsHistorySync

namespace chatlane::queries {

// Built with the core's services (also the usync's request ID) and the
// contact tokens that a profile query carries.
class Users {
 public:
  // Both outlive the component.
  Users(core::Services& services, Tokens& tokens) : services_(services), tokens_(tokens) {}
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // One user-sync query for `jids` with the `query` children; the answer's
  // "list" element. At most one `extras`.
  kit::Result<binary::Node> usync(const kit::Context& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                                  const std::string& context, const std::vector<binary::Node>& query,
                                  const std::vector<UsyncQueryExtras>& extras = {});
  // Profiles: verified business names, status texts, pictures, devices and
  // LIDs (stored in the LID map).
  kit::Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const kit::Context& ctx,
                                                                           const std::vector<types::JID>& jids);
  // The devices of `jids`: from the cache, else asked (and cached).
  kit::Result<std::vector<types::JID>> GetUserDevices(const kit::Context& ctx, const std::vector<types::JID>& jids);
  // The Messenger device query for one chunk of users; the answer's
  // "users" element.
  kit::Result<binary::Node> getFBIDDevicesInternal(const kit::Context& ctx, const std::vector<types::JID>& jids);
  // The devices of Messenger users, 15 users a query; `cache` is the
  // device cache's map, its lock held by the caller.
  kit::Result<std::vector<types::JID>> getFBIDDevices(const kit::Context& ctx, const std::vector<types::JID>& jids,
                                                      DeviceCache::Map& cache);

  // Stores a changed push or business name under the user's identity and
  // its other one (given, or from the LID map) and dispatches the PushName
  // or BusinessName event; nothing when the name did not change.
  void updatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      std::shared_ptr<const types::MessageInfo> message_info, const std::string& name);
  void updateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          std::shared_ptr<const types::MessageInfo> message_info, const std::string& name);
  // The push names of a history sync, stored without events.
  void handleHistoricalPushNames(const kit::Context& ctx,
                                 const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names);

  // The device cache, also kept current by the device notifications and
  // read by the send path.
  DeviceCache& devices() { return devices_; }

 private:
  core::Services& services_;
  Tokens& tokens_;
  DeviceCache devices_;
};

}  // namespace chatlane::queries
