#include "chatlane/socket/framesocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "chatlane/types/service.h"
#include "chatlane/testsupport/frames.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/loopback_server.h"
#include "kit/format.h"
#include "kit/task_group.h"
#include "kit/testing/deadline.h"

namespace chatlane::socket {
namespace {

using kit::testing::Deadline;
using testsupport::Frame;
using testsupport::LogCapture;
using testsupport::LoopbackServer;
using testsupport::LoopbackServerOptions;
using testsupport::ServerConn;
using testsupport::UpgradeAction;
using testsupport::UpgradeDecision;

// A connection lives as long as the context it was dialed under: the whole
// test, which may take long under a sanitizer on a busy machine, within
// ctest's bound on the test.
kit::Context ConnectionBound() { return kit::WithTimeout(kit::Background(), 100 * kit::kSecond).first; }

// Records disconnect callbacks.
struct Disconnects : std::enable_shared_from_this<Disconnects> {
  std::mutex m;
  std::vector<bool> remote;
  kit::Event called;
  DisconnectFunc Func() {
    return [self = shared_from_this()](const kit::Context&, bool r) {
      std::lock_guard<std::mutex> lk(self->m);
      self->remote.push_back(r);
      self->called.Set();
    };
  }
  std::vector<bool> Get() {
    std::lock_guard<std::mutex> lk(m);
    return remote;
  }
};

struct Fixture {
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<LogCapture> log = LogCapture::New();
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<ServerConn> conn;
  std::shared_ptr<Disconnects> dis = std::make_shared<Disconnects>();
  Disconnects& disconnects = *dis;

  explicit Fixture(LoopbackServerOptions opts = {}) {
    server = LoopbackServer::Start(std::move(opts)).value();
    fs = NewFrameSocket(log);
    fs->URL = server->URL();
    fs->HTTPClient.RootCAsPEM = server->RootCAPEM();
    fs->SetOnDisconnect(disconnects.Func());
  }
  void Connect() {
    kit::Error err = fs->Connect(ConnectionBound());
    ASSERT_FALSE(err) << err.text();
    conn = server->Accept(Deadline()).value();
  }
  ~Fixture() { fs->Close(0); }
};

TEST(FrameSocket, DefaultsAreTheChatEndpointAndWebHeaders) {
  auto fs = NewFrameSocket(nullptr);
  EXPECT_EQ(fs->URL, kChatEndpoint);
  EXPECT_EQ(fs->HTTPHeaders["Origin"], kWebOrigin);
  EXPECT_EQ(fs->HTTPHeaders["cache-control"], "no-cache");
  EXPECT_EQ(fs->HTTPHeaders["Pragma"], "no-cache");
  EXPECT_EQ(fs->Header(), std::string("WA\x06\x03", 4));
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->Context().IsDone());
  EXPECT_EQ(fs->SendFrame("x"), errFrameSocketClosed);
  fs->Close(0);  // nothing to close, nobody to call
}

TEST(FrameSocket, UpgradeCarriesHeadersAndOffersDeflateWithContextTakeover) {
  Fixture f;
  f.fs->HTTPHeaders["User-Agent"] = "velmo-test/1";
  f.fs->HTTPHeaders["origin"] = "https://example.test";  // replaces Origin
  f.Connect();
  const auto& req = f.conn->Request();
  EXPECT_EQ(req.target, "/ws/chat");
  EXPECT_EQ(req.headers.at("Origin"), "https://example.test");
  EXPECT_EQ(req.headers.at("Cache-Control"), "no-cache");
  EXPECT_EQ(req.headers.at("Pragma"), "no-cache");
  EXPECT_EQ(req.headers.at("User-Agent"), "velmo-test/1");
  EXPECT_NE(req.extensions.find("permessage-deflate"), std::string::npos);
  EXPECT_EQ(req.extensions.find("no_context_takeover"), std::string::npos);
  EXPECT_TRUE(f.fs->IsConnected());
  EXPECT_FALSE(f.fs->Context().IsDone());
  EXPECT_EQ(f.fs->Connect(Deadline()), errFrameSocketOpen);
}

TEST(FrameSocket, OnlyTheFirstFrameCarriesTheConnectionHeader) {
  Fixture f;
  f.Connect();
  ASSERT_FALSE(f.fs->SendFrame("hello"));
  ASSERT_FALSE(f.fs->SendFrame(""));
  ASSERT_FALSE(f.fs->SendFrame("again"));
  EXPECT_EQ(f.conn->ReadMessage(Deadline()).value(), std::string("WA\x06\x03", 4) + Frame("hello"));
  EXPECT_EQ(f.conn->ReadMessage(Deadline()).value(), Frame(""));
  EXPECT_EQ(f.conn->ReadMessage(Deadline()).value(), Frame("again"));
  EXPECT_TRUE(f.fs->Header().empty());
}

TEST(FrameSocket, ReassemblesSplitAndMergedFrames) {
  std::string big(70000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> frames;
    bool partial_header_warning = false;
  };
  std::string fb = Frame(big);
  std::string two = Frame("one") + Frame("two");
  std::string ab = Frame("alpha") + Frame("beta");
  Case cases[] = {
      {"two frames in one message", {two}, {"one", "two"}},
      {"one frame across three messages", {fb.substr(0, 10), fb.substr(10, 40000), fb.substr(40010)}, {big}},
      {"message ends with one length byte", {ab.substr(0, 9), ab.substr(9)}, {"alpha", "beta"}, true},
      {"message ends with two length bytes", {ab.substr(0, 10), ab.substr(10)}, {"alpha", "beta"}, true},
      {"length split over three messages", {ab.substr(0, 9), ab.substr(9, 1), ab.substr(10)}, {"alpha", "beta"}, true},
      {"empty frames", {Frame("") + Frame("x") + Frame("")}, {"", "x", ""}},
      {"frame end and next frame start together", {fb.substr(0, 100), fb.substr(100) + two}, {big, "one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Connect();
    std::thread sender([&] {
      for (const auto& m : c.messages) ASSERT_FALSE(f.conn->SendMessage(Deadline(), m));
    });
    for (const auto& want : c.frames) {
      auto got = f.fs->Frames().Recv(Deadline());
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, want);
    }
    sender.join();
    EXPECT_EQ(f.log->Contains("Received partial header (report if this happens often)"), c.partial_header_warning);
  }
}

TEST(FrameSocket, MessagesThatAreNotBinaryAreIgnored) {
  Fixture f;
  f.Connect();
  ASSERT_FALSE(f.conn->SendText(Deadline(), Frame("sent as text")));
  ASSERT_FALSE(f.conn->SendFrame(Deadline(), "binary"));
  // The pump handles messages in order: the text one was dropped (with its
  // warning) before the binary one arrives.
  EXPECT_EQ(f.fs->Frames().Recv(Deadline()).value(), "binary");
  EXPECT_TRUE(f.log->Contains("WARN Got unexpected websocket message type 1"));
  EXPECT_FALSE(f.fs->Frames().TryRecv().has_value());
  EXPECT_TRUE(f.fs->IsConnected());
  ASSERT_FALSE(f.fs->SendFrame("still open"));
  EXPECT_EQ(f.conn->ReadFrame(Deadline()).value(), "still open");
}

TEST(FrameSocket, OutgoingSizeLimit) {
  LoopbackServerOptions opts;
  opts.read_limit = 32u << 20;
  Fixture f(opts);
  f.Connect();
  std::string most(FrameMaxSize - 1, 'm');
  // The write finishes only as the server reads, so it runs beside.
  kit::Error sent;
  std::thread sender([&] { sent = f.fs->SendFrame(most); });
  auto got = f.conn->ReadFrame(Deadline());
  sender.join();
  ASSERT_FALSE(sent) << sent.text();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), most.size());

  kit::Error err = f.fs->SendFrame(std::string(FrameMaxSize, 'x'));
  EXPECT_TRUE(kit::Is(err, errFrameTooLarge));
  EXPECT_EQ(err.text(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  EXPECT_TRUE(f.fs->IsConnected());
}

TEST(FrameSocket, IncomingLimitCountsInflatedBytes) {
  // Zeros compress to almost nothing, so the server's compressed message is
  // small on the wire; the limit still applies to what it inflates to.
  struct Case {
    const char* name;
    size_t message_size;
    bool deflate;
    bool delivered;
  };
  Case cases[] = {
      {"at the limit, compressed", WebsocketReadLimit, true, true},
      {"one byte over, compressed", WebsocketReadLimit + 1, true, false},
      {"one byte over, uncompressed", WebsocketReadLimit + 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServerOptions opts;
    opts.deflate = c.deflate;
    Fixture f(opts);
    f.Connect();
    std::string msg(c.message_size, '\0');
    size_t len = c.message_size - 3 > FrameMaxSize - 1 ? FrameMaxSize - 1 : c.message_size - 3;
    testsupport::PutFrameLength(msg.data(), len);
    // The server's write may only finish once the client has read or
    // dropped the message, so it runs beside the checks.
    std::thread sender([&f, m = std::move(msg)]() mutable { (void)f.conn->SendMessage(Deadline(), std::move(m)); });
    if (c.delivered) {
      auto got = f.fs->Frames().Recv(Deadline());
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), len);
      EXPECT_TRUE(f.fs->IsConnected());
    } else {
      EXPECT_FALSE(f.disconnects.called.Wait(Deadline()));
      EXPECT_EQ(f.disconnects.Get(), std::vector<bool>{true});
      EXPECT_TRUE(f.log->Contains("ERROR Error reading from websocket: "));
      EXPECT_FALSE(f.fs->IsConnected());
      EXPECT_TRUE(f.fs->Context().IsDone());
    }
    sender.join();
  }
}

TEST(FrameSocket, RefusedUpgradesReportTheirStatus) {
  for (int status : {400, 403, 408, 429, 500, 503}) {
    SCOPED_TRACE(status);
    LoopbackServerOptions opts;
    opts.on_upgrade = [status](const testsupport::UpgradeRequest&) {
      return UpgradeDecision{UpgradeAction::kRefuse, status};
    };
    Fixture f(opts);
    kit::Error err = f.fs->Connect(Deadline());
    ASSERT_TRUE(err);
    EXPECT_TRUE(kit::Is(err, errDialFailed));
    const auto* s = kit::As<ErrWithStatusCode>(err);
    ASSERT_NE(s, nullptr) << err.text();
    EXPECT_EQ(s->StatusCode, status);
    EXPECT_EQ(err.text(), "failed to dial whatsapp web websocket: " + s->Err.text());
    EXPECT_FALSE(f.fs->IsConnected());
    EXPECT_TRUE(f.fs->Context().IsDone());
    f.fs->Close(0);
    EXPECT_FALSE(f.disconnects.called.IsSet());
  }
}

TEST(FrameSocket, DroppedStalledAndUnreachableDialsFail) {
  {
    LoopbackServerOptions opts;
    opts.on_upgrade = [](const testsupport::UpgradeRequest&) { return UpgradeDecision{UpgradeAction::kDrop}; };
    Fixture f(opts);
    kit::Error err = f.fs->Connect(Deadline());
    EXPECT_TRUE(kit::Is(err, errDialFailed));
    EXPECT_EQ(kit::As<ErrWithStatusCode>(err), nullptr);
  }
  {
    LoopbackServerOptions opts;
    opts.on_upgrade = [](const testsupport::UpgradeRequest&) { return UpgradeDecision{UpgradeAction::kStall}; };
    Fixture f(opts);
    auto [ctx, cancel] = kit::WithTimeout(Deadline(), 200 * kit::kMillisecond);
    kit::Error err = f.fs->Connect(ctx);
    cancel();
    EXPECT_TRUE(kit::Is(err, errDialFailed));
    EXPECT_TRUE(kit::Is(err, kit::ErrDeadlineExceeded)) << err.text();
    EXPECT_FALSE(f.fs->IsConnected());
  }
  {
    // A port nobody listens on: the server's port after it has gone.
    uint16_t port;
    {
      auto s = LoopbackServer::Start().value();
      port = s->port();
    }
    auto fs = NewFrameSocket(nullptr);
    fs->URL = kit::Sprintf("ws://127.0.0.1:%d/ws/chat", port);
    kit::Error err = fs->Connect(Deadline());
    EXPECT_TRUE(kit::Is(err, errDialFailed));
    const auto* ne = kit::As<NetError>(err);
    ASSERT_NE(ne, nullptr) << err.text();
    EXPECT_EQ(ne->Errno, ECONNREFUSED);
  }
  {
    auto fs = NewFrameSocket(nullptr);
    fs->URL = "http://127.0.0.1/ws/chat";
    EXPECT_TRUE(fs->Connect(Deadline()));
  }
}

TEST(FrameSocket, CloseCodesAndTheDisconnectCallback) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> end;
    int server_sees;  // close code the server receives
    bool remote;
    bool error_logged;
  };
  Case cases[] = {
      {"client closes with 1000", [](Fixture& f) { f.fs->Close(1000); }, 1000, false, false},
      {"client drops (code 0)", [](Fixture& f) { f.fs->Close(0); }, 0, true, false},
      {"server closes with 1000", [](Fixture& f) { ASSERT_FALSE(f.conn->Close(1000)); }, -1, true, true},
      {"server closes with 4001", [](Fixture& f) { ASSERT_FALSE(f.conn->Close(4001)); }, -1, true, true},
      {"server drops", [](Fixture& f) { ASSERT_FALSE(f.conn->Drop()); }, -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Connect();
    kit::Context own = f.fs->Context();
    c.end(f);
    if (c.server_sees >= 0) {
      EXPECT_EQ(f.conn->WaitClosed(Deadline()).value(), c.server_sees);
    }
    ASSERT_FALSE(f.disconnects.called.Wait(Deadline()));
    EXPECT_EQ(f.disconnects.Get(), std::vector<bool>{c.remote});
    // Ended by the close, as a cancelled child of the parent: consumers
    // only wait for the end, and the parent's own error would show instead
    // had the parent ended first.
    EXPECT_TRUE(kit::Is(own.Wait(), kit::ErrCanceled));
    EXPECT_EQ(own.Err().text(), "context canceled");
    EXPECT_FALSE(f.fs->IsConnected());
    ASSERT_FALSE(f.log->WaitFor(Deadline(), "Frame websocket read pump exiting"));
    EXPECT_EQ(f.log->Contains("ERROR Error reading from websocket"), c.error_logged);
    EXPECT_EQ(f.fs->SendFrame("late"), errFrameSocketClosed);
    // Closing again reaches nobody.
    f.fs->Close(1000);
    f.fs->Close(0);
    EXPECT_EQ(f.disconnects.Get().size(), 1u);
  }
}

TEST(FrameSocket, EndOfTheParentContextEndsTheConnectionQuietly) {
  Fixture f;
  auto [parent, cancel] = kit::WithCancel(Deadline());
  ASSERT_FALSE(f.fs->Connect(parent));
  auto conn = f.server->Accept(Deadline()).value();
  cancel();
  ASSERT_FALSE(f.disconnects.called.Wait(Deadline()));
  EXPECT_EQ(f.disconnects.Get(), std::vector<bool>{true});
  EXPECT_TRUE(f.fs->Context().IsDone());
  ASSERT_FALSE(f.log->WaitFor(Deadline(), "Frame websocket read pump exiting"));
  EXPECT_FALSE(f.log->Contains("Error reading from websocket"));
}

TEST(FrameSocket, ASocketWhoseLastReferenceGoesOnItsOwnTaskLeavesNoThread) {
  // Whatever earlier tests left winding down is joined first (a bound, not
  // a measure).
  auto settle = [] { return kit::JoinOrphans(kit::WithTimeout(kit::Background(), 30 * kit::kSecond).first); };
  ASSERT_FALSE(settle());
  std::weak_ptr<FrameSocket> weak;
  auto dis = std::make_shared<Disconnects>();
  {
    auto server = LoopbackServer::Start().value();
    auto fs = NewFrameSocket(nullptr);
    fs->URL = server->URL();
    fs->SetOnDisconnect(dis->Func());
    ASSERT_FALSE(fs->Connect(Deadline()));
    auto conn = server->Accept(Deadline()).value();
    weak = fs;
    fs.reset();  // the read pump holds the last reference now
    ASSERT_FALSE(weak.expired());
    // The server ends the connection: the socket closes itself and drops its
    // last reference on one of its own tasks.
    ASSERT_FALSE(conn->Drop());
    ASSERT_FALSE(dis->called.Wait(Deadline()));
  }
  EXPECT_FALSE(settle());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(kit::LiveTaskThreads(), 0u);
  EXPECT_EQ(dis->Get(), std::vector<bool>{true});
}

TEST(FrameSocket, ReadPumpGivesUpAnUntakenFrameWhenTheSocketCloses) {
  Fixture f;
  f.Connect();
  // Nobody reads Frames: the pump holds the first frame until the socket
  // ends, and the read-ahead holds the next ones.
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(f.conn->SendFrame(Deadline(), kit::Sprintf("never taken %d", i)));
  }
  f.fs->Close(1000);
  EXPECT_EQ(f.conn->WaitClosed(Deadline()).value(), 1000);
  ASSERT_FALSE(f.log->WaitFor(Deadline(), "Frame websocket read pump exiting"));
}

TEST(FrameSocket, FramesAndRepliesAlternateInOrder) {
  // Each reply arrives while the client's io thread may still be going
  // round after its write: reads must be served all the same.
  Fixture f;
  f.Connect();
  for (int i = 0; i < 200; i++) {
    std::string out = kit::Sprintf("frame %d", i);
    ASSERT_FALSE(f.fs->SendFrame(out));
    ASSERT_EQ(f.conn->ReadFrame(Deadline()).value(), out);
    ASSERT_FALSE(f.conn->SendFrame(Deadline(), "re " + out));
    ASSERT_EQ(f.fs->Frames().Recv(Deadline()).value(), "re " + out);
  }
  f.fs->Close(1000);
  EXPECT_EQ(f.conn->WaitClosed(Deadline()).value(), 1000);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

// Waits until the io thread has nothing left it could write. The socket
// tells no one when it has written part of a frame, so this is a bounded
// sleep: after it, what the io thread did not do (finish a frame that
// waits for more of its bytes) has not happened.
void LetTheIoThreadCatchUp() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

TEST(FrameSocket, FramesInPiecesArriveWholeAndInOrder) {
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate agreed" : "deflate declined");
    LoopbackServerOptions opts;
    opts.deflate = deflate;
    Fixture f(opts);
    f.Connect();
    const std::string payload = Pattern(50000);
    // The first frame carries the connection header, in pieces too; the
    // lent buffer's old contents do not matter.
    auto first = f.fs->QueueFrameInPieces(payload.size(), std::string(80000, 'x'));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->offset, 4 + FrameLengthSize);
    // Released unevenly, with pauses in which the io thread runs out of
    // bytes; a smaller release than the last changes nothing.
    const size_t cuts[] = {1, 7, 16384, 16000, 40000, payload.size()};
    size_t done = 0;
    std::shared_ptr<WriteOp> behind;
    for (size_t cut : cuts) {
      if (cut > done) {
        std::memcpy(first->payload() + done, payload.data() + done, cut - done);
        done = cut;
      }
      first->Release(cut);
      if (cut == 16384) {
        // Queued behind an unfinished frame: it waits for the whole of it.
        behind = f.fs->QueueFrame("behind").value();
        LetTheIoThreadCatchUp();
        EXPECT_FALSE(behind->finished.load());
        EXPECT_FALSE(first->msg->op()->finished.load());
      }
      LetTheIoThreadCatchUp();
    }
    const auto& op = first->msg->op();
    ASSERT_FALSE(op->Wait(Deadline()));
    ASSERT_FALSE(op->err) << op->err.text();
    EXPECT_EQ(first->msg->TakeBuffer().size(), 4 + Frame(payload).size());
    ASSERT_FALSE(behind->Wait(Deadline()));
    ASSERT_FALSE(behind->err) << behind->err.text();
    EXPECT_TRUE(f.conn->ReadMessage(Deadline()).value() == std::string("WA\x06\x03", 4) + Frame(payload));
    EXPECT_EQ(f.conn->ReadMessage(Deadline()).value(), Frame("behind"));
    // Frames in pieces need no header once it went out, and sizes at the
    // limit are refused before anything is queued.
    auto next = f.fs->QueueFrameInPieces(3, "");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->offset, FrameLengthSize);
    std::memcpy(next->payload(), "end", 3);
    next->Release(3);
    EXPECT_EQ(f.conn->ReadMessage(Deadline()).value(), Frame("end"));
    EXPECT_TRUE(kit::Is(f.fs->QueueFrameInPieces(FrameMaxSize, "").error(), errFrameTooLarge));
  }
}

TEST(FrameSocket, AnAbandonedFrameDropsTheConnection) {
  Fixture f;
  f.Connect();
  ASSERT_FALSE(f.fs->SendFrame("header out"));
  ASSERT_EQ(f.conn->ReadFrame(Deadline()).value(), "header out");
  auto frame = f.fs->QueueFrameInPieces(40000, "");
  ASSERT_TRUE(frame.ok());
  std::memset(frame->payload(), 'p', 10000);
  frame->Release(10000);
  auto behind = f.fs->QueueFrame("behind").value();
  auto op = frame->msg->op();
  // Its start may be on the wire; its end never comes.
  frame->msg.reset();
  ASSERT_FALSE(op->Wait(Deadline()));
  EXPECT_EQ(op->err, ErrMessageAbandoned);
  ASSERT_FALSE(behind->Wait(Deadline()));
  EXPECT_TRUE(behind->err);
  ASSERT_FALSE(f.disconnects.called.Wait(Deadline()));
  EXPECT_EQ(f.disconnects.Get(), std::vector<bool>{true});
  EXPECT_FALSE(f.conn->ReadMessage(Deadline()).ok());
}

TEST(FrameSocket, AFrameInPiecesFailsWhenTheConnectionEndsBeforeItIsComplete) {
  Fixture f;
  f.Connect();
  auto frame = f.fs->QueueFrameInPieces(40000, "");
  ASSERT_TRUE(frame.ok());
  std::memset(frame->payload(), 'p', 40000);
  frame->Release(20000);
  ASSERT_FALSE(f.conn->Drop());
  ASSERT_FALSE(f.disconnects.called.Wait(Deadline()));
  // The rest is released after the connection is gone: the write fails,
  // and later releases change nothing.
  frame->Release(40000);
  const auto& op = frame->msg->op();
  ASSERT_FALSE(op->Wait(Deadline()));
  EXPECT_TRUE(op->err);
  frame->Release(40000);
  EXPECT_EQ(f.fs->SendFrame("late"), errFrameSocketClosed);
}

TEST(WriteOp, WaitReturnsTheOutcomeOnceFinished) {
  {
    WriteOp op;
    op.err = kit::NewError("broken pipe");
    op.spent = "buffer";
    op.Finish();
    EXPECT_EQ(op.Wait(Deadline()).text(), "");
    EXPECT_TRUE(op.done.IsSet());
    EXPECT_EQ(op.err.text(), "broken pipe");
  }
  {
    // Finished long after the waiter has stopped watching and sleeps.
    auto op = std::make_shared<WriteOp>();
    std::thread writer([op] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      op->spent = "buffer";
      op->Finish();
    });
    EXPECT_FALSE(op->Wait(Deadline()));
    EXPECT_EQ(op->spent, "buffer");
    writer.join();
  }
  {
    // An ended context ends the wait; the write is not finished.
    WriteOp op;
    auto [ctx, cancel] = kit::WithCancel(Deadline());
    cancel();
    EXPECT_TRUE(kit::Is(op.Wait(ctx), kit::ErrCanceled));
    EXPECT_FALSE(op.finished.load());
  }
}

TEST(FrameSocket, SecureWebsocketWithATestAuthority) {
  LoopbackServerOptions opts;
  opts.tls = true;
  {
    Fixture f(opts);
    f.Connect();
    ASSERT_FALSE(f.fs->SendFrame("over tls"));
    EXPECT_EQ(f.conn->ReadFrame(Deadline()).value(), "over tls");
    ASSERT_FALSE(f.conn->SendFrame(Deadline(), "back"));
    EXPECT_EQ(f.fs->Frames().Recv(Deadline()).value(), "back");
    f.fs->Close(1000);
    EXPECT_EQ(f.conn->WaitClosed(Deadline()).value(), 1000);
  }
  {
    // The system store does not know the test authority.
    Fixture f(opts);
    f.fs->HTTPClient.RootCAsPEM.clear();
    kit::Error err = f.fs->Connect(Deadline());
    EXPECT_TRUE(kit::Is(err, errDialFailed));
    EXPECT_EQ(kit::As<ErrWithStatusCode>(err), nullptr);
    EXPECT_NE(err.text().find("tls handshake"), std::string::npos) << err.text();
  }
  {
    // The certificate is for 127.0.0.1 and localhost, not for other names.
    Fixture f(opts);
    f.fs->URL = kit::Sprintf("wss://127.0.0.2:%d/ws/chat", f.server->port());
    EXPECT_TRUE(kit::Is(f.fs->Connect(Deadline()), errDialFailed));
  }
}

}  // namespace
}  // namespace chatlane::socket
