// A linked device on a real session.db in a temporary directory, holding one
// app-state sync key, with a processor over it: the ground the app-state
// tests stand on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chatlane/appstate/processor.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/types/jid.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::appstate::testing {

inline const std::string kKeyID = std::string("\x00\x01key-1", 7);
inline const std::string kKeyData(32, '\x42');

class StoreFixture {
 public:
  StoreFixture() {
    auto c = sqlstore::Container::New(ctx, path(), nullptr);
    EXPECT_TRUE(c.ok()) << c.error().text();
    container = *c;
    device = container->NewDevice();
    device->ID = *types::ParseJID("5511900000000:3@s.whatsapp.net");
    device->LID = *types::ParseJID("184628364829374:3@lid");
    device->Account.emplace();
    device->Account->set_details("details");
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    EXPECT_FALSE(device->Save(ctx));
    EXPECT_FALSE(device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "fp", 1}));
    log = testsupport::LogCapture::New();
    proc = NewProcessor(device, log);
  }

  std::string path() const { return dir.path() + "/session.db"; }
  // A second connection to the same file, for raw checks and faults.
  std::shared_ptr<sqlstore::DB> RawDB() const { return sqlstore::DB::Open(path()).value(); }
  int64_t Count(const std::string& sql) const {
    int64_t n = -1;
    EXPECT_FALSE(RawDB()->QueryRow(kit::Background(), sql, sqlstore::Args(), [&](const sqlstore::Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    return n;
  }
  // The stored version and hash of `name`.
  HashState Stored(const WAPatchName& name) const {
    uint64_t version = 0;
    std::string hash;
    EXPECT_FALSE(device->AppState()->GetAppStateVersion(ctx, name.str(), &version, &hash));
    HashState s;
    s.Version = version;
    std::copy(hash.begin(), hash.end(), s.Hash.begin());
    return s;
  }

  kit::Context ctx;
  kit::testing::TempDir dir{"appstate"};
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::LogCapture> log;
  std::shared_ptr<Processor> proc;
};

}  // namespace chatlane::appstate::testing
