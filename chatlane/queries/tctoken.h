// Trusted-contact privacy tokens: the 7-day buckets and the expiry cutoff,
// the storage address of a contact, the in-memory record of when this
// client last issued its own token to a contact, the pruning of expired
// tokens, and the issue query. The Client operations are declared in
// client.h and defined in tctoken.cpp.
//
// Library: chatlane_queries (linked as part of chatlane_core).
#pragma once

#include <cstdint>

#include "chatlane/types/jid.h"
#include "kit/time.h"

namespace chatlane {

// One token bucket: 7 days of Unix time, counted from the epoch (buckets
// start on Thursdays at 00:00 UTC).
inline constexpr int64_t kTCTokenBucketSeconds = 604800;
// How many whole buckets before the current one a token stays usable.
inline constexpr int64_t kTCTokenBuckets = 3;
// How often the token store is pruned at most.
inline constexpr int64_t kTCTokenDBPruneSeconds = 86400;

// The bucket number of a time.
inline int64_t tcTokenBucket(kit::Time t) { return t.Unix() / kTCTokenBucketSeconds; }

// Whether a token is sent in chat actions with `jid` at all.
bool shouldSendTCTokenInChatAction(const types::JID& jid);

}  // namespace chatlane
