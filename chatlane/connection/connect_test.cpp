// The connection lifecycle end to end: a real client against the fake chat
// service over loopback, on a FakeClock, with the device in a real SQLite
// store. Login and registration, certificate failures through the connect
// step, the login outcomes and stream errors, reconnects and their delays,
// the keepalive, refused upgrades, logout, and connections cut at every
// point of the handshake and of the first stanzas.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "chatlane/client/client.h"
#include "chatlane/connection/handshake.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/noting_clock.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/mutex.h"
#include "kit/random.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using binary::Value;
using connection::isRetryableConnectError;
using testsupport::CertFault;
using testsupport::CutKind;
using testsupport::CutPoint;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::HelloFault;
using testsupport::IQRule;
using testsupport::LogCapture;
using testsupport::LoginOutcome;
using testsupport::NotingClock;
using testsupport::Script;

const types::JID kOwnJID{"491701234567", 0, 7, 0, "s.whatsapp.net"};
const types::JID kOwnLID{"123456789", 0, 0, 0, "lid"};

std::string Attr(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  if (v == nullptr) return {};
  if (v->Text() != nullptr) return std::string(v->Text()->view());
  return kit::Sprintf("%v", *v);
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlstore::Container::New(deadline_, dir_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    cli_.reset();
    fake_.reset();
    if (container_) (void)container_->Close();
  }

  // A device that has paired: saved with its JID and read back.
  std::shared_ptr<store::Device> PairedDevice() {
    auto stored = testsupport::SavePairedDevice(deadline_, *container_, kOwnJID);
    EXPECT_TRUE(stored.ok()) << stored.error().text();
    return stored.ok() ? *stored : nullptr;
  }

  void StartFake(Script standing = Script::Default(), testsupport::LoopbackServerOptions server = {}) {
    FakeChatOptions opts;
    opts.clock = clock_;
    opts.script = std::move(standing);
    opts.server = std::move(server);
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
  }

  // A client of the fake service; `chat_root_cas` and `media_root_cas` are the
  // trust anchors of its transport (the fake's own CA when it serves TLS).
  std::shared_ptr<Client> MakeClient(std::shared_ptr<store::Device> device, std::string chat_root_cas = "",
                                     std::string media_root_cas = "") {
    ServiceSettings service;
    service.ChatURL = fake_->URL();
    service.ServerCertRootKey = fake_->RootKey();
    service.ChatRootCAsPEM = std::move(chat_root_cas);
    service.MediaRootCAsPEM = std::move(media_root_cas);
    std::shared_ptr<kit::Clock> clock = client_clock_;
    if (!clock) clock = clock_;
    cli_ = NewClient(std::move(device), log_, ClientOptions{clock, nullptr, nullptr}, service);
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    return cli_;
  }

  std::shared_ptr<FakeChatConn> NextConn() {
    auto c = fake_->NextConn(deadline_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  size_t LogCount(const std::string& part) { return log_->Count(part); }
  bool WaitLog(const std::string& part, size_t n = 1) { return !log_->WaitFor(deadline_, part, n); }
  // Checks `cond` again whenever the fake service or the client's log takes
  // something in (changes.h).
  bool WaitUntil(const std::function<bool()>& cond) { return testsupport::WaitUntil(deadline_, cond); }
  // Moves the fake clock on in `step`s, only while a timer waits, until
  // `cond` holds. The pace (a step a millisecond of real time) is the test's:
  // the client's real work (a reconnect over loopback) runs while its clock
  // moves on, so the pump keeps its sleep.
  bool PumpUntil(const std::function<bool()>& cond, kit::Duration step) {
    while (!cond()) {
      if (deadline_.IsDone()) return false;
      if (clock_->PendingTimers() > 0) clock_->Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Holds the client's handler of `tag` at a gate: a stanza's handling
  // begins (entered), waits until the test opens the gate, and ends
  // (handled). With `first_only`, later stanzas of the tag pass straight
  // through. A gate that goes opens itself, so no handler keeps the client
  // waiting.
  struct HandlerGate {
    std::shared_ptr<kit::Event> entered = std::make_shared<kit::Event>();
    std::shared_ptr<kit::Event> open = std::make_shared<kit::Event>();
    std::shared_ptr<kit::Event> handled = std::make_shared<kit::Event>();
    ~HandlerGate() { open->Set(); }
  };
  void HoldHandler(Client& cli, const std::string& tag, const HandlerGate& gate, bool first_only) {
    nodeHandler& handler = testsupport::ClientTestPeer(cli).nodeHandlers()[tag];
    handler = [handle = handler, entered = gate.entered, open = gate.open, handled = gate.handled,
               first = std::make_shared<std::atomic<bool>>(true), first_only,
               ctx = deadline_](const kit::Context& hctx, const NodePtr& node) {
      if (first_only && !first->exchange(false)) return handle(hctx, node);
      entered->Set();
      (void)open->Wait(ctx);
      handle(hctx, node);
      handled->Set();
    };
  }

  // Connects `cli`, sends `node` on the connection once it has logged in and
  // waits until its handler is held at `gate`: that connection, or null with
  // the failure recorded.
  std::shared_ptr<FakeChatConn> ConnectAndHoldAt(Client& cli, const Node& node, const HandlerGate& gate) {
    if (kit::Error err = cli.Connect()) {
      ADD_FAILURE() << "connect: " << err.text();
      return nullptr;
    }
    auto conn = NextConn();
    if (!conn) return nullptr;
    if (!events_->Wait(deadline_, "*events.Connected")) {
      ADD_FAILURE() << "not connected";
      return nullptr;
    }
    if (kit::Error sent = conn->SendNode(deadline_, node)) {
      ADD_FAILURE() << "send: " << sent.text();
      return nullptr;
    }
    if (kit::Error err = gate.entered->Wait(deadline_)) {
      ADD_FAILURE() << "handler not entered: " << err.text();
      return nullptr;
    }
    return conn;
  }

  // The bound of every wait of a test, on the real clock.
  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-connect"};
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  // The client's clock when not clock_ itself (a view of it).
  std::shared_ptr<kit::Clock> client_clock_;
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Client> cli_;
};

// ---- login and registration ----

TEST_F(ConnectTest, PairedDeviceLogsInAndFreshDeviceRegisters) {
  StartFake();
  struct Case {
    std::string name;
    bool paired;
  };
  for (const Case& tc : {Case{"login", true}, Case{"registration", false}}) {
    SCOPED_TRACE(tc.name);
    auto device = tc.paired ? PairedDevice() : container_->NewDevice();
    Script s = Script::Default();
    s.outcome_attrs.Set("lid", kOwnLID);
    fake_->QueueScript(s);
    auto cli = MakeClient(device);
    ASSERT_FALSE(cli->Connect());
    EXPECT_TRUE(cli->IsConnected());
    auto conn = NextConn();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->WaitHandshake(deadline_));

    // The server side decrypted the device's own noise key and payload.
    EXPECT_EQ(conn->ClientStatic(), std::string(reinterpret_cast<const char*>(device->NoiseKey.Pub.data()), 32));
    EXPECT_EQ(conn->IsLogin(), tc.paired);
    const auto payload = conn->Payload();
    const auto& req = conn->Request();
    EXPECT_EQ(req.target, "/ws/chat");
    EXPECT_EQ(req.headers.at("Cache-Control"), "no-cache");
    EXPECT_EQ(req.headers.at("Pragma"), "no-cache");
    EXPECT_EQ(req.headers.at("Origin"), cli->Service.Origin);
    if (tc.paired) {
      EXPECT_EQ(payload.username(), 491701234567u);
      EXPECT_EQ(payload.device(), 7u);
      ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
      EXPECT_TRUE(cli->IsLoggedIn());
      EXPECT_TRUE(cli->WaitForConnection(kit::kSecond));
      // The post-login step switched the device to active mode.
      bool active = false;
      for (const Node& n : conn->Received()) {
        if (testsupport::IQNamespace(n) == "passive") {
          EXPECT_EQ(Attr(n, "type"), "set");
          active = n.GetChildren().size() == 1 && n.GetChildren()[0].Tag == "active";
        }
      }
      EXPECT_TRUE(active);
      // The account's LID from the success stanza was stored and saved.
      EXPECT_EQ(cli->Store->GetLID(), kOwnLID);
      auto reread = container_->GetFirstDevice(deadline_);
      ASSERT_TRUE(reread.ok() && *reread);
      EXPECT_EQ((*reread)->LID, kOwnLID);
      EXPECT_EQ(testsupport::ClientTestPeer(*cli).serverTimeOffset().load(), 0);
      EXPECT_EQ(cli->AutoReconnectErrors.load(), 0);
    } else {
      EXPECT_TRUE(payload.has_devicepairingdata());
      EXPECT_FALSE(payload.has_username());
      EXPECT_FALSE(cli->IsLoggedIn());
      EXPECT_EQ(events_->Count("*events.Connected"), 1u);  // only the login case's
    }
    EXPECT_EQ(cli->Connect(), ErrAlreadyConnected);
    cli->Disconnect();
    EXPECT_FALSE(cli->IsConnected());
    cli_.reset();
  }
}

// The dial goes through the paired device's client or, before pairing,
// the pre-login one; both trust the chat anchors of the one transport, and
// the media anchors never serve the chat endpoint.
TEST_F(ConnectTest, DialsWithThePairedOrPreLoginClientOverTLS) {
  testsupport::LoopbackServerOptions server;
  server.tls = true;
  StartFake(Script::Default(), server);
  ASSERT_TRUE(fake_->URL().starts_with("wss://"));
  const std::string ca = fake_->server().RootCAPEM();
  enum class Broken { kNone, kWebsocket, kPreLogin };
  struct Case {
    std::string name;
    bool paired;
    std::string chat_cas, media_cas;
    // The client replaced by one that trusts only the platform's store,
    // which does not know the fake's CA.
    Broken broken;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"paired", true, ca, "", Broken::kNone, true},
      {"registration", false, ca, "", Broken::kNone, true},
      {"paired, pre-login client unused", true, ca, "", Broken::kPreLogin, true},
      {"paired, own client used", true, ca, "", Broken::kWebsocket, false},
      {"registration, paired client unused", false, ca, "", Broken::kWebsocket, true},
      {"registration, pre-login client used", false, ca, "", Broken::kPreLogin, false},
      {"media anchors only", true, "", ca, Broken::kNone, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    auto cli = MakeClient(tc.paired ? PairedDevice() : container_->NewDevice(), tc.chat_cas, tc.media_cas);
    auto platform_only = std::make_shared<const HTTPClient>(NewHTTPTransport("", ""), HTTPHosts::kChat);
    if (tc.broken == Broken::kWebsocket) testsupport::ClientTestPeer(*cli).websocketHTTP() = platform_only;
    if (tc.broken == Broken::kPreLogin) testsupport::ClientTestPeer(*cli).preLoginHTTP() = platform_only;
    const size_t before = fake_->Conns().size();
    kit::Error err = cli->Connect();
    if (!tc.connects) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(kit::Is(err, socket::errDialFailed)) << err.text();
      EXPECT_FALSE(cli->IsConnected());
      EXPECT_EQ(fake_->Conns().size(), before);
      cli_.reset();
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    auto conn = NextConn();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->WaitHandshake(deadline_));
    EXPECT_EQ(conn->IsLogin(), tc.paired);
    if (tc.paired) {
      ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
    }
    cli->Disconnect();
    cli_.reset();
  }
}

TEST_F(ConnectTest, MissingServerTimeKeepsThePreviousOffset) {
  StartFake(Script::Default());
  auto cli = MakeClient(PairedDevice());
  testsupport::ClientTestPeer(*cli).serverTimeOffset() = 42;
  Script s = Script::Default();
  s.outcome = LoginOutcome::kNone;
  s.after_login = {Node{"success", {{"lid", kOwnLID}}, {}}};
  fake_->QueueScript(s);
  ASSERT_FALSE(cli->Connect());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).serverTimeOffset().load(), 42);
  // A server an hour and a half ahead sets it, rounded to the second.
  cli->Disconnect();
  s.after_login = {testsupport::SuccessNode(clock_->Now().Add(5400 * kit::kSecond + 600 * kit::kMillisecond))};
  fake_->QueueScript(s);
  ASSERT_FALSE(cli->Connect());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected", 2));
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).serverTimeOffset().load(), 5400);
}

TEST_F(ConnectTest, UnifiedSessionIsSentAfterLoginAtMostOncePerInterval) {
  StartFake();
  auto cli = MakeClient(PairedDevice());
  cli->UnifiedSessionInterval = kit::kMinute;
  ASSERT_FALSE(cli->Connect());
  auto conn = NextConn();
  ASSERT_TRUE(conn);
  auto ib = conn->WaitForNode(deadline_, [](const Node& n) { return n.Tag == "ib"; });
  ASSERT_TRUE(ib.ok());
  EXPECT_TRUE(ib->Attrs.empty());
  ASSERT_EQ(ib->GetChildren().size(), 1u);
  const Node& us = ib->GetChildren()[0];
  EXPECT_EQ(us.Tag, "unified_session");
  // Server time (offset 0 here) plus three days, in milliseconds, modulo a
  // week.
  const int64_t want = (clock_->Now().UnixMilli() + 3 * 24 * 3600 * 1000LL) % (7 * 24 * 3600 * 1000LL);
  EXPECT_EQ(Attr(us, "id"), std::to_string(want));
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).connection().getUnifiedSessionID(), std::to_string(want));
  // Rate-limited sends within the interval send nothing; unlimited ones do.
  testsupport::ClientTestPeer(*cli).connection().sendUnifiedSession(true);
  testsupport::ClientTestPeer(*cli).connection().sendUnifiedSession(false);
  auto second = conn->WaitForNode(deadline_, [](const Node& n) { return n.Tag == "ib"; });
  ASSERT_TRUE(second.ok());
  size_t ibs = 0;
  for (const Node& n : conn->Received()) ibs += n.Tag == "ib";
  EXPECT_EQ(ibs, 2u);
}

// ---- certificate failures through the connect step ----

TEST_F(ConnectTest, EveryCertificateFaultFailsTheConnectWithoutKeyMaterial) {
  StartFake();
  auto device = PairedDevice();
  auto cli = MakeClient(device);
  const std::string now_text = clock_->Now().Local().RFC3339Nano();
  const std::map<CertFault, std::string> exact = {
      {CertFault::kIntermediateIssuerSerial, "unexpected intermediate issuer serial 1 (expected 0)"},
      {CertFault::kLeafKeyMismatch, "cert key doesn't match decrypted static"},
      {CertFault::kLeafSignedByOtherKey, "failed to verify leaf cert signature"},
      {CertFault::kShortLeafSignature, "unexpected length of leaf cert signature 63 (expected 64)"},
  };
  for (CertFault fault : testsupport::AllCertFaults()) {
    SCOPED_TRACE(testsupport::CertFaultName(fault));
    Script s = Script::Default();
    s.cert = fault;
    fake_->QueueScript(s);
    kit::Error err = cli->Connect();
    ASSERT_TRUE(err);
    const std::string prefix = "noise handshake failed: failed to verify server cert: ";
    EXPECT_EQ(err.text().substr(0, prefix.size()), prefix);
    if (auto it = exact.find(fault); it != exact.end()) {
      EXPECT_EQ(err.text(), prefix + it->second);
    }
    EXPECT_FALSE(cli->IsConnected());
    EXPECT_FALSE(cli->IsLoggedIn());
    auto conn = NextConn();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->WaitHandshake(deadline_));
    EXPECT_FALSE(conn->Payload().has_username());
  }
  // No log line and no error text carries the device's keys.
  std::vector<std::string> secrets;
  for (const keys::Key* k : {&device->NoiseKey.Priv, &device->NoiseKey.Pub, &device->IdentityKey.Priv}) {
    std::string raw(reinterpret_cast<const char*>(k->data()), k->size());
    for (const std::string& s : {raw, kit::HexEncode(raw), kit::HexEncodeUpper(raw), kit::Base64Encode(raw)}) {
      secrets.push_back(s);
    }
  }
  for (const std::string& line : log_->Lines()) {
    for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
  // The sound chain after them all connects.
  ASSERT_FALSE(cli->Connect());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
}

// ---- login outcomes and stream stanzas ----

TEST_F(ConnectTest, LoginOutcomesAndStreamErrors) {
  StartFake();
  struct Case {
    std::string name;
    LoginOutcome outcome;
    int reason;
    binary::AttrMap attrs;
    std::vector<Node> after;
    std::string event;  // the event the outcome gives
    bool expected;      // the disconnect that follows is expected
    bool deletes_device;
  };
  const std::vector<Case> cases = {
      {"failure 401", LoginOutcome::kFailure, 401, {}, {}, "*events.LoggedOut", true, true},
      {"failure 403", LoginOutcome::kFailure, 403, {}, {}, "*events.LoggedOut", true, true},
      {"failure 402",
       LoginOutcome::kFailure,
       402,
       {{"code", int64_t{101}}, {"expire", int64_t{3600}}},
       {},
       "*events.TemporaryBan",
       true,
       false},
      {"failure 405", LoginOutcome::kFailure, 405, {}, {}, "*events.ClientOutdated", true, false},
      {"failure 409",
       LoginOutcome::kFailure,
       409,
       {{"message", Value("bad ua")}},
       {},
       "*events.ConnectFailure",
       true,
       false},
      {"stream error 401 device_removed",
       LoginOutcome::kSuccess,
       0,
       {},
       {testsupport::StreamErrorNode("401", "device_removed")},
       "*events.LoggedOut",
       true,
       true},
      {"stream error replaced",
       LoginOutcome::kSuccess,
       0,
       {},
       {testsupport::StreamErrorNode("401", "replaced")},
       "*events.StreamReplaced",
       true,
       false},
      {"stream error 413",
       LoginOutcome::kSuccess,
       0,
       {},
       {testsupport::StreamErrorNode("413")},
       "*events.StreamError",
       false,
       false},
      {"ib",
       LoginOutcome::kSuccess,
       0,
       {},
       {testsupport::IBNode(Nodes{Node{"dirty", {}, {}},
                                  Node{"offline_preview",
                                       {{"count", int64_t{5}},
                                        {"appdata", int64_t{1}},
                                        {"message", int64_t{2}},
                                        {"notification", int64_t{1}},
                                        {"receipt", int64_t{1}}},
                                       {}},
                                  Node{"offline", {{"count", int64_t{5}}}, {}}})},
       "*events.OfflineSyncCompleted",
       false,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    const size_t expected_closes = LogCount("OnDisconnect() called, but it was expected, so not emitting event");
    auto cli = MakeClient(PairedDevice());
    cli->EnableAutoReconnect = false;
    Script s = Script::Default();
    s.outcome = tc.outcome;
    s.failure_reason = tc.reason;
    s.outcome_attrs = tc.attrs;
    s.after_login = tc.after;
    fake_->QueueScript(s);
    ASSERT_FALSE(cli->Connect());
    auto conn = NextConn();
    ASSERT_TRUE(conn);
    events::Event* evt = events_->Wait(deadline_, tc.event);
    ASSERT_TRUE(evt) << kit::Sprintf("%v", events_->Names());
    if (tc.outcome == LoginOutcome::kFailure || tc.name.starts_with("stream error")) {
      // Never logged in afterwards, whatever came before.
      EXPECT_TRUE(WaitUntil([&] { return !cli->IsLoggedIn(); }));
    }
    EXPECT_EQ(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect(), tc.expected);
    if (const auto* lo = events::Get<events::LoggedOut>(*evt)) {
      EXPECT_EQ(lo->OnConnect, tc.outcome == LoginOutcome::kFailure);
      EXPECT_EQ(lo->Reason.Code, tc.reason ? tc.reason : 401);
    }
    if (const auto* ban = events::Get<events::TemporaryBan>(*evt)) {
      EXPECT_EQ(ban->Code.Code, 101);
      EXPECT_EQ(ban->Expire, kit::kHour);
    }
    if (const auto* cf = events::Get<events::ConnectFailure>(*evt)) {
      EXPECT_EQ(cf->Reason.Code, 409);
      EXPECT_EQ(cf->Message, "bad ua");
    }
    if (tc.name == "ib") {
      auto names = events_->Names();
      auto preview = std::find(names.begin(), names.end(), "*events.OfflineSyncPreview");
      auto done = std::find(names.begin(), names.end(), "*events.OfflineSyncCompleted");
      EXPECT_LT(preview, done);
      const auto* p = events::Get<events::OfflineSyncPreview>(*events_->Wait(deadline_, "*events.OfflineSyncPreview"));
      EXPECT_EQ(p->Total, 5);
      EXPECT_EQ(p->Messages, 2);
    }
    if (tc.deletes_device) {
      EXPECT_TRUE(WaitUntil([&] { return cli->Store->GetJID().IsEmpty(); }));
      auto stored = container_->GetFirstDevice(deadline_);
      EXPECT_TRUE(stored.ok() && (!*stored || (*stored)->GetJID().IsEmpty()));
    }
    if (tc.expected) {
      // The service closes; the client neither reports it nor reconnects.
      ASSERT_FALSE(conn->Close());
      ASSERT_TRUE(WaitLog("OnDisconnect() called, but it was expected, so not emitting event", expected_closes + 1));
      EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
    }
    cli_.reset();
  }
}

// An expired or invalid client access token (stream error or login failure
// 413/414) with RefreshCAT set: the refresh runs with the connection's
// context and holds off the handling of the server's close until it has
// returned. A refresh that worked leaves the reconnect to the usual path;
// one that failed ends the connection for good with CATRefreshError.
TEST_F(ConnectTest, RefreshCATRunsBeforeTheReconnectOfAnExpiredToken) {
  StartFake();
  struct ConnTag {
    using Type = std::string;
  };
  const kit::Error refresh_down = kit::NewError("token service down");
  struct Case {
    std::string name;
    bool stream_error;  // else the login fails with the code
    int code;
    bool refresh_fails;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"stream error 413", true, 413, false, "Got 413 stream error, refreshing CAT before reconnecting..."},
      {"stream error 414, refresh fails", true, 414, true,
       "Got 414 stream error, refreshing CAT before reconnecting..."},
      {"login failure 414", false, 414, false, "Got 414/ connect failure, refreshing CAT before reconnecting..."},
      {"login failure 413, refresh fails", false, 413, true,
       "Got 413/ connect failure, refreshing CAT before reconnecting..."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    const size_t expected_closes = LogCount("OnDisconnect() called, but it was expected, so not emitting event");
    const size_t lines = LogCount(tc.log_line);
    Script s = Script::Default();
    if (tc.stream_error) {
      s.after_login = {testsupport::StreamErrorNode(std::to_string(tc.code))};
    } else {
      s.outcome = LoginOutcome::kFailure;
      s.failure_reason = tc.code;
    }
    fake_->QueueScript(s);
    auto cli = MakeClient(PairedDevice());
    // The refresh waits for the test, which meanwhile closes the
    // connection from the service's side.
    kit::Event release;
    std::atomic<int> calls{0};
    std::atomic<bool> conn_ctx{false};
    cli->RefreshCAT = [&](const kit::Context& ctx) -> kit::Error {
      const std::string* tag = ctx.Value<ConnTag>();
      conn_ctx = tag != nullptr && *tag == "conn";
      calls++;
      testsupport::NoteChange();
      (void)release.Wait(deadline_);
      return tc.refresh_fails ? refresh_down : kit::Error();
    };
    const kit::Context ctx = kit::WithValue<ConnTag>(kit::Background(), "conn");
    ASSERT_FALSE(cli->ConnectContext(ctx));
    auto conn = NextConn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_TRUE(conn_ctx.load());
    EXPECT_EQ(LogCount(tc.log_line), lines + 1);
    ASSERT_FALSE(conn->Close());
    ASSERT_TRUE(conn->WaitEnded(deadline_).ok());
    // The close waits for the refresh: nothing reported yet.
    EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
    EXPECT_EQ(events_->Count("*events.CATRefreshError"), 0u);
    release.Set();

    if (tc.refresh_fails) {
      const auto* failed = events::Get<events::CATRefreshError>(*events_->Wait(deadline_, "*events.CATRefreshError"));
      ASSERT_TRUE(failed);
      EXPECT_TRUE(kit::Is(failed->Error, refresh_down));
      EXPECT_TRUE(WaitLog("Failed to refresh CAT: token service down"));
      ASSERT_TRUE(WaitLog("OnDisconnect() called, but it was expected, so not emitting event", expected_closes + 1));
      EXPECT_TRUE(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect());
      EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
      EXPECT_EQ(fake_->Conns().size(), static_cast<size_t>(conn->index() + 1));  // no reconnect
    } else {
      // One Disconnected, and the reconnect logs in. (The first login's
      // Connected may or may not have left before its stream error.)
      ASSERT_TRUE(PumpUntil(
          [&] {
            return fake_->Conns().size() == static_cast<size_t>(conn->index() + 2) && cli->IsConnected() &&
                   cli->IsLoggedIn() && events_->Count("*events.Connected") >= 1;
          },
          100 * kit::kMillisecond));
      // The event leaves from the client's pool, the reconnect from a task
      // of its own: the login may come first.
      ASSERT_TRUE(events_->Wait(deadline_, "*events.Disconnected"));
      EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
      EXPECT_EQ(events_->Count("*events.CATRefreshError"), 0u);
      EXPECT_EQ(events_->Count("*events.StreamError"), 0u);
      EXPECT_EQ(events_->Count("*events.ConnectFailure"), 0u);
      EXPECT_TRUE(cli->IsLoggedIn());
      EXPECT_EQ(fake_->Conns().size(), static_cast<size_t>(conn->index() + 2));
      ASSERT_TRUE(NextConn());
    }
    EXPECT_EQ(calls.load(), 1);
    cli_.reset();
  }
}

TEST_F(ConnectTest, StreamError515ReconnectsAndLogsInAgain) {
  StartFake();
  Script s = Script::Default();
  s.after_login = {testsupport::StreamErrorNode("515")};
  fake_->QueueScript(s);
  auto cli = MakeClient(PairedDevice());
  ASSERT_FALSE(cli->Connect());
  auto first = NextConn();
  auto second = NextConn();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected", 1));
  ASSERT_TRUE(WaitUntil([&] { return cli->IsLoggedIn() && cli->IsConnected(); }));
  // The client closed the first connection itself; no Disconnected.
  auto code = first->WaitEnded(deadline_);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1000);
  EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
  EXPECT_EQ(events_->Count("*events.StreamError"), 0u);
  EXPECT_EQ(LogCount("Got 515 code, reconnecting..."), 1u);
}

TEST_F(ConnectTest, StreamError515WithoutLoginAutoReconnectAsksTheApplication) {
  StartFake();
  Script s = Script::Default();
  s.after_login = {testsupport::StreamErrorNode("515")};
  fake_->QueueScript(s);
  auto cli = MakeClient(PairedDevice());
  cli->DisableLoginAutoReconnect = true;
  ASSERT_FALSE(cli->Connect());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.ManualLoginReconnect"));
  EXPECT_FALSE(cli->IsLoggedIn());
  EXPECT_EQ(fake_->Conns().size(), 1u);
}

// An end of the client that comes after a 515 stream error arrived ends
// it for good: the reconnect the error asks for gives up and opens no
// connection, with a debug line rather than a failure. The end comes while
// the stream error's handler waits at a gate (before the reconnect began),
// or while the reconnect's dial is held at the service's upgrade; it is a
// Disconnect or the client's Close.
TEST_F(ConnectTest, ADisconnectAfterAStreamError515StopsItsReconnect) {
  enum class End { kDisconnect, kClose };
  struct Case {
    std::string name;
    bool during_dial;
    End end;
  };
  for (const Case& tc :
       {Case{"disconnect at the handler", false, End::kDisconnect},
        Case{"disconnect during the dial", true, End::kDisconnect}, Case{"close during the dial", true, End::kClose}}) {
    SCOPED_TRACE(tc.name);
    cli_.reset();
    fake_.reset();
    log_ = LogCapture::New();
    events_ = std::make_shared<EventLog>();
    // The first upgrade is the login's; later ones are held.
    auto upgrades = std::make_shared<std::atomic<int>>(0);
    testsupport::LoopbackServerOptions server;
    server.on_upgrade = [upgrades, hold = tc.during_dial](const testsupport::UpgradeRequest&) {
      testsupport::UpgradeDecision d;
      if (upgrades->fetch_add(1) > 0 && hold) d.action = testsupport::UpgradeAction::kStall;
      testsupport::NoteChange();
      return d;
    };
    StartFake(Script::Default(), server);
    fake_->QueueScript(Script::Default());
    auto cli = MakeClient(PairedDevice());
    HandlerGate gate;
    if (!tc.during_dial) HoldHandler(*cli, "stream:error", gate, true);
    ASSERT_FALSE(cli->Connect());
    auto first = NextConn();
    ASSERT_TRUE(first);
    ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
    kit::Error sent = first->SendNode(deadline_, testsupport::StreamErrorNode("515"));
    ASSERT_FALSE(sent) << sent.text();
    if (tc.during_dial) {
      ASSERT_TRUE(WaitUntil([&] { return upgrades->load() == 2; }));
    } else {
      ASSERT_FALSE(gate.entered->Wait(deadline_));
    }
    if (tc.end == End::kClose) {
      cli->Close();
    } else {
      cli->Disconnect();
    }
    EXPECT_FALSE(cli->IsConnected());

    gate.open->Set();
    if (!tc.during_dial) {
      ASSERT_FALSE(gate.handled->Wait(deadline_));
    }
    // The reconnect either gives up or dials.
    ASSERT_TRUE(WaitUntil([&] {
      return LogCount("Not reconnecting after 515 code") > 0 || LogCount("Failed to reconnect after 515 code") > 0 ||
             upgrades->load() > 2 || fake_->Conns().size() > 1;
    }));
    EXPECT_EQ(LogCount("Got 515 code, reconnecting..."), 1u);
    EXPECT_EQ(LogCount("Not reconnecting after 515 code"), 1u);
    EXPECT_EQ(LogCount("Failed to reconnect after 515 code"), 0u);
    EXPECT_EQ(upgrades->load(), tc.during_dial ? 2 : 1);
    EXPECT_EQ(fake_->Conns().size(), 1u);
    EXPECT_FALSE(cli->IsConnected());
    EXPECT_FALSE(cli->IsLoggedIn());
    EXPECT_TRUE(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect());
    EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
  }
}

// Two 515 stream errors of one connection make one reconnect: the second
// finds the connection ended by the first one's reconnect and leaves the
// new connection alone. Both errors are handled on the first connection's
// handler queue before its reconnect can end it (the first error's
// handling waits until the second has come, then both run in turn), and
// the first reconnect's dial waits at the service's upgrade until the
// second error has been handled.
TEST_F(ConnectTest, TwoStreamErrors515OfOneConnectionReconnectOnce) {
  auto upgrades = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<kit::Event>();
  testsupport::LoopbackServerOptions server;
  // Runs on the server's io thread; nothing else of the server is needed
  // while it waits, and the wait is bounded by the test's deadline.
  server.on_upgrade = [upgrades, release, ctx = deadline_](const testsupport::UpgradeRequest&) {
    if (upgrades->fetch_add(1) > 0) (void)release->Wait(ctx);
    return testsupport::UpgradeDecision{};
  };
  StartFake(Script::Default(), server);
  fake_->QueueScript(Script::Default());
  auto cli = MakeClient(PairedDevice());
  auto entered = std::make_shared<kit::Event>();
  auto open = std::make_shared<kit::Event>();
  {
    nodeHandler& handler = testsupport::ClientTestPeer(*cli).nodeHandlers()["stream:error"];
    struct Held {
      std::mutex m;
      std::optional<std::pair<kit::Context, NodePtr>> first;
    };
    handler = [handle = handler, entered, open, held = std::make_shared<Held>(), ctx = deadline_](
                  const kit::Context& hctx, const NodePtr& node) {
      std::unique_lock<std::mutex> lk(held->m);
      if (!held->first) {
        held->first.emplace(hctx, node);
        lk.unlock();
        entered->Set();
        (void)open->Wait(ctx);
        return;
      }
      auto [first_ctx, first_node] = *held->first;
      lk.unlock();
      handle(first_ctx, first_node);
      handle(hctx, node);
    };
  }
  ASSERT_FALSE(cli->Connect());
  auto first = NextConn();
  ASSERT_TRUE(first);
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  for (int i = 0; i < 2; i++) {
    kit::Error sent = first->SendNode(deadline_, testsupport::StreamErrorNode("515"));
    ASSERT_FALSE(sent) << sent.text();
  }
  ASSERT_FALSE(entered->Wait(deadline_));
  ASSERT_TRUE(WaitLog("<stream:error code=\"515\"/>", 2));  // both read by the client
  open->Set();
  ASSERT_TRUE(WaitLog("Got 515 code, reconnecting...", 2));
  // The second reconnect settles (gives up, or ends the first one's
  // attempt) before the first one's dial goes on.
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount("Not reconnecting after 515 code") > 0 || upgrades->load() > 2 ||
           LogCount("Failed to reconnect after 515 code") > 0;
  }));
  release->Set();
  ASSERT_TRUE(WaitUntil([&] {
    return events_->Count("*events.Connected") == 2 || fake_->Conns().size() > 2 ||
           LogCount("Failed to reconnect after 515 code") > 0;
  }));
  EXPECT_EQ(LogCount("Not reconnecting after 515 code"), 1u);
  EXPECT_EQ(LogCount("Failed to reconnect after 515 code"), 0u);
  EXPECT_EQ(LogCount("Ignoring stream error of an earlier connection"), 0u);
  EXPECT_EQ(upgrades->load(), 2);
  ASSERT_EQ(fake_->Conns().size(), 2u);
  auto second = fake_->Conns()[1];
  EXPECT_FALSE(second->Ended());
  EXPECT_TRUE(cli->IsConnected());
  EXPECT_TRUE(cli->IsLoggedIn());
  EXPECT_EQ(events_->Count("*events.Connected"), 2u);
  EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
}

// ---- reconnects ----

TEST_F(ConnectTest, ServerCloseGivesOneDisconnectedAndReconnectsAfterGrowingDelays) {
  std::mutex m;
  std::vector<kit::Time> upgrades;
  testsupport::LoopbackServerOptions server;
  server.on_upgrade = [&](const testsupport::UpgradeRequest&) {
    std::lock_guard<std::mutex> lk(m);
    upgrades.push_back(clock_->Now());
    return testsupport::UpgradeDecision{};
  };
  StartFake(Script::Default(), server);
  Script cut = Script::Default();
  cut.cut = CutPoint::kOnAccept;
  fake_->QueueScript(Script::Default());
  for (int i = 0; i < 3; i++) fake_->QueueScript(cut);
  auto noting = std::make_shared<NotingClock>(clock_);
  client_clock_ = noting;
  auto cli = MakeClient(PairedDevice());
  ASSERT_FALSE(cli->Connect());
  auto first = NextConn();
  ASSERT_TRUE(first);
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  const kit::Time lost = clock_->Now();
  size_t seen = noting->Timers().size();
  ASSERT_FALSE(first->Drop());

  // Attempts after 0 s, 2 s and 4 s fail; the one after 6 s logs in. The
  // loop is the thread that waits 0 s and then 2 s; time moves only to the
  // due time of its wait of the next delay, so neither while it dials nor
  // for another task's timer.
  const kit::Duration delays[] = {kit::Duration(), 2 * kit::kSecond, 4 * kit::kSecond, 6 * kit::kSecond};
  std::set<std::thread::id> waited_at_once;
  std::optional<std::thread::id> loop;
  auto loop_wait = [&](kit::Duration delay) -> std::optional<NotingClock::Timer> {
    for (;;) {
      std::optional<NotingClock::Timer> t = noting->WaitTimer(deadline_, seen);
      if (!t) return std::nullopt;
      seen++;
      if (t->length == kit::Duration()) waited_at_once.insert(t->thread);
      if (t->length != delay) continue;
      if (delay == kit::Duration()) return t;  // due at once: no time to move
      if (!loop && waited_at_once.count(t->thread) > 0) loop = t->thread;
      if (loop && t->thread == *loop) return t;
    }
  };
  for (const kit::Duration& delay : delays) {
    SCOPED_TRACE(kit::Sprintf("%v", delay));
    auto wait = loop_wait(delay);
    ASSERT_TRUE(wait);
    clock_->Advance(wait->Due().Sub(clock_->Now()));
  }
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected", 2));
  EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
  EXPECT_EQ(LogCount("Error reconnecting after autoreconnect sleep"), 3u);
  for (const char* line : {"Automatically reconnecting after 0s", "Automatically reconnecting after 2s",
                           "Automatically reconnecting after 4s", "Automatically reconnecting after 6s"}) {
    EXPECT_EQ(LogCount(line), 1u) << line;
  }
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(upgrades.size(), 5u);
  kit::Time prev = lost;
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(upgrades[i + 1].Sub(prev), delays[i]) << i;
    prev = upgrades[i + 1];
  }
  EXPECT_TRUE(cli->IsLoggedIn());
  EXPECT_EQ(cli->AutoReconnectErrors.load(), 0);
}

// A hook that answers false ends the loop after the attempt it was asked
// about: one attempt when it says no at once, two when it says yes first.
TEST_F(ConnectTest, AutoReconnectHookThatSaysNoEndsTheReconnects) {
  StartFake();
  Script cut = Script::Default();
  cut.cut = CutPoint::kOnAccept;
  for (const std::vector<bool>& answers : {std::vector<bool>{false}, std::vector<bool>{true, false}}) {
    SCOPED_TRACE(answers.size());
    events_ = std::make_shared<EventLog>();
    const size_t stops = LogCount("AutoReconnectHook returned false, not reconnecting");
    const size_t failures = LogCount("Error reconnecting after autoreconnect sleep");
    // The attempts meet cut connections; an attempt after them would log in.
    fake_->QueueScript(Script::Default());
    for (size_t i = 0; i < answers.size(); i++) fake_->QueueScript(cut);
    auto cli = MakeClient(PairedDevice());
    std::mutex m;
    std::vector<kit::Error> asked;
    cli->AutoReconnectHook = [&](const kit::Error& err) {
      std::lock_guard<std::mutex> lk(m);
      asked.push_back(err);
      return asked.size() <= answers.size() && answers[asked.size() - 1];
    };
    ASSERT_FALSE(cli->Connect());
    auto first = NextConn();
    ASSERT_TRUE(first);
    ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
    ASSERT_FALSE(first->Drop());
    ASSERT_TRUE(PumpUntil([&] { return LogCount("AutoReconnectHook returned false, not reconnecting") > stops; },
                          100 * kit::kMillisecond));
    EXPECT_EQ(LogCount("Error reconnecting after autoreconnect sleep"), failures + answers.size());
    EXPECT_EQ(fake_->Conns().size(), static_cast<size_t>(first->index()) + 1 + answers.size());
    {
      std::lock_guard<std::mutex> lk(m);
      ASSERT_EQ(asked.size(), answers.size());
      for (const kit::Error& err : asked) EXPECT_TRUE(isRetryableConnectError(err)) << err.text();
    }
    // Dispatched from a task of its own, possibly after the loop ended.
    EXPECT_TRUE(events_->Wait(deadline_, "*events.Disconnected"));
    EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
    EXPECT_EQ(events_->Count("*events.Connected"), 1u);
    EXPECT_FALSE(cli->IsConnected());
    EXPECT_FALSE(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect());
    for (size_t i = 0; i < answers.size(); i++) ASSERT_TRUE(NextConn());  // the attempts' connections
    cli_.reset();
  }
}

TEST_F(ConnectTest, DisconnectStopsAReconnectWaitingForItsDelay) {
  StartFake();
  Script cut = Script::Default();
  cut.cut = CutPoint::kOnAccept;
  fake_->QueueScript(Script::Default());
  fake_->QueueScript(cut);
  auto cli = MakeClient(PairedDevice());
  ASSERT_FALSE(cli->Connect());
  auto first = NextConn();
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  ASSERT_FALSE(first->Drop());
  ASSERT_TRUE(WaitLog("Automatically reconnecting after 2s"));
  EXPECT_FALSE(cli->WaitForConnection(kit::Duration()));
  cli->Disconnect();
  ASSERT_TRUE(WaitLog("Cancelling automatic reconnect due to expected disconnect"));
  // Once a disconnect was asked for, the wait for a connection gives up at
  // once.
  EXPECT_FALSE(cli->WaitForConnection(kit::kHour));
  EXPECT_EQ(fake_->Conns().size(), 2u);
}

// ---- keepalive ----

// The client's generator in the keepalive test: the process-wide one,
// noting what it hands to each thread. The keepalive draws the spread of
// each wait from it right before it sets the wait's timer, so the thread
// whose timer lasts what its draws make the wait is the keepalive task,
// whatever other tasks of the client wait meanwhile and for how long.
class DrawNotingRng : public kit::Rng {
 public:
  uint64_t Uint64() override {
    const uint64_t v = kit::GlobalRng()->Uint64();
    kit::MutexLock lk(mu_);
    draws_[std::this_thread::get_id()].push_back(v);
    return v;
  }
  // What `thread` drew so far, in order.
  std::vector<uint64_t> Draws(std::thread::id thread) {
    kit::MutexLock lk(mu_);
    auto it = draws_.find(thread);
    return it == draws_.end() ? std::vector<uint64_t>() : it->second;
  }

 private:
  kit::Mutex mu_;
  std::map<std::thread::id, std::vector<uint64_t>> draws_ GUARDED_BY(mu_);
};

// Hands out noted draws again from the `next`th on (zeros once they run
// out), so the test turns a task's draws into a wait the way the task does.
class ReplayRng : public kit::Rng {
 public:
  ReplayRng(std::vector<uint64_t> values, size_t next) : values_(std::move(values)), next_(next) {}
  uint64_t Uint64() override {
    if (next_ >= values_.size()) {
      ran_out_ = true;
      return 0;
    }
    return values_[next_++];
  }
  size_t next() const { return next_; }
  bool ran_out() const { return ran_out_; }

 private:
  std::vector<uint64_t> values_;
  size_t next_;
  bool ran_out_ = false;
};

// Pings go unanswered until the connection is dropped, with one answered
// ping among them; alone, and beside another task of the client that waits
// 25 s at a time from before the keepalive's first wait (as a request's
// time-out or a step after the login would).
TEST_F(ConnectTest, UnansweredPingsReportTimeoutsAndForceAReconnect) {
  Script quiet = Script::Default();
  quiet.iq.erase("w:p");  // pings go to the test
  StartFake(Script::Default());
  struct Case {
    std::string name;
    bool other_waits;
  };
  for (const Case& tc : {Case{"alone", false}, Case{"beside another task's 25 s waits", true}}) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    log_ = LogCapture::New();
    fake_->QueueScript(quiet);
    const size_t conns = fake_->Conns().size();
    auto noting = std::make_shared<NotingClock>(clock_);
    auto rng = std::make_shared<DrawNotingRng>();
    // MakeClient's client, on the noting generator as well as the clock.
    ServiceSettings service;
    service.ChatURL = fake_->URL();
    service.ServerCertRootKey = fake_->RootKey();
    cli_ = NewClient(PairedDevice(), log_, ClientOptions{noting, nullptr, rng}, service);
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    std::shared_ptr<Client> cli = cli_;
    if (tc.other_waits) {
      auto armed = std::make_shared<kit::Event>();
      testsupport::ClientTestPeer(*cli).tasks().Go("other waits", [noting, armed](const kit::Context& ctx) {
        while (!ctx.IsDone()) {
          auto fired = std::make_shared<kit::Event>();
          auto timer = noting->AfterFunc(25 * kit::kSecond, [fired] { fired->Set(); });
          armed->Set();
          (void)fired->Wait(ctx);
        }
      });
      ASSERT_FALSE(armed->Wait(deadline_));
    }
    ASSERT_FALSE(cli->Connect());
    auto first = NextConn();
    ASSERT_TRUE(first);
    ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));

    // The keepalive task's timers, in the order it sets them: the wait
    // before each ping (20 to 30 s) and the wait for its answer (10 s). The
    // task is the thread whose timer lasts what its draws make the wait;
    // the timers of other threads, of any length, are passed over. Time
    // moves only to the due time of the task's latest timer, so a slow
    // machine neither moves the clock while the task is between two steps
    // nor reads the clock late.
    std::optional<std::thread::id> keepalive;
    size_t seen = 0;   // timers looked at
    size_t drawn = 0;  // the keepalive's draws turned into waits
    // The wait that `thread`'s draws from the `from`th on make: 20 000 ms
    // and a whole number of ms below 10 000; none before it drew that far.
    // Moves `from` past the draws it took.
    auto drawn_wait = [&](std::thread::id thread, size_t& from) -> std::optional<kit::Duration> {
      ReplayRng replay(rng->Draws(thread), from);
      const kit::Duration wait = 20 * kit::kSecond + kit::kMillisecond * replay.Int63n(10000);
      if (replay.ran_out()) return std::nullopt;
      from = replay.next();
      return wait;
    };
    auto next_timer = [&]() -> std::optional<NotingClock::Timer> {
      for (;;) {
        std::optional<NotingClock::Timer> t = noting->WaitTimer(deadline_, seen);
        if (!t) return std::nullopt;
        seen++;
        if (!keepalive) {
          size_t from = drawn;
          if (drawn_wait(t->thread, from) == t->length) keepalive = t->thread;
        }
        if (keepalive && t->thread == *keepalive) return t;
      }
    };
    // A context ended already: a look that does not wait. (Not a structured
    // binding: the lambdas below use it.)
    std::pair<kit::Context, kit::CancelFunc> looked = kit::WithCancel(deadline_);
    looked.second();
    const kit::Context now = looked.first;
    // One ping: the wait before it, measured from the end of the previous
    // ping's wait (its answer, or its 10 s deadline) or the task's start.
    auto ping_after = [&](kit::Time wait_end) -> std::optional<binary::Node> {
      auto wait = next_timer();
      if (!wait) return std::nullopt;
      EXPECT_EQ(wait->set_at, wait_end);
      EXPECT_GE(wait->length, 20 * kit::kSecond);
      EXPECT_LT(wait->length, 30 * kit::kSecond);
      EXPECT_EQ(drawn_wait(*keepalive, drawn), wait->length);
      EXPECT_FALSE(first->WaitForIQ(now, "w:p").ok());  // none before its time
      clock_->Advance(wait->Due().Sub(clock_->Now()));
      auto ping = first->WaitForIQ(deadline_, "w:p");
      if (!ping.ok()) return std::nullopt;
      EXPECT_EQ(Attr(*ping, "type"), "get");
      return std::move(*ping);
    };
    // The ping's answer deadline: the task's next timer, 10 s from when the
    // ping went out.
    auto answer_deadline = [&]() -> std::optional<NotingClock::Timer> {
      const kit::Time sent = clock_->Now();
      auto answer = next_timer();
      if (!answer) return std::nullopt;
      EXPECT_EQ(answer->set_at, sent);
      EXPECT_EQ(answer->length, 10 * kit::kSecond);
      return answer;
    };
    // The unanswered ping's 10 s: returns when it ended.
    auto unanswered = [&](size_t timeouts) -> std::optional<kit::Time> {
      auto answer = answer_deadline();
      if (!answer) return std::nullopt;
      clock_->Advance(answer->Due().Sub(clock_->Now()));
      if (!events_->Wait(deadline_, "*events.KeepAliveTimeout", timeouts)) return std::nullopt;
      return answer->Due();
    };

    // Two pings unanswered, the third answered (an error answer counts).
    const kit::Time start = clock_->Now();
    kit::Time wait_end = start;
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      auto ping = ping_after(wait_end);
      ASSERT_TRUE(ping);
      if (i < 2) {
        auto ended = unanswered(i + 1);
        ASSERT_TRUE(ended);
        wait_end = *ended;
      } else {
        ASSERT_TRUE(answer_deadline());
        ASSERT_FALSE(first->ReplyIQError(deadline_, *ping, 500, "internal"));
        ASSERT_TRUE(events_->Wait(deadline_, "*events.KeepAliveRestored"));
        wait_end = clock_->Now();
      }
    }
    const auto* t2 = events::Get<events::KeepAliveTimeout>(*events_->Wait(deadline_, "*events.KeepAliveTimeout", 2));
    EXPECT_EQ(t2->ErrorCount, 2);
    EXPECT_EQ(t2->LastSuccess, start);

    // From here every ping goes unanswered: the ping whose wait ends more
    // than 3 minutes after the last answer drops the connection, and the
    // client reconnects (at once: the first reconnect waits no time).
    const kit::Time last_success = wait_end;
    size_t timeouts = 0;
    while (wait_end.Sub(last_success) <= 3 * kit::kMinute) {
      ASSERT_TRUE(ping_after(wait_end));
      timeouts++;
      auto ended = unanswered(2 + timeouts);
      ASSERT_TRUE(ended);
      wait_end = *ended;
      const auto* t =
          events::Get<events::KeepAliveTimeout>(*events_->Wait(deadline_, "*events.KeepAliveTimeout", 2 + timeouts));
      EXPECT_EQ(t->ErrorCount, static_cast<int64_t>(timeouts));
      EXPECT_EQ(t->LastSuccess, last_success);
    }
    EXPECT_GE(timeouts, 5u);
    EXPECT_LE(timeouts, 6u);
    ASSERT_TRUE(NextConn());  // the reconnect's
    ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected", 2));
    EXPECT_EQ(fake_->Conns().size(), conns + 2);
    EXPECT_EQ(events_->Count("*events.KeepAliveTimeout"), 2 + timeouts);
    EXPECT_EQ(events_->Count("*events.KeepAliveRestored"), 1u);
    EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
    EXPECT_EQ(LogCount("Forcing reconnect due to keepalive failure"), 1u);
    if (tc.other_waits) {
      // The other task's wait was the first timer, and passed over.
      const std::vector<NotingClock::Timer> timers = noting->Timers();
      EXPECT_EQ(timers.front().length, 25 * kit::kSecond);
      EXPECT_EQ(timers.front().set_at, start);
      EXPECT_NE(timers.front().thread, *keepalive);
    }
    cli_.reset();
  }
}

// A ping still waiting for its answer when a stream error ends its
// connection: the error handed to the ping's waiter is its answer, so no
// timeout is reported for it, and the client reconnects as the error asks.
TEST_F(ConnectTest, AStreamErrorWhileAPingWaitsIsNoKeepAliveTimeout) {
  Script quiet = Script::Default();
  quiet.iq.erase("w:p");  // pings go to the test
  StartFake(Script::Default());
  fake_->QueueScript(quiet);
  auto cli = MakeClient(PairedDevice());
  ASSERT_FALSE(cli->Connect());
  auto first = NextConn();
  ASSERT_TRUE(first);
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  // The keepalive waits 20 to 30 s before its first ping. The clock moves
  // on only while no ping has come, so the ping's own 10 s never pass.
  std::optional<binary::Node> ping;
  for (int i = 0; i < 10 && !ping; i++) {
    clock_->Advance(30 * kit::kSecond);
    auto [wait, cancel] = kit::WithTimeout(deadline_, 5 * kit::kSecond);
    auto got = first->WaitForIQ(wait, "w:p");
    cancel();
    if (got.ok()) ping = std::move(*got);
  }
  ASSERT_TRUE(ping);
  ASSERT_FALSE(first->SendNode(deadline_, testsupport::StreamErrorNode("515")));
  ASSERT_TRUE(NextConn());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected", 2));
  EXPECT_EQ(events_->Count("*events.KeepAliveTimeout"), 0u);
  EXPECT_EQ(events_->Count("*events.KeepAliveRestored"), 0u);
}

// ---- refused upgrades ----

TEST(RetryableConnectErrorTest, ByMeaning) {
  auto net = [](int e) { return kit::MakeError(socket::NetError{"connect", e, "x"}); };
  auto status = [](int code) {
    return kit::MakeError(socket::ErrWithStatusCode{socket::errDialFailed, code}, {socket::errDialFailed});
  };
  struct Case {
    std::string name;
    kit::Error err;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"refused", net(ECONNREFUSED), true},
      {"reset", net(ECONNRESET), true},
      {"host unreachable", net(EHOSTUNREACH), true},
      {"timed out", net(ETIMEDOUT), true},
      {"broken pipe", net(EPIPE), true},
      {"network layer without a number", net(0), true},
      {"operation cut off by a close", net(ECANCELED), true},
      {"other system error", net(EACCES), false},
      {"503 upgrade", status(503), true},
      {"408 upgrade", status(408), true},
      {"403 upgrade", status(403), false},
      {"505 upgrade", status(505), false},
      {"dial failed", kit::Errorf("%w: %w", socket::errDialFailed, net(EACCES)), true},
      {"handshake timed out", kit::Errorf("noise handshake failed: %w", ErrHandshakeTimedOut), true},
      {"socket closed", kit::Errorf("%w while waiting for handshake response", socket::errFrameSocketClosed), true},
      {"certificate", kit::NewError("failed to verify server cert: x"), false},
      {"none", kit::Error(), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(isRetryableConnectError(tc.err), tc.retryable) << tc.name;
}

TEST_F(ConnectTest, RefusedUpgradesAndTheInitialAutoReconnect) {
  std::atomic<int> refuse_with{503};
  testsupport::LoopbackServerOptions server;
  server.on_upgrade = [&](const testsupport::UpgradeRequest&) {
    const int code = refuse_with.load();
    if (code == 0) return testsupport::UpgradeDecision{};
    return testsupport::UpgradeDecision{testsupport::UpgradeAction::kRefuse, code};
  };
  StartFake(Script::Default(), server);

  // Without the initial reconnect both fail the connect as they are.
  auto cli = MakeClient(PairedDevice());
  for (int code : {503, 403}) {
    refuse_with = code;
    kit::Error err = cli->Connect();
    ASSERT_TRUE(err);
    EXPECT_EQ(isRetryableConnectError(err), code == 503);
    EXPECT_FALSE(cli->IsConnected());
  }
  cli->InitialAutoReconnect = true;
  refuse_with = 403;
  EXPECT_TRUE(cli->Connect());
  EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);

  // A retryable refusal reports success, Disconnected, and reconnects.
  refuse_with = 503;
  ASSERT_FALSE(cli->Connect());
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Disconnected"));
  EXPECT_TRUE(WaitLog("Initial connection failed but reconnecting in background"));
  ASSERT_TRUE(WaitLog("Automatically reconnecting after 2s"));
  refuse_with = 0;
  ASSERT_TRUE(PumpUntil([&] { return events_->Count("*events.Connected") == 1; }, 100 * kit::kMillisecond));
  EXPECT_TRUE(cli->IsLoggedIn());
}

// ---- logout ----

TEST_F(ConnectTest, LogoutSendsItsStanzaAndDeletesTheDevice) {
  StartFake();
  {
    auto unpaired = MakeClient(container_->NewDevice());
    EXPECT_EQ(unpaired->Logout(deadline_).text(), "the store doesn't contain a device JID");
    cli_.reset();
  }
  auto cli = MakeClient(PairedDevice());
  ASSERT_FALSE(cli->Connect());
  auto conn = NextConn();
  ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
  kit::Error logout_err = kit::NewError("not run");
  std::thread t([&] { logout_err = cli->Logout(deadline_); });
  auto q = conn->WaitForIQ(deadline_, "md");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(Attr(*q, "type"), "set");
  EXPECT_EQ(Attr(*q, "to"), "s.whatsapp.net");
  ASSERT_EQ(q->GetChildren().size(), 1u);
  const Node& rm = q->GetChildren()[0];
  EXPECT_EQ(rm.Tag, "remove-companion-device");
  EXPECT_EQ(Attr(rm, "jid"), kOwnJID.String());
  EXPECT_EQ(Attr(rm, "reason"), "user_initiated");
  ASSERT_FALSE(conn->ReplyIQ(deadline_, *q));
  t.join();
  EXPECT_FALSE(logout_err) << logout_err.text();
  EXPECT_FALSE(cli->IsConnected());
  EXPECT_TRUE(cli->Store->GetJID().IsEmpty());
  auto stored = container_->GetFirstDevice(deadline_);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(!*stored || (*stored)->GetJID().IsEmpty());
  auto code = conn->WaitEnded(deadline_);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1000);
  EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
  // A deleted device cannot connect again.
  EXPECT_EQ(cli->Connect().text(), "invalid use of deleted device");
}

// ---- cuts ----

TEST_F(ConnectTest, CutAtEveryPointLeavesTheClientReconnectingAndNeverLoggedInByMistake) {
  const CutPoint points[] = {CutPoint::kOnAccept,          CutPoint::kAfterClientHello,  CutPoint::kAfterServerHello,
                             CutPoint::kAfterClientFinish, CutPoint::kAfterLoginOutcome, CutPoint::kAfterStanzas};
  StartFake();
  for (CutPoint point : points) {
    for (CutKind kind : {CutKind::kDrop, CutKind::kClose}) {
      SCOPED_TRACE(kit::Sprintf("cut %d kind %d", static_cast<int>(point), static_cast<int>(kind)));
      events_ = std::make_shared<EventLog>();
      Script s = Script::Default();
      s.cut = point;
      s.cut_kind = kind;
      s.cut_after_stanzas = 1;
      fake_->QueueScript(s);
      auto cli = MakeClient(PairedDevice());
      cli->InitialAutoReconnect = true;
      const size_t before = fake_->Conns().size();
      kit::Error err = cli->Connect();
      ASSERT_FALSE(err) << err.text();
      // The cut is reported once and the next connection logs in. A cut
      // before the login outcome never leaves the client logged in: only
      // the next connection announces Connected. The clock stays put: the
      // first reconnect has no delay, and a clock moved on while the next
      // handshake runs would time it out and add an attempt.
      ASSERT_TRUE(WaitUntil([&] {
        return events_->Count("*events.Disconnected") == 1 && fake_->Conns().size() == before + 2 &&
               cli->IsConnected() && cli->IsLoggedIn() && events_->Count("*events.Connected") >= 1;
      }));
      const bool login_sent = point == CutPoint::kAfterLoginOutcome || point == CutPoint::kAfterStanzas;
      if (login_sent) {
        EXPECT_LE(events_->Count("*events.Connected"), 2u);
      } else {
        EXPECT_EQ(events_->Count("*events.Connected"), 1u);
      }
      EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
      cli->Disconnect();
      EXPECT_FALSE(cli->IsLoggedIn());
      cli_.reset();
    }
  }
}

// A success stanza whose handling begins only after its connection ended
// (a Disconnect, or a cut and the reconnect that followed) logs nothing in
// and announces nothing, while the connection that replaced it still logs
// in with its own. The handler of the first success waits at a gate until
// the connection has ended.
TEST_F(ConnectTest, ASuccessHandledAfterItsConnectionEndedIsNoLogin) {
  struct Case {
    std::string name;
    bool reconnect;  // the service cuts the connection and the client reconnects; else a Disconnect
  };
  StartFake();
  for (const Case& tc : {Case{"after a Disconnect", false}, Case{"after a cut and a reconnect", true}}) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    fake_->QueueScript(Script::Default());
    if (tc.reconnect) {
      Script next = Script::Default();
      next.outcome = LoginOutcome::kNone;  // the test sends this connection's success itself
      fake_->QueueScript(next);
    }
    auto cli = MakeClient(PairedDevice());
    HandlerGate gate;
    HoldHandler(*cli, "success", gate, true);
    const size_t ignored = LogCount("Ignoring connect success of a connection that has ended");

    ASSERT_FALSE(cli->Connect());
    auto first = NextConn();
    ASSERT_TRUE(first);
    ASSERT_FALSE(gate.entered->Wait(deadline_));
    std::shared_ptr<FakeChatConn> second;
    if (tc.reconnect) {
      ASSERT_FALSE(first->Drop());
      second = NextConn();
      ASSERT_TRUE(second);
      ASSERT_TRUE(WaitUntil([&] { return cli->IsConnected(); }));  // the first reconnect has no delay
    } else {
      cli->Disconnect();
      EXPECT_FALSE(cli->IsConnected());
    }
    gate.open->Set();
    ASSERT_FALSE(gate.handled->Wait(deadline_));
    EXPECT_FALSE(cli->IsLoggedIn());
    EXPECT_EQ(LogCount("Ignoring connect success of a connection that has ended"), ignored + 1);
    EXPECT_EQ(events_->Count("*events.Connected"), 0u);

    if (tc.reconnect) {
      // The current connection's own success logs in and announces it once.
      ASSERT_FALSE(second->WaitHandshake(deadline_));  // the service's side of it may still run
      kit::Error sent = second->SendNode(deadline_, testsupport::SuccessNode(clock_->Now()));
      ASSERT_FALSE(sent) << sent.text();
      ASSERT_TRUE(events_->Wait(deadline_, "*events.Connected"));
      EXPECT_TRUE(cli->IsLoggedIn());
      EXPECT_EQ(events_->Count("*events.Connected"), 1u);
      EXPECT_TRUE(events_->Wait(deadline_, "*events.Disconnected"));  // the cut's, from a task of its own
      EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
      cli->Disconnect();
      EXPECT_FALSE(cli->IsLoggedIn());
    }
    cli_.reset();
  }
}

// A stream error or a login failure whose handling begins only after its
// connection was cut and the client reconnected leaves the newer connection
// alone: it stays connected and logged in, nothing is reported for it, the
// disconnect it may end in is not marked expected, and the device is kept.
// The late stanza is logged and ignored. The handler of the first
// connection's stanza waits at a gate until the next connection has logged
// in.
TEST_F(ConnectTest, AStreamErrorOrFailureHandledAfterItsConnectionWasReplacedLeavesTheNewOneAlone) {
  struct Case {
    std::string name;
    Node node;          // sent on the first connection after its login
    std::string event;  // what it reports for the current connection; none for a reconnect
    std::string ignored;
  };
  const std::string late_stream_error = "Ignoring stream error of an earlier connection";
  const std::string late_failure = "Ignoring connect failure of an earlier connection";
  const std::vector<Case> cases = {
      {"unknown stream error", testsupport::StreamErrorNode("413"), "*events.StreamError", late_stream_error},
      {"stream error replaced", testsupport::StreamErrorNode("401", "replaced"), "*events.StreamReplaced",
       late_stream_error},
      {"stream error device_removed", testsupport::StreamErrorNode("401", "device_removed"), "*events.LoggedOut",
       late_stream_error},
      {"stream error 515", testsupport::StreamErrorNode("515"), "", late_stream_error},  // would reconnect
      {"failure 401", testsupport::FailureNode(401), "*events.LoggedOut", late_failure},
      {"failure 409", testsupport::FailureNode(409), "*events.ConnectFailure", late_failure},
  };
  StartFake();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    fake_->QueueScript(Script::Default());
    fake_->QueueScript(Script::Default());
    auto device = PairedDevice();
    auto cli = MakeClient(device);
    HandlerGate gate;
    HoldHandler(*cli, std::string(tc.node.Tag.view()), gate, true);
    const size_t ignored = LogCount(tc.ignored);

    auto first = ConnectAndHoldAt(*cli, tc.node, gate);
    ASSERT_TRUE(first);
    // The cut, and the next connection logs in (the first reconnect has no
    // delay).
    ASSERT_FALSE(first->Drop());
    auto second = NextConn();
    ASSERT_TRUE(second);
    ASSERT_TRUE(WaitUntil([&] {
      return cli->IsConnected() && cli->IsLoggedIn() && events_->Count("*events.Connected") == 2 &&
             events_->Count("*events.Disconnected") == 1;
    }));

    gate.open->Set();
    ASSERT_FALSE(gate.handled->Wait(deadline_));
    EXPECT_EQ(LogCount(tc.ignored), ignored + 1);
    EXPECT_TRUE(cli->IsConnected());
    EXPECT_TRUE(cli->IsLoggedIn());
    EXPECT_FALSE(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect());
    {
      std::shared_lock<std::shared_mutex> lk(device->mu);
      EXPECT_FALSE(device->Deleted);
    }
    if (!tc.event.empty()) {
      EXPECT_EQ(events_->Count(tc.event), 0u);
    }
    EXPECT_EQ(events_->Count("*events.Disconnected"), 1u);
    EXPECT_EQ(events_->Count("*events.StreamError"), 0u);
    EXPECT_EQ(fake_->Conns().size(), static_cast<size_t>(second->index() + 1));  // no reconnect of its own
    EXPECT_FALSE(second->Ended());
    cli->Disconnect();
    EXPECT_FALSE(cli->IsLoggedIn());
    cli_.reset();
  }
}

// A stream error or a login failure whose handling begins after its
// connection was cut, with no connection after it yet, still decides what
// follows: it reports its event, and one that ends the session for good
// marks the disconnect expected. (No automatic reconnect here, so that no
// newer connection comes up meanwhile.)
TEST_F(ConnectTest, AStreamErrorOrFailureHandledAfterItsConnectionEndedStillDecides) {
  struct Case {
    std::string name;
    Node node;
    std::string event;
    bool expected;  // the disconnect is marked expected
  };
  const std::vector<Case> cases = {
      {"unknown stream error", testsupport::StreamErrorNode("413"), "*events.StreamError", false},
      {"stream error replaced", testsupport::StreamErrorNode("401", "replaced"), "*events.StreamReplaced", true},
      {"failure 409", testsupport::FailureNode(409), "*events.ConnectFailure", true},
  };
  StartFake();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    fake_->QueueScript(Script::Default());
    auto cli = MakeClient(PairedDevice());
    cli->EnableAutoReconnect = false;
    HandlerGate gate;
    HoldHandler(*cli, std::string(tc.node.Tag.view()), gate, false);

    auto first = ConnectAndHoldAt(*cli, tc.node, gate);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->Drop());
    ASSERT_TRUE(events_->Wait(deadline_, "*events.Disconnected"));
    EXPECT_FALSE(cli->IsConnected());

    gate.open->Set();
    ASSERT_FALSE(gate.handled->Wait(deadline_));
    EXPECT_TRUE(events_->Wait(deadline_, tc.event));
    EXPECT_EQ(events_->Count(tc.event), 1u);
    EXPECT_FALSE(cli->IsLoggedIn());
    EXPECT_EQ(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect(), tc.expected);
    EXPECT_EQ(fake_->Conns().size(), static_cast<size_t>(first->index() + 1));
    cli_.reset();
  }
}

// ---- a service that says nothing ----

// A loopback listener whose connections the kernel completes (its backlog)
// and that never says anything: the websocket upgrade gets no answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return port_ != 0; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connect that meets a silent service holds nothing of the client: the
// connection state answers at once while it waits, a Disconnect cancels it
// (in the websocket upgrade or in the handshake), and without one the dial
// gives up after its bound (real time, shortened here), as a retryable
// failure.
TEST_F(ConnectTest, ASilentServiceHoldsNothingAndADisconnectCancelsTheConnect) {
  struct Case {
    std::string name;
    bool silent_upgrade;  // else the upgrade is answered and the hello is not
    bool disconnect;      // else the dial's bound ends it
  };
  const Case cases[] = {
      {"silent upgrade, dial bound", true, false},
      {"silent upgrade, Disconnect", true, true},
      {"silent hello, Disconnect", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    std::shared_ptr<Client> cli;
    if (tc.silent_upgrade) {
      ServiceSettings service;
      service.ChatURL = silent.URL();
      // Never reached where a Disconnect ends the connect.
      service.DialTimeout = tc.disconnect ? 60 * kit::kSecond : 300 * kit::kMillisecond;
      cli_ = NewClient(PairedDevice(), log_, ClientOptions{clock_, nullptr, nullptr}, service);
      cli = cli_;
    } else {
      StartFake();
      Script s = Script::Default();
      s.hello = HelloFault::kStall;
      fake_->QueueScript(s);
      cli = MakeClient(PairedDevice());
    }
    kit::Error result;
    kit::Event done;  // set once `result` is the connect's
    std::thread connecting([&] {
      result = cli->Connect();
      done.Set();
    });
    if (tc.silent_upgrade) {
      ASSERT_TRUE(WaitLog("Dialing " + silent.URL()));
    } else {
      // The service took the connection; its hello never comes.
      auto conn = NextConn();
      ASSERT_TRUE(conn);
    }
    // Nothing the application asks waits for the connect in flight.
    for (int i = 0; i < 3; i++) {
      EXPECT_FALSE(cli->IsConnected());
      EXPECT_FALSE(cli->IsLoggedIn());
    }
    if (tc.disconnect) {
      EXPECT_FALSE(done.IsSet());
      cli->Disconnect();
    }
    ASSERT_FALSE(done.Wait(deadline_));
    connecting.join();
    kit::Error err = result;
    ASSERT_TRUE(err);
    EXPECT_FALSE(cli->IsConnected());
    if (!tc.disconnect) {
      EXPECT_TRUE(kit::Is(err, socket::errDialFailed)) << err.text();
      EXPECT_TRUE(isRetryableConnectError(err));
    } else {
      EXPECT_TRUE(testsupport::ClientTestPeer(*cli).connection_state().IsExpectedDisconnect());
      EXPECT_EQ(events_->Count("*events.Disconnected"), 0u);
    }
    cli.reset();
    cli_.reset();
    fake_.reset();
  }
}

}  // namespace
}  // namespace chatlane
