// SQLStore: contact names and the contact cache in front of them.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

namespace {

// Reads and writes contact names and redacted phones, with contact_cache_ as a write-through cache
// over the table. Lookups and single-name writes hold contact_mu_ across both the cache and the
// query, so the two cannot drift apart between threads. Outside a transaction a single write
// updates the cached record after the database accepts it; inside one, the record is dropped and
// dropped again on commit. Bulk writes skip the lock while writing and invalidate through a commit
// callback. This constant caps the rows of one bulk INSERT.
constexpr size_t kContactChunk = 300;

// `first` is the index of first_name, with the other four columns following in order: 0 in
// getContact, 1 in GetAllContacts, where their_jid comes before it. NULLs become empty strings,
// since an upsert of one column may leave the others unset.
types::ContactInfo ScanContact(const Row& r, int first) {
  types::ContactInfo c;
  c.Found = true;
  c.FirstName = r.NullableText(first).value_or("");
  c.FullName = r.NullableText(first + 1).value_or("");
  c.PushName = r.NullableText(first + 2).value_or("");
  c.BusinessName = r.NullableText(first + 3).value_or("");
  c.RedactedPhone = r.NullableText(first + 4).value_or("");
  return c;
}

}  // namespace

// The caller must hold contact_mu_, as this neither locks nor copies. The returned pointer is the
// cached record itself, so a change made through it shows up in later lookups.
kit::Result<std::shared_ptr<types::ContactInfo>> SQLStore::getContact(const kit::Context& ctx, const types::JID& jid) {
  if (auto it = contact_cache_.find(jid); it != contact_cache_.end()) return it->second;
  auto info = std::make_shared<types::ContactInfo>();
  TRY(QueryOptional(*db_, ctx,
                    "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM chatlane_contacts "
                    "WHERE our_jid=$1 AND their_jid=$2",
                    Args(jid_, DBForm(jid)), [&](const Row& r) {
                      *info = ScanContact(r, 0);
                      return kit::Error();
                    }));
  // A contact without a row is cached too, with Found left unset, so asking again costs no query.
  // A failed query returns before this and caches nothing.
  contact_cache_[jid] = info;
  return info;
}

kit::Result<types::ContactInfo> SQLStore::GetContact(const kit::Context& ctx, const types::JID& jid) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  // The record is copied while the lock is still held, so the caller's copy is unaffected by later
  // writes.
  return *TRY(getContact(ctx, jid));
}

kit::Result<store::NameChange> SQLStore::PutName(const kit::Context& ctx, const types::JID& jid, std::string_view name,
                                                 bool business) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  auto info = TRY(getContact(ctx, jid));
  // A reference into the shared record, used both to compare the old name and to store the new
  // one. `info` keeps the record alive even after the cache entry is erased.
  std::string& field = business ? info->BusinessName : info->PushName;
  if (field == name) return store::NameChange{};
  const char* column = business ? "business_name" : "push_name";
  // Only the column name is formatted into the text, and it is one of the two literals above; the
  // name itself is bound as $3.
  TRY(db_->Exec(ctx,
                kit::Sprintf("INSERT INTO chatlane_contacts (our_jid, their_jid, %s) VALUES ($1, $2, $3) "
                             "ON CONFLICT (our_jid, their_jid) DO UPDATE SET %s=excluded.%s",
                             column, column, column),
                Args(jid_, DBForm(jid), name)));
  // Built before the assignment below, so that it carries the previous name.
  store::NameChange change{true, field};
  // Inside a caller's transaction the cached record changes only once that
  // transaction commits: until then the cache forgets the contact.
  if (db_->InTx(ctx)) {
    contact_cache_.erase(jid);
    // The second erase is needed because a lookup between this call and the commit can put the
    // contact back. The callback locks contact_mu_ itself, which is not recursive, so it must not
    // run while this method still holds it.
    db_->OnCommit(ctx, [this, jid] {
      std::lock_guard<std::mutex> relk(contact_mu_);
      contact_cache_.erase(jid);
    });
  } else {
    // Reached only after the statement succeeded, so a failed write leaves the cached name as it
    // was.
    field = std::string(name);
    info->Found = true;
  }
  return change;
}

kit::Result<store::NameChange> SQLStore::PutPushName(const kit::Context& ctx, const types::JID& jid,
                                                     std::string_view name) {
  return PutName(ctx, jid, name, false);
}

kit::Result<store::NameChange> SQLStore::PutBusinessName(const kit::Context& ctx, const types::JID& jid,
                                                         std::string_view name) {
  return PutName(ctx, jid, name, true);
}

kit::Error SQLStore::PutContactName(const kit::Context& ctx, const types::JID& jid, std::string_view first,
                                    std::string_view full) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  auto info = TRY(getContact(ctx, jid));
  // The two names are written as a pair: the call is skipped only if both match, and a change to
  // one rewrites both.
  if (info->FirstName == first && info->FullName == full) return {};
  TRY(db_->Exec(ctx,
                "INSERT INTO chatlane_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                "full_name=excluded.full_name",
                Args(jid_, DBForm(jid), first, full)));
  if (db_->InTx(ctx)) {
    contact_cache_.erase(jid);
    db_->OnCommit(ctx, [this, jid] {
      std::lock_guard<std::mutex> relk(contact_mu_);
      contact_cache_.erase(jid);
    });
  } else {
    info->FirstName = std::string(first);
    info->FullName = std::string(full);
    info->Found = true;
  }
  return {};
}

kit::Error SQLStore::PutAllContactNames(const kit::Context& ctx, const std::vector<store::ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  // The caller's last entry for a JID wins; rows go out in reverse order.
  std::vector<const store::ContactEntry*> keep;
  std::unordered_map<types::JID, bool> seen;
  // Walking backwards makes the last entry the first one seen: for A1, B1, A2 the rows kept are
  // A2, B1. Repeats must go, because PostgreSQL, for one, refuses an upsert that touches the same
  // row twice in one statement. The pointers refer to the caller's vector, which must stay
  // unchanged during the call.
  for (auto it = contacts.rbegin(); it != contacts.rend(); ++it) {
    if (seen.emplace(it->JID, true).second) keep.push_back(&*it);
  }
  if (size_t dropped = contacts.size() - keep.size(); dropped > 0) {
    log_->Warnf("%d duplicate contacts found in PutAllContactNames", dropped);
  }
  TRY(db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t start = 0; start < keep.size(); start += kContactChunk) {
      size_t end = std::min(keep.size(), start + kContactChunk);
      std::string sql = "INSERT INTO chatlane_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      Args args(jid_);
      for (size_t i = start; i < end; i++) {
        size_t k = i - start;
        // $1 is shared, so row 0 takes $2 to $4, row 1 takes $5 to $7, and row 299 ends at $901.
        // GetMassInsertValues has to supply exactly three values in column order to match.
        sql += kit::Sprintf("%s($1, $%d, $%d, $%d)", k ? ", " : "", 3 * k + 2, 3 * k + 3, 3 * k + 4);
        for (auto& v : keep[i]->GetMassInsertValues()) args.Add(std::move(v));
      }
      sql +=
          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
          "full_name=excluded.full_name";
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  }));
  // Reached only if the writes succeeded. The whole cache is cleared rather than just the contacts
  // written, so later lookups reload from the table.
  db_->OnCommit(ctx, [this] {
    std::lock_guard<std::mutex> lk(contact_mu_);
    contact_cache_.clear();
  });
  return {};
}

kit::Error SQLStore::PutManyRedactedPhones(const kit::Context& ctx,
                                           const std::vector<store::RedactedPhoneEntry>& entries) {
  if (entries.empty()) return {};
  // The caller's first entry for a JID wins.
  std::vector<store::RedactedPhoneEntry> keep;
  std::unordered_map<types::JID, bool> seen;
  for (const auto& e : entries) {
    if (seen.emplace(e.JID, true).second) keep.push_back(e);
  }
  if (size_t dropped = entries.size() - keep.size(); dropped > 0) {
    log_->Warnf("%d duplicate contacts found in PutManyRedactedPhones", dropped);
  }
  TRY(db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t start = 0; start < keep.size(); start += kContactChunk) {
      size_t end = std::min(keep.size(), start + kContactChunk);
      std::string sql = "INSERT INTO chatlane_contacts (our_jid, their_jid, redacted_phone) VALUES ";
      Args args(jid_);
      for (size_t i = start; i < end; i++) {
        size_t k = i - start;
        // Two values per row here: row 0 takes $2 and $3, and row 299 takes $600 and $601.
        sql += kit::Sprintf("%s($1, $%d, $%d)", k ? ", " : "", 2 * k + 2, 2 * k + 3);
        for (auto& v : keep[i].GetMassInsertValues()) args.Add(std::move(v));
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone";
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  }));
  db_->OnCommit(ctx, [this, keep] {
    std::lock_guard<std::mutex> lk(contact_mu_);
    for (const auto& e : keep) {
      auto it = contact_cache_.find(e.JID);
      // Only records whose phone differs are dropped; contacts that already match, or are not
      // cached, need no reload.
      if (it != contact_cache_.end() && it->second->RedactedPhone != e.RedactedPhone) contact_cache_.erase(it);
    }
  });
  return {};
}

// After an error `out` keeps the rows read before it.
kit::Error SQLStore::GetAllContacts(const kit::Context& ctx, std::unordered_map<types::JID, types::ContactInfo>* out) {
  out->clear();
  std::lock_guard<std::mutex> lk(contact_mu_);
  auto rows = TRY(db_->Query(ctx,
                             "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                             "FROM chatlane_contacts WHERE our_jid=$1",
                             Args(jid_)));
  // Inside a transaction the rows may include writes that are not committed yet, and a rollback
  // would leave them in the cache, so it is not filled then.
  bool cache = !db_->InTx(ctx);
  while (rows.Next()) {
    auto jid = types::ParseJID(rows.row().Text(0));
    // One JID that does not parse ends the whole read with an error; rows handled before it stay
    // in `out`, and in the cache if that was being filled.
    if (!jid.ok()) return kit::Errorf("error scanning row: %w", jid.error());
    auto info = std::make_shared<types::ContactInfo>(ScanContact(rows.row(), 1));
    (*out)[*jid] = *info;
    // The cache gets the shared record while `out` got a copy, so later name changes do not reach
    // the caller's map.
    if (cache) contact_cache_[*jid] = info;
  }
  return rows.Err();
}

}  // namespace chatlane::sqlstore
