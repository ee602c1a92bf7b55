/*
 * Exercises the account store against a temporary SQLite database, mostly through two fixtures
 * that pair the database with one or two stores. A test writes through the store and reads back
 * through it, and falls back on raw SQL, triggers and statement or commit counters for what the
 * store does not report itself. An error converts to true, so ASSERT_FALSE around a call demands
 * success and EXPECT_TRUE around a write demands a refusal. Steps within a test build on the rows
 * left by earlier ones, so their order matters.
 */
#include "chatlane/store/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "chatlane/store/sqlstore/lidmap.h"
#include "chatlane/store/sqlstore/testing.h"
#include "chatlane/testsupport/jid.h"
#include "kit/encoding.h"

namespace chatlane::sqlstore {
namespace {

using types::JID;

const std::string kOwn = "1000:7@s.whatsapp.net";

using testsupport::J;

// Two accounts over one database, so their rows share the same tables and a statement that forgot
// its account filter would show up as a leak between s_ and other_.
class SQLStoreTest : public ::testing::Test {
 protected:
  // The device rows carry the same JIDs the two stores are built with, and exist before a test
  // body writes anything.
  void SetUp() override {
    t_.AddDevice(kOwn);
    t_.AddDevice("2000@s.whatsapp.net");
  }
  // Must stay the first member: members initialise in declaration order, and both stores take
  // their database from this one.
  testing::TempDB t_;
  SQLStore s_{t_.db(), kOwn};
  SQLStore other_{t_.db(), "2000@s.whatsapp.net"};
  kit::Context ctx_;
};

// An address without a stored key accepts any key; once a key is stored, only the same bytes pass.
TEST_F(SQLStoreTest, IdentitiesAndTrust) {
  std::string key(32, 'a'), changed = key;
  // Only the last of the 32 bytes differs, so a comparison that stopped early would wrongly accept
  // the key.
  changed[31] = 'b';
  EXPECT_TRUE(*s_.IsTrustedIdentity(ctx_, "5:0", key));  // nothing stored yet
  ASSERT_FALSE(s_.PutIdentity(ctx_, "5:0", key));
  EXPECT_TRUE(*s_.IsTrustedIdentity(ctx_, "5:0", key));
  EXPECT_FALSE(*s_.IsTrustedIdentity(ctx_, "5:0", changed));
  EXPECT_TRUE(*other_.IsTrustedIdentity(ctx_, "5:0", changed));  // another account's rows are apart
}

// The identities of many addresses in one query: only those with a stored
// key are in the answer, with their bytes as stored; another account's rows
// and addresses that only look alike stay out.
TEST_F(SQLStoreTest, ManyIdentitiesInOneQuery) {
  EXPECT_TRUE(s_.GetManyIdentities(ctx_, {})->empty());
  // The all-zero key shows that keys travel by length: handled as a C string it would come back
  // empty.
  const std::string key(32, 'a'), zeros(32, '\0');
  ASSERT_FALSE(s_.PutIdentity(ctx_, "5:0", key));
  ASSERT_FALSE(s_.PutIdentity(ctx_, "5_1:2", zeros));
  ASSERT_FALSE(s_.PutIdentity(ctx_, "5%:0", key));
  ASSERT_FALSE(other_.PutIdentity(ctx_, "6:0", key));
  const uint64_t before = s_.db().Statements();
  // "6:0" is stored by the other account only and "5:1" by nobody, so both must be absent from the
  // answer. The last address would break a query that pasted its text into the SQL. "5%:0" is
  // stored but not asked for.
  auto got = s_.GetManyIdentities(ctx_, {"5:0", "5_1:2", "6:0", "5:1", "'; DROP TABLE x; --"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Five addresses cost one statement; a query per address would give 5.
  EXPECT_EQ(s_.db().Statements() - before, 1u);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"5:0", key}, {"5_1:2", zeros}}));
}

// Addresses have the form user:device, and a user's deletion has to take all devices of that user
// and nothing that merely starts alike. "123" takes "123:0" and "123:7" and leaves "1234:0" and
// "123_1:0".
TEST_F(SQLStoreTest, DeletingAllDevicesOfAUserMatchesOnlyThatUser) {
  for (const char* a : {"123:0", "123:7", "1234:0", "123_1:0", "12%:0", "1x3:0"}) {
    ASSERT_FALSE(s_.PutSession(ctx_, a, "s"));
    ASSERT_FALSE(s_.PutIdentity(ctx_, a, std::string(32, 'k')));
  }
  ASSERT_FALSE(s_.DeleteAllSessions(ctx_, "123"));
  ASSERT_FALSE(s_.DeleteAllIdentities(ctx_, "123"));
  // Unescaped, the percent sign would be a wildcard and "1234:0" and "123_1:0" would go too.
  // Escaped, only "12%:0" matches.
  ASSERT_FALSE(s_.DeleteAllSessions(ctx_, "12%"));
  for (const char* kept : {"1234:0", "123_1:0", "1x3:0"}) {
    EXPECT_TRUE(*s_.HasSession(ctx_, kept)) << kept;
    // A refusal of the wrong key 'z' proves that a key is still stored, since an address with none
    // accepts any key. The check on "123:7" below turns this around: acceptance there proves the
    // row is gone.
    EXPECT_FALSE(*s_.IsTrustedIdentity(ctx_, kept, std::string(32, 'z'))) << kept;
  }
  for (const char* gone : {"123:0", "123:7", "12%:0"}) EXPECT_FALSE(*s_.HasSession(ctx_, gone)) << gone;
  EXPECT_TRUE(*s_.IsTrustedIdentity(ctx_, "123:7", std::string(32, 'z')));
}

// Unlike GetManyIdentities, which leaves unknown addresses out, GetManySessions answers for each
// address asked, with empty bytes where nothing is stored ("b:0" here).
TEST_F(SQLStoreTest, ManySessions) {
  EXPECT_TRUE(s_.GetManySessions(ctx_, {})->empty());
  // The explicit length 2 is needed: built from the literal alone, the string would end at its
  // leading NUL and be empty.
  ASSERT_FALSE(s_.PutManySessions(ctx_, {{"a:0", "one"}, {"c:1", std::string("\0\1", 2)}}));
  auto got = s_.GetManySessions(ctx_, {"a:0", "b:0", "c:1"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"a:0", "one"}, {"b:0", ""}, {"c:1", std::string("\0\1", 2)}}));
  EXPECT_EQ(*s_.GetSession(ctx_, "a:0"), "one");
  EXPECT_EQ(*s_.GetSession(ctx_, "zz:0"), "");
  ASSERT_FALSE(s_.DeleteSession(ctx_, "a:0"));
  EXPECT_FALSE(*s_.HasSession(ctx_, "a:0"));
}

// Rows under "55:<device>" move to "99_1:<device>": the LID's user gains the suffix "_1" and the
// device number stays. The colon ends the match, which is why "555:0" is left alone.
TEST_F(SQLStoreTest, MigratePNToLIDMovesOnlyThePrefix) {
  JID pn = J("55@s.whatsapp.net"), lid = J("99@lid");
  ASSERT_FALSE(s_.PutSession(ctx_, "55:3", "pn-session"));
  ASSERT_FALSE(s_.PutSession(ctx_, "99_1:3", "lid-session-old"));  // LID address already holds one
  ASSERT_FALSE(s_.PutSession(ctx_, "555:0", "unrelated"));
  ASSERT_FALSE(s_.PutIdentity(ctx_, "55:3", std::string(32, 'i')));
  ASSERT_FALSE(s_.PutSenderKey(ctx_, "group@g.us", "55:3", "sk"));
  ASSERT_FALSE(s_.MigratePNToLID(ctx_, pn, lid));
  // On a clash the phone number's session wins over the one already at the LID address.
  EXPECT_EQ(*s_.GetSession(ctx_, "99_1:3"), "pn-session");
  EXPECT_FALSE(*s_.HasSession(ctx_, "55:3"));
  EXPECT_EQ(*s_.GetSession(ctx_, "555:0"), "unrelated");
  // The wrong key is refused at the new address, so the identity stored under "55:3" has arrived
  // there.
  EXPECT_FALSE(*s_.IsTrustedIdentity(ctx_, "99_1:3", std::string(32, 'x')));
  EXPECT_EQ(*s_.GetSenderKey(ctx_, "group@g.us", "99_1:3"), "sk");
  // Empty at the old address: the sender key was moved, not copied.
  EXPECT_EQ(*s_.GetSenderKey(ctx_, "group@g.us", "55:3"), "");

  // Done once per phone number: a second call changes nothing.
  ASSERT_FALSE(s_.PutSession(ctx_, "55:4", "late"));
  ASSERT_FALSE(s_.MigratePNToLID(ctx_, pn, lid));
  // A repeated migration would have moved this session to "99_1:4".
  EXPECT_EQ(*s_.GetSession(ctx_, "55:4"), "late");
}

// A phone number may be remembered as migrated only after the whole move succeeds. Were it
// remembered on failure, the second call would do nothing and the session would stay at "66:1" for
// good.
TEST_F(SQLStoreTest, FailedMigrationIsTriedAgain) {
  JID pn = J("66@s.whatsapp.net"), lid = J("77@lid");
  ASSERT_FALSE(s_.PutSession(ctx_, "66:1", "x"));
  // This row is what makes the migration fail: the trigger fires per inserted row, so without a
  // sender key to move it would never run.
  ASSERT_FALSE(s_.PutSenderKey(ctx_, "g", "66:1", "k"));
  ASSERT_FALSE(t_.db()->ExecScript(ctx_,
                                   "CREATE TRIGGER block BEFORE INSERT ON chatlane_sender_keys "
                                   "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
  kit::Error err = s_.MigratePNToLID(ctx_, pn, lid);
  EXPECT_EQ(err.text(), "failed to migrate sender keys: blocked");
  EXPECT_EQ(*s_.GetSession(ctx_, "66:1"), "x");  // rolled back whole
  ASSERT_FALSE(t_.db()->ExecScript(ctx_, "DROP TRIGGER block"));
  ASSERT_FALSE(s_.MigratePNToLID(ctx_, pn, lid));
  EXPECT_EQ(*s_.GetSession(ctx_, "77_1:1"), "x");
  EXPECT_EQ(*s_.GetSenderKey(ctx_, "g", "77_1:1"), "k");
}

// Walks the app-state tables in dependency order: sync keys, then a version, then the mutation
// MACs that hang on that version. A sync key is replaced only by one with a later timestamp, so
// 100 over 100 keeps "data1" and 101 brings in "data3".
TEST_F(SQLStoreTest, AppStateKeysVersionsAndMACs) {
  ASSERT_FALSE(s_.PutAppStateSyncKey(ctx_, "id1", {"data1", "fp1", 100}));
  ASSERT_FALSE(s_.PutAppStateSyncKey(ctx_, "id1", {"data2", "fp2", 100}));  // same time: kept
  EXPECT_EQ((*s_.GetAppStateSyncKey(ctx_, "id1"))->Data, "data1");
  ASSERT_FALSE(s_.PutAppStateSyncKey(ctx_, "id1", {"data3", "fp3", 101}));
  auto k = *s_.GetAppStateSyncKey(ctx_, "id1");
  EXPECT_EQ(k->Data + k->Fingerprint + std::to_string(k->Timestamp), "data3fp3101");
  EXPECT_FALSE(s_.GetAppStateSyncKey(ctx_, "nope")->has_value());

  // Starts at 9 so that the 0 below can only come from the call, which fills its outputs even when
  // no version is stored.
  uint64_t v = 9;
  std::string hash;
  ASSERT_FALSE(s_.GetAppStateVersion(ctx_, "regular", &v, &hash));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(hash, std::string(128, '\0'));
  std::string h(128, '\x01');
  ASSERT_FALSE(s_.PutAppStateVersion(ctx_, "regular", 0, h));
  // A missing row reads as version 0 without an error, but a stored version 0 is rejected, with
  // the name and the hash in the message.
  EXPECT_EQ(s_.GetAppStateVersion(ctx_, "regular", &v, &hash).text(),
            "invalid saved app state version 0 for name regular (hash " + kit::HexEncode(h) + ")");
  ASSERT_FALSE(s_.PutAppStateVersion(ctx_, "regular", 5, h));

  std::vector<store::AppStateMutationMAC> macs;
  for (int i = 0; i < 1000; i++) {
    std::string idx(32, '\0'), val(32, 'v');
    // The row number goes into the first two bytes, low byte first, which keeps all 1000 index
    // MACs distinct: 999 gives 231 and 3, as 3 * 256 + 231 = 999.
    idx[0] = static_cast<char>(i % 256);
    idx[1] = static_cast<char>(i / 256);
    macs.push_back({idx, val});
  }
  macs[999].ValueMAC = "short";  // the third statement (rows 800 to 999) fails its length check
  EXPECT_TRUE(s_.PutAppStateMutationMACs(ctx_, "regular", 5, macs));
  // Zero rather than 800: the two statements that had already succeeded are undone with the
  // failing one.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), 0);
  macs[999].ValueMAC = std::string(32, 'w');
  ASSERT_FALSE(s_.PutAppStateMutationMACs(ctx_, "regular", 5, macs));
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), 1000);
  EXPECT_EQ(*s_.GetAppStateMutationMAC(ctx_, "regular", macs[999].IndexMAC), std::string(32, 'w'));
  ASSERT_FALSE(s_.DeleteAppStateMutationMACs(ctx_, "regular", {macs[0].IndexMAC}));
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), 999);
  ASSERT_FALSE(s_.DeleteAppStateVersion(ctx_, "regular"));
  // Deleting the version takes its mutation MACs along, with no separate call for them.
  EXPECT_EQ(*s_.GetAppStateMutationMAC(ctx_, "regular", macs[999].IndexMAC), "");
}

// Fixes how many statements a batch of MACs costs and that a batch split over several statements
// still succeeds or fails as one.
TEST_F(SQLStoreTest, MutationMACsRunInChunksOf400) {
  ASSERT_FALSE(s_.PutAppStateVersion(ctx_, "regular", 1, std::string(128, 'h')));
  auto macs_of = [](size_t n, int version) {
    std::vector<store::AppStateMutationMAC> macs;
    for (size_t i = 0; i < n; i++) {
      std::string idx(32, 'i');
      idx[0] = static_cast<char>(i % 256);
      idx[1] = static_cast<char>(i / 256);
      // With the version in the third byte, the batches of different cases never share an index
      // MAC, so no case writes over the rows of an earlier one. The scheme holds for up to 256
      // versions.
      idx[2] = static_cast<char>(version);
      macs.push_back({idx, std::string(32, 'v')});
    }
    return macs;
  };
  // The count is the batch size divided by 400, rounded up: 400 takes one statement, 401 takes
  // two, and 817 takes three (400, 400 and 17). The transaction around a split batch adds nothing
  // to the counter.
  struct {
    size_t macs;
    uint64_t statements;
  } cases[] = {{1, 1}, {16, 1}, {17, 1}, {399, 1}, {400, 1}, {401, 2}, {817, 3}, {1000, 3}, {1200, 3}};
  int version = 0;
  for (const auto& c : cases) {
    version++;
    const uint64_t before = t_.db()->Statements();
    ASSERT_FALSE(s_.PutAppStateMutationMACs(ctx_, "regular", version, macs_of(c.macs, version)));
    EXPECT_EQ(t_.db()->Statements() - before, c.statements) << c.macs;
  }
  // Clears the rows of the cases above, so that a count of 0 below speaks for the failing call
  // alone.
  ASSERT_FALSE(t_.db()->ExecScript(ctx_, "DELETE FROM chatlane_app_state_mutation_macs"));

  // 1000 MACs in three statements: when the third (rows 800 to 999) fails,
  // none of the rows remain.
  for (size_t bad : {size_t{800}, size_t{999}}) {
    // 800 and 999 are the first and last rows of the third statement, so the failure is tried at
    // both of its ends.
    auto macs = macs_of(1000, 1);
    macs[bad].ValueMAC = "short";
    const uint64_t before = t_.db()->Statements();
    kit::Error err = s_.PutAppStateMutationMACs(ctx_, "regular", 1, macs);
    EXPECT_EQ(err.text(), "CHECK constraint failed: length(value_mac) = 32") << bad;
    // The failing statement is counted too; a count of 2 would mean that the bad row never reached
    // the database.
    EXPECT_EQ(t_.db()->Statements() - before, 3u) << bad;
    EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), 0) << bad;
  }
}

TEST_F(SQLStoreTest, MutationMACsOfAnyCountAllLand) {
  // Counts around the statements' row runs (chunks of 400, the tail's cached
  // and one-use texts): every MAC is stored once, with its own value, in its
  // version.
  ASSERT_FALSE(s_.PutAppStateVersion(ctx_, "regular_low", 1, std::string(128, 'h')));
  int version = 0;
  for (size_t n : {1, 2, 3, 7, 16, 17, 255, 256, 257, 399, 400, 401, 416, 417, 801, 1023}) {
    version++;
    std::vector<store::AppStateMutationMAC> macs;
    for (size_t i = 0; i < n; i++) {
      std::string idx(32, 'i'), val(32, 'v');
      idx[0] = static_cast<char>(i % 256);
      idx[1] = static_cast<char>(i / 256);
      idx[2] = static_cast<char>(version);
      // The value repeats every 251 rows while the first index byte repeats every 256, so a value
      // bound to the wrong row shows: rows 0 and 256 share index byte 0 but carry 0 and 5.
      val[0] = static_cast<char>(i % 251);
      macs.push_back({idx, val});
    }
    kit::Error err = s_.PutAppStateMutationMACs(ctx_, "regular_low", version, macs);
    ASSERT_FALSE(err) << n << ": " << err.text();
    // Each count has its own version, so this sees only the rows of the current batch.
    EXPECT_EQ(
        t_.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE version=" + std::to_string(version)),
        static_cast<int64_t>(n));
    // First, middle and last row; for n = 1 all three are row 0.
    for (size_t i : {size_t{0}, n / 2, n - 1}) {
      EXPECT_EQ(*s_.GetAppStateMutationMAC(ctx_, "regular_low", macs[i].IndexMAC), macs[i].ValueMAC) << n << " " << i;
    }
  }
}

// A mute end has two special stored forms: -1 for forever and 0 for the zero time, which stands
// for no mute. Other times are stored as Unix seconds.
TEST_F(SQLStoreTest, ChatSettings) {
  JID chat = J("3@s.whatsapp.net");
  struct {
    kit::Time t;
    int64_t stored;
  } cases[] = {{store::MuteForeverTime, -1}, {kit::Time(), 0}, {kit::Time::Unix(1704067200), 1704067200}};
  for (const auto& c : cases) {
    ASSERT_FALSE(s_.PutMutedUntil(ctx_, chat, c.t));
    EXPECT_EQ(t_.Count("SELECT muted_until FROM chatlane_chat_settings"), c.stored);
  }
  ASSERT_FALSE(s_.PutPinned(ctx_, chat, true));
  ASSERT_FALSE(s_.PutArchived(ctx_, chat, true));
  // One sum checks three columns: 1704067200 + 1 + 1. A setter that reset the columns it does not
  // own would lower it.
  EXPECT_EQ(t_.Count("SELECT muted_until + pinned + archived FROM chatlane_chat_settings"), 1704067202);
  EXPECT_EQ(*s_.GetWASARootSecretID(ctx_, J("4@s.whatsapp.net")), "");
  ASSERT_FALSE(s_.PutWASARootSecretID(ctx_, chat, "root-1"));
  EXPECT_EQ(*s_.GetWASARootSecretID(ctx_, chat), "root-1");
}

// A secret stored under phone numbers must be found when chat and sender are given as LIDs, and
// the sender's device number plays no part in the match.
TEST_F(SQLStoreTest, MessageSecretsAcrossPhoneNumberAndLID) {
  // The store is never handed this map: the two meet only in the database, where the lookup finds
  // the pairs 901 with 101 and 902 with 102.
  CachedLIDMap map(t_.db());
  ASSERT_FALSE(map.PutLIDMapping(ctx_, J("901@lid"), J("101@s.whatsapp.net")));
  ASSERT_FALSE(map.PutLIDMapping(ctx_, J("902@lid"), J("102@s.whatsapp.net")));
  JID chat = J("101@s.whatsapp.net"), sender = J("102:5@s.whatsapp.net");
  ASSERT_FALSE(s_.PutMessageSecret(ctx_, chat, sender, "M1", "first"));
  ASSERT_FALSE(s_.PutMessageSecret(ctx_, chat, sender, "M1", "second"));  // the first stays
  auto got = s_.GetMessageSecret(ctx_, J("901@lid"), J("902:3@lid"), "M1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Secret, "first");
  // The sender comes back as stored, in phone number form and without device 5, not in the LID
  // form that was asked for.
  EXPECT_EQ(got->Sender.String(), "102@s.whatsapp.net");
  auto none = s_.GetMessageSecret(ctx_, chat, sender, "M2");
  // No match is a successful result with an empty secret and sender.
  EXPECT_EQ(none->Secret, "");
  EXPECT_TRUE(none->Sender.IsEmpty());

  ASSERT_FALSE(
      s_.PutMessageSecrets(ctx_, {{chat, sender, "", "x"}, {chat, sender, "M3", ""}, {chat, sender, "M4", "s4"}}));
  // The entries without an ID or without a secret are skipped and do not fail the batch, which
  // leaves M1 and M4.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_message_secrets"), 2);
}

// A token gives way to one with the same or a later timestamp, so "t100" is ignored and "t200b"
// replaces "t200". App-state sync keys differ: there an equal timestamp keeps the old row.
TEST_F(SQLStoreTest, PrivacyTokensMoveForwardOnly) {
  JID user = J("8:2@s.whatsapp.net");
  ASSERT_FALSE(s_.PutPrivacyTokens(ctx_, {{user, "t200", kit::Time::Unix(200), kit::Time::Unix(150)}}));
  ASSERT_FALSE(s_.PutPrivacyTokens(ctx_, {{user, "t100", kit::Time::Unix(100), kit::Time()}}));
  auto tok = *s_.GetPrivacyToken(ctx_, user);
  EXPECT_EQ(tok->Token, "t200");
  ASSERT_FALSE(s_.PutPrivacyTokens(ctx_, {{user, "t200b", kit::Time::Unix(200), kit::Time()}}));
  tok = *s_.GetPrivacyToken(ctx_, user);
  EXPECT_EQ(tok->Token, "t200b");
  // The last write carried no sender timestamp, and that leaves the stored 150 in place.
  EXPECT_EQ(tok->SenderTimestamp.Unix(), 150);
  EXPECT_EQ(tok->User.String(), "8@s.whatsapp.net");

  CachedLIDMap map(t_.db());
  ASSERT_FALSE(map.PutLIDMapping(ctx_, J("88@lid"), J("9@s.whatsapp.net")));
  ASSERT_FALSE(s_.PutPrivacyTokens(ctx_, {{J("9@s.whatsapp.net"), "pn", kit::Time::Unix(300), kit::Time()},
                                          {J("88@lid"), "lid", kit::Time::Unix(400), kit::Time()}}));
  tok = *s_.GetPrivacyToken(ctx_, J("9@s.whatsapp.net"));
  // Asked by phone number, the lookup also sees the row under the mapped LID and returns that
  // token, here the newer one (400 against 300). The user in the answer is still the phone number.
  EXPECT_EQ(tok->Token, "lid");
  EXPECT_EQ(tok->User.String(), "9@s.whatsapp.net");

  // The rows stand at 200, 300 and 400; the one exactly at the limit of 300 stays.
  EXPECT_EQ(*s_.DeleteExpiredPrivacyTokens(ctx_, kit::Time::Unix(300)), 1);  // only the strictly older row
  EXPECT_FALSE(s_.GetPrivacyToken(ctx_, J("1@s.whatsapp.net"))->has_value());
}

// A history blob may carry tokens for more conversations than one statement
// can take parameters for (four each, 32,766 at most): they all land.
TEST_F(SQLStoreTest, PrivacyTokensBeyondOneStatementAllLand) {
  std::vector<store::PrivacyToken> tokens;
  // 9000 tokens at four parameters each need 36,000, so the write has to be split. The users run
  // from 1000 to 9999.
  for (int i = 0; i < 9000; i++) {
    tokens.push_back(
        {J(std::to_string(1000 + i) + "@s.whatsapp.net"), "t" + std::to_string(i), kit::Time::Unix(10), kit::Time()});
  }
  ASSERT_FALSE(s_.PutPrivacyTokens(ctx_, tokens));
  EXPECT_EQ((*s_.GetPrivacyToken(ctx_, J("1000@s.whatsapp.net")))->Token, "t0");
  EXPECT_EQ((*s_.GetPrivacyToken(ctx_, J("9999@s.whatsapp.net")))->Token, "t8999");
  // The limit of 11 lies just above the shared timestamp of 10, so the number deleted is also the
  // number that was stored.
  EXPECT_EQ(*s_.DeleteExpiredPrivacyTokens(ctx_, kit::Time::Unix(11)), 9000);
}

// Insert times and age limits come from the clock in the context, so the test can pass two weeks
// without waiting.
TEST_F(SQLStoreTest, BuffersFollowTheInjectedClock) {
  auto clock = std::make_shared<kit::FakeClock>(kit::Time::Unix(1700000000));
  kit::Context ctx = kit::WithClock(ctx_, clock);
  std::string hash(32, 'h');
  ASSERT_FALSE(s_.PutBufferedEvent(ctx, hash, "plain", kit::Time::Unix(1699999999)));
  EXPECT_TRUE(s_.PutBufferedEvent(ctx, hash, "again", kit::Time::Unix(1)));  // primary key
  // Clearing empties the plaintext but keeps the row, so the hash is still recognised afterwards.
  ASSERT_FALSE(s_.ClearBufferedEventPlaintext(ctx, hash));
  auto ev = *s_.GetBufferedEvent(ctx, hash);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Plaintext, "");
  EXPECT_EQ(ev->ServerTime.Unix(), 1699999999);
  EXPECT_EQ(ev->InsertTime.UnixMilli(), 1700000000000);

  // The same hash is accepted here because the key includes the account.
  ASSERT_FALSE(other_.PutBufferedEvent(ctx, hash, "other", kit::Time::Unix(1)));
  ASSERT_FALSE(s_.AddOutgoingEvent(ctx, J("901@lid"), "M", "wa", "p1"));
  ASSERT_FALSE(other_.AddOutgoingEvent(ctx, J("901@lid"), "M", "wa", "p1"));
  clock->Advance(kit::kHour);
  ASSERT_FALSE(s_.AddOutgoingEvent(ctx, J("901@lid"), "M", "fb", "p2"));
  auto out = s_.GetOutgoingEvent(ctx, J("101@s.whatsapp.net"), J("901@lid"), "M");
  ASSERT_TRUE(out.ok());
  // The second write for the same chat and message replaced the first; the row is found through
  // the alternate chat, as nothing is stored under the phone number.
  EXPECT_EQ(out->Format + out->Plaintext, "fbp2");
  // Unlike the store's other lookups, a missing outgoing event is an error.
  EXPECT_EQ(s_.GetOutgoingEvent(ctx, J("101@s.whatsapp.net"), J("1@lid"), "M").error(), ErrNoRows);

  clock->Advance(14 * 24 * kit::kHour);
  ASSERT_FALSE(s_.DeleteOldBufferedHashes(ctx));  // every account's old rows
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_event_buffer"), 0);
  ASSERT_FALSE(s_.DeleteOldOutgoingEvents(ctx));  // this account's only
  // The row left is the other account's, although it is as old as any.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_retry_buffer"), 1);
}

// The retry buffer writes and matches chats in their database form: an
// empty chat is NULL, which the table refuses and which matches no row,
// also not one whose chat is the empty text.
TEST_F(SQLStoreTest, RetryBufferTreatsTheEmptyChatAsNull) {
  EXPECT_TRUE(s_.AddOutgoingEvent(ctx_, JID(), "M", "wa", "p"));
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM chatlane_retry_buffer"), 0);
  // Goes around the store to plant a row it would not write itself. It has the same message ID as
  // the row below, so a lookup that treated an empty chat as '' would find it.
  ASSERT_TRUE(t_.db()
                  ->Exec(ctx_,
                         "INSERT INTO chatlane_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, "
                         "timestamp) VALUES ($1, '', 'M', 'wa', x'70', 1)",
                         Args(kOwn))
                  .ok());
  ASSERT_FALSE(s_.AddOutgoingEvent(ctx_, J("101@s.whatsapp.net"), "M", "fb", "q"));
  struct Case {
    std::string name;
    JID chat, alt;
    std::string want;  // format and plaintext; empty: no row
  };
  const std::vector<Case> cases = {
      {"chat, empty alternate", J("101@s.whatsapp.net"), JID(), "fbq"},
      {"empty chat, alternate", JID(), J("101@s.whatsapp.net"), "fbq"},
      {"both empty", JID(), JID(), ""},
      {"another chat, empty alternate", J("102@s.whatsapp.net"), JID(), ""},
  };
  // The alternate chat is a second chance, so one real chat in either place finds "fbq". With both
  // empty nothing matches, not even the planted row with the empty text.
  for (const Case& tc : cases) {
    auto got = s_.GetOutgoingEvent(ctx_, tc.chat, tc.alt, "M");
    if (tc.want.empty()) {
      EXPECT_EQ(got.error(), ErrNoRows) << tc.name;
    } else {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().text();
      EXPECT_EQ(got->Format + got->Plaintext, tc.want) << tc.name;
    }
  }
}

// A stored sender that does not parse as a JID is an error, not an empty
// sender beside the secret.
TEST_F(SQLStoreTest, MessageSecretWithAnUnparsableSenderIsAnError) {
  // NewJID accepts a user that ParseJID refuses, which lets the test store a bad sender through
  // the ordinary write path.
  const JID odd = types::NewJID("a:b", types::DefaultUserServer);
  auto parsed = types::ParseJID(odd.String());
  ASSERT_FALSE(parsed.ok());
  ASSERT_FALSE(s_.PutMessageSecret(ctx_, J("101@s.whatsapp.net"), odd, "M1", "secret"));
  auto got = s_.GetMessageSecret(ctx_, J("101@s.whatsapp.net"), odd, "M1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), parsed.error().text());
}

// A contact row whose JID does not parse ends the read with the error; the
// rows read before it come back beside the error and are cached.
TEST_F(SQLStoreTest, AllContactsKeepTheRowsReadBeforeAnError) {
  // A bulk write leaves the contact cache empty.
  ASSERT_FALSE(
      s_.PutAllContactNames(ctx_, {{J("1@s.whatsapp.net"), "Ana", "Ana A"}, {J("2@s.whatsapp.net"), "Bia", "Bia B"}}));
  // The primary key's index yields the rows in JID order: the bad one last.
  ASSERT_TRUE(t_.db()
                  ->Exec(ctx_, "INSERT INTO chatlane_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, 'x')",
                         Args(kOwn, "a:b:c@s.whatsapp.net"))
                  .ok());
  std::unordered_map<JID, types::ContactInfo> all;
  // A leftover entry that must vanish; if it stayed, the size below would be 3.
  all[J("9@s.whatsapp.net")] = types::ContactInfo{};  // cleared first
  kit::Error err = s_.GetAllContacts(ctx_, &all);
  ASSERT_TRUE(err);
  // A find at position 0 tests for a prefix; the remaining text is the cause of the failure.
  EXPECT_EQ(err.text().rfind("error scanning row: ", 0), 0u) << err.text();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[J("1@s.whatsapp.net")].FirstName, "Ana");
  EXPECT_EQ(all[J("2@s.whatsapp.net")].FullName, "Bia B");
  // Cached: a change behind the store's back is not seen.
  ASSERT_TRUE(
      t_.db()->Exec(ctx_, "UPDATE chatlane_contacts SET first_name='Zed' WHERE their_jid='1@s.whatsapp.net'").ok());
  // The table now says "Zed", so "Ana" can only come from the cache, filled by the read that ended
  // in an error.
  EXPECT_EQ(s_.GetContact(ctx_, J("1@s.whatsapp.net"))->FirstName, "Ana");
}

// The handler's writes must use the context it is given. That context carries the transaction, so
// its error undoes the session and the buffered event together and reaches the caller unchanged.
TEST_F(SQLStoreTest, DecryptionTxnRollsBackAsAWhole) {
  kit::Error err = s_.DoDecryptionTxn(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(s_.PutSession(tx, "1:0", "new"));
    TRY(s_.PutBufferedEvent(tx, std::string(32, 'x'), "p", kit::Time::Unix(1)));
    return kit::NewError("handler failed");
  });
  EXPECT_EQ(err.text(), "handler failed");
  EXPECT_FALSE(*s_.HasSession(ctx_, "1:0"));
  EXPECT_FALSE(s_.GetBufferedEvent(ctx_, std::string(32, 'x'))->has_value());
}

// Both kinds of record are overwritten by a later write and read as empty when absent.
TEST_F(SQLStoreTest, SaltAndSenderKeys) {
  EXPECT_EQ(*s_.GetNCTSalt(ctx_), "");
  ASSERT_FALSE(s_.PutNCTSalt(ctx_, "s1"));
  ASSERT_FALSE(s_.PutNCTSalt(ctx_, "s2"));
  EXPECT_EQ(*s_.GetNCTSalt(ctx_), "s2");
  ASSERT_FALSE(s_.DeleteNCTSalt(ctx_));
  EXPECT_EQ(*s_.GetNCTSalt(ctx_), "");
  EXPECT_EQ(*s_.GetSenderKey(ctx_, "g", "1:0"), "");
  ASSERT_FALSE(s_.PutSenderKey(ctx_, "g", "1:0", "a"));
  ASSERT_FALSE(s_.PutSenderKey(ctx_, "g", "1:0", "b"));
  EXPECT_EQ(*s_.GetSenderKey(ctx_, "g", "1:0"), "b");
}

}  // namespace
}  // namespace chatlane::sqlstore

namespace chatlane::sqlstore {
namespace {

// A single account is enough here, since these tests look at ID allocation, upload state and
// commits.
class PreKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.AddDevice(kOwn); }
  // Keeps the order of the keys, because the tests also check the order in which they are handed
  // out.
  std::vector<uint32_t> IDs(const std::vector<keys::PreKey>& ks) {
    std::vector<uint32_t> ids;
    for (const auto& k : ks) ids.push_back(k.KeyID);
    return ids;
  }
  testing::TempDB t_;
  SQLStore s_{t_.db(), kOwn};
  kit::Context ctx_;
};

// Keys generated in bulk start as not uploaded and are handed out again until they are marked.
// After 1 to 3 are marked, the next request gets the new IDs 4 and 5.
TEST_F(PreKeyTest, AllocationUploadAndReuseOfTheTopID) {
  auto first = s_.GetOrGenPreKeys(ctx_, 3);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(IDs(*first), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(*s_.UploadedPreKeyCount(ctx_), 0);
  ASSERT_FALSE(s_.MarkPreKeysAsUploaded(ctx_, 3));
  EXPECT_EQ(*s_.UploadedPreKeyCount(ctx_), 3);
  EXPECT_EQ(IDs(*s_.GetOrGenPreKeys(ctx_, 2)), (std::vector<uint32_t>{4, 5}));

  auto stored = s_.GetPreKey(ctx_, 4);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The stored pair must equal the one derived from its own private key, so the public half is
  // right after a read as well.
  EXPECT_EQ((*stored)->KeyPair, keys::NewKeyPairFromPrivateKey((*stored)->KeyPair.Priv));
  EXPECT_FALSE((*stored)->Signature.has_value());
  EXPECT_FALSE(s_.GetPreKey(ctx_, 99)->has_value());

  ASSERT_FALSE(s_.RemovePreKey(ctx_, 5));
  auto one = s_.GenOnePreKey(ctx_);
  EXPECT_EQ(one->KeyID, 5u);                    // the removed highest ID comes back
  // Keys 1 to 3 plus the new 5; key 4 is still waiting for its upload.
  EXPECT_EQ(*s_.UploadedPreKeyCount(ctx_), 4);  // generated for a retry: counts as uploaded
}

// The keys a call generates are written in one commit, so a first login's
// 812 keys hold the write lock once, briefly, and a writer beside them gets
// in within its busy timeout.
TEST_F(PreKeyTest, GeneratedKeysAreWrittenInOneCommit) {
  const uint64_t before = t_.db()->Commits();
  auto keys = s_.GetOrGenPreKeys(ctx_, 812);
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_EQ(keys->size(), 812u);
  EXPECT_EQ(t_.db()->Commits(), before + 1);
  EXPECT_EQ(IDs(*s_.GetOrGenPreKeys(ctx_, 813)).back(), 813u);  // the stored ones first, then one more
}

// Keys 7 and 9 are waiting for upload and come first. Key 12 is already uploaded and is not handed
// out, yet it still sets the highest ID, so the new keys are 13 and 14 and the gaps at 8, 10 and
// 11 stay unused.
TEST_F(PreKeyTest, StoredKeysComeFirst) {
  for (uint32_t id : {7u, 9u, 12u}) {
    std::string k(32, static_cast<char>(id));
    ASSERT_TRUE(
        t_.db()
            ->Exec(ctx_, "INSERT INTO chatlane_pre_keys VALUES ($1, $2, $3, $4)", Args(kOwn, id, Blob{k}, id == 12))
            .ok());
  }
  EXPECT_EQ(IDs(*s_.GetOrGenPreKeys(ctx_, 4)), (std::vector<uint32_t>{7, 9, 13, 14}));
}

// 0xFFFFFF is the last ID that fits three bytes. It is taken first as the highest plus one; after
// it allocation falls back to the lowest free IDs, and as 1 and 2 are in use these are 3 and 4.
TEST_F(PreKeyTest, IDsStayWithinThreeBytes) {
  for (uint32_t id : {1u, 2u, 0xFFFFFEu}) {
    ASSERT_TRUE(t_.db()
                    ->Exec(ctx_, "INSERT INTO chatlane_pre_keys VALUES ($1, $2, $3, true)",
                           Args(kOwn, id, Blob{std::string(32, 'k')}))
                    .ok());
  }
  auto keys = s_.GetOrGenPreKeys(ctx_, 3);
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  EXPECT_EQ(IDs(*keys), (std::vector<uint32_t>{0xFFFFFF, 3, 4}));
}

}  // namespace
}  // namespace chatlane::sqlstore

namespace chatlane::sqlstore {
namespace {

// Builds its own store because the fixtures pass no logger. The first migration moves one session
// and logs at INFO, the second finds nothing and logs at DEBUG, and three contacts with one JID
// repeated give one duplicate.
TEST(SQLStoreLog, MigrationAndDuplicateLines) {
  testing::TempDB t;
  t.AddDevice(kOwn);
  auto log = std::make_shared<testing::CaptureLogger>();
  SQLStore s(t.db(), kOwn, log);
  kit::Context ctx;
  ASSERT_FALSE(s.PutSession(ctx, "55:3", "x"));
  ASSERT_FALSE(s.MigratePNToLID(ctx, J("55@s.whatsapp.net"), J("99@lid")));
  ASSERT_FALSE(s.MigratePNToLID(ctx, J("56@s.whatsapp.net"), J("98@lid")));
  ASSERT_FALSE(s.PutAllContactNames(
      ctx, {{J("1@s.whatsapp.net"), "a", "a"}, {J("2@s.whatsapp.net"), "b", "b"}, {J("1@s.whatsapp.net"), "c", "c"}}));
  EXPECT_EQ(log->lines,
            (std::vector<std::string>{"INFO Migrated 1 sessions, 0 identity keys and 0 sender keys from 55 to 99_1",
                                      "DEBUG No sessions or sender keys found to migrate from 56 to 98_1",
                                      "WARN 1 duplicate contacts found in PutAllContactNames"}));
}

TEST(ContactEntry, MassInsertValues) {
  // An empty JID becomes empty text. The extra parentheses keep the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_EQ((store::ContactEntry{types::JID(), "A", "A B"}.GetMassInsertValues()),
            (std::array<std::string, 3>{"", "A", "A B"}));
}

}  // namespace
}  // namespace chatlane::sqlstore
