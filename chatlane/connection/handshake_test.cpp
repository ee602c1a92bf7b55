// The handshake against the fake chat service over loopback: payloads seen
// by the server, every certificate and server-hello fault with its text, a
// connection cut at every point, the wait for the server hello on a
// FakeClock, and the fake service itself (its conversation helpers, its
// rules, the `fakechat` program).
#include "chatlane/connection/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "chatlane/testsupport/piped_child.h"
#include "kit/testing/deadline.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using binary::Value;
using connection::checkCertValidity;
using connection::ClientPayloadSource;
using connection::doHandshake;
using connection::HandshakeSettings;
using connection::verifyServerCert;
using testsupport::CertFault;
using testsupport::CutKind;
using testsupport::CutPoint;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::HelloFault;
using testsupport::LogCapture;
using testsupport::LoginOutcome;
using testsupport::Script;
using WAWebProtobufsWa6::ClientPayload;

// What a client saw of one connection: decoded nodes, the disconnect.
struct Seen {
  // The frame handler offers nodes here with TrySend and ignores the result, so the handler does
  // not depend on a test reading. The capacity is far above the handful of nodes a test leaves
  // unread.
  kit::Chan<Node> nodes{1024};
  // Set after `remote` is stored, so a test that has waited for this event reads the final value
  // of `remote`.
  kit::Event disconnected;
  // False until the disconnect callback has run, so it means something only once `disconnected` is
  // set. Atomic because the callback may run on another thread than the test.
  std::atomic<bool> remote{false};
};

// A client of the fake service: a frame socket and the handshake, as the
// client's connect step runs them.
struct TestClient {
  // Kept so that NoKeyMaterial can search what the sockets logged during the attempt.
  std::shared_ptr<LogCapture> log = LogCapture::New();
  std::shared_ptr<socket::FrameSocket> fs;
  // Null until a handshake has succeeded. The destructor tests it for that reason, and Send relies
  // on it being set.
  std::shared_ptr<socket::NoiseSocket> ns;
  // Shared, not owned outright: the socket callbacks hold their own reference, so a late frame or
  // disconnect still finds valid memory after the client is gone.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Made with the client, so a TestClient serves one attempt. Tests that connect again build a new
  // one.
  keys::KeyPair ephemeral = keys::NewKeyPair();
  // A test that plays a stored device overwrites this before Connect, since the handshake sends
  // the public half to the server.
  keys::KeyPair noise_key = keys::NewKeyPair();

  // Also the cleanup path when an ASSERT leaves a test early, so both sockets may still be null
  // here. The noise socket is stopped before the frame socket beneath it is closed.
  ~TestClient() {
    if (ns) ns->Stop(true, false);
    if (fs) fs->Close(0);
  }

  // Dials the fake service and then runs the handshake on the new socket. A dial error is returned
  // unchanged, so a test can inspect its status code; a handshake error is returned after the
  // frame socket is closed. An empty error means `ns` is ready for Send and that nodes arrive
  // through Next.
  kit::Error Connect(const kit::Context& ctx, FakeChat& fake, ClientPayloadSource payload,
                     std::shared_ptr<kit::Clock> clock = nullptr) {
    fs = socket::NewFrameSocket(log);
    fs->URL = fake.URL();
    if (kit::Error err = fs->Connect(ctx)) return err;
    HandshakeSettings settings;
    settings.RootKey = fake.RootKey();
    // Certificate windows are judged by the fake's own clock unless a test passes another. With a
    // fake clock on one side only, a sound chain could look expired or not yet valid.
    settings.Clock = clock ? clock : fake.clock();
    // The callbacks capture this copy instead of `this`, because they may still fire while the
    // client is being destroyed.
    std::shared_ptr<Seen> s = seen;
    auto r = doHandshake(
        ctx, fs, ephemeral, noise_key, payload,
        [s](const kit::Context&, std::string frame) {
          auto data = binary::Unpack(frame);
          // A frame that does not unpack or decode is dropped here. A test expecting it notices
          // when its Next call ends with the context's error.
          if (!data.ok()) return;
          auto node = binary::Unmarshal(*data);
          if (node.ok()) (void)s->nodes.TrySend(std::move(*node));
        },
        [s](const kit::Context&, std::shared_ptr<socket::NoiseSocket>, bool remote) {
          // The flag has to be written before the event is set; in the other order a waiting test
          // could read the old value.
          s->remote = remote;
          s->disconnected.Set();
        },
        settings);
    if (!r.ok()) {
      // doHandshake leaves a failed socket to its caller, so it is closed here. The server side
      // then sees the connection end, which the certificate test waits for.
      fs->Close(0);
      return r.error();
    }
    ns = *r;
    return {};
  }

  // Call this only after a successful Connect, because `ns` is null until then. An encoding error
  // is returned before anything is sent.
  kit::Error Send(const kit::Context& ctx, const Node& node) {
    auto data = binary::Marshal(node);
    if (!data.ok()) return data.error();
    return ns->SendFrame(ctx, *data);
  }
  // Takes nodes in the order they arrived and blocks until there is one or `ctx` ends. A test's
  // deadline context therefore bounds the wait for an answer that does not come.
  kit::Result<Node> Next(const kit::Context& ctx) { return seen->nodes.Recv(ctx); }
};

// The username doubles as a marker: the certificate test checks has_username on the server's side
// to see whether a payload got through.
ClientPayload LoginPayload() {
  ClientPayload p;
  p.set_username(491701234567);
  p.set_device(3);
  p.set_passive(true);
  return p;
}

// The source holds its own copy and hands out a value on each call. It cannot return none, so
// tests of the missing payload write their own source.
ClientPayloadSource Fixed(ClientPayload p) {
  return [p] { return std::optional<ClientPayload>(p); };
}

// Returns an empty string for an absent attribute as well as for empty text, so it cannot tell the
// two apart. A value that is not text is formatted, so a count of 3 is compared as "3".
std::string Attr(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  if (v == nullptr) return {};
  if (v->Text() != nullptr) return std::string(v->Text()->view());
  return kit::Sprintf("%v", *v);
}

// Gives null after recording a test failure when the service does not start, which is why callers
// assert on the pointer before using it. A null clock is passed on and leaves the choice to the
// service.
std::unique_ptr<FakeChat> StartFake(Script script, std::shared_ptr<kit::Clock> clock = nullptr) {
  FakeChatOptions opts;
  opts.script = std::move(script);
  opts.clock = std::move(clock);
  auto fake = FakeChat::Start(std::move(opts));
  EXPECT_TRUE(fake.ok()) << fake.error().text();
  return fake.ok() ? std::move(*fake) : nullptr;
}

// ---- payloads, end to end, from the device store ----

class HandshakePayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's database.
    dir_ = std::filesystem::temp_directory_path() / ("chatlane-handshake-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could carry the same name. An
    // old session.db would add a device that GetFirstDevice might return.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = sqlstore::Container::New(deadline_, (dir_ / "session.db").string(), waLog::DiscardLogger());
    // If this fails, the test body is skipped but TearDown still runs, with `container_` null.
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
  }
  // The database is closed before its directory is removed, so no open file is deleted beneath the
  // store.
  void TearDown() override {
    if (container_) (void)container_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The bound of every wait of a test, on the real clock.
  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  std::filesystem::path dir_;
  std::shared_ptr<sqlstore::Container> container_;
};

// Runs the same handshake for an unpaired and a paired device and compares what the server
// decrypted with what the store holds. The two payloads must differ in kind: a registration
// carries pairing data and no username, a login the reverse.
TEST_F(HandshakePayloadTest, FreshDeviceRegistersAndPairedDeviceLogsIn) {
  // A fresh device from the store, and a paired one saved and read back.
  auto fresh = container_->NewDevice();
  auto paired = container_->NewDevice();
  // The server must see these values again in the login payload: the user part as username
  // 491701234567 and 7 as the device number.
  paired->ID = types::JID{"491701234567", 0, 7, 0, "s.whatsapp.net"};
  // Pairing leaves the account's signed identity; its shape is all the
  // store checks.
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details("details");
  account.set_accountsignaturekey(std::string(32, 'k'));
  account.set_accountsignature(std::string(64, 'a'));
  account.set_devicesignature(std::string(64, 'd'));
  paired->Account = account;
  kit::Error saved = paired->Save(deadline_);
  ASSERT_FALSE(saved) << saved.text();
  // The login payload is built from the device as read back, so a field lost in saving shows up
  // below. `fresh` was not saved, which leaves the paired device as the one to be found.
  auto stored = container_->GetFirstDevice(deadline_);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  ASSERT_TRUE((*stored)->ID.has_value());

  // One service handles both cases in turn. Each case takes its own connection with NextConn, so
  // the pairing of client and connection follows the order of dialling.
  auto fake = StartFake(Script::Default());
  ASSERT_TRUE(fake);

  struct Case {
    std::string name;
    std::shared_ptr<store::Device> device;
    bool login;
  };
  for (const Case& tc : {Case{"registration", fresh, false}, Case{"login", *stored, true}}) {
    SCOPED_TRACE(tc.name);
    TestClient client;
    // Must be set before Connect, since the handshake reads the key when it runs. The server's
    // ClientStatic is compared with this device key below.
    client.noise_key = tc.device->NoiseKey;
    auto device = tc.device;
    ASSERT_FALSE(client.Connect(deadline_, *fake, [device] { return std::optional(device->GetClientPayload()); }));
    auto conn = fake->NextConn(deadline_);
    ASSERT_TRUE(conn.ok());
    // The client's Connect returns once the payload is sent, without an answer. The server may not
    // have read it yet, so this wait has to come before ClientStatic, Payload and IsLogin.
    ASSERT_FALSE((*conn)->WaitHandshake(deadline_));

    // The server decrypted the device's noise key and its payload.
    EXPECT_EQ((*conn)->ClientStatic(), std::string(reinterpret_cast<const char*>(tc.device->NoiseKey.Pub.data()), 32));
    ClientPayload p = (*conn)->Payload();
    EXPECT_EQ((*conn)->IsLogin(), tc.login);
    EXPECT_TRUE(p.has_useragent());
    EXPECT_TRUE(p.has_webinfo());
    if (tc.login) {
      EXPECT_EQ(p.username(), 491701234567u);
      EXPECT_EQ(p.device(), 7u);
      EXPECT_TRUE(p.passive());
      EXPECT_TRUE(p.pull());
      EXPECT_FALSE(p.has_devicepairingdata());
      // A login is answered with success, "t" from the service's clock.
      auto n = client.Next(deadline_);
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(n->Tag.view(), "success");
      EXPECT_FALSE(Attr(*n, "t").empty());
    } else {
      EXPECT_FALSE(p.has_username());
      EXPECT_FALSE(p.passive());
      EXPECT_FALSE(p.pull());
      const auto& reg = p.devicepairingdata();
      const uint32_t rid = tc.device->RegistrationID;
      // The registration id travels as four bytes, highest first. An id of 4660, which is 0x1234,
      // must arrive as 00 00 12 34.
      EXPECT_EQ(reg.eregid(), std::string({static_cast<char>(rid >> 24), static_cast<char>(rid >> 16),
                                           static_cast<char>(rid >> 8), static_cast<char>(rid)}));
      EXPECT_EQ(reg.ekeytype(), std::string(1, '\x05'));
      EXPECT_EQ(reg.eident(), std::string(reinterpret_cast<const char*>(tc.device->IdentityKey.Pub.data()), 32));
      EXPECT_EQ(reg.eskeyval().size(), 32u);
      // The key id is expected in three bytes, one fewer than the registration id above.
      EXPECT_EQ(reg.eskeyid().size(), 3u);
      EXPECT_EQ(reg.eskeysig().size(), 64u);
      EXPECT_EQ(reg.buildhash().size(), 16u);
      EXPECT_FALSE(reg.deviceprops().empty());
      // Nothing answers a registration by itself; the conversation is the
      // test's: a node each way.
      ASSERT_FALSE((*conn)->SendNode(deadline_, Node{"iq", {{"id", "s1"}, {"type", "set"}}, {}}));
      auto n = client.Next(deadline_);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(Attr(*n, "id"), "s1");
    }
    // The transport works both ways: a ping is answered by its id.
    ASSERT_FALSE(client.Send(deadline_, Node{"iq", {{"id", "p1"}, {"xmlns", "w:p"}, {"type", "get"}}, {}}));
    auto pong = client.Next(deadline_);
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->Tag.view(), "iq");
    EXPECT_EQ(Attr(*pong, "id"), "p1");
    EXPECT_EQ(Attr(*pong, "type"), "result");
    auto rec = (*conn)->Received();
    // Counts what the server received after the handshake. The ping is the one node the client
    // sent; the success or "s1" node went the other way and does not count.
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(testsupport::IQNamespace(rec[0]), "w:p");
  }
}

// Pins the place of the payload call in the sequence. With a sound certificate the source is asked
// and its none becomes the error; with a bad one the handshake ends before the source is reached.
TEST(HandshakeTest, NoPayloadFailsAfterTheCertificate) {
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  auto fake = StartFake(Script::Default());
  ASSERT_TRUE(fake);
  bool asked = false;
  TestClient client;
  kit::Error err = client.Connect(deadline, *fake, [&asked] {
    asked = true;
    return std::optional<ClientPayload>();
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(err.text(), "got nil client payload");
  // A client-side certificate fault never asks for the payload.
  fake->SetScript([] {
    Script s = Script::Default();
    s.cert = CertFault::kLeafExpired;
    return s;
  }());
  // The first half left the flag true, so without this reset the check below would fail whatever
  // the second attempt did.
  asked = false;
  TestClient second;
  err = second.Connect(deadline, *fake, [&asked] {
    asked = true;
    return std::optional(LoginPayload());
  });
  EXPECT_FALSE(asked);
  EXPECT_TRUE(err);
}

// ---- every certificate and server-hello fault, with its text ----

std::string Local(int64_t unix_seconds) { return kit::Time::Unix(unix_seconds).Local().RFC3339(); }

// Returns an empty string when nothing leaked, or else the offending text, so a test can compare
// the result with "" and see the line on failure. The search covers the captured log lines and the
// error's text.
std::string NoKeyMaterial(const TestClient& c, const kit::Error& err) {
  // What must never appear in a log line or an error text.
  std::vector<std::string> secrets;
  // The public noise key counts as a secret because the handshake sends it encrypted. The public
  // ephemeral key is left out, since the client hello carries it in the open.
  for (const keys::Key* k : {&c.noise_key.Priv, &c.ephemeral.Priv, &c.noise_key.Pub}) {
    std::string raw(reinterpret_cast<const char*>(k->data()), k->size());
    // Each key is searched for raw, in both cases of hex and in base64, as any of these could slip
    // into a formatted message. Three keys give twelve strings.
    secrets.push_back(raw);
    secrets.push_back(kit::HexEncode(raw));
    secrets.push_back(kit::HexEncodeUpper(raw));
    secrets.push_back(kit::Base64Encode(raw));
  }
  std::vector<std::string> texts = c.log->Lines();
  texts.push_back(err.text());
  for (const auto& t : texts) {
    for (const auto& s : secrets) {
      if (t.find(s) != std::string::npos) return "key material in: " + t;
    }
  }
  return {};
}

// Walks one connection through each certificate fault and requires the exact error, no leaked key
// and no payload at the server. Comparing whole texts also pins which check rejects the chain.
TEST(HandshakeTest, EveryCertificateFaultIsRefusedWithItsText) {
  // The client and the service share this clock and nothing advances it, so the times inside the
  // expected texts can be computed before any connection is made.
  auto clock = std::make_shared<kit::FakeClock>();
  const int64_t now = clock->Now().Unix();
  // The current time is printed with its fraction while the window bounds are whole seconds, hence
  // two formats in the expected texts.
  const std::string now_text = clock->Now().Local().RFC3339Nano();
  struct Case {
    CertFault fault;
    // Without the "failed to verify server cert: " prefix, which the comparison in the loop adds.
    std::string text;
  };
  const std::vector<Case> cases = {
      {CertFault::kGarbageChain,
       "failed to unmarshal noise certificate: proto: cannot parse invalid wire-format data (WACert.CertChain)"},
      {CertFault::kMissingLeafSignature, "missing parts of noise certificate"},
      {CertFault::kShortIntermediateSignature, "unexpected length of intermediate cert signature 63 (expected 64)"},
      {CertFault::kShortLeafSignature, "unexpected length of leaf cert signature 63 (expected 64)"},
      {CertFault::kIntermediateSignedByOtherRoot, "failed to verify intermediate cert signature"},
      {CertFault::kGarbageIntermediateDetails,
       "failed to unmarshal noise certificate details: proto: cannot parse invalid wire-format data "
       "(WACert.CertChain.NoiseCertificate.Details)"},
      {CertFault::kIntermediateIssuerSerial, "unexpected intermediate issuer serial 1 (expected 0)"},
      {CertFault::kShortIntermediateKey, "unexpected length of intermediate cert key 31 (expected 32)"},
      {CertFault::kLeafSignedByOtherKey, "failed to verify leaf cert signature"},
      {CertFault::kIntermediateExpired,
       kit::Sprintf("intermediate cert certificate expired (current time %s is after %s)", now_text, Local(now - 1))},
      {CertFault::kIntermediateNotYetValid,
       kit::Sprintf("intermediate cert certificate not valid yet (current time %s is before %s)", now_text,
                    Local(now + 3600))},
      {CertFault::kGarbageLeafDetails,
       "failed to unmarshal noise certificate details: proto: cannot parse invalid wire-format data "
       "(WACert.CertChain.NoiseCertificate.Details)"},
      {CertFault::kLeafIssuerSerial, "unexpected leaf issuer serial 1338 (expected 1337)"},
      {CertFault::kLeafKeyMismatch, "cert key doesn't match decrypted static"},
      {CertFault::kLeafExpired,
       kit::Sprintf("leaf cert certificate expired (current time %s is after %s)", now_text, Local(now - 1))},
      {CertFault::kLeafNotYetValid,
       kit::Sprintf("leaf cert certificate not valid yet (current time %s is before %s)", now_text, Local(now + 3600))},
      {CertFault::kLeafWithoutNotAfter,
       kit::Sprintf("leaf cert certificate expired (current time %s is after %s)", now_text, Local(0))},
  };
  // A fault added to the service without a row here makes the counts differ and fails the test.
  ASSERT_EQ(cases.size(), testsupport::AllCertFaults().size());
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  auto fake = StartFake(Script::Default(), clock);
  ASSERT_TRUE(fake);
  for (const Case& tc : cases) {
    SCOPED_TRACE(testsupport::CertFaultName(tc.fault));
    Script s = Script::Default();
    s.cert = tc.fault;
    // A queued script applies to one connection. The script given at the start stays in force,
    // which is what the last client of this test connects to.
    fake->QueueScript(s);
    TestClient client;
    kit::Error err = client.Connect(deadline, *fake, Fixed(LoginPayload()));
    EXPECT_EQ(err.text(), "failed to verify server cert: " + tc.text);
    EXPECT_EQ(NoKeyMaterial(client, err), "");
    // The server saw the client give up: no payload reached it.
    auto conn = fake->NextConn(deadline);
    ASSERT_TRUE(conn.ok());
    // An error is the expected result here: the client closed its socket after rejecting the
    // certificate, so the server's handshake cannot complete.
    EXPECT_TRUE((*conn)->WaitHandshake(deadline));
    EXPECT_FALSE((*conn)->Payload().has_username());
  }
  // The same authority's sound chain passes.
  TestClient client;
  EXPECT_FALSE(client.Connect(deadline, *fake, Fixed(LoginPayload())));
}

// Damages the server hello itself, ahead of any certificate check. A short ephemeral key is
// reported with the same text as an absent part, because a wrong length counts as missing.
TEST(HandshakeTest, EveryServerHelloFaultIsRefusedWithItsText) {
  struct Case {
    HelloFault fault;
    // A row fills either this or `prefix`. Decryption failures use the prefix because their text
    // ends with the underlying error, which the test does not pin.
    std::string text;    // exact, or
    std::string prefix;  // the start of it
  };
  const std::vector<Case> cases = {
      {HelloFault::kGarbage,
       "failed to unmarshal handshake response: proto: cannot parse invalid wire-format data "
       "(WAWebProtobufsWa6.HandshakeMessage)",
       ""},
      {HelloFault::kShortEphemeral, "missing parts of handshake response", ""},
      {HelloFault::kNoStatic, "missing parts of handshake response", ""},
      {HelloFault::kNoPayload, "missing parts of handshake response", ""},
      {HelloFault::kBadStaticCiphertext, "", "failed to decrypt server static ciphertext: "},
      {HelloFault::kShortStatic, "unexpected length of server static plaintext 31 (expected 32)", ""},
      {HelloFault::kBadCertCiphertext, "", "failed to decrypt noise certificate ciphertext: "},
  };
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  auto fake = StartFake(Script::Default());
  ASSERT_TRUE(fake);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text + tc.prefix);
    Script s = Script::Default();
    s.hello = tc.fault;
    fake->QueueScript(s);
    TestClient client;
    kit::Error err = client.Connect(deadline, *fake, Fixed(LoginPayload()));
    ASSERT_TRUE(err);
    if (!tc.text.empty()) {
      EXPECT_EQ(err.text(), tc.text);
    } else {
      EXPECT_TRUE(err.text().starts_with(tc.prefix)) << err.text();
    }
    EXPECT_EQ(NoKeyMaterial(client, err), "");
  }
}

// Proves the default wait of 20 seconds from both sides: after 19 seconds the timer is still
// pending, and one more second ends the attempt.
TEST(HandshakeTest, UnansweredHelloTimesOutOnTheClock) {
  auto clock = std::make_shared<kit::FakeClock>();
  Script s = Script::Default();
  s.hello = HelloFault::kStall;
  auto fake = StartFake(s, clock);
  ASSERT_TRUE(fake);
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  // Written by the connecting thread and read here only after join, which makes the plain variable
  // sufficient.
  kit::Error err;
  TestClient client;
  // Connect blocks until the clock moves, and this thread is the one that moves it, so the attempt
  // needs a thread of its own.
  std::thread t([&] { err = client.Connect(deadline, *fake, Fixed(LoginPayload()), clock); });
  // The handshake's wait is the only timer on the clock; one second short
  // of it nothing happens.
  ASSERT_TRUE(clock->WaitForTimers(1, 30 * kit::kSecond));
  clock->Advance(19 * kit::kSecond);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(kit::kSecond);
  t.join();
  EXPECT_TRUE(kit::Is(err, ErrHandshakeTimedOut)) << err.text();
  EXPECT_EQ(err.text(), "timed out waiting for handshake response");
}

// Cancels the caller's context while the service stays silent. The result must be the
// cancellation, not the handshake's own timeout.
TEST(HandshakeTest, CallerGivingUpEndsTheWait) {
  Script s = Script::Default();
  s.hello = HelloFault::kStall;
  auto fake = StartFake(s);
  ASSERT_TRUE(fake);
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  // Derived from the deadline, so the handshake still has an outer bound. The other waits use
  // `deadline` itself and are not disturbed by the cancel.
  auto [ctx, cancel] = kit::WithCancel(deadline);
  TestClient client;
  client.fs = socket::NewFrameSocket(client.log);
  client.fs->URL = fake->URL();
  ASSERT_FALSE(client.fs->Connect(deadline));
  std::thread t([&, cancel = cancel] {
    // The cancel waits until the service has the connection. It may come just before or during the
    // wait for the server hello, and both must give the same error.
    auto conn = fake->NextConn(deadline);
    (void)conn;
    cancel();
  });
  HandshakeSettings settings;
  settings.RootKey = fake->RootKey();
  // The handlers can be null because the service does not send a hello, so the attempt ends before
  // a noise socket exists to call them.
  auto r = doHandshake(ctx, client.fs, client.ephemeral, client.noise_key, Fixed(LoginPayload()), nullptr, nullptr,
                       settings);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled)) << r.error().text();
}

// ---- a cut at every point: an error or a reported disconnect, never a hang ----

TEST(HandshakeTest, ConnectionCutAtEveryPointEndsTheAttempt) {
  struct Case {
    CutPoint point;
    // Whether the cut comes before the client can have finished.
    bool before_finish;
  };
  // After the server hello the client needs no further answer, so it may finish before it notices
  // the cut. Rows marked false therefore accept either an error or a success followed by a
  // disconnect; rows marked true accept an error alone.
  const std::vector<Case> points = {
      {CutPoint::kOnAccept, true},           {CutPoint::kAfterClientHello, true},
      {CutPoint::kAfterServerHello, false},  {CutPoint::kAfterClientFinish, false},
      {CutPoint::kAfterLoginOutcome, false}, {CutPoint::kAfterStanzas, false},
  };
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  auto fake = StartFake(Script::Default());
  ASSERT_TRUE(fake);
  // Two kinds of cut at six points make twelve connections, each with its own queued script.
  for (CutKind kind : {CutKind::kDrop, CutKind::kClose}) {
    for (const Case& tc : points) {
      SCOPED_TRACE(kit::Sprintf("point %d kind %d", static_cast<int>(tc.point), static_cast<int>(kind)));
      Script s = Script::Default();
      s.cut = tc.point;
      s.cut_kind = kind;
      // Matters for the kAfterStanzas point: the service cuts after one stanza from the client,
      // which the presence sent below provides.
      s.cut_after_stanzas = 1;
      fake->QueueScript(s);
      TestClient client;
      kit::Error err = client.Connect(deadline, *fake, Fixed(LoginPayload()));
      EXPECT_FALSE(deadline.IsDone()) << "the attempt hung";
      if (err) {
        // A cut the client met inside the handshake: the closed socket,
        // seen while waiting or while sending.
        EXPECT_TRUE(kit::Is(err, socket::errFrameSocketClosed) || err.text().starts_with("failed to send handshake"))
            << err.text();
        EXPECT_FALSE(kit::Is(err, kit::ErrDeadlineExceeded));
      } else {
        EXPECT_FALSE(tc.before_finish) << "handshake succeeded on a connection cut before the server hello";
        // At this point the service is waiting for a stanza before it cuts. Without one the
        // connection would stay up and the wait for the disconnect would run into the deadline.
        if (tc.point == CutPoint::kAfterStanzas) {
          ASSERT_FALSE(client.Send(deadline, Node{"presence", {{"type", "available"}}, {}}));
        }
        // The end is reported through the disconnect callback, as a remote
        // end.
        ASSERT_FALSE(client.seen->disconnected.Wait(deadline)) << "no disconnect reported";
        EXPECT_TRUE(client.seen->remote.load());
        EXPECT_FALSE(client.ns->IsConnected());
      }
      auto conn = fake->NextConn(deadline);
      ASSERT_TRUE(conn.ok());
      // A dropped connection may end with an error instead of a close code, so other errors are
      // accepted. Only running out of time means that the server's side did not end.
      EXPECT_FALSE((*conn)->WaitEnded(deadline).error() == kit::ErrDeadlineExceeded);
    }
  }
}

// ---- the certificate checks on their own ----

TEST(CertValidityTest, WindowBoundsAreInside) {
  const kit::Time now = kit::Time::Unix(1700000000);
  const std::string now_text = now.Local().RFC3339Nano();
  struct Case {
    std::string name;
    // Nullopt leaves the field unset in the message, which then reads as 0. Without either bound,
    // the start at 0 has passed but so has the end at 0, so the result is "expired".
    std::optional<uint64_t> notBefore, notAfter;
    kit::Time at;
    std::string text;  // empty: valid
  };
  // The bounds are whole seconds but the comparison is not: one nanosecond past 1700000000 is
  // already expired. UINT64_MAX does not fit a signed 64-bit time; converted carelessly it would
  // become -1 and turn a far future start into one long past, so the last two rows pin it as later
  // than any date.
  const std::vector<Case> cases = {
      {"inside", 1699990000, 1700010000, now, ""},
      {"not before is now", 1700000000, 1700010000, now, ""},
      {"not after is now", 1699990000, 1700000000, now, ""},
      {"a fraction past not after", 1699990000, 1700000000, kit::Time::Unix(1700000000, 1),
       kit::Sprintf("certificate expired (current time %s is after %s)",
                    kit::Time::Unix(1700000000, 1).Local().RFC3339Nano(), Local(1700000000))},
      {"not after a second ago", 1699990000, 1699999999, now,
       kit::Sprintf("certificate expired (current time %s is after %s)", now_text, Local(1699999999))},
      {"not before a second ahead", 1700000001, 1700010000, now,
       kit::Sprintf("certificate not valid yet (current time %s is before %s)", now_text, Local(1700000001))},
      {"no not after", 1699990000, std::nullopt, now,
       kit::Sprintf("certificate expired (current time %s is after %s)", now_text, Local(0))},
      {"no bounds", std::nullopt, std::nullopt, now,
       kit::Sprintf("certificate expired (current time %s is after %s)", now_text, Local(0))},
      {"not before beyond every date", UINT64_MAX, UINT64_MAX, now,
       kit::Sprintf("certificate not valid yet (current time %s is before 18446744073709551615 seconds after the "
                    "Unix epoch)",
                    now_text)},
      {"not after beyond every date", 0, UINT64_MAX, now, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WACert::CertChain_NoiseCertificate_Details d;
    if (tc.notBefore) d.set_notbefore(*tc.notBefore);
    if (tc.notAfter) d.set_notafter(*tc.notAfter);
    // An empty error has empty text, so one comparison covers both valid and rejected windows.
    EXPECT_EQ(checkCertValidity(d, tc.at).text(), tc.text);
  }
}

TEST(VerifyServerCertTest, IssuerSerialIsCheckedAfterTheSignature) {
  auto ca = testsupport::CertAuthority::New();
  // The public half serves twice: as the key the leaf certifies and as the decrypted static key it
  // is compared with.
  auto server = testsupport::NewKeyPair();
  const kit::Time now = kit::Time::Unix(1700000000);
  EXPECT_FALSE(verifyServerCert(ca.Chain(server.pub, now), server.pub, ca.root.pub, now));
  // Serial 1 signed by the right root: the serial check speaks; signed by
  // another root, the signature check speaks first.
  EXPECT_EQ(
      verifyServerCert(ca.Chain(server.pub, now, CertFault::kIntermediateIssuerSerial), server.pub, ca.root.pub, now)
          .text(),
      "unexpected intermediate issuer serial 1 (expected 0)");
  // This chain has two faults at once, a foreign root and a wrong serial. The error that comes
  // back shows which check runs first.
  auto other = testsupport::CertAuthority::New();
  EXPECT_EQ(
      verifyServerCert(other.Chain(server.pub, now, CertFault::kIntermediateIssuerSerial), server.pub, ca.root.pub, now)
          .text(),
      "failed to verify intermediate cert signature");
  // A root key of the wrong length trusts nothing.
  EXPECT_EQ(verifyServerCert(ca.Chain(server.pub, now), server.pub, ca.root.pub.substr(0, 31), now).text(),
            "failed to verify intermediate cert signature");
  // A static key one byte short never matches.
  EXPECT_EQ(verifyServerCert(ca.Chain(server.pub, now), server.pub.substr(0, 31), ca.root.pub, now).text(),
            "cert key doesn't match decrypted static");
}

// ---- the fake service's conversation helpers and rules ----

TEST(FakeChatTest, ScriptedOutcomeStanzasAndRules) {
  auto clock = std::make_shared<kit::FakeClock>();
  Script s = Script::Default();
  // A refused login does not fail the handshake. Connect below still succeeds, and the refusal
  // arrives as the first node.
  s.outcome = LoginOutcome::kFailure;
  s.failure_reason = 403;
  s.outcome_attrs.Set("message", Value("banned"));
  s.after_login = {testsupport::StreamErrorNode("515"), testsupport::StreamErrorNode("401", "replaced"),
                   testsupport::IBNode(Nodes{Node{"offline", {{"count", int64_t{3}}}, {}}})};
  s.iq["usync"] = testsupport::IQRule{testsupport::IQRule::Kind::kError, {}, 404, "item-not-found", {}};
  s.iq["encrypt"] = testsupport::IQRule{testsupport::IQRule::Kind::kUnanswered, {}, 0, "", {}};
  // Changes the delay alone and keeps the default rule's answer to pings.
  s.iq["w:p"].delay = 30 * kit::kSecond;
  auto fake = StartFake(s, clock);
  ASSERT_TRUE(fake);
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  TestClient client;
  ASSERT_FALSE(client.Connect(deadline, *fake, Fixed(LoginPayload())));
  auto conn = fake->NextConn(deadline);
  ASSERT_TRUE(conn.ok());

  // The outcome, then the script's stanzas, in order.
  std::vector<std::string> got;
  // One login outcome and three scripted stanzas.
  for (int i = 0; i < 4; i++) {
    auto n = client.Next(deadline);
    ASSERT_TRUE(n.ok());
    got.push_back(n->String());
  }
  EXPECT_EQ(got[0], R"(<failure message="banned" reason="403"/>)");
  EXPECT_EQ(got[1], R"(<stream:error code="515"/>)");
  EXPECT_EQ(got[2], "<stream:error code=\"401\"><conflict type=\"replaced\"/></stream:error>");
  EXPECT_EQ(got[3], "<ib><offline count=\"3\"/></ib>");

  // An error rule answers with the query's id; an unanswered one stays
  // silent; a slow one answers once its delay has passed on the clock.
  ASSERT_FALSE(client.Send(deadline, Node{"iq", {{"id", "1"}, {"xmlns", "usync"}, {"type", "get"}}, {}}));
  auto e = client.Next(deadline);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->String(),
            R"(<iq from="s.whatsapp.net" id="1" type="error"><error code="404" text="item-not-found"/></iq>)");
  // Sent ahead of the slow ping on purpose: if the service did answer it, that answer would be the
  // next node read instead of the one with id 3.
  ASSERT_FALSE(client.Send(deadline, Node{"iq", {{"id", "2"}, {"xmlns", "encrypt"}, {"type", "get"}}, {}}));
  ASSERT_FALSE(client.Send(deadline, Node{"iq", {{"id", "3"}, {"xmlns", "w:p"}, {"type", "get"}}, {}}));
  // The timer shows that the service has received the ping and begun its delay. Advancing before
  // that would not count towards the 30 seconds.
  ASSERT_TRUE(clock->WaitForTimers(1, 30 * kit::kSecond));
  clock->Advance(29 * kit::kSecond);
  // After 29 of the 30 seconds neither the silent query nor the slow one may have produced a node.
  EXPECT_FALSE(client.seen->nodes.TryRecv().has_value());
  clock->Advance(kit::kSecond);
  auto pong = client.Next(deadline);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(Attr(*pong, "id"), "3");

  // Queries without a rule are the test's to answer: read them as a
  // conversation, skipping what is not asked for.
  ASSERT_FALSE(client.Send(deadline, Node{"presence", {{"type", "available"}}, {}}));
  ASSERT_FALSE(client.Send(deadline, Node{"iq", {{"id", "4"}, {"xmlns", "md"}, {"type", "set"}}, {}}));
  auto md = (*conn)->WaitForIQ(deadline, "md");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(Attr(*md, "id"), "4");
  // The reply takes its id from the query passed in, so the client sees id 4 again.
  ASSERT_FALSE((*conn)->ReplyIQ(deadline, *md, Nodes{Node{"ok", {}, {}}}));
  auto r = client.Next(deadline);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), R"(<iq from="s.whatsapp.net" id="4" type="result"><ok/></iq>)");
  // The skipped presence is still the next unread node; the answered
  // queries were taken by their rules ("encrypt" too: unanswered on
  // purpose).
  auto next = (*conn)->ReadNode(deadline);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Tag.view(), "presence");
  auto all = (*conn)->Received();
  // The record keeps all five nodes in order of arrival, whether a rule or the test took them:
  // queries 1 to 3, the presence at index 3 and query 4 at index 4.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(testsupport::IQNamespace(all[0]), "usync");
  EXPECT_EQ(testsupport::IQNamespace(all[4]), "md");

  // A close from the client ends the connection with its code, and reads
  // past the record end.
  client.ns->Stop(true, false);
  auto code = (*conn)->WaitEnded(deadline);
  ASSERT_TRUE(code.ok());
  // 1000 is the WebSocket code for a normal closure, so the client's Stop ended the connection
  // with a proper close and not a drop.
  EXPECT_EQ(*code, 1000);
  EXPECT_EQ((*conn)->ReadNode(deadline).error(), testsupport::ErrConnEnded);
}

// The refusal happens during the HTTP upgrade, before the handshake starts. The error has to keep
// two things through its wrapping: its identity as a dial failure and the status code 503.
TEST(FakeChatTest, RefusedUpgradeIsADialError) {
  FakeChatOptions opts;
  opts.server.on_upgrade = [](const testsupport::UpgradeRequest&) {
    return testsupport::UpgradeDecision{testsupport::UpgradeAction::kRefuse, 503};
  };
  // Started directly because StartFake takes just a script and a clock, and this test needs the
  // server's upgrade hook.
  auto fake = FakeChat::Start(std::move(opts));
  ASSERT_TRUE(fake.ok());
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  TestClient client;
  kit::Error err = client.Connect(deadline, **fake, Fixed(LoginPayload()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, socket::errDialFailed));
  const auto* status = kit::As<socket::ErrWithStatusCode>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 503);
}

// ---- the fakechat program ----

// The program, started with pipes for its standard input and output.
using Child = testsupport::PipedChild;

// Runs the service as a separate process, so the client knows nothing of it but the line of JSON
// it prints. The line must come first, because the address and root key in it are needed to
// connect.
TEST(FakeChatProgramTest, ServesUntilStdinCloses) {
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  Child child;
  ASSERT_TRUE(child.Start(FAKECHAT_PROGRAM));
  std::string line = child.ReadLine(deadline);
  // With the last argument false, bad JSON gives a discarded value instead of an exception, and
  // the test can report the line it read.
  auto j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << line;
  ASSERT_TRUE(j["url"].is_string() && j["root_key"].is_string()) << line;
  EXPECT_TRUE(j["url"].get<std::string>().starts_with("ws://127.0.0.1:")) << line;
  auto root = kit::HexDecode(j["root_key"].get<std::string>());
  ASSERT_TRUE(root.ok());
  // The key is printed as hex, so 64 digits decode to the 32 bytes that the handshake requires of
  // a root key.
  ASSERT_EQ(root->size(), 32u);

  // A client that trusts the printed root key logs in.
  TestClient client;
  // TestClient::Connect needs a FakeChat object, which lives in the other process here, so the
  // same steps are written out with the printed values.
  client.fs = socket::NewFrameSocket(client.log);
  client.fs->URL = j["url"].get<std::string>();
  ASSERT_FALSE(client.fs->Connect(deadline));
  // The clock stays null, so the certificate is judged by the time of the context's clock.
  HandshakeSettings settings;
  settings.RootKey = *root;
  std::shared_ptr<Seen> seen = client.seen;
  auto ns = doHandshake(
      deadline, client.fs, client.ephemeral, client.noise_key, Fixed(LoginPayload()),
      [seen](const kit::Context&, std::string frame) {
        auto node = binary::Unmarshal(*binary::Unpack(frame));
        if (node.ok()) (void)seen->nodes.TrySend(std::move(*node));
      },
      [seen](const kit::Context&, std::shared_ptr<socket::NoiseSocket>, bool remote) {
        seen->remote = remote;
        seen->disconnected.Set();
      },
      settings);
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  client.ns = *ns;
  auto n = client.Next(deadline);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Tag.view(), "success");

  // Closing its input ends it, and with it the connection.
  ::close(child.in);
  // Marks the descriptor as gone. Its number may be reused for another file, which a second close
  // would hit.
  child.in = -1;
  // End of input counts as a normal stop, so the program must exit by itself with status 0.
  EXPECT_EQ(child.Wait(deadline), 0);
  ASSERT_FALSE(seen->disconnected.Wait(deadline));
  EXPECT_TRUE(seen->remote.load());
}

}  // namespace
}  // namespace chatlane
