#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "chatlane/binary/encoder.h"
#include "chatlane/client/client.h"
#include "chatlane/testsupport/fixture.h"
#include "kit/encoding.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::ClientFixture;
using testsupport::Deadline;
using testsupport::MemorySocket;
using testsupport::NodeID;

Node Msg(const std::string& id) { return Node{"message", {{"id", id}}, {}}; }

std::string Encode(const Node& n) {
  auto data = binary::Marshal(n);
  EXPECT_TRUE(data.ok());
  return *data;
}

// Records the stanzas a handler saw, in order, and whether two ran at once;
// announces each change to the test's waits.
struct Recorder {
  std::mutex m;
  std::vector<std::string> ids;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  kit::Event first;
  kit::Event release;  // the stanza "block" waits for it

  nodeHandler Handler() {
    return [this](const kit::Context&, const NodePtr& n) {
      if (++running > 1) overlapped = true;
      std::string id = NodeID(*n);
      {
        std::lock_guard<std::mutex> lk(m);
        ids.push_back(id);
      }
      first.Set();
      testsupport::NoteChange();
      if (id == "block") (void)release.Wait(Deadline(60 * kit::kSecond));
      --running;
      testsupport::NoteChange();
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(m);
    return ids.size();
  }
  std::vector<std::string> IDs() {
    std::lock_guard<std::mutex> lk(m);
    return ids;
  }
};

TEST(FrameHandlerTest, BadFramesAreLoggedAndDropped) {
  const std::string node = Encode(Msg("ok"));
  struct Case {
    const char* name;
    std::string frame;
    std::string warn;
    std::string hex;  // of the whole frame or of the unpacked bytes
  };
  const std::vector<Case> cases = {
      {"empty frame", "", "WARN Failed to decompress frame: ", ""},
      {"bad zlib stream", std::string("\x02notzlib", 8),
       "WARN Failed to decompress frame: ", kit::HexEncode(std::string("\x02notzlib", 8))},
      {"undecodable node", std::string("\x00\xf8\x05\x01", 4),
       "WARN Failed to decode node in frame: ", kit::HexEncode(std::string("\xf8\x05\x01", 3))},
      {"leftover bytes", node + "xy", "WARN Failed to decode node in frame: ", kit::HexEncode(node.substr(1) + "xy")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;  // outlives the client, whose tasks call it
    ClientFixture f;
    testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
    auto sock = f.Login();
    sock->Deliver(tc.frame);
    EXPECT_EQ(f.Count(tc.warn), 1u);
    EXPECT_EQ(f.Count("DEBUG Errored frame hex: " + tc.hex), 1u);
    // The connection goes on: the next frame is handled.
    sock->Deliver(node);
    ASSERT_FALSE(rec.first.Wait(Deadline()));
    EXPECT_EQ(rec.IDs(), std::vector<std::string>{"ok"});
  }
}

TEST(FrameHandlerTest, CompressedFrames) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  auto sock = f.Login();
  std::string plain = Encode(Msg("zipped")).substr(1);
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size()),
            Z_OK);
  packed.resize(size);
  sock->Deliver("\x02" + packed);
  ASSERT_FALSE(rec.first.Wait(Deadline()));
  EXPECT_EQ(rec.IDs(), std::vector<std::string>{"zipped"});
}

TEST(FrameHandlerTest, RoutingOfWhatHasNoHandler) {
  ClientFixture f;
  auto sock = f.Login();
  // Every received node is logged at debug level in its text form.
  sock->DeliverNode(Node{"ack", {{"id", "nobody-waits"}, {"class", "receipt"}}, {}});
  EXPECT_EQ(f.Count(R"(DEBUG <ack class="receipt" id="nobody-waits"/>)"), 1u);
  EXPECT_EQ(f.Count("Didn't handle"), 0u);

  sock->DeliverNode(Node{"foo", {{"x", "1"}}, {}});
  EXPECT_EQ(f.Count("DEBUG Didn't handle WhatsApp node foo"), 1u);

  // The stream end: a warning unless a disconnect is expected; never queued.
  sock->DeliverNode(Node{"xmlstreamend", {}, {}});
  EXPECT_EQ(f.Count("WARN Received stream end frame"), 1u);
  testsupport::ClientTestPeer(*f.cli).expectDisconnect();
  sock->DeliverNode(Node{"xmlstreamend", {}, {}});
  EXPECT_EQ(f.Count("WARN Received stream end frame"), 1u);
  EXPECT_EQ(f.Count("WARN"), 1u);
}

TEST(FrameHandlerTest, StanzasAreHandledOneAtATimeInArrivalOrder) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["receipt"] = rec.Handler();
  auto sock = f.Login();
  std::vector<std::string> want;
  for (int i = 0; i < 300; i++) {
    std::string id = std::to_string(i);
    want.push_back(id);
    sock->DeliverNode(Node{i % 3 == 0 ? "receipt" : "message", {{"id", id}}, {}});
  }
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return rec.Count() == want.size(); }));
  EXPECT_EQ(rec.IDs(), want);
  EXPECT_FALSE(rec.overlapped.load());
}

// A handler that returns when the test says, with the clock advanced by
// `steps` in between; each step waits for the watchdog to re-arm first.
struct SlowCase {
  const char* name;
  std::vector<kit::Duration> steps;
  size_t taking_long;
  std::string took;  // the "Node handling took" duration, or empty for none
};

TEST(FrameHandlerTest, SlowHandlerWarnings) {
  const std::vector<SlowCase> cases = {
      {"4 s", {4 * kit::kSecond}, 0, ""},
      {"6 s", {6 * kit::kSecond}, 0, "6s"},
      {"65 s", {30 * kit::kSecond, 30 * kit::kSecond, 5 * kit::kSecond}, 2, "1m5s"},
  };
  for (const SlowCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;  // outlives the client, whose tasks call it
    ClientFixture f;
    testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
    auto sock = f.Login();
    sock->DeliverNode(Msg("block"));
    ASSERT_FALSE(rec.first.Wait(Deadline()));
    size_t ticks = 0;
    for (kit::Duration step : tc.steps) {
      ASSERT_TRUE(f.clock->WaitForTimers(1));  // the watchdog's tick is armed
      f.clock->Advance(step);
      if (step == 30 * kit::kSecond) {
        ASSERT_TRUE(f.WaitCount("Node handling is taking long", ++ticks));
      }
    }
    rec.release.Set();
    sock->DeliverNode(Msg("after"));  // handled once the slow one returned
    ASSERT_TRUE(ClientFixture::WaitUntil([&] { return rec.Count() == 2; }));
    if (!tc.took.empty()) {
      ASSERT_TRUE(f.WaitCount("WARN Node handling took " + tc.took + R"( for <message id="block"/>)", 1));
    }
    EXPECT_EQ(f.Count("Node handling took"), tc.took.empty() ? 0u : 1u);
    EXPECT_EQ(f.Count("Node handling is taking long"), tc.taking_long);
    if (tc.taking_long > 0) {
      EXPECT_EQ(f.Count(R"(WARN Node handling is taking long for <message id="block"/> (started 30s ago))"), 1u);
      EXPECT_EQ(f.Count(R"(WARN Node handling is taking long for <message id="block"/> (started 1m0s ago))"), 1u);
    }
  }
}

TEST(FrameHandlerTest, AHandlerThatNeverReturnsIsLeftBehind) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  auto sock = f.Login();
  sock->DeliverNode(Msg("block"));
  ASSERT_FALSE(rec.first.Wait(Deadline()));
  sock->DeliverNode(Msg("next"));
  for (size_t tick = 1; tick <= 10; tick++) {
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(30 * kit::kSecond);
    ASSERT_TRUE(f.WaitCount("Node handling is taking long", tick));
  }
  ASSERT_TRUE(
      f.WaitCount(R"(WARN Continuing handling of <message id="block"/> in background as it's taking too long)", 1));
  // The next stanza runs beside the one left behind.
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.IDs(), (std::vector<std::string>{"block", "next"}));
  EXPECT_TRUE(rec.overlapped.load());
  EXPECT_EQ(f.Count("Node handling is taking long"), 10u);
  EXPECT_EQ(f.Count(R"(started 5m0s ago)"), 1u);
  rec.release.Set();
}

// A handler that goes on, in the same call, to a stanza it took from the
// queue (as the receive area's batches do) reports it, and the watchdog
// gives that stanza the ten ticks a stanza of its own gets: the count and
// the "started" time start again, and the stanza named in the warnings and
// left behind at the end is the one the handler is at.
TEST(FrameHandlerTest, EachStanzaAHandlerGoesOnToGetsTheWatchdogsFullTime) {
  struct Batch {
    kit::Event first, go_on, second, release;
  };
  auto b = std::make_shared<Batch>();  // outlives the client, whose tasks use it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [b](const kit::Context& ctx, const NodePtr& n) {
    if (NodeID(*n) != "first") return;
    b->first.Set();
    (void)b->go_on.Wait(Deadline(60 * kit::kSecond));
    const auto* queue = ctx.Value<HandlerQueueKey>();
    const auto* progress = ctx.Value<StanzaProgressKey>();
    ASSERT_TRUE(queue != nullptr && progress != nullptr);
    auto next = (*queue)->Pop(Deadline(60 * kit::kSecond));
    ASSERT_TRUE(next.ok());
    (*progress)->Next(*next);
    b->second.Set();
    (void)b->release.Wait(Deadline(60 * kit::kSecond));
  };
  auto sock = f.Login();
  sock->DeliverNode(Msg("first"));
  ASSERT_FALSE(b->first.Wait(Deadline()));
  sock->DeliverNode(Msg("second"));
  auto tick = [&](size_t n) {
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(30 * kit::kSecond);
    ASSERT_TRUE(f.WaitCount("Node handling is taking long", n));
  };
  for (size_t n = 1; n <= 9; n++) tick(n);
  // 20 s into the tenth tick, the handler goes on to the second stanza,
  // whose watchdog starts then.
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(20 * kit::kSecond);
  b->go_on.Set();
  ASSERT_FALSE(b->second.Wait(Deadline()));
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return f.clock->NextTimerIn() == 30 * kit::kSecond; }));
  for (size_t n = 10; n <= 18; n++) tick(n);
  EXPECT_EQ(f.Count("in background"), 0u);
  EXPECT_EQ(f.Count(R"(WARN Node handling is taking long for <message id="second"/> (started 30s ago))"), 1u);
  EXPECT_EQ(f.Count(R"(WARN Node handling is taking long for <message id="second"/> (started 4m30s ago))"), 1u);
  tick(19);
  ASSERT_TRUE(
      f.WaitCount(R"(WARN Continuing handling of <message id="second"/> in background as it's taking too long)", 1));
  EXPECT_EQ(f.Count("Node handling is taking long for <message id=\"first\"/>"), 9u);
  b->release.Set();
}

TEST(FrameHandlerTest, QueueOverflowKeepsOrderAndTheSocketReading) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  auto sock = f.Login();
  sock->DeliverNode(Msg("block"));  // taken by the loop, stalls
  ASSERT_FALSE(rec.first.Wait(Deadline()));

  std::vector<std::string> want{"block"};
  const size_t full = HandlerQueue::kCapacity;
  for (size_t i = 0; i < full; i++) {
    want.push_back(std::to_string(i));
    sock->DeliverNode(Msg(want.back()));
  }
  EXPECT_EQ(f.Count("Handler queue is full"), 0u);
  for (size_t i = full; i < full + 3; i++) {
    want.push_back(std::to_string(i));
    sock->DeliverNode(Msg(want.back()));
  }
  EXPECT_EQ(f.Count("WARN Handler queue is full, message ordering is no longer guaranteed"), 3u);

  // Replies still reach their waiters while the queue is over-full.
  InfoQuery ping;
  ping.Namespace = "w:p";
  ping.Type = kIQGet;
  ping.To = ServerJID;
  auto slot = testsupport::ClientTestPeer(*f.cli).core().sendIQAsync(Deadline(), ping);
  ASSERT_TRUE(slot.ok());
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  sock->DeliverNode(Node{"iq", {{"id", NodeID(*sent)}, {"type", "result"}}, {}});
  EXPECT_TRUE((*slot)->Ready().IsSet());

  // Nothing overtakes: the overflow follows the queue in arrival order.
  rec.release.Set();
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return rec.Count() == want.size(); }, 60 * kit::kSecond));
  EXPECT_EQ(rec.IDs(), want);
}

TEST(FrameHandlerTest, ConnectionEndHandlesAQueuedStreamErrorAndDropsTheRest) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  std::vector<std::string> stream_errors;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["stream:error"] = [&](const kit::Context&, const NodePtr& n) {
    const binary::Value* code = n->Attrs.Find("code");
    stream_errors.push_back(code != nullptr ? code->String() : "");
  };
  auto sock = f.Login();
  std::shared_ptr<kit::Event> stop = testsupport::ClientTestPeer(*f.cli).handlerQueueWait();
  sock->DeliverNode(Msg("block"));
  ASSERT_FALSE(rec.first.Wait(Deadline()));
  sock->DeliverNode(Msg("queued"));
  sock->DeliverNode(Node{"stream:error", {{"code", "515"}}, {}});

  sock->CloseRemote();
  ASSERT_FALSE(stop->Wait(Deadline()));
  EXPECT_EQ(stream_errors, std::vector<std::string>{"515"});
  EXPECT_EQ(f.Count(R"(WARN Closing handler queue loop in the middle of handling <message id="block"/>)"), 1u);
  EXPECT_EQ(f.Count("DEBUG Handling stream:error node in handler queue loop after context cancellation"), 1u);
  rec.release.Set();
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return rec.running.load() == 0; }));
  EXPECT_EQ(rec.IDs(), std::vector<std::string>{"block"});  // "queued" went with the connection
}

TEST(FrameHandlerTest, AThrowingStanzaHandlerIsLoggedAndTheQueueGoesOn) {
  Recorder rec;  // outlives the client, whose tasks call it
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["receipt"] = [](const kit::Context&, const NodePtr&) {
    throw std::runtime_error("bad receipt");
  };
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = rec.Handler();
  auto sock = f.Login();
  sock->DeliverNode(Node{"receipt", {{"id", "r1"}}, {}});
  sock->DeliverNode(Msg("after"));
  ASSERT_FALSE(rec.first.Wait(Deadline()));
  EXPECT_EQ(f.Count(R"(ERROR Stanza handler failed while handling <receipt id="r1"/>: bad receipt)"), 1u);
}

// Work a handler leaves for when no stanza waits runs after the last of a
// burst, once (a later job replaces an earlier one), and not while
// stanzas still wait.
TEST(FrameHandlerTest, AnIdleJobRunsOnceTheQueueIsEmpty) {
  ClientFixture f;
  std::mutex mu;
  std::vector<std::string> order;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [&](const kit::Context& ctx, const NodePtr& n) {
    const std::string id = NodeID(*n);
    const auto* queue = ctx.Value<HandlerQueueKey>();
    ASSERT_NE(queue, nullptr);
    // The first stanza returns once the rest of the burst waits behind it.
    if (id == "first") {
      ASSERT_TRUE(ClientFixture::WaitUntil([&] { return (*queue)->Size() == 3; }));
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(id);
    }
    (*queue)->SetIdleJob([&, id](const kit::Context&) {
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back("idle after " + id);
      }
      testsupport::NoteChange();
    });
  };
  auto sock = f.Login();
  for (const char* id : {"first", "a", "b", "c"}) sock->DeliverNode(Msg(id));
  ASSERT_TRUE(ClientFixture::WaitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 5;
  }));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "c", "idle after c"}));
  }

  HandlerQueue queue;
  queue.SetIdleJob([](const kit::Context&) {});
  EXPECT_TRUE(queue.Push(std::make_shared<const Node>(Msg("waiting"))));
  EXPECT_EQ(queue.TakeIdleJob(), nullptr);  // a stanza waits
  ASSERT_TRUE(queue.TryPop().has_value());
  EXPECT_NE(queue.TakeIdleJob(), nullptr);
  EXPECT_EQ(queue.TakeIdleJob(), nullptr);  // taken once
}

// A handler that the loop left behind when the connection ended gets no
// idle job taken from it (no idle moment comes): it does that work itself.
// A job left before the end runs as the loop leaves.
TEST(FrameHandlerTest, AnIdleJobIsRefusedOnceTheLoopHasLeftTheQueue) {
  // Outlive the client, whose tasks use them.
  kit::Event entered, release;
  std::atomic<int> refused{0}, kept{0}, ran{0};
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [&](const kit::Context& ctx, const NodePtr&) {
    const auto* queue = ctx.Value<HandlerQueueKey>();
    ASSERT_NE(queue, nullptr);
    entered.Set();
    ASSERT_FALSE(release.Wait(Deadline()));
    ((*queue)->SetIdleJob([&](const kit::Context&) { ran++; }) ? kept : refused)++;
    testsupport::NoteChange();
  };
  auto sock = f.Login();
  std::shared_ptr<kit::Event> stop = testsupport::ClientTestPeer(*f.cli).handlerQueueWait();
  sock->DeliverNode(Msg("running"));
  ASSERT_FALSE(entered.Wait(Deadline()));
  sock->CloseRemote();
  ASSERT_FALSE(stop->Wait(Deadline()));
  release.Set();
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return refused.load() + kept.load() > 0; }));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(kept.load(), 0);
  EXPECT_EQ(ran.load(), 0);

  HandlerQueue queue;
  EXPECT_TRUE(queue.SetIdleJob([&](const kit::Context&) { ran++; }));
  HandlerQueue::IdleJob left = queue.Close();
  ASSERT_NE(left, nullptr);
  left(kit::Background());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(queue.SetIdleJob([](const kit::Context&) {}));
  EXPECT_EQ(queue.Close(), nullptr);
}

// A handler may let go of the last reference to its client (the program
// drops a client it unlinked while a message's handler still runs): the
// client stays whole until that handler has returned, and goes after it.
TEST(FrameHandlerTest, AHandlerThatDropsTheLastReferenceToItsClientReturnsIntoAWholeClient) {
  // Outlive the client, whose tasks use them.
  kit::Event entered, release, returned;
  std::atomic<bool> gone{false}, alive_after_drop{false};
  std::shared_ptr<Client> held;
  ClientFixture f;
  // Goes with the client's event handlers, so with the client.
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>* g) : gone(g) {}
    ~Sentinel() {
      *gone = true;
      testsupport::NoteChange();
    }
    std::atomic<bool>* gone;
  };
  f.cli->AddEventHandler([s = std::make_shared<Sentinel>(&gone)](const events::Event&) {});
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [&](const kit::Context&, const NodePtr&) {
    entered.Set();
    ASSERT_FALSE(release.Wait(Deadline()));
    held.reset();  // the last reference
    alive_after_drop = !gone.load();
    returned.Set();
  };
  auto sock = f.Login();
  std::shared_ptr<kit::Event> stop = testsupport::ClientTestPeer(*f.cli).handlerQueueWait();
  sock->DeliverNode(Msg("running"));
  ASSERT_FALSE(entered.Wait(Deadline()));
  sock->CloseRemote();
  ASSERT_FALSE(stop->Wait(Deadline()));  // the loop has left the handler
  held = std::move(f.cli);
  sock.reset();
  release.Set();
  ASSERT_FALSE(returned.Wait(Deadline()));
  EXPECT_TRUE(alive_after_drop.load());
  EXPECT_TRUE(ClientFixture::WaitUntil([&] { return gone.load(); }));
}

// The same with the connection up and a stanza queued behind: the client
// goes after the handler that dropped it, and the stanza behind goes with
// it (nothing runs on the client once it has gone). The window is widened
// from outside: the first handler is slow on the test's clock, and the
// test's log holds the slow-handler line (written once the loop has been
// told the handler returned) until the loop has handed the next stanza over.
TEST(FrameHandlerTest, AStanzaQueuedBehindAHandlerThatDropsItsClientGoesWithTheClient) {
  // Holds the slow-handler line until `release` says the hand-over is done.
  class HoldingLog : public waLog::Logger, public std::enable_shared_from_this<HoldingLog> {
   public:
    std::shared_ptr<waLog::Logger> Sub(std::string_view) override { return shared_from_this(); }
    void Write(waLog::Level, std::string_view line) override {
      if (line.find("Node handling took") == std::string_view::npos) return;
      held = ClientFixture::WaitUntil(release);
    }
    std::function<bool()> release = [] { return true; };
    std::atomic<bool> held{false};
  };
  // Outlive the client, whose tasks use them.
  auto log = std::make_shared<HoldingLog>();
  kit::Event entered, go;
  std::atomic<bool> gone{false}, ran_after_gone{false};
  std::atomic<int> second_ran{0};
  std::atomic<size_t> timers{0};
  std::shared_ptr<HandlerQueue> queue;
  std::shared_ptr<Client> held;
  ClientFixture f;
  f.cli = NewClient(std::make_shared<store::Device>(), log, ClientOptions{f.clock, nullptr, nullptr});
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>* g) : gone(g) {}
    ~Sentinel() {
      *gone = true;
      testsupport::NoteChange();
    }
    std::atomic<bool>* gone;
  };
  f.cli->AddEventHandler([s = std::make_shared<Sentinel>(&gone)](const events::Event&) {});
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [&](const kit::Context& ctx, const NodePtr& n) {
    if (gone.load()) ran_after_gone = true;
    if (NodeID(*n) != "first") {
      second_ran++;
      return;
    }
    queue = *ctx.Value<HandlerQueueKey>();
    entered.Set();
    ASSERT_FALSE(go.Wait(Deadline()));
    f.clock->Advance(10 * kit::kSecond);  // past the slow-handler limit
    timers = f.clock->PendingTimers();    // the loop's watchdog among them
    held.reset();                         // the last reference, with the connection up
  };
  // The hand-over: the queue is empty and the loop watches the next stanza
  // (its watchdog replaced the one of the first).
  log->release = [&] { return queue->Size() == 0 && f.clock->PendingTimers() >= timers.load(); };
  auto sock = f.Login();
  sock->DeliverNode(Msg("first"));
  ASSERT_FALSE(entered.Wait(Deadline()));
  sock->DeliverNode(Msg("second"));
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return queue->Size() == 1; }));
  held = std::move(f.cli);
  sock.reset();
  go.Set();
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return gone.load(); }));
  EXPECT_TRUE(log->held.load());  // the window was open
  EXPECT_FALSE(ran_after_gone.load());
  EXPECT_EQ(second_ran.load(), 0);
}

TEST(FrameHandlerTest, FramesAfterTheConnectionEndedAreDropped) {
  ClientFixture f;
  HandlerQueue queue;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  testsupport::ClientTestPeer(*f.cli).core().handleFrame(ctx, Encode(Msg("late")), queue);
  EXPECT_EQ(queue.Size(), 0u);
  auto [live, stop] = kit::WithCancel(kit::Background());
  testsupport::ClientTestPeer(*f.cli).core().handleFrame(live, Encode(Msg("live")), queue);
  EXPECT_EQ(queue.Size(), 1u);
  stop();
}

TEST(FrameHandlerTest, FrameCallbackOutlivingItsClient) {
  auto queue = std::make_shared<HandlerQueue>();
  socket::FrameHandler onFrame;
  {
    ClientFixture f;
    onFrame = testsupport::ClientTestPeer(*f.cli).core().makeFrameHandler(queue);
  }
  onFrame(kit::Background(), Encode(Msg("gone")));  // nothing to deliver to
  EXPECT_EQ(queue->Size(), 0u);
}

TEST(SendNodeTest, SendsOneEncodedFrameAndLogsTheNode) {
  ClientFixture f;
  // Without a socket: refused, and nothing is logged.
  EXPECT_EQ(
      testsupport::ClientTestPeer(*f.cli).core().SendNode(Deadline(), Node{"presence", {{"type", "available"}}, {}}),
      ErrWebsocketNotConnected);
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).core().SendNode(Deadline(), Node{"presence", {}, {}}).text(),
            "websocket not connected");
  EXPECT_TRUE(f.log->Lines().empty());

  auto sock = f.Login();
  Node presence{"presence", {{"type", "available"}, {"name", "Maria"}}, {}};
  auto data = testsupport::ClientTestPeer(*f.cli).core().sendNodeAndGetData(Deadline(), presence);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, Encode(presence));
  auto frame = sock->NextFrame(Deadline());
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, *data);
  EXPECT_EQ(f.Count(R"(DEBUG <presence name="Maria" type="available"/>)"), 1u);

  // The socket's own error, unchanged.
  sock->Stop(false, false);
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).core().SendNode(Deadline(), presence), socket::errFrameSocketClosed);
}

TEST(ConnectionTest, ServerCloseGivesOneDisconnectedAndDisconnectNone) {
  std::atomic<int> disconnected{0};
  ClientFixture f;
  f.cli->AddEventHandler([&](const events::Event& evt) {
    if (events::Get<events::Disconnected>(evt) != nullptr) {
      disconnected++;
      testsupport::NoteChange();
    }
  });
  auto sock = f.Login();
  sock->CloseRemote();
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return disconnected.load() == 1; }));
  EXPECT_EQ(f.Count("DEBUG Emitting Disconnected event"), 1u);
  EXPECT_FALSE(f.cli->IsConnected());
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).socket(), nullptr);

  // A voluntary disconnect: the socket is closed normally, its handler
  // queue ends, and no event follows.
  auto second = f.Login();
  EXPECT_TRUE(f.cli->IsConnected());
  f.cli->Disconnect();
  EXPECT_TRUE(second->ClosedByClient());
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).handlerQueueWait(), nullptr);
  EXPECT_EQ(f.Count("Handler queue wait channel not closed"), 0u);
  second->CloseRemote();  // the callback was dropped: nothing happens
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).isExpectedDisconnect());
}

TEST(ConnectionTest, LateCallbackOfAnOldSocketIsIgnored) {
  ClientFixture f;
  auto old = f.Login();
  std::shared_ptr<MemorySocket> current;
  {
    // A new connection replaces the old one without the old one's close
    // having been seen yet.
    current = std::make_shared<MemorySocket>();
  }
  auto fresh = f.Login();
  old->CloseRemote();
  EXPECT_EQ(f.Count("DEBUG Ignoring OnDisconnect on different socket"), 1u);
  EXPECT_TRUE(f.cli->IsConnected());
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).socket(), fresh);
}

TEST(ConnectionTest, ExpectedRemoteCloseEmitsNothing) {
  std::atomic<int> events{0};
  ClientFixture f;
  f.cli->AddEventHandler([&](const events::Event&) { events++; });
  auto sock = f.Login();
  testsupport::ClientTestPeer(*f.cli).expectDisconnect();
  sock->CloseRemote();
  EXPECT_EQ(f.Count("DEBUG OnDisconnect() called, but it was expected, so not emitting event"), 1u);
  EXPECT_EQ(events.load(), 0);
}

}  // namespace
}  // namespace chatlane
