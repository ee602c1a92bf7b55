#include "chatlane/socket/noisesocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "chatlane/socket/noisehandshake.h"
#include "chatlane/testsupport/frames.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/loopback_server.h"
#include "kit/format.h"
#include "kit/testing/deadline.h"

namespace chatlane::socket {

// Reaches the counters, to show what happens at their end without sending
// four billion frames.
struct NoiseSocketTestAccess {
  static void SetWriteCounter(NoiseSocket& s, uint64_t v) {
    std::lock_guard<std::mutex> lk(s.writeLock_);
    s.writeCounter_ = v;
  }
  static uint64_t WriteCounter(NoiseSocket& s) {
    std::lock_guard<std::mutex> lk(s.writeLock_);
    return s.writeCounter_;
  }
  // Only safe while no frame is being received.
  static void SetReadCounter(NoiseSocket& s, uint64_t v) { s.readCounter_ = v; }
};

namespace {

using kit::testing::Deadline;
using testsupport::Frame;
using testsupport::KeyPair;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::LoopbackServerOptions;
using testsupport::NewKeyPair;
using testsupport::ServerConn;
using testsupport::ServerNoise;

// What the client core's two handlers would see.
struct Handlers : std::enable_shared_from_this<Handlers> {
  std::shared_ptr<kit::Chan<std::string>> frames = std::make_shared<kit::Chan<std::string>>(1024);
  std::mutex m;
  std::vector<std::pair<NoiseSocket*, bool>> disconnects;
  kit::Event disconnected;

  FrameHandler OnFrame() {
    return [frames = frames](const kit::Context&, std::string f) { (void)frames->Send(Deadline(), std::move(f)); };
  }
  DisconnectHandler OnDisconnect() {
    return [self = shared_from_this()](const kit::Context&, std::shared_ptr<NoiseSocket> s, bool remote) {
      std::lock_guard<std::mutex> lk(self->m);
      self->disconnects.emplace_back(s.get(), remote);
      self->disconnected.Set();
    };
  }
  std::vector<std::pair<NoiseSocket*, bool>> Disconnects() {
    std::lock_guard<std::mutex> lk(m);
    return disconnects;
  }
};

struct Session {
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<LogCapture> log = LogCapture::New();
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<ServerConn> conn;
  std::shared_ptr<ServerNoise> srv;
  std::shared_ptr<NoiseSocket> ns;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  KeyPair server_static = NewKeyPair();
  KeyPair client_static = NewKeyPair();
  std::string server_payload;

  explicit Session(LoopbackServerOptions opts = {}) {
    server = LoopbackServer::Start(std::move(opts)).value();
    fs = NewFrameSocket(log);
    fs->URL = server->URL();
    fs->HTTPClient.RootCAsPEM = server->RootCAPEM();
    kit::Error err = fs->Connect(Deadline());
    EXPECT_FALSE(err) << err.text();
    conn = server->Accept(Deadline()).value();
    std::thread responder([&] {
      auto r = conn->Handshake(Deadline(), server_static, "certificate payload");
      EXPECT_TRUE(r.ok()) << r.error().text();
      if (r.ok()) srv = *r;
    });
    auto r = testsupport::RunInitiator(Deadline(), fs, client_static, "login payload", handlers->OnFrame(),
                                       handlers->OnDisconnect(), &server_payload);
    responder.join();
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) ns = *r;
  }
  ~Session() {
    if (ns) ns->Stop(true, false);
  }
  kit::Result<std::string> Next() { return handlers->frames->Recv(Deadline()); }
};

TEST(NoiseSocket, FullHandshakeAndFramesBothWaysWithDeflate) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    LoopbackServerOptions opts;
    opts.tls = tls;
    Session s(opts);
    ASSERT_TRUE(s.ns && s.srv);
    EXPECT_TRUE(s.conn->SawConnectionHeader());
    EXPECT_NE(s.conn->Request().extensions.find("permessage-deflate"), std::string::npos);
    EXPECT_EQ(s.server_payload, "certificate payload");
    EXPECT_EQ(s.srv->result().client_payload, "login payload");
    EXPECT_EQ(s.srv->result().client_static, s.client_static.pub);
    EXPECT_TRUE(s.ns->IsConnected());

    // Server to client: compressible payloads, so the server's deflate has
    // work to do; the client inflates and decrypts.
    std::vector<std::string> down = {"", "first", std::string(100000, 'z'), "last"};
    for (const auto& p : down) ASSERT_FALSE(s.srv->SendFrame(Deadline(), p));
    for (const auto& p : down) EXPECT_TRUE(s.Next().value() == p);

    std::vector<std::string> up = {"a", std::string(70000, 'q'), ""};
    for (const auto& p : up) ASSERT_FALSE(s.ns->SendFrame(Deadline(), p));
    for (const auto& p : up) EXPECT_TRUE(s.srv->ReadFrame(Deadline()).value() == p);
  }
}

TEST(NoiseSocket, FramesOfChangingSizesOnADeflatedConnectionWithoutCompression) {
  // Deflate agreed, neither side compressing; the client reuses the buffer
  // of its last frame, so frames shrink, grow past it and exceed what it
  // keeps between frames.
  LoopbackServerOptions opts;
  opts.compress = false;
  Session s(opts);
  ASSERT_TRUE(s.ns && s.srv);
  EXPECT_NE(s.conn->Request().extensions.find("permessage-deflate"), std::string::npos);
  std::vector<std::string> sizes = {std::string(70000, 'a'),  "b", std::string(70001, 'c'),    std::string(5000, 'd'),
                                    std::string(300000, 'e'), "",  std::string(64 * 1024, 'f')};
  // Large frames are sealed and written in pieces: sizes about the
  // smallest such frame and a piece's edge, with bytes that differ.
  for (size_t n : {32767, 32768, 32769, 49151, 49152, 49153}) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 13 + i / 256);
    sizes.push_back(std::move(p));
  }
  for (const auto& p : sizes) {
    ASSERT_FALSE(s.ns->SendFrame(Deadline(), p));
    EXPECT_TRUE(s.srv->ReadFrame(Deadline()).value() == p);
  }
  for (const auto& p : sizes) ASSERT_FALSE(s.srv->SendFrame(Deadline(), p));
  for (const auto& p : sizes) EXPECT_TRUE(s.Next().value() == p);
}

TEST(NoiseSocket, FirstFramesUseTheZeroNonceOfEachKey) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  // The server seals with its own counter from 0; a client reading with
  // any other nonce would drop it.
  ASSERT_FALSE(s.srv->SendFrame(Deadline(), "zero"));
  EXPECT_EQ(s.Next().value(), "zero");
  ASSERT_FALSE(s.ns->SendFrame(Deadline(), "zero up"));
  EXPECT_EQ(s.srv->ReadFrame(Deadline()).value(), "zero up");
}

TEST(NoiseSocket, EncryptedFramesSplitAndMergedOnTheWire) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  std::string a = Frame(s.srv->Seal("merged one"));
  a += Frame(s.srv->Seal("merged two"));
  std::string b = Frame(s.srv->Seal(std::string(5000, 's')));
  ASSERT_FALSE(s.conn->SendMessage(Deadline(), a));
  ASSERT_FALSE(s.conn->SendMessage(Deadline(), b.substr(0, 2)));
  ASSERT_FALSE(s.conn->SendMessage(Deadline(), b.substr(2, 1000)));
  ASSERT_FALSE(s.conn->SendMessage(Deadline(), b.substr(1002)));
  EXPECT_EQ(s.Next().value(), "merged one");
  EXPECT_EQ(s.Next().value(), "merged two");
  EXPECT_TRUE(s.Next().value() == std::string(5000, 's'));
}

TEST(NoiseSocket, BrokenFramesAreDroppedAndTheNextStillDecrypts) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  struct Case {
    const char* name;
    size_t flip;  // byte to flip, counted from the end
  };
  for (Case c : {Case{"tag", 1}, Case{"ciphertext", 20}}) {
    SCOPED_TRACE(c.name);
    std::string bad = s.srv->Seal(std::string(32, 'x'));
    bad[bad.size() - c.flip] ^= 0x40;
    ASSERT_FALSE(s.conn->SendFrame(Deadline(), bad));
    ASSERT_FALSE(s.srv->SendFrame(Deadline(), "after"));
    EXPECT_EQ(s.Next().value(), "after");
  }
  // A frame too short to hold a tag is broken too.
  ASSERT_FALSE(s.conn->SendFrame(Deadline(), "short"));
  s.srv->Seal("");  // the dropped frame used up a counter on both sides
  ASSERT_FALSE(s.srv->SendFrame(Deadline(), "still here"));
  EXPECT_EQ(s.Next().value(), "still here");
  EXPECT_TRUE(s.log->Contains("WARN Failed to decrypt frame: cipher: message authentication failed"));
  EXPECT_TRUE(s.ns->IsConnected());
}

TEST(NoiseSocket, SendWithAnEndedContextDoesNotAdvanceTheCounter) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  EXPECT_EQ(s.ns->SendFrame(ctx, "never"), kit::ErrCanceled);
  EXPECT_EQ(NoiseSocketTestAccess::WriteCounter(*s.ns), 0u);
  ASSERT_FALSE(s.ns->SendFrame(Deadline(), "counter zero"));
  EXPECT_EQ(s.srv->ReadFrame(Deadline()).value(), "counter zero");
}

// A frame the frame socket refuses as too large never reaches the server,
// so it takes no counter value and the next frame still decrypts there.
TEST(NoiseSocket, RefusedTooLargeFrameDoesNotAdvanceTheCounter) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  const std::string huge(FrameMaxSize, 'x');
  EXPECT_TRUE(kit::Is(s.ns->SendFrame(Deadline(), huge), errFrameTooLarge));
  EXPECT_EQ(NoiseSocketTestAccess::WriteCounter(*s.ns), 0u);
  ASSERT_FALSE(s.ns->SendFrame(Deadline(), "counter zero"));
  EXPECT_EQ(s.srv->ReadFrame(Deadline()).value(), "counter zero");
}

// Senders that give up while the connection is congested must not leave
// their frames to race the next ones: the server decrypts every frame that
// was encrypted, in counter order.
TEST(NoiseSocket, FramesLeaveInNonceOrderWhenSendsTimeOut) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  constexpr int kThreads = 4, kPerThread = 12;
  constexpr size_t kSize = 256 * 1024;
  std::atomic<int> timed_out{0}, sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string p = kit::Sprintf("%d/%d/", t, i);
        p.resize(kSize, static_cast<char>('a' + t));
        auto [ctx, cancel] = kit::WithTimeout(Deadline(), kit::kMillisecond);
        kit::Error err = s.ns->SendFrame(ctx, p);
        cancel();
        if (!err) {
          sent++;
        } else if (kit::Is(err, kit::ErrDeadlineExceeded)) {
          timed_out++;
        } else {
          ADD_FAILURE() << err.text();
        }
      }
    });
  }
  for (auto& th : senders) th.join();
  // Every frame that got a counter is on its way, whether its sender waited
  // for it or not; a final frame marks the end.
  ASSERT_FALSE(s.ns->SendFrame(Deadline(), "end"));
  uint64_t encrypted = NoiseSocketTestAccess::WriteCounter(*s.ns);
  std::vector<int> last(kThreads, -1);
  uint64_t received = 0;
  for (;;) {
    auto f = s.srv->ReadFrame(Deadline());
    ASSERT_TRUE(f.ok()) << "frame " << received << ": " << f.error().text();
    received++;
    if (*f == "end") break;
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(f->c_str(), "%d/%d/", &t, &i), 2);
    EXPECT_GT(i, last[t]);  // each sender's frames in its own order
    last[t] = i;
  }
  EXPECT_EQ(received, encrypted);
  // Sends that timed out waiting for their turn never got a counter; the
  // others did, whether or not their sender stayed for the write.
  EXPECT_GE(static_cast<int>(encrypted), sent + 1);
  EXPECT_LE(static_cast<int>(encrypted), sent + timed_out + 1);
  RecordProperty("timed_out", timed_out.load());
}

TEST(NoiseSocket, StopWithDisconnectClosesNormallyWithoutTheHandler) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  s.ns->Stop(true, false);
  EXPECT_EQ(s.conn->WaitClosed(Deadline()).value(), 1000);
  EXPECT_FALSE(s.ns->IsConnected());
  s.ns->Stop(true, false);  // only the first call acts
  s.ns->Stop(false, true);
  EXPECT_TRUE(s.handlers->Disconnects().empty());
  EXPECT_EQ(s.ns->SendFrame(Deadline(), "late"), errFrameSocketClosed);
}

TEST(NoiseSocket, StopKeepingTheHandlerReportsALocalClose) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  s.ns->Stop(true, true);
  ASSERT_FALSE(s.handlers->disconnected.Wait(Deadline()));
  auto d = s.handlers->Disconnects();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, s.ns.get());
  EXPECT_FALSE(d[0].second);
}

TEST(NoiseSocket, ServerEndingTheConnectionReachesTheHandler) {
  struct Case {
    const char* name;
    bool drop;
  };
  for (Case c : {Case{"close frame", false}, Case{"dropped", true}}) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.ns && s.srv);
    if (c.drop) {
      ASSERT_FALSE(s.conn->Drop());
    } else {
      ASSERT_FALSE(s.conn->Close(1000));
    }
    ASSERT_FALSE(s.handlers->disconnected.Wait(Deadline()));
    auto d = s.handlers->Disconnects();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, s.ns.get());
    EXPECT_TRUE(d[0].second);
    // What the client core does next: stop without closing again.
    s.ns->Stop(false, false);
  }
}

TEST(NoiseSocket, WriteCounterNeverWraps) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  NoiseSocketTestAccess::SetWriteCounter(*s.ns, UINT32_MAX);
  // The last nonce is still used once...
  ASSERT_FALSE(s.ns->SendFrame(Deadline(), "last nonce"));
  // ...and then the connection ends rather than reuse nonce 0.
  EXPECT_EQ(s.ns->SendFrame(Deadline(), "would wrap"), ErrNonceExhausted);
  EXPECT_EQ(s.ns->SendFrame(Deadline(), "again"), ErrNonceExhausted);
  ASSERT_FALSE(s.handlers->disconnected.Wait(Deadline()));
  EXPECT_TRUE(s.handlers->Disconnects()[0].second);
  EXPECT_FALSE(s.ns->IsConnected());
  // The server got exactly one frame more (its counter, 0, cannot open it).
  auto f = s.conn->ReadFrame(Deadline());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), std::string("last nonce").size() + 16);
  EXPECT_FALSE(s.conn->ReadFrame(Deadline()).ok());
}

TEST(NoiseSocket, ReadCounterNeverWraps) {
  Session s;
  ASSERT_TRUE(s.ns && s.srv);
  NoiseSocketTestAccess::SetReadCounter(*s.ns, uint64_t{UINT32_MAX} + 1);
  ASSERT_FALSE(s.srv->SendFrame(Deadline(), "one too many"));
  ASSERT_FALSE(s.handlers->disconnected.Wait(Deadline()));
  EXPECT_TRUE(s.handlers->Disconnects()[0].second);
  EXPECT_FALSE(s.ns->IsConnected());
  EXPECT_TRUE(s.log->Contains("noise socket nonce counter exhausted"));
}

TEST(NoiseSocket, ConsumerEndsWithTheFrameSocket) {
  // A socket finished over a frame socket that never connected starts no
  // work; one whose frame socket closes stops consuming.
  auto fs = NewFrameSocket(nullptr);
  NoiseHandshake hs;
  hs.Start(NoisePatternName, fs->Header());
  auto ns = hs.Finish(fs, nullptr, nullptr);
  ASSERT_TRUE(ns.ok());
  EXPECT_FALSE((*ns)->IsConnected());
  EXPECT_EQ((*ns)->SendFrame(Deadline(), "x"), errFrameSocketClosed);
  (*ns)->Stop(true, false);
}

TEST(NoiseSocket, HandshakeFailsOnATamperedServerHello) {
  auto server = LoopbackServer::Start().value();
  auto fs = NewFrameSocket(nullptr);
  fs->URL = server->URL();
  ASSERT_FALSE(fs->Connect(Deadline()));
  auto conn = server->Accept(Deadline()).value();
  std::thread responder([&] {
    // A server hello whose encrypted static key has a flipped byte.
    auto hello = conn->ReadFrame(Deadline());
    ASSERT_TRUE(hello.ok());
    NoiseHandshake hs;
    hs.Start(NoisePatternName, ConnectionHeader);
    hs.Authenticate(*hello);
    KeyPair eph = NewKeyPair(), st = NewKeyPair();
    hs.Authenticate(eph.pub);
    ASSERT_FALSE(hs.MixSharedSecretIntoKey(eph.priv, *hello));
    std::string sct = hs.Encrypt(st.pub).value();
    sct[3] ^= 1;
    ASSERT_FALSE(hs.MixSharedSecretIntoKey(st.priv, *hello));
    std::string pct = hs.Encrypt("cert").value();
    ASSERT_FALSE(conn->SendFrame(Deadline(), eph.pub + sct + pct));
  });
  auto r = testsupport::RunInitiator(Deadline(), fs, NewKeyPair(), "payload", nullptr, nullptr);
  responder.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kit::Is(r.error(), gcmutil::ErrMessageAuthenticationFailed));
  fs->Close(0);
}

}  // namespace
}  // namespace chatlane::socket
