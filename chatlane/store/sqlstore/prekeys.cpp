// SQLStore: one-time pre-keys and their IDs.

#include "chatlane/store/sqlstore/sqlstore.h"

#include <mutex>

#include "chatlane/store/sqlstore/queries.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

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
  if (out.size() >= count) return out;
  // The missing keys are written in one transaction: a first login's 812
  // keys, each committed on its own, kept the write lock nearly all the time
  // for seconds on a busy disk, and a writer beside them (the device's
  // removal at an unlink) ran out of its busy timeout. One ID query, then
  // consecutive IDs; only near the top of the range (where IDs come from
  // gaps) is each ID looked up on its own.
  size_t existing = out.size();
  kit::Error err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
    out.resize(existing);
    uint32_t next = 0;
    bool wrapped = false;
    while (out.size() < count) {
      if (next == 0) next = TRY(getNextPreKeyID(tx, &wrapped));
      auto key = genOnePreKey(tx, next, false);
      if (!key.ok()) return kit::Errorf("failed to generate prekey: %w", key.error());
      out.push_back(*key);
      next = (wrapped || next >= kMaxPreKeyID) ? 0 : next + 1;
    }
    return {};
  });
  if (err) return err;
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

}  // namespace chatlane::sqlstore
