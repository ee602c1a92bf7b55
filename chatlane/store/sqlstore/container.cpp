/*
 * Loads and saves linked-device records as rows of chatlane_device and turns a bare row into a
 * usable device. Reading goes from the query through scanDevice to initializeDevice, which ties
 * the device to an SQLStore for its JID, to the shared LID map and back to this container. A new
 * device gets its keys in memory and takes that last step in its first PutDevice, once it has an
 * ID. The SELECT and the INSERT share one column list, so scanDevice's indexes and PutDevice's
 * arguments both depend on its order.
 */
#include "chatlane/store/sqlstore/container.h"

#include <mutex>

#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/store/sqlstore/upgrade.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

namespace {

// Position matters: jid is column 0 in scanDevice and $1 in PutDevice, companion_meta_nonce is 18
// and $19. A column added or moved here has to be changed in both, together with the placeholders.
constexpr const char* kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, push_name, "
    "facebook_uuid, lid_migration_ts, companion_meta_nonce";

// Returns a view into k, not a copy, so k must stay alive and unchanged while the view is in use.
std::string_view Bytes(const keys::Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The 36-character text form of a UUID; NULL for the all-zero one.
std::optional<std::string> UUIDText(const std::array<uint8_t, 16>& u) {
  bool zero = true;
  for (uint8_t b : u) zero = zero && b == 0;
  if (zero) return std::nullopt;
  std::string hex = kit::HexEncode(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
  // The 32 hex digits are cut 8-4-4-4-12: fifteen zero bytes and a final 1 give
  // 00000000-0000-0000-0000-000000000001.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Drops dashes wherever they stand and then wants exactly 16 decoded bytes. Other text leaves the
// result all zero, the value UUIDText turns into NULL.
std::array<uint8_t, 16> ParseUUID(const std::string& text) {
  std::array<uint8_t, 16> u{};
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  auto bytes = kit::HexDecode(hex);
  if (bytes.ok() && bytes->size() == 16) std::copy(bytes->begin(), bytes->end(), u.begin());
  return u;
}

}  // namespace

// The parameters are already moved from when lid_map_ is built, so it is given the members, which
// are declared before it and therefore set by then.
Container::Container(std::shared_ptr<DB> db, std::shared_ptr<waLog::Logger> log)
    : db_(std::move(db)),
      log_(log ? std::move(log) : waLog::DiscardLogger()),
      lid_map_(std::make_shared<CachedLIDMap>(db_, log_)) {}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<DB> db, std::shared_ptr<waLog::Logger> log) {
  // make_shared cannot reach the private constructor. A shared_ptr has to own the container
  // because NewDevice and initializeDevice call shared_from_this.
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(log)));
}

kit::Result<std::shared_ptr<Container>> Container::New(const kit::Context& ctx, const std::string& path,
                                                       std::shared_ptr<waLog::Logger> log, OpenOptions options) {
  auto db = DB::Open(path, std::move(options));
  if (!db.ok()) return kit::Errorf("failed to open database: %w", db.error());
  auto c = NewWithDB(*db, std::move(log));
  if (kit::Error err = c->Upgrade(ctx)) {
    // The upgrade's failure is the one to report; closing is best effort.
    (void)c->Close();
    return kit::Errorf("failed to upgrade database: %w", err);
  }
  return c;
}

kit::Error Container::Upgrade(const kit::Context& ctx) {
  bool on = false;
  kit::Error err = db_->QueryRow(ctx, "PRAGMA foreign_keys", Args(), [&](const Row& r) {
    on = r.Bool(0);
    return kit::Error();
  });
  if (err) return kit::Errorf("failed to check if foreign keys are enabled: %w", err);
  if (!on) return kit::NewError("foreign keys are not enabled");
  return UpgradeSchema(ctx, *db_);
}

kit::Result<std::vector<std::shared_ptr<store::Device>>> Container::GetAllDevices(const kit::Context& ctx) {
  std::vector<std::shared_ptr<store::Device>> out;
  auto rows = TRY(db_->Query(ctx, std::string("SELECT ") + kDeviceColumns + " FROM chatlane_device"));
  while (rows.Next()) {
    // A row without a JID cannot be bound to its account's rows: skip it.
    if (rows.row().IsNull(0)) continue;
    out.push_back(TRY(scanDevice(rows.row())));
  }
  // Next returns false at the end and on a failed step alike; without this check a read cut short
  // would pass for a complete list.
  TRY(rows.Err());
  return out;
}

kit::Result<std::shared_ptr<store::Device>> Container::scanDevice(const Row& r) {
  auto d = std::make_shared<store::Device>();
  d->Log = log_;
  // Set for each row, so a device saved without an account comes back with one whose fields are
  // empty.
  d->Account.emplace();
  auto jid = types::ParseJID(r.Text(0));
  if (!jid.ok()) return kit::Errorf("failed to scan session: %w", jid.error());
  d->ID = *jid;
  if (!r.IsNull(1)) {
    auto lid = types::ParseJID(r.Text(1));
    if (!lid.ok()) return kit::Errorf("failed to scan session: %w", lid.error());
    d->LID = *lid;
  }
  d->RegistrationID = static_cast<uint32_t>(r.Int(2));
  std::string noise = r.Bytes(3), identity = r.Bytes(4), spk = r.Bytes(5), sig = r.Bytes(7);
  // Checked before the copies below, which write into fixed-size arrays and would run past the end
  // on a longer value.
  if (noise.size() != 32 || identity.size() != 32 || spk.size() != 32 || sig.size() != 64) {
    return ErrIllegalByteLength;
  }
  // The row holds the private keys alone; the public half of each pair is derived again here.
  auto key = [](const std::string& s) {
    keys::Key k;
    std::copy(s.begin(), s.end(), k.begin());
    return keys::NewKeyPairFromPrivateKey(k);
  };
  d->NoiseKey = key(noise);
  d->IdentityKey = key(identity);
  d->SignedPreKey.KeyPair = key(spk);
  d->SignedPreKey.KeyID = static_cast<uint32_t>(r.Int(6));
  keys::Signature s;
  std::copy(sig.begin(), sig.end(), s.begin());
  d->SignedPreKey.Signature = s;
  d->AdvSecretKey = r.Bytes(8);
  d->Account->set_details(r.Bytes(9));
  d->Account->set_accountsignature(r.Bytes(10));
  d->Account->set_accountsignaturekey(r.Bytes(11));
  d->Account->set_devicesignature(r.Bytes(12));
  d->Platform = r.Text(13);
  d->BusinessName = r.Text(14);
  d->PushName = r.Text(15);
  if (!r.IsNull(16)) d->FacebookUUID = ParseUUID(r.Text(16));
  d->LIDMigrationTimestamp = r.Int(17);
  d->CompanionMetaNonce = r.Text(18);
  initializeDevice(*d);
  return d;
}

// Loads the whole table first, so a row that scanDevice refuses fails the call even when it is not
// the first. The query has no ORDER BY, which leaves the choice of the first row to SQLite.
kit::Result<std::shared_ptr<store::Device>> Container::GetFirstDevice(const kit::Context& ctx) {
  auto devices = TRY(GetAllDevices(ctx));
  if (devices.empty()) return NewDevice();
  return devices.front();
}

std::shared_ptr<store::Device> Container::NewDevice() {
  auto d = std::make_shared<store::Device>();
  d->Log = log_;
  d->NoiseKey = keys::NewKeyPair(*secure_random);
  d->IdentityKey = keys::NewKeyPair(*secure_random);
  d->RegistrationID = rng->Uint32();
  d->AdvSecretKey = secure_random->Bytes(32);
  // Signed with the identity key, which therefore has to exist by now.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1, *secure_random);
  d->SetShared(nullptr, shared_from_this());
  return d;
}

void Container::initializeDevice(store::Device& d) {
  auto jid = d.GetJID();
  d.SetAllStores(std::make_shared<SQLStore>(db_, jid.String(), log_));
  d.SetShared(lid_map_, shared_from_this());
  // Takes d.mu exclusively, so a caller that still holds it, even shared, would deadlock.
  std::unique_lock<std::shared_mutex> lk(d.mu);
  d.Initialized = true;
}

kit::Error Container::PutDevice(const kit::Context& ctx, store::Device& d) {
  std::optional<types::JID> id;
  bool initialized;
  {
    std::shared_lock<std::shared_mutex> lk(d.mu);
    id = d.ID;
    initialized = d.Initialized;
  }
  if (!id) return ErrDeviceJIDUnknown;
  kit::Error err;
  {
    // Held until the statement has run, because acc and the key views below point into d.
    std::shared_lock<std::shared_mutex> lk(d.mu);
    const auto& acc = d.Account ? *d.Account : WAAdv::ADVSignedDeviceIdentity::default_instance();
    std::string sig = d.SignedPreKey.Signature
                          ? std::string(reinterpret_cast<const char*>(d.SignedPreKey.Signature->data()), 64)
                          : std::string();
    Args args(id->String(), d.LID.Value(), d.RegistrationID, Blob{Bytes(d.NoiseKey.Priv)},
              Blob{Bytes(d.IdentityKey.Priv)}, Blob{Bytes(d.SignedPreKey.KeyPair.Priv)}, d.SignedPreKey.KeyID,
              Blob{sig}, Blob{d.AdvSecretKey}, Blob{acc.details()}, Blob{acc.accountsignature()},
              Blob{acc.accountsignaturekey()}, Blob{acc.devicesignature()}, d.Platform, d.BusinessName, d.PushName,
              UUIDText(d.FacebookUUID), d.LIDMigrationTimestamp, d.CompanionMetaNonce);
    // On a conflict the six columns listed after DO UPDATE change; the keys, registration ID,
    // account data and facebook_uuid keep their stored values. The row itself stays, so nothing
    // cascades.
    std::string insert = std::string("INSERT INTO chatlane_device (") + kDeviceColumns +
                         ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
                         "$19) ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                         "business_name=excluded.business_name, push_name=excluded.push_name, "
                         "lid_migration_ts=excluded.lid_migration_ts, "
                         "companion_meta_nonce=excluded.companion_meta_nonce";
    // The insert names its columns in the order of kDeviceColumns, which
    // reads facebook_uuid after push_name.
    if (initialized) {
      err = db_->Exec(ctx, insert, args).error();
    } else {
      // A new pairing that meets a row of the same JID left by an earlier
      // one: the old keys and everything hanging off them are stale.
      err = db_->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
        // The delete is what sets off the cascade; the upsert alone would keep the old keys.
        // Sharing a transaction with the insert means a failed insert brings the old row back.
        TRY(db_->Exec(tx, "DELETE FROM chatlane_device WHERE jid=$1", Args(id->String())));
        TRY(db_->Exec(tx, insert, args));
        return {};
      });
    }
  }
  // Runs after the shared lock above has been released, since initializeDevice locks the same
  // mutex exclusively.
  if (!initialized) initializeDevice(d);
  return err;
}

// Removes the stored row and leaves d's own fields as they are. A JID without a row is no error,
// as a DELETE that matches nothing succeeds.
kit::Error Container::DeleteDevice(const kit::Context& ctx, store::Device& d) {
  types::JID jid;
  {
    std::shared_lock<std::shared_mutex> lk(d.mu);
    if (!d.ID) return ErrDeviceJIDUnknown;
    jid = *d.ID;
  }
  return db_->Exec(ctx, "DELETE FROM chatlane_device WHERE jid=$1", Args(jid.String())).error();
}

kit::Error Container::Close() {
  // Idle connections are dropped now, borrowed ones when they are returned, and later calls that
  // need a pooled connection get ErrDBClosed.
  if (db_) db_->Close();
  return {};
}

}  // namespace chatlane::sqlstore
