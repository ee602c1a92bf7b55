/*
 * Runs the real step list against on-disk databases, either empty or built at an older version,
 * and checks the version row and the tables that result. Fixture replays the embedded steps by
 * hand instead of calling UpgradeSchema, so the code under test starts from a state it did not
 * make. Shape turns a schema into comparable lines, and Version reads the row back through
 * GetVersion.
 */
#include "chatlane/store/sqlstore/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "chatlane/store/sqlstore/upgrades/upgrades.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::sqlstore {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test its own directory, in which databases are told apart by file name. TearDown runs
// after the test body has returned, so handles held in the body's locals are released before the
// directory object is reset.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.emplace("chatlane-upgrade").path(); }
  void TearDown() override { tmp_.reset(); }

  std::shared_ptr<DB> Open(const std::string& name = "session.db") {
    auto db = DB::Open((dir_ / name).string());
    EXPECT_TRUE(db.ok());
    return *db;
  }

  // A database at `version`, made the way an older program made it: the
  // version 2 tables, then the steps up to `version`.
  std::shared_ptr<DB> Fixture(int version, const std::string& name = "session.db") {
    auto db = Open(name);
    EXPECT_FALSE(db->ExecScript(ctx_, ReadFile(std::string(TESTDATA) + "/v2-base.sql")));
    // Slot v leads from v to v + 1, so version 5 replays slots 2, 3 and 4. For versions 1 and 2
    // the loop does not run and the base tables stand as they are.
    for (int v = 2; v < version; v++) {
      const auto& step = upgrades::Steps()[static_cast<size_t>(v)];
      EXPECT_FALSE(db->ExecScript(ctx_, step.sql)) << step.name;
    }
    EXPECT_FALSE(db->ExecScript(ctx_, "CREATE TABLE chatlane_version (version INTEGER, compat INTEGER)"));
    // The step that ends at `version` sits in slot version - 1: for 10, slot 9 gives compat 8.
    // Below 3 no step has run, so 0 is stored, which GetVersion reads as the version itself.
    int compat = version >= 3 ? upgrades::Steps()[static_cast<size_t>(version - 1)].compat : 0;
    EXPECT_TRUE(db->Exec(ctx_, "INSERT INTO chatlane_version VALUES ($1, $2)", Args(version, compat)).ok());
    return db;
  }

  // Every (table, column, type, not-null, default, pk) and every index, as
  // sorted lines, so two schemas compare whatever their column order.
  std::vector<std::string> Shape(DB& db) {
    std::vector<std::string> lines;
    auto rows = db.Query(ctx_,
                         "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m, "
                         "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name != 'chatlane_version'");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      const Row& r = rows->row();
      lines.push_back(r.Text(0) + "." + r.Text(1) + " " + r.Text(2) + " nn=" + std::to_string(r.Int(3)) +
                      " d=" + r.NullableText(4).value_or("-") + " pk=" + std::to_string(r.Int(5)));
    }
    // SQLite keeps a NULL sql for the indexes it makes itself for PRIMARY KEY and UNIQUE
    // constraints; the filter leaves just those from CREATE INDEX.
    auto idx = db.Query(ctx_, "SELECT tbl_name, name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    EXPECT_TRUE(idx.ok());
    while (idx->Next()) lines.push_back("index " + idx->row().Text(0) + " " + idx->row().Text(1));
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Goes through GetVersion, so a NULL or 0 compat comes back as the version and not as stored.
  std::pair<int, int> Version(DB& db) {
    int v = -1, c = -1;
    EXPECT_FALSE(GetVersion(ctx_, db, &v, &c));
    return {v, c};
  }

  kit::Context ctx_;
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
};

// Pins the list that UpgradeSchema indexes by version: slots 0 to 15, with slot 0 leading straight
// to 16 and slot 1 empty. A new step changes these numbers.
TEST_F(UpgradeTest, StepTableIsComplete) {
  const auto& steps = upgrades::Steps();
  ASSERT_EQ(steps.size(), 16u);
  EXPECT_EQ(steps[0].to, 16);
  EXPECT_EQ(steps[0].compat, 8);
  EXPECT_EQ(steps[0].description, "Latest schema");
  EXPECT_EQ(steps[1].to, 0);  // no step from version 1
  std::vector<int> compat;
  for (int v = 2; v < 16; v++) {
    EXPECT_EQ(steps[v].from, v);
    EXPECT_EQ(steps[v].to, v + 1);
    compat.push_back(steps[v].compat);
  }
  // Entry i belongs to slot i + 2. The fifth entry is the step from 6 to 7 with compat 6, so a
  // program that knows only version 6 may still open a version 7 database.
  EXPECT_EQ(compat, (std::vector<int>{3, 4, 5, 6, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(steps[7].description, "Add tables for LID<->JID mapping");
}

// An empty database reads as version 0, so slot 0 alone builds everything and no numbered step
// runs.
TEST_F(UpgradeTest, FreshDatabaseGetsLatestSchema) {
  auto db = Open();
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  EXPECT_EQ(Version(*db), std::make_pair(16, 8));
  std::vector<std::string> tables;
  auto rows = db->Query(
      ctx_, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL ORDER BY name");
  ASSERT_TRUE(rows.ok());
  while (rows->Next()) tables.push_back(rows->row().Text(0));
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "chatlane_app_state_mutation_macs", "chatlane_app_state_sync_keys",
                        "chatlane_app_state_version", "chatlane_chat_settings", "chatlane_contacts", "chatlane_device",
                        "chatlane_event_buffer", "chatlane_identity_keys", "chatlane_lid_map",
                        "chatlane_message_secrets", "chatlane_nct_salt", "chatlane_pre_keys", "chatlane_privacy_tokens",
                        "chatlane_retry_buffer", "chatlane_retry_buffer_timestamp_idx", "chatlane_sender_keys",
                        "chatlane_sessions", "chatlane_version", "idx_chatlane_privacy_tokens_our_jid_timestamp"}));
  // A second run changes nothing.
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  // Version 16 equals the size of the step list, so the second run never enters the loop.
  EXPECT_EQ(Version(*db), std::make_pair(16, 8));
}

// Guards the two routes to version 16 against drifting apart: a column added in a numbered step
// but not in the latest schema, or the reverse, makes the shapes differ.
TEST_F(UpgradeTest, OldVersionsUpgradeToTheSameSchema) {
  auto fresh = Open("fresh.db");
  ASSERT_FALSE(UpgradeSchema(ctx_, *fresh));
  auto want = Shape(*fresh);
  // Version 1 covers the empty slot: the upgrade moves on to 2 without running a script, which is
  // why the version 2 tables serve as its fixture.
  for (int v : {1, 2, 5, 10, 15}) {
    auto db = Fixture(v, "v" + std::to_string(v) + ".db");
    ASSERT_FALSE(UpgradeSchema(ctx_, *db)) << v;
    EXPECT_EQ(Version(*db), std::make_pair(16, 8)) << v;
    EXPECT_EQ(Shape(*db), want) << "from version " << v;
  }
}

// The trigger sees each INSERT into the version table, so the log shows the rows in between, which
// the next step deletes. It is created after Fixture has written its own row, so the first entry
// is 3/3.
TEST_F(UpgradeTest, EachStepCommitsItsOwnVersionRow) {
  auto db = Fixture(2);
  ASSERT_FALSE(db->ExecScript(ctx_,
                              "CREATE TABLE version_log (version INTEGER, compat INTEGER);"
                              "CREATE TRIGGER log_version AFTER INSERT ON chatlane_version BEGIN "
                              "INSERT INTO version_log VALUES (NEW.version, NEW.compat); END;"));
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  std::vector<std::string> log;
  auto rows = db->Query(ctx_, "SELECT version, compat FROM version_log ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  while (rows->Next()) log.push_back(std::to_string(rows->row().Int(0)) + "/" + std::to_string(rows->row().Int(1)));
  EXPECT_EQ(log, (std::vector<std::string>{"3/3", "4/4", "5/5", "6/6", "7/6", "8/8", "9/8", "10/8", "11/8", "12/8",
                                           "13/8", "14/8", "15/8", "16/8"}));
}

// The row goes in at version 4, so the steps that follow must rewrite existing data, not only
// tables: "123.0:4" becomes "123:4" while the server part stays.
TEST_F(UpgradeTest, AccountJIDFormatStepDropsDotZero) {
  auto db = Fixture(4);
  std::string k32(32, 'k'), s64(64, 's');
  ASSERT_TRUE(db->Exec(ctx_,
                       "INSERT INTO chatlane_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                       "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                       "adv_account_sig_key, adv_device_sig) VALUES ($1, 1, $2, $2, $2, 1, $3, $2, $2, $3, $2, $3)",
                       Args("123.0:4@s.whatsapp.net", Blob{k32}, Blob{s64}))
                  .ok());
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  std::string jid;
  ASSERT_FALSE(db->QueryRow(ctx_, "SELECT jid FROM chatlane_device", Args(), [&](const Row& r) {
    jid = r.Text(0);
    return kit::Error();
  }));
  EXPECT_EQ(jid, "123:4@s.whatsapp.net");
}

// The one-column table makes EnsureVersionTable take its ALTER branch, which leaves NULL in the
// existing row. As the row says 16, no step runs, though the other tables are still those of
// version 10.
TEST_F(UpgradeTest, VersionTableWithoutCompatGetsIt) {
  auto db = Fixture(10);
  ASSERT_FALSE(db->ExecScript(ctx_,
                              "DROP TABLE chatlane_version; CREATE TABLE chatlane_version (version INTEGER);"
                              "INSERT INTO chatlane_version VALUES (16);"));
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));  // NULL compat counts as 16: nothing to do
  EXPECT_EQ(Version(*db), std::make_pair(16, 16));
}

// Covers both sides of the compat check with latest 16: 17/9 is accepted because 9 is within
// reach, and 17/17 is refused.
TEST_F(UpgradeTest, NewerDatabases) {
  auto db = Open();
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  ASSERT_TRUE(db->Exec(ctx_, "UPDATE chatlane_version SET version = 17, compat = 9").ok());
  ASSERT_FALSE(UpgradeSchema(ctx_, *db));
  EXPECT_EQ(Version(*db), std::make_pair(17, 9));  // used as it is, row not rewritten

  ASSERT_TRUE(db->Exec(ctx_, "UPDATE chatlane_version SET compat = 17").ok());
  kit::Error err = UpgradeSchema(ctx_, *db);
  // The sentinel is wrapped with %w, so kit::Is finds it behind the longer message.
  EXPECT_TRUE(kit::Is(err, ErrUnsupportedDatabaseVersion));
  EXPECT_EQ(err.text(),
            "unsupported database schema version: currently on v17 (compatible down to v17), latest known: v16");
}

// The script fails before the version row is touched, so the row still holds the fixture's 10/8
// and the error names the step that stopped.
TEST_F(UpgradeTest, FailedStepLeavesThePreviousVersion) {
  auto db = Fixture(10);
  // Someone already added the column step 11 adds: that step fails whole.
  ASSERT_FALSE(db->ExecScript(ctx_, "ALTER TABLE chatlane_contacts ADD COLUMN redacted_phone TEXT"));
  kit::Error err = UpgradeSchema(ctx_, *db);
  EXPECT_EQ(err.text(), "failed to run upgrade v10->v11: duplicate column name: redacted_phone");
  EXPECT_EQ(Version(*db), std::make_pair(10, 8));
}

}  // namespace
}  // namespace chatlane::sqlstore
