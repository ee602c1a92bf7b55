/*
 * Exercises session records, their states, message keys and pre-key records with GoogleTest. Input
 * comes from two sources: states built by hand, where the first byte of the base key serves as a
 * label, and stored bytes taken from two test devices after a short exchange. Those bytes are
 * loaded with NewSessionFromBytes, changed through the record or edited as JSON, and written
 * again, so loading, limits, copying and refusal are judged by what a caller sees. The fixture is
 * constructed anew for each test that uses it, so no record passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/serialize/serializer.h"
#include "signal/session/test_device.h"
#include "signal/state/record/session.h"

namespace signal_protocol::state::record {
namespace {

using J = nlohmann::ordered_json;

class RecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<const serialize::Serializer> ser_ = serialize::NewProtoBufSerializer();
  kit::Context ctx_;

  // Two such keys differ just in their first byte, which lets a test identify a state or chain by
  // `PublicKey()[0]`. They are labels, not generated key pairs.
  ecc::ECPublicKeyPtr Key(uint8_t b) { return ecc::NewDjbECPublicKey(ecc::KeyBytes{b, 1, 2, 3}); }

  // `version` and `base` are the two values HasSessionState compares, so they decide which lookups
  // match. The sender ratchet pair is generated on each call, so two states made with equal
  // arguments still differ in their bytes.
  std::shared_ptr<State> Filled(int version, uint8_t base) {
    auto st = std::make_shared<State>(ser_->State);
    st->SetVersion(version);
    st->SetLocalIdentityKey(identity::NewKey(Key(1)));
    st->SetRemoteIdentityKey(identity::NewKey(Key(2)));
    st->SetSenderBaseKey(Key(base));
    st->SetRootKey(keys::root::NewKey(&kdf::DeriveSecrets, std::string(32, 'r')));
    st->SetSenderChain(ecc::GenerateKeyPair(), keys::chain::NewKey(&kdf::DeriveSecrets, std::string(32, 'c'), 0));
    return st;
  }

  // A real record: alice's after a short conversation with bob.
  std::string ConversationRecord(bool with_pre_key) {
    testing::TestDevice alice{"alice", 1, kit::SecureRandom()}, bob{"bob", 1, kit::SecureRandom()};
    // The call returns an error that tests false when there is none, so EXPECT_FALSE means the
    // bundle was accepted.
    EXPECT_FALSE(alice.BuilderFor(bob)->ProcessBundle(
        ctx_, bob.Bundle(with_pre_key ? std::optional<uint32_t>(1) : std::nullopt)));
    auto a1 = alice.CipherFor(bob)->Encrypt(ctx_, "1").value();
    auto a2 = alice.CipherFor(bob)->Encrypt(ctx_, "2").value();
    // Alice has received no reply, so her second message is still in pre-key form and has to be
    // parsed as such.
    auto p2 = protocol::NewPreKeySignalMessageFromBytes(a2->Serialize(), ser_->PreKeySignalMessage, ser_->SignalMessage)
                  .value();
    EXPECT_TRUE(bob.CipherFor(alice)->DecryptMessage(ctx_, p2).ok());  // skips a1: a stored message key
    (void)a1;
    // A second session archives the first.
    EXPECT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx_, bob.Bundle(std::nullopt)));
    // These are Alice's bytes: the second bundle gave her a new current state and left the first
    // session as the single archived one.
    return alice.Store()->SessionBytes(bob.Address());
  }
  // Bob's record after alice's second message came before her first: its
  // current state holds the stored message key of the first.
  std::string RecordWithSkippedKey() {
    // Takes the receiver's record, unlike ConversationRecord, because skipped message keys arise
    // on the side that decrypts out of order.
    testing::TestDevice alice{"alice", 1, kit::SecureRandom()}, bob{"bob", 1, kit::SecureRandom()};
    EXPECT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx_, bob.Bundle(std::optional<uint32_t>(1))));
    (void)alice.CipherFor(bob)->Encrypt(ctx_, "1").value();
    auto a2 = alice.CipherFor(bob)->Encrypt(ctx_, "2").value();
    auto p2 = protocol::NewPreKeySignalMessageFromBytes(a2->Serialize(), ser_->PreKeySignalMessage, ser_->SignalMessage)
                  .value();
    EXPECT_TRUE(bob.CipherFor(alice)->DecryptMessage(ctx_, p2).ok());
    return bob.Store()->SessionBytes(alice.Address());
  }
};

TEST_F(RecordTest, FreshRecord) {
  // Freshness depends on how a record was made: NewSession leaves the flag set, and loading from
  // bytes clears it.
  auto rec = NewSession(ser_->Session, ser_->State);
  EXPECT_TRUE(rec->IsFresh());
  EXPECT_EQ(rec->SessionState()->Version(), 0);
  EXPECT_TRUE(rec->PreviousSessionStates().empty());
  auto read = NewSessionFromBytes(ConversationRecord(true), ser_->Session, ser_->State);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_FALSE((*read)->IsFresh());
}

TEST_F(RecordTest, ArchiveKeepsForty) {
  auto rec = NewSession(ser_->Session, ser_->State);
  // SetState replaces the current state without archiving it, so the empty state the record began
  // with does not count towards the forty.
  rec->SetState(Filled(3, 0));
  // Each promotion archives the state before it. After i = 40 the current state is 40 and the
  // archive runs from 39 at the front to 0 at the back, which is exactly forty states.
  for (uint8_t i = 1; i <= 40; i++) rec->PromoteState(Filled(3, i));
  ASSERT_EQ(rec->PreviousSessionStates().size(), 40u);
  EXPECT_EQ(rec->PreviousSessionStates().back()->SenderBaseKey()->PublicKey()[0], 0);
  // The 41st promotion puts 40 at the front, and the archive would hold 41 states, so the oldest,
  // labelled 0, falls off the back and 1 becomes the last.
  rec->PromoteState(Filled(3, 41));
  ASSERT_EQ(rec->PreviousSessionStates().size(), 40u);
  EXPECT_EQ(rec->PreviousSessionStates().front()->SenderBaseKey()->PublicKey()[0], 40);
  EXPECT_EQ(rec->PreviousSessionStates().back()->SenderBaseKey()->PublicKey()[0], 1);
  EXPECT_EQ(rec->SessionState()->SenderBaseKey()->PublicKey()[0], 41);

  // Found in the archive by version and base key; another version is not.
  EXPECT_TRUE(rec->HasSessionState(3, Key(7)->Serialize()));
  EXPECT_FALSE(rec->HasSessionState(2, Key(7)->Serialize()));
  EXPECT_FALSE(rec->HasSessionState(3, Key(0)->Serialize()));  // dropped
  // State 41 moves into the archive and an empty state of version 0 takes its place, so the lookup
  // for key 41 below succeeds through the archive.
  rec->ArchiveCurrentState();
  EXPECT_EQ(rec->SessionState()->Version(), 0);
  EXPECT_TRUE(rec->HasSessionState(3, Key(41)->Serialize()));
}

TEST_F(RecordTest, ChainLimits) {
  State st(ser_->State);
  // A state keeps five receiver chains, so adding the sixth drops the oldest, Key(1), and leaves 2
  // to 6 in order.
  for (uint8_t i = 1; i <= 6; i++) {
    st.AddReceiverChain(Key(i), keys::chain::NewKey(&kdf::DeriveSecrets, std::string(32, 'k'), 0));
  }
  ASSERT_EQ(st.ReceiverChains().size(), 5u);
  EXPECT_FALSE(st.HasReceiverChain(*Key(1)));
  EXPECT_TRUE(st.HasReceiverChain(*Key(2)));
  EXPECT_TRUE(st.HasReceiverChain(*Key(6)));

  // Indexes 0 to 2000 make 2001 keys against a limit of 2000, so the oldest, index 0, is dropped
  // and index 1 comes to the front.
  for (uint32_t i = 0; i < 2001; i++) st.SetMessageKeys(*Key(3), keys::message::Keys("c", "m", "i", i));
  // With Key(1) gone, position 0 is Key(2) and position 1 is Key(3), the chain that was filled.
  const auto& keys = st.ReceiverChains()[1].MessageKeys();
  ASSERT_EQ(keys.size(), 2000u);
  EXPECT_EQ(keys.front().Index(), 1u);
  EXPECT_FALSE(st.HasMessageKeys(*Key(3), 0));
  EXPECT_FALSE(st.HasMessageKeys(*Key(1), 5));  // no such chain

  State three(ser_->State);
  three.AddReceiverChain(Key(9), keys::chain::NewKey(&kdf::DeriveSecrets, std::string(32, 'k'), 0));
  for (uint32_t i = 0; i < 3; i++) three.SetMessageKeys(*Key(9), keys::message::Keys("c", "m", "i", i));
  // A copy shares the keys until it changes them; the original keeps its own.
  State copy = three;
  ASSERT_TRUE(copy.RemoveMessageKeys(*Key(9), 0).has_value());
  copy.SetMessageKeys(*Key(9), keys::message::Keys("c", "m", "i", 7));
  // The copy went from {0, 1, 2} to {1, 2} and then {1, 2, 7}, so both lists have three entries
  // and size alone cannot tell them apart. The lookups of index 0 below do.
  EXPECT_EQ(three.ReceiverChains()[0].MessageKeys().size(), 3u);
  EXPECT_EQ(copy.ReceiverChains()[0].MessageKeys().size(), 3u);
  EXPECT_TRUE(three.HasMessageKeys(*Key(9), 0));
  EXPECT_FALSE(copy.HasMessageKeys(*Key(9), 0));
  // Taking a key from the middle must close the gap and keep the order of the others, here 0 and
  // 2.
  auto mid = three.RemoveMessageKeys(*Key(9), 1);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->Index(), 1u);
  const auto& left = three.ReceiverChains()[0].MessageKeys();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Index(), 0u);
  EXPECT_EQ(left[1].Index(), 2u);
}

TEST_F(RecordTest, ConversationRecordsRoundTripByteForByte) {
  // The two runs differ in whether Bob's bundle offers a one-time pre-key, which changes what the
  // pending pre-key item stores.
  for (bool with_pre_key : {true, false}) {
    std::string bytes = ConversationRecord(with_pre_key);
    auto rec = NewSessionFromBytes(bytes, ser_->Session, ser_->State).value();
    EXPECT_EQ(rec->Serialize(), bytes);
    EXPECT_EQ(rec->PreviousSessionStates().size(), 1u);
    // J is an ordered_json, which keeps keys in the order of the text. The default nlohmann::json
    // would sort them, and the order checks below would say nothing about the stored form.
    J j = J::parse(bytes);
    // Key order of the stored state, as written.
    std::vector<std::string> keys;
    for (auto& [k, v] : j["SessionState"].items()) keys.push_back(k);
    std::vector<std::string> want = {
        "LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",         "PendingKeyExchange",   "PendingPreKey",
        "PreviousCounter",     "ReceiverChains",      "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey",
        "SenderBaseKey",       "SenderChain",         "SessionVersion"};
    EXPECT_EQ(keys, want);
    // The inner keys happen to be alphabetical but the outer ones are not: sorted,
    // "PreviousStates" would come before "SessionState".
    EXPECT_EQ(j.begin().key(), "SessionState");
    EXPECT_TRUE(j["SessionState"]["PendingKeyExchange"].is_null());
    // A receiver chain belongs to the other side's ratchet key, of which just the public half is
    // known here.
    EXPECT_TRUE(j["SessionState"]["ReceiverChains"][0]["SenderRatchetKeyPrivate"].is_null());
    // Base64 turns 32 bytes into 44 characters, the last being padding: ten groups of three bytes
    // give 40, and the two bytes left over give 4 more.
    EXPECT_EQ(j["SessionState"]["SenderChain"]["SenderRatchetKeyPrivate"].get<std::string>().size(), 44u);
    std::string pub = j["SessionState"]["LocalIdentityPublic"];
    // A public key is stored as 33 bytes, a type byte and 32 key bytes, so it fills 44 characters
    // without padding. The type byte is 0x05, whose top six bits are 000001, and base64 writes
    // that as 'B'.
    EXPECT_EQ(pub.size(), 44u);
    EXPECT_EQ(pub[0], 'B');
  }
}

TEST_F(RecordTest, CloneWritesTheSameBytesAndSharesNoState) {
  for (bool with_pre_key : {true, false}) {
    std::string bytes = ConversationRecord(with_pre_key);
    auto rec = NewSessionFromBytes(bytes, ser_->Session, ser_->State).value();
    auto copy = rec->Clone();
    EXPECT_EQ(copy->Serialize(), bytes);
    EXPECT_EQ(copy->IsFresh(), rec->IsFresh());
    ASSERT_EQ(copy->PreviousSessionStates().size(), rec->PreviousSessionStates().size());
    // Equal bytes would also come from shared states, so the pointers are compared as well.
    EXPECT_NE(copy->SessionState().get(), rec->SessionState().get());
    for (size_t i = 0; i < copy->PreviousSessionStates().size(); ++i) {
      EXPECT_NE(copy->PreviousSessionStates()[i].get(), rec->PreviousSessionStates()[i].get());
    }
    // Changed in place as the cipher changes a record: the chain keys
    // stepped, a skipped key taken, an archived state removed, a new state
    // promoted. The original reads as its bytes still.
    copy->SessionState()->MutableSenderChainKey()->Step();
    for (size_t i = 0; i < copy->SessionState()->ReceiverChains().size(); ++i) {
      copy->SessionState()->MutableReceiverChainKey(i)->Step();
    }
    for (const auto& st : copy->PreviousSessionStates()) {
      // The keys to take are listed first, because RemoveMessageKeys changes the very list the
      // inner loop walks.
      std::vector<std::pair<ecc::ECPublicKeyPtr, uint32_t>> skipped;
      for (const auto& chain : st->ReceiverChains()) {
        for (const auto& k : chain.MessageKeys())
          skipped.emplace_back(chain.SenderRatchetKeyPair().PublicKey(), k.Index());
      }
      for (const auto& [key, index] : skipped) EXPECT_TRUE(st->RemoveMessageKeys(*key, index).has_value());
    }
    copy->SessionState()->SetPreviousCounter(77);
    // The loaded record has one archived state, so this empties the archive. The promotion that
    // follows then archives the changed current state, which leaves the size at one but the
    // content different.
    copy->RemovePreviousState(0);
    copy->PromoteState(Filled(3, 9));
    EXPECT_NE(copy->Serialize(), bytes);
    EXPECT_EQ(rec->Serialize(), bytes);
    // And the other way round: the copy keeps what it was given.
    auto second = rec->Clone();
    // `second` was cloned before this point, so neither the step nor the archiving may show in it.
    rec->SessionState()->MutableSenderChainKey()->Step();
    rec->ArchiveCurrentState();
    EXPECT_EQ(second->Serialize(), bytes);
  }
  auto fresh = NewSession(ser_->Session, ser_->State);
  // Clone has to carry the fresh flag over too, since the serialized form of a record does not
  // show it.
  EXPECT_TRUE(fresh->Clone()->IsFresh());
  EXPECT_EQ(fresh->Clone()->Serialize(), fresh->Serialize());
}

TEST_F(RecordTest, SkippedMessageKeysSharedWithACloneAreChangedOnOneSideOnly) {
  const std::string bytes = RecordWithSkippedKey();
  auto rec = NewSessionFromBytes(bytes, ser_->Session, ser_->State).value();
  ASSERT_EQ(rec->SessionState()->ReceiverChains().size(), 1u);
  const auto their_key = rec->SessionState()->ReceiverChains()[0].SenderRatchetKeyPair().PublicKey();
  ASSERT_EQ(rec->SessionState()->ReceiverChains()[0].MessageKeys().size(), 1u);
  // The index is read from the loaded record, and the lookup after it proves that chain key and
  // index together find the entry before anything is removed.
  const uint32_t skipped = rec->SessionState()->ReceiverChains()[0].MessageKeys()[0].Index();
  ASSERT_TRUE(rec->SessionState()->HasMessageKeys(*their_key, skipped));

  // The clone's key taken: the original keeps its own.
  auto copy = rec->Clone();
  // `taken` is kept because the last part of the test puts this key into another clone.
  auto taken = copy->SessionState()->RemoveMessageKeys(*their_key, skipped);
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(copy->SessionState()->HasMessageKeys(*their_key, skipped));
  EXPECT_TRUE(rec->SessionState()->HasMessageKeys(*their_key, skipped));
  EXPECT_EQ(rec->Serialize(), bytes);
  // The original's key taken: the clone made before keeps it.
  auto second = rec->Clone();
  ASSERT_TRUE(rec->SessionState()->RemoveMessageKeys(*their_key, skipped).has_value());
  EXPECT_TRUE(second->SessionState()->HasMessageKeys(*their_key, skipped));
  EXPECT_EQ(second->Serialize(), bytes);
  // A key added to a clone: the record it was made of keeps its list.
  auto third = second->Clone();
  // `third` still holds this key, so the list now has the same index twice. SetMessageKeys appends
  // without looking for a duplicate, which is why the size goes from 1 to 2.
  third->SessionState()->SetMessageKeys(*their_key, *taken);
  EXPECT_EQ(third->SessionState()->ReceiverChains()[0].MessageKeys().size(), 2u);
  EXPECT_EQ(second->SessionState()->ReceiverChains()[0].MessageKeys().size(), 1u);
  EXPECT_EQ(second->Serialize(), bytes);
  // `rec` lost its key by its own removal above; the changes to the clones made from it did not
  // cause this.
  EXPECT_EQ(rec->SessionState()->ReceiverChains()[0].MessageKeys().size(), 0u);
  EXPECT_NE(rec->Serialize(), bytes);
}

TEST_F(RecordTest, PendingItemsAndPrivateKeys) {
  std::string bytes = ConversationRecord(false);
  J j = J::parse(bytes);
  J& st = j["SessionState"];
  // {Value 0, IsEmpty true} reads back as an empty value; null as absent.
  st["PendingPreKey"]["PreKeyID"] = J{{"Value", 0}, {"IsEmpty", true}};
  auto rec = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State).value();
  // Two kinds of absence are kept apart: an optional without a value for a stored null, and a
  // present value marked IsEmpty. Code that reads the ID has to check both.
  ASSERT_TRUE(rec->SessionState()->PendingPreKeyItem()->preKeyID.has_value());
  EXPECT_TRUE(rec->SessionState()->PendingPreKeyItem()->preKeyID->IsEmpty);
  st["PendingPreKey"]["PreKeyID"] = nullptr;
  rec = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State).value();
  EXPECT_FALSE(rec->SessionState()->PendingPreKeyItem()->preKeyID.has_value());
  // An absent ID is written as null again, so the record reproduces the edited text exactly.
  EXPECT_EQ(rec->Serialize(), j.dump());
  // A 31-byte private ratchet key reads as none.
  st["SenderChain"]["SenderRatchetKeyPrivate"] = kit::Base64Encode(std::string(31, 'p'));
  // A private key of the wrong length does not fail the load, unlike the damaged fields in
  // BadStoredRecordsAreRefused. The pair simply comes back without its private half.
  rec = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State).value();
  EXPECT_EQ(rec->SessionState()->SenderRatchetKeyPair().PrivateKey(), nullptr);
  // A pending key exchange is kept, with 32-byte raw keys.
  st["PendingKeyExchange"] = J{{"Sequence", 4}, {"LocalBaseKeyPublic", kit::Base64Encode(std::string(10, 'a'))}};
  rec = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State).value();
  J again = J::parse(rec->Serialize());
  EXPECT_EQ(again["SessionState"]["PendingKeyExchange"]["Sequence"], 4);
  // The 10 bytes given are filled up with 22 zero bytes to 32, so the first write differs from
  // what was read.
  EXPECT_EQ(
      kit::Base64Decode(again["SessionState"]["PendingKeyExchange"]["LocalBaseKeyPublic"].get<std::string>()).value(),
      std::string(10, 'a') + std::string(22, '\0'));
  // Once the short key has been filled up, a further read and write changes nothing.
  EXPECT_EQ(NewSessionFromBytes(rec->Serialize(), ser_->Session, ser_->State).value()->Serialize(), rec->Serialize());
}

TEST_F(RecordTest, BadStoredRecordsAreRefused) {
  std::string good = ConversationRecord(true);
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // `edit` damages one field of a good record, so a refusal can be put down to that field alone.
  struct Case {
    std::string name;
    std::function<void(J&)> edit;
    std::string text;  // expected error text; empty: any
  };
  // Some values sit right at a limit. 4294967296 is 2^32, one more than a uint32_t holds. The
  // wrongly typed key has the proper 33 bytes, so just its type byte 7 is at fault. In "!!!!" the
  // very first character is outside the base64 alphabet, hence byte 0 in the error text.
  std::vector<Case> cases = {
      {"null state", [](J& j) { j["SessionState"] = nullptr; }, ""},
      {"no sender chain", [](J& j) { j["SessionState"]["SenderChain"] = nullptr; }, ""},
      {"null chain key", [](J& j) { j["SessionState"]["SenderChain"]["ChainKey"] = nullptr; }, ""},
      {"empty identity", [](J& j) { j["SessionState"]["LocalIdentityPublic"] = ""; }, ""},
      {"other key type",
       [](J& j) { j["SessionState"]["RemoteIdentityPublic"] = kit::Base64Encode("\x07" + std::string(32, 'k')); },
       "bad key type 7"},
      {"bad archived state", [](J& j) { j["PreviousStates"][0]["SenderBaseKey"] = nullptr; }, ""},
      {"negative number", [](J& j) { j["SessionState"]["PreviousCounter"] = -1; }, ""},
      {"fraction", [](J& j) { j["SessionState"]["LocalRegistrationID"] = 1.5; }, ""},
      {"too large", [](J& j) { j["SessionState"]["RemoteRegistrationID"] = 4294967296ULL; }, ""},
      {"string for number", [](J& j) { j["SessionState"]["SessionVersion"] = "3"; }, ""},
      {"number for bytes", [](J& j) { j["SessionState"]["RootKey"] = 5; }, ""},
      {"bad base64", [](J& j) { j["SessionState"]["RootKey"] = "!!!!"; }, "illegal base64 data at input byte 0"},
      {"array for object", [](J& j) { j["SessionState"] = J::array(); }, ""},
  };
  for (auto& c : cases) {
    // The good bytes are parsed afresh for each case, so the edits do not add up.
    J j = J::parse(good);
    c.edit(j);
    auto r = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
  // The cases above may have logged lines of their own; clearing them lets the next check count
  // just what the malformed text causes.
  lines.clear();
  EXPECT_FALSE(NewSessionFromBytes("{not json", ser_->Session, ser_->State).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error deserializing session: "), std::string::npos);
  // The reader ignores unknown keys; a missing key reads as zero.
  J j = J::parse(good);
  j["SessionState"]["Unknown"] = 5;
  j["SessionState"].erase("PreviousCounter");
  auto lenient = NewSessionFromBytes(j.dump(), ser_->Session, ser_->State);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ((*lenient)->SessionState()->PreviousCounter(), 0u);
  logger::SetSink(logger::FdSink(1));
}

// A message's keys sit in the object up to the 80 bytes a derivation
// gives and on the heap beyond (only a stored record holds such keys): every
// size reads back as given, through copies and moves either way, and in
// the stored form.
TEST(MessageKeys, EverySizeReadsBackAsGiven) {
  using keys::message::Keys;
  // Gives n consecutive character values starting at `c`, so a shifted or misplaced part would not
  // compare equal, as it could with one repeated character.
  auto bytes = [](size_t n, char c) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(c + i));
    return s;
  };
  // The sums matter: 32 + 32 + 16 is exactly 80, the most that fits in the object, and 32 + 32 +
  // 17 is 81, the first size that goes to the heap. {0, 0, 80} reaches the limit with one part
  // alone, and {0, 0, 0} has no bytes.
  struct Size {
    size_t cipher, mac, iv;
  } sizes[] = {{0, 0, 0}, {32, 32, 16}, {32, 32, 17}, {1, 2, 3}, {0, 0, 80}, {100, 100, 100}, {32, 32, 0}};
  std::vector<Keys> made;
  for (const Size& z : sizes) {
    const std::string c = bytes(z.cipher, 'a'), m = bytes(z.mac, 'A'), iv = bytes(z.iv, '0');
    // The same keys are made from three separate parts, from one joined run of bytes, and from the
    // stored structure.
    for (int way = 0; way < 3; way++) {
      Keys k;
      if (way == 0) k = Keys(c, m, iv, 7);
      // Only the first two lengths are passed; what remains of the joined bytes is the IV.
      if (way == 1) k = Keys::FromDerived(c + m + iv, z.cipher, z.mac, 7);
      if (way == 2) k = Keys::FromStructure(Keys(c, m, iv, 7).Structure());
      EXPECT_EQ(k.CipherKey(), c) << z.cipher << " " << way;
      EXPECT_EQ(k.MacKey(), m) << z.mac << " " << way;
      EXPECT_EQ(k.Iv(), iv) << z.iv << " " << way;
      EXPECT_EQ(k.Index(), 7u);
      // Seven sizes made three ways give 21 entries, and an entry's position is 3 * size + way.
      made.push_back(k);
    }
  }
  // Assignments between every pair of sizes, copied and moved.
  for (const Keys& a : made) {
    for (const Keys& b : made) {
      // The target already holds keys of another size when it is assigned to, so storage has to
      // change from object to heap, from heap to object, or stay as it is.
      Keys copy = a;
      copy = b;
      EXPECT_EQ(copy.Structure().CipherKey, b.Structure().CipherKey);
      EXPECT_EQ(copy.Structure().IV, b.Structure().IV);
      Keys moved = a;
      // The move is made from a copy, since `b` is const and still needed for the comparison.
      Keys from = b;
      moved = std::move(from);
      EXPECT_EQ(moved.CipherKey(), b.CipherKey());
      EXPECT_EQ(moved.MacKey(), b.MacKey());
      EXPECT_EQ(moved.Iv(), b.Iv());
    }
  }
  // A moved-from object holds no keys.
  for (size_t i : {size_t{3}, size_t{15}}) {
    // Entry 3 is size 1 made the first way, 80 bytes kept in the object; entry 15 is size 5, 300
    // bytes on the heap. A move has to empty the source in both forms.
    Keys from = made[i];
    Keys to = std::move(from);
    EXPECT_EQ(to.Iv(), made[i].Iv());
    EXPECT_EQ(from.CipherKey(), "");  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(from.MacKey(), "");     // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(from.Iv(), "");         // NOLINT(bugprone-use-after-move)
  }
  // Of the 80 bytes, 32 are the cipher key and 32 the MAC key, which leaves 16 for the IV. They
  // start as zeros, and a derivation can then write its output straight into the object, as memset
  // does here.
  Keys derived = Keys::Derived(Keys::kDerivedSize, 32, 32, 3);
  EXPECT_EQ(derived.Iv(), std::string(16, '\0'));
  std::memset(derived.MutableBytes(), 'x', Keys::kDerivedSize);
  EXPECT_EQ(derived.CipherKey(), std::string(32, 'x'));
  EXPECT_EQ(derived.Iv(), std::string(16, 'x'));
}

TEST_F(RecordTest, PreKeyRecordForms) {
  auto pair = ecc::GenerateKeyPair();
  // The pair is passed by value, so `pair` stays usable for the comparison below and for the
  // signed record.
  auto pk = NewPreKey(5, pair, ser_->PreKeyRecord);
  J j = J::parse(pk->Serialize());
  EXPECT_EQ(j.begin().key(), "ID");
  EXPECT_EQ(j["ID"], 5);
  EXPECT_EQ(kit::Base64Decode(j["PublicKey"].get<std::string>()).value(), pair.PublicKey()->Serialize());
  auto back = ser_->PreKeyRecord->Deserialize(pk->Serialize()).value();
  EXPECT_EQ(back.ID, 5u);
  std::array<uint8_t, 64> sig{};
  sig[0] = 9;
  // The timestamp is larger than 2^32, so a field cut to 32 bits anywhere on the way would fail
  // the comparison below.
  auto spk = NewSignedPreKey(6, 1700000000123, pair, sig, ser_->SignedPreKeyRecord);
  // The length is given because the signature contains zero bytes; built from the pointer alone,
  // the string would end after the first byte, 9.
  EXPECT_EQ(spk->Structure().Signature, std::string(reinterpret_cast<const char*>(sig.data()), 64));
  auto sback = ser_->SignedPreKeyRecord->Deserialize(spk->Serialize()).value();
  EXPECT_EQ(sback.Timestamp, 1700000000123);
  EXPECT_EQ(ser_->SignedPreKeyRecord->Serialize(sback), spk->Serialize());
  // A store-built record without a serializer serializes to nothing.
  EXPECT_EQ(NewPreKey(1, pair)->Serialize(), "");
}

}  // namespace
}  // namespace signal_protocol::state::record
