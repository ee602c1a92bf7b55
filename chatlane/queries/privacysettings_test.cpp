/*
 * Runs the privacy settings query and its change notifications through a test client. A fetch that
 * has to ask is started first and then answered by the test; what follows is compared with the
 * record that answer left in the cache. Notifications are passed directly to the component, and an
 * event handler collects what it dispatches in a local vector. The tests that notify fetch first,
 * so that there is a record to change, and the checks rely on a change replacing the record
 * instead of editing it.
 */
#include "chatlane/queries/privacysettings.h"

#include <gtest/gtest.h>

#include "chatlane/testsupport/jid.h"
#include "chatlane/testsupport/queries.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::QueryTest;
using testsupport::ResultIQ;

Node Category(const std::string& name, const std::string& value) {
  return Node{"category", {{"name", name}, {"value", value}}, {}};
}

TEST_F(QueryTest, PrivacySettingsQueryCacheAndNotification) {
  // The fetch cannot return before its query is answered, so it is started here and collected with
  // get() after Answer below.
  auto fut = Start([&] { return cli().TryFetchPrivacySettings(testsupport::Deadline(), false); });
  Answer(
      [](const Node& s) {
        // "online" is left out and "weird" is no known category: the first must stay empty in the
        // record, and the second must not make the answer fail.
        return ResultIQ(s, Nodes{Node{"privacy",
                                      {},
                                      Nodes{Category("last", "contacts"), Category("groupadd", "all"),
                                            Category("readreceipts", "none"), Category("weird", "x")}}});
      },
      R"(<iq id="1.2-1" to="s.whatsapp.net" type="get" xmlns="privacy"><privacy/></iq>)");
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)->LastSeen.String(), "contacts");
  EXPECT_EQ((*got)->GroupAdd.String(), "all");
  EXPECT_EQ((*got)->ReadReceipts.String(), "none");
  EXPECT_TRUE((*got)->Online.empty());

  // Cached: the same record, no query.
  auto again = cli().TryFetchPrivacySettings(testsupport::Deadline(), false);
  ASSERT_TRUE(again.ok());
  // Compares the pointers, not the contents: a cache hit hands out the very record the first call
  // returned.
  EXPECT_EQ(again->get(), got->get());
  EXPECT_EQ(sock_->Sent().size(), 1u);

  std::vector<events::PrivacySettings> seen;
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::PrivacySettings>(e)) seen.push_back(*p);
  });
  testsupport::ClientTestPeer(cli()).privacy().HandleNotification(kit::Background(),
                                                                  Node{"privacy", {}, Nodes{Category("last", "none")}});
  // Checked without waiting, since the event is dispatched before HandleNotification returns.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].LastSeenChanged);
  EXPECT_FALSE(seen[0].GroupAddChanged || seen[0].StatusChanged || seen[0].OnlineChanged);
  // The event carries the new settings, the old record is untouched.
  EXPECT_EQ(seen[0].NewSettings.LastSeen.String(), "none");
  // The notification named "last" alone, so this value is carried over from the query's answer.
  EXPECT_EQ(seen[0].NewSettings.GroupAdd.String(), "all");
  EXPECT_EQ((*got)->LastSeen.String(), "contacts");
  // Nothing is set up to answer a query here, so the changed record has to come from the cache.
  auto now = cli().TryFetchPrivacySettings(testsupport::Deadline(), false);
  EXPECT_EQ((*now)->LastSeen.String(), "none");
  EXPECT_EQ((*now)->ReadReceipts.String(), "none");

  // No known category: an event with every flag false.
  testsupport::ClientTestPeer(cli()).privacy().HandleNotification(kit::Background(),
                                                                  Node{"privacy", {}, Nodes{Category("weird", "x")}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].LastSeenChanged || seen[1].GroupAddChanged);
}

// The names of the categories an event says changed, in the event's order.
std::string ChangedFlags(const events::PrivacySettings& e) {
  // Joins the raised flags with commas: GroupAddChanged and LastSeenChanged together give
  // "groupadd,last", and no flag gives the empty text. The order is that of the calls below,
  // whatever the order in the notification.
  std::string out;
  auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += ",";
    out += name;
  };
  add(e.GroupAddChanged, "groupadd");
  add(e.LastSeenChanged, "last");
  add(e.StatusChanged, "status");
  add(e.ProfileChanged, "profile");
  add(e.ReadReceiptsChanged, "readreceipts");
  add(e.OnlineChanged, "online");
  add(e.CallAddChanged, "calladd");
  add(e.MessagesChanged, "messages");
  add(e.DefenseChanged, "defense");
  add(e.StickersChanged, "stickers");
  return out;
}

// A category whose "name" or "value" cannot be read counts as the empty
// text: a known name without a value sets the empty setting and raises its
// flag, a category without a name changes nothing. Either way the change is
// stored and announced.
TEST_F(QueryTest, PrivacyNotificationCategoriesWithUnreadableAttributes) {
  // One odd category and what must follow from it: the flags of its event, and the two settings
  // cached afterwards.
  struct Case {
    std::string name;
    Node category;
    std::string flags;
    std::string last_seen;
    std::string status;
  };
  // Each row starts from last=contacts and status=all. In the first row "last" has no value, so
  // LastSeen becomes empty while Status stays "all"; the rows without a readable name keep both
  // values.
  const std::vector<Case> cases = {
      {"known name without value", Node{"category", {{"name", "last"}}, {}}, "last", "", "all"},
      {"value that is not text",
       Node{"category", {{"name", "status"}, {"value", testsupport::J("1@s.whatsapp.net")}}, {}}, "status", "contacts",
       ""},
      {"value without name", Node{"category", {{"value", "none"}}, {}}, "", "contacts", "all"},
      {"name that is not text", Node{"category", {{"name", testsupport::J("1@s.whatsapp.net")}, {"value", "none"}}, {}},
       "", "contacts", "all"},
      {"neither", Node{"category", {}, {}}, "", "contacts", "all"},
  };
  auto fut = Start([&] { return cli().TryFetchPrivacySettings(testsupport::Deadline(), false); });
  Answer([](const Node& s) { return ResultIQ(s, Nodes{Node{"privacy", {}, {}}}); });
  ASSERT_TRUE(fut.get().ok());
  std::vector<events::PrivacySettings> seen;
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::PrivacySettings>(e)) seen.push_back(*p);
  });
  auto& privacy = testsupport::ClientTestPeer(cli()).privacy();
  // Taken after the fetch, so that its log lines stay out of the comparison at the end.
  const size_t logged_before = f_->log->Lines().size();
  for (const Case& tc : cases) {
    // Restores both settings before the row's own category; otherwise the empty "last" of the
    // first row would still be there in the second, which expects "contacts".
    privacy.HandleNotification(kit::Background(),
                               Node{"privacy", {}, Nodes{Category("last", "contacts"), Category("status", "all")}});
    // Drops the event of the restoring notification, so that the count below is the row's alone.
    seen.clear();
    privacy.HandleNotification(kit::Background(), Node{"privacy", {}, Nodes{tc.category}});
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(ChangedFlags(seen[0]), tc.flags) << tc.name;
    auto cached = privacy.Cached();
    ASSERT_NE(cached, nullptr) << tc.name;
    EXPECT_EQ(cached->LastSeen.String(), tc.last_seen) << tc.name;
    EXPECT_EQ(cached->Status.String(), tc.status) << tc.name;
  }
  // Each notification logs only that it is parsed: an unreadable category
  // is no failure to report.
  std::vector<std::string> logged;
  const std::vector<std::string> lines = f_->log->Lines();
  for (size_t i = logged_before; i < lines.size(); ++i) {
    // Without its first letter the word matches both "Privacy" and "privacy".
    if (lines[i].find("rivacy") != std::string::npos) logged.push_back(lines[i]);
  }
  // Two notifications per row, the restoring one and the row's own, make ten lines for five rows.
  // A warning that mentions privacy would break the equality.
  EXPECT_EQ(logged, std::vector<std::string>(2 * cases.size(), "DEBUG Parsing privacy settings change notification"));
}

// The same reads in the query's answer: the answer is cached, not refused.
TEST_F(QueryTest, PrivacyAnswerWithAnIncompleteCategoryIsCached) {
  auto fut = Start([&] { return cli().TryFetchPrivacySettings(testsupport::Deadline(), true); });
  Answer([](const Node& s) {
    return ResultIQ(s, Nodes{Node{"privacy",
                                  {},
                                  Nodes{Category("last", "contacts"), Node{"category", {{"name", "online"}}, {}},
                                        Node{"category", {{"value", "all"}}, {}}}}});
  });
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)->LastSeen.String(), "contacts");
  EXPECT_TRUE((*got)->Online.empty());
  // Both are shared pointers, so this holds only if the cached record is the one returned.
  EXPECT_EQ(testsupport::ClientTestPeer(cli()).privacy().Cached(), *got);
}

// A refused answer must come back as an error naming the missing element and must leave the cache
// empty, as it was at the start.
TEST_F(QueryTest, MalformedPrivacyAnswers) {
  struct Case {
    std::string name;
    std::function<Node(const Node&)> reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no privacy child", [](const Node& s) { return ResultIQ(s); },
       "missing <privacy> element in response to privacy settings query"},
  };
  for (const Case& tc : cases) {
    auto fut = Start([&] { return cli().TryFetchPrivacySettings(testsupport::Deadline(), true); });
    Answer(tc.reply);
    auto got = fut.get();
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_NE(got.error().text().find(tc.want), std::string::npos) << got.error().text();
    EXPECT_EQ(testsupport::ClientTestPeer(cli()).privacy().Cached(), nullptr);
  }
}

}  // namespace
}  // namespace chatlane
