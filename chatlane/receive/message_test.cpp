// Decryption, the decrypted-event buffer and message info, with a
// receiving client on a real session.db and peers on the Signal engine's
// own stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <optional>
#include <thread>

#include "chatlane/binary/node.h"
#include "chatlane/core/errors.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/util/padding/padding.h"
#include "kit/encoding.h"
#include "kit/event.h"
#include "kit/testing/temp_dir.h"
#include "signal/errors.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/session/test_device.h"
#include "kit/testing/fixed_random.h"

namespace chatlane::receive {
namespace {

namespace sp = signal_protocol;
using binary::Node;
using types::JID;

using testsupport::J;

using kit::testing::FixedRandom;

// Hashing the labels as one joined string would give "ab"+"c" and "a"+"bc" the same input, "abc",
// and so the same key. The key must therefore depend on where each label ends. Its length is 32
// bytes.
TEST(BufferKey, LabelsAreSeparated) {
  EXPECT_EQ(BufferKey("p", {"ab", "c"}).size(), 32u);
  EXPECT_NE(BufferKey("p", {"ab", "c"}), BufferKey("p", {"a", "bc"}));
  // The kind of message is one of the labels, so the same content received as a pre-key message
  // and as a normal one is kept under two different keys.
  EXPECT_NE(BufferKey("p", {"prekey", "x"}), BufferKey("p", {"normal", "x"}));
}

// Runs the receiver's decrypt calls against an account stored on disk. The peer encrypts with its
// own device and stores, so the two sides meet only through serialized messages and through the
// key bundle and address handed to the peer. A test can drop and reopen the receiving side with
// Open() while bob_ keeps his half of the session.
class DecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is kept in dir_ because every Open() of the test has to find the same session.db
    // again.
    dir_ = tmp_.emplace("chatlane-receive").path();
    Open();
  }
  void TearDown() override {
    // The teardown goes from user to used: the client, then its device, then the container, and
    // the directory last, so that this fixture no longer holds the database open when its
    // directory is removed.
    fx_.reset();
    device_.reset();
    container_.reset();
    tmp_.reset();
  }

  // (Re)opens the account from session.db, with a new client on it.
  void Open() {
    // The old client goes first because it was built on the device that is about to be replaced.
    // Whatever was set on it, such as flags, event handlers or the socket, is gone and has to be
    // set again by the caller.
    fx_.reset();
    container_ = *sqlstore::Container::New(ctx_, (dir_ / "session.db").string(), nullptr);
    device_ = *container_->GetFirstDevice(ctx_);
    // A new database yields a device without an ID, and only that one is filled in and saved. A
    // later Open() on the same file finds the ID and skips the block, so a test sees the state it
    // stored before.
    if (!device_->ID) {
      device_->ID = J("100:1@s.whatsapp.net");
      device_->LID = J("900:1@lid");
      device_->Account.emplace();
      device_->Account->set_accountsignature(std::string(64, 'a'));
      device_->Account->set_accountsignaturekey(std::string(32, 'k'));
      device_->Account->set_devicesignature(std::string(64, 'd'));
      // Save returns an error that is false on success. The ASSERT leaves only Open(), not the
      // test, and fx_ then stays empty because the emplace below is skipped.
      ASSERT_FALSE(device_->Save(ctx_));
    }
    fx_.emplace(device_);
  }
  // Looked up anew on each call, because Open() replaces the client. Don't keep the reference
  // across a reopen.
  Receiver& R() { return testsupport::ClientTestPeer(fx_->cli).receiver(); }
  // The decryptions as the stanza path runs them: under the sender's
  // session lock, or its sender-key lock in the group.
  kit::Result<Decrypted> DecryptDM(const Node& enc, const JID& from, bool is_pre_key, kit::Time server_ts) {
    // The lock is named after the sender's Signal address, "200:3" for bob_jid_, the same string
    // the session is stored under. The guard lives until the function returns and so covers the
    // whole decryption.
    auto guard = testsupport::ClientTestPeer(fx_->cli).signal_locks().Sessions().Lock(
        ctx_, sp::protocol::NewSignalAddress(from.SignalAddressUser(), from.Device).String());
    // A lock that could not be taken comes back as the result's error, and the receiver is not
    // called.
    if (!guard.ok()) return guard.error();
    return R().decryptDM(ctx_, enc, from, is_pre_key, server_ts);
  }
  kit::Result<Decrypted> DecryptGroupMsg(const Node& enc, const JID& from, const JID& chat, kit::Time server_ts) {
    // The lock name is built from the chat and the sender's address together, because a sender key
    // belongs to one sender in one group.
    auto guard = testsupport::ClientTestPeer(fx_->cli).signal_locks().SenderKeys().Lock(
        ctx_, core::SenderKeyLockKey(chat.String(),
                                     sp::protocol::NewSignalAddress(from.SignalAddressUser(), from.Device).String()));
    if (!guard.ok()) return guard.error();
    return R().decryptGroupMsg(ctx_, enc, from, chat, server_ts);
  }

  // The receiving device's bundle with one fresh one-time pre-key.
  sp::keys::prekey::Bundle OwnBundle() {
    // Both keys come from the device's own stores, so the IDs that a peer puts into its first
    // message can be found again when the device decrypts it.
    auto pk = (*device_->PreKeys()->GetOrGenPreKeys(ctx_, 1))[0];
    auto spk = *device_->LoadSignedPreKey(ctx_, device_->SignedPreKey.KeyID);
    // The device number 1 has to agree with OwnAddr(), under which the peer files the session it
    // builds from this bundle. The identity key lets the peer verify the signed pre-key's
    // signature.
    return sp::keys::prekey::NewBundle(device_->RegistrationID, 1, sp::optional::NewOptionalUint32(pk.KeyID),
                                       sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device_->SignedPreKey.KeyID,
                                       spk->KeyPair().PublicKey(), spk->Signature(),
                                       sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device_->IdentityKey.Pub)));
  }
  // User and device of the account that Open() creates, 100:1. Peers encrypt to this address.
  sp::protocol::SignalAddress OwnAddr() { return sp::protocol::NewSignalAddress("100", 1); }
  // Builders and ciphers are made for a single use. The session itself lives in peer.Store(), so a
  // later builder for the same peer carries on where the last one stopped.
  std::shared_ptr<sp::session::Builder> PeerBuilder(sp::testing::TestDevice& peer) {
    return sp::session::NewBuilderFromSignal(peer.Store(), OwnAddr(), peer.Serializer(), peer.Random());
  }
  std::shared_ptr<sp::session::Cipher> PeerCipher(sp::testing::TestDevice& peer) {
    return sp::session::NewCipher(PeerBuilder(peer), OwnAddr());
  }
  // A peer's first message (a pre-key message) and its wire type.
  Node Enc(const std::string& type, std::string payload, int v = 2) {
    Node n;
    n.Tag = "enc";
    n.Attrs.Set("type", type);
    n.Attrs.Set("v", std::to_string(v));
    // The payload is stored as bytes, the content type the receiver demands. Tests that need a
    // wrong type overwrite Content afterwards.
    n.Content = binary::Bytes{binary::Str(payload)};
    return n;
  }
  // Encrypts one padded text from the peer to the device. With `first` the peer processes a new
  // bundle and starts a session; without it a session must already exist on the peer's side. Each
  // call moves the peer's sending state on, so a test that needs a redelivery must reuse the
  // returned node and not call this twice.
  Node PeerSend(sp::testing::TestDevice& peer, std::string_view text, bool first = false) {
    if (first) {
      EXPECT_FALSE(PeerBuilder(peer)->ProcessBundle(ctx_, OwnBundle()));
    }
    // The padding draws on a fixed source, so it is the same in every run.
    FixedRandom pad(3);
    auto m = PeerCipher(peer)->Encrypt(ctx_, padding::padMessage(std::string(text), pad));
    EXPECT_TRUE(m.ok());
    // The wire type follows the message the cipher produced, not the `first` argument: type 3 is a
    // pre-key message. A peer that has not been answered yet keeps producing these, so the
    // is_pre_key passed to DecryptDM must be chosen to match.
    return Enc((*m)->Type() == 3 ? "pkmsg" : "msg", (*m)->Serialize());
  }
  // The own device answers the peer, which then stops sending pre-key
  // messages.
  void Reply(sp::testing::TestDevice& peer) {
    // Uses the engine directly on the device's own store, without the receiver, so the answer is
    // neither padded nor wrapped in a node. The session must exist already, which means the peer's
    // first message has to be decrypted before this call.
    auto own = sp::session::NewCipher(
        sp::session::NewBuilderFromSignal(device_, peer.Address(), store::SignalSerializer()), peer.Address());
    auto m = own->Encrypt(ctx_, "ack");
    ASSERT_TRUE(m.ok());
    // Parsed as a normal message: the side that received the pre-key message answers without one
    // of its own.
    auto parsed = sp::protocol::NewSignalMessageFromBytes((*m)->Serialize(), peer.Serializer()->SignalMessage);
    ASSERT_TRUE(parsed.ok());
    auto back = sp::session::NewCipher(
        sp::session::NewBuilderFromSignal(peer.Store(), OwnAddr(), peer.Serializer(), peer.Random()), OwnAddr());
    // Decrypting the answer is what confirms the session to the peer. From here on PeerSend yields
    // "msg" nodes, and the tests pass false for is_pre_key.
    ASSERT_TRUE(back->Decrypt(ctx_, *parsed).ok());
  }
  // A session with the peer, set up by its first message and our answer.
  void Converse() {
    // Goes through DecryptDM and not through a stanza, so no event is raised and nothing is put on
    // the wire. Tests can call it without having to clear recorded messages or answers first.
    ASSERT_TRUE(DecryptDM(PeerSend(bob_, "hi", true), bob_jid_, true, kit::Time::Unix(1)).ok());
    Reply(bob_);
  }
  // The stored session record as raw bytes. Two reads that are equal show that nothing in between
  // moved the ratchet or rewrote the record with other content.
  std::string SessionBytes(const std::string& addr) { return *device_->Sessions()->GetSession(ctx_, addr); }

  kit::Context ctx_;
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::optional<testsupport::ClientFixture> fx_;
  // Not touched by Open(), so the peer keeps its session across a restart of the receiving side.
  // The user and device here must match bob_jid_, since encryption uses this address while the
  // lock and the session lookup are derived from the JID.
  sp::testing::TestDevice bob_{"200", 3, kit::SecureRandom()};
  JID bob_jid_ = J("200:3@s.whatsapp.net");
};

TEST_F(DecryptTest, OneToOneConversation) {
  auto first = DecryptDM(PeerSend(bob_, "hi", true), bob_jid_, true, kit::Time::Unix(1));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Plaintext, "hi");
  EXPECT_EQ(first->BufferKey, std::string(32, '\0'));  // buffer off
  Reply(bob_);
  // Reply() has confirmed the session, so this is a normal message and goes through the other
  // branch of the decryption.
  auto second = DecryptDM(PeerSend(bob_, "again"), bob_jid_, false, kit::Time::Unix(2));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->Plaintext, "again");
  Open();  // the session survives a restart on the same session.db
  // Only the receiving side was reopened. The message can be decrypted only if the ratchet state
  // after "again" was written to session.db.
  auto third = DecryptDM(PeerSend(bob_, "after restart"), bob_jid_, false, kit::Time::Unix(3));
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->Plaintext, "after restart");
}

TEST_F(DecryptTest, FailedDecryptionChangesNothing) {
  Converse();
  // Read after the conversation is set up and before the damaged message is tried, so that any
  // write by the failed attempt shows up as a difference.
  const std::string before = SessionBytes("200:3");
  Node good = PeerSend(bob_, "x");
  // A copy of the ciphertext is damaged, which leaves `good` intact for the last check. Flipping
  // one bit of the last byte touches the MAC but not the fields before it, so the message still
  // parses and fails only at verification.
  std::string wire(good.Content.ByteContent()->data.view());
  wire[wire.size() - 1] ^= 1;  // the MAC no longer matches
  auto bad = DecryptDM(Enc("msg", wire), bob_jid_, false, kit::Time::Unix(2));
  ASSERT_FALSE(bad.ok());
  // kit::Is looks for the engine's error inside the wrapped one, so the test does not depend on
  // the text put around it.
  EXPECT_TRUE(kit::Is(bad.error(), sp::ErrNoValidSessions)) << bad.error().text();
  EXPECT_EQ(SessionBytes("200:3"), before);
  // The untouched message still decrypts.
  EXPECT_EQ(DecryptDM(good, bob_jid_, false, kit::Time::Unix(3))->Plaintext, "x");
}

TEST_F(DecryptTest, ErrorsAroundTheEngine) {
  // No session for a normal message.
  Converse();
  // The message itself is a genuine one from bob_. What fails is the lookup, which goes by the JID
  // passed in, and there is no session for 300:1.
  auto none = DecryptDM(PeerSend(bob_, "hi"), J("300:1@s.whatsapp.net"), false, kit::Time::Unix(1));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(kit::Is(none.error(), sp::ErrNoSessionForUser)) << none.error().text();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used for all prefix checks in these tests.
  EXPECT_EQ(none.error().text().rfind("failed to decrypt normal message: ", 0), 0u);
  Node text = Enc("msg", "x");
  // Replaces the byte content with a text value, which is refused before any parsing is tried.
  text.Content = "not bytes";
  EXPECT_EQ(DecryptDM(text, bob_jid_, false, kit::Time()).error().text(), "message content is not a byte slice");
  // The hex escape ends at the "g", which is no hex digit, so the payload is the byte 0x33
  // followed by "garbage". The error prefix shows that it fails at parsing, before a session is
  // used.
  EXPECT_EQ(DecryptDM(Enc("msg", "\x33garbage"), bob_jid_, false, kit::Time())
                .error()
                .text()
                .rfind("failed to parse normal message: ", 0),
            0u);
  // The same bytes with is_pre_key set go to the other parser, and the prefix names it.
  EXPECT_EQ(DecryptDM(Enc("pkmsg", "\x33garbage"), bob_jid_, true, kit::Time())
                .error()
                .text()
                .rfind("failed to parse prekey message: ", 0),
            0u);
}

TEST_F(DecryptTest, StatelessPreKeyMessageKeepsNoSession) {
  Node enc = PeerSend(bob_, "once", true);
  // With this attribute the message is still decrypted through the pre-key path, but the session
  // built for it is not kept, as the HasSession check at the end shows.
  enc.Attrs.Set("state", "false");
  auto r = DecryptDM(enc, bob_jid_, true, kit::Time::Unix(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Plaintext, "once");
  EXPECT_FALSE(*device_->Sessions()->HasSession(ctx_, "200:3"));
}

TEST_F(DecryptTest, ChangedIdentityIsClearedOnceWhenTrusted) {
  // The first message stores bob_'s identity key for 200:3. Without it the second device would be
  // met as a new contact and not as a changed one.
  ASSERT_TRUE(DecryptDM(PeerSend(bob_, "hi", true), bob_jid_, true, kit::Time::Unix(1)).ok());
  // The same address with newly generated keys, as when a user registers again on another phone.
  sp::testing::TestDevice reinstalled{"200", 3, kit::SecureRandom()};
  // Encrypted once and tried twice. The refused attempt must leave the one-time pre-key and the
  // stored identity as they were, or the second attempt could not succeed with the same node.
  Node enc = PeerSend(reinstalled, "new phone", true);

  fx_->cli->AutoTrustIdentity = false;
  auto refused = DecryptDM(enc, bob_jid_, true, kit::Time::Unix(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kit::Is(refused.error(), sp::ErrUntrustedIdentity));

  fx_->cli->AutoTrustIdentity = true;
  std::atomic<int> changes{0};
  kit::Event changed;
  // Registered after the refused attempt, so the count covers only the accepted one. The counter
  // is atomic and paired with an event so the handler may run on another thread than the test.
  fx_->cli->AddEventHandler([&](const events::Event& e) {
    if (const auto* ic = std::get_if<std::shared_ptr<const events::IdentityChange>>(&e)) {
      EXPECT_TRUE((*ic)->Implicit);
      EXPECT_EQ((*ic)->JID, bob_jid_);
      changes++;
      changed.Set();
    }
  });
  auto r = DecryptDM(enc, bob_jid_, true, kit::Time::Unix(2));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Plaintext, "new phone");
  // Wait returns an error when the deadline passes first, so false means the event was raised in
  // time. Only then is the count read.
  EXPECT_FALSE(changed.Wait(testsupport::Deadline()));
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(DecryptTest, BufferAnswersRedeliveries) {
  fx_->cli->EnableDecryptedEventBuffer = true;
  // The buffer is already on, so the opening message is buffered too. It has other ciphertext and
  // thus another key, and does not disturb the checks below.
  Converse();
  Node enc = PeerSend(bob_, "once");
  auto first = DecryptDM(enc, bob_jid_, false, kit::Time::Unix(2));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The session after the one real decryption. The redelivery below must leave it exactly like
  // this.
  const std::string after = SessionBytes("200:3");
  Open();  // a restart before the message was handled
  // The switch belongs to the client and not to the database, so the new client needs it set
  // again. Without it the redelivery would reach the engine, whose counter for this message is
  // already used.
  fx_->cli->EnableDecryptedEventBuffer = true;
  auto again = DecryptDM(enc, bob_jid_, false, kit::Time::Unix(2));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->Plaintext, "once");
  EXPECT_EQ(again->BufferKey, first->BufferKey);
  EXPECT_EQ(SessionBytes("200:3"), after);  // not decrypted twice
  // Clearing removes the plaintext but leaves a trace that the event was seen. The next delivery
  // is therefore reported as already processed and is neither decrypted again nor answered with
  // the old text.
  ASSERT_FALSE(device_->EventBuffer()->ClearBufferedEventPlaintext(ctx_, first->BufferKey));
  auto done = DecryptDM(enc, bob_jid_, false, kit::Time::Unix(2));
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(kit::Is(done.error(), ErrEventAlreadyProcessed)) << done.error().text();
}

TEST_F(DecryptTest, GroupMessages) {
  const JID group = J("123@g.us");
  // A sender key is filed under the group and the sending device together. The receiver must
  // process the distribution message under this same name to find the key later.
  auto name = sp::protocol::NewSenderKeyName(group.String(), bob_.Address());
  Node enc;
  {
    // Creates bob_'s sender key in his own stores and returns the message that would carry it to
    // others. The receiving device knows nothing of it yet.
    auto dist = *bob_.GroupBuilder()->Create(ctx_, name);
    FixedRandom pad(2);
    auto m = *bob_.GroupCipherFor(name)->Encrypt(ctx_, padding::padMessage("to the group", pad));
    enc = Enc("skmsg", m->SignedSerialize());
    // Before the distribution message: no sender key, nothing stored.
    auto missing = DecryptGroupMsg(enc, bob_jid_, group, kit::Time::Unix(1));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(kit::Is(missing.error(), sp::ErrNoSenderKey)) << missing.error().text();
    // Serialized and parsed again with the receiver's serializer, so the device works from wire
    // bytes and not from the peer's object.
    auto parsed = *sp::protocol::NewSenderKeyDistributionMessageFromBytes(
        dist.Serialize(), store::SignalSerializer()->SenderKeyDistributionMessage);
    ASSERT_FALSE(sp::groups::NewGroupSessionBuilder(device_, store::SignalSerializer())->Process(ctx_, name, parsed));
  }
  // The very node that failed before now decrypts, so the earlier failure used up nothing.
  auto r = DecryptGroupMsg(enc, bob_jid_, group, kit::Time::Unix(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Plaintext, "to the group");
  // The sender key has moved past this message's counter, so a second delivery is refused as old
  // and is not decrypted twice.
  auto dup = DecryptGroupMsg(enc, bob_jid_, group, kit::Time::Unix(1));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(kit::Is(dup.error(), sp::ErrOldCounter)) << dup.error().text();
}

// Whole stanzas through the client's handler, with synchronous acks so each
// answer is on the wire when the handler returns.
class StanzaTest : public DecryptTest {
 protected:
  // The base class has to come first: Attach() needs the client that Open() creates there.
  void SetUp() override {
    DecryptTest::SetUp();
    Attach();
  }
  // Connects the current client to a memory socket and records its events. It must be called again
  // after every Open(), because the new client has neither the socket nor the handler.
  void Attach() {
    sock_ = fx_->Login();
    fx_->cli->SynchronousAck = true;
    // The event is recorded before the result is returned, so a handler that reports failure still
    // leaves its message in messages_. That is how the tests tell "handled and failed" from "never
    // dispatched".
    fx_->cli->AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu_);
      if (const auto* m = std::get_if<std::shared_ptr<const events::Message>>(&e)) messages_.push_back(*m);
      if (const auto* u = std::get_if<std::shared_ptr<const events::UndecryptableMessage>>(&e))
        undecryptable_.push_back(*u);
      return !fail_handlers_;
    });
  }
  static std::string Proto(const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    return m.SerializeAsString();
  }
  // Every stanza carries the same time, 1700000000, which reappears in Info.Timestamp and in the
  // `t` of a retry receipt. For a group or a bot the caller passes another `from`; a group stanza
  // also needs a participant, which the caller adds.
  Node Stanza(const std::string& id, binary::Nodes children, const JID& from = J("200:3@s.whatsapp.net")) {
    Node n;
    n.Tag = "message";
    n.Attrs.Set("from", from);
    n.Attrs.Set("id", id);
    n.Attrs.Set("t", "1700000000");
    n.Attrs.Set("type", "text");
    n.Content = std::move(children);
    return n;
  }
  void Handle(const Node& n) {
    testsupport::ClientTestPeer(*fx_->cli).handleEncryptedMessage(ctx_, std::make_shared<const Node>(n));
  }
  // Every node sent so far, as text: the first `expected` waited for (some
  // leave from tasks of their own), then any more until 50 ms pass quietly.
  std::vector<std::string> Answers(size_t expected = 0) {
    std::vector<std::string> out;
    for (;;) {
      // With expected = 2, the first two reads may each take up to 10 seconds, and the third gives
      // up after 50 ms of silence. With expected = 0 every read has only the 50 ms, which is
      // enough when acks are synchronous.
      const kit::Duration wait = out.size() < expected ? 10 * kit::kSecond : 50 * kit::kMillisecond;
      auto n = sock_->NextNode(kit::testing::Deadline(wait));
      // A read that runs out of time is the normal end of the loop. Nodes already read are
      // consumed, so a second call returns only what was sent since the first.
      if (!n.ok()) break;
      out.push_back(n->String());
    }
    return out;
  }

  std::shared_ptr<testsupport::MemorySocket> sock_;
  std::mutex mu_;
  bool fail_handlers_ = false;
  std::vector<std::shared_ptr<const events::Message>> messages_;
  std::vector<std::shared_ptr<const events::UndecryptableMessage>> undecryptable_;
};

TEST_F(StanzaTest, OneToOneMessageBecomesOneEventAndOneReceipt) {
  // The peer's first message is a pre-key message.
  EXPECT_FALSE(PeerBuilder(bob_)->ProcessBundle(ctx_, OwnBundle()));
  FixedRandom pad(5);
  auto m = *PeerCipher(bob_)->Encrypt(ctx_, padding::padMessage(Proto("hello"), pad));
  Handle(Stanza("M1", {Enc("pkmsg", m->Serialize())}));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  // The whole node is compared as text. The printed attributes are in alphabetical order, so an
  // expected string has to be written that way too.
  EXPECT_EQ(answers[0], R"(<receipt id="M1" to="200:3@s.whatsapp.net" type="inactive"/>)");
  ASSERT_EQ(messages_.size(), 1u);
  const auto& info = messages_[0]->Info;
  EXPECT_EQ(messages_[0]->Message->conversation(), "hello");
  EXPECT_EQ(info.ID, "M1");
  // The chat is the user without a device number, while the sender below keeps device 3.
  EXPECT_EQ(info.Chat, J("200@s.whatsapp.net"));
  EXPECT_EQ(info.Sender, J("200:3@s.whatsapp.net"));
  EXPECT_FALSE(info.IsFromMe);
  EXPECT_FALSE(info.IsGroup);
  EXPECT_EQ(info.Type, "text");
  EXPECT_EQ(info.Timestamp, kit::Time::Unix(1700000000));
  // The same stanza again (a redelivery): the old counter, a receipt, no event.
  Handle(Stanza("M1", {Enc("pkmsg", m->Serialize())}));
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(messages_.size(), 1u);
}

// One stanza with two payloads that depend on each other: the pairwise message brings the sender
// key, and the group message needs it.
TEST_F(StanzaTest, GroupMessageWithItsDistribution) {
  const JID group = J("123@g.us");
  auto name = sp::protocol::NewSenderKeyName(group.String(), bob_.Address());
  auto dist = *bob_.GroupBuilder()->Create(ctx_, name);
  WAWebProtobufsE2E::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(group.String());
  // This field carries the engine's serialized distribution message. Handling the decrypted
  // payload has to store the key from it before the next child is decrypted.
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(dist.Serialize());
  EXPECT_FALSE(PeerBuilder(bob_)->ProcessBundle(ctx_, OwnBundle()));
  FixedRandom pad(7);
  auto first = *PeerCipher(bob_)->Encrypt(ctx_, padding::padMessage(skdm.SerializeAsString(), pad));
  auto body = *bob_.GroupCipherFor(name)->Encrypt(ctx_, padding::padMessage(Proto("hi all"), pad));
  // The order of the children matters. With the "skmsg" first, its sender key would still be
  // missing when it is decrypted.
  Node n = Stanza("G1", {Enc("pkmsg", first->Serialize()), Enc("skmsg", body->SignedSerialize())}, group);
  // In a group `from` names the group, so the sending device is given separately. It is also
  // copied into the receipt.
  n.Attrs.Set("participant", J("200:3@s.whatsapp.net"));
  Handle(n);
  auto answers = Answers();
  // Two payloads but one receipt: the answer belongs to the stanza.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"(<receipt id="G1" participant="200:3@s.whatsapp.net" to="123@g.us" type="inactive"/>)");
  ASSERT_EQ(messages_.size(), 2u);  // one per payload, in child order
  EXPECT_EQ(messages_[1]->Message->conversation(), "hi all");
  EXPECT_EQ(messages_[1]->Info.Chat, group);
  EXPECT_TRUE(messages_[1]->Info.IsGroup);
}

TEST_F(StanzaTest, OutcomeTable) {
  // Needed by the rows that send normal messages. The rows share this one session and run in
  // order, each taking up where the last left the ratchet.
  Converse();
  Node unavailable;
  unavailable.Tag = "unavailable";
  unavailable.Attrs.Set("type", "view_once");
  Node bad = Enc("msg", "\x33garbage");
  Node unknown = Enc("frob", "x");
  Node bot_enc = Enc("msmsg", "x");
  // A bot payload whose secret is known but whose content is not bytes.
  Node bot_meta{"meta", {{"target_id", "T0"}, {"target_sender_jid", J("100@s.whatsapp.net")}}, {}};
  Node bot_no_bytes{"enc", {{"type", "msmsg"}, {"v", "2"}}, {}};
  // Files a 32-byte secret under the bot, the own user and the ID "T0", the values named by
  // bot_meta. The lookup then succeeds, and the row gets as far as the content check it is meant
  // for.
  ASSERT_FALSE(device_->MsgSecrets()->PutMessageSecret(ctx_, types::AssistantBotJID, J("100@s.whatsapp.net"), "T0",
                                                       std::string(32, 's')));
  // One row per way a stanza can end. The answers have to be listed in sorted order, "<ack" before
  // "<receipt", because the loop sorts what it reads before comparing.
  struct Row {
    std::string name;
    // A function and not a finished node, so that encryption happens when the row runs. Messages
    // are then made and received in the same order.
    std::function<Node()> stanza;
    std::vector<std::string> answers;
    size_t messages;
    size_t undecryptable;
    bool fail_handlers = false;
  } rows[] = {
      {"unparseable",
       [&] {
         Node n = Stanza("X", {});
         // Drops all the attributes that Stanza() set and puts back only the sender. Without an ID
         // the stanza cannot be parsed, and the ack has no `id` to repeat.
         n.Attrs = binary::AttrMap();
         n.Attrs.Set("from", J("200:3@s.whatsapp.net"));
         return n;
       },
       {R"(<ack class="message" error="487" to="200:3@s.whatsapp.net"/>)"},
       0,
       0},
      {"unavailable",
       [&] { return Stanza("U1", {unavailable}); },
       {R"(<ack class="message" id="U1" to="200:3@s.whatsapp.net"/>)"},
       0,
       1},
      {"no enc",
       [&] { return Stanza("N1", {}); },
       {R"(<ack class="message" error="488" id="N1" to="200:3@s.whatsapp.net"/>)"},
       0,
       0},
      {"unknown type",
       [&] { return Stanza("K1", {unknown}); },
       {R"(<receipt id="K1" to="200:3@s.whatsapp.net" type="inactive"/>)"},
       0,
       0},
      {"decrypt failure",
       [&] { return Stanza("F1", {bad}); },
       {R"(<ack class="message" id="F1" to="200:3@s.whatsapp.net"/>)",
        std::string(
            R"(<receipt id="F1" to="200:3@s.whatsapp.net" type="retry"><retry count="1" id="F1" t="1700000000" v="1"/>)") +
            // As the node printer shows the 4 bytes: text when they happen
            // to be printable, hex otherwise.
            Node{"registration",
                 {},
                 binary::Bytes{std::string{
                     static_cast<char>(device_->RegistrationID >> 24), static_cast<char>(device_->RegistrationID >> 16),
                     static_cast<char>(device_->RegistrationID >> 8), static_cast<char>(device_->RegistrationID)}}}
                .String() +
            "</receipt>"},
       0,
       1},
      {"bot failure",
       [&] { return Stanza("B1", {bot_enc}, types::AssistantBotJID); },
       {R"(<ack class="message" error="495" id="B1" to="1807055946647697@bot"/>)"},
       0,
       1},
      {"bot content not bytes: the guard's plain ack, no event",
       [&] {
         return Stanza("B2", {bot_meta, bot_no_bytes}, types::AssistantBotJID);
       },
       {R"(<ack class="message" id="B2" to="1807055946647697@bot"/>)"},
       0,
       0},
      {"undecodable",
       [&] {
         // The encryption is valid and the content is not. In each 0xff byte the continuation bit
         // is set, so the protobuf tag never ends and parsing fails after a successful decryption.
         FixedRandom pad(1);
         return Stanza(
             "D1",
             {Enc("msg", (*PeerCipher(bob_)->Encrypt(ctx_, padding::padMessage("\xff\xff\xff", pad)))->Serialize())});
       },
       {R"(<ack class="message" error="491" id="D1" to="200:3@s.whatsapp.net"/>)"},
       0,
       0},
      {"unknown version: decrypted, no event, a receipt",
       [&] {
         Node e = PeerSend(bob_, Proto("w"));
         // Changed on the finished node, so the ciphertext is a genuine one and only the declared
         // version is unknown.
         e.Attrs.Set("v", "4");
         return Stanza("V1", {e});
       },
       {R"(<receipt id="V1" to="200:3@s.whatsapp.net" type="inactive"/>)"},
       0,
       0},
      {"handler failed", [&] { return Stanza("H1", {PeerSend(bob_, Proto("x"))}); }, {}, 1, 0, true},
      {"success",
       [&] { return Stanza("S1", {PeerSend(bob_, Proto("y"))}); },
       {R"(<receipt id="S1" to="200:3@s.whatsapp.net" type="inactive"/>)"},
       1,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Events are collected in the fixture, so each row starts with empty lists and sets its own
    // handler result.
    messages_.clear();
    undecryptable_.clear();
    fail_handlers_ = row.fail_handlers;
    Handle(row.stanza());
    // The retry receipt and the ack leave from tasks of their own.
    auto answers = Answers(row.answers.size());
    // Answers sent from separate tasks can arrive in either order, and sorting makes the
    // comparison independent of it.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, row.answers);
    EXPECT_EQ(messages_.size(), row.messages);
    EXPECT_EQ(undecryptable_.size(), row.undecryptable);
  }
  EXPECT_TRUE(undecryptable_.empty());
}

// The failure path: an error that is a deadline of one of the steps is
// answered like any other failure (a retry receipt and a plain ack, and the
// event); a cancelled handling, or a stanza context that has ended, leaves
// the stanza unanswered.
TEST_F(StanzaTest, DecryptionFailuresAreAnsweredUnlessCancelled) {
  struct Row {
    std::string name;
    kit::Error err;
    bool end_context;
    size_t answers;
    size_t undecryptable;
  } rows[] = {
      {"a step's deadline", kit::Errorf("failed to decrypt normal message: %w", kit::ErrDeadlineExceeded), false, 2, 1},
      {"cancelled", kit::Errorf("failed to decrypt normal message: %w", kit::ErrCanceled), false, 0, 0},
      {"stanza context ended", kit::NewError("failed to decrypt normal message"), true, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    undecryptable_.clear();
    // The content is never decrypted here. The error from the row goes straight into the failure
    // path, and the node only supplies the attributes for the answers.
    auto node = std::make_shared<const Node>(Stanza("T1", {Enc("msg", "x")}));
    auto info = R().parseMessageInfo(*node);
    ASSERT_TRUE(info.ok());
    auto [stanzaCtx, cancel] = kit::WithCancel(ctx_);
    // In the last row the context is over before the failure is handled. Its error is an ordinary
    // one, so only the context can be the reason for the silence.
    if (row.end_context) cancel();
    testsupport::ClientTestPeer(*fx_->cli).FailDecryption(stanzaCtx, *info, node, node->GetChildByTag("enc"), "msg",
                                                          row.err);
    // Ends the context before the answers are read. The first row still expects both of them, so
    // they must not be dropped when the stanza's context ends after the failure was handled.
    cancel();
    auto answers = Answers(row.answers);
    EXPECT_EQ(answers.size(), row.answers);
    if (row.answers == 2) {
      std::sort(answers.begin(), answers.end());
      EXPECT_EQ(answers[0], R"(<ack class="message" id="T1" to="200:3@s.whatsapp.net"/>)");
      EXPECT_EQ(answers[1].rfind(R"(<receipt id="T1" to="200:3@s.whatsapp.net" type="retry">)", 0), 0u) << answers[1];
    }
    EXPECT_EQ(undecryptable_.size(), row.undecryptable);
  }
}

// A stanza whose Signal lock cannot be had before its context ends fails
// with its first payload: nothing is decrypted or stored, and the ended
// context leaves it unanswered for a redelivery.
TEST_F(StanzaTest, ALockNotHadInTimeLeavesTheStanzaUnanswered) {
  Converse();
  const std::string before = SessionBytes("200:3");
  // Taken under the same name that bob_'s messages need, and held until the test ends.
  auto held = testsupport::ClientTestPeer(*fx_->cli).signal_locks().Sessions().Lock(ctx_, "200:3");
  ASSERT_TRUE(held.ok());
  auto node = std::make_shared<const Node>(Stanza("L1", {PeerSend(bob_, Proto("later"))}));
  // The handler runs on the thread that holds the lock, so nothing can release it meanwhile. The
  // 50 ms deadline is what lets the call return.
  testsupport::ClientTestPeer(*fx_->cli).handleEncryptedMessage(kit::testing::Deadline(50 * kit::kMillisecond), node);
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(undecryptable_.empty());
  // The session is as before, so the message's counter is still unused and a redelivery can be
  // decrypted.
  EXPECT_EQ(SessionBytes("200:3"), before);
}

// A group payload whose sender key is missing: the retry receipt asks with
// the keys at once, the ack is plain, and the event says the message is
// unavailable for now.
TEST_F(StanzaTest, AGroupPayloadWithoutItsSenderKey) {
  const JID group = J("123@g.us");
  // The sender key is created on bob_'s side only. Its distribution message is thrown away, so the
  // receiver has no means to decrypt what follows.
  auto name = sp::protocol::NewSenderKeyName(group.String(), bob_.Address());
  (void)*bob_.GroupBuilder()->Create(ctx_, name);
  FixedRandom pad(9);
  auto body = *bob_.GroupCipherFor(name)->Encrypt(ctx_, padding::padMessage(Proto("no key"), pad));
  Node n = Stanza("G2", {Enc("skmsg", body->SignedSerialize())}, group);
  n.Attrs.Set("participant", J("200:3@s.whatsapp.net"));
  Handle(n);
  auto answers = Answers(2);
  ASSERT_EQ(answers.size(), 2u);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers[0], R"(<ack class="message" id="G2" participant="200:3@s.whatsapp.net" to="123@g.us"/>)");
  EXPECT_EQ(answers[1].rfind(R"(<receipt id="G2" participant="200:3@s.whatsapp.net" to="123@g.us" type="retry">)", 0),
            0u)
      << answers[1];
  // Only the presence of the element is checked. In the outcome table the first retry for a failed
  // pairwise message carries no keys; a missing sender key asks with them on the first try.
  EXPECT_NE(answers[1].find("<keys>"), std::string::npos) << answers[1];
  EXPECT_TRUE(messages_.empty());
  ASSERT_EQ(undecryptable_.size(), 1u);
  EXPECT_TRUE(undecryptable_[0]->IsUnavailable);
  EXPECT_TRUE(undecryptable_[0]->Info.IsGroup);
}

TEST_F(StanzaTest, FailedHandlerIsAnsweredFromTheBufferAfterARestart) {
  Converse();
  // Built once and handled three times. A redelivery must carry identical ciphertext, since the
  // buffer entry is found again by a key derived from it.
  Node stanza = Stanza("R1", {PeerSend(bob_, Proto("keep me"))});
  fx_->cli->EnableDecryptedEventBuffer = true;
  fail_handlers_ = true;
  Handle(stanza);
  EXPECT_TRUE(Answers().empty());  // not acknowledged: the service redelivers
  // Read after the failed handling, when the message has been decrypted and the ratchet has moved.
  // The redelivery must not move it again.
  const std::string session = SessionBytes("200:3");
  messages_.clear();
  // Replaces the client and device, so the plaintext can only come back from what the first
  // handling wrote to the database.
  Open();  // the process restarts on the same session.db
  Attach();
  fx_->cli->EnableDecryptedEventBuffer = true;
  fail_handlers_ = false;
  Handle(stanza);
  EXPECT_EQ(Answers(), std::vector<std::string>{R"(<receipt id="R1" to="200:3@s.whatsapp.net" type="inactive"/>)"});
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0]->Message->conversation(), "keep me");
  EXPECT_EQ(SessionBytes("200:3"), session);  // answered from the buffer
  // Once handled, a further redelivery is receipted without an event.
  Handle(stanza);
  // The successful handling above marked the buffered event as done. This delivery gets its
  // receipt, and messages_ stays at one.
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(StanzaTest, ReceiptsAndGroupedReceipts) {
  Node r;
  r.Tag = "receipt";
  r.Attrs.Set("from", J("200:3@s.whatsapp.net"));
  r.Attrs.Set("id", "A");
  r.Attrs.Set("t", "1700000001");
  r.Attrs.Set("type", "read");
  Node list;
  list.Tag = "list";
  binary::Nodes items;
  // The stanza's own ID is "A" and the list adds three more, which together make one event with
  // the IDs A, B, C and D in that order.
  for (const char* id : {"B", "C", "D"}) {
    Node item;
    item.Tag = "item";
    item.Attrs.Set("id", id);
    items.push_back(item);
  }
  list.Content = items;
  r.Content = binary::Nodes{list};
  std::vector<std::shared_ptr<const events::Receipt>> got;
  fx_->cli->AddEventHandler([&](const events::Event& e) {
    if (const auto* x = std::get_if<std::shared_ptr<const events::Receipt>>(&e)) got.push_back(*x);
  });
  testsupport::ClientTestPeer(*fx_->cli).handleReceipt(ctx_, std::make_shared<const Node>(r));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MessageIDs, (std::vector<std::string>{"A", "B", "C", "D"}));
  // One ack answers the whole stanza, under its own ID and with the receipt's type repeated.
  EXPECT_EQ(Answers(),
            std::vector<std::string>{R"(<ack class="receipt" id="A" to="200:3@s.whatsapp.net" type="read"/>)"});

  Node g;
  g.Tag = "receipt";
  g.Attrs.Set("from", J("123@g.us"));
  g.Attrs.Set("id", "K");
  g.Attrs.Set("t", "1700000002");
  Node participants;
  participants.Tag = "participants";
  // In a grouped receipt the message ID is the key of the participants node. The stanza's ID "K"
  // does not appear among the event's message IDs.
  participants.Attrs.Set("key", "MSG");
  binary::Nodes users;
  for (const char* u : {"200:3@s.whatsapp.net", "300@s.whatsapp.net"}) {
    Node user;
    user.Tag = "user";
    user.Attrs.Set("jid", J(u));
    user.Attrs.Set("t", "1700000005");
    users.push_back(user);
  }
  // A user without a JID. It is left out, and the two valid users before it still get their
  // events.
  Node broken;
  broken.Tag = "user";
  users.push_back(broken);
  participants.Content = users;
  g.Content = binary::Nodes{participants};
  got.clear();
  testsupport::ClientTestPeer(*fx_->cli).handleReceipt(ctx_, std::make_shared<const Node>(g));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Sender, J("200:3@s.whatsapp.net"));
  EXPECT_EQ(got[1]->Sender, J("300@s.whatsapp.net"));
  EXPECT_EQ(got[1]->MessageIDs, std::vector<std::string>{"MSG"});
  // The time is the user's own, ...05, and not the stanza's, ...02.
  EXPECT_EQ(got[1]->Timestamp, kit::Time::Unix(1700000005));
  EXPECT_EQ(Answers().size(), 1u);

  // The same stanza with its children removed. Without a participants node it counts as
  // unparseable, and the log line is the evidence that is checked.
  Node no_participants = g;
  no_participants.Content = nullptr;
  testsupport::ClientTestPeer(*fx_->cli).handleReceipt(ctx_, std::make_shared<const Node>(no_participants));
  EXPECT_TRUE(fx_->WaitCount("Failed to parse receipt", 1));
}

TEST_F(StanzaTest, CallEvents) {
  std::vector<events::Event> got;
  std::mutex mu;
  // Records events of every kind, so the count of four below also shows that the calls raised
  // nothing else.
  fx_->cli->AddEventHandler([&](const events::Event& e) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(e);
  });
  // Passes a call stanza with the given children to the handler. The attributes here are those of
  // the stanza; those of the child are given through `child`.
  auto call = [&](const std::string& id, binary::Nodes children) {
    Node n;
    n.Tag = "call";
    n.Attrs.Set("from", J("200:3@s.whatsapp.net"));
    n.Attrs.Set("id", id);
    n.Attrs.Set("t", "1700000009");
    n.Attrs.Set("platform", "android");
    n.Content = std::move(children);
    testsupport::ClientTestPeer(*fx_->cli).handleCallEvent(ctx_, std::make_shared<const Node>(n));
  };
  auto child = [](const std::string& tag, std::vector<std::pair<std::string, binary::Value>> attrs) {
    Node c;
    c.Tag = tag;
    for (auto& [k, v] : attrs) c.Attrs.Set(k, v);
    return c;
  };
  // The creator is given by LID and the phone number by a second attribute, which becomes
  // CallCreatorAlt. The terminate below has no such attribute, and its CallCreatorAlt stays empty.
  call("C1",
       {child("offer", {{"call-creator", J("777@lid")}, {"caller_pn", J("200@s.whatsapp.net")}, {"call-id", "CID"}})});
  call("C2",
       {child("terminate", {{"call-creator", J("200@s.whatsapp.net")}, {"call-id", "CID"}, {"reason", "timeout"}})});
  // Two children, one of them an offer. The call is still reported as unknown, as is the one below
  // with a single child of unfamiliar name.
  call("C3", {child("frob", {}), child("offer", {})});
  call("C4", {child("mystery", {})});
  ASSERT_EQ(got.size(), 4u);
  // std::get throws if the variant holds another type, so a wrong event kind fails the test here.
  const auto& offer = *std::get<std::shared_ptr<const events::CallOffer>>(got[0]);
  EXPECT_EQ(offer.CallCreatorAlt, J("200@s.whatsapp.net"));
  EXPECT_EQ(offer.RemotePlatform, "android");
  EXPECT_EQ(offer.CallID, "CID");
  EXPECT_EQ(offer.Timestamp, kit::Time::Unix(1700000009));
  EXPECT_EQ(offer.Data->Tag, "offer");
  const auto& term = *std::get<std::shared_ptr<const events::CallTerminate>>(got[1]);
  EXPECT_EQ(term.Reason, "timeout");
  EXPECT_TRUE(term.CallCreatorAlt.IsEmpty());
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const events::UnknownCallEvent>>(got[2]));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const events::UnknownCallEvent>>(got[3]));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 4u);  // every call is acked
  EXPECT_EQ(answers[0], R"(<ack class="call" id="C1" to="200:3@s.whatsapp.net"/>)");
}

// Stored web messages: the info rebuilt from the stored key and fields.
TEST_F(StanzaTest, ParseWebMessageTable) {
  // Starts from a valid one-to-one message and applies `edit` last, so a row states only what
  // differs and can override every field set before.
  auto web = [](std::function<void(WAWebProtobufsWeb::WebMessageInfo&)> edit) {
    auto w = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    w->mutable_key()->set_remotejid("200@s.whatsapp.net");
    w->mutable_key()->set_id("W1");
    w->set_messagetimestamp(1700000100);
    w->set_pushname("Bob");
    w->mutable_message()->set_conversation("stored");
    edit(*w);
    return std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>(std::move(w));
  };
  // A row with `err` set expects a failure, and its other expectations are not looked at. In the
  // rest the defaults stand for the base message, so most rows give only a sender.
  struct Row {
    std::string name;
    JID chat;
    std::function<void(WAWebProtobufsWeb::WebMessageInfo&)> edit;
    std::string err;  // prefix of the error, or empty
    JID sender{};
    std::string id = "W1";
    std::string text = "stored";
  } rows[] = {
      {"one-to-one: the chat, also with a participant", JID(), [](auto& w) { w.set_participant("300@s.whatsapp.net"); },
       "", J("200@s.whatsapp.net")},
      {"bad remote JID", JID(), [](auto& w) { w.mutable_key()->set_remotejid("1:x@s.whatsapp.net"); },
       "no chat JID provided and failed to parse remote JID: "},
      {"given chat wins", J("555@lid"), [](auto& w) { w.mutable_key()->set_remotejid("1:x@s.whatsapp.net"); }, "",
       J("555@lid")},
      {"own message in a lid chat", JID(),
       [](auto& w) {
         w.mutable_key()->set_remotejid("555@lid");
         w.mutable_key()->set_fromme(true);
       },
       "", J("900@lid")},
      {"own message elsewhere", JID(), [](auto& w) { w.mutable_key()->set_fromme(true); }, "", J("100@s.whatsapp.net")},
      {"own message with its original author", JID(),
       [](auto& w) {
         w.mutable_key()->set_fromme(true);
         // The recorded author is more exact than the account's own JID and replaces it, keeping
         // its device number 7.
         w.set_originalselfauthoruserjidstring("100:7@s.whatsapp.net");
       },
       "", J("100:7@s.whatsapp.net")},
      {"group without participant", JID(), [](auto& w) { w.mutable_key()->set_remotejid("123@g.us"); },
       "couldn't find sender of message W1"},
      {"group: the key's participant", JID(),
       [](auto& w) {
         w.mutable_key()->set_remotejid("123@g.us");
         w.mutable_key()->set_participant("300@s.whatsapp.net");
       },
       "", J("300@s.whatsapp.net")},
      {"group: the participant before the key's", JID(),
       [](auto& w) {
         w.mutable_key()->set_remotejid("123@g.us");
         w.mutable_key()->set_participant("300@s.whatsapp.net");
         // Both places name a participant, and the one on the message itself comes before the one
         // in its key.
         w.set_participant("301@s.whatsapp.net");
       },
       "", J("301@s.whatsapp.net")},
      {"group: a bad participant", JID(),
       [](auto& w) {
         w.mutable_key()->set_remotejid("123@g.us");
         // The part after the colon should be a device number, so "x" makes the JID unparseable.
         // The sender error names the message, unlike the error for a bad remote JID.
         w.set_participant("1:x@s.whatsapp.net");
       },
       "failed to parse sender of message W1: "},
      {"an edit stands for the edited message", JID(),
       [](auto& w) {
         auto* pm = w.mutable_message()->mutable_protocolmessage();
         pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT);
         // The event takes over the ID of the message being edited and the text of its new
         // version, not "W1" and "stored".
         pm->mutable_key()->set_id("ORIG");
         pm->mutable_editedmessage()->set_conversation("edited");
       },
       "", J("200@s.whatsapp.net"), "ORIG", "edited"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = web(row.edit);
    auto evt = fx_->cli->ParseWebMessage(row.chat, w);
    if (!row.err.empty()) {
      ASSERT_FALSE(evt.ok());
      EXPECT_EQ(evt.error().text().rfind(row.err, 0), 0u) << evt.error().text();
      continue;
    }
    ASSERT_TRUE(evt.ok()) << evt.error().text();
    EXPECT_EQ((*evt)->Info.Sender, row.sender);
    EXPECT_EQ((*evt)->Info.ID, row.id);
    EXPECT_EQ((*evt)->Info.PushName, "Bob");
    EXPECT_EQ((*evt)->Info.Timestamp, kit::Time::Unix(1700000100));
    // Compares pointers: the event refers to the very object that was passed in, not to a copy of
    // it.
    EXPECT_EQ((*evt)->SourceWebMsg, w);
    EXPECT_EQ((*evt)->Message->conversation(), row.text);
  }
  // The thread of a comment.
  auto comment = web([](auto& w) {
    // The parent key gives the thread both its message ID and its sender; the comment's own ID is
    // not involved.
    w.mutable_commentmetadata()->mutable_commentparentkey()->set_id("PARENT");
    w.mutable_commentmetadata()->mutable_commentparentkey()->set_participant("300@s.whatsapp.net");
  });
  auto evt = fx_->cli->ParseWebMessage(JID(), comment);
  ASSERT_TRUE(evt.ok());
  EXPECT_EQ((*evt)->Info.MsgMetaInfo.ThreadMessageID, "PARENT");
  EXPECT_EQ((*evt)->Info.MsgMetaInfo.ThreadMessageSenderJID, J("300@s.whatsapp.net"));
  EXPECT_TRUE((*evt)->Info.IsGroup == false);
}

TEST_F(StanzaTest, NewsletterPlaintexts) {
  const JID channel = J("120363000000000001@newsletter");
  // Takes any value as content, so that a row can pass text where bytes are required.
  auto plaintext = [](binary::Value content) {
    Node p;
    p.Tag = "plaintext";
    p.Content = std::move(content);
    return p;
  };
  Node meta;
  meta.Tag = "meta";
  meta.Attrs.Set("original_msg_t", "1700000000");
  Node full_meta = meta;
  // The two times differ in unit: the original time is in seconds, the edit time in milliseconds.
  // Reading one in the unit of the other would be off by a factor of 1000.
  full_meta.Attrs.Set("msg_edit_t", "1700000000123");
  struct Row {
    std::string name;
    binary::Nodes children;
    size_t events;
    bool edit_ts = false;
  } rows[] = {
      {"plaintext", {plaintext(binary::Bytes{binary::Str(Proto("news"))})}, 1},
      {"no plaintext", {}, 0},
      {"not bytes", {plaintext("text")}, 0},
      {"undecodable", {plaintext(binary::Bytes{binary::Str(std::string("\xff\xff\xff"))})}, 0},
      {"meta without its edit time", {plaintext(binary::Bytes{binary::Str(Proto("news"))}), meta}, 1},
      {"meta", {plaintext(binary::Bytes{binary::Str(Proto("news"))}), full_meta}, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messages_.clear();
    Handle(Stanza("N1", row.children, channel));
    // The ack is the same in every row, also where no event was raised: a payload that cannot be
    // used is still acknowledged.
    EXPECT_EQ(Answers(),
              std::vector<std::string>{R"(<ack class="message" id="N1" to=")" + channel.String() + R"("/>)"});
    ASSERT_EQ(messages_.size(), row.events);
    if (row.events == 0) continue;
    EXPECT_EQ(messages_[0]->Message->conversation(), "news");
    // There is no participant in these stanzas, and the channel itself stands as the sender.
    EXPECT_EQ(messages_[0]->Info.Sender, channel);
    // The checks are chosen by the row's name, so a new row with a meta node must have a name that
    // starts with "meta".
    if (row.name.rfind("meta", 0) == 0) {
      ASSERT_TRUE(messages_[0]->NewsletterMeta);
      EXPECT_EQ(messages_[0]->NewsletterMeta->OriginalTS, kit::Time::Unix(1700000000));
      // Without an edit time the field stays the zero time, and the event is raised all the same.
      EXPECT_EQ(messages_[0]->NewsletterMeta->EditTS, row.edit_ts ? kit::Time::UnixMilli(1700000000123) : kit::Time());
    } else {
      EXPECT_FALSE(messages_[0]->NewsletterMeta);
    }
  }
  // A failing handler withholds the synchronous ack.
  fail_handlers_ = true;
  Handle(Stanza("N2", {plaintext(binary::Bytes{binary::Str(Proto("news"))})}, channel));
  EXPECT_TRUE(Answers().empty());
}

// Protocol messages from the own phone: LID migration and placeholder
// resends.
class ProtocolMessageTest : public StanzaTest {
 protected:
  // Builds the info that a stanza would have yielded. IsFromMe follows from the user alone, so
  // 100:0 and 100:5 both count as own devices, and the code under test has to tell the phone from
  // a companion by the device number.
  std::shared_ptr<types::MessageInfo> Info(const JID& sender) {
    auto info = std::make_shared<types::MessageInfo>();
    info->Chat = J("100@s.whatsapp.net");
    info->Sender = sender;
    info->IsFromMe = sender.User == "100";
    info->ID = "P1";
    return info;
  }
  // True when an event handler failed.
  bool HandleProtocol(const JID& sender, const WAWebProtobufsE2E::ProtocolMessage& pm) {
    // The protocol message is copied into a new message each time, so a test can hand in the same
    // `pm` repeatedly or change it between calls.
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    *msg->mutable_protocolmessage() = pm;
    return static_cast<bool>(R().handleDecryptedMessage(ctx_, Info(sender), msg, 0));
  }
};

TEST_F(ProtocolMessageTest, LIDMigrationSync) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  auto* m = payload.add_pntolidmappings();
  m->set_pn(5511999990001);
  m->set_assignedlid(88001);
  m = payload.add_pntolidmappings();
  m->set_pn(5511999990002);
  m->set_assignedlid(88002);
  payload.set_chatdbmigrationtimestamp(1700000500);
  WAWebProtobufsE2E::ProtocolMessage pm;
  pm.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(payload.SerializeAsString());

  // From another account: ignored.
  HandleProtocol(J("200:0@s.whatsapp.net"), pm);
  EXPECT_TRUE(device_->LIDs()->GetLIDForPN(ctx_, J("5511999990001@s.whatsapp.net"))->IsEmpty());
  EXPECT_EQ(device_->LIDMigrationTimestamp, 0);

  EXPECT_FALSE(HandleProtocol(J("100:0@s.whatsapp.net"), pm));
  // Checked once in each direction, from number to LID for the first pair and from LID to number
  // for the second.
  EXPECT_EQ(*device_->LIDs()->GetLIDForPN(ctx_, J("5511999990001@s.whatsapp.net")), J("88001@lid"));
  EXPECT_EQ(*device_->LIDs()->GetPNForLID(ctx_, J("88002@lid")), J("5511999990002@s.whatsapp.net"));
  EXPECT_EQ(device_->LIDMigrationTimestamp, 1700000500);

  // A later timestamp leaves the stored one; the pairs are still stored.
  payload.Clear();
  m = payload.add_pntolidmappings();
  m->set_pn(5511999990003);
  m->set_assignedlid(88003);
  payload.set_chatdbmigrationtimestamp(1800000000);
  pm.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(payload.SerializeAsString());
  HandleProtocol(J("100:0@s.whatsapp.net"), pm);
  EXPECT_EQ(device_->LIDMigrationTimestamp, 1700000500);
  EXPECT_EQ(*device_->LIDs()->GetLIDForPN(ctx_, J("5511999990003@s.whatsapp.net")), J("88003@lid"));
  Open();  // stored in session.db
  EXPECT_EQ(device_->LIDMigrationTimestamp, 1700000500);

  // An undecodable payload is logged and changes nothing.
  pm.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("\xff\xff");
  // Runs on the client made by the last Open(), and the log count below is taken from that same
  // fixture.
  HandleProtocol(J("100:0@s.whatsapp.net"), pm);
  EXPECT_EQ(fx_->Count("Failed to unmarshal LID migration mapping sync payload"), 1u);
}

TEST_F(ProtocolMessageTest, PlaceholderResends) {
  WAWebProtobufsE2E::ProtocolMessage pm;
  auto* resp = pm.mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("REQ1");
  // The empty ID marks the item that keeps its two undecodable bytes. The four results are then A,
  // a broken one, C and one without a response, which the log messages number from 1.
  for (const char* id : {"A", "", "C"}) {
    auto* item = resp->add_peerdataoperationresult();
    std::string bytes = "\xff\xff";  // the second item is undecodable
    if (*id) {
      WAWebProtobufsWeb::WebMessageInfo w;
      w.mutable_key()->set_remotejid("200@s.whatsapp.net");
      w.mutable_key()->set_id(id);
      w.mutable_message()->set_conversation(std::string("resent ") + id);
      bytes = w.SerializeAsString();
    }
    item->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(bytes);
  }
  resp->add_peerdataoperationresult();  // no response at all

  // From a companion device: ignored, the protocol message itself dispatched.
  EXPECT_FALSE(HandleProtocol(J("100:5@s.whatsapp.net"), pm));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0]->Message->has_protocolmessage());
  messages_.clear();

  EXPECT_FALSE(HandleProtocol(J("100:0@s.whatsapp.net"), pm));
  // The broken items are logged and skipped without stopping the ones after them.
  ASSERT_EQ(messages_.size(), 3u);  // two resent messages, then the protocol message
  EXPECT_EQ(messages_[0]->Info.ID, "A");
  EXPECT_EQ(messages_[0]->Message->conversation(), "resent A");
  // The request's ID is carried on each resent message, so a handler can match it to what was
  // asked for.
  EXPECT_EQ(messages_[0]->UnavailableRequestID, "REQ1");
  EXPECT_EQ(messages_[1]->Info.ID, "C");
  EXPECT_EQ(messages_[1]->UnavailableRequestID, "REQ1");
  EXPECT_EQ(messages_[1]->Info.Sender, J("200@s.whatsapp.net"));
  EXPECT_EQ(fx_->Count("Failed to unmarshal protobuf web message in item #2 of response to REQ1"), 1u);
  EXPECT_EQ(fx_->Count("Missing response in item #4 of response to REQ1"), 1u);

  // A failing handler of a resent message suppresses the protocol
  // message's own event; the failure is not reported upward as a handler
  // failure of the stanza.
  messages_.clear();
  fail_handlers_ = true;
  EXPECT_FALSE(HandleProtocol(J("100:0@s.whatsapp.net"), pm));
  // Both resent messages were dispatched although the first one's handler failed. Only the
  // protocol message that would have come third is missing.
  EXPECT_EQ(messages_.size(), 2u);
}

// The messages a resend carries share the carrying stanza's receipt: a
// handler that takes their tickets holds the stanza's answer until it has
// released them all, and a failed release withholds it.
TEST_F(ProtocolMessageTest, ResentMessagesHoldTheCarryingStanzasReceipt) {
  WAWebProtobufsE2E::ProtocolMessage pm;
  auto* resp = pm.mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("REQ2");
  for (const char* id : {"A", "B"}) {
    WAWebProtobufsWeb::WebMessageInfo w;
    w.mutable_key()->set_remotejid("200@s.whatsapp.net");
    w.mutable_key()->set_id(id);
    w.mutable_message()->set_conversation(std::string("resent ") + id);
    resp->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        w.SerializeAsString());
  }
  // Shared with the handler through a shared_ptr captured by value, because the handler stays
  // registered on the client after the test body has ended.
  struct Taken {
    std::mutex m;
    std::vector<types::ReceiptTicket> tickets;
  };
  auto taken = std::make_shared<Taken>();
  fx_->cli->AddEventHandlerWithReceiptTicket([taken](const events::Event& e, types::ReceiptTicket& receipt) {
    const auto* m = events::Get<events::Message>(e);
    // Picks out the resent messages by their request ID. The ticket of the protocol message itself
    // is left alone, so its event does not hold the answer.
    if (m != nullptr && m->UnavailableRequestID == "REQ2" && receipt) {
      std::lock_guard<std::mutex> lk(taken->m);
      // Moving the ticket out is how the handler keeps it: the answer then waits for Release and
      // not for the handler's return.
      taken->tickets.push_back(std::move(receipt));
    }
    return true;
  });
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "released with success" : "released with failure");
    // New in each pass, so that the failed release of the second pass is judged on its own.
    types::ReceiptHolds holds;
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    *msg->mutable_protocolmessage() = pm;
    EXPECT_FALSE(R().handleDecryptedMessage(ctx_, Info(J("100:0@s.whatsapp.net")), msg, 0, false, &holds));
    std::vector<types::ReceiptTicket> tickets;
    {
      std::lock_guard<std::mutex> lk(taken->m);
      // Takes the tickets out under the lock and leaves the shared list empty for the next pass.
      tickets.swap(taken->tickets);
    }
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_FALSE(holds.empty());
    EXPECT_FALSE(holds.Released());
    tickets[0].Release(true);
    // One of two tickets is back, and that is not enough to let the answer go.
    EXPECT_FALSE(holds.Released());
    tickets[1].Release(ok);
    EXPECT_TRUE(holds.Released());
    // The result is true only if both tickets were released with success: true and true in the
    // first pass, true and false in the second.
    EXPECT_EQ(holds.Wait(ctx_), ok);
  }
}

class MessageInfoTest : public ::testing::Test {
 protected:
  // A device in memory with nothing but its two IDs, as parsing needs no session or database. It
  // must stay declared before fx_, which is built from it during member initialization.
  std::shared_ptr<store::Device> device_ = [] {
    auto d = std::make_shared<store::Device>();
    d->ID = J("100:1@s.whatsapp.net");
    d->LID = J("900:1@lid");
    return d;
  }();
  testsupport::ClientFixture fx_{device_};
  Receiver& R() { return testsupport::ClientTestPeer(fx_.cli).receiver(); }
};

TEST_F(MessageInfoTest, FieldsAndChildren) {
  Node n;
  n.Tag = "message";
  n.Attrs.Set("from", J("555@s.whatsapp.net"));
  n.Attrs.Set("sender_lid", J("777@lid"));
  n.Attrs.Set("id", "ABC");
  n.Attrs.Set("t", "1700000000");
  n.Attrs.Set("notify", "Bob");
  n.Attrs.Set("type", "text");
  n.Attrs.Set("server_id", "42");
  Node bot;
  bot.Tag = "bot";
  // An edit without the timestamp that should come with it. This makes the bot child incomplete
  // while its target ID is still usable.
  bot.Attrs.Set("edit", "inner");
  bot.Attrs.Set("edit_target_id", "T");
  Node meta;
  meta.Tag = "meta";
  meta.Attrs.Set("target_id", "X");
  meta.Attrs.Set("deprecated_lid_session", "true");
  Node e1;
  e1.Tag = "enc";
  e1.Attrs.Set("mediatype", "image");
  Node e2;
  e2.Tag = "enc";
  e2.Attrs.Set("mediatype", "video");
  // This node has no attributes or content; its presence alone sets the Multicast flag.
  Node mc;
  mc.Tag = "multicast";
  n.Content = binary::Nodes{bot, meta, e1, e2, mc};
  auto info = R().parseMessageInfo(n);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ((*info)->Chat, J("555@s.whatsapp.net"));
  // The sender is given by phone number, so the LID attribute supplies the alternative address.
  EXPECT_EQ((*info)->SenderAlt, J("777@lid"));
  EXPECT_EQ((*info)->ID, "ABC");
  EXPECT_EQ((*info)->ServerID, 42);
  EXPECT_EQ((*info)->Timestamp, kit::Time::Unix(1700000000));
  EXPECT_EQ((*info)->PushName, "Bob");
  // Both "enc" children name a media type, "image" and then "video", and the later one stays.
  EXPECT_EQ((*info)->MediaType, "video");
  EXPECT_TRUE((*info)->Multicast);
  EXPECT_EQ((*info)->MsgMetaInfo.TargetID, "X");
  EXPECT_EQ((*info)->MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
  // The bot child lacks its required timestamp: logged, the rest kept.
  EXPECT_EQ((*info)->MsgBotInfo.EditTargetID, "T");

  Node group = n;
  // Only `from` changes, so the missing participant is the one thing that makes this copy fail.
  group.Attrs.Set("from", J("123@g.us"));
  EXPECT_FALSE(R().parseMessageInfo(group).ok());  // no participant
  Node no_id = n;
  // Keeps the sender and drops everything else, including the required ID.
  no_id.Attrs = binary::AttrMap();
  no_id.Attrs.Set("from", J("555@s.whatsapp.net"));
  EXPECT_FALSE(R().parseMessageInfo(no_id).ok());
}

}  // namespace
}  // namespace chatlane::receive
