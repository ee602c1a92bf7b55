/*
 * Drives a client's info queries end to end over an in-memory socket, with a clock that moves only
 * when a test advances it. A query goes out as an iq node, and a slot in the client's request
 * table, keyed by the query's id, waits for the answer. The tests end that wait in different ways:
 * by a reply, an error, a time-out, a cancelled context or a lost connection. They then check the
 * returned error, the log and what is left in the table. Because the query blocks its caller, most
 * tests run it on a second thread and play the server on their own.
 */
#include "chatlane/core/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "chatlane/binary/decoder.h"
#include "chatlane/client/client.h"
#include "chatlane/testsupport/fixture.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::ClientFixture;
using testsupport::Deadline;
using testsupport::MemorySocket;
using testsupport::NodeID;

// Each call makes a new object. That matters where nodes are compared by pointer, as with the
// stream end marker: a copy with equal content is not the same node.
NodePtr P(Node n) { return std::make_shared<const Node>(std::move(n)); }

Node Result(const std::string& id, Nodes children = {}) {
  return Node{"iq", {{"id", id}, {"type", "result"}, {"from", ServerJID}}, std::move(children)};
}

// Fields not set here keep their defaults, and the tests rely on two of them: an empty ID makes
// the client generate one, and a zero Timeout means 75 seconds.
InfoQuery Query(std::string ns, InfoQueryType type, types::JID to) {
  InfoQuery q;
  q.Namespace = std::move(ns);
  q.Type = std::move(type);
  q.To = std::move(to);
  return q;
}

InfoQuery Ping() { return Query("w:p", kIQGet, ServerJID); }

// Runs sendIQ on a thread of the test.
std::future<kit::Result<NodePtr>> Start(ClientFixture& f, InfoQuery q, kit::Context ctx = Deadline()) {
  // A real thread is needed because SendIQ blocks until the query ends. The fixture is captured by
  // reference and must outlive the task. Declaring the future after the fixture ensures this, even
  // on an early return from a failed ASSERT, since the destructor of a std::async future waits for
  // its task. The query and context are copies.
  return std::async(std::launch::async,
                    [&f, q = std::move(q), ctx] { return testsupport::ClientTestPeer(*f.cli).core().SendIQ(ctx, q); });
}

TEST(RequestTest, IDsCountUpFromTheUniquePrefix) {
  // The two replayed bytes become the prefix in decimal: 0x11 is 17 and 0xcb is 203, so the ids
  // start with "17.203-" and a counter follows.
  ClientFixture f(std::make_shared<store::Device>(), std::make_shared<kit::ReplayRandom>(std::string("\x11\xcb", 2)));
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).core().generateRequestID(), "17.203-1");
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).core().generateRequestID(), "17.203-2");

  auto sock = f.Login();
  // The counter is shared with the direct calls above, which used 1 and 2, so these two queries
  // get 3 and 4.
  auto a = testsupport::ClientTestPeer(*f.cli).core().sendIQAsync(Deadline(), Ping());
  auto b = testsupport::ClientTestPeer(*f.cli).core().sendIQAsync(Deadline(), Ping());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  auto na = sock->NextNode(Deadline());
  auto nb = sock->NextNode(Deadline());
  ASSERT_TRUE(na.ok());
  ASSERT_TRUE(nb.ok());
  EXPECT_EQ(NodeID(*na), "17.203-3");
  EXPECT_EQ(NodeID(*nb), "17.203-4");

  // A caller-chosen ID is kept and waited for.
  InfoQuery q = Ping();
  q.ID = "my-own-id";
  auto c = testsupport::ClientTestPeer(*f.cli).core().sendIQAsyncAndGetData(Deadline(), q);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(q.ID, "my-own-id");
  auto nc = sock->NextNode(Deadline());
  ASSERT_TRUE(nc.ok());
  EXPECT_EQ(NodeID(*nc), "my-own-id");
  sock->DeliverNode(Result("my-own-id"));
  // Checked without waiting: the slot has to be filled by the time DeliverNode returns.
  ASSERT_TRUE(c->slot->Ready().IsSet());
  EXPECT_EQ(NodeID(*c->slot->Node()), "my-own-id");
}

// One client serves all the cases, so the ids run on from 1.2-1 to 1.2-3 and the order of the
// cases matters. The expected strings list attributes alphabetically, whatever order the query's
// fields were set in.
TEST(RequestTest, TheIQNode) {
  ClientFixture f(std::make_shared<store::Device>(), std::make_shared<kit::ReplayRandom>(std::string("\x01\x02", 2)));
  auto sock = f.Login();
  struct Case {
    InfoQuery q;
    std::string want;
  };
  const types::JID group = *types::ParseJID("120363025246125486@g.us");
  const std::vector<Case> cases = {
      {Ping(), R"(<iq id="1.2-1" to="s.whatsapp.net" type="get" xmlns="w:p"/>)"},
      {[&] {
         InfoQuery q = Query("w:g2", kIQSet, group);
         q.SMaxID = "7";
         q.Content = Nodes{Node{"leave", {}, {}}};
         return q;
       }(),
       R"(<iq id="1.2-2" smax_id="7" to="120363025246125486@g.us" type="set" xmlns="w:g2"><leave/></iq>)"},
      {[&] {
         // An empty To leaves out the "to" attribute altogether instead of writing an empty one;
         // the same holds for smax_id and target in the cases that don't set them.
         InfoQuery q = Query("privacy", kIQGet, types::JID());
         q.Target = group;
         return q;
       }(),
       R"(<iq id="1.2-3" target="120363025246125486@g.us" type="get" xmlns="privacy"/>)"},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(testsupport::ClientTestPeer(*f.cli).core().sendIQAsync(Deadline(), tc.q).ok());
    auto n = sock->NextNode(Deadline());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->String(), tc.want);
  }
}

TEST(RequestTest, ResultReplyCompletesTheQueryAndAnotherIDIsQueued) {
  // Both locals come before the fixture because the handler refers to them, so they are destroyed
  // after the client. The vector has no lock; the test first reads it after the event says the
  // handler has written.
  std::vector<std::string> queued;
  kit::Event handled;
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["iq"] = [&](const kit::Context&, const NodePtr& n) {
    queued.push_back(NodeID(*n));
    handled.Set();
  };
  auto sock = f.Login();
  auto fut = Start(f, Ping());
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  std::string id = NodeID(*sent);

  // Appending a digit gives an id that begins with the query's own, such as 1.2-10 for 1.2-1, so a
  // match on the prefix alone would wrongly complete the query.
  sock->DeliverNode(Result(id + "0"));  // not the query's id: a stanza for the handler
  ASSERT_FALSE(handled.Wait(Deadline()));
  EXPECT_EQ(queued, std::vector<std::string>{id + "0"});

  sock->DeliverNode(Result(id, Nodes{Node{"pong", {}, {}}}));
  auto res = fut.get();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->GetChildByTag("pong").Tag, "pong");
  EXPECT_EQ(queued.size(), 1u);  // the reply itself never reached the queue
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);
}

TEST(RequestTest, TimeOutsOnTheClientsClock) {
  // The first field is what the query asks for, the second how long it should really wait. Zero
  // asks for the default of 75 seconds; ten seconds is taken as given.
  struct Case {
    kit::Duration timeout;
    kit::Duration waits;
  };
  for (const Case& tc : {Case{kit::Duration(), 75 * kit::kSecond}, Case{10 * kit::kSecond, 10 * kit::kSecond}}) {
    SCOPED_TRACE(tc.waits.String());
    ClientFixture f;
    auto sock = f.Login();
    InfoQuery q = Ping();
    q.Timeout = tc.timeout;
    kit::Event finished;
    // The placeholder error differs from ErrIQTimedOut, so the final comparison can't succeed
    // unless the thread has stored a real result.
    kit::Result<NodePtr> res = kit::Error(kit::NewError("not run"));
    std::thread t([&] {
      res = testsupport::ClientTestPeer(*f.cli).core().SendIQ(Deadline(), q);
      finished.Set();
    });
    auto sent = sock->NextNode(Deadline());
    ASSERT_TRUE(sent.ok());
    // The timer must be armed before the clock moves. If the clock were advanced first, the
    // time-out would count from the later time and nothing would advance the clock far enough to
    // fire it.
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    // Stops one nanosecond short, where the query must still be waiting. The next step lands
    // exactly on the limit, which already counts as timed out.
    f.clock->Advance(tc.waits - kit::kNanosecond);
    EXPECT_FALSE(finished.IsSet());
    f.clock->Advance(kit::kNanosecond);
    t.join();
    EXPECT_EQ(res.error(), ErrIQTimedOut);

    // The waiter stays until its reply comes; the late reply is consumed
    // without reaching a handler or a log line.
    EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).requests().Size(), 1u);
    sock->DeliverNode(Result(NodeID(*sent)));
    EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);
    EXPECT_EQ(f.Count("Didn't handle"), 0u);
  }
}

TEST(RequestTest, CallerContextEnds) {
  ClientFixture f;
  auto sock = f.Login();
  auto [ctx, cancel] = kit::WithCancel(Deadline());
  auto fut = Start(f, Ping(), ctx);
  // Waiting for the frame makes sure that the cancellation hits a query already sent and not one
  // still on its way out. The caller then gets the context's own error.
  ASSERT_TRUE(sock->NextFrame(Deadline()).ok());
  cancel();
  EXPECT_EQ(fut.get().error(), kit::ErrCanceled);
}

TEST(RequestTest, RepliesOtherThanResult) {
  ClientFixture f;
  auto sock = f.Login();
  // The reply is a function because the id isn't known until the query has been sent. The letters
  // ID in the text stand for it, and an empty error in the last field means there is no sentinel
  // to match.
  struct Case {
    const char* name;
    std::function<Node(const std::string& id)> reply;
    std::string text;
    kit::Error is;
  };
  const std::vector<Case> cases = {
      {"error reply",
       [](const std::string& id) {
         return Node{"iq",
                     {{"id", id}, {"type", "error"}},
                     Nodes{Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}}};
       },
       "info query returned status 404: item-not-found", ErrIQItemNotFound},
      {"ack reply",
       [](const std::string& id) {
         return Node{"ack", {{"id", id}, {"class", "iq"}}, {}};
       },
       R"(info query returned unexpected response: <ack class="iq" id="ID"/>)", kit::Error()},
      {"iq of another type",
       [](const std::string& id) {
         return Node{"iq", {{"id", id}, {"type", "get"}}, {}};
       },
       R"(info query returned unexpected response: <iq id="ID" type="get"/>)", kit::Error()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fut = Start(f, Ping());
    auto sent = sock->NextNode(Deadline());
    ASSERT_TRUE(sent.ok());
    std::string id = NodeID(*sent);
    sock->DeliverNode(tc.reply(id));
    auto res = fut.get();
    ASSERT_FALSE(res.ok());
    std::string want = tc.text;
    // Only the capital letters match, so the attribute name id is left alone. With the id 1.2-3
    // the ack case becomes <ack class="iq" id="1.2-3"/>; the error case has no placeholder and
    // stays as it is.
    if (auto at = want.find("ID"); at != std::string::npos) want.replace(at, 2, id);
    EXPECT_EQ(res.error().text(), want);
    const IQError* iq = kit::As<IQError>(res.error());
    ASSERT_NE(iq, nullptr);
    // The whole reply travels with the error, so a caller can still read details that the text
    // leaves out.
    ASSERT_NE(iq->RawNode, nullptr);
    EXPECT_EQ(NodeID(*iq->RawNode), id);
    if (tc.is) {
      EXPECT_TRUE(kit::Is(res.error(), tc.is));
    }
  }
}

TEST(RequestTest, SendFailuresAndNoSocket) {
  ClientFixture f;
  // No socket: refused before anything is sent or logged.
  auto res = testsupport::ClientTestPeer(*f.cli).core().SendIQ(Deadline(), Ping());
  EXPECT_EQ(res.error(), ErrWebsocketNotConnected);
  EXPECT_TRUE(f.log->Lines().empty());
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);

  // The socket refuses the frame: its error, and no waiter is left.
  auto sock = f.Login();
  kit::Error broken = kit::NewError("broken pipe");
  sock->FailSends(broken);
  res = testsupport::ClientTestPeer(*f.cli).core().SendIQ(Deadline(), Ping());
  // The socket's error comes back as it was, not wrapped, so a plain comparison is enough.
  EXPECT_EQ(res.error(), broken);
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);
}

TEST(RequestTest, DisconnectWithNoRetryFails) {
  ClientFixture f;
  auto sock = f.Login();
  InfoQuery q = Ping();
  // With this set, the lost connection ends the query without a wait for a reconnect, which is why
  // the test never touches the clock.
  q.NoRetry = true;
  auto fut = Start(f, q);
  ASSERT_TRUE(sock->NextFrame(Deadline()).ok());
  sock->CloseRemote();
  auto res = fut.get();
  EXPECT_TRUE(kit::Is(res.error(), ErrInfoQueryDisconnected));
  EXPECT_EQ(res.error().text(), "websocket disconnected before info query returned response");
  const DisconnectedError* d = kit::As<DisconnectedError>(res.error());
  ASSERT_NE(d, nullptr);
  // Compares pointers: the error carries the shared marker node itself.
  EXPECT_EQ(d->Node, xmlStreamEndNode());
}

TEST(RequestTest, AuthErrorDisconnectFailsAtOnce) {
  struct Case {
    const char* name;
    Node stream_error;
    bool auth;
  };
  // An auth error is either the code "401" as a string or a conflict of type replaced or
  // device_removed. Without a conflict child, the type on the stream error itself is used. A
  // numeric 401 doesn't count. Auth error or not, each of these nodes is a disconnect.
  const std::vector<Case> cases = {
      {"code 401", Node{"stream:error", {{"code", "401"}}, {}}, true},
      {"conflict replaced", Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}, true},
      {"conflict device_removed", Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "device_removed"}}, {}}}},
       true},
      {"own type without conflict child", Node{"stream:error", {{"type", "replaced"}}, {}}, true},
      {"code 515", Node{"stream:error", {{"code", "515"}}, {}}, false},
      {"code 401 as a number", Node{"stream:error", {{"code", int64_t{401}}}, {}}, false},
      {"conflict of another type", Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "other"}}, {}}}}, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(isAuthErrorDisconnect(P(tc.stream_error)), tc.auth) << tc.name;
    EXPECT_TRUE(isDisconnectNode(P(tc.stream_error))) << tc.name;
  }
  EXPECT_FALSE(isAuthErrorDisconnect(xmlStreamEndNode()));
  EXPECT_TRUE(isDisconnectNode(xmlStreamEndNode()));
  EXPECT_FALSE(isDisconnectNode(P(Node{"xmlstreamend", {}, {}})));  // only the marker itself

  // A stream error 401 handed to the waiters (as the login outcome does)
  // fails the query without waiting for a reconnect.
  ClientFixture f;
  auto sock = f.Login();
  auto fut = Start(f, Ping());
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  // Kept in a variable because the error must later hand back this same pointer. The waiters are
  // cleared by a direct call while the socket stays open, so no reconnect can play a part.
  NodePtr err = P(cases[0].stream_error);
  testsupport::ClientTestPeer(*f.cli).core().clearResponseWaiters(err);
  auto res = fut.get();
  EXPECT_TRUE(kit::Is(res.error(), ErrInfoQueryDisconnected));
  EXPECT_EQ(kit::As<DisconnectedError>(res.error())->Node, err);
  EXPECT_EQ(f.Count("DEBUG " + NodeID(*sent) +
                    R"( (info query) was interrupted by websocket disconnection (<stream:error code="401"/>), )"
                    "not retrying as it looks like an auth error"),
            1u);
}

TEST(RequestTest, NoReconnectWithinFiveSeconds) {
  ClientFixture f;
  auto sock = f.Login();
  auto fut = Start(f, Ping());
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  sock->CloseRemote();
  // Two waits are needed before the clock moves: the log line shows that the query has noticed the
  // disconnect, and the timer that there is something for the clock to fire.
  ASSERT_TRUE(f.WaitCount("waiting for reconnect to retry...", 1));
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(5 * kit::kSecond - kit::kNanosecond);
  f.clock->Advance(kit::kNanosecond);
  auto res = fut.get();
  EXPECT_TRUE(kit::Is(res.error(), ErrInfoQueryDisconnected));
  EXPECT_EQ(f.Count("DEBUG Websocket didn't reconnect within 5 seconds of failed info query (" + NodeID(*sent) + ")"),
            1u);
}

TEST(RequestTest, ResendAfterReconnectCarriesTheIdenticalBytes) {
  ClientFixture f;
  auto first = f.Login();
  auto fut = Start(f, Ping());
  // Takes the raw frame instead of a decoded node, since the test compares bytes. Equal bytes also
  // mean that the resend keeps its id, so a reply to it finds the same query.
  auto sent = first->NextFrame(Deadline());
  ASSERT_TRUE(sent.ok());

  first->CloseRemote();
  // The second login starts only after the log shows the query waiting for a connection, so the
  // login is what lets it go on.
  ASSERT_TRUE(f.WaitCount("waiting for reconnect to retry...", 1));
  auto second = f.Login();  // a new connection and a new login
  auto resent = second->NextFrame(Deadline());
  ASSERT_TRUE(resent.ok());
  EXPECT_EQ(*resent, *sent);

  std::string id;
  {
    // The frame's first byte is not part of the encoded node, so decoding starts after it.
    auto decoded = binary::Unmarshal(std::string_view(*resent).substr(1));
    ASSERT_TRUE(decoded.ok());
    id = NodeID(*decoded);
  }
  second->DeliverNode(Result(id, Nodes{Node{"pong", {}, {}}}));
  auto res = fut.get();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(first->Sent().size(), 1u);
  EXPECT_EQ(second->Sent().size(), 1u);
}

// A query is resent once only. A second disconnect ends it with no further wait, and with an error
// of its own: its text says "info query (retry)", and it doesn't match ErrInfoQueryDisconnected,
// so callers can tell the two apart.
TEST(RequestTest, DisconnectAgainAfterTheResend) {
  ClientFixture f;
  auto first = f.Login();
  auto fut = Start(f, Ping());
  auto sent = first->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  first->CloseRemote();
  ASSERT_TRUE(f.WaitCount("waiting for reconnect to retry...", 1));
  auto second = f.Login();
  ASSERT_TRUE(second->NextFrame(Deadline()).ok());
  second->CloseRemote();
  auto res = fut.get();
  EXPECT_FALSE(kit::Is(res.error(), ErrInfoQueryDisconnected));
  EXPECT_TRUE(kit::Is(res.error(), NewDisconnectedError("info query (retry)", nullptr)));
  EXPECT_EQ(res.error().text(), "websocket disconnected before info query (retry) returned response");
  EXPECT_EQ(f.Count("DEBUG Retrying info query " + NodeID(*sent) +
                    " was interrupted by websocket disconnection (<xmlstreamend/>), not retrying anymore"),
            1u);
}

TEST(RequestTest, ExpectedDisconnectFailsTheQueryAtOnce) {
  ClientFixture f;
  auto sock = f.Login();
  auto fut = Start(f, Ping());
  ASSERT_TRUE(sock->NextFrame(Deadline()).ok());
  f.cli->Disconnect();
  auto res = fut.get();  // no clock advance: the wait for a reconnect gives up at once
  EXPECT_TRUE(kit::Is(res.error(), ErrInfoQueryDisconnected));
  EXPECT_TRUE(sock->ClosedByClient());
}

TEST(RequestTest, CancelledWaiterNeverGetsTheReply) {
  ClientFixture f;
  auto slot = testsupport::ClientTestPeer(*f.cli).core().waitResponse("abc");
  testsupport::ClientTestPeer(*f.cli).core().cancelResponse("abc", slot);
  EXPECT_TRUE(slot->IsClosed());
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);
  // A closed slot refuses the node and reports this by returning false, so whoever delivers a
  // reply learns that nobody took it.
  EXPECT_FALSE(slot->Put(P(Result("abc"))));
  EXPECT_EQ(slot->Node(), nullptr);

  // A reply taken from the table just before the cancellation is dropped.
  auto raced = testsupport::ClientTestPeer(*f.cli).core().waitResponse("def");
  // Points to the same slot as raced, which has now left the table. The cancellation finds no
  // entry to remove but must still close the slot, or the late Put would succeed.
  std::shared_ptr<ResponseSlot> taken;
  { taken = testsupport::ClientTestPeer(*f.cli).requests().Take("def"); }
  testsupport::ClientTestPeer(*f.cli).core().cancelResponse("def", raced);
  EXPECT_FALSE(taken->Put(P(Result("def"))));
  EXPECT_EQ(raced->Node(), nullptr);

  // A newer waiter under the same id replaces the older and survives the
  // older one's cancellation.
  auto older = testsupport::ClientTestPeer(*f.cli).core().waitResponse("ghi");
  auto newer = testsupport::ClientTestPeer(*f.cli).core().waitResponse("ghi");
  // The id alone can't decide what to remove, since both waiters share it. The entry goes only if
  // it holds the slot being cancelled.
  testsupport::ClientTestPeer(*f.cli).core().cancelResponse("ghi", older);
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).requests().Find("ghi"), newer);
}

TEST(RequestTest, ClearingTheWaitersWakesEveryRequest) {
  ClientFixture f;
  auto a = testsupport::ClientTestPeer(*f.cli).core().waitResponse("a");
  auto b = testsupport::ClientTestPeer(*f.cli).core().waitResponse("b");
  // Both slots receive the same marker node, and the table is emptied in the same call.
  testsupport::ClientTestPeer(*f.cli).core().clearResponseWaiters(xmlStreamEndNode());
  EXPECT_EQ(a->Node(), xmlStreamEndNode());
  EXPECT_EQ(b->Node(), xmlStreamEndNode());
  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).requests().Size() == 0);
}

TEST(RequestTest, AStanzaHandlerMayWaitForAQueryReply) {
  kit::Result<NodePtr> in_handler = kit::Error(kit::NewError("not run"));
  kit::Event done;
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["notification"] = [&](const kit::Context& ctx, const NodePtr&) {
    // Blocks the handler until the reply arrives. This works only if replies are completed outside
    // the handler's own queue; otherwise the reply would sit behind the handler that waits for it.
    // DeliverNode must not run the handler on the calling thread either, as the test still has to
    // send that reply.
    in_handler = testsupport::ClientTestPeer(*f.cli).core().SendIQ(ctx, Ping());
    done.Set();
  };
  auto sock = f.Login();
  sock->DeliverNode(Node{"notification", {{"id", "n1"}, {"type", "devices"}}, {}});
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  sock->DeliverNode(Result(NodeID(*sent)));
  ASSERT_FALSE(done.Wait(Deadline()));
  EXPECT_TRUE(in_handler.ok());
}

TEST(RequestTest, RepliesBypassAStalledQueue) {
  kit::Event stalled, release;  // outlive the client, whose tasks use them
  ClientFixture f;
  testsupport::ClientTestPeer(*f.cli).nodeHandlers()["message"] = [&](const kit::Context&, const NodePtr&) {
    stalled.Set();
    (void)release.Wait(Deadline());
  };
  auto sock = f.Login();
  sock->DeliverNode(Node{"message", {{"id", "m1"}}, {}});
  ASSERT_FALSE(stalled.Wait(Deadline()));
  // These pile up behind the blocked handler, so a reply that had to take its turn in the queue
  // would not get through.
  for (int i = 0; i < 5; i++) sock->DeliverNode(Node{"message", {{"id", "later"}}, {}});

  auto fut = Start(f, Ping());
  auto sent = sock->NextNode(Deadline());
  ASSERT_TRUE(sent.ok());
  sock->DeliverNode(Result(NodeID(*sent)));
  EXPECT_TRUE(fut.get().ok());
  // Shows that the query finished while the handler was still held. Once the event is set it stays
  // set, so the queued messages pass the handler without blocking.
  EXPECT_FALSE(release.IsSet());
  release.Set();
}

TEST(RequestTest, ConcurrentQueries) {
  ClientFixture f;
  auto sock = f.Login();
  // Six threads with 40 queries each make 240. A thread sends its next query only after the last
  // one has ended, so at most six wait at once.
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        auto res = testsupport::ClientTestPeer(*f.cli).core().SendIQ(Deadline(), Ping());
        if (res.ok()) ok++;
      }
    });
  }
  // The server answers every query in the order it arrived.
  std::set<std::string> ids;
  for (int i = 0; i < kThreads * kEach; i++) {
    auto n = sock->NextNode(Deadline());
    ASSERT_TRUE(n.ok());
    ids.insert(NodeID(*n));
    sock->DeliverNode(Result(NodeID(*n)));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // A set drops duplicates, so 240 entries prove that no id was given out twice across the
  // threads.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(WaitForConnectionTest, Cases) {
  {
    // Never connects: false after the time-out on the client's clock.
    ClientFixture f;
    auto fut = std::async(std::launch::async, [&] { return f.cli->WaitForConnection(5 * kit::kSecond); });
    // In each of these cases the armed timer is the sign that the other thread is really waiting,
    // so what follows meets a waiter and not a call that has yet to start.
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(5 * kit::kSecond);
    EXPECT_FALSE(fut.get());
  }
  {
    // A login while waiting.
    ClientFixture f;
    auto fut = std::async(std::launch::async, [&] { return f.cli->WaitForConnection(5 * kit::kSecond); });
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    auto sock = f.Login();
    EXPECT_TRUE(fut.get());
    // A zero time-out is enough once logged in: the state is checked before any waiting.
    EXPECT_TRUE(f.cli->WaitForConnection(kit::Duration()));
  }
  {
    // Disconnect while waiting: false at once; and again afterwards.
    ClientFixture f;
    auto fut = std::async(std::launch::async, [&] { return f.cli->WaitForConnection(5 * kit::kSecond); });
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.cli->Disconnect();
    EXPECT_FALSE(fut.get());
    // Nothing advances the clock here, so an hour would never pass. The call can return only
    // because the client was disconnected on purpose.
    EXPECT_FALSE(f.cli->WaitForConnection(kit::kHour));
  }
  {
    // Connected but not logged in is not enough.
    ClientFixture f;
    // Attaches a socket without the login that the fixture's Login performs, so the waiter must
    // run to its full five seconds.
    auto sock = MemorySocket::Attach(f.cli);
    auto fut = std::async(std::launch::async, [&] { return f.cli->WaitForConnection(5 * kit::kSecond); });
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(5 * kit::kSecond);
    EXPECT_FALSE(fut.get());
  }
}

}  // namespace
}  // namespace chatlane
