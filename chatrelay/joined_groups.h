// JoinedGroups: the groups the account has joined, as the last successful
// Load read them from the service; the source of the group names the
// intake puts on its items.
//
// Thread safety: every operation may be called from any thread at once.
// `mu_` guards the list; it is held only to replace or read it, never
// across the network call of Load nor while another owner's lock is taken
// (the allowed list is read from the Inbox after mu_ is released).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chatrelay/gateway_link.h"
#include "chatrelay/inbox.h"
#include "chatrelay/link.h"
#include "kit/context.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace chatrelay {

struct Group {
  std::string ID;
  std::string Name;
  bool Allowed = false;
  int64_t Participants = 0;
};

class JoinedGroups {
 public:
  // Asks the client of `link` under contexts derived from `ctx`; reads the
  // allowed list of `inbox`.
  JoinedGroups(Link& link, Inbox& inbox, kit::Context ctx) : link_(link), inbox_(inbox), ctx_(std::move(ctx)) {}

  // Reads the joined groups from the service and keeps them; each flagged
  // when allowed, sorted by lower-cased name. errNotConnected while the
  // device is not linked.
  kit::Result<std::vector<Group>> Load() EXCLUDES(mu_);
  // The allowed ones of Load.
  kit::Result<std::vector<Group>> Chats() EXCLUDES(mu_);
  // The name of the joined group `jid`, or "" when it is not known.
  std::string groupName(const std::string& jid) EXCLUDES(mu_);
  // After an unlink: no groups known.
  void Clear() EXCLUDES(mu_);

 private:
  Link& link_;
  Inbox& inbox_;
  const kit::Context ctx_;

  kit::Mutex mu_;
  std::vector<LinkedGroup> groups_ GUARDED_BY(mu_);
};

}  // namespace chatrelay
