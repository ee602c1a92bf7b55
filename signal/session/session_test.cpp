#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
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
  kit::Context ctx_;
  LogCapture logs_;
  TestDevice alice_{"alice", 1, Seeded(1)};
  TestDevice bob_{"bob", 2, Seeded(2)};

  // Sends one message and returns its wire bytes and type.
  std::pair<std::string, uint32_t> Send(TestDevice& from, TestDevice& to, std::string_view text) {
    auto m = from.CipherFor(to)->Encrypt(ctx_, text);
    if (!m.ok()) {
      ADD_FAILURE() << m.error().text();
      return {};
    }
    return {(*m)->Serialize(), (*m)->Type()};
  }

  kit::Result<std::string> Receive(TestDevice& at, TestDevice& from, const std::pair<std::string, uint32_t>& wire) {
    auto cipher = at.CipherFor(from);
    if (wire.second == protocol::kPreKeyType) {
      auto m = TRY(protocol::NewPreKeySignalMessageFromBytes(wire.first, at.Serializer()->PreKeySignalMessage,
                                                             at.Serializer()->SignalMessage));
      return cipher->DecryptMessage(ctx_, m);
    }
    auto m = TRY(protocol::NewSignalMessageFromBytes(wire.first, at.Serializer()->SignalMessage));
    return cipher->Decrypt(ctx_, m);
  }

  void Start(std::optional<uint32_t> pre_key) {
    ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(pre_key)));
  }

  // alice → bob (pre-key message) and bob → alice, so both sides ratcheted.
  void Handshake() {
    Start(2);
    auto first = Send(alice_, bob_, "hello");
    ASSERT_EQ(Receive(bob_, alice_, first).value(), "hello");
    auto reply = Send(bob_, alice_, "hi");
    ASSERT_EQ(reply.second, protocol::kWhisperType);
    ASSERT_EQ(Receive(alice_, bob_, reply).value(), "hi");
  }

  std::shared_ptr<state::record::Session> Record(TestDevice& at, TestDevice& peer) {
    return at.Store()->LoadSession(ctx_, peer.Address()).value();
  }
};

TEST_F(SessionTest, ConversationWithOneTimePreKey) {
  Start(2);
  auto rec = Record(alice_, bob_);
  const auto& st = *rec->SessionState();
  EXPECT_EQ(st.Version(), 3);
  EXPECT_EQ(st.ReceiverChains().size(), 1u);
  EXPECT_EQ(st.SenderChainKey().Index(), 0u);
  EXPECT_TRUE(st.HasUnacknowledgedPreKeyMessage());
  EXPECT_EQ(st.PendingPreKeyItem()->preKeyID, optional::NewOptionalUint32(2));
  EXPECT_TRUE(rec->PreviousSessionStates().empty());

  auto m1 = Send(alice_, bob_, "one");
  auto m2 = Send(alice_, bob_, "two");
  EXPECT_EQ(m1.second, protocol::kPreKeyType);
  EXPECT_EQ(m2.second, protocol::kPreKeyType);
  EXPECT_TRUE(bob_.Store()->ContainsPreKey(ctx_, 2).value());
  EXPECT_EQ(Receive(bob_, alice_, m1).value(), "one");
  EXPECT_FALSE(bob_.Store()->ContainsPreKey(ctx_, 2).value());  // used, then removed
  EXPECT_EQ(Receive(bob_, alice_, m2).value(), "two");          // same session, nothing removed twice

  // The responder ratchets at once: previous counter 0, replies are plain.
  auto bob_rec = Record(bob_, alice_);
  EXPECT_EQ(bob_rec->SessionState()->PreviousCounter(), 0u);
  EXPECT_FALSE(bob_rec->SessionState()->HasUnacknowledgedPreKeyMessage());
  auto r1 = Send(bob_, alice_, "three");
  EXPECT_EQ(r1.second, protocol::kWhisperType);
  EXPECT_EQ(Receive(alice_, bob_, r1).value(), "three");
  // Acknowledged: alice now sends plain messages.
  auto m3 = Send(alice_, bob_, "four");
  EXPECT_EQ(m3.second, protocol::kWhisperType);
  EXPECT_EQ(Receive(bob_, alice_, m3).value(), "four");
  for (int i = 0; i < 5; i++) {
    auto a = Send(alice_, bob_, kit::Sprintf("a%d", i));
    auto b = Send(bob_, alice_, kit::Sprintf("b%d", i));
    EXPECT_EQ(Receive(bob_, alice_, a).value(), kit::Sprintf("a%d", i));
    EXPECT_EQ(Receive(alice_, bob_, b).value(), kit::Sprintf("b%d", i));
  }
}

TEST_F(SessionTest, ConversationWithoutOneTimePreKey) {
  Start(std::nullopt);
  std::string json = alice_.Store()->SessionBytes(bob_.Address());
  EXPECT_NE(json.find("\"PreKeyID\":{\"Value\":0,\"IsEmpty\":true}"), std::string::npos) << json;
  auto m = Send(alice_, bob_, "no one-time key");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob_.Serializer()->PreKeySignalMessage,
                                                          bob_.Serializer()->SignalMessage);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->PreKeyID().IsEmpty);
  EXPECT_EQ(Receive(bob_, alice_, m).value(), "no one-time key");
  for (uint32_t id = 1; id <= 3; id++) EXPECT_TRUE(bob_.Store()->ContainsPreKey(ctx_, id).value());
  auto r = Send(bob_, alice_, "back");
  EXPECT_EQ(Receive(alice_, bob_, r).value(), "back");
}

TEST_F(SessionTest, OutOfOrderAndDuplicate) {
  Handshake();
  auto m0 = Send(alice_, bob_, "m0");
  auto m1 = Send(alice_, bob_, "m1");
  auto m2 = Send(alice_, bob_, "m2");
  EXPECT_EQ(Receive(bob_, alice_, m0).value(), "m0");
  EXPECT_EQ(Receive(bob_, alice_, m2).value(), "m2");
  EXPECT_EQ(Receive(bob_, alice_, m1).value(), "m1");
  std::string before = bob_.Store()->SessionBytes(alice_.Address());
  auto again = Receive(bob_, alice_, m1);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(kit::Is(again.error(), ErrOldCounter));
  EXPECT_EQ(again.error().text(),
            "failed to get or create message keys: received message with old counter (index: 3, count: 1)");
  EXPECT_EQ(bob_.Store()->SessionBytes(alice_.Address()), before);
}

TEST_F(SessionTest, GapsOf2000And2001) {
  Handshake();
  std::vector<std::pair<std::string, uint32_t>> sent;
  for (int i = 0; i <= 2001; i++) sent.push_back(Send(alice_, bob_, kit::Sprintf("n%d", i)));
  const std::string start = bob_.Store()->SessionBytes(alice_.Address());

  // 2001 ahead of the chain: refused, nothing stored.
  auto far = Receive(bob_, alice_, sent[2001]);
  ASSERT_FALSE(far.ok());
  EXPECT_TRUE(kit::Is(far.error(), ErrNoValidSessions));
  EXPECT_TRUE(logs_.Contains("message index is over 2000 messages into the future"));
  EXPECT_EQ(bob_.Store()->SessionBytes(alice_.Address()), start);

  // Exactly 2000 ahead: accepted, 2000 skipped keys kept.
  EXPECT_EQ(Receive(bob_, alice_, sent[2000]).value(), "n2000");
  auto rec = Record(bob_, alice_);
  size_t skipped = 0;
  for (const auto& c : rec->SessionState()->ReceiverChains()) skipped += c.MessageKeys().size();
  EXPECT_EQ(skipped, 2000u);
  EXPECT_EQ(Receive(bob_, alice_, sent[0]).value(), "n0");
  EXPECT_EQ(Receive(bob_, alice_, sent[1999]).value(), "n1999");
  EXPECT_EQ(Receive(bob_, alice_, sent[2001]).value(), "n2001");
}

TEST_F(SessionTest, ArchivedStateDecryptsAndIsPromoted) {
  Handshake();
  // Bob keeps writing in the first session while alice starts a second one.
  auto late = Send(bob_, alice_, "from the old session");
  ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(3)));
  auto rec = Record(alice_, bob_);
  ASSERT_EQ(rec->PreviousSessionStates().size(), 1u);
  std::string old_base = rec->PreviousSessionStates()[0]->SenderBaseKey()->Serialize();
  std::string new_base = rec->SessionState()->SenderBaseKey()->Serialize();

  EXPECT_EQ(Receive(alice_, bob_, late).value(), "from the old session");
  EXPECT_TRUE(logs_.Contains("[WARNING]"));
  rec = Record(alice_, bob_);
  ASSERT_EQ(rec->PreviousSessionStates().size(), 1u);
  EXPECT_EQ(rec->SessionState()->SenderBaseKey()->Serialize(), old_base);
  EXPECT_EQ(rec->PreviousSessionStates()[0]->SenderBaseKey()->Serialize(), new_base);
}

TEST_F(SessionTest, IdentityChange) {
  Handshake();
  bob_.ChangeIdentity();
  const std::string before = alice_.Store()->SessionBytes(bob_.Address());
  kit::Error err = alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(1));
  ASSERT_TRUE(err);
  kit::Error wrapped = kit::Errorf("failed to process bundle: %w", err);
  EXPECT_TRUE(kit::Is(wrapped, ErrUntrustedIdentity));
  EXPECT_EQ(err.text(), "untrusted identity");
  EXPECT_EQ(alice_.Store()->SessionBytes(bob_.Address()), before);

  // What the client does with automatic trust: forget, then build again.
  alice_.Store()->ForgetIdentity(bob_.Address());
  ASSERT_FALSE(alice_.Store()->DeleteSession(ctx_, bob_.Address()));
  ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(1)));
  auto m = Send(alice_, bob_, "after the change");
  EXPECT_EQ(Receive(bob_, alice_, m).value(), "after the change");

  // The other way round: alice changes identity; bob refuses her pre-key
  // message and keeps his record and his stored identity of her.
  alice_.ChangeIdentity();
  alice_.Store()->ForgetIdentity(bob_.Address());
  ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(3)));
  const std::string bob_before = bob_.Store()->SessionBytes(alice_.Address());
  auto refused = Receive(bob_, alice_, Send(alice_, bob_, "new me"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrUntrustedIdentity));
  EXPECT_EQ(bob_.Store()->SessionBytes(alice_.Address()), bob_before);
  EXPECT_FALSE(bob_.Store()->IsTrustedIdentity(ctx_, alice_.Address(), alice_.Identity().PublicKey()).value());
}

TEST_F(SessionTest, FailedPreKeyMessageChangesNothing) {
  Start(2);
  auto m = Send(alice_, bob_, "tampered");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob_.Serializer()->PreKeySignalMessage,
                                                          bob_.Serializer()->SignalMessage)
                    .value();
  protocol::PreKeySignalMessageStructure s = parsed.Structure();
  s.Message->back() ^= 0x01;  // the inner message's last MAC byte
  std::string bytes = protocol::NewPreKeySignalMessageFromStruct(s, bob_.Serializer()->PreKeySignalMessage,
                                                                 bob_.Serializer()->SignalMessage)
                          .value()
                          .Serialize();
  auto refused = Receive(bob_, alice_, {bytes, m.second});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrNoValidSessions));
  EXPECT_EQ(bob_.Store()->SessionBytes(alice_.Address()), "");
  EXPECT_TRUE(bob_.Store()->ContainsPreKey(ctx_, 2).value());
  // The identity was not saved: another key for alice would still be trusted.
  identity::Key other = identity::NewKey(ecc::NewDjbECPublicKey(ecc::KeyBytes{9}));
  EXPECT_TRUE(bob_.Store()->IsTrustedIdentity(ctx_, alice_.Address(), other).value());
  // The untouched message still decrypts.
  EXPECT_EQ(Receive(bob_, alice_, m).value(), "tampered");
  EXPECT_FALSE(bob_.Store()->IsTrustedIdentity(ctx_, alice_.Address(), other).value());
}

TEST_F(SessionTest, FailedAttemptLeavesCachedRecordAlone) {
  TestDevice carol{"carol", 3, Seeded(3), /*cache_records=*/true};
  ASSERT_FALSE(alice_.BuilderFor(carol)->ProcessBundle(ctx_, carol.Bundle(1)));
  ASSERT_EQ(Receive(carol, alice_, Send(alice_, carol, "x")).value(), "x");
  ASSERT_EQ(Receive(alice_, carol, Send(carol, alice_, "y")).value(), "y");
  // A message that needs a ratchet step on carol's side, with a broken MAC.
  auto m = Send(alice_, carol, "z");
  std::string bytes = m.first;
  bytes[bytes.size() - 1] ^= 0x01;
  auto cached = Record(carol, alice_);
  const std::string before = cached->Serialize();
  const std::string stored = carol.Store()->SessionBytes(alice_.Address());
  auto refused = Receive(carol, alice_, {bytes, m.second});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), ErrNoValidSessions));
  EXPECT_TRUE(logs_.Contains("Unable to verify ciphertext mac: mismatching MAC in signal message"));
  EXPECT_EQ(Record(carol, alice_).get(), cached.get());
  EXPECT_EQ(cached->Serialize(), before);
  EXPECT_EQ(carol.Store()->SessionBytes(alice_.Address()), stored);
  EXPECT_EQ(Receive(carol, alice_, m).value(), "z");
}

TEST_F(SessionTest, ReceivedMessageIsStoredAndUsedUpInACachingStore) {
  // The store hands out the record it keeps: after a receive that record is
  // what was stored, and the message's keys are gone from it.
  TestDevice carol{"carol", 3, Seeded(3), /*cache_records=*/true};
  ASSERT_FALSE(alice_.BuilderFor(carol)->ProcessBundle(ctx_, carol.Bundle(1)));
  auto receive_once = [&](const std::pair<std::string, uint32_t>& wire, std::string_view text) {
    EXPECT_EQ(Receive(carol, alice_, wire).value(), text);
    EXPECT_EQ(Record(carol, alice_)->Serialize(), carol.Store()->SessionBytes(alice_.Address()));
    EXPECT_FALSE(Receive(carol, alice_, wire).ok());
  };
  auto pre_key = Send(alice_, carol, "first");
  ASSERT_EQ(pre_key.second, protocol::kPreKeyType);
  {
    SCOPED_TRACE("pre-key message");
    receive_once(pre_key, "first");
  }
  ASSERT_EQ(Receive(alice_, carol, Send(carol, alice_, "ack")).value(), "ack");
  auto plain = Send(alice_, carol, "second");
  ASSERT_EQ(plain.second, protocol::kWhisperType);
  {
    SCOPED_TRACE("plain message");
    receive_once(plain, "second");
  }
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

// One scripted conversation with seeded randomness: the pre-key message that
// starts it, messages in order and out of order (keys stored for a gap and
// used up later), ratchet steps both ways, broken MACs refused, and an
// archived state that decrypts, once after a ratchet step and once past a
// gap, and is promoted. Each step's wire message and the two records stored
// after it are hashed, and the table holds the digests this code has always
// made, step by step: the session cipher's inner workings may change, its
// output does not, and a mismatch names the first step that differs. The
// digests also pin how many random bytes each step draws, so drawing a key
// pair earlier or later changes them although no format changed.
TEST_F(SessionTest, ConversationBytesAreTheOnesAlwaysMade) {
  using Wire = std::pair<std::string, uint32_t>;
  // Each step's name, and the first 8 bytes of the SHA-256 of its bytes, in hex.
  std::vector<std::pair<std::string, std::string>> steps;
  auto step = [&](std::string name, std::string_view wire) {
    const std::string at_alice = alice_.Store()->SessionBytes(bob_.Address());
    const std::string at_bob = bob_.Store()->SessionBytes(alice_.Address());
    std::string all;
    for (std::string_view bytes : {wire, std::string_view(at_alice), std::string_view(at_bob)}) {
      all += std::to_string(bytes.size());
      all += ':';
      all += bytes;
    }
    const kit::crypto::Sha256Digest digest = kit::crypto::Sha256({all});
    steps.emplace_back(std::move(name),
                       kit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8)));
  };
  auto who = [&](const TestDevice& d) { return &d == &alice_ ? "alice" : "bob"; };
  auto send = [&](TestDevice& from, TestDevice& to, std::string_view text) -> Wire {
    const std::string name = kit::Sprintf("%s sends %s", who(from), text);
    auto m = from.CipherFor(to)->Encrypt(ctx_, text);
    if (!m.ok()) {
      ADD_FAILURE() << name << ": " << m.error().text();
      step(name, "");
      return {};
    }
    Wire wire{(*m)->Serialize(), (*m)->Type()};
    step(name, std::to_string(wire.second) + ':' + wire.first);
    return wire;
  };
  auto receive = [&](TestDevice& at, TestDevice& from, const Wire& wire, std::string_view text) {
    const std::string name = kit::Sprintf("%s receives %s", who(at), text);
    auto r = Receive(at, from, wire);
    if (r.ok()) {
      EXPECT_EQ(*r, text) << name;
    } else {
      ADD_FAILURE() << name << ": " << r.error().text();
    }
    step(name, "");
  };
  auto refuse = [&](TestDevice& at, TestDevice& from, const Wire& wire, std::string_view text) {
    const std::string name = kit::Sprintf("%s refuses %s with a broken MAC", who(at), text);
    EXPECT_FALSE(Receive(at, from, Tampered(at, wire)).ok()) << name;
    step(name, "");
  };

  Start(2);
  step("alice processes bob's bundle", "");
  auto hello = send(alice_, bob_, "hello");
  EXPECT_EQ(hello.second, protocol::kPreKeyType);
  refuse(bob_, alice_, hello, "hello");
  receive(bob_, alice_, hello, "hello");
  auto hi = send(bob_, alice_, "hi");
  receive(alice_, bob_, hi, "hi");
  std::vector<Wire> a;
  for (int i = 0; i < 5; i++) a.push_back(send(alice_, bob_, "a" + std::to_string(i)));
  EXPECT_EQ(a[0].second, protocol::kWhisperType);
  receive(bob_, alice_, a[0], "a0");
  refuse(bob_, alice_, a[3], "a3");
  receive(bob_, alice_, a[3], "a3");  // a gap: the keys of a1 and a2 stored
  receive(bob_, alice_, a[1], "a1");  // stored keys used up
  auto b0 = send(bob_, alice_, "b0");
  auto b1 = send(bob_, alice_, "b1");
  refuse(alice_, bob_, b1, "b1");
  receive(alice_, bob_, b1, "b1");  // a ratchet step, past b0
  receive(bob_, alice_, a[4], "a4");
  auto a5 = send(alice_, bob_, "a5");
  receive(bob_, alice_, a5, "a5");  // bob's ratchet step
  receive(alice_, bob_, b0, "b0");
  receive(bob_, alice_, a[2], "a2");

  // Bob writes in the first session while alice starts a second one. Alice
  // tries her current state first, then the archived ones.
  auto late = send(bob_, alice_, "late");
  ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(3)));
  step("alice processes bob's second bundle", "");
  refuse(alice_, bob_, late, "late");
  receive(alice_, bob_, late, "late");  // the archived state's ratchet step; it is promoted
  auto c = send(alice_, bob_, "c");
  receive(bob_, alice_, c, "c");

  // Again, with alice past the start of bob's new chain before a third session.
  std::vector<Wire> later;
  for (int i = 0; i < 3; i++) later.push_back(send(bob_, alice_, "late" + std::to_string(i)));
  receive(alice_, bob_, later[0], "late0");
  ASSERT_FALSE(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bob_.Bundle(1)));
  step("alice processes bob's third bundle", "");
  refuse(alice_, bob_, later[2], "late2");
  receive(alice_, bob_, later[2], "late2");  // the archived state past a gap; it is promoted
  receive(alice_, bob_, later[1], "late1");  // the promoted state's stored keys

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alice processes bob's bundle", "127037cc40df94f7"},
      {"alice sends hello", "2bde250cf2574c7a"},
      {"bob refuses hello with a broken MAC", "42678fe8d8016bce"},
      {"bob receives hello", "3be3772e01aa8637"},
      {"bob sends hi", "a6e348042c301a76"},
      {"alice receives hi", "37893a59496cd655"},
      {"alice sends a0", "6251b9faf519c323"},
      {"alice sends a1", "642741dc22940e1d"},
      {"alice sends a2", "497a017b768cbd13"},
      {"alice sends a3", "8ec1a1f225b723c3"},
      {"alice sends a4", "47b94babb083a323"},
      {"bob receives a0", "62ee620c85c3b104"},
      {"bob refuses a3 with a broken MAC", "62ee620c85c3b104"},
      {"bob receives a3", "ed62a2fdccf6c057"},
      {"bob receives a1", "539f3d8163de0b9f"},
      {"bob sends b0", "4450d191745fcf50"},
      {"bob sends b1", "212d68b4e7e40657"},
      {"alice refuses b1 with a broken MAC", "36800245271b1dae"},
      {"alice receives b1", "4383c6372730b6e5"},
      {"bob receives a4", "f7cc47f974ce0b09"},
      {"alice sends a5", "f0daa812388c2e05"},
      {"bob receives a5", "122280d1fc6bce6b"},
      {"alice receives b0", "40bea858e114591e"},
      {"bob receives a2", "4856f1ab0b02d7c9"},
      {"bob sends late", "6d029d2d0bb31e06"},
      {"alice processes bob's second bundle", "3c861c44745cd751"},
      {"alice refuses late with a broken MAC", "3c861c44745cd751"},
      {"alice receives late", "a443bdaa05fb7c7a"},
      {"alice sends c", "de86378324f49735"},
      {"bob receives c", "7425f121c37ce538"},
      {"bob sends late0", "dbcde9c19840bce2"},
      {"bob sends late1", "fc8eed4efcc07ef3"},
      {"bob sends late2", "3826d308fa93be23"},
      {"alice receives late0", "f0084e63a4ab69b7"},
      {"alice processes bob's third bundle", "8d3ff8b8e0118897"},
      {"alice refuses late2 with a broken MAC", "8d3ff8b8e0118897"},
      {"alice receives late2", "b39d5af939052186"},
      {"alice receives late1", "5eae7f144ae380ef"},
  };
  std::string table;
  for (const auto& [name, digest] : steps) table += kit::Sprintf("      {\"%s\", \"%s\"},\n", name, digest);
  ASSERT_EQ(steps.size(), expected.size()) << "the steps and their digests now:\n" << table;
  for (size_t i = 0; i < steps.size(); i++) {
    if (steps[i] == expected[i]) continue;
    ADD_FAILURE() << "the first step whose bytes differ: " << steps[i].first << " (" << steps[i].second << ", was "
                  << expected[i].second << " at " << expected[i].first << ")\nthe steps and their digests now:\n"
                  << table;
    break;
  }
}

TEST_F(SessionTest, FailuresLeaveARecordWithArchivedStatesAsItWas) {
  // Carol's store hands out the objects it keeps, as the device's session
  // cache does. Her record of alice gets a current and three archived
  // states, one per pre-key message of a new session; of each older session
  // one message stays unread. In one of them carol replied first, so its
  // late message is a plain one.
  TestDevice carol{"carol", 3, Seeded(3), /*cache_records=*/true};
  std::vector<std::pair<std::string, uint32_t>> late;
  std::pair<std::string, uint32_t> late_plain;
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(alice_.BuilderFor(carol)->ProcessBundle(ctx_, carol.Bundle(std::nullopt)));
    ASSERT_EQ(Receive(carol, alice_, Send(alice_, carol, "start")).value(), "start");
    if (i < 3) late.push_back(Send(alice_, carol, kit::Sprintf("late %d", i)));
    if (i == 2) {
      ASSERT_EQ(Receive(alice_, carol, Send(carol, alice_, "seen")).value(), "seen");
      late_plain = Send(alice_, carol, "late plain");
      ASSERT_EQ(late_plain.second, protocol::kWhisperType);
    }
    // Read back from its bytes, so the record is no longer fresh and the
    // next session archives this one.
    carol.Store()->SetSessionBytes(alice_.Address(), carol.Store()->SessionBytes(alice_.Address()));
  }
  ASSERT_EQ(Record(carol, alice_)->PreviousSessionStates().size(), 3u);
  ASSERT_EQ(Receive(alice_, carol, Send(carol, alice_, "reply")).value(), "reply");
  // m1 makes carol take a ratchet step; m4 comes before m2 and m3 and so
  // leaves their keys stored; m5 then follows on that chain, m6 after a gap.
  std::pair<std::string, uint32_t> m[7];
  for (int i = 1; i <= 6; i++) m[i] = Send(alice_, carol, kit::Sprintf("m%d", i));
  ASSERT_EQ(Receive(carol, alice_, m[1]).value(), "m1");
  ASSERT_EQ(Receive(carol, alice_, m[4]).value(), "m4");
  // Carol answers, so alice's next message (r) makes carol take another
  // ratchet step.
  ASSERT_EQ(Receive(alice_, carol, Send(carol, alice_, "reply 2")).value(), "reply 2");
  auto r = Send(alice_, carol, "r");

  const kit::Error store_failed = kit::NewError("disk full");
  // How the attempt fails: a broken MAC, a store that returns an error, or
  // one that throws (the exception goes through to the caller).
  enum Failure { kMac, kStoreFails, kStoreThrows };
  struct Case {
    const char* name;
    std::function<kit::Error()> attempt;
    Failure failure;
  };
  auto receive = [&](const std::pair<std::string, uint32_t>& wire) {
    return [&, wire] {
      auto r = Receive(carol, alice_, wire);
      return r.ok() ? kit::Error() : r.error();
    };
  };
  auto encrypt = [&] {
    auto r = carol.CipherFor(alice_)->Encrypt(ctx_, "x");
    return r.ok() ? kit::Error() : r.error();
  };
  const std::vector<Case> cases = {
      {"broken MAC, next on the chain", receive(Tampered(carol, m[5])), kMac},
      {"broken MAC, after a gap", receive(Tampered(carol, m[6])), kMac},
      {"broken MAC, keys stored for the message", receive(Tampered(carol, m[3])), kMac},
      {"broken MAC, a ratchet step", receive(Tampered(carol, r)), kMac},
      {"broken MAC, an archived session's pre-key message", receive(Tampered(carol, late[1])), kMac},
      {"store fails, next on the chain", receive(m[5]), kStoreFails},
      {"store fails, after a gap", receive(m[6]), kStoreFails},
      {"store fails, keys stored for the message", receive(m[3]), kStoreFails},
      {"store fails, a ratchet step", receive(r), kStoreFails},
      {"store fails, an archived state decrypts", receive(late[1]), kStoreFails},
      {"store fails, an archived state decrypts a plain message", receive(late_plain), kStoreFails},
      {"store fails, encrypt", encrypt, kStoreFails},
      {"store throws, next on the chain", receive(m[5]), kStoreThrows},
      {"store throws, after a gap", receive(m[6]), kStoreThrows},
      {"store throws, keys stored for the message", receive(m[3]), kStoreThrows},
      {"store throws, a ratchet step", receive(r), kStoreThrows},
      {"store throws, an archived state decrypts", receive(late[1]), kStoreThrows},
      {"store throws, an archived state decrypts a plain message", receive(late_plain), kStoreThrows},
      {"store throws, encrypt", encrypt, kStoreThrows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = carol.Store()->SessionBytes(alice_.Address());
    if (Record(carol, alice_)->Serialize() != stored) {
      // An earlier case left the cache changed: start this one from the
      // stored bytes, so it still reports on its own.
      ADD_FAILURE() << "the cached record differs from the stored bytes";
      carol.Store()->SetSessionBytes(alice_.Address(), stored);
    }
    auto cached = Record(carol, alice_);
    const std::string before = cached->Serialize();
    if (c.failure == kStoreThrows) {
      carol.Store()->ThrowOnNextStore("out of memory");
      EXPECT_THROW((void)c.attempt(), std::runtime_error);
    } else {
      if (c.failure == kStoreFails) carol.Store()->FailNextStore(store_failed);
      kit::Error err = c.attempt();
      EXPECT_TRUE(err);
      EXPECT_TRUE(kit::Is(err, c.failure == kStoreFails ? store_failed : ErrNoValidSessions)) << err.text();
    }
    EXPECT_EQ(Record(carol, alice_).get(), cached.get());
    EXPECT_EQ(cached->Serialize(), before);
    EXPECT_EQ(carol.Store()->SessionBytes(alice_.Address()), stored);
  }

  // Every untouched message still decrypts, and carol's next message is
  // the one she failed to store.
  EXPECT_EQ(Receive(carol, alice_, m[5]).value(), "m5");
  EXPECT_EQ(Receive(carol, alice_, m[3]).value(), "m3");
  EXPECT_EQ(Receive(carol, alice_, r).value(), "r");
  EXPECT_EQ(Receive(carol, alice_, m[6]).value(), "m6");
  EXPECT_EQ(Receive(carol, alice_, m[2]).value(), "m2");
  EXPECT_EQ(Receive(carol, alice_, late[1]).value(), "late 1");
  EXPECT_EQ(Record(carol, alice_)->PreviousSessionStates().size(), 3u);
  EXPECT_EQ(Receive(carol, alice_, late[0]).value(), "late 0");
  EXPECT_EQ(Receive(carol, alice_, late[2]).value(), "late 2");
  EXPECT_EQ(Receive(carol, alice_, late_plain).value(), "late plain");
}

// Each store call on the way of a message may fail, and so may wrapping
// the message for a session whose pre-key message is unacknowledged. Each
// failure comes back to the caller as that failure, and leaves the record
// as it was: nothing stored, the chain not stepped (also in the object a
// caching store hands out), so the same message goes out or decrypts once
// the store works again.
TEST_F(SessionTest, EveryStoreFailureReturnsItsErrorAndLeavesTheRecord) {
  using Call = state::store::MemoryStore::Call;
  for (bool cache_records : {false, true}) {
    SCOPED_TRACE(cache_records ? "caching store" : "store of bytes");
    TestDevice dave{"dave", 4, Seeded(4), cache_records};
    TestDevice erin{"erin", 5, Seeded(5)};
    // Dave's first message is acknowledged by none of erin's yet: each of
    // his messages is wrapped as a pre-key message, and erin's reply is one
    // he has still to decrypt.
    ASSERT_FALSE(dave.BuilderFor(erin)->ProcessBundle(ctx_, erin.Bundle(2)));
    ASSERT_EQ(Receive(erin, dave, Send(dave, erin, "hello")).value(), "hello");
    const auto reply = Send(erin, dave, "hi");
    ASSERT_EQ(reply.second, protocol::kWhisperType);

    const kit::Error disk = kit::NewError("disk gone");
    const std::string stored = dave.Store()->SessionBytes(erin.Address());

    auto encrypt = [&]() -> kit::Error {
      auto r = dave.CipherFor(erin)->Encrypt(ctx_, "x");
      return r.ok() ? kit::Error() : r.error();
    };
    auto decrypt = [&]() -> kit::Error {
      auto r = Receive(dave, erin, reply);
      return r.ok() ? kit::Error() : r.error();
    };
    struct Case {
      const char* name;
      // Whether the record handed out has lost its pending pre-key's base
      // key (only an object a caching store keeps can: a stored one would
      // not read back), so that wrapping a message for it fails.
      bool lose_base_key;
      std::function<void()> arm;
      std::function<kit::Error()> attempt;
      // The error's sentinel, or else its text.
      kit::Error sentinel;
      std::string text;
    };
    auto fail = [&](Call call) { return [&, call] { dave.Store()->FailNext(call, disk); }; };
    auto nil = [&] { dave.Store()->LoadNilNext(); };
    const std::vector<Case> cases = {
        {"encrypt, LoadSession fails", false, fail(Call::kLoadSession), encrypt, disk, ""},
        {"encrypt, LoadSession returns nil", false, nil, encrypt, {}, "LoadSession returned nil"},
        {"encrypt, IsTrustedIdentity fails", false, fail(Call::kIsTrustedIdentity), encrypt, disk, ""},
        {"encrypt, SaveIdentity fails", false, fail(Call::kSaveIdentity), encrypt, disk, ""},
        {"encrypt, the pre-key wrap fails", true, [] {}, encrypt, {}, "no key type byte at offset 0 of 0 bytes"},
        {"decrypt, ContainsSession fails", false, fail(Call::kContainsSession), decrypt, disk, ""},
        {"decrypt, LoadSession fails", false, fail(Call::kLoadSession), decrypt, disk, ""},
        {"decrypt, LoadSession returns nil", false, nil, decrypt, {}, "LoadSession returned nil"},
        {"decrypt, IsTrustedIdentity fails", false, fail(Call::kIsTrustedIdentity), decrypt, disk, ""},
        {"decrypt, SaveIdentity fails", false, fail(Call::kSaveIdentity), decrypt, disk, ""},
    };
    for (const Case& c : cases) {
      if (c.lose_base_key && !cache_records) continue;
      SCOPED_TRACE(c.name);
      // Each case starts from the stored record.
      dave.Store()->SetSessionBytes(erin.Address(), stored);
      auto cached = Record(dave, erin);
      if (c.lose_base_key) {
        state::record::State& st = *cached->SessionState();
        const state::record::PendingPreKey pending = *st.PendingPreKeyItem();
        st.SetUnacknowledgedPreKeyMessage(pending.preKeyID, pending.signedPreKeyID, nullptr);
      }
      const std::string cached_before = cached->Serialize();
      const size_t stores = dave.Store()->StoreCount();
      c.arm();
      kit::Error err = c.attempt();
      ASSERT_TRUE(err);
      if (c.sentinel) {
        EXPECT_TRUE(kit::Is(err, c.sentinel)) << err.text();
      } else {
        EXPECT_EQ(err.text(), c.text);
      }
      EXPECT_EQ(dave.Store()->StoreCount(), stores);
      EXPECT_EQ(dave.Store()->SessionBytes(erin.Address()), stored);
      EXPECT_EQ(cached->Serialize(), cached_before);
      if (cache_records) {
        EXPECT_EQ(Record(dave, erin).get(), cached.get());
      }
    }
    dave.Store()->SetSessionBytes(erin.Address(), stored);

    // Dave's next message is the one after "hello" on his chain, still
    // wrapped; erin's reply decrypts.
    EXPECT_EQ(Record(dave, erin)->SessionState()->SenderChainKey().Index(), 1u);
    const auto next = Send(dave, erin, "after");
    EXPECT_EQ(next.second, protocol::kPreKeyType);
    EXPECT_EQ(Receive(erin, dave, next).value(), "after");
    EXPECT_EQ(Receive(dave, erin, reply).value(), "hi");
  }
}

TEST_F(SessionTest, EdgeCaseErrors) {
  // No session stored: refused before loading.
  auto m = protocol::NewSignalMessage(3, 0, 0, std::string(32, 'k'), *alice_.Identity().PublicKey().PublicKey(), "x",
                                      alice_.Identity().PublicKey(), bob_.Identity().PublicKey(),
                                      bob_.Serializer()->SignalMessage)
               .value();
  auto none = bob_.CipherFor(alice_)->Decrypt(ctx_, m);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no session found for user alice:1");
  EXPECT_TRUE(kit::Is(none.error(), ErrNoSessionForUser));

  // Encrypting without a session.
  auto uninit = bob_.CipherFor(alice_)->Encrypt(ctx_, "x");
  ASSERT_FALSE(uninit.ok());
  EXPECT_TRUE(kit::Is(uninit.error(), ErrUninitializedSession));

  Handshake();
  // A message of another version than the state's.
  auto rec = Record(alice_, bob_);
  auto v2 = protocol::NewSignalMessage(2, 0, 0, std::string(32, 'k'), *rec->SessionState()->SenderRatchetKey(), "x",
                                       alice_.Identity().PublicKey(), bob_.Identity().PublicKey(),
                                       bob_.Serializer()->SignalMessage)
                .value();
  auto wrong = bob_.CipherFor(alice_)->Decrypt(ctx_, v2);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(kit::Is(wrong.error(), ErrNoValidSessions));
  EXPECT_EQ(wrong.error().text(), "no valid sessions");
  EXPECT_TRUE(logs_.Contains("Unable to decrypt message with state: wrong message version"));

  // A bundle without signed pre-key, and one with a bad signature.
  auto b = bob_.Bundle(1);
  auto no_spk = keys::prekey::NewBundle(b.RegistrationID(), 2, b.PreKeyID(), b.PreKey(), 1, nullptr,
                                        b.SignedPreKeySignature(), b.IdentityKey());
  EXPECT_EQ(alice_.BuilderFor(bob_)->ProcessBundle(ctx_, no_spk), ErrNoSignedPreKeyFound);
  auto sig = b.SignedPreKeySignature();
  sig[0] ^= 1;
  auto bad_sig = keys::prekey::NewBundle(b.RegistrationID(), 2, b.PreKeyID(), b.PreKey(), 1, b.SignedPreKey(), sig,
                                         b.IdentityKey());
  kit::Error bad = alice_.BuilderFor(bob_)->ProcessBundle(ctx_, bad_sig);
  EXPECT_EQ(bad.text(), "invalid signature on device key");
  EXPECT_TRUE(kit::Is(bad, ErrInvalidSignatureOnDeviceKey));
}

TEST_F(SessionTest, MissingPreKeysNamedByMessage) {
  Start(2);
  auto m = Send(alice_, bob_, "x");
  ASSERT_FALSE(bob_.Store()->RemovePreKey(ctx_, 2));
  auto missing = Receive(bob_, alice_, m);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "prekey store didn't return one-time key with ID 2");
  EXPECT_TRUE(kit::Is(missing.error(), ErrPreKeyNotReturned));
  ASSERT_FALSE(bob_.Store()->RemoveSignedPreKey(ctx_, 1));
  auto no_spk = Receive(bob_, alice_, m);
  ASSERT_FALSE(no_spk.ok());
  EXPECT_EQ(no_spk.error().text(), "no signed prekey found in bundle with ID 1");
  EXPECT_TRUE(kit::Is(no_spk.error(), ErrNoSignedPreKeyFound));
}

TEST_F(SessionTest, ProcessTwiceAndMaxPreKeyID) {
  bob_.AddPreKey(16777215);
  Start(16777215);
  auto m = Send(alice_, bob_, "x");
  auto parsed = protocol::NewPreKeySignalMessageFromBytes(m.first, bob_.Serializer()->PreKeySignalMessage,
                                                          bob_.Serializer()->SignalMessage)
                    .value();
  auto record = state::record::NewSession(bob_.Serializer()->Session, bob_.Serializer()->State);
  auto builder = bob_.BuilderFor(alice_);
  auto first = builder->Process(ctx_, *record, parsed);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->IsEmpty);  // 0xFFFFFF names no key to remove
  std::string after_first = record->Serialize();
  auto second = builder->Process(ctx_, *record, parsed);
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
