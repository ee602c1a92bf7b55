// Trusted-contact privacy tokens.
#include "chatlane/queries/tctoken.h"

#include "chatlane/core/errors.h"
#include "kit/format.h"

namespace chatlane::queries {

using binary::Node;
using binary::Nodes;
using types::JID;

// Both user servers qualify, but user "0" and bots are refused even there; groups and newsletters
// fail the server test.
bool shouldSendTCTokenInChatAction(const JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

// Works in whole buckets, so the cutoff moves only when a new bucket begins. At 1700000000 the
// bucket is 2810; minus 3 gives 2807, times 604800 gives 1697673600.
kit::Time Tokens::currentTCTokenCutoffTimestamp() {
  return kit::Time::Unix((TCTokenBucket(services_.Clock()->Now()) - kTCTokenBuckets) * kTCTokenBucketSeconds).Local();
}

// The comparison is strict, so a token stamped exactly at the cutoff is still valid. A zero time
// counts as expired.
bool Tokens::isTCTokenExpired(kit::Time ts) { return ts.IsZero() || ts.Before(currentTCTokenCutoffTimestamp()); }

// Compares bucket numbers, not ages: a token issued two minutes ago is due for renewal if a bucket
// border lies between. A zero time, as for a contact with no record, is due at once.
bool Tokens::shouldSendNewTCToken(kit::Time sender_ts) {
  return sender_ts.IsZero() || TCTokenBucket(sender_ts) < TCTokenBucket(services_.Clock()->Now());
}

// Falls back to the bare phone-number address when the device, the LID store or the mapping is
// absent, or the lookup fails, so the caller gets an address rather than an error.
JID Tokens::resolveTCTokenStorageLID(const kit::Context& ctx, const JID& jid) {
  JID bare = jid.ToNonAD();
  if (bare.Server != types::DefaultUserServer) return bare;
  auto device = services_.Store();
  auto lids = device ? device->LIDs() : nullptr;
  if (!lids) return bare;
  auto lid = lids->GetLIDForPN(ctx, bare);
  if (!lid.ok()) {
    services_.Log().Debugf("Failed to resolve LID for tctoken JID %s: %v", bare, lid.error());
    return bare;
  }
  return lid->IsEmpty() ? bare : lid->ToNonAD();
}

// Returns the zero time when nothing is recorded, which shouldSendNewTCToken takes as due.
kit::Time Tokens::getTCTokenSenderTS(const JID& jid) {
  kit::MutexLock lk(tcTokenSenderTSLock_);
  auto it = tcTokenSenderTS_.find(jid.ToNonAD());
  return it == tcTokenSenderTS_.end() ? kit::Time() : it->second;
}

bool Tokens::validateAndSetTCTokenSenderTS(const JID& jid, kit::Time ts) {
  kit::MutexLock lk(tcTokenSenderTSLock_);
  JID key = jid.ToNonAD();
  // Checked before expiry, so an existing record wins: `ts` is then ignored and the result is true
  // even if `ts` has expired.
  if (tcTokenSenderTS_.count(key) != 0) return true;
  if (isTCTokenExpired(ts)) return false;
  tcTokenSenderTS_[key] = ts;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void Tokens::setTCTokenSenderTS(const JID& jid, kit::Time ts) {
  kit::MutexLock lk(tcTokenSenderTSLock_);
  tcTokenSenderTS_[jid.ToNonAD()] = ts;
  unlockedCleanupTCTokenSenderTSMap();
}

// Runs on writes to the map and scans it at most once per bucket length, so expired entries can
// linger until a later write. The zero initial time lets the first write scan.
void Tokens::unlockedCleanupTCTokenSenderTSMap() {
  kit::Time now = services_.Clock()->Now();
  if (!lastTCTokenSenderTSCleanup_.IsZero() &&
      now.Sub(lastTCTokenSenderTSCleanup_) < kTCTokenBucketSeconds * kit::kSecond) {
    return;
  }
  lastTCTokenSenderTSCleanup_ = now;
  kit::Time cutoff = currentTCTokenCutoffTimestamp();
  for (auto it = tcTokenSenderTS_.begin(); it != tcTokenSenderTS_.end();) {
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = it->second.Before(cutoff) ? tcTokenSenderTS_.erase(it) : std::next(it);
  }
}

kit::Result<std::string> Tokens::ensureTCToken(const kit::Context& ctx, const JID& jid) {
  auto device = services_.Store();
  if (!device || device->GetJID().IsEmpty()) return ErrNoDeviceJID;
  // The pruning task may run alongside the lookup below. The answer does not depend on which comes
  // first, because the stored row's expiry is checked here too.
  deleteExpiredPrivacyTokens();
  JID address = resolveTCTokenStorageLID(ctx, jid);
  auto tokens = device->PrivacyTokens();
  if (!tokens) return std::string();
  auto stored = tokens->GetPrivacyToken(ctx, address);
  if (!stored.ok()) return kit::Errorf("failed to get privacy token: %w", stored.error());
  if (stored->has_value()) {
    const store::PrivacyToken& tok = **stored;
    // The row carries two times: SenderTimestamp seeds the in-memory record of our own issue,
    // while Timestamp decides whether the stored token is returned. The seeding happens even when
    // that token is expired.
    validateAndSetTCTokenSenderTS(address, tok.SenderTimestamp);
    if (!tok.Token.empty() && !isTCTokenExpired(tok.Timestamp)) return tok.Token;
  }
  return std::string();
}

void Tokens::deleteExpiredPrivacyTokens() {
  bool expected = false;
  // Only the caller that flips the flag from false to true goes on; the others return without
  // waiting.
  if (!tcTokenDBPruneLock_.compare_exchange_strong(expected, true)) return;
  kit::Time now = services_.Clock()->Now();
  if (!lastTCTokenDBPrune_.IsZero() && now.Sub(lastTCTokenDBPrune_) < kTCTokenDBPruneSeconds * kit::kSecond) {
    tcTokenDBPruneLock_ = false;
    return;
  }
  lastTCTokenDBPrune_ = now;
  // The task outlives this call, so it uses the background context and clears the flag itself as
  // its last step.
  bool started = services_.Go("tctoken-prune", [this](const kit::Context&) {
    kit::Time cutoff = currentTCTokenCutoffTimestamp();
    auto device = services_.Store();
    auto tokens = device ? device->PrivacyTokens() : nullptr;
    if (tokens) {
      auto deleted = tokens->DeleteExpiredPrivacyTokens(services_.BackgroundContext(), cutoff);
      if (!deleted.ok()) {
        services_.Log().Warnf("Failed to remove expired tctokens from DB: %v", deleted.error());
      } else if (*deleted > 0) {
        services_.Log().Debugf("Removed %d expired tctokens from DB", *deleted);
      }
    }
    tcTokenDBPruneLock_ = false;
  });
  // A task that never started cannot clear the flag, and later prunings would be shut out.
  if (!started) tcTokenDBPruneLock_ = false;
}

void Tokens::issuePrivacyTokenAndSave(const JID& jid, kit::Time ts) {
  const kit::Context ctx = services_.BackgroundContext();
  JID bare = jid.ToNonAD();
  auto resp = issuePrivacyToken(ctx, bare, ts);
  if (!resp.ok()) {
    services_.Log().Errorf("Failed to issue privacy token for %s: %v", jid, resp.error());
    return;
  }
  // Recorded only after the server accepted the issue, and before the store is touched, so a
  // contact with no stored row still gets its in-memory time.
  setTCTokenSenderTS(bare, ts);
  auto device = services_.Store();
  auto tokens = device ? device->PrivacyTokens() : nullptr;
  if (!tokens) return;
  auto stored = tokens->GetPrivacyToken(ctx, bare);
  if (!stored.ok()) {
    services_.Log().Errorf("Failed to load tctoken while persisting sender timestamp for %s: %v", bare, stored.error());
    return;
  }
  if (!stored->has_value() || (*stored)->Token.empty()) return;
  // Copies the whole row so that writing it back changes the sender time alone and keeps the token
  // and its Timestamp.
  store::PrivacyToken tok = **stored;
  tok.SenderTimestamp = ts;
  if (kit::Error err = tokens->PutPrivacyTokens(ctx, {tok})) {
    services_.Log().Errorf("Failed to persist privacy token sender timestamp for %s: %v", bare, err);
  }
}

// Only sends the request and returns the reply; recording the time is left to
// issuePrivacyTokenAndSave. The time goes out as decimal Unix seconds.
kit::Result<NodePtr> Tokens::issuePrivacyToken(const kit::Context& ctx, const JID& jid, kit::Time ts) {
  InfoQuery q;
  q.Namespace = "privacy";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = Nodes{
      Node{"tokens",
           {},
           Nodes{Node{
               "token", {{"jid", jid.ToNonAD()}, {"t", std::to_string(ts.Unix())}, {"type", "trusted_contact"}}, {}}}}};
  return services_.SendIQ(ctx, std::move(q));
}

}  // namespace chatlane::queries
