#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "kit/format.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/session/test_device.h"

namespace signal_protocol::session {
namespace {

using testing::TestDevice;

std::shared_ptr<kit::RandomSource> Seeded(uint8_t seed) {
  // A deterministic source, so failures reproduce.
  class Counter : public kit::RandomSource {
   public:
    explicit Counter(uint8_t s) : state_(s) {}
    void Fill(std::span<uint8_t> out) override {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& b : out) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<uint8_t>(state_ >> 56);
      }
    }

   private:
    std::mutex m_;
    uint64_t state_;
  };
  return std::make_shared<Counter>(seed);
}

class LogCapture {
 public:
  LogCapture() {
    logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetSink(logger::FdSink(1)); }
  bool Contains(std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SessionTest : public ::testing::Test {
 protected:
  kit::Context ctx;
  LogCapture logs;
  TestDevice alice{"alice", 1, Seeded(1)};
  TestDevice bob{"bob", 2, Seeded(2)};

  // Sends one message and returns its wire bytes and type.
  std::pair<std::string, uint32_t> Send(TestDevice& from, TestDevice& to, std::string_view text) {
    auto m = from.CipherFor(to)->Encrypt(ctx, text);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return {(*m)->Serialize(), (*m)->Type()};
  }

  kit::Result<std::string> Receive(TestDevice& at, TestDevice& from, const std::pair<std::string, uint32_t>& wire) {
    auto cipher = at.CipherFor(from);
    if (wire.second == protocol::kPreKeyType) {
      auto m = TRY(protocol::NewPreKeySignalMessageFromBytes(wire.first, at.Serializer()->PreKeySignalMessage,
                                                             at.Serializer()->SignalMessage));
      return cipher->DecryptMessage(ctx, m);
    }
    auto m = TRY(protocol::NewSignalMessageFromBytes(wire.first, at.Serializer()->SignalMessage));
    return cipher->Decrypt(ctx, m);
  }

  void Start(std::optional<uint32_t> pre_key) {
    ASSERT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx, bob.Bundle(pre_key)));
  }

  // alice → bob (pre-key message) and bob → alice, so both sides ratcheted.
  void Handshake() {
    Start(2);
    auto first = Send(alice, bob, "hello");
    ASSERT_EQ(Receive(bob, alice, first).value(), "hello");
    auto reply = Send(bob, alice, "hi");
    ASSERT_EQ(reply.second, protocol::kWhisperType);
    ASSERT_EQ(Receive(alice, bob, reply).value(), "hi");
  }

  std::shared_ptr<state::record::Session> Record(TestDevice& at, TestDevice& peer) {
    return at.Store()->LoadSession(ctx, peer.Address()).value();
  }
};

TEST_F(SessionTest, ConversationWithOneTimePreKey) {
  Start(2);
  auto rec = Record(alice, bob);
  const auto& st = *rec->SessionState();
  EXPECT_EQ(st.Version(), 3);
  EXPECT_EQ(st.ReceiverChains().size(), 1u);
  EXPECT_EQ(st.SenderChainKey().Index(), 0u);
  EXPECT_TRUE(st.HasUnacknowledgedPreKeyMessage());
  EXPECT_EQ(st.PendingPreKeyItem()->preKeyID, optional::NewOptionalUint32(2));
  EXPECT_TRUE(rec->PreviousSessionStates().empty());

  auto m1 = Send(alice, bob, "one");
  auto m2 = Send(alice, bob, "two");
  EXPECT_EQ(m1.second, protocol::kPreKeyType);
  EXPECT_EQ(m2.second, protocol::kPreKeyType);
  EXPECT_TRUE(bob.Store()->ContainsPreKey(ctx, 2).value());
  EXPECT_EQ(Receive(bob, alice, m1).value(), "one");
  EXPECT_FALSE(bob.Store()->ContainsPreKey(ctx, 2).value());  // used, then removed
  EXPECT_EQ(Receive(bob, alice, m2).value(), "two");          // same session, nothing removed twice

  // The responder ratchets at once: previous counter 0, replies are plain.
  auto bob_rec = Record(bob, alice);
  EXPECT_EQ(bob_rec->SessionState()->PreviousCounter(), 0u);
  EXPECT_FALSE(bob_rec->SessionState()->HasUnacknowledgedPreKeyMessage());
  auto r1 = Send(bob, alice, "three");
  EXPECT_EQ(r1.second, protocol::kWhisperType);
  EXPECT_EQ(Receive(alice, bob, r1).value(), "three");
  // Acknowledged: alice now sends plain messages.
  auto m3 = Send(alice, bob, "four");
  EXPECT_EQ(m3.second, protocol::kWhisperType);
  EXPECT_EQ(Receive(bob, alice, m3).value(), "four");
  for (int i = 0; i < 5; i++) {
    auto a = Send(alice, bob, kit::Sprintf("a%d", i));
    auto b = Send(bob, alice, kit::Sprintf("b%d", i));
    EXPECT_EQ(Receive(bob, alice, a).value(), kit::Sprintf("a%d", i));
    EXPECT_EQ(Receive(alice, bob, b).value(), kit::Sprintf("b%d", i));
  }
}

TEST_F(SessionTest, ConversationWithoutOneTimePreKey) {
  Start(std::nullopt);
  std::string json = alice.Store()->SessionBytes(bob.Address());
  EXPECT_NE(json.find("\"PreKeyID\":{\"Value\":0,\"IsEmpty\":true}"), std::string::npos) << json;
  auto m = Send(alice, bob, "no one-time key");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob.Serializer()->PreKeySignalMessage,
                                                          bob.Serializer()->SignalMessage);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->PreKeyID().IsEmpty);
  EXPECT_EQ(Receive(bob, alice, m).value(), "no one-time key");
  for (uint32_t id = 1; id <= 3; id++) EXPECT_TRUE(bob.Store()->ContainsPreKey(ctx, id).value());
  auto r = Send(bob, alice, "back");
  EXPECT_EQ(Receive(alice, bob, r).value(), "back");
}

TEST_F(SessionTest, OutOfOrderAndDuplicate) {
  Handshake();
  auto m0 = Send(alice, bob, "m0");
  auto m1 = Send(alice, bob, "m1");
  auto m2 = Send(alice, bob, "m2");
  EXPECT_EQ(Receive(bob, alice, m0).value(), "m0");
  EXPECT_EQ(Receive(bob, alice, m2).value(), "m2");
  EXPECT_EQ(Receive(bob, alice, m1).value(), "m1");
  std::string before = bob.Store()->SessionBytes(alice.Address());
  auto again = Receive(bob, alice, m1);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(kit::Is(again.error(), ErrOldCounter));
  EXPECT_EQ(again.error().text(),
            "failed to get or create message keys: received message with old counter (index: 3, count: 1)");
  EXPECT_EQ(bob.Store()->SessionBytes(alice.Address()), before);
}

TEST_F(SessionTest, GapsOf2000And2001) {
  Handshake();
  std::vector<std::pair<std::string, uint32_t>> sent;
  for (int i = 0; i <= 2001; i++) sent.push_back(Send(alice, bob, kit::Sprintf("n%d", i)));
  const std::string start = bob.Store()->SessionBytes(alice.Address());

  // 2001 ahead of the chain: refused, nothing stored.
  auto far = Receive(bob, alice, sent[2001]);
  ASSERT_FALSE(far.ok());
  EXPECT_TRUE(kit::Is(far.error(), ErrNoValidSessions));
  EXPECT_TRUE(logs.Contains("message index is over 2000 messages into the future"));
  EXPECT_EQ(bob.Store()->SessionBytes(alice.Address()), start);

  // Exactly 2000 ahead: accepted, 2000 skipped keys kept.
  EXPECT_EQ(Receive(bob, alice, sent[2000]).value(), "n2000");
  auto rec = Record(bob, alice);
  size_t skipped = 0;
  for (const auto& c : rec->SessionState()->ReceiverChains()) skipped += c.MessageKeys().size();
  EXPECT_EQ(skipped, 2000u);
  EXPECT_EQ(Receive(bob, alice, sent[0]).value(), "n0");
  EXPECT_EQ(Receive(bob, alice, sent[1999]).value(), "n1999");
  EXPECT_EQ(Receive(bob, alice, sent[2001]).value(), "n2001");
}

TEST_F(SessionTest, ArchivedStateDecryptsAndIsPromoted) {
  Handshake();
  // Bob keeps writing in the first session while alice starts a second one.
  auto late = Send(bob, alice, "from the old session");
  ASSERT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx, bob.Bundle(3)));
  auto rec = Record(alice, bob);
  ASSERT_EQ(rec->PreviousSessionStates().size(), 1u);
  std::string old_base = rec->PreviousSessionStates()[0]->SenderBaseKey()->Serialize();
  std::string new_base = rec->SessionState()->SenderBaseKey()->Serialize();

  EXPECT_EQ(Receive(alice, bob, late).value(), "from the old session");
  EXPECT_TRUE(logs.Contains("[WARNING]"));
  rec = Record(alice, bob);
  ASSERT_EQ(rec->PreviousSessionStates().size(), 1u);
  EXPECT_EQ(rec->SessionState()->SenderBaseKey()->Serialize(), old_base);
  EXPECT_EQ(rec->PreviousSessionStates()[0]->SenderBaseKey()->Serialize(), new_base);
}

TEST_F(SessionTest, IdentityChange) {
  Handshake();
  bob.ChangeIdentity();
  const std::string before = alice.Store()->SessionBytes(bob.Address());
  kit::Error err = alice.BuilderFor(bob)->ProcessBundle(ctx, bob.Bundle(1));
  ASSERT_TRUE(err);
  kit::Error wrapped = kit::Errorf("failed to process bundle: %w", err);
  EXPECT_TRUE(kit::Is(wrapped, ErrUntrustedIdentity));
  EXPECT_EQ(err.text(), "untrusted identity");
  EXPECT_EQ(alice.Store()->SessionBytes(bob.Address()), before);

  // What the client does with automatic trust: forget, then build again.
  alice.Store()->ForgetIdentity(bob.Address());
  ASSERT_FALSE(alice.Store()->DeleteSession(ctx, bob.Address()));
  ASSERT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx, bob.Bundle(1)));
  auto m = Send(alice, bob, "after the change");
  EXPECT_EQ(Receive(bob, alice, m).value(), "after the change");

  // The other way round: alice changes identity; bob refuses her pre-key
  // message and keeps his record and his stored identity of her.
  alice.ChangeIdentity();
  alice.Store()->ForgetIdentity(bob.Address());
  ASSERT_FALSE(alice.BuilderFor(bob)->ProcessBundle(ctx, bob.Bundle(3)));
  const std::string bob_before = bob.Store()->SessionBytes(alice.Address());
  auto refused = Receive(bob, alice, Send(alice, bob, "new me"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrUntrustedIdentity));
  EXPECT_EQ(bob.Store()->SessionBytes(alice.Address()), bob_before);
  EXPECT_FALSE(bob.Store()->IsTrustedIdentity(ctx, alice.Address(), alice.Identity().PublicKey()).value());
}

TEST_F(SessionTest, FailedPreKeyMessageChangesNothing) {
  Start(2);
  auto m = Send(alice, bob, "tampered");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob.Serializer()->PreKeySignalMessage,
                                                          bob.Serializer()->SignalMessage)
                    .value();
  protocol::PreKeySignalMessageStructure s = parsed.Structure();
  s.Message->back() ^= 0x01;  // the inner message's last MAC byte
  std::string bytes = protocol::NewPreKeySignalMessageFromStruct(s, bob.Serializer()->PreKeySignalMessage,
                                                                 bob.Serializer()->SignalMessage)
                          .value()
                          .Serialize();
  auto refused = Receive(bob, alice, {bytes, m.second});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrNoValidSessions));
  EXPECT_EQ(bob.Store()->SessionBytes(alice.Address()), "");
  EXPECT_TRUE(bob.Store()->ContainsPreKey(ctx, 2).value());
  // The identity was not saved: another key for alice would still be trusted.
  identity::Key other = identity::NewKey(ecc::NewDjbECPublicKey(ecc::KeyBytes{9}));
  EXPECT_TRUE(bob.Store()->IsTrustedIdentity(ctx, alice.Address(), other).value());
  // The untouched message still decrypts.
  EXPECT_EQ(Receive(bob, alice, m).value(), "tampered");
  EXPECT_FALSE(bob.Store()->IsTrustedIdentity(ctx, alice.Address(), other).value());
}

TEST_F(SessionTest, FailedAttemptLeavesCachedRecordAlone) {
  TestDevice carol{"carol", 3, Seeded(3), /*cache_records=*/true};
  ASSERT_FALSE(alice.BuilderFor(carol)->ProcessBundle(ctx, carol.Bundle(1)));
  ASSERT_EQ(Receive(carol, alice, Send(alice, carol, "x")).value(), "x");
  ASSERT_EQ(Receive(alice, carol, Send(carol, alice, "y")).value(), "y");
  // A message that needs a ratchet step on carol's side, with a broken MAC.
  auto m = Send(alice, carol, "z");
  std::string bytes = m.first;
  bytes[bytes.size() - 1] ^= 0x01;
  auto cached = Record(carol, alice);
  const std::string before = cached->Serialize();
  const std::string stored = carol.Store()->SessionBytes(alice.Address());
  auto refused = Receive(carol, alice, {bytes, m.second});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrNoValidSessions));
  EXPECT_TRUE(logs.Contains("Unable to verify ciphertext mac: mismatching MAC in signal message"));
  EXPECT_EQ(Record(carol, alice).get(), cached.get());
  EXPECT_EQ(cached->Serialize(), before);
  EXPECT_EQ(carol.Store()->SessionBytes(alice.Address()), stored);
  EXPECT_EQ(Receive(carol, alice, m).value(), "z");
}

// A wire message with its last MAC byte flipped.
std::pair<std::string, uint32_t> Tampered(TestDevice& at, const std::pair<std::string, uint32_t>& wire) {
  if (wire.second != protocol::kPreKeyType)
    return {wire.first.substr(0, wire.first.size() - 1) + char(wire.first.back() ^ 1), wire.second};
  protocol::PreKeySignalMessageStructure s =
      protocol::NewPreKeySignalMessageFromBytes(wire.first, at.Serializer()->PreKeySignalMessage,
                                                at.Serializer()->SignalMessage)
          .value()
          .Structure();
  s.Message->back() ^= 0x01;
  return {protocol::NewPreKeySignalMessageFromStruct(s, at.Serializer()->PreKeySignalMessage,
                                                     at.Serializer()->SignalMessage)
              .value()
              .Serialize(),
          wire.second};
}

TEST_F(SessionTest, FailuresLeaveARecordWithArchivedStatesAsItWas) {
  // Carol's store hands out the objects it keeps, as the device's session
  // cache does. Her record of alice gets a current and three archived
  // states, one per pre-key message of a new session; of each older session
  // one message stays unread.
  TestDevice carol{"carol", 3, Seeded(3), /*cache_records=*/true};
  std::vector<std::pair<std::string, uint32_t>> late;
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(alice.BuilderFor(carol)->ProcessBundle(ctx, carol.Bundle(std::nullopt)));
    ASSERT_EQ(Receive(carol, alice, Send(alice, carol, "start")).value(), "start");
    if (i < 3) late.push_back(Send(alice, carol, kit::Sprintf("late %d", i)));
    // Read back from its bytes, so the record is no longer fresh and the
    // next session archives this one.
    carol.Store()->SetSessionBytes(alice.Address(), carol.Store()->SessionBytes(alice.Address()));
  }
  ASSERT_EQ(Record(carol, alice)->PreviousSessionStates().size(), 3u);
  ASSERT_EQ(Receive(alice, carol, Send(carol, alice, "reply")).value(), "reply");
  // m1 makes carol take a ratchet step; m4 comes before m2 and m3 and so
  // leaves their keys stored; m5 then follows on that chain, m6 after a gap.
  std::pair<std::string, uint32_t> m[7];
  for (int i = 1; i <= 6; i++) m[i] = Send(alice, carol, kit::Sprintf("m%d", i));
  ASSERT_EQ(Receive(carol, alice, m[1]).value(), "m1");
  ASSERT_EQ(Receive(carol, alice, m[4]).value(), "m4");
  // Carol answers, so alice's next message (r) makes carol take another
  // ratchet step.
  ASSERT_EQ(Receive(alice, carol, Send(carol, alice, "reply 2")).value(), "reply 2");
  auto r = Send(alice, carol, "r");

  const kit::Error store_failed = kit::NewError("disk full");
  struct Case {
    const char* name;
    std::function<kit::Error()> attempt;
    bool fail_store;
  };
  auto receive = [&](const std::pair<std::string, uint32_t>& wire) {
    return [&, wire] {
      auto r = Receive(carol, alice, wire);
      return r.ok() ? kit::Error() : r.error();
    };
  };
  const std::vector<Case> cases = {
      {"broken MAC, next on the chain", receive(Tampered(carol, m[5])), false},
      {"broken MAC, after a gap", receive(Tampered(carol, m[6])), false},
      {"broken MAC, keys stored for the message", receive(Tampered(carol, m[3])), false},
      {"broken MAC, a ratchet step", receive(Tampered(carol, r)), false},
      {"broken MAC, an archived session's pre-key message", receive(Tampered(carol, late[1])), false},
      {"store fails, next on the chain", receive(m[5]), true},
      {"store fails, after a gap", receive(m[6]), true},
      {"store fails, keys stored for the message", receive(m[3]), true},
      {"store fails, a ratchet step", receive(r), true},
      {"store fails, an archived state decrypts", receive(late[1]), true},
      {"store fails, encrypt",
       [&] {
         auto r = carol.CipherFor(alice)->Encrypt(ctx, "x");
         return r.ok() ? kit::Error() : r.error();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cached = Record(carol, alice);
    const std::string before = cached->Serialize();
    const std::string stored = carol.Store()->SessionBytes(alice.Address());
    ASSERT_EQ(before, stored);
    if (c.fail_store) carol.Store()->FailNextStore(store_failed);
    kit::Error err = c.attempt();
    ASSERT_TRUE(err);
    EXPECT_TRUE(kit::Is(err, c.fail_store ? store_failed : ErrNoValidSessions)) << err.text();
    EXPECT_EQ(Record(carol, alice).get(), cached.get());
    EXPECT_EQ(cached->Serialize(), before);
    EXPECT_EQ(carol.Store()->SessionBytes(alice.Address()), stored);
  }

  // Every untouched message still decrypts, and carol's next message is
  // the one she failed to store.
  EXPECT_EQ(Receive(carol, alice, m[5]).value(), "m5");
  EXPECT_EQ(Receive(carol, alice, m[3]).value(), "m3");
  EXPECT_EQ(Receive(carol, alice, r).value(), "r");
  EXPECT_EQ(Receive(carol, alice, m[6]).value(), "m6");
  EXPECT_EQ(Receive(carol, alice, m[2]).value(), "m2");
  EXPECT_EQ(Receive(carol, alice, late[1]).value(), "late 1");
  EXPECT_EQ(Record(carol, alice)->PreviousSessionStates().size(), 3u);
  EXPECT_EQ(Receive(carol, alice, late[0]).value(), "late 0");
  EXPECT_EQ(Receive(carol, alice, late[2]).value(), "late 2");
}

TEST_F(SessionTest, EdgeCaseErrors) {
  // No session stored: refused before loading.
  auto m = protocol::NewSignalMessage(3, 0, 0, std::string(32, 'k'), *alice.Identity().PublicKey().PublicKey(), "x",
                                      alice.Identity().PublicKey(), bob.Identity().PublicKey(),
                                      bob.Serializer()->SignalMessage)
               .value();
  auto none = bob.CipherFor(alice)->Decrypt(ctx, m);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no session found for user alice:1");
  EXPECT_TRUE(kit::Is(none.error(), ErrNoSessionForUser));

  // Encrypting without a session.
  auto uninit = bob.CipherFor(alice)->Encrypt(ctx, "x");
  ASSERT_FALSE(uninit.ok());
  EXPECT_TRUE(kit::Is(uninit.error(), ErrUninitializedSession));

  Handshake();
  // A message of another version than the state's.
  auto rec = Record(alice, bob);
  auto v2 = protocol::NewSignalMessage(2, 0, 0, std::string(32, 'k'), *rec->SessionState()->SenderRatchetKey(), "x",
                                       alice.Identity().PublicKey(), bob.Identity().PublicKey(),
                                       bob.Serializer()->SignalMessage)
                .value();
  auto wrong = bob.CipherFor(alice)->Decrypt(ctx, v2);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(kit::Is(wrong.error(), ErrNoValidSessions));
  EXPECT_EQ(wrong.error().text(), "no valid sessions");
  EXPECT_TRUE(logs.Contains("Unable to decrypt message with state: wrong message version"));

  // A bundle without signed pre-key, and one with a bad signature.
  auto b = bob.Bundle(1);
  auto no_spk = keys::prekey::NewBundle(b.RegistrationID(), 2, b.PreKeyID(), b.PreKey(), 1, nullptr,
                                        b.SignedPreKeySignature(), b.IdentityKey());
  EXPECT_EQ(alice.BuilderFor(bob)->ProcessBundle(ctx, no_spk), ErrNoSignedPreKeyFound);
  auto sig = b.SignedPreKeySignature();
  sig[0] ^= 1;
  auto bad_sig = keys::prekey::NewBundle(b.RegistrationID(), 2, b.PreKeyID(), b.PreKey(), 1, b.SignedPreKey(), sig,
                                         b.IdentityKey());
  kit::Error bad = alice.BuilderFor(bob)->ProcessBundle(ctx, bad_sig);
  EXPECT_EQ(bad.text(), "invalid signature on device key");
  EXPECT_TRUE(kit::Is(bad, ErrInvalidSignatureOnDeviceKey));
}

TEST_F(SessionTest, MissingPreKeysNamedByMessage) {
  Start(2);
  auto m = Send(alice, bob, "x");
  ASSERT_FALSE(bob.Store()->RemovePreKey(ctx, 2));
  auto missing = Receive(bob, alice, m);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "prekey store didn't return one-time key with ID 2");
  EXPECT_TRUE(kit::Is(missing.error(), ErrPreKeyNotReturned));
  ASSERT_FALSE(bob.Store()->RemoveSignedPreKey(ctx, 1));
  auto no_spk = Receive(bob, alice, m);
  ASSERT_FALSE(no_spk.ok());
  EXPECT_EQ(no_spk.error().text(), "no signed prekey found in bundle with ID 1");
  EXPECT_TRUE(kit::Is(no_spk.error(), ErrNoSignedPreKeyFound));
}

TEST_F(SessionTest, ProcessTwiceAndMaxPreKeyID) {
  bob.AddPreKey(16777215);
  Start(16777215);
  auto m = Send(alice, bob, "x");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob.Serializer()->PreKeySignalMessage,
                                                          bob.Serializer()->SignalMessage)
                    .value();
  auto record = state::record::NewSession(bob.Serializer()->Session, bob.Serializer()->State);
  auto builder = bob.BuilderFor(alice);
  auto first = builder->Process(ctx, *record, parsed);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->IsEmpty);  // 0xFFFFFF names no key to remove
  std::string after_first = record->Serialize();
  auto second = builder->Process(ctx, *record, parsed);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->IsEmpty);
  EXPECT_EQ(record->Serialize(), after_first);
}

// Every random byte of both devices is recorded; replaying them gives the
// same messages byte for byte.
TEST(SessionReplay, ConversationReplaysByteForByte) {
  kit::Context ctx;
  auto run = [&](std::shared_ptr<kit::RandomSource> ra, std::shared_ptr<kit::RandomSource> rb) {
    TestDevice a{"a", 1, ra}, b{"b", 1, rb};
    std::vector<std::string> wire;
    EXPECT_FALSE(a.BuilderFor(b)->ProcessBundle(ctx, b.Bundle(1)));
    auto send = [&](TestDevice& from, TestDevice& to, const std::string& text) {
      auto m = from.CipherFor(to)->Encrypt(ctx, text).value();
      wire.push_back(m->Serialize());
      if (m->Type() == protocol::kPreKeyType) {
        auto p = protocol::NewPreKeySignalMessageFromBytes(wire.back(), to.Serializer()->PreKeySignalMessage,
                                                           to.Serializer()->SignalMessage)
                     .value();
        EXPECT_EQ(to.CipherFor(from)->DecryptMessage(ctx, p).value(), text);
      } else {
        auto p = protocol::NewSignalMessageFromBytes(wire.back(), to.Serializer()->SignalMessage).value();
        EXPECT_EQ(to.CipherFor(from)->Decrypt(ctx, p).value(), text);
      }
    };
    send(a, b, "1");
    send(b, a, "2");
    send(a, b, "3");
    send(a, b, "4");
    send(b, a, "5");
    protocol::SenderKeyName group = protocol::NewSenderKeyName("g", a.Address());
    auto dist = a.GroupBuilder()->Create(ctx, group).value();
    wire.push_back(dist.Serialize());
    wire.push_back(a.GroupCipherFor(group)->Encrypt(ctx, "group").value()->SignedSerialize());
    wire.push_back(a.Store()->SessionBytes(b.Address()));
    return wire;
  };
  auto rec_a = std::make_shared<kit::RecordingRandom>(kit::SecureRandom());
  auto rec_b = std::make_shared<kit::RecordingRandom>(kit::SecureRandom());
  auto first = run(rec_a, rec_b);
  auto replay_a = std::make_shared<kit::ReplayRandom>(rec_a->Recorded());
  auto replay_b = std::make_shared<kit::ReplayRandom>(rec_b->Recorded());
  auto second = run(replay_a, replay_b);
  EXPECT_EQ(first, second);
  EXPECT_EQ(replay_a->Remaining(), 0u);
  EXPECT_EQ(replay_b->Remaining(), 0u);
}

}  // namespace
}  // namespace signal_protocol::session
