/*
 * Checks group queries, notification parsing and the send rule, mostly against a real client whose
 * server side is played by the test. A query test launches the call with Start, lets Answer check
 * the sent query and reply to it, and only then takes the future's result; the call waits for its
 * reply, so this order matters. Notifications need no server: they are built as nodes and handed
 * straight to the parser. The small builders below supply the nodes, and many expected counts
 * depend on their exact contents.
 */
#include "chatlane/queries/group.h"

#include <gtest/gtest.h>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using queries::CanSendTo;
using queries::GroupChangeResult;
using queries::groupMetaCache;
using testsupport::ErrorIQ;
using testsupport::QueryTest;
using testsupport::ResultIQ;
using types::JID;

using testsupport::J;

// The jid is set as a JID value rather than as text, the same form in which callers pass
// phone_number and lid. It is set last, on top of the extra attributes.
Node Participant(const std::string& jid, binary::AttrMap extra = {}) {
  Node n{"participant", std::move(extra), {}};
  n.Attrs.Set("jid", binary::Value(J(jid)));
  return n;
}

// The id is the bare number, since the parser adds the group server. All groups built here share
// the name and times, so tests tell them apart by id.
Node GroupNode(const std::string& id, Nodes children, bool announce = false) {
  Node g{
      "group",
      {{"id", id}, {"subject", "Team"}, {"s_t", "1700000000"}, {"creation", "1690000000"}, {"addressing_mode", "lid"}},
      std::move(children)};
  // The announcement goes after the given children; it is what makes the cached group read-only.
  if (announce) g.Content.MutableChildren()->push_back(Node{"announcement", {}, {}});
  return g;
}

// Three members for three paths: a superadmin known by phone number, an admin known by LID with a
// phone number, and a plain member whose display_name holds a masked number. Together they yield
// two admins, one LID mapping and one redacted phone, numbers that tests below rely on.
Nodes Members() {
  return Nodes{Participant("5511999999999@s.whatsapp.net", {{"type", "superadmin"}}),
               Participant("111@lid", {{"type", "admin"}, {"phone_number", J("5511888888888@s.whatsapp.net")}}),
               Participant("222@lid", {{"display_name", "+55 11 ****-7777"}})};
}

// Comparing as text keeps failure messages readable. The order is kept, so a comparison also pins
// the order of the list.
std::vector<std::string> Texts(const std::vector<JID>& l) {
  std::vector<std::string> out;
  for (const auto& j : l) out.push_back(j.String());
  return out;
}

TEST_F(QueryTest, JoinedGroupsQueryAndAnswer) {
  auto fut = Start([&] { return cli().GetJoinedGroups(testsupport::Deadline()); });
  Answer(
      [&](const Node& s) {
        // The four children cover a full group, a group without an id, an element that isn't a
        // group, and an announcement group whose own children are faulty or unknown.
        Nodes groups{GroupNode("120363000000000001", Members()),
                     Node{"group", {{"subject", "no id"}}, {}},  // the group's own attribute missing
                     Node{"unexpected", {}, {}},
                     GroupNode("120363000000000002",
                               Nodes{Node{"ephemeral", {}, {}},
                                     Node{"description", {{"id", "d1"}}, Nodes{Node{"body", {}, binary::Bytes{"hi"}}}},
                                     Node{"mystery", {}, {}}},
                               true)};
        return ResultIQ(s, Nodes{Node{"groups", {}, std::move(groups)}});
      },
      R"(<iq id="1.2-1" to="g.us" type="get" xmlns="w:g2"><participating><participants/><description/></participating></iq>)");
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Four children were sent; the "unexpected" one is skipped with a debug line, and the group
  // without an id still counts, which leaves three.
  ASSERT_EQ(got->size(), 3u);
  const types::GroupInfo& g = (*got)[0];
  EXPECT_EQ(g.JID.String(), "120363000000000001@g.us");
  EXPECT_EQ(g.Name, "Team");
  EXPECT_EQ(g.AddressingMode.String(), "lid");
  ASSERT_EQ(g.Participants.size(), 3u);
  // A superadmin has to show both flags, the plain admin on the next line only the first.
  EXPECT_TRUE(g.Participants[0].IsAdmin && g.Participants[0].IsSuperAdmin);
  EXPECT_TRUE(g.Participants[1].IsAdmin && !g.Participants[1].IsSuperAdmin);
  EXPECT_EQ(g.Participants[1].PhoneNumber.String(), "5511888888888@s.whatsapp.net");
  EXPECT_EQ(g.Participants[2].DisplayName, "+55 11 ****-7777");
  // The group without an id is kept with a warning and an empty user.
  EXPECT_EQ((*got)[1].JID.User, "");
  // A JID with an empty user prints as its server alone, so the log line names the group "g.us".
  EXPECT_EQ(f_->Count("Error parsing group g.us: "), 1u);
  // Warnings and debug lines of children.
  const types::GroupInfo& g2 = (*got)[2];
  // The second group's ephemeral element has no expiration and its description no t. Each brings
  // one warning, yet the flag, the zero timer, the topic and its id all survive.
  EXPECT_TRUE(g2.IsEphemeral);
  EXPECT_EQ(g2.DisappearingTimer, 0u);
  EXPECT_EQ(f_->Count("Possibly failed to parse ephemeral element in group node"), 1u);
  EXPECT_EQ(f_->Count("Possibly failed to parse description element in group node"), 1u);
  EXPECT_EQ(g2.Topic, "hi");
  EXPECT_EQ(g2.TopicID, "d1");

  // The cache and the real store.
  auto entry = testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), g.JID);
  // No Answer follows this call, so it can succeed only if GetJoinedGroups has already filled the
  // cache.
  ASSERT_TRUE(entry.ok());
  // All three members are cached in the order of the reply, each under the jid it was sent with,
  // whether phone number or LID.
  EXPECT_EQ(Texts((*entry)->Members), (std::vector<std::string>{"5511999999999@s.whatsapp.net", "111@lid", "222@lid"}));
  EXPECT_EQ(Texts((*entry)->Admins), (std::vector<std::string>{"5511999999999@s.whatsapp.net", "111@lid"}));
  EXPECT_FALSE((*entry)->ReadOnly);
  auto ro = testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), g2.JID);
  ASSERT_TRUE(ro.ok());
  // Read-only comes from the announcement element that GroupNode added for this group; the first
  // group had none.
  EXPECT_TRUE((*ro)->ReadOnly);
  // The pair came from the phone_number attribute of 111@lid and is looked up here in the opposite
  // direction, from phone number to LID.
  auto lid = device_->LIDs()->GetLIDForPN(kit::Background(), J("5511888888888@s.whatsapp.net"));
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(lid->String(), "111@lid");
  // The masked display name of the third member has to reach the contact store under that member's
  // LID.
  auto contact = device_->Contacts()->GetContact(kit::Background(), J("222@lid"));
  ASSERT_TRUE(contact.ok());
  EXPECT_EQ(contact->RedactedPhone, "+55 11 ****-7777");
}

// Each case goes through getCachedGroupData rather than getGroupInfo, so that one call shows both
// the error that callers see and that the failure leaves nothing in the cache.
TEST_F(QueryTest, GroupInfoErrors) {
  const JID group = J("120363000000000001@g.us");
  struct Case {
    std::string name;
    std::function<Node(const Node&)> reply;
    std::function<void(const kit::Error&)> check;
  };
  const std::vector<Case> cases = {
      {"404", [](const Node& s) { return ErrorIQ(s, 404, "item-not-found"); },
       [](const kit::Error& e) {
         // Both checks must hold, since the group error wraps the IQ error: callers may test for
         // either. The text is that of the outer error alone.
         EXPECT_TRUE(kit::Is(e, ErrGroupNotFound));
         EXPECT_TRUE(kit::Is(e, ErrIQItemNotFound));
         EXPECT_EQ(e.text(), "that group does not exist");
       }},
      {"403", [](const Node& s) { return ErrorIQ(s, 403, "forbidden"); },
       [](const kit::Error& e) {
         EXPECT_TRUE(kit::Is(e, ErrGroupNotParticipating));
         EXPECT_TRUE(kit::Is(e, ErrIQForbidden));
       }},
      {"500 unchanged", [](const Node& s) { return ErrorIQ(s, 500, "internal-server-error"); },
       [](const kit::Error& e) {
         // A code without a group meaning stays a plain IQError, so callers can still get at its
         // details.
         EXPECT_FALSE(kit::Is(e, ErrGroupNotFound));
         EXPECT_NE(kit::As<IQError>(e), nullptr);
       }},
      {"no group element", [](const Node& s) { return ResultIQ(s); },
       [](const kit::Error& e) { EXPECT_EQ(e.text(), "missing <group> element in response to group info query"); }},
      {"group without id",
       [](const Node& s) {
         // The parse error of the group's own attributes has to reach the caller here, whereas the
         // list query above only logs it.
         return ResultIQ(s, Nodes{Node{"group", {{"subject", "x"}}, {}}});
       },
       [](const kit::Error& e) { EXPECT_NE(e.text().find("id"), std::string::npos) << e.text(); }},
      {"another group", [](const Node& s) { return ResultIQ(s, Nodes{GroupNode("120363000000000009", Members())}); },
       [](const kit::Error& e) {
         // The reply is a valid group with members, only not the one asked for. Cached, it would
         // answer later sends with the wrong member list.
         EXPECT_EQ(e.text(),
                   "group info response is about 120363000000000009@g.us instead of the requested "
                   "120363000000000001@g.us");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fut = Start(
        [&] { return testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), group); });
    Answer(tc.reply);
    auto got = fut.get();
    ASSERT_FALSE(got.ok());
    tc.check(got.error());
    // The empty cache is also what lets the next case work: a leftover entry would be served
    // without a query, and Answer would have nothing to reply to.
    EXPECT_EQ(testsupport::ClientTestPeer(cli()).groupCache().Size(), 0u);
  }

  // A good answer is queried once and then served from the cache.
  auto fut = Start(
      [&] { return testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), group); });
  // The expected id ends in 7 because the six cases above have each sent one query. Adding or
  // removing a case shifts this number.
  Answer([](const Node& s) { return ResultIQ(s, Nodes{GroupNode("120363000000000001", Members())}); },
         R"(<iq id="1.2-7" to="120363000000000001@g.us" type="get" xmlns="w:g2"><query request="interactive"/></iq>)");
  auto first = fut.get();
  ASSERT_TRUE(first.ok());
  // Counted after the first answer, so that any further query by the second call would show up as
  // a difference.
  size_t sent = sock_->Sent().size();
  auto second = testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), group);
  ASSERT_TRUE(second.ok());
  // Comparing pointers proves that the same entry is shared, not just an equal one built again.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(sock_->Sent().size(), sent);
}

TEST(CanSendTest, Table) {
  // `ro` lists a single admin by phone number, while `open` keeps the defaults, writable and with
  // no members at all. That a stranger may send there shows that membership isn't checked.
  groupMetaCache ro;
  ro.ReadOnly = true;
  ro.Admins = {J("5511999999999@s.whatsapp.net")};
  groupMetaCache open;
  WAWebProtobufsE2E::Message text;
  text.set_conversation("hi");
  WAWebProtobufsE2E::Message reaction;
  reaction.mutable_reactionmessage()->set_text("x");
  WAWebProtobufsE2E::Message poll;
  // Asking for the mutable submessage is enough to make it present, which is all that CanSend
  // looks at; its content may stay empty.
  poll.mutable_pollupdatemessage();
  struct Case {
    std::string name;
    std::shared_ptr<const groupMetaCache> entry;
    std::string sender;
    const WAWebProtobufsE2E::Message* msg;
    bool want;
  };
  // One shared entry serves all the read-only cases, so only sender and message vary. The last two
  // mark the limits of the admin match: device 12 of the admin passes because the device part is
  // dropped, but the same digits under @lid are a different JID and fail.
  auto ro_entry = std::make_shared<const groupMetaCache>(ro);
  const std::vector<Case> cases = {
      {"missing entry", nullptr, "5511000000000@s.whatsapp.net", &text, true},
      {"writable group", std::make_shared<const groupMetaCache>(open), "5511000000000@s.whatsapp.net", &text, true},
      {"read-only, non-admin text", ro_entry, "5511000000000@s.whatsapp.net", &text, false},
      {"read-only, non-admin reaction", ro_entry, "5511000000000@s.whatsapp.net", &reaction, true},
      {"read-only, non-admin poll vote", ro_entry, "5511000000000@s.whatsapp.net", &poll, true},
      {"read-only, admin's other device", ro_entry, "5511999999999:12@s.whatsapp.net", &text, true},
      {"read-only, admin's LID is another JID", ro_entry, "5511999999999@lid", &text, false},
  };
  for (const Case& tc : cases) EXPECT_EQ(CanSendTo(tc.entry, J(tc.sender), *tc.msg), tc.want) << tc.name;
}

// The default attributes make a valid notification from group 120363000000000001. Passing `attrs`
// replaces them all instead of adding to them, which is how the cases without t or from are made.
Node Notification(Nodes children, binary::AttrMap attrs = {{"from", J("120363000000000001@g.us")},
                                                           {"t", "1700000100"},
                                                           {"participant", J("5511999999999@s.whatsapp.net")},
                                                           {"type", "w:gp2"}}) {
  return Node{"notification", std::move(attrs), std::move(children)};
}

// A table of notifications with either the error they should give or a check of the result. An
// empty `want_err` marks a success and requires `check`; error cases leave `check` null, as it is
// never called for them.
TEST_F(QueryTest, GroupNotificationsToEvents) {
  struct Case {
    std::string name;
    Node node;
    std::string want_err;
    std::function<void(const GroupChangeResult&)> check;
  };
  const std::vector<Case> cases = {
      {"create", Notification(Nodes{Node{"create", {{"reason", "invite"}, {"key", "k1"}},
                                         Nodes{GroupNode("120363000000000005", Members())}}}),
       "",
       [&](const GroupChangeResult& r) {
         auto* jg = events::Get<events::JoinedGroup>(r.Event);
         ASSERT_NE(jg, nullptr);
         EXPECT_EQ(jg->Reason, "invite");
         EXPECT_EQ(jg->CreateKey, "k1");
         EXPECT_EQ(jg->JID.String(), "120363000000000005@g.us");
         EXPECT_EQ(jg->Sender->String(), "5511999999999@s.whatsapp.net");
         // Both counts follow from Members(): one member has both a LID and a phone number, and
         // one has a masked number.
         EXPECT_EQ(r.LIDMappings.size(), 1u);
         EXPECT_EQ(r.RedactedPhones.size(), 1u);
         // Parsing alone has to cache the new group, without a query and before anyone handles the
         // event.
         EXPECT_NE(testsupport::ClientTestPeer(cli()).groupCache().Get(jg->JID), nullptr);
       }},
      {"create beside another child is a change",
       Notification(Nodes{Node{"create", {}, {}}, Node{"locked", {}, {}}}), "",
       [](const GroupChangeResult& r) {
         auto* gi = events::Get<events::GroupInfo>(r.Event);
         ASSERT_NE(gi, nullptr);
         // With a second child present the "create" element isn't read as a new group: it is kept
         // as an unknown change, and the lock beside it still takes effect.
         ASSERT_EQ(gi->UnknownChanges.size(), 1u);
         EXPECT_EQ(gi->UnknownChanges[0]->Tag, "create");
         ASSERT_NE(gi->Locked, nullptr);
         EXPECT_TRUE(gi->Locked->IsLocked);
       }},
      {"create without group", Notification(Nodes{Node{"create", {}, {}}}),
       "group create notification didn't contain group info", nullptr},
      {"create with a bad group",
       Notification(Nodes{Node{"create", {}, Nodes{Node{"group", {}, {}}}}}),
       "failed to parse group info in create notification", nullptr},
      {"change without t", Notification(Nodes{}, {{"from", J("120363000000000001@g.us")}}),
       "group change doesn't contain required attributes", nullptr},
      {"change without from", Notification(Nodes{}, {{"t", "1700000100"}}),
       "group change doesn't contain required attributes", nullptr},
      {"subject without s_t", Notification(Nodes{Node{"subject", {{"subject", "New"}}, {}}}),
       "group change subject element doesn't contain required attributes", nullptr},
      {"subject", Notification(Nodes{Node{"subject", {{"subject", "New"}, {"s_t", "1700000050"}}, {}}}), "",
       [](const GroupChangeResult& r) {
         auto* gi = events::Get<events::GroupInfo>(r.Event);
         ASSERT_NE(gi->Name, nullptr);
         EXPECT_EQ(gi->Name->Name, "New");
         // A setting that the notification doesn't mention stays null, so that handlers can tell
         // "unchanged" from "changed to false".
         EXPECT_EQ(gi->Locked, nullptr);
       }},
      {"description delete",
       Notification(Nodes{Node{"description", {{"id", "d2"}}, Nodes{Node{"delete", {}, {}}}}}), "",
       [](const GroupChangeResult& r) {
         auto* gi = events::Get<events::GroupInfo>(r.Event);
         ASSERT_NE(gi->Topic, nullptr);
         // A deletion still produces a topic change: the flag is set, the text is empty, and the
         // author is the notification's participant, as the description element names none.
         EXPECT_TRUE(gi->Topic->TopicDeleted);
         EXPECT_EQ(gi->Topic->Topic, "");
         EXPECT_EQ(gi->Topic->TopicSetBy.String(), "5511999999999@s.whatsapp.net");
       }},
      {"description body",
       Notification(Nodes{Node{"description", {{"id", "d3"}}, Nodes{Node{"body", {}, binary::Bytes{"rules"}}}}}), "",
       [](const GroupChangeResult& r) {
         EXPECT_EQ(events::Get<events::GroupInfo>(r.Event)->Topic->Topic, "rules");
       }},
      // A missing body prints as the empty element, a body without bytes as
      // itself.
      {"description without body or delete", Notification(Nodes{Node{"description", {{"id", "d4"}}, {}}}),
       "group change description has unexpected body: </>", nullptr},
      {"description with a text body",
       Notification(Nodes{Node{"description", {{"id", "d5"}}, Nodes{Node{"body", {}, "rules"}}}}),
       "group change description has unexpected body: <body>rules</body>", nullptr},
      {"description with an empty body",
       Notification(Nodes{Node{"description", {{"id", "d6"}}, Nodes{Node{"body", {}, {}}}}}),
       "group change description has unexpected body: <body/>", nullptr},
      {"add then promote",
       Notification(Nodes{
           Node{"add", {{"reason", "invite"}, {"v_id", "3"}},
                Nodes{Participant("5511000000001@s.whatsapp.net"),
                      Participant("333@lid", {{"phone_number", J("5511000000002@s.whatsapp.net")}})}},
           Node{"promote", {{"v_id", "4"}},
                Nodes{Participant("5511000000003@s.whatsapp.net", {{"lid", J("444@lid")}})}}}),
       "",
       [](const GroupChangeResult& r) {
         auto* gi = events::Get<events::GroupInfo>(r.Event);
         // Members are listed by the jid they were sent with, so one joins by phone number and the
         // other by LID.
         EXPECT_EQ(Texts(gi->Join), (std::vector<std::string>{"5511000000001@s.whatsapp.net", "333@lid"}));
         EXPECT_EQ(gi->JoinReason, "invite");
         // "add" carries version 3 and the later "promote" version 4; the event keeps the later
         // one.
         EXPECT_EQ(gi->ParticipantVersionID, "4");
         ASSERT_EQ(r.LIDMappings.size(), 1u);
         EXPECT_EQ(r.LIDMappings[0].LID.String(), "444@lid");
       }},
      {"settings and links",
       Notification(Nodes{Node{"unlocked", {}, {}}, Node{"not_announcement", {{"v_id", "9"}}, {}},
                          Node{"ephemeral", {{"expiration", "86400"}}, {}}, Node{"invite", {{"code", "AbC"}}, {}},
                          Node{"link", {{"link_type", "sub_group"}},
                               Nodes{Node{"group", {{"id", "120363000000000007"}, {"subject", "Sub"}},
                                          Nodes{Node{"default_sub_group", {}, {}}}}}},
                          Node{"suspended", {}, {}}, Node{"delete", {{"reason", "admin"}}, {}}}),
       "",
       [](const GroupChangeResult& r) {
         auto* gi = events::Get<events::GroupInfo>(r.Event);
         ASSERT_NE(gi->Locked, nullptr);
         // The pointer is set and the value is false: unlocking is a change of its own, not the
         // lack of one. The same goes for the announcement below.
         EXPECT_FALSE(gi->Locked->IsLocked);
         EXPECT_FALSE(gi->Announce->IsAnnounce);
         EXPECT_EQ(gi->Announce->AnnounceVersionID, "9");
         EXPECT_EQ(gi->Ephemeral->DisappearingTimer, 86400u);
         // The notification carries only the code "AbC"; the parser puts the public link prefix in
         // front of it.
         EXPECT_EQ(*gi->NewInviteLink, "https://chat.whatsapp.com/AbC");
         // The linked group has an id but no jid attribute, so its JID is built from the id and
         // the group server.
         EXPECT_EQ(gi->Link->Group.JID.String(), "120363000000000007@g.us");
         EXPECT_TRUE(gi->Link->Group.IsDefaultSubGroup);
         EXPECT_TRUE(gi->Suspended);
         EXPECT_EQ(gi->Delete->DeleteReason, "admin");
       }},
      {"link without group", Notification(Nodes{Node{"link", {{"link_type", "x"}}, {}}}),
       "missing <group> element in group link", nullptr},
      {"unlink with a bad group",
       Notification(Nodes{Node{"unlink", {{"unlink_type", "x"}, {"unlink_reason", "y"}}, Nodes{Node{"group", {}, {}}}}}),
       "failed to parse group unlink node in group change", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = testsupport::ClientTestPeer(cli()).groups().parseGroupNotification(tc.node);
    if (!tc.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      // Matched as a part of the text, because wrapped errors append the detail of the failed
      // attribute to these messages.
      EXPECT_NE(got.error().text().find(tc.want_err), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    tc.check(*got);
  }
}

TEST_F(QueryTest, GroupNotificationsEditTheCacheByReplacingEntries) {
  // The entry is built by hand and put straight into the cache, so no step of this test needs a
  // reply from a server.
  types::GroupInfo info;
  info.JID = J("120363000000000001@g.us");
  info.IsAnnounce = true;
  for (const char* m : {"1@lid", "2@lid", "3@lid", "4@lid"}) {
    types::GroupParticipant p;
    p.JID = J(m);
    info.Participants.push_back(p);
  }
  info.Participants[0].IsAdmin = true;
  testsupport::ClientTestPeer(cli()).groupCache().Put(info);
  // Keeps a hold on the entry as a send in progress would, to compare it with the one that takes
  // its place.
  auto before = *testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), info.JID);

  // Of the two removed members only 2@lid is in the group; 9@lid is there to show that removing a
  // stranger does no harm.
  auto change = testsupport::ClientTestPeer(cli()).groups().parseGroupNotification(
      Notification(Nodes{Node{"remove", {}, Nodes{Participant("2@lid"), Participant("9@lid")}},
                         Node{"not_announcement", {{"v_id", "1"}}, {}}}));
  ASSERT_TRUE(change.ok());
  auto after = *testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), info.JID);
  // The reader of the old entry still sees it whole.
  EXPECT_EQ(Texts(before->Members), (std::vector<std::string>{"1@lid", "2@lid", "3@lid", "4@lid"}));
  // The old entry also keeps its read-only flag, although the same notification opened the group.
  EXPECT_TRUE(before->ReadOnly);
  // The last member moves into the freed place: 1, 2, 3, 4 without 2 becomes 1, 4, 3. The order of
  // members therefore isn't stable across changes.
  EXPECT_EQ(Texts(after->Members), (std::vector<std::string>{"1@lid", "4@lid", "3@lid"}));
  EXPECT_FALSE(after->ReadOnly);

  // The three changes arrive in one notification and depend on one another: 5@lid is added and
  // then promoted, while 1@lid, already a member, is added again and then demoted.
  ASSERT_TRUE(
      testsupport::ClientTestPeer(cli())
          .groups()
          .parseGroupNotification(Notification(Nodes{Node{"add", {}, Nodes{Participant("1@lid"), Participant("5@lid")}},
                                                     Node{"promote", {}, Nodes{Participant("5@lid")}},
                                                     Node{"demote", {}, Nodes{Participant("1@lid")}}}))
          .ok());
  auto last = *testsupport::ClientTestPeer(cli()).groups().getCachedGroupData(testsupport::Deadline(), info.JID);
  // Adding 1@lid again makes no duplicate, and 5@lid goes to the end. Demoting takes a member off
  // the admin list but not out of the group.
  EXPECT_EQ(Texts(last->Members), (std::vector<std::string>{"1@lid", "4@lid", "3@lid", "5@lid"}));
  EXPECT_EQ(Texts(last->Admins), (std::vector<std::string>{"5@lid"}));
  // Nothing was sent during the whole test, so each entry read above came from editing the cache
  // and not from asking the server again.
  EXPECT_TRUE(sock_->Sent().empty());
}

}  // namespace
}  // namespace chatlane
