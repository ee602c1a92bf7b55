/*
 * Drives presence and chat state through a test client in both directions. Outgoing calls go
 * through the client's public senders, and the nodes that reach the test socket are compared as
 * text. Incoming stanzas are built by hand and given straight to the handlers, while a registered
 * event handler collects what they dispatch. Logged lines are counted as well, since a dropped
 * stanza shows itself only by a warning and a missing event.
 */
#include "chatlane/queries/presence.h"

#include <gtest/gtest.h>

#include <map>

#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::QueryTest;
using types::JID;

using testsupport::J;

TEST_F(QueryTest, OutgoingPresenceAndChatState) {
  // Each "available" also sends the unified-session telemetry, from a task
  // of its own, whatever the interval; the two nodes may come in any order.
  cli().UnifiedSessionInterval = kit::kHour;
  // The second round shows that a repeated "available" sends the telemetry again within the
  // one-hour interval and leaves the receipt flag set.
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(cli().SendPresence(testsupport::Deadline(), "available"));
    std::map<std::string, std::string> got;
    for (int n = 0; n < 2; n++) {
      Node sent = Sent();
      // Keyed by tag, so the checks below hold whichever of the two nodes came first.
      got[sent.Tag.str()] = sent.String();
    }
    EXPECT_EQ(got["presence"], R"(<presence name="Me" type="available"/>)");
    // A prefix match: rfind from position 0 can only succeed at the start. The id's value is not
    // compared.
    EXPECT_EQ(got["ib"].rfind("<ib><unified_session id=\"", 0), 0u) << got["ib"];
    EXPECT_EQ(testsupport::ClientTestPeer(cli()).presence().SendActiveReceipts(), true);
  }
  EXPECT_FALSE(cli().SendPresence(testsupport::Deadline(), "unavailable"));
  // The next node sent is the presence itself, so no telemetry node came before it.
  EXPECT_EQ(Sent().String(), R"(<presence name="Me" type="unavailable"/>)");
  EXPECT_EQ(testsupport::ClientTestPeer(cli()).presence().SendActiveReceipts(), false);

  struct Case {
    std::string state, media, want;
  };
  // The last row passes media with "paused" and expects it to be left out of the node.
  for (const Case& tc : std::vector<Case>{
           {"composing", "", R"(<chatstate to="5511999999999@s.whatsapp.net"><composing/></chatstate>)"},
           {"composing", "audio",
            R"(<chatstate to="5511999999999@s.whatsapp.net"><composing media="audio"/></chatstate>)"},
           {"paused", "audio", R"(<chatstate to="5511999999999@s.whatsapp.net"><paused/></chatstate>)"}}) {
    EXPECT_FALSE(
        cli().SendChatPresence(testsupport::Deadline(), J("5511999999999@s.whatsapp.net"), tc.state, tc.media));
    EXPECT_EQ(Sent().String(), tc.want);
  }
}

TEST_F(QueryTest, PresenceNeedsAPushName) {
  {
    // The lock must end with this block: SendPresence takes the same mutex shared on this thread
    // and would otherwise block on it.
    std::unique_lock<std::shared_mutex> lk(device_->mu);
    device_->PushName.clear();
  }
  EXPECT_EQ(cli().SendPresence(testsupport::Deadline(), "available"), ErrNoPushName);
  EXPECT_EQ(testsupport::ClientTestPeer(cli()).presence().SendActiveReceipts(), false);
  // Neither the presence nor the telemetry may go out, as the push name is checked before both.
  EXPECT_TRUE(sock_->Sent().empty());
}

TEST_F(QueryTest, IncomingPresence) {
  std::vector<events::Presence> seen;
  // The handler appends to a local vector by reference. The size is checked as soon as
  // handlePresence returns, with no wait, so the test relies on events being delivered within that
  // call.
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::Presence>(e)) seen.push_back(*p);
  });
  struct Case {
    std::string name;
    binary::AttrMap attrs;
    bool event;
    bool unavailable;
    // 0 stands for a LastSeen that was never set.
    int64_t last_seen;
  };
  const std::vector<Case> cases = {
      {"unavailable with last seen",
       {{"from", J("5511999999999@s.whatsapp.net")}, {"type", "unavailable"}, {"last", "1700000000"}},
       true,
       true,
       1700000000},
      {"last deny", {{"from", J("5511999999999@s.whatsapp.net")}, {"last", "deny"}}, true, false, 0},
      {"available", {{"from", J("5511999999999@s.whatsapp.net")}, {"type", "available"}}, true, false, 0},
      {"bad last", {{"from", J("5511999999999@s.whatsapp.net")}, {"last", "soon"}}, false, false, 0},
      {"no from", {{"type", "unavailable"}}, false, false, 0},
  };
  for (const Case& tc : cases) {
    seen.clear();
    testsupport::ClientTestPeer(cli()).presence().handlePresence(
        kit::Background(), std::make_shared<const Node>(Node{"presence", tc.attrs, {}}));
    // An ASSERT, because seen[0] is read below and must exist.
    ASSERT_EQ(seen.size(), tc.event ? 1u : 0u) << tc.name;
    if (!tc.event) continue;
    EXPECT_EQ(seen[0].Unavailable, tc.unavailable) << tc.name;
    EXPECT_EQ(seen[0].LastSeen.IsZero() ? 0 : seen[0].LastSeen.Unix(), tc.last_seen) << tc.name;
  }
  // Only the row with type "available" logs this. The "last deny" row has no type at all, which is
  // accepted silently.
  EXPECT_EQ(f_->Count("Unrecognized presence type 'available' in presence event from 5511999999999@s.whatsapp.net"),
            1u);
  // The two come from "bad last", whose time does not parse, and "no from", which lacks a required
  // attribute. Both rows expect no event.
  EXPECT_EQ(f_->Count("Error parsing presence event"), 2u);
}

TEST_F(QueryTest, IncomingChatState) {
  std::vector<events::ChatPresence> seen;
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::ChatPresence>(e)) seen.push_back(*p);
  });
  const JID group = J("120363000000000001@g.us");
  // A sender with device 2. In one-to-one rows the expected sender keeps ":2" while the expected
  // chat is the same user without the device.
  const JID alice = J("5511999999999:2@s.whatsapp.net");
  struct Case {
    std::string name;
    binary::AttrMap attrs;
    Nodes children;
    bool event;
    // An empty warning means that no log line is checked for the row; the four texts before it are
    // compared only when an event is expected.
    std::string state, media, sender, chat, warning;
  };
  const std::vector<Case> cases = {
      {"composing in a group",
       {{"from", group}, {"participant", alice}},
       Nodes{Node{"composing", {}, {}}},
       true,
       "composing",
       "",
       "5511999999999:2@s.whatsapp.net",
       "120363000000000001@g.us",
       ""},
      {"paused with media, one to one",
       {{"from", alice}},
       Nodes{Node{"paused", {{"media", "audio"}}, {}}},
       true,
       "paused",
       "audio",
       "5511999999999:2@s.whatsapp.net",
       "5511999999999@s.whatsapp.net",
       ""},
      {"unknown state still dispatched",
       {{"from", alice}},
       Nodes{Node{"recording", {}, {}}},
       true,
       "recording",
       "",
       "5511999999999:2@s.whatsapp.net",
       "5511999999999@s.whatsapp.net",
       "Unrecognized chat presence state recording"},
      {"group without participant",
       {{"from", group}},
       Nodes{Node{"composing", {}, {}}},
       false,
       "",
       "",
       "",
       "",
       "Failed to parse chat state update: [didn't find required JID attribute 'participant']"},
      {"no from",
       {},
       Nodes{Node{"composing", {}, {}}},
       false,
       "",
       "",
       "",
       "",
       "Failed to parse chat state update: [didn't find required JID attribute 'from']"},
      {"no child",
       {{"from", alice}},
       Nodes{},
       false,
       "",
       "",
       "",
       "",
       "Failed to parse chat state update: unexpected number of children in element (0)"},
      {"two children",
       {{"from", alice}},
       Nodes{Node{"composing", {}, {}}, Node{"paused", {}, {}}},
       false,
       "",
       "",
       "",
       "",
       "Failed to parse chat state update: unexpected number of children in element (2)"},
  };
  for (const Case& tc : cases) {
    seen.clear();
    // The log keeps growing across the rows, so the count is taken before the call and must rise
    // by exactly one.
    size_t warnings = tc.warning.empty() ? 0 : f_->Count(tc.warning);
    testsupport::ClientTestPeer(cli()).presence().handleChatState(
        kit::Background(), std::make_shared<const Node>(Node{"chatstate", tc.attrs, tc.children}));
    ASSERT_EQ(seen.size(), tc.event ? 1u : 0u) << tc.name;
    if (!tc.warning.empty()) {
      EXPECT_EQ(f_->Count(tc.warning), warnings + 1) << tc.name;
    }
    if (!tc.event) continue;
    EXPECT_EQ(seen[0].State.str(), tc.state) << tc.name;
    EXPECT_EQ(seen[0].Media.str(), tc.media) << tc.name;
    EXPECT_EQ(seen[0].Sender.String(), tc.sender) << tc.name;
    EXPECT_EQ(seen[0].Chat.String(), tc.chat) << tc.name;
  }
}

}  // namespace
}  // namespace chatlane
