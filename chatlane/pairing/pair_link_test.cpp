// QR linking end to end over loopback: a real client on a real session.db
// against the fake chat service, with the fake phone scanning the codes
// that the client's QR channel shows. Registration, the timed codes on the
// client's clock, pair-success and its confirmation, the service's 515,
// the login as the linked device, and the login again after a restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/pairing/qrchan.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fakephone.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/util/keys/keys.h"
#include "kit/testing/temp_dir.h"
#include "kit/testing/deadline.h"

namespace chatlane {
namespace {

using binary::Node;
using keys::KeyBytes;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::FakePhone;
using testsupport::LogCapture;
using testsupport::PairSuccessOptions;
using testsupport::Script;

const std::vector<std::string> kRefs = {"2@ref-a", "2@ref-b", "2@ref-c", "2@ref-d", "2@ref-e", "2@ref-f"};

class PairLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeChatOptions opts;
    opts.clock = clock_;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    OpenStore();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    cli_.reset();
    fake_.reset();
    if (container_) (void)container_->Close();
  }

  void OpenStore() {
    auto c = sqlstore::Container::New(deadline_, tmp_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
  }
  // Closes the client and the store, and opens the store again from the
  // file.
  void Restart() {
    cli_.reset();
    (void)container_->Close();
    container_.reset();
    OpenStore();
  }

  std::shared_ptr<Client> MakeClient(std::shared_ptr<store::Device> device) {
    events_ = std::make_shared<EventLog>();
    cli_ = NewClient(std::move(device), log_, ClientOptions{clock_, nullptr, nullptr});
    cli_->Service.ChatURL = fake_->URL();
    cli_->Service.ServerCertRootKey = fake_->RootKey();
    cli_->Service.ChatRootCAsPEM = "";
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    return cli_;
  }

  std::shared_ptr<FakeChatConn> NextConn() {
    auto c = fake_->NextConn(deadline_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return nullptr;
    EXPECT_FALSE((*c)->WaitHandshake(deadline_));
    return *c;
  }

  // The service sends pair-device on `conn` and reads the client's
  // acknowledgement.
  void SendPairDevice(FakeChatConn& conn, const std::string& id) {
    ASSERT_FALSE(conn.SendNode(deadline_, phone_.PairDevice(id, kRefs)));
    auto ack = conn.WaitForNode(deadline_, [&](const Node& n) { return IsAnswerTo(n, id); });
    ASSERT_TRUE(ack.ok()) << ack.error().text();
    EXPECT_EQ(ack->AttrGetter().OptionalString("type"), "result");
  }

  static bool IsAnswerTo(const Node& n, const std::string& id) {
    auto ag = n.AttrGetter();
    return n.Tag.view() == "iq" && ag.OptionalString("id") == id && ag.OptionalString("type") != "get" &&
           ag.OptionalString("type") != "set";
  }

  // The next item of the channel.
  QRChannelItem Next(kit::Chan<QRChannelItem>& ch) {
    auto item = ch.Recv(deadline_);
    EXPECT_TRUE(item.ok()) << item.error().text();
    return item.ok() ? *item : QRChannelItem{};
  }

  // The next item of the channel, moving the clock on by a second for each
  // millisecond of real time until it comes (the emitter may reach its
  // timer after the test moved the clock on). Between two steps the test
  // waits on the channel: an item that comes ends the wait at once.
  QRChannelItem PumpNext(kit::Chan<QRChannelItem>& ch) {
    if (auto item = ch.TryRecv()) return *item;
    for (;;) {
      if (deadline_.IsDone()) {
        ADD_FAILURE() << "no item while the clock moved on";
        return QRChannelItem{};
      }
      clock_->Advance(kit::kSecond);
      auto [moment, end_moment] = kit::WithTimeout(deadline_, kit::kMillisecond);
      auto item = ch.Recv(moment);
      end_moment();
      if (item.ok()) return *item;
      if (kit::Is(item.error(), kit::ErrChanClosed)) {
        ADD_FAILURE() << "the channel closed with no item";
        return QRChannelItem{};
      }
    }
  }

  // The phone scans `code`, the service delivers pair-success, and the
  // phone checks the client's confirmation; then the service ends the
  // stream with 515.
  void LinkWith(FakeChatConn& conn, const std::string& code, const std::string& id) {
    ASSERT_TRUE(phone_.Scan(code).ok());
    ASSERT_FALSE(conn.SendNode(deadline_, phone_.PairSuccess(id)));
    auto confirm = conn.WaitForNode(deadline_, [&](const Node& n) { return IsAnswerTo(n, id); });
    ASSERT_TRUE(confirm.ok()) << confirm.error().text();
    EXPECT_FALSE(phone_.CheckPairDeviceSign(*confirm, id)) << confirm->String();
  }

  void ExpectLoginAsLinkedDevice(FakeChatConn& conn) {
    EXPECT_TRUE(conn.IsLogin());
    const auto payload = conn.Payload();
    EXPECT_FALSE(payload.has_devicepairingdata());
    EXPECT_EQ(payload.username(), phone_.DeviceJID.UserInt());
    EXPECT_EQ(payload.device(), phone_.DeviceJID.Device);
    EXPECT_TRUE(payload.passive());
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir tmp_{"chatlane-pairlink"};
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::shared_ptr<EventLog> events_;
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<Client> cli_;
  FakePhone phone_;
};

TEST_F(PairLinkTest, FreshDeviceLinksByQRLogsInAndLogsInAgainAfterARestart) {
  auto device = container_->NewDevice();
  auto cli = MakeClient(device);
  auto ch = cli->GetQRChannel(kit::Background());
  ASSERT_TRUE(ch.ok());
  ASSERT_FALSE(cli->Connect());

  // Registration: the payload carries the device's keys, no account.
  auto reg = NextConn();
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->IsLogin());
  {
    const auto payload = reg->Payload();
    EXPECT_FALSE(payload.has_username());
    EXPECT_FALSE(payload.passive());
    ASSERT_TRUE(payload.has_devicepairingdata());
    const auto& pd = payload.devicepairingdata();
    const uint32_t rid = device->RegistrationID;
    EXPECT_EQ(pd.eregid(), std::string({static_cast<char>(rid >> 24), static_cast<char>(rid >> 16),
                                        static_cast<char>(rid >> 8), static_cast<char>(rid)}));
    EXPECT_EQ(pd.ekeytype(), "\x05");
    EXPECT_EQ(pd.eident(), KeyBytes(device->IdentityKey.Pub));
    EXPECT_EQ(pd.eskeyid().size(), 3u);
    EXPECT_EQ(pd.eskeyval(), KeyBytes(device->SignedPreKey.KeyPair.Pub));
    EXPECT_EQ(pd.eskeysig().size(), 64u);
    EXPECT_FALSE(pd.buildhash().empty());
    EXPECT_FALSE(pd.deviceprops().empty());
    EXPECT_EQ(reg->ClientStatic(), KeyBytes(device->NoiseKey.Pub));
  }

  SendPairDevice(*reg, "pd-1");
  // The first code is shown 60 s, the next 20 s, on the client's clock.
  QRChannelItem first = Next(**ch);
  EXPECT_EQ(first.Event, "code");
  EXPECT_EQ(first.Timeout, 60 * kit::kSecond);
  EXPECT_EQ(first.Code.rfind("https://wa.me/settings/linked_devices#2@ref-a,", 0), 0u) << first.Code;
  clock_->Advance(59 * kit::kSecond);
  EXPECT_FALSE((*ch)->TryRecv().has_value());
  QRChannelItem second = PumpNext(**ch);
  EXPECT_EQ(second.Event, "code");
  EXPECT_EQ(second.Timeout, 20 * kit::kSecond);
  EXPECT_EQ(second.Code.rfind("https://wa.me/settings/linked_devices#2@ref-b,", 0), 0u) << second.Code;

  LinkWith(*reg, second.Code, "ps-1");
  // The pairing's outcome is the channel's last item.
  QRChannelItem done = Next(**ch);
  EXPECT_EQ(done.Event, "success");
  EXPECT_FALSE((*ch)->Recv(deadline_).ok());
  EXPECT_TRUE(events_->Wait(deadline_, "*events.PairSuccess"));

  // The service asks for a new login; the client comes back as the linked
  // device and is logged in.
  ASSERT_FALSE(reg->SendNode(deadline_, testsupport::StreamErrorNode("515")));
  auto login = NextConn();
  ASSERT_TRUE(login);
  ExpectLoginAsLinkedDevice(*login);
  EXPECT_EQ(login->ClientStatic(), KeyBytes(device->NoiseKey.Pub));
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  EXPECT_TRUE(cli->IsLoggedIn());
  EXPECT_TRUE(cli->IsConnected());
  EXPECT_EQ(cli->Store->GetJID(), phone_.DeviceJID);
  EXPECT_EQ(cli->Store->GetLID(), phone_.DeviceLID);
  // The registration connection was closed by the client, not lost.
  auto code = reg->WaitEnded(deadline_);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1000);
  EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);

  // A new process: the store read back from the file, a new client.
  cli.reset();
  Restart();
  auto stored = container_->GetFirstDevice(deadline_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->GetJID(), phone_.DeviceJID);
  EXPECT_EQ((*stored)->GetLID(), phone_.DeviceLID);
  auto again = MakeClient(*stored);
  EXPECT_EQ(again->GetQRChannel(kit::Background()).error(), ErrQRStoreContainsID);
  ASSERT_FALSE(again->Connect());
  auto relogin = NextConn();
  ASSERT_TRUE(relogin);
  ExpectLoginAsLinkedDevice(*relogin);
  EXPECT_EQ(relogin->ClientStatic(), KeyBytes(device->NoiseKey.Pub));
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  EXPECT_TRUE(again->IsLoggedIn());
}

TEST_F(PairLinkTest, RefusedPairSuccessStoresNothingAndALaterLinkSucceeds) {
  auto cli = MakeClient(container_->NewDevice());
  auto ch = cli->GetQRChannel(kit::Background());
  ASSERT_TRUE(ch.ok());
  ASSERT_FALSE(cli->Connect());
  auto reg = NextConn();
  ASSERT_TRUE(reg);
  SendPairDevice(*reg, "pd-1");
  QRChannelItem first = Next(**ch);
  ASSERT_EQ(first.Event, "code");

  // A pair-success whose account signature does not verify: the phone is
  // told, the client drops the connection, and nothing is stored.
  ASSERT_TRUE(phone_.Scan(first.Code).ok());
  ASSERT_FALSE(reg->SendNode(deadline_, phone_.PairSuccess("ps-bad", PairSuccessOptions{.BadSignature = true})));
  auto refusal = reg->WaitForNode(deadline_, [&](const Node& n) { return IsAnswerTo(n, "ps-bad"); });
  ASSERT_TRUE(refusal.ok());
  EXPECT_EQ(refusal->AttrGetter().OptionalString("type"), "error");
  QRChannelItem failed = Next(**ch);
  EXPECT_EQ(failed.Event, "error");
  EXPECT_TRUE(kit::Is(failed.Error, ErrPairInvalidDeviceSignature)) << failed.Error.text();
  EXPECT_FALSE((*ch)->Recv(deadline_).ok());
  auto ended = reg->WaitEnded(deadline_);
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(cli->IsConnected());
  EXPECT_TRUE(cli->Store->GetJID().IsEmpty());
  {
    auto c = sqlstore::Container::New(deadline_, tmp_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok());
    auto dev = (*c)->GetFirstDevice(deadline_);
    ASSERT_TRUE(dev.ok());
    EXPECT_TRUE((*dev)->GetJID().IsEmpty());
    (void)(*c)->Close();
  }

  // The same client pairs again with a new channel and a new connection.
  auto ch2 = cli->GetQRChannel(kit::Background());
  ASSERT_TRUE(ch2.ok()) << ch2.error().text();
  ASSERT_FALSE(cli->Connect());
  auto reg2 = NextConn();
  ASSERT_TRUE(reg2);
  EXPECT_FALSE(reg2->IsLogin());
  SendPairDevice(*reg2, "pd-2");
  QRChannelItem code = Next(**ch2);
  ASSERT_EQ(code.Event, "code");
  LinkWith(*reg2, code.Code, "ps-good");
  EXPECT_EQ(Next(**ch2).Event, "success");
  ASSERT_FALSE(reg2->SendNode(deadline_, testsupport::StreamErrorNode("515")));
  auto login = NextConn();
  ASSERT_TRUE(login);
  ExpectLoginAsLinkedDevice(*login);
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  EXPECT_EQ(cli->Store->GetJID(), phone_.DeviceJID);

  cli.reset();
  Restart();
  auto stored = container_->GetFirstDevice(deadline_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->GetJID(), phone_.DeviceJID);
}

}  // namespace
}  // namespace chatlane
