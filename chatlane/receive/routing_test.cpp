// Receiving between real clients: each client on its own session.db (two
// devices of one user sharing one), connected to the routing fake chat
// service over loopback websockets with the Noise transport. The sender's
// payloads are made with the Signal engine on its own store (the send path
// is another area's); everything after the service is the receive path as
// it runs in production: decryption, events, delivery receipts, and their
// forwarding back to the sender.
//
// The kill test runs the receiving device as a process (receive_child.cpp)
// and kills it with SIGKILL inside a handler mid-burst: after a restart on
// the same session.db every message is handled once, the interrupted one
// answered from the decrypted-event buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "chatlane/client/client.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/piped_child.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/util/padding/padding.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"

namespace chatlane::receive {
namespace {

namespace sp = signal_protocol;
using binary::Node;
using binary::Nodes;
using testsupport::EventLog;
using testsupport::FakeChat;
using types::JID;

using testsupport::J;

const JID kAlice = J("5511911110000@s.whatsapp.net");
const JID kAliceDev = J("5511911110000:1@s.whatsapp.net");
const JID kBob = J("5521922220000@s.whatsapp.net");
const JID kBobDev2 = J("5521922220000:2@s.whatsapp.net");
const JID kBobDev3 = J("5521922220000:3@s.whatsapp.net");

std::string Proto(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m.SerializeAsString();
}

// One session.db with the devices of one account, registered with the
// service.
struct Account {
  std::shared_ptr<sqlstore::Container> container;
  std::vector<std::shared_ptr<store::Device>> devices;
};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clock_) clock_ = std::make_shared<kit::FakeClock>();
    testsupport::FakeChatOptions opts;
    opts.clock = clock_;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
      for (const auto& e : fake_->service().Journal()) {
        std::cerr << e.seq << " " << testsupport::KindName(e.kind) << " " << e.from.String() << " -> " << e.to.String()
                  << " " << e.id << " " << e.detail << "\n";
      }
    }
    for (auto& c : clients_) c->Disconnect();
    clients_.clear();
    for (auto& [_, a] : accounts_) {
      a.devices.clear();
      (void)a.container->Close();
    }
    fake_.reset();
  }

  // Saves `devices` of `user` into the session.db `name` and registers them.
  Account& MakeAccount(const std::string& name, const JID& user, const std::vector<JID>& devices) {
    Account& a = accounts_[name];
    a.container = *sqlstore::Container::New(deadline_, dir_.File(name + ".db"), waLog::DiscardLogger());
    keys::KeyPair account_key = keys::NewKeyPair();
    EXPECT_FALSE(fake_->service().AddAccount(user, account_key));
    for (const JID& d : devices) {
      auto dev = testsupport::SavePairedDevice(deadline_, *a.container, account_key, d);
      EXPECT_TRUE(dev.ok()) << dev.error().text();
      EXPECT_FALSE(fake_->service().AddStoreDevice(**dev));
      a.devices.push_back(*dev);
    }
    return a;
  }

  // A client of `device`, connected, whose events go to `events`.
  std::shared_ptr<Client> Connect(const std::shared_ptr<store::Device>& device, std::shared_ptr<EventLog> events) {
    auto cli = NewClient(device, log_->Sub(device->ID->String()), ClientOptions{clock_, nullptr, nullptr});
    cli->Service.ChatURL = fake_->URL();
    cli->Service.ServerCertRootKey = fake_->RootKey();
    cli->Service.ChatRootCAsPEM = "";
    cli->AddEventHandler([events](const events::Event& e) { events->Add(e); });
    EXPECT_FALSE(cli->Connect());
    EXPECT_TRUE(events->Wait<events::Connected>(deadline_));
    clients_.push_back(cli);
    return cli;
  }

  // Waits until the service holds one-time prekeys of `device` (its
  // client's upload after the login).
  bool WaitPreKeys(const JID& device) {
    return testsupport::WaitUntil(deadline_, [&] { return fake_->service().PreKeyCount(device) > 0; });
  }

  // Gives `device` a small stock of prekeys that the service holds as
  // uploaded, so that its login has no upload to make (generating the full
  // upload takes long on a busy disk).
  void StockPreKeys(store::Device& device) {
    ASSERT_FALSE(testsupport::RegisterWithPreKeyStock(deadline_, fake_->service(), device, true));
  }

  // Sessions from `from` (a device store) to each of `to`, from bundles the
  // sender's client fetched through the service.
  void StartSessions(Client& sender, const std::shared_ptr<store::Device>& from, const std::vector<JID>& to) {
    auto bundles = testsupport::ClientTestPeer(sender).fetchPreKeys(deadline_, to);
    ASSERT_TRUE(bundles.ok()) << bundles.error().text();
    for (const JID& d : to) {
      const auto& resp = bundles->at(d);
      ASSERT_FALSE(resp.err) << resp.err.text();
      auto builder = sp::session::NewBuilderFromSignal(from, Addr(d), store::SignalSerializer());
      ASSERT_FALSE(builder->ProcessBundle(deadline_, *resp.bundle));
    }
  }
  static sp::protocol::SignalAddress Addr(const JID& d) {
    return sp::protocol::NewSignalAddress(d.SignalAddressUser(), d.Device);
  }
  // An encrypted `enc` child for `to` from `from`'s store.
  Node Enc(const std::shared_ptr<store::Device>& from, const JID& to, const std::string& text) {
    return EncBytes(from, to, Proto(text));
  }
  // The same for an encoded message.
  Node EncBytes(const std::shared_ptr<store::Device>& from, const JID& to, const std::string& encoded) {
    auto cipher =
        sp::session::NewCipher(sp::session::NewBuilderFromSignal(from, Addr(to), store::SignalSerializer()), Addr(to));
    auto m = cipher->Encrypt(deadline_, padding::padMessage(encoded, *kit::SecureRandom()));
    EXPECT_TRUE(m.ok()) << m.error().text();
    Node enc{"enc", {{"v", "2"}, {"type", (*m)->Type() == 3 ? "pkmsg" : "msg"}}, {}};
    enc.Content = binary::Bytes{binary::Str((*m)->Serialize())};
    return enc;
  }
  // A one-to-one message stanza to `user`'s `devices`, one payload each.
  Node Message(const std::shared_ptr<store::Device>& from, const std::string& id, const JID& user,
               const std::vector<JID>& devices, const std::string& text) {
    Nodes tos;
    for (const JID& d : devices) tos.push_back(Node{"to", {{"jid", d}}, Nodes{Enc(from, d, text)}});
    Node identity{"device-identity", {}, {}};
    identity.Content = binary::Bytes{binary::Str(from->Account->SerializeAsString())};
    return Node{"message",
                {{"id", id}, {"type", "text"}, {"to", user}},
                Nodes{Node{"participants", {}, std::move(tos)}, identity}};
  }

  kit::Context deadline_ = kit::testing::Deadline(90 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-receive-routing"};
  // The service's and the clients' clock (a fake one unless a fixture sets
  // another before SetUp).
  std::shared_ptr<kit::Clock> clock_;
  std::shared_ptr<testsupport::LogCapture> log_ = testsupport::LogCapture::New();
  std::unique_ptr<FakeChat> fake_;
  std::map<std::string, Account> accounts_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(RoutingTest, AMessageReachesEveryDeviceOfTheRecipientAndTheirReceiptsComeBack) {
  Account& alice = MakeAccount("alice", kAlice, {kAliceDev});
  Account& bob = MakeAccount("bob", kBob, {kBobDev2, kBobDev3});
  auto alice_events = std::make_shared<EventLog>();
  auto bob2_events = std::make_shared<EventLog>();
  auto bob3_events = std::make_shared<EventLog>();
  auto alice_cli = Connect(alice.devices[0], alice_events);
  Connect(bob.devices[0], bob2_events);
  Connect(bob.devices[1], bob3_events);
  ASSERT_TRUE(WaitPreKeys(kBobDev2));
  ASSERT_TRUE(WaitPreKeys(kBobDev3));
  StartSessions(*alice_cli, alice.devices[0], {kBobDev2, kBobDev3});

  const std::vector<std::string> texts = {"Bom dia", "Tudo bem?", "Até logo"};
  for (size_t i = 0; i < texts.size(); i++) {
    ASSERT_FALSE(testsupport::ClientTestPeer(*alice_cli)
                     .core()
                     .SendNode(deadline_, Message(alice.devices[0], kit::Sprintf("3EB0%d", i), kBob,
                                                  {kBobDev2, kBobDev3}, texts[i])));
  }
  for (const auto& [events, dev] : {std::pair{bob2_events, kBobDev2}, std::pair{bob3_events, kBobDev3}}) {
    SCOPED_TRACE(dev.String());
    for (size_t i = 0; i < texts.size(); i++) {
      const events::Message* m = events->Wait<events::Message>(deadline_, i + 1);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Info.ID, kit::Sprintf("3EB0%d", i));
      EXPECT_EQ(m->Message->conversation(), texts[i]);
      EXPECT_EQ(m->Info.Chat, kAlice);
      EXPECT_EQ(m->Info.Sender, kAliceDev);
      EXPECT_FALSE(m->Info.IsFromMe);
      EXPECT_FALSE(m->Info.IsGroup);
      EXPECT_EQ(m->Info.Type, "text");
    }
    // The service saw each message answered by the device's delivery
    // receipt, forwarded to the sender's device.
    for (size_t i = 0; i < texts.size(); i++) {
      auto r = fake_->service().WaitReceipt(deadline_, kAliceDev, kit::Sprintf("3EB0%d", i));
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }
  // The sender's client turns each forwarded receipt into a Receipt event:
  // one per recipient device and message.
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t n = 1; n <= 2 * texts.size(); n++) {
    const events::Receipt* r = alice_events->Wait<events::Receipt>(deadline_, n);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->MessageIDs.size(), 1u);
    EXPECT_EQ(r->Type, types::ReceiptType("inactive"));
    EXPECT_EQ(r->Chat, kBob);
    seen.insert({r->Sender.String(), r->MessageIDs[0]});
  }
  EXPECT_EQ(seen.size(), 2 * texts.size());
  EXPECT_TRUE(seen.count({kBobDev3.String(), "3EB02"}));
  EXPECT_TRUE(fake_->service().Failures().empty());
}

// A history-sync notification from the own phone is answered with a
// "hist_sync" receipt to the own account unless the application downloads
// history by hand and withholds that receipt too; a hand download never
// queues the notification for the history loop.
TEST_F(RoutingTest, HistorySyncNotificationsAreReceiptedUnlessBothManualSwitchesAreOn) {
  struct Row {
    uint16_t device;
    bool manual, disable_receipt, receipt;
  } rows[] = {{1, false, false, true}, {2, false, true, true}, {3, true, false, true}, {4, true, true, false}};
  std::vector<JID> devices{J("5511911110000:0@s.whatsapp.net")};
  for (const Row& r : rows) devices.push_back(JID{kAlice.User, 0, r.device, 0, kAlice.Server});
  Account& alice = MakeAccount("alice", kAlice, devices);
  const auto& phone = alice.devices[0];
  std::vector<std::shared_ptr<EventLog>> logs;
  std::vector<std::shared_ptr<Client>> clis;
  for (size_t i = 0; i < std::size(rows); i++) {
    StockPreKeys(*alice.devices[i + 1]);
    auto events = std::make_shared<EventLog>();
    auto cli =
        NewClient(alice.devices[i + 1], log_->Sub(devices[i + 1].String()), ClientOptions{clock_, nullptr, nullptr});
    cli->ManualHistorySyncDownload = rows[i].manual;
    cli->DisableManualHistorySyncReceipt = rows[i].disable_receipt;
    cli->Service.ChatURL = fake_->URL();
    cli->Service.ServerCertRootKey = fake_->RootKey();
    cli->Service.ChatRootCAsPEM = "";
    cli->AddEventHandler([events](const events::Event& e) { events->Add(e); });
    ASSERT_FALSE(cli->Connect());
    ASSERT_TRUE(events->Wait<events::Connected>(deadline_));
    clients_.push_back(cli);
    clis.push_back(cli);
    logs.push_back(events);
  }
  StartSessions(*clis[0], phone, std::vector<JID>(devices.begin() + 1, devices.end()));

  WAWebProtobufsE2E::Message hsn;
  auto* pm = hsn.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  pm->mutable_historysyncnotification()->set_synctype(WAWebProtobufsE2E::RECENT);
  pm->mutable_historysyncnotification()->set_chunkorder(1);
  Node identity{"device-identity", {}, {}};
  identity.Content = binary::Bytes{binary::Str(phone->Account->SerializeAsString())};
  auto id = [](const Row& r) { return kit::Sprintf("HSN%d", r.device); };
  for (size_t i = 0; i < std::size(rows); i++) {
    // A peer message of the phone to one companion: a bare `enc`.
    Node msg{"message",
             {{"id", id(rows[i])}, {"type", "text"}, {"to", devices[i + 1]}},
             Nodes{EncBytes(phone, devices[i + 1], hsn.SerializeAsString()), identity}};
    ASSERT_FALSE(testsupport::ClientTestPeer(*clis[0]).core().SendNode(deadline_, msg));
  }
  auto journalled = [&](const JID& from, const std::string& msg_id, const std::string& type) {
    return fake_->service().WaitFor(deadline_, [&](const testsupport::JournalEntry& e) {
      using K = testsupport::JournalEntry::Kind;
      return (e.kind == K::kReceipt || e.kind == K::kQueued) && e.from == from && e.id == msg_id && e.detail == type;
    });
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(id(rows[i]));
    // Each companion handled the message: the event, then its receipt as
    // an own message ("sender").
    const events::Message* m = logs[i]->Wait<events::Message>(deadline_);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->Info.IsFromMe);
    EXPECT_TRUE(m->Message->protocolmessage().has_historysyncnotification());
    ASSERT_TRUE(journalled(devices[i + 1], id(rows[i]), "sender").ok());
    if (rows[i].receipt) {
      auto r = journalled(devices[i + 1], id(rows[i]), "hist_sync");
      ASSERT_TRUE(r.ok()) << r.error().text();
      // Addressed to the own account, without device.
      EXPECT_EQ(r->node.Tag.view(), "receipt");
    }
  }
  for (const auto& e : fake_->service().Journal()) {
    EXPECT_FALSE(e.from == devices[4] && e.detail == "hist_sync") << "receipt sent with both manual switches on";
  }
}

// The receiving process runs on the real clock (its certificate checks read
// it), so the service and the sender do too.
class RoutingProcessTest : public RoutingTest {
 protected:
  void SetUp() override {
    clock_ = kit::RealClock();
    RoutingTest::SetUp();
  }
};

TEST_F(RoutingProcessTest, AReceiverKilledMidBurstGetsEveryMessageOnceAfterARestart) {
  fake_->service().RedeliverUnanswered(true);
  Account& alice = MakeAccount("alice", kAlice, {kAliceDev});
  Account& bob = MakeAccount("bob", kBob, {kBobDev2});
  // The receiving device is the child's: this process lets go of its store.
  bob.devices.clear();
  ASSERT_FALSE(bob.container->Close());
  auto alice_cli = Connect(alice.devices[0], std::make_shared<EventLog>());

  constexpr int kBurst = 20;
  constexpr int kKillAt = 8;
  auto id = [](int i) { return kit::Sprintf("3EB0%02d", i); };
  ::setenv("RECV_DB", dir_.File("bob.db").c_str(), 1);
  ::setenv("RECV_URL", fake_->URL().c_str(), 1);
  ::setenv("RECV_ROOTKEY", kit::HexEncode(fake_->RootKey()).c_str(), 1);
  ::setenv("RECV_BLOCK_ON", id(kKillAt).c_str(), 1);

  std::map<std::string, int> begun, done;
  auto read_until = [&](testsupport::PipedChild& child, const std::function<bool()>& stop) {
    while (!stop()) {
      std::string line = child.ReadLine(deadline_);
      if (line.empty() && deadline_.IsDone()) return false;
      if (line.rfind("begin ", 0) == 0) begun[line.substr(6)]++;
      if (line.rfind("done ", 0) == 0) done[line.substr(5)]++;
    }
    return true;
  };

  {
    testsupport::PipedChild child;
    ASSERT_TRUE(child.Start(RECEIVE_CHILD_PROGRAM));
    ASSERT_EQ(child.ReadLine(deadline_), "connected");
    ASSERT_TRUE(WaitPreKeys(kBobDev2));
    StartSessions(*alice_cli, alice.devices[0], {kBobDev2});
    for (int i = 0; i < kBurst; i++) {
      ASSERT_FALSE(testsupport::ClientTestPeer(*alice_cli)
                       .core()
                       .SendNode(deadline_, Message(alice.devices[0], id(i), kBob, {kBobDev2}, id(i))));
    }
    // Killed inside the handler of message kKillAt: decrypted and buffered,
    // not yet answered.
    ASSERT_TRUE(read_until(child, [&] { return begun.count(id(kKillAt)) != 0; }));
    // The messages before it are answered while its handler is stuck:
    // their receipts wait for their buffer clears, not for that handler.
    for (int i = 0; i < kKillAt; i++) {
      auto r = fake_->service().WaitReceipt(deadline_, kAliceDev, id(i));
      ASSERT_TRUE(r.ok()) << id(i);
    }
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    EXPECT_EQ(child.Wait(deadline_), 128 + SIGKILL);
  }
  EXPECT_EQ(done.size(), static_cast<size_t>(kKillAt));
  // Every message the service saw answered before the kill was handled.
  for (const auto& e : fake_->service().Journal()) {
    if (e.kind == testsupport::JournalEntry::Kind::kReceipt && e.to == kAliceDev) {
      EXPECT_EQ(done[e.id], 1) << e.id;
    }
  }

  ::setenv("RECV_BLOCK_ON", "", 1);
  testsupport::PipedChild again;
  ASSERT_TRUE(again.Start(RECEIVE_CHILD_PROGRAM));
  ASSERT_TRUE(read_until(again, [&] { return done.size() == static_cast<size_t>(kBurst); }));
  for (int i = 0; i < kBurst; i++) {
    EXPECT_EQ(done[id(i)], 1) << id(i);
    // The interrupted message reached a handler in both runs.
    EXPECT_EQ(begun[id(i)], i == kKillAt ? 2 : 1) << id(i);
    auto r = fake_->service().WaitReceipt(deadline_, kAliceDev, id(i));
    EXPECT_TRUE(r.ok()) << id(i);
  }
  ::close(again.in);
  again.in = -1;
  EXPECT_EQ(again.Wait(deadline_), 0);
}

}  // namespace
}  // namespace chatlane::receive
