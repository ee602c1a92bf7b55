/*
 * Runs group messaging between two test devices: alice creates a sender key and encrypts, bob
 * takes in her distribution message and decrypts. The tests then read the records in the devices'
 * stores to see how far the chains moved, which skipped keys were kept and which states remain.
 * Some failure cases compare the stored bytes before and after, since a refused message must leave
 * them as they were. The last test replays recorded random bytes to compute each signature a
 * second time.
 */
#include <gtest/gtest.h>

#include "kit/format.h"
#include "signal/errors.h"
#include "signal/session/test_device.h"

namespace signal_protocol::groups {
namespace {

using testing::TestDevice;

// GoogleTest builds a new fixture for each test, so each one starts with its own pair of devices.
class GroupsTest : public ::testing::Test {
 protected:
  kit::Context ctx_;
  TestDevice alice_{"alice", 1, kit::SecureRandom()};
  TestDevice bob_{"bob", 7, kit::SecureRandom()};
  // Both devices file alice's key under this one name, made from the group and the sender's
  // address.
  protocol::SenderKeyName alice_in_group_ = protocol::NewSenderKeyName("123@g.us", alice_.Address());

  // Alice creates her key; bob takes in her distribution message.
  void Distribute() {
    // The message crosses over as bytes and is parsed with bob's serializer, so its written form
    // is tested as well.
    auto dist = alice_.GroupBuilder()->Create(ctx_, alice_in_group_).value();
    auto parsed = protocol::NewSenderKeyDistributionMessageFromBytes(dist.Serialize(),
                                                                     bob_.Serializer()->SenderKeyDistributionMessage)
                      .value();
    // Process returns an error that tests true when set, so false means success.
    ASSERT_FALSE(bob_.GroupBuilder()->Process(ctx_, alice_in_group_, parsed));
  }

  // Each successful call moves alice's chain by one, so the order of calls fixes the iteration
  // numbers.
  std::string Encrypt(std::string_view text) {
    return alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, text).value()->SignedSerialize();
  }

  kit::Result<std::string> Decrypt(const std::string& bytes) {
    // TRY passes a parse error on, so a test sees it in the same result as a decryption error.
    auto m = TRY(protocol::NewSenderKeyMessageFromBytes(bytes, bob_.Serializer()->SenderKeyMessage));
    return bob_.GroupCipherFor(alice_in_group_)->Decrypt(ctx_, m);
  }

  // Loads anew on each call, so it shows what the last operation stored. value() needs a record
  // with a state, so call it after Distribute.
  std::shared_ptr<state::record::SenderKeyState> BobState() {
    return bob_.Store()->LoadSenderKey(ctx_, alice_in_group_).value()->GetSenderKeyState().value();
  }
};

TEST_F(GroupsTest, CreateEncryptCreate) {
  // Create has not run yet, so there is no state to encrypt with.
  auto empty = alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, "x");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), ErrNoSenderKeyStatesInRecord);

  auto d0 = alice_.GroupBuilder()->Create(ctx_, alice_in_group_).value();
  EXPECT_EQ(d0.Iteration(), 0u);
  EXPECT_EQ(d0.ChainKey().size(), 32u);
  auto m0 = alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, "a").value();
  auto m1 = alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, "b").value();
  EXPECT_EQ(m0->Iteration(), 0u);
  EXPECT_EQ(m1->Iteration(), 1u);
  size_t stores = alice_.Store()->StoreCount();
  // Two messages were sent, so the existing state stands at iteration 2: the same key ID, but a
  // chain key that has moved on.
  auto d2 = alice_.GroupBuilder()->Create(ctx_, alice_in_group_).value();
  EXPECT_EQ(d2.Iteration(), 2u);
  EXPECT_EQ(d2.ID(), d0.ID());
  EXPECT_NE(d2.ChainKey(), d0.ChainKey());
  EXPECT_EQ(alice_.Store()->StoreCount(), stores);  // nothing stored
  // Our own state keeps its private key through the stored form.
  auto own = alice_.Store()->LoadSenderKey(ctx_, alice_in_group_).value();
  EXPECT_NE(own->GetSenderKeyState().value()->SigningKey().PrivateKey(), nullptr);
}

TEST_F(GroupsTest, CounterEdgeCases) {
  Distribute();
  std::vector<std::string> sent;
  for (int i = 0; i < 5; i++) sent.push_back(Encrypt(kit::Sprintf("m%d", i)));
  EXPECT_EQ(Decrypt(sent[0]).value(), "m0");
  EXPECT_EQ(BobState()->SenderChainKey().Iteration(), 1u);
  // Message 0 used the chain's current key, so nothing was skipped.
  EXPECT_TRUE(BobState()->Keys().empty());
  // Going from 1 to 4 puts keys 1, 2 and 3 aside and leaves the chain at 5.
  EXPECT_EQ(Decrypt(sent[4]).value(), "m4");
  EXPECT_EQ(BobState()->SenderChainKey().Iteration(), 5u);
  ASSERT_EQ(BobState()->Keys().size(), 3u);
  EXPECT_EQ(BobState()->Keys()[0].Iteration(), 1u);
  EXPECT_EQ(BobState()->Keys()[2].Iteration(), 3u);
  auto before = BobState();
  state::record::SenderKeyState copy = *before;
  ASSERT_TRUE(copy.RemoveSenderMessageKey(1).has_value());
  EXPECT_EQ(before->Keys().size(), 3u);  // copies share keys until one changes them
  // A late message uses up its kept key: 2 goes, while 1 and 3 stay in order.
  EXPECT_EQ(Decrypt(sent[2]).value(), "m2");
  // This state was loaded before the decryption, which must work on its own copy and leave it
  // alone.
  EXPECT_EQ(before->Keys().size(), 3u);
  ASSERT_EQ(BobState()->Keys().size(), 2u);
  EXPECT_EQ(BobState()->Keys()[0].Iteration(), 1u);
  EXPECT_EQ(BobState()->Keys()[1].Iteration(), 3u);
  // Key 2 is used up and the chain is already at 5, so the same message now counts as old.
  auto again = Decrypt(sent[2]);
  ASSERT_FALSE(again.ok());
  // Wrapping the error with %w must leave its cause findable, as callers add their own text.
  EXPECT_TRUE(kit::Is(kit::Errorf("failed to decrypt group message: %w", again.error()), ErrOldCounter));
  EXPECT_EQ(again.error().text(), "received message with old counter (current: 5, received: 2)");
}

TEST_F(GroupsTest, GapsOf2000And2001) {
  Distribute();
  std::vector<std::string> sent;
  // This makes 2002 messages, iterations 0 to 2001, while bob's chain stays at 0.
  for (int i = 0; i <= 2001; i++) sent.push_back(Encrypt("g"));
  const std::string before = bob_.Store()->SenderKeyBytes(alice_in_group_);
  // A distance of 2001 is one over the limit.
  auto far = Decrypt(sent[2001]);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), ErrTooFarIntoFuture);
  EXPECT_EQ(bob_.Store()->SenderKeyBytes(alice_in_group_), before);
  // The refusal stored nothing, so the chain is still at 0 and a distance of exactly 2000 works,
  // keeping keys 0 to 1999.
  EXPECT_EQ(Decrypt(sent[2000]).value(), "g");
  EXPECT_EQ(BobState()->Keys().size(), 2000u);
}

TEST_F(GroupsTest, SkippedKeysKeepTheNewest2000) {
  Distribute();
  std::string last;
  // 2500 iterations skipped in steps of 500.
  for (int step = 0; step < 5; step++) {
    // Only the last of each 500 messages is decrypted; the other 499 become skipped keys.
    for (int i = 0; i < 500; i++) last = Encrypt("s");
    ASSERT_TRUE(Decrypt(last).ok());
  }
  auto st = BobState();
  ASSERT_EQ(st->Keys().size(), 2000u);
  // The five steps skip 5 * 499 = 2495 keys, as 499, 999, 1499, 1999 and 2499 are used at once.
  // Keeping 2000 drops the oldest 495, iterations 0 to 494.
  EXPECT_EQ(st->Keys().front().Iteration(), 495u);
  EXPECT_EQ(st->Keys().back().Iteration(), 2498u);
}

TEST_F(GroupsTest, StatesNewestFirstAtMostFive) {
  // One signing key serves all six states; the key ID tells them apart.
  auto signer = ecc::GenerateKeyPair();
  for (uint32_t id = 1; id <= 6; id++) {
    auto d =
        protocol::NewSenderKeyDistributionMessage(id, 0, std::string(32, static_cast<char>(id)), signer.PublicKey(),
                                                  bob_.Serializer()->SenderKeyDistributionMessage);
    ASSERT_FALSE(bob_.GroupBuilder()->Process(ctx_, alice_in_group_, d));
  }
  auto rec = bob_.Store()->LoadSenderKey(ctx_, alice_in_group_).value();
  ASSERT_EQ(rec->States().size(), 5u);
  // The IDs run 6, 5, 4, 3, 2: adding the sixth state pushed out ID 1.
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(rec->States()[i]->KeyID(), 6 - i);
  auto gone = rec->GetSenderKeyStateByID(1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "no sender key state for key ID 1");
  EXPECT_TRUE(kit::Is(gone.error(), ErrNoSenderKeyStateForID));
}

TEST_F(GroupsTest, SameDistributionTwiceNewerWins) {
  Distribute();
  auto m0 = Encrypt("a");
  auto m1 = Encrypt("b");
  EXPECT_EQ(Decrypt(m0).value(), "a");
  // The same distribution again: a second state with the same ID, in front.
  auto dist = alice_.GroupBuilder()->Create(ctx_, alice_in_group_).value();
  ASSERT_FALSE(bob_.GroupBuilder()->Process(ctx_, alice_in_group_, dist));
  auto rec = bob_.Store()->LoadSenderKey(ctx_, alice_in_group_).value();
  ASSERT_EQ(rec->States().size(), 2u);
  EXPECT_EQ(rec->States()[0]->KeyID(), rec->States()[1]->KeyID());
  // Alice had sent two messages, so the new state starts at 2, while the older one stands at 1
  // after m0.
  EXPECT_EQ(rec->States()[0]->SenderChainKey().Iteration(), 2u);
  auto m2 = Encrypt("c");
  EXPECT_EQ(Decrypt(m2).value(), "c");
  rec = bob_.Store()->LoadSenderKey(ctx_, alice_in_group_).value();
  // The lookup by ID takes the state in front, so only that chain moves, from 2 to 3.
  EXPECT_EQ(rec->States()[0]->SenderChainKey().Iteration(), 3u);
  EXPECT_EQ(rec->States()[1]->SenderChainKey().Iteration(), 1u);
  // m1 is older than the newer state's chain, which has no key for it.
  EXPECT_TRUE(kit::Is(Decrypt(m1).error(), ErrOldCounter));
}

TEST_F(GroupsTest, TamperedMessagesFailVerification) {
  Distribute();
  auto good = Encrypt("payload");
  const std::string before = bob_.Store()->SenderKeyBytes(alice_in_group_);
  auto parsed = protocol::NewSenderKeyMessageFromBytes(good, bob_.Serializer()->SenderKeyMessage).value();
  protocol::SenderKeyMessageStructure s{parsed.KeyID(), parsed.Iteration(), parsed.Ciphertext(), parsed.Version(),
                                        parsed.Signature()};
  // Writes the changed fields with the old signature; despite its name it makes no new one.
  auto resign = [&](protocol::SenderKeyMessageStructure t) {
    return bob_.Serializer()->SenderKeyMessage->Serialize(t);
  };
  // One copy gets a flipped ciphertext bit, the other a different iteration. The signature covers
  // both fields, so each copy must be refused.
  auto bad_ct = s;
  (*bad_ct.CipherText)[0] ^= 1;
  auto bad_it = s;
  bad_it.Iteration += 1;
  for (const auto& t : {bad_ct, bad_it}) {
    auto r = Decrypt(resign(t));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrSenderKeyStateVerificationFailed);
    EXPECT_EQ(bob_.Store()->SenderKeyBytes(alice_in_group_), before);
  }
  // The unchanged message still decrypts, so the refused ones used up no key.
  EXPECT_EQ(Decrypt(good).value(), "payload");
}

TEST_F(GroupsTest, NoSenderKey) {
  // Alice has a key, but bob does not get her distribution message.
  auto m = alice_.GroupBuilder()->Create(ctx_, alice_in_group_);
  ASSERT_TRUE(m.ok());
  auto r = Decrypt(Encrypt("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no sender key for alice:1 in 123@g.us");
  EXPECT_TRUE(kit::Is(kit::Errorf("failed to decrypt group message: %w", r.error()), ErrNoSenderKey));
}

TEST_F(GroupsTest, StoredFormRoundTrips) {
  Distribute();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Decrypt(Encrypt("x")).ok());
  // Messages 3 and 4 are not delivered, so decrypting 5 leaves two skipped keys in bob's record
  // and the byte comparison covers them too.
  auto skip = Encrypt("x");
  (void)Encrypt("y");
  ASSERT_TRUE(Decrypt(Encrypt("z")).ok());
  for (auto* dev : {&alice_, &bob_}) {
    std::string bytes = dev->Store()->SenderKeyBytes(alice_in_group_);
    auto rec = state::record::NewSenderKeyFromBytes(bytes, dev->Serializer()->SenderKeyRecord,
                                                    dev->Serializer()->SenderKeyState)
                   .value();
    EXPECT_EQ(rec->Serialize(), bytes);
  }
  std::string peer = bob_.Store()->SenderKeyBytes(alice_in_group_);
  // Bob has only alice's public signing key, so the private one is written as null.
  EXPECT_NE(peer.find("\"SigningKeyPrivate\":null"), std::string::npos);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(peer.rfind("{\"SenderKeyStates\":[{\"Keys\":[{\"Iteration\":", 0), 0u) << peer;
  // A record without states must write an empty list, not null.
  EXPECT_EQ(
      state::record::NewSenderKey(bob_.Serializer()->SenderKeyRecord, bob_.Serializer()->SenderKeyState)->Serialize(),
      "{\"SenderKeyStates\":[]}");
}

TEST_F(GroupsTest, FailedStoreReturnsErrorAndNoMessage) {
  Distribute();
  kit::Error disk = kit::NewError("disk full");
  // Only the next store fails, so the second Encrypt below goes through.
  alice_.Store()->FailNextStore(disk);
  auto r = alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), disk);
  // The chain did not move: the next message still has iteration 0.
  auto m = alice_.GroupCipherFor(alice_in_group_)->Encrypt(ctx_, "x").value();
  EXPECT_EQ(m->Iteration(), 0u);
}

// The sender's signature over each message is the one a fresh copy of its
// signing key makes with the same nonce salt, whether the store hands out
// the objects it keeps (the signing key object then lives from send to send
// and keeps its Edwards point) or reads every record from its bytes.
TEST(GroupSignatures, EverySendSignsAsAFreshKeyWould) {
  for (bool cache_records : {false, true}) {
    SCOPED_TRACE(cache_records ? "records kept" : "records read back");
    kit::Context ctx;
    // Records the bytes alice draws, so that those behind a signature can be replayed.
    auto rand = std::make_shared<kit::RecordingRandom>(kit::SecureRandom());
    TestDevice alice("alice", 1, rand, cache_records);
    TestDevice bob("bob", 7, kit::SecureRandom(), cache_records);
    auto name = protocol::NewSenderKeyName("123@g.us", alice.Address());
    auto dist = alice.GroupBuilder()->Create(ctx, name).value();
    ASSERT_FALSE(bob.GroupBuilder()->Process(ctx, name,
                                             protocol::NewSenderKeyDistributionMessageFromBytes(
                                                 dist.Serialize(), bob.Serializer()->SenderKeyDistributionMessage)
                                                 .value()));
    // Asks the store each time, so it shows the key object the store gives out at that moment.
    auto signing_key = [&] {
      return alice.Store()->LoadSenderKey(ctx, name).value()->GetSenderKeyState().value()->SigningKey().PrivateKey();
    };
    const ecc::ECPrivateKeyPtr first = signing_key();
    ASSERT_NE(first, nullptr);
    const ecc::KeyBytes key_bytes = first->Serialize();
    for (int i = 0; i < 6; i++) {
      // Marks where the recording stands, so the bytes cut out below are those this Encrypt drew.
      size_t drawn = rand->Recorded().size();
      auto m = alice.GroupCipherFor(name)->Encrypt(ctx, kit::Sprintf("message %d", i)).value();
      std::string z = rand->Recorded().substr(drawn);
      ASSERT_EQ(z.size(), 64u);  // the signature's nonce salt, nothing else
      kit::ReplayRandom replay(z);
      // A key object built from the bytes carries nothing over from earlier sends; given the same
      // salt, it must arrive at the same signature.
      ecc::Signature want = ecc::CalculateSignature(*ecc::NewDjbECPrivateKey(key_bytes), m->Serialize(), replay);
      EXPECT_EQ(m->Signature(), std::string(reinterpret_cast<const char*>(want.data()), want.size())) << i;
      auto parsed =
          protocol::NewSenderKeyMessageFromBytes(m->SignedSerialize(), bob.Serializer()->SenderKeyMessage).value();
      EXPECT_EQ(bob.GroupCipherFor(name)->Decrypt(ctx, parsed).value(), kit::Sprintf("message %d", i));
      // The changed copy of the record the engine stores shares the key.
      ecc::ECPrivateKeyPtr now = signing_key();
      EXPECT_EQ(now->Serialize(), key_bytes);
      if (cache_records) {
        // This compares pointers: with kept records the same key object must come back, not just
        // an equal one.
        EXPECT_EQ(now, first);
      }
    }
  }
}

}  // namespace
}  // namespace signal_protocol::groups
