// Container: session.db opened for the gateway, with one row per linked
// device and the LID map shared by all of them.
//
// New opens the database, checks that foreign keys are on (the per-account
// rows hang off the device row by cascading keys) and upgrades the schema.
// Devices read from the database come back bound to a fresh SQLStore for
// their JID; NewDevice makes an unbound record with new keys that is bound on
// its first save.
//
// Thread-safe; the container adds no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chatlane/store/device.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/store/sqlstore/lidmap.h"
#include "chatlane/util/log/log.h"
#include "kit/random.h"

namespace chatlane::sqlstore {

inline const kit::Error ErrDeviceJIDUnknown = kit::NewError("device JID must be known before accessing database");

class Container : public store::DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Opens the database file at `path` with the connection pragmas of
  // `options` and upgrades it.
  static kit::Result<std::shared_ptr<Container>> New(const kit::Context& ctx, const std::string& path,
                                                     std::shared_ptr<waLog::Logger> log, OpenOptions options = {});
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<DB> db, std::shared_ptr<waLog::Logger> log);

  kit::Error Upgrade(const kit::Context& ctx);
  kit::Result<std::vector<std::shared_ptr<store::Device>>> GetAllDevices(const kit::Context& ctx);
  // The first stored device, or a new unsaved one when there is none.
  kit::Result<std::shared_ptr<store::Device>> GetFirstDevice(const kit::Context& ctx);
  std::shared_ptr<store::Device> NewDevice();
  kit::Error PutDevice(const kit::Context& ctx, store::Device& device) override;
  kit::Error DeleteDevice(const kit::Context& ctx, store::Device& device) override;
  kit::Error Close();

  std::shared_ptr<CachedLIDMap> LIDMap() const { return lid_map_; }
  std::shared_ptr<DB> db() const { return db_; }

  // Random sources of new devices; tests may replace them.
  std::shared_ptr<kit::RandomSource> secure_random = kit::SecureRandom();
  std::shared_ptr<kit::Rng> rng = kit::GlobalRng();

 private:
  Container(std::shared_ptr<DB> db, std::shared_ptr<waLog::Logger> log);
  kit::Result<std::shared_ptr<store::Device>> scanDevice(const Row& row);
  void initializeDevice(store::Device& device);

  std::shared_ptr<DB> db_;
  std::shared_ptr<waLog::Logger> log_;
  std::shared_ptr<CachedLIDMap> lid_map_;
};

}  // namespace chatlane::sqlstore
