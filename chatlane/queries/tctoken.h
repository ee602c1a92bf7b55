// Trusted-contact privacy tokens: the 7-day buckets and the expiry cutoff,
// the storage address of a contact, the in-memory record of when this
// client last issued its own token to a contact, the pruning of expired
// tokens, and the issue query: the component queries::Tokens. The Client
// keeps one; queries::Users, the send area's sender and the receive area's
// notification handlers are given it.
//
// Thread safety: every operation may be called from any task. The sender
// timestamps have their own lock, taken alone and never across a query or
// a store call; the pruning is guarded by a try-lock flag (below).
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "chatlane/core/services.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/mutex.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::queries {

// One token bucket: 7 days of Unix time, counted from the epoch (buckets
// start on Thursdays at 00:00 UTC).
inline constexpr int64_t kTCTokenBucketSeconds = 604800;
// How many whole buckets before the current one a token stays usable.
inline constexpr int64_t kTCTokenBuckets = 3;
// How often the token store is pruned at most.
inline constexpr int64_t kTCTokenDBPruneSeconds = 86400;

// The bucket number of a time.
inline int64_t TCTokenBucket(kit::Time t) { return t.Unix() / kTCTokenBucketSeconds; }

// Whether a token is sent in chat actions with `jid` at all.
bool shouldSendTCTokenInChatAction(const types::JID& jid);

class Tokens {
 public:
  // `services` outlives the component.
  explicit Tokens(core::Services& services) : services_(services) {}
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // The oldest time a token may carry, on the client's clock.
  kit::Time currentTCTokenCutoffTimestamp();
  bool isTCTokenExpired(kit::Time ts);
  // Whether a token issued at `sender_ts` is from an earlier bucket.
  bool shouldSendNewTCToken(kit::Time sender_ts);
  // The address tokens of `jid` are stored under: its LID when known.
  types::JID resolveTCTokenStorageLID(const kit::Context& ctx, const types::JID& jid);
  kit::Time getTCTokenSenderTS(const types::JID& jid);
  // Records `ts` unless a time is recorded already; false when `ts` is
  // expired (nothing recorded).
  bool validateAndSetTCTokenSenderTS(const types::JID& jid, kit::Time ts);
  void setTCTokenSenderTS(const types::JID& jid, kit::Time ts);
  // The stored, unexpired token of `jid`; empty when there is none.
  kit::Result<std::string> ensureTCToken(const kit::Context& ctx, const types::JID& jid);
  // Starts the pruning of expired tokens on a task, at most once a day.
  void deleteExpiredPrivacyTokens();
  // Issues this device's token to `jid` and records its time.
  void issuePrivacyTokenAndSave(const types::JID& jid, kit::Time ts);
  kit::Result<NodePtr> issuePrivacyToken(const kit::Context& ctx, const types::JID& jid, kit::Time ts);

  // True while a pruning task runs.
  bool pruning() const { return tcTokenDBPruneLock_.load(); }

 private:
  void unlockedCleanupTCTokenSenderTSMap() REQUIRES(tcTokenSenderTSLock_);

  core::Services& services_;
  // The sender timestamps of the contact tokens this device issued.
  kit::Mutex tcTokenSenderTSLock_;
  std::unordered_map<types::JID, kit::Time> tcTokenSenderTS_ GUARDED_BY(tcTokenSenderTSLock_);
  kit::Time lastTCTokenSenderTSCleanup_ GUARDED_BY(tcTokenSenderTSLock_);
  // The try-lock of the token-store pruning: taken without waiting and held
  // from the decision to prune until the pruning task ends (by another
  // thread, hence a flag rather than a mutex). Guards lastTCTokenDBPrune_.
  std::atomic<bool> tcTokenDBPruneLock_{false};
  kit::Time lastTCTokenDBPrune_;
};

}  // namespace chatlane::queries
