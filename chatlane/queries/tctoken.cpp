// Trusted-contact privacy tokens.
#include "chatlane/queries/tctoken.h"

#include "chatlane/client/client.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;
using types::JID;

kit::Time Client::currentTCTokenCutoffTimestamp() {
  return kit::Time::Unix((tcTokenBucket(clock->Now()) - kTCTokenBuckets) * kTCTokenBucketSeconds).Local();
}

bool Client::isTCTokenExpired(kit::Time ts) { return ts.IsZero() || ts.Before(currentTCTokenCutoffTimestamp()); }

bool Client::shouldSendNewTCToken(kit::Time senderTS) {
  return senderTS.IsZero() || tcTokenBucket(senderTS) < tcTokenBucket(clock->Now());
}

bool shouldSendTCTokenInChatAction(const JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

JID Client::resolveTCTokenStorageLID(const kit::Context& ctx, const JID& jid) {
  JID bare = jid.ToNonAD();
  if (bare.Server != types::DefaultUserServer) return bare;
  auto lids = Store ? Store->LIDs() : nullptr;
  if (!lids) return bare;
  auto lid = lids->GetLIDForPN(ctx, bare);
  if (!lid.ok()) {
    Log->Debugf("Failed to resolve LID for tctoken JID %s: %v", bare, lid.error());
    return bare;
  }
  return lid->IsEmpty() ? bare : lid->ToNonAD();
}

kit::Time Client::getTCTokenSenderTS(const JID& jid) {
  std::lock_guard<std::mutex> lk(tcTokenSenderTSLock);
  auto it = tcTokenSenderTS.find(jid.ToNonAD());
  return it == tcTokenSenderTS.end() ? kit::Time() : it->second;
}

bool Client::validateAndSetTCTokenSenderTS(const JID& jid, kit::Time ts) {
  std::lock_guard<std::mutex> lk(tcTokenSenderTSLock);
  JID key = jid.ToNonAD();
  if (tcTokenSenderTS.count(key) != 0) return true;
  if (isTCTokenExpired(ts)) return false;
  tcTokenSenderTS[key] = ts;
  unlockedCleanupTCTokenSenderTSMap();
  return true;
}

void Client::setTCTokenSenderTS(const JID& jid, kit::Time ts) {
  std::lock_guard<std::mutex> lk(tcTokenSenderTSLock);
  tcTokenSenderTS[jid.ToNonAD()] = ts;
  unlockedCleanupTCTokenSenderTSMap();
}

void Client::unlockedCleanupTCTokenSenderTSMap() {
  kit::Time now = clock->Now();
  if (!lastTCTokenSenderTSCleanup.IsZero() &&
      now.Sub(lastTCTokenSenderTSCleanup) < kTCTokenBucketSeconds * kit::kSecond) {
    return;
  }
  lastTCTokenSenderTSCleanup = now;
  kit::Time cutoff = currentTCTokenCutoffTimestamp();
  for (auto it = tcTokenSenderTS.begin(); it != tcTokenSenderTS.end();) {
    it = it->second.Before(cutoff) ? tcTokenSenderTS.erase(it) : std::next(it);
  }
}

kit::Result<std::string> Client::ensureTCToken(const kit::Context& ctx, const JID& jid) {
  if (getOwnID().IsEmpty()) return ErrNoDeviceJID;
  deleteExpiredPrivacyTokens();
  JID address = resolveTCTokenStorageLID(ctx, jid);
  auto tokens = Store->PrivacyTokens();
  if (!tokens) return std::string();
  auto stored = tokens->GetPrivacyToken(ctx, address);
  if (!stored.ok()) return kit::Errorf("failed to get privacy token: %w", stored.error());
  if (stored->has_value()) {
    const store::PrivacyToken& tok = **stored;
    validateAndSetTCTokenSenderTS(address, tok.SenderTimestamp);
    if (!tok.Token.empty() && !isTCTokenExpired(tok.Timestamp)) return tok.Token;
  }
  return std::string();
}

void Client::deleteExpiredPrivacyTokens() {
  bool expected = false;
  if (!tcTokenDBPruneLock.compare_exchange_strong(expected, true)) return;
  kit::Time now = clock->Now();
  if (!lastTCTokenDBPrune.IsZero() && now.Sub(lastTCTokenDBPrune) < kTCTokenDBPruneSeconds * kit::kSecond) {
    tcTokenDBPruneLock = false;
    return;
  }
  lastTCTokenDBPrune = now;
  bool started = tasks.Go("tctoken-prune", [this](const kit::Context&) {
    kit::Time cutoff = currentTCTokenCutoffTimestamp();
    auto tokens = Store ? Store->PrivacyTokens() : nullptr;
    if (tokens) {
      auto deleted = tokens->DeleteExpiredPrivacyTokens(BackgroundEventCtx, cutoff);
      if (!deleted.ok()) {
        Log->Warnf("Failed to remove expired tctokens from DB: %v", deleted.error());
      } else if (*deleted > 0) {
        Log->Debugf("Removed %d expired tctokens from DB", *deleted);
      }
    }
    tcTokenDBPruneLock = false;
  });
  if (!started) tcTokenDBPruneLock = false;
}

void Client::issuePrivacyTokenAndSave(const JID& jid, kit::Time ts) {
  const kit::Context& ctx = BackgroundEventCtx;
  JID bare = jid.ToNonAD();
  auto resp = issuePrivacyToken(ctx, bare, ts);
  if (!resp.ok()) {
    Log->Errorf("Failed to issue privacy token for %s: %v", jid, resp.error());
    return;
  }
  setTCTokenSenderTS(bare, ts);
  auto tokens = Store ? Store->PrivacyTokens() : nullptr;
  if (!tokens) return;
  auto stored = tokens->GetPrivacyToken(ctx, bare);
  if (!stored.ok()) {
    Log->Errorf("Failed to load tctoken while persisting sender timestamp for %s: %v", bare, stored.error());
    return;
  }
  if (!stored->has_value() || (*stored)->Token.empty()) return;
  store::PrivacyToken tok = **stored;
  tok.SenderTimestamp = ts;
  if (kit::Error err = tokens->PutPrivacyTokens(ctx, {tok})) {
    Log->Errorf("Failed to persist privacy token sender timestamp for %s: %v", bare, err);
  }
}

kit::Result<NodePtr> Client::issuePrivacyToken(const kit::Context& ctx, const JID& jid, kit::Time ts) {
  InfoQuery q;
  q.Namespace = "privacy";
  q.Type = iqSet;
  q.To = ServerJID;
  q.Content = Nodes{
      Node{"tokens",
           {},
           Nodes{Node{
               "token", {{"jid", jid.ToNonAD()}, {"t", std::to_string(ts.Unix())}, {"type", "trusted_contact"}}, {}}}}};
  return sendIQ(ctx, std::move(q));
}

}  // namespace chatlane
