/*
 * Translates users between phone numbers and LIDs, answering from two mirrored maps under a reader
 * lock and going to SQL under the writer lock when they cannot answer. Puts write the table in a
 * transaction and collect their pairs in a staged list, which ApplyPair moves into the maps. Both
 * paths hand their map changes to AfterCommit, which picks the moment they run. Lookups copy
 * applied_ while holding the lock and compare it when their change runs, which is how they notice
 * a put that came in between.
 */
#include "chatlane/store/sqlstore/lidmap.h"

#include <string_view>

#include "chatlane/util/log/record.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

using types::JID;

namespace {

// The match is exact, so a group or hosted JID counts as neither kind.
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
    // By commit time the method that registered this hook has released mu_, so the hook locks for
    // itself. It also holds `this`, so the map must outlive the transaction.
    db_->OnCommit(ctx, [this, apply = std::move(apply)] {
      kit::WriterLock lk(mu_);
      apply();
    });
  } else {
    // The caller already holds mu_ for writing, so it is not taken again.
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
  {
    kit::ReaderLock lk(mu_);
    const Cache& source = pn_to_lid ? pn_to_lid_ : lid_to_pn_;
    if (auto it = source.find(jid.User); it != source.end()) {
      // An empty string marks a known miss and gives an empty JID without a query; an absent key
      // means not asked yet and falls through.
      return it->second.empty() ? JID() : Result(it->second, result_server, jid);
    }
  }
  // The reader lock is gone before this one is taken. If another thread fills the entry in
  // between, the query simply runs once more.
  kit::WriterLock lk(mu_);
  std::string found;
  kit::Error err = db_->QueryRow(ctx, query, Args(jid.User), [&](const Row& r) {
    found = r.Text(0);
    return kit::Error();
  });
  // A missing row is an answer, not a failure: `found` stays empty and is cached as a miss below.
  if (err && !kit::Is(err, ErrNoRows)) return err;
  // User, result and counter are captured by value because the hook may run after this call has
  // returned.
  AfterCommit(ctx, [this, pn_to_lid, user = jid.User, found, applied = applied_] {
    mu_.AssertHeld();
    // A pair applied since the query (a put that committed meanwhile) is
    // newer than what the query read.
    if (applied_ != applied) return;
    Cache& source = pn_to_lid ? pn_to_lid_ : lid_to_pn_;
    Cache& reverse = pn_to_lid ? lid_to_pn_ : pn_to_lid_;
    if (found.empty()) {
      // try_emplace leaves an existing entry alone. A pair cached by another lookup does not raise
      // applied_, so the check above would not protect it from this miss.
      source.try_emplace(user);
      return;
    }
    // One query fills both directions, so the reverse lookup is then answered from memory.
    source[user] = found;
    reverse[found] = user;
  });
  return found.empty() ? JID() : Result(found, result_server, jid);
}

kit::Error CachedLIDMap::GetManyLIDsForPNs(const kit::Context& ctx, const std::vector<JID>& pns,
                                           std::unordered_map<JID, JID>* out) {
  out->clear();
  if (pns.empty()) return {};
  // The asked phone numbers that memory does not answer, in list order; one
  // known to have no LID is asked again.
  std::vector<const JID*> missing;
  {
    kit::ReaderLock lk(mu_);
    for (const JID& pn : pns) {
      // Other JIDs are skipped silently here, while GetLIDForPN returns an error for them.
      if (!IsPN(pn)) continue;
      auto it = pn_to_lid_.find(pn.User);
      if (it != pn_to_lid_.end() && !it->second.empty()) {
        out->try_emplace(pn, Result(it->second, types::HiddenUserServer, pn));
        continue;
      }
      // Points into `pns`, which outlives the call.
      missing.push_back(&pn);
    }
  }
  if (missing.empty()) return {};
  kit::WriterLock lk(mu_);
  std::string sql = "SELECT lid, pn FROM chatlane_lid_map WHERE pn IN (";
  Args args;
  // Each user part once per asked JID, the asked JIDs under their user part.
  std::unordered_map<std::string_view, std::vector<const JID*>> asked;
  // Three missing numbers give "IN ($1, $2, $3)". The same user asked with devices 0 and 2 takes
  // two placeholders but one key in `asked`, so its single row answers both JIDs.
  for (size_t i = 0; i < missing.size(); i++) {
    sql += i ? ", $" : "$";
    sql += std::to_string(i + 1);
    args.Add(std::string_view(missing[i]->User));
    asked[missing[i]->User].push_back(missing[i]);
  }
  sql += ")";
  auto rows = TRY(db_->Query(ctx, sql, std::move(args)));
  Staged found;
  while (rows.Next()) {
    std::string lid = rows.row().Text(0), pn = rows.row().Text(1);
    if (auto it = asked.find(pn); it != asked.end()) {
      for (const JID* j : it->second) {
        // Copying the asked JID carries its device over; user and server are then replaced.
        JID l = *j;
        l.User = lid;
        l.Server = std::string(types::HiddenUserServer);
        (*out)[*j] = std::move(l);
      }
    }
    found.emplace_back(std::move(lid), std::move(pn));
  }
  // Phone numbers without a row are neither in the result nor cached.
  AfterCommit(ctx, [this, found = std::move(found), applied = applied_] {
    mu_.AssertHeld();
    if (applied_ != applied) return;  // a put applied since the query is newer
    for (const auto& [lid, pn] : found) {
      pn_to_lid_[pn] = lid;
      lid_to_pn_[lid] = pn;
    }
  });
  // Rows read before an iteration error are still returned and cached; the error itself surfaces
  // here.
  return rows.Err();
}

kit::Error CachedLIDMap::PutLIDMapping(const kit::Context& ctx, const JID& lid, const JID& pn) {
  if (!IsLID(lid) || !IsPN(pn)) return kit::Errorf("invalid PutLIDMapping call %s/%s", lid, pn);
  kit::WriterLock lk(mu_);
  // Only user parts are compared, so a different device does not cause a write.
  if (auto it = pn_to_lid_.find(pn.User); it != pn_to_lid_.end() && it->second == lid.User) return {};
  Staged staged;
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) {
    mu_.AssertHeld();
    return unlockedPutLIDMapping(tx, lid, pn, &staged);
  });
  if (err) return err;
  AfterCommit(ctx, [this, staged = std::move(staged)] {
    mu_.AssertHeld();
    for (const auto& [l, p] : staged) ApplyPair(l, p);
  });
  return {};
}

kit::Error CachedLIDMap::PutManyLIDMappings(const kit::Context& ctx, const std::vector<LIDMapping>& mappings) {
  kit::WriterLock lk(mu_);
  std::vector<LIDMapping> keep;
  for (const auto& m : mappings) {
    if (!IsLID(m.LID) || !IsPN(m.PN)) {  // invalid pairs are dropped, the rest stored
      LogInvalidEntry(ctx, m);
      continue;
    }
    // The writer lock is held from this check through the transaction, so the maps cannot change
    // under it.
    if (auto it = pn_to_lid_.find(m.PN.User); it != pn_to_lid_.end() && it->second == m.LID.User) continue;
    bool dup = false;
    for (const auto& k : keep) dup = dup || k == m;
    if (!dup) keep.push_back(m);
  }
  if (keep.empty()) return {};
  Staged staged;
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    mu_.AssertHeld();
    // One transaction covers the batch, so a failing pair undoes the earlier ones and nothing is
    // applied to the maps. With {L1, P} then {L2, P} the later pair wins.
    for (const auto& m : keep) TRY(unlockedPutLIDMapping(tx, m.LID, m.PN, &staged));
    return {};
  });
  if (err) return err;
  AfterCommit(ctx, [this, staged = std::move(staged)] {
    mu_.AssertHeld();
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
    // A record logger with debug disabled still ends here; the line logger is not a fallback for
    // it.
    return;
  }
  log_->Debugf("Ignoring invalid entry in PutManyLIDMappings (entry_lid %s, entry_pn %s)", m.LID, m.PN);
}

kit::Error CachedLIDMap::unlockedPutLIDMapping(const kit::Context& ctx, const JID& lid, const JID& pn, Staged* staged) {
  if (!IsLID(lid) || !IsPN(pn)) return kit::Errorf("invalid PutLIDMapping call %s/%s", lid, pn);
  // The conflict clause below handles only a repeated LID, so other rows of this number must go
  // first. With (L1, P) stored, putting (L2, P) deletes L1's row and inserts the new one. With (L,
  // P1) stored, putting (L, P2) deletes nothing and the upsert changes pn.
  TRY(db_->Exec(ctx, "DELETE FROM chatlane_lid_map WHERE pn=$1 AND lid<>$2", Args(pn.User, lid.User)));
  TRY(db_->Exec(ctx,
                "INSERT INTO chatlane_lid_map (lid, pn) VALUES ($1, $2) "
                "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE chatlane_lid_map.pn<>excluded.pn",
                Args(lid.User, pn.User)));
  // Staged even if the table already held the pair, so memory learns it too.
  staged->emplace_back(lid.User, pn.User);
  return {};
}

void CachedLIDMap::ApplyPair(const std::string& l, const std::string& p) {
  // The old partners must be read before the assignments below overwrite them.
  std::string old_l = pn_to_lid_.count(p) ? pn_to_lid_[p] : "";
  std::string old_p = lid_to_pn_.count(l) ? lid_to_pn_[l] : "";
  pn_to_lid_[p] = l;
  lid_to_pn_[l] = p;
  // Makes lookups that queried before this put discard their cache change.
  applied_++;
  if (!old_p.empty() && old_p != p) {
    // Moving L from P1 to P2 leaves P1 still pointing at L, so that entry is erased. The value
    // check spares an entry that points to another LID. Erasing, rather than storing an empty
    // string, makes the next single lookup ask the table.
    if (auto it = pn_to_lid_.find(old_p); it != pn_to_lid_.end() && it->second == l) pn_to_lid_.erase(it);
  }
  if (!old_l.empty() && old_l != l) {
    if (auto it = lid_to_pn_.find(old_l); it != lid_to_pn_.end() && it->second == p) lid_to_pn_.erase(it);
  }
}

}  // namespace chatlane::sqlstore
