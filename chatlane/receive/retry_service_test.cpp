// Retry receipts end to end: a linked client (real session.db, FakeClock)
// connected to the routing fake service over a real loopback websocket, and
// a peer device on the Signal engine connected beside it. A corrupted
// delivery gets a retry receipt with count 1; the peer's resend, corrupted
// again, one with count 2 and the keys; the peer then builds a new session
// from those keys and its next resend decrypts into one Message event.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fakeservice.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/rawpeer.h"
#include "chatlane/testsupport/jid.h"
#include "kit/encoding.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"
#include "signal/session/test_device.h"

namespace chatlane {
namespace {

namespace sp = signal_protocol;
using binary::Node;
using binary::Nodes;
using testsupport::FakeChat;
using testsupport::FakeChatOptions;
using testsupport::JournalEntry;
using types::JID;

using testsupport::J;

const JID kOwn = J("5511987654321:7@s.whatsapp.net");
const JID kOwnLID = J("184628364829374:7@lid");
const JID kBob = J("491700000002:3@s.whatsapp.net");

std::string Attr(const Node& n, std::string_view key) {
  const binary::Value* v = n.Attrs.Find(key);
  if (v == nullptr) return {};
  if (v->Text() != nullptr) return std::string(v->Text()->view());
  return v->String();
}

class RetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = *sqlstore::Container::New(deadline_, dir_.File("session.db"), nullptr);
    auto stored = testsupport::SavePairedDevice(deadline_, *container_, kOwn, kOwnLID);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    device_ = *stored;

    FakeChatOptions opts;
    opts.clock = clock_;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    auto& svc = fake_->service();
    ASSERT_FALSE(svc.AddStoreDevice(*device_));
    ASSERT_FALSE(svc.AddAccount(kBob.ToNonAD(), keys::NewKeyPair()));
    testsupport::DeviceKeys bobKeys;
    bobKeys.identityPub = std::string(32, 'b');
    bobKeys.registrationID = 1003;
    bobNoise_ = testsupport::NewKeyPair();
    bobKeys.noisePub = bobNoise_.pub;
    ASSERT_FALSE(svc.AddDevice(kBob, bobKeys));

    cli_ = NewClient(device_, log_, ClientOptions{clock_, nullptr, nullptr});
    cli_->Service.ChatURL = fake_->URL();
    cli_->Service.ServerCertRootKey = fake_->RootKey();
    cli_->Service.ChatRootCAsPEM = "";
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    ASSERT_FALSE(cli_->Connect());
    ASSERT_TRUE(events_->Wait<events::Connected>(deadline_));
    auto conn = fake_->NextConn(deadline_);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = *conn;

    auto peer = testsupport::RawPeer::Connect(deadline_, fake_->URL(), kBob, bobNoise_);
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    bob_ = std::move(*peer);
    auto first = bob_->Next(deadline_);
    ASSERT_TRUE(first.ok() && first->Tag.view() == "success");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    if (cli_) cli_->Disconnect();
    bob_.reset();
    cli_.reset();
    conn_.reset();
    fake_.reset();
    device_.reset();
    if (container_) (void)container_->Close();
  }

  // The own device's bundle with a fresh one-time prekey, as a fetch gives it.
  sp::keys::prekey::Bundle OwnBundle() {
    auto pk = (*device_->PreKeys()->GetOrGenPreKeys(deadline_, 1))[0];
    auto spk = *device_->LoadSignedPreKey(deadline_, device_->SignedPreKey.KeyID);
    return sp::keys::prekey::NewBundle(device_->RegistrationID, kOwn.Device, sp::optional::NewOptionalUint32(pk.KeyID),
                                       sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device_->SignedPreKey.KeyID,
                                       spk->KeyPair().PublicKey(), spk->Signature(),
                                       sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device_->IdentityKey.Pub)));
  }
  sp::protocol::SignalAddress OwnAddr() { return sp::protocol::NewSignalAddress(kOwn.User, kOwn.Device); }
  // Bob's next ciphertext for the own device, padded as version 2 wants.
  std::shared_ptr<sp::protocol::CiphertextMessage> BobEncrypt(const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    auto builder =
        sp::session::NewBuilderFromSignal(bobSignal_.Store(), OwnAddr(), bobSignal_.Serializer(), bobSignal_.Random());
    auto ct = sp::session::NewCipher(builder, OwnAddr())
                  ->Encrypt(deadline_, receive::padMessage(m.SerializeAsString(), *kit::SecureRandom()));
    EXPECT_TRUE(ct.ok());
    return *ct;
  }
  void BobStartSession(const sp::keys::prekey::Bundle& bundle) {
    auto builder =
        sp::session::NewBuilderFromSignal(bobSignal_.Store(), OwnAddr(), bobSignal_.Serializer(), bobSignal_.Random());
    ASSERT_FALSE(builder->ProcessBundle(deadline_, bundle));
  }
  // Bob sends message `id` to the own account through the service; `count`
  // marks a resend.
  void BobSends(const std::string& id, const sp::protocol::CiphertextMessage& ct, bool corrupt, int count = 0) {
    std::string wire = ct.Serialize();
    if (corrupt) wire[wire.size() - 1] ^= 1;  // the MAC no longer matches
    Node enc{"enc", {{"v", "2"}, {"type", ct.Type() == 3 ? "pkmsg" : "msg"}}, binary::Bytes{wire}};
    if (count > 0) enc.Attrs.Set("count", std::to_string(count));
    Node msg{"message",
             {{"id", id}, {"type", "text"}, {"to", kOwn.ToNonAD()}},
             Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", kOwn}}, Nodes{enc}}}}}};
    ASSERT_FALSE(bob_->Send(deadline_, msg));
  }
  // The n-th retry receipt the client sent for `id`, as the service read it,
  // once the service forwarded it to Bob.
  Node RetryReceipt(const std::string& id, size_t n) {
    auto delivered = fake_->service().WaitFor(deadline_, [&, seen = size_t{0}](const JournalEntry& e) mutable {
      return e.kind == JournalEntry::Kind::kReceipt && e.id == id && e.detail == "retry" && e.to == kBob && ++seen == n;
    });
    EXPECT_TRUE(delivered.ok()) << (delivered.ok() ? "" : delivered.error().text());
    std::optional<Node> found;
    testsupport::ClientFixture::WaitUntil([&] {
      size_t seen = 0;
      for (const Node& r : conn_->Received()) {
        if (r.Tag.view() == "receipt" && Attr(r, "type") == "retry" && Attr(r, "id") == id && ++seen == n) {
          found = r;
          return true;
        }
      }
      return false;
    });
    if (!found) ADD_FAILURE() << "no retry receipt " << n << " for " << id;
    return found.value_or(Node{});
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-retry-service"};
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<testsupport::LogCapture> log_ = testsupport::LogCapture::New();
  std::shared_ptr<testsupport::EventLog> events_ = std::make_shared<testsupport::EventLog>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Client> cli_;
  std::shared_ptr<testsupport::FakeChatConn> conn_;
  testsupport::KeyPair bobNoise_;
  std::unique_ptr<testsupport::RawPeer> bob_;
  sp::testing::TestDevice bobSignal_{"491700000002", 3, kit::SecureRandom()};
};

TEST_F(RetryServiceTest, CorruptedDeliveryRetriedWithKeysThenDecrypted) {
  BobStartSession(OwnBundle());
  auto first = BobEncrypt("lost at first");
  BobSends("3EB0AA", *first, true);

  // Retry 1: the retry child and the registration ID, no keys.
  Node r1 = RetryReceipt("3EB0AA", 1);
  // As the node printer shows the 4 bytes (text when they happen to be
  // printable, hex otherwise).
  const std::string reg =
      Node{"registration",
           {},
           binary::Bytes{std::string{
               static_cast<char>(device_->RegistrationID >> 24), static_cast<char>(device_->RegistrationID >> 16),
               static_cast<char>(device_->RegistrationID >> 8), static_cast<char>(device_->RegistrationID)}}}
          .String();
  const std::string t = Attr(r1.GetChildByTag("retry"), "t");
  EXPECT_EQ(t, std::to_string(clock_->Now().Unix()));
  EXPECT_EQ(r1.String(), R"(<receipt id="3EB0AA" to="491700000002:3@s.whatsapp.net" type="retry">)"
                         R"(<retry count="1" id="3EB0AA" t=")" +
                             t + R"(" v="1"/>)" + reg + "</receipt>");
  ASSERT_TRUE(events_->Wait<events::UndecryptableMessage>(deadline_));
  EXPECT_TRUE(events_->Count<events::Message>() == 0);

  // Bob resends, corrupted again: retry 2 carries the keys.
  BobSends("3EB0AA", *BobEncrypt("lost again"), true, 1);
  Node r2 = RetryReceipt("3EB0AA", 2);
  EXPECT_EQ(r2.String().rfind(R"(<receipt id="3EB0AA" to="491700000002:3@s.whatsapp.net" type="retry">)"
                              R"(<retry count="2" id="3EB0AA" t=")" +
                                  t + R"(" v="1"/>)" + reg + "<keys><type>05</type>",
                              0),
            0u)
      << r2.String();
  const Node& keys = r2.GetChildByTag("keys");
  std::vector<std::string> tags;
  for (const Node& c : keys.GetChildren()) tags.emplace_back(c.Tag.view());
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  const auto& pub = device_->IdentityKey.Pub;
  EXPECT_EQ(keys.GetChildByTag("identity").Content.ByteContent()->data.view(),
            std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  EXPECT_EQ(keys.GetChildByTag("skey").String(), preKeyToNode(device_->SignedPreKey).String());
  auto oneTime = nodeToPreKey(keys.GetChildByTag("key"));
  ASSERT_TRUE(oneTime.ok());
  auto stored = device_->PreKeys()->GetPreKey(deadline_, oneTime->KeyID);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->KeyPair.Pub, oneTime->KeyPair.Pub);
  std::string account;
  device_->Account->SerializeToString(&account);
  EXPECT_EQ(keys.GetChildByTag("device-identity").Content.ByteContent()->data.view(), account);

  // Bob builds a new session from the receipt's keys; the resend decrypts.
  auto bundle = nodeToPreKeyBundle(kOwn.Device, r2);
  ASSERT_TRUE(bundle.ok()) << bundle.error().text();
  BobStartSession(**bundle);
  auto resend = BobEncrypt("found");
  EXPECT_EQ(resend->Type(), 3u);
  BobSends("3EB0AA", *resend, false, 2);
  const events::Message* got = events_->Wait<events::Message>(deadline_);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Message->conversation(), "found");
  EXPECT_EQ(got->Info.ID, "3EB0AA");
  EXPECT_EQ(got->RetryCount, 2);
  auto receipt = fake_->service().WaitReceipt(deadline_, kBob, "3EB0AA", "inactive");
  EXPECT_TRUE(receipt.ok()) << receipt.error().text();
  EXPECT_EQ(events_->Count<events::Message>(), 1u);
}

TEST_F(RetryServiceTest, NoMoreThanFourReceiptsPerMessage) {
  BobStartSession(OwnBundle());
  for (int i = 0; i < 6; i++) BobSends("3EB0BB", *BobEncrypt("x"), true);
  // Six failures: receipts 1 to 4 (each on a task of its own, so in any
  // order), then nothing.
  std::set<std::string> counts;
  for (size_t n = 1; n <= 4; n++) counts.insert(Attr(RetryReceipt("3EB0BB", n).GetChildByTag("retry"), "count"));
  EXPECT_EQ(counts, (std::set<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
    size_t n = 0;
    for (const auto& l : log_->Lines())
      n += l.find("Not sending any more retry receipts for 3EB0BB") != std::string::npos;
    return n == 2;
  }));
  size_t sent = 0;
  for (const Node& r : conn_->Received()) sent += r.Tag.view() == "receipt" && Attr(r, "type") == "retry";
  EXPECT_EQ(sent, 4u);
}

}  // namespace
}  // namespace chatlane
