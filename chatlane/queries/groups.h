// queries::Groups: group queries ("w:g2"), the group cache they fill and
// the send path reads, the parsing of group notifications ("w:gp2") into
// events (keeping the cache current), and the broadcast lists: the
// account's status privacy lists and the recipients of a status update.
// The cache entry and the free parsers are in group.h.
//
// Thread safety: every operation may be called from any task.
// getCachedGroupData holds the group cache's lock across the query of a
// missing entry, so one query answers all callers (see caches.h and
// chatlane/client/concurrency.md); nothing else here holds a lock across a
// query.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/group.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/user.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::queries {

// Built with the core's services alone.
class Groups {
 public:
  // `services` outlives the component.
  explicit Groups(core::Services& services) : services_(services) {}
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // One group query of `type` to `target` with `content`.
  kit::Result<NodePtr> sendGroupIQ(const kit::Context& ctx, const std::string& type, const types::JID& target,
                                   binary::Node content);
  // The groups the account takes part in, with their participants (all
  // cached; their LID mappings and redacted phones stored).
  kit::Result<std::vector<types::GroupInfo>> GetJoinedGroups(const kit::Context& ctx);
  // One group's info, cached (under the cache's lock) with its members'
  // LID mappings and redacted phones stored.
  kit::Result<types::GroupInfo> getGroupInfo(const kit::Context& ctx, const types::JID& jid);
  // The cache entry of `jid`, asked for when missing, with the cache's lock
  // held across the query.
  kit::Result<std::shared_ptr<const groupMetaCache>> getCachedGroupData(const kit::Context& ctx, const types::JID& jid);
  // The group element's own attribute failures go to *attr_err; the info is
  // filled as far as it could be read.
  types::GroupInfo parseGroupNode(const binary::Node& node, kit::Error* attr_err);
  // A group notification as its event and what the store keeps of it; the
  // cache takes the change.
  kit::Result<GroupChangeResult> parseGroupNotification(const binary::Node& node);

  // The status privacy lists, the default one first; the service's
  // default (all contacts) when it names none.
  kit::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const kit::Context& ctx);
  // Who receives a status update under the default list.
  kit::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const kit::Context& ctx);
  // The members of a broadcast list (only the status list is supported),
  // the own account among them.
  kit::Result<std::vector<types::JID>> getBroadcastListParticipants(const kit::Context& ctx, const types::JID& jid);

  // The group cache, read by the send path.
  GroupCache& cache() { return cache_; }

 private:
  // The info query of getGroupInfo, without the cache.
  kit::Result<types::GroupInfo> QueryGroupInfo(const kit::Context& ctx, const types::JID& jid);
  // Stores the LID mappings and redacted phones of a cached group's members.
  void StoreGroupMembers(const kit::Context& ctx, const types::JID& jid, const GroupCache::Members& members);

  core::Services& services_;
  GroupCache cache_;
};

}  // namespace chatlane::queries
