// The Gateway on the real chat client (the program's ClientMaker) against
// the fake chat service in this process, on a fake clock shared by the
// gateway, its client and the service: QR codes that run out, and a link
// by the fake phone after a new pairing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fakephone.h"
#include "chatrelay/gateway.h"
#include "chatrelay/log.h"
#include "kit/testing/temp_dir.h"
#include "kit/testing/deadline.h"

namespace chatrelay {
namespace {

using chatlane::binary::Node;
using chatlane::testsupport::FakeChat;
using chatlane::testsupport::FakeChatConn;
using chatlane::testsupport::FakePhone;

const char* const kExpired = "O QR code expirou. Gere um novo código para conectar.";

class GatewayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([](std::string_view) {});
  }

  // The fake service (over TLS with `tls`) and a gateway pointed at it;
  // with `trust_ca` the gateway trusts the service's test CA from a file.
  void Start(bool tls = false, bool trust_ca = false) {
    chatlane::testsupport::FakeChatOptions opts;
    opts.clock = clock_;
    opts.server.tls = tls;
    opts.script.iq["md"] = chatlane::testsupport::IQRule{};
    opts.script.iq["w:g2"] = chatlane::testsupport::IQRule{};
    opts.script.iq["w:g2"].content = chatlane::binary::Nodes{Node{"groups", {}, chatlane::binary::Value{}}};
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    GatewayOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    o.client_settings.endpoint = fake_->URL();
    o.client_settings.root_key = fake_->RootKey();
    if (trust_ca) {
      o.client_settings.ca_file = dir_.path() + "/ca.pem";
      std::ofstream(o.client_settings.ca_file) << fake_->server().RootCAPEM();
    }
    auto g = Gateway::NewGateway(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().text();
    gw_ = *g;
  }
  void TearDown() override {
    if (gw_) gw_->Close();
    gw_.reset();
    fake_.reset();
    SetLogSink(nullptr);
  }

  // The next connection, registering a new device; the service sends it
  // pair-device with references ending in `tag`-1 … `tag`-6.
  std::shared_ptr<FakeChatConn> Registration(const std::string& tag) {
    auto c = fake_->NextConn(deadline_);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    EXPECT_FALSE((*c)->WaitHandshake(deadline_));
    EXPECT_FALSE((*c)->IsLogin());
    std::vector<std::string> refs;
    for (int i = 1; i <= 6; i++) refs.push_back("2@" + tag + "-" + std::to_string(i));
    EXPECT_FALSE((*c)->SendNode(deadline_, phone_.PairDevice("pd-" + tag, refs)));
    return *c;
  }

  // Polls the status until `want` holds. With `advance`, once the status
  // has shown a code and while the pairing goes on, the clock is moved to
  // its next timer whenever the status has stayed the same for a while: one
  // timer at a time, each given the time to take effect, so no code can
  // pass before the gateway has shown it, however slow the machine. (A code
  // can expire on the gateway's side while the client's timer for the next
  // one, set a moment later, is still due: that is one more step.)
  Status StatusUntil(const std::function<bool(const Status&)>& want, bool advance = false) {
    using Steady = std::chrono::steady_clock;
    const auto settle = std::chrono::milliseconds(250);
    bool shown = false;
    Status seen;
    auto since = Steady::now();
    for (;;) {
      Status s = gw_->GetStatus();
      if (want(s) || deadline_.IsDone()) return s;
      shown = shown || !s.QR.empty();
      if (s.QR != seen.QR || s.Pairing != seen.Pairing || s.Error != seen.Error) {
        seen = s;
        since = Steady::now();
      }
      if (advance && shown && s.Pairing && Steady::now() - since >= settle) {
        if (auto next = clock_->NextTimerIn()) clock_->Advance(*next);
        since = Steady::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static bool ShowsRef(const Status& s, const std::string& ref) {
    return s.QR.rfind("https://wa.me/settings/linked_devices#" + ref + ",", 0) == 0;
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Gateway> gw_;
  FakePhone phone_;
};

TEST_F(GatewayLinkTest, CodesRunOutThenANewPairingLinks) {
  Start();
  auto started = gw_->Pair();
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(started->Pairing);
  auto first = Registration("a");
  ASSERT_TRUE(first);
  Status s = StatusUntil([](const Status& s) { return !s.QR.empty(); });
  EXPECT_TRUE(ShowsRef(s, "2@a-1")) << s.QR;
  EXPECT_TRUE(s.Pairing);
  EXPECT_FALSE(s.Linked);

  // The codes change on the clock, then run out: the client is
  // disconnected and the host told to start again.
  s = StatusUntil([](const Status& s) { return ShowsRef(s, "2@a-2"); }, /*advance=*/true);
  EXPECT_TRUE(ShowsRef(s, "2@a-2")) << s.QR;
  s = StatusUntil([](const Status& s) { return !s.Pairing; }, /*advance=*/true);
  EXPECT_FALSE(s.Pairing);
  EXPECT_EQ(s.QR, "");
  EXPECT_EQ(s.Error, kExpired);
  auto code = first->WaitEnded(deadline_);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1000);
  EXPECT_FALSE(gw_->CurrentClient()->IsConnected());

  // A new pairing on the same client, and the phone links it.
  auto again = gw_->Pair();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->Error, "");
  auto second = Registration("b");
  ASSERT_TRUE(second);
  s = StatusUntil([](const Status& s) { return !s.QR.empty(); });
  ASSERT_TRUE(ShowsRef(s, "2@b-1")) << s.QR;
  ASSERT_TRUE(phone_.Scan(s.QR).ok());
  ASSERT_FALSE(second->SendNode(deadline_, phone_.PairSuccess("ps-1")));
  auto confirm = second->WaitForNode(
      deadline_, [](const Node& n) { return n.Tag.view() == "iq" && n.AttrGetter().OptionalString("id") == "ps-1"; });
  ASSERT_TRUE(confirm.ok());
  EXPECT_FALSE(phone_.CheckPairDeviceSign(*confirm, "ps-1"));
  ASSERT_FALSE(second->SendNode(deadline_, chatlane::testsupport::StreamErrorNode("515")));
  // The pairing's end ("success") and the login arrive on different tasks;
  // the status may still show the registration's connection until the
  // client has logged in again on a new one.
  auto login = fake_->NextConn(deadline_);
  ASSERT_TRUE(login.ok());
  ASSERT_FALSE((*login)->WaitHandshake(deadline_));
  ASSERT_TRUE((*login)->IsLogin());
  s = StatusUntil([](const Status& s) { return s.Linked && s.Connected && !s.Pairing; });
  EXPECT_TRUE(s.Linked && s.Connected);
  EXPECT_FALSE(s.Pairing);
  EXPECT_EQ(s.JID, phone_.DeviceJID.String());
  EXPECT_EQ(s.Error, "");

  // Unlinking tells the service and leaves a fresh, unlinked client.
  EXPECT_FALSE(gw_->Disconnect());
  s = gw_->GetStatus();
  EXPECT_FALSE(s.Linked);
  EXPECT_FALSE(s.Pairing);
  // The service reads the request on its own connection task: wait for it.
  bool told = false;
  while (!told && !deadline_.IsDone()) {
    for (const auto& conn : fake_->Conns()) {
      for (const Node& n : conn->Received()) {
        auto [rm, ok] = n.GetOptionalChildByTag("remove-companion-device");
        told = told || ok;
      }
    }
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(told);
}

TEST_F(GatewayLinkTest, OverTLSTheTestCAIsTrustedFromItsFile) {
  Start(/*tls=*/true, /*trust_ca=*/true);
  ASSERT_EQ(fake_->URL().rfind("wss://", 0), 0u);
  auto started = gw_->Pair();
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(Registration("t"));
  Status s = StatusUntil([](const Status& s) { return !s.QR.empty(); });
  EXPECT_TRUE(ShowsRef(s, "2@t-1")) << s.QR;
}

TEST_F(GatewayLinkTest, OverTLSAnUntrustedServiceFailsThePairing) {
  Start(/*tls=*/true, /*trust_ca=*/false);
  auto started = gw_->Pair();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("certificate verify failed"), std::string::npos) << started.error().text();
  Status s = gw_->GetStatus();
  EXPECT_FALSE(s.Pairing);
  EXPECT_EQ(s.Error, "Não foi possível iniciar o pareamento do WhatsApp.");
  // The connection never got past TLS: no websocket reached the service.
  EXPECT_TRUE(fake_->Conns().empty());
}

}  // namespace
}  // namespace chatrelay
