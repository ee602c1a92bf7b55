#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "kit/format.h"

namespace chatlane::sqlstore {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// The pattern of every address of `user`: "user:%", escaped.
std::string UserPattern(std::string_view user) { return EscapeLike(user) + ":%"; }

// Reads one value with `scan`; a missing row is success with nothing read.
kit::Error QueryOptional(DB& db, const kit::Context& ctx, std::string_view sql, const Args& args,
                         const std::function<kit::Error(const Row&)>& scan, bool* found = nullptr) {
  kit::Error err = db.QueryRow(ctx, sql, args, scan);
  if (found != nullptr) *found = !err;
  if (kit::Is(err, ErrNoRows)) return {};
  return err;
}

std::optional<std::string> DBForm(const types::JID& j) { return j.Value(); }

}  // namespace

// ---- identities

kit::Error SQLStore::PutIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
             Args(jid_, address, Blob{key}))
      .error();
}

kit::Error SQLStore::DeleteAllIdentities(const kit::Context& ctx, std::string_view user) {
  return db_
      ->Exec(ctx, "DELETE FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             Args(jid_, UserPattern(user)))
      .error();
}

kit::Error SQLStore::DeleteIdentity(const kit::Context& ctx, std::string_view address) {
  return db_->Exec(ctx, "DELETE FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id=$2", Args(jid_, address))
      .error();
}

kit::Result<bool> SQLStore::IsTrustedIdentity(const kit::Context& ctx, std::string_view address, std::string_view key) {
  std::string stored;
  bool found = false;
  TRY(QueryOptional(
      *db_, ctx, "SELECT identity FROM chatlane_identity_keys WHERE our_jid=$1 AND their_id=$2", Args(jid_, address),
      [&](const Row& r) {
        stored = r.Bytes(0);
        return kit::Error();
      },
      &found));
  if (!found) return true;
  if (stored.size() != 32) return ErrIllegalByteLength;
  return stored == key;
}

// ---- sessions

kit::Result<std::string> SQLStore::GetSession(const kit::Context& ctx, std::string_view address) {
  std::string session;
  TRY(QueryOptional(*db_, ctx, "SELECT session FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2",
                    Args(jid_, address), [&](const Row& r) {
                      session = r.Bytes(0);
                      return kit::Error();
                    }));
  return session;
}

kit::Result<bool> SQLStore::HasSession(const kit::Context& ctx, std::string_view address) {
  bool found = false;
  TRY(QueryOptional(
      *db_, ctx, "SELECT true FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2", Args(jid_, address),
      [](const Row&) { return kit::Error(); }, &found));
  return found;
}

kit::Result<std::map<std::string, std::string>> SQLStore::GetManySessions(const kit::Context& ctx,
                                                                          const std::vector<std::string>& addresses) {
  std::map<std::string, std::string> out;
  if (addresses.empty()) return out;
  std::string sql = "SELECT their_id, session FROM chatlane_sessions WHERE our_jid=$1 AND their_id IN (";
  Args args(jid_);
  for (size_t i = 0; i < addresses.size(); i++) {
    sql += (i ? ", $" : "$") + std::to_string(i + 2);
    args.Add(addresses[i]);
    out[addresses[i]];
  }
  sql += ")";
  auto rows = TRY(db_->Query(ctx, sql, std::move(args)));
  while (rows.Next()) out[rows.row().Text(0)] = rows.row().Bytes(1);
  TRY(rows.Err());
  return out;
}

kit::Error SQLStore::PutSession(const kit::Context& ctx, std::string_view address, std::string_view session) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
             Args(jid_, address, Blob{session}))
      .error();
}

kit::Error SQLStore::PutManySessions(const kit::Context& ctx, const std::map<std::string, std::string>& sessions) {
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (const auto& [address, session] : sessions) TRY(PutSession(tx, address, session));
    return {};
  });
}

kit::Error SQLStore::DeleteAllSessions(const kit::Context& ctx, std::string_view user) {
  return db_
      ->Exec(ctx, "DELETE FROM chatlane_sessions WHERE our_jid=$1 AND their_id LIKE $2 ESCAPE '\\'",
             Args(jid_, UserPattern(user)))
      .error();
}

kit::Error SQLStore::DeleteSession(const kit::Context& ctx, std::string_view address) {
  return db_->Exec(ctx, "DELETE FROM chatlane_sessions WHERE our_jid=$1 AND their_id=$2", Args(jid_, address)).error();
}

kit::Error SQLStore::MigratePNToLID(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  const std::string p = pn.SignalAddressUser();
  const std::string l = lid.SignalAddressUser();
  {
    std::unique_lock<std::shared_mutex> lk(migrated_mu_);
    if (!migrated_pn_sessions_.insert(p).second) return {};
  }
  const std::string pattern = UserPattern(p);
  // Only the leading user part is rewritten: "P:3" becomes "L:3", and a P
  // that happens to occur later in the text is left alone.
  // Each kind of record is copied to the LID's address (replacing what the
  // LID already had) and then deleted from the phone number's. The table and
  // column names are literals of this function.
  struct Kind {
    const char* table;
    const char* id;     // the address column
    const char* keys;   // the other key columns, with a trailing comma
    const char* value;  // the record column
    const char* label;
  };
  static constexpr Kind kKinds[] = {
      {"chatlane_sessions", "their_id", "", "session", "sessions"},
      {"chatlane_identity_keys", "their_id", "", "identity", "identity keys"},
      {"chatlane_sender_keys", "sender_id", "chat_id, ", "sender_key", "sender keys"},
  };
  int64_t counts[3] = {0, 0, 0};
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t i = 0; i < 3; i++) {
      const Kind& k = kKinds[i];
      auto moved = db_->Exec(
          tx,
          kit::Sprintf("INSERT INTO %s (our_jid, %s%s, %s) SELECT our_jid, %s$3 || substr(%s, length($4) + 1), %s "
                       "FROM %s WHERE our_jid=$1 AND %s LIKE $2 ESCAPE '\\' AND true "
                       "ON CONFLICT (our_jid, %s%s) DO UPDATE SET %s=excluded.%s",
                       k.table, k.keys, k.id, k.value, k.keys, k.id, k.value, k.table, k.id, k.keys, k.id, k.value,
                       k.value),
          Args(jid_, pattern, l, p));
      if (!moved.ok()) return kit::Errorf("failed to migrate %s: %w", k.label, moved.error());
      counts[i] = *moved;
      auto d = db_->Exec(tx, kit::Sprintf("DELETE FROM %s WHERE our_jid=$1 AND %s LIKE $2 ESCAPE '\\'", k.table, k.id),
                         Args(jid_, pattern));
      if (!d.ok()) return kit::Errorf("failed to delete extra %s: %w", k.label, d.error());
    }
    return {};
  });
  if (err) {
    // A failed migration is not done: let a later call try again.
    std::unique_lock<std::shared_mutex> lk(migrated_mu_);
    migrated_pn_sessions_.erase(p);
    return err;
  }
  OnMigrated(counts[0], counts[1], counts[2], p, l);
  return {};
}

void SQLStore::OnMigrated(int64_t sessions, int64_t identities, int64_t sender_keys, const std::string& pn,
                          const std::string& lid) {
  if (sessions > 0 || identities > 0 || sender_keys > 0) {
    log_->Infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s", sessions, identities,
                sender_keys, pn, lid);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from %s to %s", pn, lid);
  }
}

// ---- pre-keys

namespace {

constexpr uint32_t kMaxPreKeyID = 0xFFFFFF;  // three bytes on the wire

kit::Result<std::optional<keys::PreKey>> ScanPreKey(const Row& r) {
  std::string priv = r.Bytes(1);
  if (priv.size() != 32) return ErrIllegalByteLength;
  keys::Key k;
  std::copy(priv.begin(), priv.end(), k.begin());
  keys::PreKey pk;
  pk.KeyPair = keys::NewKeyPairFromPrivateKey(k);
  pk.KeyID = static_cast<uint32_t>(r.Int(0));
  return std::optional<keys::PreKey>(pk);
}

}  // namespace

kit::Result<uint32_t> SQLStore::getNextPreKeyID(const kit::Context& ctx, bool* wrapped) {
  int64_t max_id = 0;
  kit::Error err =
      QueryOptional(*db_, ctx, "SELECT MAX(key_id) FROM chatlane_pre_keys WHERE jid=$1", Args(jid_), [&](const Row& r) {
        max_id = r.IsNull(0) ? 0 : r.Int(0);
        return kit::Error();
      });
  if (err) return kit::Errorf("failed to query next prekey ID: %w", err);
  if (wrapped != nullptr) *wrapped = max_id >= kMaxPreKeyID;
  if (max_id < kMaxPreKeyID) return static_cast<uint32_t>(max_id + 1);
  // The top ID is taken: reuse the lowest free one rather than leave the
  // range the wire can carry.
  int64_t free_id = 0;
  err = QueryOptional(*db_, ctx,
                      "SELECT MIN(key_id + 1) FROM chatlane_pre_keys WHERE jid=$1 AND key_id + 1 NOT IN "
                      "(SELECT key_id FROM chatlane_pre_keys WHERE jid=$1) AND key_id < $2",
                      Args(jid_, static_cast<int64_t>(kMaxPreKeyID)), [&](const Row& r) {
                        free_id = r.IsNull(0) ? 0 : r.Int(0);
                        return kit::Error();
                      });
  if (err) return kit::Errorf("failed to query next prekey ID: %w", err);
  int64_t lowest = 0;
  err =
      QueryOptional(*db_, ctx, "SELECT MIN(key_id) FROM chatlane_pre_keys WHERE jid=$1", Args(jid_), [&](const Row& r) {
        lowest = r.IsNull(0) ? 0 : r.Int(0);
        return kit::Error();
      });
  if (err) return kit::Errorf("failed to query next prekey ID: %w", err);
  if (lowest > 1) return uint32_t{1};
  if (free_id == 0) return kit::NewError("failed to query next prekey ID: every prekey ID is in use");
  return static_cast<uint32_t>(free_id);
}

kit::Result<keys::PreKey> SQLStore::genOnePreKey(const kit::Context& ctx, uint32_t id, bool uploaded) {
  keys::PreKey key = keys::NewPreKey(id);
  TRY(db_->Exec(
      ctx, "INSERT INTO chatlane_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
      Args(jid_, id, Blob{std::string_view(reinterpret_cast<const char*>(key.KeyPair.Priv.data()), 32)}, uploaded)));
  return key;
}

kit::Result<keys::PreKey> SQLStore::GenOnePreKey(const kit::Context& ctx) {
  std::lock_guard<std::mutex> lk(pre_key_mu_);
  uint32_t id = TRY(getNextPreKeyID(ctx));
  return genOnePreKey(ctx, id, true);
}

kit::Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const kit::Context& ctx, uint32_t count) {
  std::lock_guard<std::mutex> lk(pre_key_mu_);
  std::vector<keys::PreKey> out;
  auto rows = db_->Query(ctx,
                         "SELECT key_id, key FROM chatlane_pre_keys WHERE jid=$1 AND uploaded=false "
                         "ORDER BY key_id LIMIT $2",
                         Args(jid_, count));
  if (!rows.ok()) return kit::Errorf("failed to query existing prekeys: %w", rows.error());
  while (rows->Next()) {
    auto key = ScanPreKey(rows->row());
    if (!key.ok()) return kit::Errorf("failed to query existing prekeys: %w", key.error());
    out.push_back(**key);
  }
  if (rows->Err()) return kit::Errorf("failed to query existing prekeys: %w", rows->Err());
  // One ID query, then consecutive IDs; only near the top of the range (where
  // IDs come from gaps) is each ID looked up on its own.
  uint32_t next = 0;
  bool wrapped = false;
  while (out.size() < count) {
    if (next == 0) next = TRY(getNextPreKeyID(ctx, &wrapped));
    auto key = genOnePreKey(ctx, next, false);
    if (!key.ok()) return kit::Errorf("failed to generate prekey: %w", key.error());
    out.push_back(*key);
    next = (wrapped || next >= kMaxPreKeyID) ? 0 : next + 1;
  }
  return out;
}

kit::Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const kit::Context& ctx, uint32_t id) {
  std::optional<keys::PreKey> out;
  TRY(QueryOptional(*db_, ctx, "SELECT key_id, key FROM chatlane_pre_keys WHERE jid=$1 AND key_id=$2", Args(jid_, id),
                    [&](const Row& r) -> kit::Error {
                      out = TRY(ScanPreKey(r));
                      return {};
                    }));
  return out;
}

kit::Error SQLStore::RemovePreKey(const kit::Context& ctx, uint32_t id) {
  return db_->Exec(ctx, "DELETE FROM chatlane_pre_keys WHERE jid=$1 AND key_id=$2", Args(jid_, id)).error();
}

kit::Error SQLStore::MarkPreKeysAsUploaded(const kit::Context& ctx, uint32_t up_to) {
  return db_->Exec(ctx, "UPDATE chatlane_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", Args(jid_, up_to))
      .error();
}

kit::Result<int> SQLStore::UploadedPreKeyCount(const kit::Context& ctx) {
  int n = 0;
  TRY(QueryOptional(*db_, ctx, "SELECT COUNT(*) FROM chatlane_pre_keys WHERE jid=$1 AND uploaded=true", Args(jid_),
                    [&](const Row& r) {
                      n = static_cast<int>(r.Int(0));
                      return kit::Error();
                    }));
  return n;
}

// ---- sender keys

kit::Error SQLStore::PutSenderKey(const kit::Context& ctx, std::string_view group, std::string_view sender,
                                  std::string_view record) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
             Args(jid_, group, sender, Blob{record}))
      .error();
}

kit::Result<std::string> SQLStore::GetSenderKey(const kit::Context& ctx, std::string_view group,
                                                std::string_view sender) {
  std::string record;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT sender_key FROM chatlane_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                    Args(jid_, group, sender), [&](const Row& r) {
                      record = r.Bytes(0);
                      return kit::Error();
                    }));
  return record;
}

// ---- app-state keys

kit::Error SQLStore::PutAppStateSyncKey(const kit::Context& ctx, std::string_view id,
                                        const store::AppStateSyncKey& key) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, "
             "timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
             "WHERE excluded.timestamp > chatlane_app_state_sync_keys.timestamp",
             Args(jid_, Blob{id}, Blob{key.Data}, key.Timestamp, Blob{key.Fingerprint}))
      .error();
}

kit::Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const kit::Context& ctx,
                                                                                std::string_view id) {
  std::optional<store::AppStateSyncKey> key;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT key_data, timestamp, fingerprint FROM chatlane_app_state_sync_keys "
                    "WHERE jid=$1 AND key_id=$2",
                    Args(jid_, Blob{id}), [&](const Row& r) {
                      key = store::AppStateSyncKey{r.Bytes(0), r.Bytes(2), r.Int(1)};
                      return kit::Error();
                    }));
  return key;
}

kit::Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const kit::Context& ctx) {
  std::vector<store::AppStateSyncKey> keys;
  auto rows = TRY(db_->Query(ctx,
                             "SELECT key_data, timestamp, fingerprint FROM chatlane_app_state_sync_keys "
                             "WHERE jid=$1 ORDER BY timestamp DESC",
                             Args(jid_)));
  while (rows.Next()) keys.push_back({rows.row().Bytes(0), rows.row().Bytes(2), rows.row().Int(1)});
  TRY(rows.Err());
  return keys;
}

kit::Result<std::string> SQLStore::GetLatestAppStateSyncKeyID(const kit::Context& ctx) {
  std::string id;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT key_id FROM chatlane_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC LIMIT 1",
                    Args(jid_), [&](const Row& r) {
                      id = r.Bytes(0);
                      return kit::Error();
                    }));
  return id;
}

// ---- app-state versions and MACs

kit::Error SQLStore::PutAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t version,
                                        std::string_view hash) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
             Args(jid_, name, static_cast<int64_t>(version), Blob{hash}))
      .error();
}

kit::Error SQLStore::GetAppStateVersion(const kit::Context& ctx, std::string_view name, uint64_t* version,
                                        std::string* hash) {
  *version = 0;
  hash->assign(128, '\0');
  int64_t v = 0;
  std::string h;
  bool found = false;
  TRY(QueryOptional(
      *db_, ctx, "SELECT version, hash FROM chatlane_app_state_version WHERE jid=$1 AND name=$2", Args(jid_, name),
      [&](const Row& r) {
        v = r.Int(0);
        h = r.Bytes(1);
        return kit::Error();
      },
      &found));
  if (!found) return {};
  if (h.size() != 128) {
    *version = static_cast<uint64_t>(v);
    return ErrIllegalByteLength;
  }
  if (v == 0) {
    return kit::Errorf("invalid saved app state version 0 for name %s (hash %x)", std::string(name), h);
  }
  *version = static_cast<uint64_t>(v);
  *hash = h;
  return {};
}

kit::Error SQLStore::DeleteAppStateVersion(const kit::Context& ctx, std::string_view name) {
  return db_->Exec(ctx, "DELETE FROM chatlane_app_state_version WHERE jid=$1 AND name=$2", Args(jid_, name)).error();
}

kit::Error SQLStore::PutAppStateMutationMACs(const kit::Context& ctx, std::string_view name, uint64_t version,
                                             const std::vector<store::AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  constexpr size_t kChunk = 400;
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (size_t start = 0; start < macs.size(); start += kChunk) {
      size_t end = std::min(macs.size(), start + kChunk);
      std::string sql =
          "INSERT INTO chatlane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
      Args args(jid_, name, static_cast<int64_t>(version));
      for (size_t i = start; i < end; i++) {
        size_t k = i - start;
        sql += kit::Sprintf("%s($1, $2, $3, $%d, $%d)", k ? ", " : "", 2 * k + 4, 2 * k + 5);
        args.Add(Blob{macs[i].IndexMAC});
        args.Add(Blob{macs[i].ValueMAC});
      }
      TRY(db_->Exec(tx, sql, args));
    }
    return {};
  });
}

kit::Error SQLStore::DeleteAppStateMutationMACs(const kit::Context& ctx, std::string_view name,
                                                const std::vector<std::string>& index_macs) {
  if (index_macs.empty()) return {};
  std::string sql = "DELETE FROM chatlane_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (";
  Args args(jid_, name);
  for (size_t i = 0; i < index_macs.size(); i++) {
    sql += (i ? ", $" : "$") + std::to_string(i + 3);
    args.Add(Blob{index_macs[i]});
  }
  sql += ")";
  return db_->Exec(ctx, sql, args).error();
}

kit::Result<std::string> SQLStore::GetAppStateMutationMAC(const kit::Context& ctx, std::string_view name,
                                                          std::string_view index_mac) {
  std::string mac;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT value_mac FROM chatlane_app_state_mutation_macs WHERE jid=$1 AND name=$2 "
                    "AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                    Args(jid_, name, Blob{index_mac}), [&](const Row& r) {
                      mac = r.Bytes(0);
                      return kit::Error();
                    }));
  return mac;
}

// ---- contacts

namespace {

constexpr size_t kContactChunk = 300;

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
  contact_cache_[jid] = info;
  return info;
}

kit::Result<types::ContactInfo> SQLStore::GetContact(const kit::Context& ctx, const types::JID& jid) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  return *TRY(getContact(ctx, jid));
}

kit::Result<store::NameChange> SQLStore::putName(const kit::Context& ctx, const types::JID& jid, std::string_view name,
                                                 bool business) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  auto info = TRY(getContact(ctx, jid));
  std::string& field = business ? info->BusinessName : info->PushName;
  if (field == name) return store::NameChange{};
  const char* column = business ? "business_name" : "push_name";
  TRY(db_->Exec(ctx,
                kit::Sprintf("INSERT INTO chatlane_contacts (our_jid, their_jid, %s) VALUES ($1, $2, $3) "
                             "ON CONFLICT (our_jid, their_jid) DO UPDATE SET %s=excluded.%s",
                             column, column, column),
                Args(jid_, DBForm(jid), name)));
  store::NameChange change{true, field};
  // Inside a caller's transaction the cached record changes only once that
  // transaction commits: until then the cache forgets the contact.
  if (db_->InTx(ctx)) {
    contact_cache_.erase(jid);
    db_->OnCommit(ctx, [this, jid] {
      std::lock_guard<std::mutex> relk(contact_mu_);
      contact_cache_.erase(jid);
    });
  } else {
    field = std::string(name);
    info->Found = true;
  }
  return change;
}

kit::Result<store::NameChange> SQLStore::PutPushName(const kit::Context& ctx, const types::JID& jid,
                                                     std::string_view name) {
  return putName(ctx, jid, name, false);
}

kit::Result<store::NameChange> SQLStore::PutBusinessName(const kit::Context& ctx, const types::JID& jid,
                                                         std::string_view name) {
  return putName(ctx, jid, name, true);
}

kit::Error SQLStore::PutContactName(const kit::Context& ctx, const types::JID& jid, std::string_view first,
                                    std::string_view full) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  auto info = TRY(getContact(ctx, jid));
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
      if (it != contact_cache_.end() && it->second->RedactedPhone != e.RedactedPhone) contact_cache_.erase(it);
    }
  });
  return {};
}

kit::Result<std::unordered_map<types::JID, types::ContactInfo>> SQLStore::GetAllContacts(const kit::Context& ctx) {
  std::lock_guard<std::mutex> lk(contact_mu_);
  std::unordered_map<types::JID, types::ContactInfo> out;
  auto rows = TRY(db_->Query(ctx,
                             "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                             "FROM chatlane_contacts WHERE our_jid=$1",
                             Args(jid_)));
  bool cache = !db_->InTx(ctx);
  while (rows.Next()) {
    auto jid = types::ParseJID(rows.row().Text(0));
    if (!jid.ok()) return kit::Errorf("error scanning row: %w", jid.error());
    auto info = std::make_shared<types::ContactInfo>(ScanContact(rows.row(), 1));
    out[*jid] = *info;
    if (cache) contact_cache_[*jid] = info;
  }
  TRY(rows.Err());
  return out;
}

// ---- chat settings

kit::Result<types::LocalChatSettings> SQLStore::GetChatSettings(const kit::Context& ctx, const types::JID& chat) {
  types::LocalChatSettings out;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT muted_until, pinned, archived FROM chatlane_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    Args(jid_, DBForm(chat)), [&](const Row& r) {
                      out.Found = true;
                      int64_t muted = r.Int(0);
                      if (muted == -1) {
                        out.MutedUntil = store::MuteForeverTime;
                      } else if (muted != 0) {
                        out.MutedUntil = kit::Time::Unix(muted);
                      }
                      out.Pinned = r.Bool(1);
                      out.Archived = r.Bool(2);
                      return kit::Error();
                    }));
  return out;
}

kit::Error SQLStore::setChatSetting(const kit::Context& ctx, const types::JID& chat, const char* column,
                                    const Args& value) {
  // `column` is one of four literals of this file, never outside text.
  Args args(jid_, DBForm(chat));
  args.Append(value);
  return db_
      ->Exec(ctx,
             kit::Sprintf("INSERT INTO chatlane_chat_settings (our_jid, chat_jid, %s) VALUES ($1, $2, $3) "
                          "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET %s=excluded.%s",
                          column, column, column),
             args)
      .error();
}

kit::Error SQLStore::PutMutedUntil(const kit::Context& ctx, const types::JID& chat, kit::Time until) {
  int64_t value = until.Unix();
  if (until == store::MuteForeverTime) {
    value = -1;
  } else if (until.IsZero()) {
    value = 0;
  }
  return setChatSetting(ctx, chat, "muted_until", Args(value));
}

kit::Error SQLStore::PutPinned(const kit::Context& ctx, const types::JID& chat, bool pinned) {
  return setChatSetting(ctx, chat, "pinned", Args(pinned));
}

kit::Error SQLStore::PutArchived(const kit::Context& ctx, const types::JID& chat, bool archived) {
  return setChatSetting(ctx, chat, "archived", Args(archived));
}

kit::Error SQLStore::PutWASARootSecretID(const kit::Context& ctx, const types::JID& chat, std::string_view id) {
  return setChatSetting(ctx, chat, "wasa_root_secret_id", Args(id));
}

kit::Result<std::string> SQLStore::GetWASARootSecretID(const kit::Context& ctx, const types::JID& chat) {
  std::string id;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT wasa_root_secret_id FROM chatlane_chat_settings WHERE our_jid=$1 AND chat_jid=$2",
                    Args(jid_, DBForm(chat)), [&](const Row& r) {
                      id = r.Text(0);
                      return kit::Error();
                    }));
  return id;
}

// ---- message secrets

namespace {
constexpr const char* kPutSecret =
    "INSERT INTO chatlane_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";

// SQL for "the column equals the JID text $N or its counterpart through the
// LID map": a text ending in "@lid" maps to its phone number, one on the
// default user server to its LID.
std::string EqualsOrCounterpart(const char* column, int param, std::string_view server) {
  std::string n = std::to_string(param);
  std::string s(server);
  return kit::Sprintf(
      "(%s = $%s OR %s = (SELECT CASE "
      "WHEN $%s LIKE '%%@lid' THEN (SELECT pn || '@%s' FROM chatlane_lid_map WHERE lid = substr($%s, 1, length($%s) - "
      "4)) "
      "WHEN $%s LIKE '%%@%s' THEN (SELECT lid || '@lid' FROM chatlane_lid_map "
      "WHERE pn = substr($%s, 1, length($%s) - %d)) END))",
      column, n, column, n, s, n, n, n, s, n, n, static_cast<int64_t>(s.size() + 1));
}
}  // namespace

kit::Error SQLStore::PutMessageSecrets(const kit::Context& ctx,
                                       const std::vector<store::MessageSecretInsert>& entries) {
  if (entries.empty()) return {};
  return db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    for (const auto& e : entries) {
      if (e.Chat.IsEmpty() || e.Sender.IsEmpty() || e.ID.empty() || e.Secret.empty()) continue;
      TRY(db_->Exec(tx, kPutSecret,
                    Args(jid_, e.Chat.ToNonAD().String(), e.Sender.ToNonAD().String(), e.ID, Blob{e.Secret})));
    }
    return {};
  });
}

kit::Error SQLStore::PutMessageSecret(const kit::Context& ctx, const types::JID& chat, const types::JID& sender,
                                      std::string_view id, std::string_view secret) {
  return db_->Exec(ctx, kPutSecret, Args(jid_, DBForm(chat.ToNonAD()), DBForm(sender.ToNonAD()), id, Blob{secret}))
      .error();
}

kit::Result<store::StoredMessageSecret> SQLStore::GetMessageSecret(const kit::Context& ctx, const types::JID& chat,
                                                                   const types::JID& sender, std::string_view id) {
  store::StoredMessageSecret out;
  std::optional<std::string> stored_sender;
  std::string sql = "SELECT key, sender_jid FROM chatlane_message_secrets WHERE our_jid=$1 AND message_id=$4 AND " +
                    EqualsOrCounterpart("chat_jid", 2, types::DefaultUserServer) + " AND " +
                    EqualsOrCounterpart("sender_jid", 3, types::DefaultUserServer);
  TRY(QueryOptional(*db_, ctx, sql, Args(jid_, DBForm(chat.ToNonAD()), DBForm(sender.ToNonAD()), id),
                    [&](const Row& r) {
                      out.Secret = r.Bytes(0);
                      stored_sender = r.NullableText(1);
                      return kit::Error();
                    }));
  if (stored_sender) {
    auto parsed = types::ParseJID(*stored_sender);
    if (parsed.ok()) out.Sender = *parsed;
  }
  return out;
}

// ---- privacy tokens

kit::Error SQLStore::PutPrivacyTokens(const kit::Context& ctx, const std::vector<store::PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  std::string sql =
      "INSERT INTO chatlane_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) VALUES ";
  Args args(jid_);
  for (size_t i = 0; i < tokens.size(); i++) {
    const auto& t = tokens[i];
    sql += kit::Sprintf("%s($1, $%d, $%d, $%d, $%d)", i ? ", " : "", 4 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 5);
    args.Add(t.User.ToNonAD().String());
    args.Add(Blob{t.Token});
    args.Add(t.Timestamp.Unix());
    if (t.SenderTimestamp.IsZero()) {
      args.Add(nullptr);
    } else {
      args.Add(t.SenderTimestamp.Unix());
    }
  }
  sql +=
      " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp, "
      "sender_timestamp=COALESCE(excluded.sender_timestamp, chatlane_privacy_tokens.sender_timestamp) "
      "WHERE excluded.timestamp >= chatlane_privacy_tokens.timestamp";
  return db_->Exec(ctx, sql, args).error();
}

kit::Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const kit::Context& ctx,
                                                                          const types::JID& user) {
  types::JID u = user.ToNonAD();
  std::optional<store::PrivacyToken> out;
  std::string sql = "SELECT token, timestamp, sender_timestamp FROM chatlane_privacy_tokens WHERE our_jid=$1 AND " +
                    EqualsOrCounterpart("their_jid", 2, types::DefaultUserServer) + " ORDER BY timestamp DESC LIMIT 1";
  TRY(QueryOptional(*db_, ctx, sql, Args(jid_, u.String()), [&](const Row& r) {
    store::PrivacyToken t;
    t.User = u;
    t.Token = r.Bytes(0);
    t.Timestamp = kit::Time::Unix(r.Int(1));
    if (!r.IsNull(2)) t.SenderTimestamp = kit::Time::Unix(r.Int(2));
    out = t;
    return kit::Error();
  }));
  return out;
}

kit::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const kit::Context& ctx, kit::Time before) {
  return db_->Exec(ctx, "DELETE FROM chatlane_privacy_tokens WHERE our_jid=$1 AND timestamp < $2",
                   Args(jid_, before.Unix()));
}

// ---- NCT salt

kit::Error SQLStore::PutNCTSalt(const kit::Context& ctx, std::string_view salt) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_nct_salt (our_jid, salt) VALUES ($1, $2) "
             "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
             Args(jid_, Blob{salt}))
      .error();
}

kit::Result<std::string> SQLStore::GetNCTSalt(const kit::Context& ctx) {
  std::string salt;
  TRY(QueryOptional(*db_, ctx, "SELECT salt FROM chatlane_nct_salt WHERE our_jid=$1", Args(jid_), [&](const Row& r) {
    salt = r.Bytes(0);
    return kit::Error();
  }));
  return salt;
}

kit::Error SQLStore::DeleteNCTSalt(const kit::Context& ctx) {
  return db_->Exec(ctx, "DELETE FROM chatlane_nct_salt WHERE our_jid=$1", Args(jid_)).error();
}

// ---- event buffer and retry buffer

kit::Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const kit::Context& ctx,
                                                                            std::string_view hash) {
  std::optional<store::BufferedEvent> out;
  TRY(QueryOptional(*db_, ctx,
                    "SELECT plaintext, server_timestamp, insert_timestamp FROM chatlane_event_buffer "
                    "WHERE our_jid=$1 AND ciphertext_hash=$2",
                    Args(jid_, Blob{hash}), [&](const Row& r) {
                      store::BufferedEvent e;
                      e.Plaintext = r.Bytes(0);
                      e.ServerTime = kit::Time::Unix(r.Int(1));
                      e.InsertTime = kit::Time::UnixMilli(r.Int(2));
                      out = e;
                      return kit::Error();
                    }));
  return out;
}

kit::Error SQLStore::PutBufferedEvent(const kit::Context& ctx, std::string_view hash, std::string_view plaintext,
                                      kit::Time server_time) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
             "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
             Args(jid_, Blob{hash}, Blob{plaintext}, server_time.Unix(), ctx.clock()->Now().UnixMilli()))
      .error();
}

kit::Error SQLStore::DoDecryptionTxn(const kit::Context& ctx,
                                     const std::function<kit::Error(const kit::Context&)>& fn) {
  return db_->DoTx(ctx, fn);
}

kit::Error SQLStore::ClearBufferedEventPlaintext(const kit::Context& ctx, std::string_view hash) {
  return db_
      ->Exec(ctx, "UPDATE chatlane_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
             Args(jid_, Blob{hash}))
      .error();
}

kit::Error SQLStore::DeleteOldBufferedHashes(const kit::Context& ctx) {
  int64_t cutoff = ctx.clock()->Now().Add(-14 * 24 * kit::kHour).UnixMilli();
  return db_->Exec(ctx, "DELETE FROM chatlane_event_buffer WHERE insert_timestamp < $1", Args(cutoff)).error();
}

kit::Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const kit::Context& ctx, const types::JID& chat,
                                                             const types::JID& alt_chat, std::string_view id) {
  store::OutgoingEvent out;
  TRY(db_->QueryRow(ctx,
                    "SELECT format, plaintext FROM chatlane_retry_buffer WHERE our_jid=$1 "
                    "AND (chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                    Args(jid_, chat.String(), alt_chat.String(), id), [&](const Row& r) {
                      out.Format = r.Text(0);
                      out.Plaintext = r.Bytes(1);
                      return kit::Error();
                    }));
  return out;
}

kit::Error SQLStore::AddOutgoingEvent(const kit::Context& ctx, const types::JID& chat, std::string_view id,
                                      std::string_view format, std::string_view plaintext) {
  return db_
      ->Exec(ctx,
             "INSERT INTO chatlane_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
             "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
             "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
             Args(jid_, chat.String(), id, format, Blob{plaintext}, ctx.clock()->Now().UnixMilli()))
      .error();
}

kit::Error SQLStore::DeleteOldOutgoingEvents(const kit::Context& ctx) {
  int64_t cutoff = ctx.clock()->Now().Add(-7 * 24 * kit::kHour).UnixMilli();
  return db_->Exec(ctx, "DELETE FROM chatlane_retry_buffer WHERE our_jid=$1 AND timestamp < $2", Args(jid_, cutoff))
      .error();
}

}  // namespace chatlane::sqlstore
