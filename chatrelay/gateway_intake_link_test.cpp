// The intake on the real chat client against the fake chat service in this
// process: a message from the account's phone, encrypted by a real Signal
// session, reaches the inbox, and its receipt leaves only after the item is
// in "state.json". When the write fails the receipt is withheld; the same
// stanza delivered again is answered from the decrypted-event buffer, taken
// once, written, and receipted. An unlink while a message is on its way to
// the inbox leaves it out and returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "chatlane/binary/attrs.h"
#include "chatlane/receive/message.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/util/padding/padding.h"
#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/log.h"
#include "chatrelay/server.h"
#include "chatrelay/testing/raw_conn.h"
#include "chatrelay/testing/intake_pause.h"
#include "kit/random.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"
#include "signal/session/test_device.h"

namespace chatrelay {
namespace {

namespace sp = signal_protocol;
using chatlane::binary::Node;
using chatlane::testsupport::FakeChat;
using chatlane::testsupport::FakeChatConn;
using chatlane::types::JID;

JID J(std::string_view s) { return *chatlane::types::ParseJID(s); }

using chatrelay::testing::IntakePause;

class IntakeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client's debug lines tell when its prekeys are up.
    SetLogDebug(true);
    SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(log_m_);
      log_ += l;
    });
    chatlane::testsupport::FakeChatOptions opts;
    opts.clock = clock_;
    opts.script.iq["md"] = chatlane::testsupport::IQRule{};  // the logout query
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    // A linked device in the gateway's session.db, known to the service.
    {
      auto container = chatlane::sqlstore::Container::New(deadline_, dir_.path() + "/session.db", nullptr);
      ASSERT_TRUE(container.ok()) << container.error().text();
      auto device = *(*container)->GetFirstDevice(deadline_);
      device->ID = J("100:1@s.whatsapp.net");
      device->LID = J("900:1@lid");
      device->PushName = "Ana";
      device->Account.emplace();
      device->Account->set_accountsignature(std::string(64, 'a'));
      device->Account->set_accountsignaturekey(std::string(32, 'k'));
      device->Account->set_devicesignature(std::string(64, 'd'));
      ASSERT_FALSE(device->Save(deadline_));
      ASSERT_FALSE(fake_->service().AddStoreDevice(*device));
      // The phone's first message starts a session from this bundle.
      auto pk = (*device->PreKeys()->GetOrGenPreKeys(deadline_, 1))[0];
      auto spk = *device->LoadSignedPreKey(deadline_, device->SignedPreKey.KeyID);
      bundle_.emplace(sp::keys::prekey::NewBundle(
          device->RegistrationID, 1, sp::optional::NewOptionalUint32(pk.KeyID),
          sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device->SignedPreKey.KeyID, spk->KeyPair().PublicKey(),
          spk->Signature(), sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device->IdentityKey.Pub))));
      (void)(*container)->Close();
    }
    GatewayOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    o.client_settings.endpoint = fake_->URL();
    o.client_settings.root_key = fake_->RootKey();
    o.before_intake_commit = [this] { pause_.Hook(); };
    auto g = Gateway::NewGateway(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().text();
    gw_ = *g;
    // The gateway logs in by itself.
    for (;;) {
      auto c = fake_->NextConn(deadline_);
      ASSERT_TRUE(c.ok());
      ASSERT_FALSE((*c)->WaitHandshake(deadline_));
      if ((*c)->IsLogin()) {
        conn_ = *c;
        break;
      }
    }
    while (!gw_->GetStatus().Connected && !deadline_.IsDone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(gw_->GetStatus().Connected);
    // The first login uploads prekeys; a message is sent after that, as
    // the session store's writes of both would otherwise meet.
    ASSERT_TRUE(WaitLogged("Prekey count after upload"));
  }
  bool WaitLogged(std::string_view text) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(log_m_);
        if (log_.find(text) != std::string::npos) return true;
      }
      if (deadline_.IsDone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void TearDown() override {
    pause_.Release();
    if (HasFailure()) {
      std::lock_guard<std::mutex> lk(log_m_);
      std::cerr << log_;
    }
    if (gw_) gw_->Close();
    gw_.reset();
    fake_.reset();
    SetLogSink(nullptr);
    SetLogDebug(false);
  }

  // A stanza from the account's phone (device 0) in its own chat, carrying
  // `text` in a pre-key message of the phone's session.
  Node PhoneStanza(const std::string& id, const std::string& text) {
    auto own = sp::protocol::NewSignalAddress("100", 1);
    auto builder = sp::session::NewBuilderFromSignal(phone_.Store(), own, phone_.Serializer(), phone_.Random());
    if (!session_started_) {
      EXPECT_FALSE(builder->ProcessBundle(deadline_, *bundle_));
      session_started_ = true;
    }
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    auto random = kit::SecureRandom();
    auto enc = sp::session::NewCipher(builder, own)
                   ->Encrypt(deadline_, chatlane::padding::padMessage(m.SerializeAsString(), *random));
    EXPECT_TRUE(enc.ok());
    Node e{"enc", {}, {}};
    e.Attrs.Set("type", (*enc)->Type() == 3 ? "pkmsg" : "msg");
    e.Attrs.Set("v", "2");
    e.Content = chatlane::binary::Bytes{chatlane::binary::Str((*enc)->Serialize())};
    Node n{"message", {}, {}};
    n.Attrs.Set("from", J("100:0@s.whatsapp.net"));
    n.Attrs.Set("id", id);
    n.Attrs.Set("t", "1700000000");
    n.Attrs.Set("type", "text");
    n.Content = chatlane::binary::Nodes{e};
    return n;
  }
  // Whether the client sent a receipt for `id` before `ctx` ended (the
  // service takes receipts, so every received node is looked at).
  bool WaitReceipt(const std::string& id, const kit::Context& ctx) {
    for (;;) {
      for (const Node& n : conn_->Received()) {
        if (n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == id) return true;
      }
      if (ctx.IsDone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<InboxItem> OnDisk() { return loadState(dir_.path(), clock_->Now()).Inbox; }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<FakeChatConn> conn_;
  std::shared_ptr<Gateway> gw_;
  std::optional<sp::keys::prekey::Bundle> bundle_;
  sp::testing::TestDevice phone_{"100", 0, kit::SecureRandom()};
  bool session_started_ = false;
  IntakePause pause_;
  std::mutex log_m_;
  std::string log_;
};

TEST_F(IntakeLinkTest, TheReceiptFollowsTheWriteOfTheItem) {
  ASSERT_FALSE(conn_->SendNode(deadline_, PhoneStanza("OWN1", "lembrete")));
  ASSERT_TRUE(WaitReceipt("OWN1", deadline_));
  // By the time the receipt left, the item was on disk.
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].ID, "OWN1");
  EXPECT_EQ(disk[0].Text, "lembrete");
  EXPECT_EQ(disk[0].ChatID, "100@s.whatsapp.net");
  EXPECT_EQ(disk[0].ChatName, "Você");
  EXPECT_TRUE(disk[0].IsSelf);
}

TEST_F(IntakeLinkTest, AFailedWriteWithholdsTheReceiptUntilARedeliveryIsWritten) {
  // A directory in the way of "state.json" makes every write fail.
  std::filesystem::remove(dir_.path() + "/state.json");
  std::filesystem::create_directory(dir_.path() + "/state.json");
  std::ofstream(dir_.path() + "/state.json/x") << "x";
  Node stanza = PhoneStanza("OWN2", "não perca");
  ASSERT_FALSE(conn_->SendNode(deadline_, stanza));
  // The gateway took the message and failed to write it...
  ASSERT_TRUE(WaitLogged("não foi possível salvar o estado"));
  // ...and no receipt follows (the client would send it right after the
  // handler; a short wait shows it does not).
  EXPECT_FALSE(WaitReceipt("OWN2", kit::testing::Deadline(300 * kit::kMillisecond)));
  std::filesystem::remove_all(dir_.path() + "/state.json");
  // The service delivers the stanza again: answered from the buffer, taken
  // once, written, receipted.
  ASSERT_FALSE(conn_->SendNode(deadline_, stanza));
  ASSERT_TRUE(WaitReceipt("OWN2", deadline_));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].Text, "não perca");
}

TEST_F(IntakeLinkTest, ManyMessagesAreTakenOnceEachAndReceiptedAfterTheirWrites) {
  // One after the other: the client's store refuses two decryptions that
  // meet ("database is locked"), which the phone would answer by sending
  // again; that is the store's matter, not the intake's.
  constexpr int kCount = 60;
  std::vector<Node> stanzas;
  for (int i = 0; i < kCount; i++) stanzas.push_back(PhoneStanza("B" + std::to_string(i), "item " + std::to_string(i)));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; i++) {
    ASSERT_FALSE(conn_->Post(stanzas[i]));
    ASSERT_TRUE(WaitReceipt("B" + std::to_string(i), deadline_)) << i;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("messages_per_second", std::to_string(static_cast<int>(kCount / seconds)));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), static_cast<size_t>(kCount));
  std::set<std::string> ids;
  for (const auto& item : disk) ids.insert(item.ID);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
}

// The unlink closes the connection while the stanza runner is inside the
// intake of a message from the own chat: the message, refused once the
// unlink has emptied the inbox, is neither in the inbox nor on disk, and
// the unlink returns although the closed connection's stanza runner never
// comes back to the work it left for later (its receipt is not sent: the
// service delivers it again to whichever device is linked next).
TEST_F(IntakeLinkTest, AnUnlinkWhileAMessageIsHeldAtTheIntakeLeavesItOutAndReturns) {
  ASSERT_FALSE(conn_->SendNode(deadline_, PhoneStanza("OWN3", "antes")));
  ASSERT_TRUE(WaitReceipt("OWN3", deadline_));
  ASSERT_EQ(gw_->StateCopy().Inbox.size(), 1u);
  pause_.Arm();
  ASSERT_FALSE(conn_->SendNode(deadline_, PhoneStanza("OWN4", "durante")));
  ASSERT_TRUE(pause_.WaitReached());

  const std::string token(64, 't');
  HTTPServer server(newHTTPHandler(gw_, token));
  ASSERT_FALSE(server.Listen({boost::asio::ip::address_v4::loopback(), 0}));
  std::thread serving([&] { (void)server.Serve(); });
  const uint16_t port = server.LocalEndpoint().port();
  std::atomic<bool> answered{false};
  std::string answer;
  std::thread unlink([&] {
    answer =
        chatrelay::testing::Exchange(port, "DELETE /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
    answered = true;
  });
  // Once the unlink has emptied the inbox the message goes on.
  while (!gw_->StateCopy().Inbox.empty() && !deadline_.IsDone()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(gw_->StateCopy().Inbox.empty());
  pause_.Release();
  kit::Context bound = kit::testing::Deadline(10 * kit::kSecond);
  while (!answered && !bound.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(answered) << "the unlink did not return";
  // A stuck unlink is let go on the client's clock, so the case ends.
  while (!answered && !deadline_.IsDone()) {
    clock_->Advance(kit::kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  unlink.join();
  server.Close();
  serving.join();
  server.Wait();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
  EXPECT_TRUE(gw_->StateCopy().Inbox.empty());
  EXPECT_TRUE(OnDisk().empty());
  EXPECT_FALSE(gw_->GetStatus().Linked);
  EXPECT_FALSE(WaitReceipt("OWN4", kit::testing::Deadline(100 * kit::kMillisecond)));
}

}  // namespace
}  // namespace chatrelay
