// Test helpers: a fresh session.db in a temporary directory, upgraded to the
// current schema, with raw device rows for accounts; a logger that keeps
// its lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/store/sqlstore/db.h"
#include "chatlane/store/sqlstore/upgrade.h"
#include "chatlane/util/log/log.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::sqlstore::testing {

class TempDB {
 public:
  TempDB() {
    auto db = DB::Open((dir() / "session.db").string());
    EXPECT_TRUE(db.ok());
    db_ = *db;
    EXPECT_FALSE(UpgradeSchema(kit::Background(), *db_));
  }
  ~TempDB() { db_.reset(); }
  std::shared_ptr<DB> db() const { return db_; }
  std::filesystem::path dir() const { return tmp_.path(); }

  // A device row with placeholder keys, so per-account rows may reference it.
  void AddDevice(const std::string& jid) {
    std::string k(32, 'k'), s(64, 's');
    auto r = db_->Exec(kit::Background(),
                       "INSERT INTO chatlane_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                       "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                       "adv_account_sig_key, adv_device_sig) VALUES ($1, 1, $2, $2, $2, 1, $3, $2, $2, $3, $2, $3)",
                       Args(jid, Blob{k}, Blob{s}));
    EXPECT_TRUE(r.ok()) << r.error().text();
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(kit::Background(), sql, Args(), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    return n;
  }

 private:
  kit::testing::TempDir tmp_{"chatlane-db"};
  std::shared_ptr<DB> db_;
};

// Keeps every line written as "LEVEL text". Not thread-safe: for tests that
// log from one thread.
class CaptureLogger : public waLog::Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return nullptr; }
  std::vector<std::string> lines;

 protected:
  void Write(waLog::Level level, std::string_view text) override {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    lines.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(text));
  }
};

}  // namespace chatlane::sqlstore::testing
