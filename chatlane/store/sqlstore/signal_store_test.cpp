// The Signal engine running on a device kept in session.db.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/util/keys/keys.h"
#include "kit/testing/temp_dir.h"
#include "signal/ecc/keys.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/keys/identity/identity.h"
#include "signal/session/test_device.h"

namespace chatlane::sqlstore {
namespace {

namespace sp = signal_protocol;

class SignalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.emplace("chatlane-signalstore").path();
    alice_ = Open();
    alice_->ID = *types::ParseJID("100:1@s.whatsapp.net");
    alice_->Account.emplace();
    alice_->Account->set_accountsignature(std::string(64, 'a'));
    alice_->Account->set_accountsignaturekey(std::string(32, 'k'));
    alice_->Account->set_devicesignature(std::string(64, 'd'));
    kit::Error err = alice_->Save(ctx_);
    ASSERT_FALSE(err) << err.text();
  }
  void TearDown() override {
    alice_.reset();
    container_.reset();
    tmp_.reset();
  }

  std::shared_ptr<store::Device> Open() {
    container_ = *Container::New(ctx_, (dir_ / "session.db").string(), nullptr);
    return *container_->GetFirstDevice(ctx_);
  }

  sp::protocol::SignalAddress AliceAddr() const { return sp::protocol::NewSignalAddress("100", 1); }

  std::shared_ptr<sp::session::Cipher> AliceCipher(const kit::Context& = {}) {
    return sp::session::NewCipher(
        sp::session::NewBuilderFromSignal(alice_, bob_.Address(), store::SignalSerializer(), kit::SecureRandom()),
        bob_.Address());
  }
  std::shared_ptr<sp::session::Cipher> BobCipher() {
    return sp::session::NewCipher(
        sp::session::NewBuilderFromSignal(bob_.Store(), AliceAddr(), bob_.Serializer(), bob_.Random()), AliceAddr());
  }

  // alice → bob with a pre-key message, then bob → alice.
  void Handshake() {
    auto builder =
        sp::session::NewBuilderFromSignal(alice_, bob_.Address(), store::SignalSerializer(), kit::SecureRandom());
    ASSERT_FALSE(builder->ProcessBundle(ctx_, bob_.Bundle(1)));
    auto first = AliceCipher()->Encrypt(ctx_, "hello bob");
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto pkm = sp::protocol::NewPreKeySignalMessageFromBytes(
        (*first)->Serialize(), bob_.Serializer()->PreKeySignalMessage, bob_.Serializer()->SignalMessage);
    ASSERT_TRUE(pkm.ok());
    EXPECT_EQ(*BobCipher()->DecryptMessage(ctx_, *pkm), "hello bob");
    EXPECT_EQ(*AliceReceive(BobSend("hello alice")), "hello alice");
  }

  std::string BobSend(std::string_view text) { return (*BobCipher()->Encrypt(ctx_, text))->Serialize(); }

  kit::Result<std::string> AliceReceive(const std::string& wire, const kit::Context* ctx = nullptr) {
    auto m = TRY(sp::protocol::NewSignalMessageFromBytes(wire, store::SignalSerializer()->SignalMessage));
    return AliceCipher()->Decrypt(ctx ? *ctx : ctx_, m);
  }

  kit::Context ctx_;
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<store::Device> alice_;
  sp::testing::TestDevice bob_{"bob", 2, kit::SecureRandom()};
};

TEST_F(SignalStoreTest, ConversationSurvivesAReopen) {
  Handshake();
  std::string later = BobSend("after restart");
  alice_ = Open();  // a new Device object read from the file
  EXPECT_EQ(*AliceReceive(later), "after restart");
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), bob_.Identity().PublicKey()));
}

TEST_F(SignalStoreTest, SignedPreKeyAndPreKeyAdapters) {
  EXPECT_EQ(*alice_->LoadSignedPreKey(ctx_, 2), nullptr);
  auto spk = alice_->LoadSignedPreKey(ctx_, 1);
  ASSERT_TRUE(spk.ok() && *spk);
  EXPECT_EQ((*spk)->KeyPair().PublicKey()->PublicKey(), alice_->SignedPreKey.KeyPair.Pub);
  EXPECT_EQ(*alice_->LoadPreKey(ctx_, 1), nullptr);
  auto generated = alice_->PreKeys()->GetOrGenPreKeys(ctx_, 1);
  ASSERT_TRUE(generated.ok());
  auto loaded = alice_->LoadPreKey(ctx_, (*generated)[0].KeyID);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->KeyPair().PublicKey()->PublicKey(), (*generated)[0].KeyPair.Pub);
  auto empty = alice_->LoadSenderKey(ctx_, sp::protocol::NewSenderKeyName("g@g.us", bob_.Address()));
  ASSERT_TRUE(empty.ok() && *empty);
}

TEST_F(SignalStoreTest, CachedSessionsAreWrittenOnlyOnFlush) {
  Handshake();
  std::string before = *alice_->Sessions()->GetSession(ctx_, "bob:2");
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));
  EXPECT_EQ(found, (store::SessionFoundMap{{"bob:2", true}, {"carol:3", false}}));
  auto carol = alice_->LoadSession(cached, sp::protocol::NewSignalAddress("carol", 3));
  ASSERT_TRUE(carol.ok());

  auto m = AliceCipher()->Encrypt(cached, "through the cache");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(alice_->StoreSession(cached, sp::protocol::NewSignalAddress("carol", 3), *carol));
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, sp::protocol::NewSignalAddress("carol", 3)));
  EXPECT_EQ(*alice_->Sessions()->GetSession(ctx_, "bob:2"), before);  // nothing written yet

  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_NE(*alice_->Sessions()->GetSession(ctx_, "bob:2"), before);
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, sp::protocol::NewSignalAddress("carol", 3)));
  auto bob_side = sp::protocol::NewSignalMessageFromBytes((*m)->Serialize(), bob_.Serializer()->SignalMessage);
  EXPECT_EQ(*BobCipher()->Decrypt(ctx_, *bob_side), "through the cache");

  kit::Context nothing;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {}, &found, &nothing));
  EXPECT_TRUE(found.empty());
}

// The identities saved and removed with a send's cached context stay in
// memory with its sessions: the store answers as before, the cached context
// answers with them, and PutCachedSessions writes them in the sessions'
// transaction, so a refused session write leaves every one of them unwritten.
TEST_F(SignalStoreTest, CachedIdentitiesAreHeldUntilTheFlushAndWrittenWithTheSessions) {
  Handshake();
  const auto carol = sp::protocol::NewSignalAddress("carol", 3);
  auto key = [] { return sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(keys::NewKeyPair().Pub)); };
  const auto carol_key = key(), other_key = key();
  auto trusted = [&](const kit::Context& ctx, const sp::protocol::SignalAddress& a, const sp::identity::Key& k) {
    auto t = alice_->IsTrustedIdentity(ctx, a, k);
    EXPECT_TRUE(t.ok()) << t.error().text();
    return t.ok() && *t;
  };
  const auto bob_key = bob_.Identity().PublicKey();
  ASSERT_TRUE(trusted(ctx_, bob_.Address(), bob_key));
  ASSERT_FALSE(trusted(ctx_, bob_.Address(), other_key));

  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));
  ASSERT_FALSE(alice_->SaveIdentity(cached, carol, carol_key));
  ASSERT_FALSE(alice_->DeleteIdentityAndSession(cached, "bob:2"));
  auto carol_session = alice_->LoadSession(cached, carol);
  ASSERT_TRUE(carol_session.ok());
  ASSERT_FALSE(alice_->StoreSession(cached, carol, *carol_session));

  // The cached context sees them; the store does not yet.
  EXPECT_TRUE(trusted(cached, carol, carol_key));
  EXPECT_FALSE(trusted(cached, carol, other_key));
  EXPECT_TRUE(trusted(cached, bob_.Address(), other_key));
  EXPECT_TRUE(trusted(ctx_, carol, other_key));
  EXPECT_FALSE(trusted(ctx_, bob_.Address(), other_key));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
  // The held removal answers a fresh record from the cache, not the stored
  // session whose row the flush deletes.
  auto bob_cached = alice_->LoadSession(cached, bob_.Address());
  ASSERT_TRUE(bob_cached.ok()) << bob_cached.error().text();
  EXPECT_TRUE((*bob_cached)->IsFresh());
  auto bob_stored = alice_->LoadSession(ctx_, bob_.Address());
  ASSERT_TRUE(bob_stored.ok()) << bob_stored.error().text();
  EXPECT_FALSE((*bob_stored)->IsFresh());
  auto db = container_->db();

  ASSERT_TRUE(db->Exec(ctx_,
                       "CREATE TRIGGER refuse_session BEFORE INSERT ON chatlane_sessions WHEN NEW.their_id = 'carol:3' "
                       "BEGIN SELECT RAISE(ABORT, 'session write refused'); END")
                  .ok());
  kit::Error refused = alice_->PutCachedSessions(cached);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("session write refused"), std::string::npos) << refused.text();
  EXPECT_TRUE(trusted(ctx_, carol, other_key));
  EXPECT_TRUE(trusted(ctx_, bob_.Address(), bob_key));
  EXPECT_FALSE(trusted(ctx_, bob_.Address(), other_key));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, carol));

  ASSERT_TRUE(db->Exec(ctx_, "DROP TRIGGER refuse_session").ok());
  const uint64_t before_flush = db->Commits();
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_EQ(db->Commits() - before_flush, 1u);
  EXPECT_TRUE(trusted(ctx_, carol, carol_key));
  EXPECT_FALSE(trusted(ctx_, carol, other_key));
  EXPECT_TRUE(trusted(ctx_, bob_.Address(), other_key));  // no identity stored: any is trusted
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, carol));

  // Without a cached context the same calls write at once.
  ASSERT_FALSE(alice_->SaveIdentity(ctx_, bob_.Address(), bob_key));
  EXPECT_FALSE(trusted(ctx_, bob_.Address(), other_key));
  ASSERT_FALSE(alice_->DeleteIdentityAndSession(ctx_, "carol:3"));
  EXPECT_TRUE(trusted(ctx_, carol, other_key));
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, carol));
}

// A send's cache reads the stored identities of its addresses with the
// sessions: IsTrustedIdentity through it asks no more queries, and its
// write-back stores only the identities that changed (an equal key is not
// upserted again: a trigger refusing every identity insert lets it pass).
TEST_F(SignalStoreTest, CachedIdentitiesAreReadWithTheSessionsAndAnEqualKeyIsNotWrittenAgain) {
  Handshake();
  auto db = container_->db();
  const auto carol = sp::protocol::NewSignalAddress("carol", 3);
  const auto bob_key = bob_.Identity().PublicKey();
  const auto other_key = sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(keys::NewKeyPair().Pub));
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));

  const uint64_t before_reads = db->Statements();
  EXPECT_TRUE(*alice_->IsTrustedIdentity(cached, bob_.Address(), bob_key));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(cached, bob_.Address(), other_key));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(cached, carol, other_key));  // none stored
  EXPECT_EQ(db->Statements(), before_reads);

  auto m = AliceCipher()->Encrypt(cached, "same identity");  // saves bob's identity, unchanged
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(db->Exec(ctx_,
                       "CREATE TRIGGER refuse_identity BEFORE INSERT ON chatlane_identity_keys "
                       "BEGIN SELECT RAISE(ABORT, 'identity write refused'); END")
                  .ok());
  kit::Error err = alice_->PutCachedSessions(cached);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), bob_key));
  auto bob_side = sp::protocol::NewSignalMessageFromBytes((*m)->Serialize(), bob_.Serializer()->SignalMessage);
  EXPECT_EQ(*BobCipher()->Decrypt(ctx_, *bob_side), "same identity");

  // A changed key is written (and refused here, with the whole write-back).
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));
  ASSERT_FALSE(alice_->SaveIdentity(cached, carol, other_key));
  kit::Error refused = alice_->PutCachedSessions(cached);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("identity write refused"), std::string::npos) << refused.text();
  ASSERT_TRUE(db->Exec(ctx_, "DROP TRIGGER refuse_identity").ok());
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(ctx_, carol, bob_key));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, carol, other_key));
}

// An identity change of bob (DeleteUserIdentitiesAndSessions) that comes
// between a send's cache and its write-back: the change deletes what the
// store holds at once; the write-back then stores the send's records and
// deletes bob's again in its own transaction, so none of bob's outlives the
// change, and carol's are stored. The change leaves other users alone.
TEST_F(SignalStoreTest, AnIdentityChangeDuringASendIsAppliedAgainAfterItsWriteBack) {
  Handshake();
  auto db = container_->db();
  const auto carol = sp::protocol::NewSignalAddress("carol", 3);
  const auto carol_key = sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(keys::NewKeyPair().Pub));
  const auto other_key = sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(keys::NewKeyPair().Pub));
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bobby:1", "bobby's session"));
  ASSERT_FALSE(alice_->Identities()->PutIdentity(ctx_, "bobby:1", std::string(32, 'b')));

  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "under way").ok());
  auto carol_session = alice_->LoadSession(cached, carol);
  ASSERT_TRUE(carol_session.ok());
  ASSERT_FALSE(alice_->StoreSession(cached, carol, *carol_session));
  ASSERT_FALSE(alice_->SaveIdentity(cached, carol, carol_key));

  const uint64_t before_change = db->Commits();
  store::UserRecordsDeletion deleted = alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob");
  EXPECT_FALSE(deleted.identities) << deleted.identities.text();
  EXPECT_FALSE(deleted.sessions) << deleted.sessions.text();
  EXPECT_EQ(db->Commits() - before_change, 1u);
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), other_key));
  EXPECT_TRUE(*alice_->Sessions()->HasSession(ctx_, "bobby:1"));  // "bob" is not a prefix match

  const uint64_t before_flush = db->Commits();
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_EQ(db->Commits() - before_flush, 1u);
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), other_key));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, carol));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(ctx_, carol, other_key));
  EXPECT_TRUE(*alice_->Sessions()->HasSession(ctx_, "bobby:1"));
  EXPECT_FALSE(*alice_->Identities()->IsTrustedIdentity(ctx_, "bobby:1", std::string(32, 'x')));

  // A cache made after the change and written back later is not touched.
  auto builder =
      sp::session::NewBuilderFromSignal(alice_, bob_.Address(), store::SignalSerializer(), kit::SecureRandom());
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_FALSE(builder->ProcessBundle(cached, bob_.Bundle(std::nullopt)));
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), other_key));
}

// The write-back after an identity change of bob deletes again only the
// addresses it wrote (the send holds their locks): what another writer
// stored for bob's other devices after the change stays. The change's
// marks are used once, and the keys the cache read before the change no
// longer answer IsTrustedIdentity.
TEST_F(SignalStoreTest, TheWriteBackAfterAnIdentityChangeDeletesOnlyWhatItWrote) {
  Handshake();
  const auto bob5 = sp::protocol::NewSignalAddress("bob", 5);
  const auto other_key = sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(keys::NewKeyPair().Pub));
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(cached, bob_.Address(), other_key));

  ASSERT_FALSE(alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob").identities);
  // bob's new key: the store holds none for bob:2 now, so any is trusted.
  EXPECT_TRUE(*alice_->IsTrustedIdentity(cached, bob_.Address(), other_key));
  // The send goes on with the session it read before the change.
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "under way").ok());
  // Another writer (a decryption of bob:5's new pkmsg) after the change.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:5", "bob:5's new session"));
  ASSERT_FALSE(alice_->Identities()->PutIdentity(ctx_, "bob:5", std::string(32, 'n')));

  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), other_key));
  EXPECT_EQ(*alice_->Sessions()->GetSession(ctx_, "bob:5"), "bob:5's new session");
  EXPECT_FALSE(*alice_->Identities()->IsTrustedIdentity(ctx_, "bob:5", std::string(32, 'x')));
  EXPECT_FALSE(*alice_->IsTrustedIdentity(ctx_, bob5, other_key));

  // The same context written back again, with a session stored after the
  // change: the change was applied already and is not applied again.
  auto builder =
      sp::session::NewBuilderFromSignal(alice_, bob_.Address(), store::SignalSerializer(), kit::SecureRandom());
  ASSERT_FALSE(builder->ProcessBundle(cached, bob_.Bundle(std::nullopt)));
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
}

// An identity change whose transaction is rolled back deleted nothing, so a
// send under way does not delete anything of the user after it either.
TEST_F(SignalStoreTest, AnIdentityChangeThatDidNotCommitIsNotAppliedByAWriteBack) {
  Handshake();
  auto db = container_->db();
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "under way").ok());
  ASSERT_TRUE(db->Exec(ctx_,
                       "CREATE TRIGGER refuse_delete BEFORE DELETE ON chatlane_sessions "
                       "BEGIN SELECT RAISE(ROLLBACK, 'delete refused'); END")
                  .ok());
  store::UserRecordsDeletion deleted = alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob");
  ASSERT_TRUE(deleted.sessions);
  ASSERT_TRUE(db->Exec(ctx_, "DROP TRIGGER refuse_delete").ok());
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));

  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_TRUE(*alice_->ContainsSession(ctx_, bob_.Address()));
  EXPECT_TRUE(*alice_->IsTrustedIdentity(ctx_, bob_.Address(), bob_.Identity().PublicKey()));
}

// A device store that runs a hook after a transaction's function, before
// its commit: the transaction is held open while the hook runs.
class HoldOpenStore : public SQLStore {
 public:
  using SQLStore::SQLStore;
  std::function<void()> hook;
  kit::Error DoDecryptionTxn(const kit::Context& ctx,
                             const std::function<kit::Error(const kit::Context&)>& fn) override {
    return SQLStore::DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(fn(tx));
      if (auto run = std::exchange(hook, nullptr)) run();
      return {};
    });
  }
};

// A send that prefetches while an identity change's transaction is open
// reads the records from before the change: its write-back still leaves
// nothing of the old identity or session.
TEST_F(SignalStoreTest, ASendPrefetchedWhileAnIdentityChangeIsOpenLeavesNothingOld) {
  Handshake();
  auto held = std::make_shared<HoldOpenStore>(container_->db(), alice_->ID->String());
  alice_->SetAllStores(held);
  store::SessionFoundMap found;
  kit::Context cached;
  held->hook = [&] {
    ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
    EXPECT_TRUE(found["bob:2"]);  // the old session, not yet deleted for this read
  };
  store::UserRecordsDeletion deleted = alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob");
  ASSERT_FALSE(deleted.sessions);
  ASSERT_FALSE(deleted.identities);
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "under way").ok());
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_FALSE(*alice_->ContainsSession(ctx_, bob_.Address()));
  auto identities = alice_->Identities()->GetManyIdentities(ctx_, {"bob:2"});
  ASSERT_TRUE(identities.ok());
  EXPECT_TRUE(identities->empty());
}

// With nothing changed, the write-back makes no database call: an ended
// context does not fail it.
TEST_F(SignalStoreTest, AWriteBackWithNothingChangedMakesNoDatabaseCall) {
  Handshake();
  auto db = container_->db();
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_TRUE(alice_->LoadSession(cached, bob_.Address()).ok());
  auto [ending, cancel] = kit::WithCancel(cached);
  cancel();
  const uint64_t before = db->Statements();
  kit::Error err = alice_->PutCachedSessions(ending);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(db->Statements(), before);
}

TEST_F(SignalStoreTest, DecryptionTransactionRollsBackTheSession) {
  Handshake();
  std::string wire = BobSend("once");
  kit::Error err = alice_->EventBuffer()->DoDecryptionTxn(ctx_, [&](const kit::Context& tx) -> kit::Error {
    EXPECT_EQ(*AliceReceive(wire, &tx), "once");
    TRY(alice_->EventBuffer()->PutBufferedEvent(tx, std::string(32, 'h'), "once", kit::Time::Unix(1)));
    return kit::NewError("handler failed");
  });
  EXPECT_EQ(err.text(), "handler failed");
  EXPECT_FALSE(alice_->EventBuffer()->GetBufferedEvent(ctx_, std::string(32, 'h'))->has_value());
  // The ratchet step was rolled back with it, so the message decrypts again.
  EXPECT_EQ(*AliceReceive(wire), "once");
}

// The sender-key records a device keeps in memory are handed out only while
// the table holds their bytes: a rolled-back write, a write of the table
// itself and a move to another address are all seen by the next read.
TEST_F(SignalStoreTest, SenderKeyReadsFollowTheTable) {
  const auto name = sp::protocol::NewSenderKeyName("123@g.us", sp::protocol::NewSignalAddress("100", 1));
  auto builder = sp::groups::NewGroupSessionBuilder(alice_, store::SignalSerializer());
  auto cipher = sp::groups::NewGroupCipher(builder, name, alice_);
  ASSERT_TRUE(builder->Create(ctx_, name).ok());
  auto first = alice_->LoadSenderKey(ctx_, name);
  ASSERT_TRUE(first.ok());
  // The same bytes: the same record, not parsed again.
  EXPECT_EQ(alice_->LoadSenderKey(ctx_, name)->get(), first->get());
  const std::string stored = *alice_->SenderKeys()->GetSenderKey(ctx_, "123@g.us", "100:1");

  // A step written in a transaction that rolls back is not read afterwards.
  kit::Error err = alice_->EventBuffer()->DoDecryptionTxn(ctx_, [&](const kit::Context& tx) -> kit::Error {
    auto m = cipher->Encrypt(tx, "rolled back");
    if (!m.ok()) return m.error();
    EXPECT_EQ((*alice_->LoadSenderKey(tx, name))->States()[0]->SenderChainKey().Iteration(), 1u);
    return kit::NewError("handler failed");
  });
  EXPECT_EQ(err.text(), "handler failed");
  auto after = alice_->LoadSenderKey(ctx_, name);
  EXPECT_EQ((*after)->States()[0]->SenderChainKey().Iteration(), 0u);
  EXPECT_EQ((*after)->Serialize(), stored);

  // Written to the table directly (as a move between addresses does).
  ASSERT_TRUE(cipher->Encrypt(ctx_, "one").ok());
  const std::string stepped = *alice_->SenderKeys()->GetSenderKey(ctx_, "123@g.us", "100:1");
  ASSERT_FALSE(alice_->SenderKeys()->PutSenderKey(ctx_, "123@g.us", "100:1", stored));
  EXPECT_EQ((*alice_->LoadSenderKey(ctx_, name))->Serialize(), stored);
  ASSERT_FALSE(alice_->SenderKeys()->PutSenderKey(ctx_, "123@g.us", "100:1", stepped));
  EXPECT_EQ((*alice_->LoadSenderKey(ctx_, name))->States()[0]->SenderChainKey().Iteration(), 1u);

  // Gone from the table: an empty record.
  ASSERT_FALSE(container_->db()->Exec(ctx_, "DELETE FROM chatlane_sender_keys").error());
  EXPECT_TRUE((*alice_->LoadSenderKey(ctx_, name))->IsEmpty());
}

// The session records a device keeps in memory are handed out only while
// the table holds their bytes, and never shared: a read takes the kept
// record over, a store keeps a copy of what it wrote.
class SessionRecordTest : public SignalStoreTest {
 protected:
  std::string Stored(std::string_view address) { return *alice_->Sessions()->GetSession(ctx_, address); }
  std::shared_ptr<sp::state::record::Session> Load(const sp::protocol::SignalAddress& address,
                                                   const kit::Context* ctx = nullptr) {
    auto r = alice_->LoadSession(ctx ? *ctx : ctx_, address);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }
};

TEST_F(SessionRecordTest, AReadGetsTheStoredStateAndTakesTheKeptRecordOver) {
  Handshake();
  const std::string stored = Stored("bob:2");
  // The receive stored the record: one kept, with the bytes written.
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  auto first = Load(bob_.Address());
  EXPECT_EQ(first->Serialize(), stored);
  EXPECT_FALSE(first->IsFresh());
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);  // handed over, not shared
  // A second reader parses the bytes: its own record.
  auto second = Load(bob_.Address());
  EXPECT_NE(second.get(), first.get());
  EXPECT_NE(second->SessionState().get(), first->SessionState().get());
  EXPECT_EQ(second->Serialize(), stored);
  // A record changed in place by its reader and never stored changes
  // nothing the next read gets.
  first->SessionState()->MutableSenderChainKey()->Step();
  first->ArchiveCurrentState();
  EXPECT_EQ(Load(bob_.Address())->Serialize(), stored);

  // Each message received reads what the one before wrote.
  for (int i = 0; i < 3; i++) {
    std::string text = "message " + std::to_string(i);
    EXPECT_EQ(*AliceReceive(BobSend(text)), text);
    EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
    EXPECT_NE(Stored("bob:2"), stored);
  }
  const std::string latest = Stored("bob:2");
  EXPECT_EQ(Load(bob_.Address())->Serialize(), latest);
}

TEST_F(SessionRecordTest, ARecordChangedAfterItsStoreIsNotWhatTheNextReadGets) {
  Handshake();
  auto record = Load(bob_.Address());
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), record));
  const std::string stored = Stored("bob:2");
  EXPECT_EQ(record->Serialize(), stored);
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  // The caller keeps its record and changes it after the store.
  record->SessionState()->MutableSenderChainKey()->Step();
  record->SessionState()->SetPreviousCounter(99);
  record->ArchiveCurrentState();
  ASSERT_NE(record->Serialize(), stored);
  auto read = Load(bob_.Address());
  EXPECT_NE(read.get(), record.get());
  EXPECT_EQ(read->Serialize(), stored);

  // The same through a send's write-back: the record the send changed,
  // changed again after the write, is not what the next read gets.
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "through the cache").ok());
  auto in_send = Load(bob_.Address(), &cached);
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  const std::string written = Stored("bob:2");
  EXPECT_NE(written, stored);
  EXPECT_EQ(in_send->Serialize(), written);
  in_send->SessionState()->MutableSenderChainKey()->Step();
  EXPECT_EQ(Load(bob_.Address())->Serialize(), written);

  // A fresh record is stored but not kept: read back it is no longer fresh.
  auto fresh = sp::state::record::NewSession(store::SignalSerializer()->Session, store::SignalSerializer()->State);
  fresh->SetState(std::make_shared<sp::state::record::State>(*read->SessionState()));
  const auto carol = sp::protocol::NewSignalAddress("carol", 3);
  ASSERT_FALSE(alice_->StoreSession(ctx_, carol, fresh));
  EXPECT_TRUE(fresh->IsFresh());
  EXPECT_FALSE(Load(carol)->IsFresh());
  EXPECT_EQ(Load(carol)->Serialize(), Stored("carol:3"));
}

TEST_F(SessionRecordTest, TheRowChangedBehindTheKeptRecordIsSeen) {
  Handshake();
  const std::string older = Stored("bob:2");
  EXPECT_EQ(*AliceReceive(BobSend("newer")), "newer");
  const std::string newer = Stored("bob:2");
  ASSERT_NE(newer, older);

  // Another statement writes the row.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", older));
  EXPECT_EQ(Load(bob_.Address())->Serialize(), older);
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", newer));
  EXPECT_EQ(Load(bob_.Address())->Serialize(), newer);

  // A receive whose transaction rolls back: its store was kept, its bytes
  // are not the table's any more.
  std::string wire = BobSend("rolled back");
  EXPECT_EQ(*AliceReceive(BobSend("before")), "before");
  const std::string committed = Stored("bob:2");
  kit::Error err = alice_->EventBuffer()->DoDecryptionTxn(ctx_, [&](const kit::Context& tx) -> kit::Error {
    EXPECT_EQ(*AliceReceive(wire, &tx), "rolled back");
    EXPECT_NE(*alice_->Sessions()->GetSession(tx, "bob:2"), committed);
    return kit::NewError("handler failed");
  });
  EXPECT_EQ(err.text(), "handler failed");
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  EXPECT_EQ(Load(bob_.Address())->Serialize(), committed);
  EXPECT_EQ(*AliceReceive(wire), "rolled back");

  // Deleted behind it: a fresh record, and the kept one goes.
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  ASSERT_FALSE(container_->db()->Exec(ctx_, "DELETE FROM chatlane_sessions").error());
  EXPECT_TRUE(Load(bob_.Address())->IsFresh());
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  // The same through the send's prefetch.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", newer));
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  ASSERT_FALSE(container_->db()->Exec(ctx_, "DELETE FROM chatlane_sessions").error());
  {
    store::SessionFoundMap found;
    kit::Context cached;
    ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
    EXPECT_FALSE(found["bob:2"]);
    EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
    ASSERT_FALSE(alice_->PutCachedSessions(cached));
  }
  // A fresh record stored over a kept one: the kept one goes.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", newer));
  auto base = Load(bob_.Address());
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), base));
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  auto fresh = sp::state::record::NewSession(store::SignalSerializer()->Session, store::SignalSerializer()->State);
  fresh->SetState(std::make_shared<sp::state::record::State>(*base->SessionState()));
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), fresh));
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  // And deleted through the device, or with the user's identity change.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", newer));
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  ASSERT_FALSE(alice_->DeleteSession(ctx_, bob_.Address()));
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  EXPECT_TRUE(Load(bob_.Address())->IsFresh());
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", newer));
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);

  // A store that fails keeps nothing: what was kept of the row goes too,
  // and the next read gets the stored state.
  auto kept = Load(bob_.Address());
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), kept));
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  auto [cancelled, cancel] = kit::WithCancel(ctx_);
  cancel();
  auto changed = kept->Clone();
  changed->SessionState()->SetPreviousCounter(1234);
  EXPECT_TRUE(alice_->StoreSession(cancelled, bob_.Address(), changed));
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  EXPECT_EQ(Stored("bob:2"), newer);
  EXPECT_EQ(Load(bob_.Address())->Serialize(), newer);

  // A send's write-back that fails: what was kept of its rows goes.
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "never written").ok());
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  auto [cancelled_send, cancel_send] = kit::WithCancel(cached);
  cancel_send();
  EXPECT_TRUE(alice_->PutCachedSessions(cancelled_send));
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  EXPECT_EQ(Stored("bob:2"), newer);
  EXPECT_EQ(Load(bob_.Address())->Serialize(), newer);

  // An identity change drops what was kept of every device of its user,
  // before any read.
  const auto bob3 = sp::protocol::NewSignalAddress("bob", 3);
  const auto carol = sp::protocol::NewSignalAddress("carol", 1);
  auto record = Load(bob_.Address());
  for (const auto& address : {bob_.Address(), bob3, carol}) {
    ASSERT_FALSE(alice_->StoreSession(ctx_, address, record));
  }
  EXPECT_EQ(alice_->KeptSessionRecords(), 3u);
  auto deleted = alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob");
  ASSERT_FALSE(deleted.sessions);
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);  // carol's
  EXPECT_TRUE(Load(bob_.Address())->IsFresh());
  EXPECT_TRUE(Load(bob3)->IsFresh());
  EXPECT_EQ(Load(carol)->Serialize(), newer);
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);

  // An identity change while a send is under way: the write-back deletes
  // what the send wrote of the user again, and keeps nothing of it.
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), record));
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  ASSERT_TRUE(AliceCipher()->Encrypt(cached, "during the change").ok());
  ASSERT_FALSE(alice_->DeleteUserIdentitiesAndSessions(ctx_, "bob").sessions);
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  EXPECT_EQ(Stored("bob:2"), "");
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
}

TEST_F(SessionRecordTest, AMoveToALIDIsSeen) {
  Handshake();
  const std::string first = Stored("bob:2");
  EXPECT_EQ(*AliceReceive(BobSend("second")), "second");
  const std::string second = Stored("bob:2");
  const auto pn = sp::protocol::NewSignalAddress("55", 3);
  const auto lid = sp::protocol::NewSignalAddress("99_1", 3);
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "55:3", first));
  ASSERT_FALSE(alice_->StoreSession(ctx_, pn, Load(pn)));
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "99_1:3", second));
  ASSERT_FALSE(alice_->StoreSession(ctx_, lid, Load(lid)));
  EXPECT_EQ(alice_->KeptSessionRecords(), 3u);  // bob:2 and both of these
  ASSERT_FALSE(
      alice_->Sessions()->MigratePNToLID(ctx_, *types::ParseJID("55@s.whatsapp.net"), *types::ParseJID("99@lid")));
  // The LID's address holds the phone number's record now, the phone
  // number's address none.
  EXPECT_EQ(Load(lid)->Serialize(), first);
  EXPECT_EQ(alice_->KeptSessionRecords(), 2u);  // the LID's kept record was of other bytes
  EXPECT_TRUE(Load(pn)->IsFresh());
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);  // and the phone number's row is gone
}

// The send moves a phone number's sessions to its LID and then forgets
// what is kept of the phone number's devices, so their secrets do not stay
// in memory until the next read of those addresses.
TEST_F(SessionRecordTest, AMovedPhoneNumbersKeptRecordsAreForgotten) {
  Handshake();
  const auto pn = sp::protocol::NewSignalAddress("55", 3);
  const auto other = sp::protocol::NewSignalAddress("56", 3);
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "55:3", Stored("bob:2")));
  ASSERT_FALSE(alice_->StoreSession(ctx_, pn, Load(pn)));
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "56:3", Stored("bob:2")));
  ASSERT_FALSE(alice_->StoreSession(ctx_, other, Load(other)));
  EXPECT_EQ(alice_->KeptSessionRecords(), 3u);  // bob:2, 55:3 and 56:3
  ASSERT_FALSE(
      alice_->Sessions()->MigratePNToLID(ctx_, *types::ParseJID("55@s.whatsapp.net"), *types::ParseJID("99@lid")));
  alice_->ForgetKeptSessions("55");
  EXPECT_EQ(alice_->KeptSessionRecords(), 2u);  // another user's records stay
  EXPECT_EQ(Load(other)->Serialize(), Stored("bob:2"));
}

// Skipped message keys are shared between the caller's record and the
// clone kept of it: a change on one side leaves the other's keys alone.
TEST_F(SessionRecordTest, SkippedKeysSharedWithAKeptRecordStayItsOwn) {
  Handshake();
  const std::string one = BobSend("one");
  const std::string two = BobSend("two");
  const std::string three = BobSend("three");
  const std::string four = BobSend("four");
  EXPECT_EQ(*AliceReceive(four), "four");  // one, two and three skipped
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  auto skipped_key = [](const sp::state::record::Session& record, uint32_t* index) -> sp::ecc::ECPublicKeyPtr {
    for (const auto& chain : record.SessionState()->ReceiverChains()) {
      if (!chain.MessageKeys().empty()) {
        *index = chain.MessageKeys()[0].Index();
        return chain.SenderRatchetKeyPair().PublicKey();
      }
    }
    return nullptr;
  };

  // Read and stored: the kept clone shares the caller's skipped keys; the
  // caller then uses one of them.
  auto record = Load(bob_.Address());
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), record));
  const std::string stored = Stored("bob:2");
  uint32_t index = 0;
  auto their_key = skipped_key(*record, &index);
  ASSERT_TRUE(their_key);
  ASSERT_TRUE(record->SessionState()->RemoveMessageKeys(*their_key, index).has_value());
  EXPECT_NE(record->Serialize(), stored);
  auto read = Load(bob_.Address());
  EXPECT_EQ(read->Serialize(), stored);
  EXPECT_TRUE(read->SessionState()->HasMessageKeys(*their_key, index));
  // The other way round: the record read (the kept one, taken over) uses
  // a key after a store kept a clone of it; the clone keeps its own.
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), read));
  ASSERT_TRUE(read->SessionState()->RemoveMessageKeys(*their_key, index).has_value());
  EXPECT_EQ(Load(bob_.Address())->Serialize(), stored);
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  EXPECT_EQ(*AliceReceive(one), "one");
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);

  // Through the send's prefetch: the record the send wrote back shares its
  // skipped keys with the clone kept; changed after, it changes nothing
  // kept, and the skipped messages still decrypt.
  store::SessionFoundMap found;
  kit::Context cached;
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  auto out = AliceCipher()->Encrypt(cached, "sent");
  ASSERT_TRUE(out.ok());
  auto in_send = Load(bob_.Address(), &cached);
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  const std::string written = Stored("bob:2");
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  their_key = skipped_key(*in_send, &index);
  ASSERT_TRUE(their_key);
  ASSERT_TRUE(in_send->SessionState()->RemoveMessageKeys(*their_key, index).has_value());
  EXPECT_EQ(Load(bob_.Address())->Serialize(), written);
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", written));
  EXPECT_EQ(*AliceReceive(three), "three");
  EXPECT_EQ(*AliceReceive(two), "two");
  auto bob_side = sp::protocol::NewSignalMessageFromBytes((*out)->Serialize(), bob_.Serializer()->SignalMessage);
  EXPECT_EQ(*BobCipher()->Decrypt(ctx_, *bob_side), "sent");
}

TEST_F(SessionRecordTest, TheSendPrefetchAndLoadSessionAgree) {
  Handshake();
  const std::string stored = Stored("bob:2");
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  store::SessionFoundMap found;
  kit::Context cached;
  // The prefetch takes the kept record over.
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2", "carol:3"}, &found, &cached));
  EXPECT_EQ(found, (store::SessionFoundMap{{"bob:2", true}, {"carol:3", false}}));
  EXPECT_EQ(alice_->KeptSessionRecords(), 0u);
  EXPECT_EQ(Load(bob_.Address(), &cached)->Serialize(), stored);
  EXPECT_EQ(Load(bob_.Address())->Serialize(), stored);  // parsed: the same record
  auto m = AliceCipher()->Encrypt(cached, "one");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(alice_->PutCachedSessions(cached));
  // The record written is kept with the bytes written.
  EXPECT_EQ(alice_->KeptSessionRecords(), 1u);
  const std::string written = Stored("bob:2");
  EXPECT_NE(written, stored);
  EXPECT_EQ(Load(bob_.Address())->Serialize(), written);
  auto bob_side = sp::protocol::NewSignalMessageFromBytes((*m)->Serialize(), bob_.Serializer()->SignalMessage);
  EXPECT_EQ(*BobCipher()->Decrypt(ctx_, *bob_side), "one");

  // A store between two sends is what the second prefetch reads; the row
  // written behind the kept record too.
  EXPECT_EQ(*AliceReceive(BobSend("reply")), "reply");
  const std::string replied = Stored("bob:2");
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  EXPECT_EQ(Load(bob_.Address(), &cached)->Serialize(), replied);
  ASSERT_FALSE(alice_->PutCachedSessions(cached));  // nothing changed
  ASSERT_FALSE(alice_->StoreSession(ctx_, bob_.Address(), Load(bob_.Address())));
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", written));
  ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
  EXPECT_EQ(Load(bob_.Address(), &cached)->Serialize(), written);
  ASSERT_FALSE(alice_->PutCachedSessions(cached));

  // Sends through the prefetch and receives through LoadSession, in turn:
  // every message decrypts on the other side.
  ASSERT_FALSE(alice_->Sessions()->PutSession(ctx_, "bob:2", replied));
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(alice_->WithCachedSessions(ctx_, {"bob:2"}, &found, &cached));
    auto out = AliceCipher()->Encrypt(cached, "send " + std::to_string(i));
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(alice_->PutCachedSessions(cached));
    auto in = sp::protocol::NewSignalMessageFromBytes((*out)->Serialize(), bob_.Serializer()->SignalMessage);
    EXPECT_EQ(*BobCipher()->Decrypt(ctx_, *in), "send " + std::to_string(i));
    EXPECT_EQ(*AliceReceive(BobSend("answer " + std::to_string(i))), "answer " + std::to_string(i));
    EXPECT_EQ(Load(bob_.Address())->Serialize(), Stored("bob:2"));
  }
}

TEST_F(SessionRecordTest, TheLeastRecentlyKeptGoFirst) {
  Handshake();
  auto record = Load(bob_.Address());
  const std::string stored = record->Serialize();
  constexpr int kStored = 300;
  for (int i = 0; i < kStored; i++) {
    ASSERT_FALSE(alice_->StoreSession(ctx_, sp::protocol::NewSignalAddress("u" + std::to_string(i), 1), record));
  }
  const size_t bound = alice_->KeptSessionRecords();
  EXPECT_GT(bound, 0u);
  EXPECT_LT(bound, static_cast<size_t>(kStored));
  // The first stored went: reading it parses and takes nothing out.
  EXPECT_EQ(Load(sp::protocol::NewSignalAddress("u0", 1))->Serialize(), stored);
  EXPECT_EQ(alice_->KeptSessionRecords(), bound);
  // The last stored is kept: reading it takes it over.
  EXPECT_EQ(Load(sp::protocol::NewSignalAddress("u" + std::to_string(kStored - 1), 1))->Serialize(), stored);
  EXPECT_EQ(alice_->KeptSessionRecords(), bound - 1);
  // Every one reads as stored, kept or not.
  for (int i = 0; i < kStored; i++) {
    EXPECT_EQ(Load(sp::protocol::NewSignalAddress("u" + std::to_string(i), 1))->Serialize(), stored);
  }
}

}  // namespace
}  // namespace chatlane::sqlstore
