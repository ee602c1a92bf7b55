#include "chatlane/queries/privacysettings.h"

#include <gtest/gtest.h>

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
  auto fut = Start([&] { return cli().TryFetchPrivacySettings(testsupport::Deadline(), false); });
  Answer(
      [](const Node& s) {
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
  EXPECT_EQ(again->get(), got->get());
  EXPECT_EQ(sock_->Sent().size(), 1u);

  std::vector<events::PrivacySettings> seen;
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::PrivacySettings>(e)) seen.push_back(*p);
  });
  testsupport::ClientTestPeer(cli()).privacy().HandleNotification(kit::Background(),
                                                                  Node{"privacy", {}, Nodes{Category("last", "none")}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].LastSeenChanged);
  EXPECT_FALSE(seen[0].GroupAddChanged || seen[0].StatusChanged || seen[0].OnlineChanged);
  // The event carries the new settings, the old record is untouched.
  EXPECT_EQ(seen[0].NewSettings.LastSeen.String(), "none");
  EXPECT_EQ(seen[0].NewSettings.GroupAdd.String(), "all");
  EXPECT_EQ((*got)->LastSeen.String(), "contacts");
  auto now = cli().TryFetchPrivacySettings(testsupport::Deadline(), false);
  EXPECT_EQ((*now)->LastSeen.String(), "none");
  EXPECT_EQ((*now)->ReadReceipts.String(), "none");

  // No known category: an event with every flag false.
  testsupport::ClientTestPeer(cli()).privacy().HandleNotification(kit::Background(),
                                                                  Node{"privacy", {}, Nodes{Category("weird", "x")}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].LastSeenChanged || seen[1].GroupAddChanged);
  // A malformed category: logged, no event, cache unchanged.
  testsupport::ClientTestPeer(cli()).privacy().HandleNotification(
      kit::Background(), Node{"privacy", {}, Nodes{Node{"category", {{"name", "last"}}, {}}}});
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ((*cli().TryFetchPrivacySettings(testsupport::Deadline(), false))->LastSeen.String(), "none");
}

TEST_F(QueryTest, MalformedPrivacyAnswers) {
  struct Case {
    std::string name;
    std::function<Node(const Node&)> reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no privacy child", [](const Node& s) { return ResultIQ(s); },
       "missing <privacy> element in response to privacy settings query"},
      {"category without value",
       [](const Node& s) {
         return ResultIQ(s, Nodes{Node{"privacy", {}, Nodes{Node{"category", {{"name", "last"}}, {}}}}});
       },
       "malformed privacy category"},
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
