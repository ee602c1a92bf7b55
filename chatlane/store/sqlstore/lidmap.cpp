#include "chatlane/store/sqlstore/lidmap.h"

#include <mutex>

#include "chatlane/util/log/record.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

using types::JID;

namespace {

bool IsPN(const JID& j) { return j.Server == types::DefaultUserServer; }
bool IsLID(const JID& j) { return j.Server == types::HiddenUserServer; }

// A result JID: the found user on `server`, keeping the asked device.
JID Result(const std::string& user, std::string_view server, const JID& asked) {
  JID j = types::NewJID(user, server);
  j.Device = asked.Device;
  return j;
}

}  // namespace

void CachedLIDMap::AfterCommit(const kit::Context& ctx, std::function<void()> apply) {
  if (db_->InTx(ctx)) {
    db_->OnCommit(ctx, [this, apply = std::move(apply)] {
      std::unique_lock<std::shared_mutex> lk(mu_);
      apply();
    });
  } else {
    apply();
  }
}

kit::Result<JID> CachedLIDMap::GetLIDForPN(const kit::Context& ctx, const JID& pn) {
  if (!IsPN(pn)) return kit::Errorf("invalid GetLIDForPN call with non-PN JID %s", pn);
  return getLIDMapping(ctx, types::HiddenUserServer, "SELECT lid FROM chatlane_lid_map WHERE pn=$1", true, pn);
}

kit::Result<JID> CachedLIDMap::GetPNForLID(const kit::Context& ctx, const JID& lid) {
  if (!IsLID(lid)) return kit::Errorf("invalid GetPNForLID call with non-LID JID %s", lid);
  return getLIDMapping(ctx, types::DefaultUserServer, "SELECT pn FROM chatlane_lid_map WHERE lid=$1", false, lid);
}

kit::Result<JID> CachedLIDMap::getLIDMapping(const kit::Context& ctx, std::string_view result_server, const char* query,
                                             bool pn_to_lid, const JID& jid) {
  Cache& source = pn_to_lid ? pn_to_lid_ : lid_to_pn_;
  Cache& reverse = pn_to_lid ? lid_to_pn_ : pn_to_lid_;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (auto it = source.find(jid.User); it != source.end()) {
      return it->second.empty() ? JID() : Result(it->second, result_server, jid);
    }
  }
  std::unique_lock<std::shared_mutex> lk(mu_);
  std::string found;
  kit::Error err = db_->QueryRow(ctx, query, Args(jid.User), [&](const Row& r) {
    found = r.Text(0);
    return kit::Error();
  });
  if (err && !kit::Is(err, ErrNoRows)) return err;
  std::string user = jid.User;
  AfterCommit(ctx, [&source, &reverse, user, found] {
    source[user] = found;
    if (!found.empty()) reverse[found] = user;
  });
  return found.empty() ? JID() : Result(found, result_server, jid);
}

kit::Error CachedLIDMap::GetManyLIDsForPNs(const kit::Context& ctx, const std::vector<JID>& pns,
                                           std::unordered_map<JID, JID>* out) {
  out->clear();
  if (pns.empty()) return {};
  std::vector<std::string> missing;
  std::unordered_map<std::string, std::vector<JID>> asked;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const JID& pn : pns) {
      if (!IsPN(pn)) continue;
      auto it = pn_to_lid_.find(pn.User);
      if (it != pn_to_lid_.end() && !it->second.empty()) {
        (*out)[pn] = Result(it->second, types::HiddenUserServer, pn);
      } else {
        missing.push_back(pn.User);
        asked[pn.User].push_back(pn);
      }
    }
  }
  if (missing.empty()) return {};
  std::unique_lock<std::shared_mutex> lk(mu_);
  std::string sql = "SELECT lid, pn FROM chatlane_lid_map WHERE pn IN (";
  Args args;
  for (size_t i = 0; i < missing.size(); i++) {
    sql += (i ? ", $" : "$") + std::to_string(i + 1);
    args.Add(missing[i]);
  }
  sql += ")";
  auto rows = TRY(db_->Query(ctx, sql, std::move(args)));
  std::vector<std::pair<std::string, std::string>> found;
  while (rows.Next()) {
    std::string lid = rows.row().Text(0), pn = rows.row().Text(1);
    found.emplace_back(lid, pn);
    for (const JID& j : asked[pn]) {
      JID l = j;
      l.User = lid;
      l.Server = std::string(types::HiddenUserServer);
      (*out)[j] = l;
    }
  }
  AfterCommit(ctx, [this, found] {
    for (const auto& [lid, pn] : found) {
      pn_to_lid_[pn] = lid;
      lid_to_pn_[lid] = pn;
    }
  });
  return rows.Err();
}

kit::Error CachedLIDMap::PutLIDMapping(const kit::Context& ctx, const JID& lid, const JID& pn) {
  if (!IsLID(lid) || !IsPN(pn)) return kit::Errorf("invalid PutLIDMapping call %s/%s", lid, pn);
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (auto it = pn_to_lid_.find(pn.User); it != pn_to_lid_.end() && it->second == lid.User) return {};
  std::vector<std::pair<std::string, std::string>> staged;
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) { return unlockedPutLIDMapping(tx, lid, pn, &staged); });
  if (err) return err;
  AfterCommit(ctx, [this, staged] {
    for (const auto& [l, p] : staged) ApplyPair(l, p);
  });
  return {};
}

kit::Error CachedLIDMap::PutManyLIDMappings(const kit::Context& ctx, const std::vector<LIDMapping>& mappings) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  std::vector<LIDMapping> keep;
  for (const auto& m : mappings) {
    if (!IsLID(m.LID) || !IsPN(m.PN)) {  // invalid pairs are dropped, the rest stored
      LogInvalidEntry(ctx, m);
      continue;
    }
    if (auto it = pn_to_lid_.find(m.PN.User); it != pn_to_lid_.end() && it->second == m.LID.User) continue;
    bool dup = false;
    for (const auto& k : keep) dup = dup || k == m;
    if (!dup) keep.push_back(m);
  }
  if (keep.empty()) return {};
  std::vector<std::pair<std::string, std::string>> staged;
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (const auto& m : keep) TRY(unlockedPutLIDMapping(tx, m.LID, m.PN, &staged));
    return {};
  });
  if (err) return err;
  AfterCommit(ctx, [this, staged] {
    for (const auto& [l, p] : staged) ApplyPair(l, p);
  });
  return {};
}

void CachedLIDMap::LogInvalidEntry(const kit::Context& ctx, const LIDMapping& m) {
  if (waLog::RecordLogger* records = waLog::RecordLoggerOf(ctx)) {
    if (records->Enabled(waLog::RecordLevel::kDebug)) {
      records->Record(waLog::RecordLevel::kDebug, "Ignoring invalid entry in PutManyLIDMappings",
                      {{"entry_lid", m.LID.String()}, {"entry_pn", m.PN.String()}});
    }
    return;
  }
  log_->Debugf("Ignoring invalid entry in PutManyLIDMappings (entry_lid %s, entry_pn %s)", m.LID, m.PN);
}

kit::Error CachedLIDMap::unlockedPutLIDMapping(const kit::Context& ctx, const JID& lid, const JID& pn,
                                               std::vector<std::pair<std::string, std::string>>* staged) {
  if (!IsLID(lid) || !IsPN(pn)) return kit::Errorf("invalid PutLIDMapping call %s/%s", lid, pn);
  TRY(db_->Exec(ctx, "DELETE FROM chatlane_lid_map WHERE pn=$1 AND lid<>$2", Args(pn.User, lid.User)));
  TRY(db_->Exec(ctx,
                "INSERT INTO chatlane_lid_map (lid, pn) VALUES ($1, $2) "
                "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE chatlane_lid_map.pn<>excluded.pn",
                Args(lid.User, pn.User)));
  staged->emplace_back(lid.User, pn.User);
  return {};
}

void CachedLIDMap::ApplyPair(const std::string& l, const std::string& p) {
  std::string old_l = pn_to_lid_.count(p) ? pn_to_lid_[p] : "";
  std::string old_p = lid_to_pn_.count(l) ? lid_to_pn_[l] : "";
  pn_to_lid_[p] = l;
  lid_to_pn_[l] = p;
  if (!old_p.empty() && old_p != p) {
    if (auto it = pn_to_lid_.find(old_p); it != pn_to_lid_.end() && it->second == l) pn_to_lid_.erase(it);
  }
  if (!old_l.empty() && old_l != l) {
    if (auto it = lid_to_pn_.find(old_l); it != lid_to_pn_.end() && it->second == p) lid_to_pn_.erase(it);
  }
}

}  // namespace chatlane::sqlstore
