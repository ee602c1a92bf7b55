/*
 * Checks who receives a status update, and how the lookup fails. Most checks start the call, feed
 * a canned privacy answer to the query it sends, and then collect the result. The contacts stored
 * at the start of the recipients test are shared by its cases, which vary only the answer. The
 * last test replaces the client with fake services, to reach the path where no contact store
 * exists.
 */
#include "chatlane/queries/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chatlane/core/errors.h"
#include "chatlane/queries/groups.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/testsupport/queries.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::QueryTest;
using testsupport::ResultIQ;
using types::JID;

using testsupport::J;

// Builds one privacy list as the service sends it. The default attribute is added only when asked
// for, so that the other lists show how its absence is read.
Node List(const std::string& type, std::vector<std::string> users, bool is_default = false) {
  Nodes children;
  for (const auto& u : users) children.push_back(Node{"user", {{"jid", J(u)}}, {}});
  Node n{"list", {{"type", type}}, std::move(children)};
  if (is_default) n.Attrs.Set("default", binary::Value("true"));
  return n;
}

// Recipients taken from contacts come out of an unordered map, so both sides are sorted before
// they are compared.
std::vector<std::string> Sorted(const std::vector<JID>& l) {
  std::vector<std::string> out;
  for (const auto& j : l) out.push_back(j.String());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each form of privacy answer through the participants call. The account's own address is
// expected in each result, once, even where the answer does not list it.
TEST_F(QueryTest, StatusRecipients) {
  auto contacts = device_->Contacts();
  auto ctx = kit::Background();
  ASSERT_FALSE(contacts->PutContactName(ctx, J("5511000000001@s.whatsapp.net"), "A", "Ana"));
  ASSERT_FALSE(contacts->PutContactName(ctx, J("5511000000002@s.whatsapp.net"), "B", "Bia"));
  // This contact has a push name but no full name, so none of the expected lists contains it.
  ASSERT_FALSE(contacts->PutPushName(ctx, J("5511000000003@s.whatsapp.net"), "no full name").error());

  struct Case {
    std::string name;
    std::function<Node(const Node&)> reply;
    std::vector<std::string> want;
  };
  const std::string me = "5511987654321@s.whatsapp.net";
  const std::vector<Case> cases = {
      {"no privacy list (404)",
       [](const Node& s) { return testsupport::ErrorIQ(s, 404, "item-not-found"); },
       {"5511000000001@s.whatsapp.net", "5511000000002@s.whatsapp.net", me}},
      {"empty answer",
       [](const Node& s) {
         // A privacy node without lists must give the same recipients as the 404 case, since both
         // fall back to the default list.
         return ResultIQ(s, Nodes{Node{"privacy", {}, {}}});
       },
       {"5511000000001@s.whatsapp.net", "5511000000002@s.whatsapp.net", me}},
      {"blacklist",
       [](const Node& s) {
         // Two named contacts less the one listed here leaves the first contact, plus the account.
         return ResultIQ(s,
                         Nodes{Node{"privacy", {}, Nodes{List("blacklist", {"5511000000002@s.whatsapp.net"}, true)}}});
       },
       {"5511000000001@s.whatsapp.net", me}},
      {"whitelist marked default second",
       [](const Node& s) {
         // The default list comes second on purpose: without the move to the front, the contacts
         // list would be used. The two users are not stored contacts, which shows that a whitelist
         // is taken as it stands.
         return ResultIQ(
             s, Nodes{Node{
                    "privacy",
                    {},
                    Nodes{List("contacts", {}),
                          List("whitelist", {"5511000000009@s.whatsapp.net", "5511000000008@s.whatsapp.net"}, true)}}});
       },
       {"5511000000008@s.whatsapp.net", "5511000000009@s.whatsapp.net", me}},
      {"whitelist with the account itself",
       [](const Node& s) {
         // The account is listed under the lid server but with the same user part, so its phone
         // address must not be added.
         return ResultIQ(s, Nodes{Node{"privacy", {}, Nodes{List("whitelist", {"5511987654321@lid"}, true)}}});
       },
       {"5511987654321@lid"}},
  };
  for (const Case& tc : cases) {
    // The call waits for its answer, so it is started first, Answer then replies to its query, and
    // get() collects the result.
    auto fut = Start([&] {
      return testsupport::ClientTestPeer(cli()).groups().getBroadcastListParticipants(testsupport::Deadline(),
                                                                                      types::StatusBroadcastListJID);
    });
    Answer(tc.reply);
    auto got = fut.get();
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().text();
    auto want = tc.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Sorted(*got), want) << tc.name;
  }
  EXPECT_EQ(sock_->Sent().front().size() > 0, true);
}

// Covers a list address that is not supported, a privacy list without a type, and a client without
// a device JID.
TEST_F(QueryTest, StatusRecipientErrors) {
  auto other = testsupport::ClientTestPeer(cli()).groups().getBroadcastListParticipants(testsupport::Deadline(),
                                                                                        J("1234@broadcast"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), ErrBroadcastListUnsupported);
  // The refusal must come before any traffic.
  EXPECT_TRUE(sock_->Sent().empty());

  auto fut = Start([&] { return cli().GetStatusPrivacy(testsupport::Deadline()); });
  Answer(
      [](const Node& s) {
        // The list has no attributes at all, so reading its type records the error that
        // GetStatusPrivacy returns.
        return ResultIQ(s, Nodes{Node{"privacy", {}, Nodes{Node{"list", {}, {}}}}});
      },
      R"(<iq id="1.2-1" to="s.whatsapp.net" type="get" xmlns="status"><privacy/></iq>)");
  auto got = fut.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("type"), std::string::npos) << got.error().text();

  // A client without a device JID fails after the query.
  {
    // The inner scope releases the device lock before the next call starts.
    std::unique_lock<std::shared_mutex> lk(device_->mu);
    device_->ID.reset();
  }
  auto no_id = Start([&] {
    return testsupport::ClientTestPeer(cli()).groups().getBroadcastListParticipants(testsupport::Deadline(),
                                                                                    types::StatusBroadcastListJID);
  });
  // An empty whitelist is still a valid answer and needs no contacts, so the call gets as far as
  // the check of the account's own JID.
  Answer([](const Node& s) { return ResultIQ(s, Nodes{Node{"privacy", {}, Nodes{List("whitelist", {}, true)}}}); });
  auto r = no_id.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNoDeviceJID);
}

// Without a device record the contacts cannot be read: the lookup fails on
// the contact list, not with the missing device JID.
TEST(StatusRecipientsWithoutAStoreTest, FailOnTheContactList) {
  testsupport::FakeServices services;
  services.on_iq = [](const kit::Context&, InfoQuery q) -> kit::Result<NodePtr> {
    EXPECT_EQ(q.Namespace, "status");
    // The contacts type matters here: a whitelist would return before the store is looked up.
    return std::make_shared<const Node>(
        Node{"iq", {{"type", "result"}}, Nodes{Node{"privacy", {}, Nodes{List("contacts", {}, true)}}}});
  };
  queries::Groups groups(services);
  auto got = groups.getStatusBroadcastRecipients(kit::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "failed to get contact list from db: no contact store");
  // A caller can tell this failure apart from a missing device JID.
  EXPECT_FALSE(kit::Is(got.error(), ErrNoDeviceJID));
}

}  // namespace
}  // namespace chatlane
