/*
 * Exercises the container against a real database file in a temporary directory, made anew for
 * each test. Devices are built as pairing would leave them, saved, and then loaded again, so that
 * the checks see stored values and not the object in memory. Beyond loading and saving, the tests
 * cover what a deletion or a second pairing does to dependent rows, and how the contact cache
 * behaves after bulk writes and rolled-back transactions. Raw SQL through the container's database
 * is used where the store's own methods could hide the real state.
 */
#include "chatlane/store/sqlstore/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "chatlane/store/noop.h"
#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/store/sqlstore/testing.h"
#include "chatlane/testsupport/jid.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::sqlstore {
namespace {

using types::JID;

using testsupport::J;

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.emplace("chatlane-container").path();
    auto c = Container::New(ctx_, Path(), nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    c_ = *c;
  }
  // The fixture's reference to the container goes first, so that the database can close before its
  // directory is removed.
  void TearDown() override {
    c_.reset();
    tmp_.reset();
  }
  std::string Path() const { return (dir_ / "session.db").string(); }

  // A new device as pairing leaves it: ID and account set.
  std::shared_ptr<store::Device> Paired(const std::string& jid) {
    auto d = c_->NewDevice();
    d->ID = J(jid);
    d->Account.emplace();
    d->Account->set_details("details");
    d->Account->set_accountsignature(std::string(64, 'a'));
    d->Account->set_accountsignaturekey(std::string(32, 'k'));
    d->Account->set_devicesignature(std::string(64, 'd'));
    d->Platform = "android";
    return d;
  }
  // Starts from -1 so that a query that failed cannot be taken for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(c_->db()->QueryRow(ctx_, sql, Args(), [&](const Row& r) {
      n = r.Int(0);
      return kit::Error();
    }));
    return n;
  }

  kit::Context ctx_;
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<Container> c_;
};

TEST_F(ContainerTest, RefusesADatabaseWithoutForeignKeys) {
  OpenOptions opts;
  opts.pragmas = {"PRAGMA busy_timeout = 5000"};
  auto c = Container::New(ctx_, (dir_ / "nofk.db").string(), nullptr, opts);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "failed to upgrade database: foreign keys are not enabled");
}

TEST_F(ContainerTest, NewDevicesAreUnsavedAndDistinct) {
  auto a = c_->GetFirstDevice(ctx_);
  // Nothing was saved in between, so the table is still empty and this call makes a second device
  // with keys of its own.
  auto b = c_->GetFirstDevice(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*a)->Initialized);
  EXPECT_TRUE((*a)->GetJID().IsEmpty());
  EXPECT_NE((*a)->IdentityKey, (*b)->IdentityKey);
  EXPECT_EQ((*a)->SignedPreKey.KeyID, 1u);
  EXPECT_EQ((*a)->AdvSecretKey.size(), 32u);
  // Without an ID both calls stop before they reach the database, which the zero count below
  // confirms.
  EXPECT_EQ(c_->PutDevice(ctx_, **a), ErrDeviceJIDUnknown);
  EXPECT_EQ(c_->DeleteDevice(ctx_, **a), ErrDeviceJIDUnknown);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chatlane_device"), 0);
}

TEST_F(ContainerTest, SaveAndLoadRoundTrip) {
  auto d = Paired("111:2@s.whatsapp.net");
  d->LID = J("999:2@lid");
  // One nonzero byte is enough for the UUID to be stored as text instead of NULL, and the fifteen
  // zeros before it check that leading zeros survive the round trip.
  d->FacebookUUID[15] = 1;
  ASSERT_FALSE(d->Save(ctx_));
  EXPECT_TRUE(d->Initialized);
  auto loaded = c_->GetFirstDevice(ctx_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const auto& l = **loaded;
  EXPECT_EQ(l.GetJID().String(), "111:2@s.whatsapp.net");
  EXPECT_EQ(l.GetLID().String(), "999:2@lid");
  // Compares whole key pairs although the row holds private keys alone, so it also checks that the
  // public half is derived correctly.
  EXPECT_EQ(l.IdentityKey, d->IdentityKey);
  EXPECT_EQ(l.NoiseKey, d->NoiseKey);
  EXPECT_EQ(l.SignedPreKey, d->SignedPreKey);
  EXPECT_EQ(l.RegistrationID, d->RegistrationID);
  EXPECT_EQ(l.AdvSecretKey, d->AdvSecretKey);
  EXPECT_EQ(l.Account->accountsignature(), std::string(64, 'a'));
  EXPECT_EQ(l.FacebookUUID, d->FacebookUUID);
  EXPECT_EQ(l.Platform, "android");
  EXPECT_TRUE(l.Initialized);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // DB::Open creates the file with the mode from its options before SQLite opens it; the mask
  // leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ContainerTest, SavingALoadedDeviceUpdatesOnlyItsChangingColumns) {
  ASSERT_FALSE(Paired("222@s.whatsapp.net")->Save(ctx_));
  // A loaded device is already marked Initialized, so saving it takes the upsert path and not the
  // delete and insert of a new pairing.
  auto loaded = *c_->GetFirstDevice(ctx_);
  auto original = loaded->IdentityKey;
  loaded->IdentityKey = keys::NewKeyPair();  // keys never change through a save
  loaded->PushName = "Ana";
  loaded->LIDMigrationTimestamp = 77;
  ASSERT_FALSE(loaded->Save(ctx_));
  // Read from the database again, because the object in memory still carries the replaced key.
  auto again = *c_->GetFirstDevice(ctx_);
  EXPECT_EQ(again->IdentityKey, original);
  EXPECT_EQ(again->PushName, "Ana");
  EXPECT_EQ(again->LIDMigrationTimestamp, 77);
}

TEST_F(ContainerTest, RePairingReplacesAStaleRow) {
  auto old = Paired("333@s.whatsapp.net");
  ASSERT_FALSE(old->Save(ctx_));
  ASSERT_FALSE(old->Sessions()->PutSession(ctx_, "444:0", "old-session"));
  // Has the same JID but is not Initialized, so its save deletes the old row before inserting its
  // own.
  auto fresh = Paired("333@s.whatsapp.net");
  ASSERT_FALSE(fresh->Save(ctx_));
  auto loaded = *c_->GetFirstDevice(ctx_);
  EXPECT_EQ(loaded->IdentityKey, fresh->IdentityKey);
  // The session was stored under the same JID, so it would still be found here if the old row had
  // been updated in place; the cascade removed it.
  EXPECT_FALSE(*loaded->Sessions()->HasSession(ctx_, "444:0"));
}

// One row goes into each of several tables before the delete, so a count of 0 or 1 afterwards
// shows whether that table follows the device row.
TEST_F(ContainerTest, DeletingCascadesButKeepsTokensAndLIDMap) {
  auto d = Paired("555@s.whatsapp.net");
  ASSERT_FALSE(d->Save(ctx_));
  ASSERT_FALSE(d->Sessions()->PutSession(ctx_, "1:0", "s"));
  ASSERT_FALSE(d->Identities()->PutIdentity(ctx_, "1:0", std::string(32, 'i')));
  ASSERT_FALSE(d->Contacts()->PutContactName(ctx_, J("1@s.whatsapp.net"), "A", "A B"));
  ASSERT_FALSE(d->EventBuffer()->AddOutgoingEvent(ctx_, J("1@s.whatsapp.net"), "M", "wa", "p"));
  ASSERT_FALSE(d->PrivacyTokens()->PutPrivacyTokens(ctx_, {{J("1@s.whatsapp.net"), "t", kit::Time::Unix(5), {}}}));
  ASSERT_FALSE(d->LIDs()->PutLIDMapping(ctx_, J("9@lid"), J("1@s.whatsapp.net")));

  ASSERT_FALSE(d->Delete(ctx_));
  EXPECT_TRUE(d->Deleted);
  EXPECT_TRUE(d->GetJID().IsEmpty());
  for (const char* table :
       {"chatlane_sessions", "chatlane_identity_keys", "chatlane_contacts", "chatlane_retry_buffer"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chatlane_privacy_tokens"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chatlane_lid_map"), 1);

  EXPECT_EQ(d->Save(ctx_), store::ErrDeletedDeviceUse);
  EXPECT_EQ(d->Sessions()->PutSession(ctx_, "1:0", "s"), store::ErrDeletedDeviceUse);
  // Unlike PutSession above, this call reports no error on a deleted device.
  EXPECT_FALSE(d->EventBuffer()->PutBufferedEvent(ctx_, std::string(32, 'h'), "p", kit::Time()));
  EXPECT_FALSE(d->Delete(ctx_));  // already deleted: nothing to do
  // The LID map is shared by the container's devices and does not belong to the deleted row, so
  // the lookup still answers.
  EXPECT_EQ(d->GetAltJID(ctx_, J("9@lid"))->String(), "1@s.whatsapp.net");
}

TEST_F(ContainerTest, FailedDeleteChangesNothing) {
  auto d = Paired("666@s.whatsapp.net");
  ASSERT_FALSE(d->Save(ctx_));
  // Stands in for the container and answers with this error. The LID map is passed back unchanged,
  // so the container is the one thing replaced.
  auto refusing = std::make_shared<store::NoopStore>(kit::NewError("disk on fire"));
  d->SetShared(d->LIDs(), refusing);
  EXPECT_EQ(d->Delete(ctx_).text(), "disk on fire");
  EXPECT_FALSE(d->Deleted);
  EXPECT_EQ(d->GetJID().String(), "666@s.whatsapp.net");
  // The device keeps its working stores after the failed delete, instead of refusing use as a
  // deleted one does.
  EXPECT_FALSE(d->Sessions()->PutSession(ctx_, "1:0", "still works"));
}

TEST_F(ContainerTest, ContactNamesAndTheirCache) {
  auto d = Paired("777@s.whatsapp.net");
  ASSERT_FALSE(d->Save(ctx_));
  auto contacts = d->Contacts();
  JID a = J("10@s.whatsapp.net"), b = J("20@s.whatsapp.net");

  auto first = contacts->PutPushName(ctx_, a, "Ana");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->previous, "");
  // Storing a push name leaves the other name columns NULL, not empty text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chatlane_contacts WHERE first_name IS NULL AND push_name='Ana'"), 1);
  auto same = contacts->PutPushName(ctx_, a, "Ana");
  EXPECT_FALSE(same->changed);
  auto renamed = contacts->PutPushName(ctx_, a, "Ana Maria");
  EXPECT_TRUE(renamed->changed);
  EXPECT_EQ(renamed->previous, "Ana");

  // Contact a appears twice and its last entry wins, giving "z". Its push name is untouched by the
  // bulk write, as the check on "Ana Maria" shows.
  ASSERT_FALSE(contacts->PutAllContactNames(ctx_, {{a, "x", "x"}, {b, "y", "y"}, {a, "z", "z"}}));
  std::unordered_map<JID, types::ContactInfo> all;
  ASSERT_FALSE(contacts->GetAllContacts(ctx_, &all));
  EXPECT_EQ(all[a].FirstName, "z");
  EXPECT_EQ(all[b].FullName, "y");
  EXPECT_EQ(all[a].PushName, "Ana Maria");

  // Written behind the cache's back: a cached read would not see it, so a
  // bulk write must have emptied the cache.
  ASSERT_FALSE(contacts->PutAllContactNames(ctx_, {{b, "y2", "y2"}}));
  ASSERT_TRUE(
      c_->db()->Exec(ctx_, "UPDATE chatlane_contacts SET push_name='Bia' WHERE their_jid=$1", Args(b.String())).ok());
  // The answer is "unchanged" only if the name is read from the database, where it is now "Bia"; a
  // cached entry from before the update would report a change.
  EXPECT_FALSE(contacts->PutPushName(ctx_, b, "Bia")->changed);

  // Here the first of two entries for one contact wins, the opposite of the bulk names above.
  ASSERT_FALSE(contacts->PutManyRedactedPhones(ctx_, {{a, "+55 11"}, {a, "+55 22"}}));
  EXPECT_EQ(contacts->GetContact(ctx_, a)->RedactedPhone, "+55 11");
}

// A push name written inside a transaction that is then aborted must vanish from the cache as well
// as from the table; otherwise a later write of the same name would be skipped as already stored.
TEST_F(ContainerTest, ContactCacheFollowsTheCarriedTransaction) {
  auto d = Paired("888@s.whatsapp.net");
  ASSERT_FALSE(d->Save(ctx_));
  auto contacts = d->Contacts();
  JID a = J("30@s.whatsapp.net");
  kit::Error err = c_->db()->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    // Uses tx, not ctx_, so that the write joins the open transaction and is undone with it.
    TRY(contacts->PutPushName(tx, a, "Rolled"));
    return kit::NewError("abort");
  });
  EXPECT_EQ(err.text(), "abort");
  auto info = contacts->GetContact(ctx_, a);
  EXPECT_FALSE(info->Found);
  EXPECT_EQ(info->PushName, "");
  EXPECT_TRUE(contacts->PutPushName(ctx_, a, "Rolled")->changed);  // not believed stored
}

}  // namespace
}  // namespace chatlane::sqlstore
