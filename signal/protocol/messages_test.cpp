#include <gtest/gtest.h>

#include "kit/crypto/crypto.h"
#include "kit/format.h"
#include "signal/ecc/keys.h"
#include "signal/errors.h"
#include "signal/kdf/kdf.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_address.h"
#include "signal/protocol/signal_message.h"
#include "signal/serialize/serializer.h"
#include "signal/serialize/schemas.h"
#include "serialize/WhisperTextProtocol.pb.h"

#include <google/protobuf/descriptor.h>

namespace signal_protocol::protocol {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<const serialize::Serializer> ser_ = serialize::NewProtoBufSerializer();
  kit::ReplayRandom rand_{std::string(32 * 8, '\x11')};
  ecc::ECKeyPair ratchet_ = ecc::GenerateKeyPair(rand_);
  identity::Key alice_ = identity::NewKey(ecc::GenerateKeyPair(rand_).PublicKey());
  identity::Key bob_ = identity::NewKey(ecc::NewDjbECPublicKey(ecc::KeyBytes{7}));
  std::string mac_key_ = std::string(32, 'm');

  SignalMessage Build(int version, uint32_t counter = 5, uint32_t prev = 4) {
    return NewSignalMessage(version, counter, prev, mac_key_, *ratchet_.PublicKey(), "ciphertext", alice_, bob_,
                            ser_->SignalMessage)
        .value();
  }
};

TEST_F(MessagesTest, SignalMessageRoundTripAndMac) {
  SignalMessage m = Build(3);
  std::string bytes = m.Serialize();
  EXPECT_EQ(bytes, ser_->SignalMessage->Serialize(m.Structure()));
  EXPECT_EQ(bytes[0], '\x33');
  auto parsed = NewSignalMessageFromBytes(bytes, ser_->SignalMessage);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->Counter(), 5u);
  EXPECT_EQ(parsed->PreviousCounter(), 4u);
  EXPECT_EQ(parsed->Body(), "ciphertext");
  EXPECT_EQ(parsed->SenderRatchetKey()->PublicKey(), ratchet_.PublicKey()->PublicKey());
  EXPECT_FALSE(parsed->VerifyMac(3, alice_, bob_, mac_key_));
  // Swapped identities fail: the MAC covers sender then receiver.
  EXPECT_TRUE(kit::Is(parsed->VerifyMac(3, bob_, alice_, mac_key_), ErrMismatchingMAC));
  // Any changed body byte fails.
  for (size_t i = 1; i < bytes.size() - 8; i++) {
    std::string bad = bytes;
    bad[i] ^= 0x01;
    auto p = NewSignalMessageFromBytes(bad, ser_->SignalMessage);
    if (!p.ok()) continue;  // some flips break the encoding itself
    EXPECT_TRUE(kit::Is(p->VerifyMac(3, alice_, bob_, mac_key_), ErrMismatchingMAC)) << i;
  }
}

TEST_F(MessagesTest, VersionTwoMacCoversNoIdentities) {
  SignalMessage m = Build(2);
  EXPECT_EQ(m.Serialize()[0], '\x23');
  auto parsed = NewSignalMessageFromBytes(m.Serialize(), ser_->SignalMessage).value();
  EXPECT_FALSE(parsed.VerifyMac(2, alice_, bob_, mac_key_));
  EXPECT_FALSE(parsed.VerifyMac(2, bob_, alice_, mac_key_));
}

TEST_F(MessagesTest, ZeroCountersAreWritten) {
  SignalMessage m = Build(3, 0, 0);
  std::string bytes = m.Serialize();
  textsecure::SignalMessage body;
  ASSERT_TRUE(body.ParseFromString(bytes.substr(1, bytes.size() - 9)));
  EXPECT_TRUE(body.has_counter());
  EXPECT_TRUE(body.has_previouscounter());
}

// The serializer writes a SignalMessage's fields itself: every combination
// of present, absent and empty byte fields, of counters around the varint
// boundaries, of lengths around them, of versions and MACs must give the
// bytes of the generated message (version byte, its encoding, the MAC), and
// read back as written.
TEST_F(MessagesTest, SignalMessageEncodingIsTheGeneratedMessages) {
  const std::optional<std::string> byte_fields[] = {std::nullopt,
                                                    std::string(),
                                                    std::string("\x05", 1),
                                                    std::string(33, 'r'),
                                                    std::string(127, 'a'),
                                                    std::string(128, 'b'),
                                                    std::string(16383, 'c'),
                                                    std::string(16384, '\0'),
                                                    std::string(70000, '\xff')};
  const uint32_t counters[] = {0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, 0xFFFFFFFFu};
  const std::string macs[] = {"", std::string(8, 'm'), std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)};
  for (size_t k = 0; k < std::size(byte_fields); k++) {
    for (size_t c = 0; c < std::size(byte_fields); c++) {
      for (size_t n = 0; n < std::size(counters); n++) {
        SignalMessageStructure s;
        s.RatchetKey = byte_fields[k];
        s.CipherText = byte_fields[c];
        s.Counter = counters[n];
        s.PreviousCounter = counters[(n + k + c) % std::size(counters)];
        s.Version = 2 + static_cast<int>((k + n) % 2);
        s.Mac = macs[(k + c + n) % std::size(macs)];

        textsecure::SignalMessage m;
        if (s.RatchetKey) m.set_ratchetkey(*s.RatchetKey);
        m.set_counter(s.Counter);
        m.set_previouscounter(s.PreviousCounter);
        if (s.CipherText) m.set_ciphertext(*s.CipherText);
        const std::string want = std::string(1, VersionByte(s.Version)) + m.SerializeAsString() + s.Mac;

        SCOPED_TRACE(kit::Sprintf("ratchet key %d, ciphertext %d, counter %d", k, c, n));
        EXPECT_EQ(ser_->SignalMessage->Serialize(s), want);
        // Into a buffer that held a longer and then a shorter encoding.
        for (const std::string& before : {std::string(200000, 'x'), std::string("y")}) {
          std::string out = before;
          ser_->SignalMessage->SerializeTo(s, out);
          EXPECT_EQ(out, want);
        }
        if (!s.Mac.empty()) {
          auto back = ser_->SignalMessage->Deserialize(want);
          ASSERT_TRUE(back.ok()) << back.error().text();
          EXPECT_EQ(back->RatchetKey.value_or("-"), s.RatchetKey.value_or("-"));
          EXPECT_EQ(back->CipherText.value_or("-"), s.CipherText.value_or("-"));
          EXPECT_EQ(back->Counter, s.Counter);
          EXPECT_EQ(back->PreviousCounter, s.PreviousCounter);
          EXPECT_EQ(back->Version, s.Version);
          EXPECT_EQ(back->Mac, s.Mac);
        }
      }
    }
  }
}

TEST_F(MessagesTest, VersionByteCases) {
  std::string bytes = Build(3).Serialize();
  struct {
    char first;
    const char* text;
    const kit::Error* sentinel;
  } cases[] = {
      {'\x3F', nullptr, nullptr},
      {'\x13', "too old message version 1 (normal message)", &ErrOldMessageVersion},
      {'\x03', "too old message version 0 (normal message)", &ErrOldMessageVersion},
      {'\x43', "unknown message version 4 (normal message)", &ErrUnknownMessageVersion},
      {'\xF3', "unknown message version 15 (normal message)", &ErrUnknownMessageVersion},
  };
  for (const auto& c : cases) {
    std::string b = bytes;
    b[0] = c.first;
    auto p = NewSignalMessageFromBytes(b, ser_->SignalMessage);
    if (c.text == nullptr) {
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->MessageVersion(), 3);
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.text);
    EXPECT_TRUE(kit::Is(p.error(), *c.sentinel));
  }
}

TEST_F(MessagesTest, ShortAndIncompleteSignalMessages) {
  auto nine = NewSignalMessageFromBytes(std::string("\x33") + std::string(8, 'm'), ser_->SignalMessage);
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().text(), "incomplete message (normal message)");
  EXPECT_TRUE(kit::Is(nine.error(), ErrIncompleteMessage));
  auto eight = NewSignalMessageFromBytes(std::string("\x33") + std::string(7, 'm'), ser_->SignalMessage);
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.error().text().rfind("Input too small: ", 0), 0u);
  EXPECT_FALSE(NewSignalMessageFromBytes("", ser_->SignalMessage).ok());
  // A key without the type byte is refused by the key decoder.
  SignalMessageStructure s;
  s.Version = 3;
  s.RatchetKey = std::string(33, '\x07');
  s.CipherText = "x";
  auto bad_key = NewSignalMessageFromStruct(s, ser_->SignalMessage);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_TRUE(kit::Is(bad_key.error(), ErrBadKeyType));
}

TEST_F(MessagesTest, OtherEncodingsOfTheSameFieldsFailTheMac) {
  // A sender whose body carries an extra field MACs that encoding; the check
  // covers a fresh encoding of the parsed fields, so it fails.
  std::string bytes = Build(3).Serialize();
  std::string body = bytes.substr(1, bytes.size() - 9) + std::string("\x28\x01", 2);
  std::string data = std::string("\x33") + body;
  ecc::KeyBytes mac = kdf::HmacSha256(mac_key_, {alice_.Serialize(), bob_.Serialize(), data});
  std::string wire = data + std::string(reinterpret_cast<const char*>(mac.data()), 8);
  auto p = NewSignalMessageFromBytes(wire, ser_->SignalMessage);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(kit::Is(p->VerifyMac(3, alice_, bob_, mac_key_), ErrMismatchingMAC));
  // The same MAC computation over the plain encoding passes.
  std::string plain = bytes.substr(0, bytes.size() - 8);
  mac = kdf::HmacSha256(mac_key_, {alice_.Serialize(), bob_.Serialize(), plain});
  auto q =
      NewSignalMessageFromBytes(plain + std::string(reinterpret_cast<const char*>(mac.data()), 8), ser_->SignalMessage);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->VerifyMac(3, alice_, bob_, mac_key_));
}

// The protobuf serializer seen only through Serialize and Deserialize: a
// message is built and checked through the interface's own SerializeTo (the
// whole encoding, for a check with its MAC dropped).
class WholeEncodingOnly final : public SignalMessageSerializer {
 public:
  explicit WholeEncodingOnly(std::shared_ptr<const SignalMessageSerializer> inner) : inner_(std::move(inner)) {}
  std::string Serialize(const SignalMessageStructure& s) const override { return inner_->Serialize(s); }
  kit::Result<SignalMessageStructure> Deserialize(std::string_view bytes) const override {
    return inner_->Deserialize(bytes);
  }

 private:
  std::shared_ptr<const SignalMessageSerializer> inner_;
};

// A sent message is the version byte, the generated message's encoding of
// its fields, and the first bytes of the HMAC under the MAC key of the
// sender's and the receiver's identity keys (version 3; none for version 2)
// and that version byte and body: the same through either serializer.
TEST_F(MessagesTest, SentMacIsTheHmacOfTheKeysAndTheEncoding) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    textsecure::SignalMessage m;
    m.set_ratchetkey(ratchet_.PublicKey()->Serialize());
    m.set_counter(5);
    m.set_previouscounter(4);
    m.set_ciphertext("ciphertext");
    const std::string data = std::string(1, VersionByte(version)) + m.SerializeAsString();
    const kit::crypto::Sha256Digest mac =
        version >= 3 ? kit::crypto::HmacSha256(mac_key_, {alice_.Serialize(), bob_.Serialize(), data})
                     : kit::crypto::HmacSha256(mac_key_, {data});
    const std::string want = data + std::string(kit::crypto::View(mac).substr(0, static_cast<size_t>(kMacLength)));
    EXPECT_EQ(Build(version).Serialize(), want);
    auto whole = NewSignalMessage(version, 5, 4, mac_key_, *ratchet_.PublicKey(), "ciphertext", alice_, bob_,
                                  std::make_shared<WholeEncodingOnly>(ser_->SignalMessage));
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ(whole->Serialize(), want);
  }
}

// The MAC covers the identity keys and a fresh encoding of the parsed
// fields: a message passes only as its sender built it, and every other
// message fails with ErrMismatchingMAC, through the protobuf serializer's
// own SerializeTo and through the whole encoding alike.
TEST_F(MessagesTest, EveryTamperedMessageFailsTheMac) {
  // A previous counter of 0, written as every counter is: left out, it
  // reads back as the same 0.
  const std::string bytes = Build(3, 5, 0).Serialize();
  const std::string body = bytes.substr(1, bytes.size() - 9);
  const std::string key = ratchet_.PublicKey()->Serialize();
  // Fields as Build writes them: the ratchet key, counter 5, previous counter 0, the ciphertext.
  const std::string ratchet_field = std::string("\x0a\x21", 2) + key;
  const std::string cipher_field = std::string("\x22\x0a", 2) + "ciphertext";
  ASSERT_EQ(body, ratchet_field + std::string("\x10\x05\x18\x00", 4) + cipher_field);
  // Other bytes that parse to the same fields, each with a MAC over what it
  // carries (version byte and body): none is the fresh encoding. (A field
  // unknown to the message, after them, is OtherEncodingsOfTheSameFieldsFailTheMac.)
  const struct {
    const char* what;
    std::string data;
  } others[] = {
      {"the counters in the other order", "\x33" + ratchet_field + std::string("\x18\x00\x10\x05", 4) + cipher_field},
      {"the ciphertext first", "\x33" + cipher_field + ratchet_field + std::string("\x10\x05\x18\x00", 4)},
      {"a counter of two bytes", "\x33" + ratchet_field + std::string("\x10\x85\x00\x18\x00", 5) + cipher_field},
      {"a counter given twice", "\x33" + ratchet_field + std::string("\x10\x07\x10\x05\x18\x00", 6) + cipher_field},
      {"the previous counter of 0 left out", "\x33" + ratchet_field + std::string("\x10\x05", 2) + cipher_field},
      {"another low half of the version byte", "\x3f" + body},
  };
  const std::shared_ptr<const SignalMessageSerializer> serializers[] = {
      ser_->SignalMessage, std::make_shared<WholeEncodingOnly>(ser_->SignalMessage)};
  for (const auto& serializer : serializers) {
    auto as_sent = NewSignalMessageFromBytes(bytes, serializer);
    ASSERT_TRUE(as_sent.ok());
    EXPECT_FALSE(as_sent->VerifyMac(3, alice_, bob_, mac_key_));
    for (const auto& o : others) {
      SCOPED_TRACE(o.what);
      ecc::KeyBytes mac = kdf::HmacSha256(mac_key_, {alice_.Serialize(), bob_.Serialize(), o.data});
      auto p =
          NewSignalMessageFromBytes(o.data + std::string(reinterpret_cast<const char*>(mac.data()), 8), serializer);
      ASSERT_TRUE(p.ok()) << p.error().text();
      const SignalMessageStructure& got = p->Structure();
      const SignalMessageStructure& sent = as_sent->Structure();
      EXPECT_EQ(got.RatchetKey, sent.RatchetKey);
      EXPECT_EQ(got.Counter, sent.Counter);
      EXPECT_EQ(got.PreviousCounter, sent.PreviousCounter);
      EXPECT_EQ(got.CipherText, sent.CipherText);
      EXPECT_EQ(got.Version, sent.Version);
      EXPECT_TRUE(kit::Is(p->VerifyMac(3, alice_, bob_, mac_key_), ErrMismatchingMAC));
    }
    // Any byte changed, the version byte and the MAC's included: the message
    // no longer parses, or fails the MAC; so do a wrong key, a wrong version
    // and wrong or swapped identities.
    size_t checked = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
      for (char flip : {'\x01', '\x80'}) {
        std::string bad = bytes;
        bad[i] ^= flip;
        auto p = NewSignalMessageFromBytes(bad, serializer);
        if (!p.ok()) continue;
        checked++;
        // The low half of the version byte is the only byte not covered:
        // the fresh encoding writes the current version there.
        if (i == 0 && flip == '\x01') {
          EXPECT_FALSE(p->VerifyMac(3, alice_, bob_, mac_key_));
          continue;
        }
        EXPECT_TRUE(kit::Is(p->VerifyMac(3, alice_, bob_, mac_key_), ErrMismatchingMAC)) << i;
      }
    }
    // At least the ciphertext's and the MAC's flips parse.
    EXPECT_GE(checked, 2 * (std::string("ciphertext").size() + static_cast<size_t>(kMacLength)));
    EXPECT_TRUE(kit::Is(as_sent->VerifyMac(3, bob_, alice_, mac_key_), ErrMismatchingMAC));
    EXPECT_TRUE(kit::Is(as_sent->VerifyMac(3, alice_, alice_, mac_key_), ErrMismatchingMAC));
    EXPECT_TRUE(kit::Is(as_sent->VerifyMac(2, alice_, bob_, mac_key_), ErrMismatchingMAC));
    EXPECT_TRUE(kit::Is(as_sent->VerifyMac(3, alice_, bob_, std::string(32, 'n')), ErrMismatchingMAC));
  }
}

// Each check encodes its message again into a buffer the thread keeps:
// messages of other lengths in turns (a long one's buffer is let go), and
// altered ones among them, are each checked on their own bytes.
TEST_F(MessagesTest, MacsOfMessagesOfOtherLengthsInTurns) {
  std::vector<SignalMessage> parsed, altered;
  for (size_t n : {1, 200, 0, 70000, 16, 65536, 3}) {
    SignalMessage m =
        NewSignalMessage(3, static_cast<uint32_t>(n), 1, mac_key_, *ratchet_.PublicKey(),
                         std::string(n, static_cast<char>('a' + n % 26)), alice_, bob_, ser_->SignalMessage)
            .value();
    std::string bytes = m.Serialize();
    parsed.push_back(NewSignalMessageFromBytes(bytes, ser_->SignalMessage).value());
    bytes[bytes.size() - 1] ^= 0x01;
    altered.push_back(NewSignalMessageFromBytes(bytes, ser_->SignalMessage).value());
  }
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < parsed.size(); i++) {
      EXPECT_FALSE(parsed[i].VerifyMac(3, alice_, bob_, mac_key_)) << i;
      EXPECT_TRUE(kit::Is(altered[i].VerifyMac(3, alice_, bob_, mac_key_), ErrMismatchingMAC)) << i;
      EXPECT_TRUE(kit::Is(parsed[i].VerifyMac(3, bob_, alice_, mac_key_), ErrMismatchingMAC)) << i;
    }
  }
}

TEST_F(MessagesTest, PreKeySignalMessage) {
  SignalMessage inner = Build(3);
  for (auto id : {optional::NewEmptyUint32(), optional::NewOptionalUint32(5)}) {
    auto m = NewPreKeySignalMessage(3, 77, id, 9, *ratchet_.PublicKey(), alice_, inner, ser_->PreKeySignalMessage,
                                    ser_->SignalMessage);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->Type(), 3u);
    std::string bytes = m->Serialize();
    EXPECT_EQ(bytes[0], '\x33');
    auto p = NewPreKeySignalMessageFromBytes(bytes, ser_->PreKeySignalMessage, ser_->SignalMessage);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->PreKeyID(), id);
    EXPECT_EQ(p->RegistrationID(), 77u);
    EXPECT_EQ(p->SignedPreKeyID(), 9u);
    EXPECT_EQ(p->WhisperMessage().Serialize(), inner.Serialize());
    EXPECT_EQ(p->IdentityKey().Serialize(), alice_.Serialize());
  }
  // preKeyId 0 reads as empty.
  textsecure::PreKeySignalMessage body;
  body.set_prekeyid(0);
  body.set_basekey(ratchet_.PublicKey()->Serialize());
  body.set_identitykey(alice_.Serialize());
  body.set_message(inner.Serialize());
  auto zero = NewPreKeySignalMessageFromBytes("\x33" + body.SerializeAsString(), ser_->PreKeySignalMessage,
                                              ser_->SignalMessage);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->PreKeyID().IsEmpty);
  // An inner message that does not parse gives the inner message's error.
  body.set_message("\x33");
  auto bad_inner = NewPreKeySignalMessageFromBytes("\x33" + body.SerializeAsString(), ser_->PreKeySignalMessage,
                                                   ser_->SignalMessage);
  ASSERT_FALSE(bad_inner.ok());
  EXPECT_EQ(bad_inner.error().text(), "Input too small: 33");
  auto short_msg = NewPreKeySignalMessageFromBytes("\x33", ser_->PreKeySignalMessage, ser_->SignalMessage);
  ASSERT_FALSE(short_msg.ok());
  EXPECT_EQ(short_msg.error().text(), "serialized prekey message is too short");
  auto missing = NewPreKeySignalMessageFromBytes("\x33\x28\x01", ser_->PreKeySignalMessage, ser_->SignalMessage);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "incomplete message (prekey message)");
  auto old = NewPreKeySignalMessageFromBytes("\x13\x28\x01", ser_->PreKeySignalMessage, ser_->SignalMessage);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().text(), "too old message version 1 (prekey message)");
}

TEST_F(MessagesTest, SenderKeyMessage) {
  auto m = NewSenderKeyMessage(1234, 7, "group ciphertext", ratchet_.PrivateKey(), ser_->SenderKeyMessage);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type(), 4u);
  std::string plain = m->Serialize(), signed_bytes = m->SignedSerialize();
  EXPECT_EQ(signed_bytes.size(), plain.size() + 64);
  EXPECT_EQ(signed_bytes.substr(0, plain.size()), plain);
  EXPECT_EQ(plain[0], '\x33');
  auto p = NewSenderKeyMessageFromBytes(signed_bytes, ser_->SenderKeyMessage);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->KeyID(), 1234u);
  EXPECT_EQ(p->Iteration(), 7u);
  EXPECT_EQ(p->Ciphertext(), "group ciphertext");
  EXPECT_EQ(p->Signature(), m->Signature());

  auto exact = NewSenderKeyMessageFromBytes("\x33" + std::string(64, 's'), ser_->SenderKeyMessage);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().text(), "incomplete message (sender key message)");
  EXPECT_FALSE(NewSenderKeyMessageFromBytes("\x33" + std::string(63, 's'), ser_->SenderKeyMessage).ok());
  auto unknown = NewSenderKeyMessageFromBytes("\x53" + signed_bytes.substr(1), ser_->SenderKeyMessage);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown message version 5 (sender key message)");

  // A missing signing key is an error, not an abort.
  auto unsigned_msg = NewSenderKeyMessage(1, 0, "x", nullptr, ser_->SenderKeyMessage);
  ASSERT_FALSE(unsigned_msg.ok());
  EXPECT_EQ(unsigned_msg.error().text(), "Signature is nil. Unable to sign new senderkey message.");
}

TEST_F(MessagesTest, SenderKeyDistributionMessage) {
  auto m = NewSenderKeyDistributionMessage(42, 3, std::string(32, 'c'), ratchet_.PublicKey(),
                                           ser_->SenderKeyDistributionMessage);
  EXPECT_EQ(m.Version(), 0u);
  std::string bytes = m.Serialize();
  EXPECT_EQ(bytes[0], '\x33');
  auto p = NewSenderKeyDistributionMessageFromBytes(bytes, ser_->SenderKeyDistributionMessage);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ID(), 42u);
  EXPECT_EQ(p->Iteration(), 3u);
  EXPECT_EQ(p->ChainKey(), std::string(32, 'c'));
  EXPECT_EQ(p->SignatureKey()->PublicKey(), ratchet_.PublicKey()->PublicKey());
  EXPECT_EQ(p->Serialize(), bytes);

  auto too_short = NewSenderKeyDistributionMessageFromBytes("\x33", ser_->SenderKeyDistributionMessage);
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().text(), "serialized sender key distribution message is too short");
  auto incomplete = NewSenderKeyDistributionMessageFromBytes("\x33\x08\x01", ser_->SenderKeyDistributionMessage);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().text(), "incomplete message (sender key distribution)");
  auto old = NewSenderKeyDistributionMessageFromBytes("\x23" + bytes.substr(1), ser_->SenderKeyDistributionMessage);
  EXPECT_TRUE(old.ok());  // version 2 is accepted
  auto garbage = NewSenderKeyDistributionMessageFromBytes("\x33\xFF\xFF", ser_->SenderKeyDistributionMessage);
  EXPECT_FALSE(garbage.ok());
}

TEST(SignalAddress, Text) {
  EXPECT_EQ(NewSignalAddress("abc", 0).String(), "abc:0");
  EXPECT_EQ(NewSignalAddress("abc", 12).String(), "abc:12");
  EXPECT_EQ(NewSignalAddress("123_1", 7).String(), "123_1:7");
  EXPECT_EQ(NewSignalAddress("", 0).String(), ":0");
  EXPECT_EQ(NewSignalAddress("", 4294967295u).String(), ":4294967295");
  const std::string long_name(300, 'n');
  EXPECT_EQ(NewSignalAddress(long_name, 99).String(), long_name + ":99");
  EXPECT_EQ(NewSignalAddress("a:b", 1000000).String(), "a:b:1000000");
}

TEST(Schemas, RegisteredByName) {
  serialize::RegisterSchemas();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"serialize/FingerprintProtocol.proto", "serialize/LocalStorageProtocol.proto",
                           "serialize/WhisperTextProtocol.proto"}) {
    EXPECT_NE(pool->FindFileByName(name), nullptr) << name;
  }
  EXPECT_EQ(pool->FindFileByName("serialize/FingerprintProtocol.proto")->message_type_count(), 2);
  EXPECT_EQ(pool->FindFileByName("serialize/WhisperTextProtocol.proto")->message_type_count(), 6);
  const char* local[] = {"SessionStructure",
                         "SessionStructure.Chain",
                         "SessionStructure.Chain.ChainKey",
                         "SessionStructure.Chain.MessageKey",
                         "SessionStructure.PendingKeyExchange",
                         "SessionStructure.PendingPreKey",
                         "RecordStructure",
                         "PreKeyRecordStructure",
                         "SignedPreKeyRecordStructure",
                         "IdentityKeyPairStructure",
                         "SenderKeyStateStructure",
                         "SenderKeyStateStructure.SenderChainKey",
                         "SenderKeyStateStructure.SenderMessageKey",
                         "SenderKeyStateStructure.SenderSigningKey",
                         "SenderKeyRecordStructure"};
  for (const char* m : local) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("textsecure.") + m), nullptr) << m;
  }
}

}  // namespace
}  // namespace signal_protocol::protocol
