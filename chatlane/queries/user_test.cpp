/*
 * Runs the user and device lookups against scripted answers and checks what they send, return,
 * cache, store and announce. A typical test starts a client call with Start, which runs beside the
 * test, uses Answer to take the query it sends and reply to it, and then collects the result from
 * the future. That order matters, because the call does not finish until its reply has come. The
 * hash and the device-list parser need no client and are called directly, as are the name updates,
 * which send no query.
 */
#include "chatlane/queries/user.h"

#include <gtest/gtest.h>

#include <vector>

#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using queries::deviceCache;
using queries::parseDeviceList;
using queries::participantListHashV2;
using testsupport::QueryTest;
using testsupport::ResultIQ;
using testsupport::VerifiedNameCertificate;
using types::JID;

using testsupport::J;

// One answered user with the nesting parseDeviceList expects: "devices", then "device-list", then
// the devices. The "jid" is set as a JID value and not as text, since the lookups skip a user
// whose "jid" is text.
Node DeviceUser(const std::string& jid, std::vector<Node> devices) {
  return Node{"user",
              {{"jid", J(jid)}},
              Nodes{Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes(devices.begin(), devices.end())}}}}};
}
// Leaves out "is_hosted" unless asked for, so plain devices also exercise the default of false.
Node Dev(int id, bool hosted = false) {
  Node n{"device", {{"id", std::to_string(id)}}, {}};
  if (hosted) n.Attrs.Set("is_hosted", binary::Value("true"));
  return n;
}
// Wraps the users in the "usync" and "list" elements that usync looks for. With no users the list
// is still there, which counts as a valid empty answer.
Node UsyncReply(const Node& sent, Nodes users) {
  return ResultIQ(sent, Nodes{Node{"usync", {}, Nodes{Node{"list", {}, std::move(users)}}}});
}

// The devices are passed out of order, so the expected value is met only if the function sorts.
// The empty list pins the other end: SHA-256 of no input begins with e3 b0 c4 42 98 fc, which is
// "47DEQpj8" in base64.
TEST(ParticipantHashTest, SortedADStringsHashedAndCut) {
  EXPECT_EQ(participantListHashV2({J("5511999999999:3@s.whatsapp.net"), J("5511999999999@s.whatsapp.net"),
                                   [] {
                                     // The server is replaced on a parsed JID, so the list mixes a
                                     // hosted device with ordinary ones.
                                     JID j = J("5511999999999:9@s.whatsapp.net");
                                     j.Server = "hosted";
                                     return j;
                                   }()}),
            "2:Q5dX877j");
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
}

// Compares the devices as text, which shows user, device number and server at once.
TEST(ParseDeviceListTest, Table) {
  const JID pn = J("5511999999999@s.whatsapp.net");
  const JID lid = J("123456789@lid");
  // In `want`, nullopt means that the element is refused as a whole; a list holds what is left
  // after single devices were skipped.
  struct Case {
    std::string name;
    JID user;
    Node node;
    std::optional<std::vector<std::string>> want;
  };
  // Device 0 prints without a device part. In the mixed case the id "x" and the "key" element drop
  // out, and 65537 is cut to 16 bits, 65537 - 65536 = 1, so one device remains.
  const std::vector<Case> cases = {
      {"plain", pn, Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Dev(0), Dev(3)}}}},
       std::vector<std::string>{"5511999999999@s.whatsapp.net", "5511999999999:3@s.whatsapp.net"}},
      {"hosted on lid", lid, Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Dev(99, true)}}}},
       std::vector<std::string>{"123456789:99@hosted.lid"}},
      {"hosted on pn", pn, Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Dev(99, true)}}}},
       std::vector<std::string>{"5511999999999:99@hosted"}},
      {"bad ids and other tags skipped", pn,
       Node{"devices",
            {},
            Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "x"}}, {}}, Node{"key", {}, {}}, Dev(65537)}}}},
       std::vector<std::string>{"5511999999999:1@s.whatsapp.net"}},
      {"wrong tag", pn, Node{"device", {}, {}}, std::nullopt},
      {"no device-list", pn, Node{"devices", {}, {}}, std::nullopt},
  };
  for (const Case& tc : cases) {
    auto got = parseDeviceList(tc.user, &tc.node);
    // Has to be an ASSERT: the loop reads *tc.want whenever `got` has a value, so both must agree
    // before that.
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.name;
    if (!got) continue;
    std::vector<std::string> texts;
    for (const JID& j : *got) texts.push_back(j.String());
    EXPECT_EQ(texts, *tc.want) << tc.name;
  }
}

// Pins the exact text of the query, with one JID for each way usync writes a user: phone number,
// LID, legacy contact and bot.
TEST_F(QueryTest, UsyncStanzaShape) {
  UsyncQueryExtras extras;
  // Two entries name the same bot to show that the later persona wins. They are on the bot server
  // while the query names that bot on the default server, so the match must be by user part. The
  // third entry belongs to a bot that is not asked about and must leave no trace.
  extras.BotListInfo = {{J("13135550002@bot"), "first"}, {J("13135550002@bot"), "last"}, {J("13135550009@bot"), "x"}};
  auto fut = Start([&] {
    return testsupport::ClientTestPeer(cli()).users().usync(testsupport::Deadline(),
                                                            {J("5511999999999:4@s.whatsapp.net"), J("123456789:2@lid"),
                                                             J("5511888888888@c.us"), J("13135550002@s.whatsapp.net")},
                                                            "query", "message",
                                                            {Node{"devices", {{"version", "2"}}, {}}}, {extras});
  });
  // The device parts :4 and :2 are gone from the expected users. The sid 1.2-1 comes before the
  // IQ's id 1.2-2 because usync draws it while building the content.
  Answer(
      [](const Node& s) { return UsyncReply(s, {}); },
      R"(<iq id="1.2-2" to="s.whatsapp.net" type="get" xmlns="usync"><usync context="message" index="0" last="true" )"
      R"(mode="query" sid="1.2-1"><query><devices version="2"/></query><list><user jid="5511999999999@s.whatsapp.net"/>)"
      R"(<user jid="123456789@lid"/><user><contact>5511888888888@c.us</contact></user>)"
      R"(<user jid="13135550002@s.whatsapp.net"><bot><profile persona_id="last"/></bot></user></list></usync></iq>)");
  auto got = fut.get();
  // An answer that names no users is a success with an empty list.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Tag, "list");
}

// Calls usync directly, with no Start or Answer, because a refused call returns without waiting
// for a reply.
TEST_F(QueryTest, UsyncRefusesBeforeSending) {
  for (const char* server : {"g.us", "broadcast", "newsletter"}) {
    auto got = testsupport::ClientTestPeer(cli()).users().usync(testsupport::Deadline(), {types::NewJID("123", server)},
                                                                "query", "message", {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), std::string("unknown user server '") + server + "'");
  }
  // The list of JIDs is empty, so the number of extras is the one thing left to object to.
  auto two = testsupport::ClientTestPeer(cli()).users().usync(testsupport::Deadline(), {}, "query", "message", {},
                                                              {UsyncQueryExtras{}, UsyncQueryExtras{}});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text(), "only one extra parameter may be provided to usync()");
  // Covers every call above: none of them may have put a stanza on the socket.
  EXPECT_TRUE(sock_->Sent().empty());
}

// Follows one cache through four lookups: a cold one, one with a hit and an empty entry, one
// served fully from the cache, and one whose JID carries a device part. Each step relies on the
// entries left by the one before.
TEST_F(QueryTest, DeviceCacheHitsAndMisses) {
  const JID alice = J("5511999999999@s.whatsapp.net");
  const JID bob = J("5511777777777@s.whatsapp.net");
  const JID bot = J("867051314767696@bot");
  auto first = Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {alice, bob, bot}); });
  // Bob is answered without a "devices" child, which gives him an entry with an empty list.
  Node sent = Answer([&](const Node& s) {
    return UsyncReply(
        s, Nodes{DeviceUser("5511999999999@s.whatsapp.net", {Dev(0), Dev(5)}), Node{"user", {{"jid", bob}}, {}}});
  });
  EXPECT_NE(sent.String().find("<user jid=\"5511777777777@s.whatsapp.net\"/>"), std::string::npos);
  // The bot must not be asked about, neither by its address nor through a "bot" element.
  EXPECT_EQ(sent.String().find("bot"), std::string::npos);
  auto got = first.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<std::string> texts;
  for (const JID& j : *got) texts.push_back(j.String());
  // Bots first (no query), then the answers in answer order.
  EXPECT_EQ(texts, (std::vector<std::string>{"867051314767696@bot", "5511999999999@s.whatsapp.net",
                                             "5511999999999:5@s.whatsapp.net"}));
  auto entry = testsupport::ClientTestPeer(cli()).deviceCache().Get(alice);
  ASSERT_NE(entry, nullptr);
  // The usync answer brings no hash, so the entry must hold the one computed from its own devices.
  EXPECT_EQ(entry->dhash, participantListHashV2(entry->devices));
  // The entry must exist and be empty, which is a different state from having no entry; the second
  // lookup depends on it.
  ASSERT_NE(testsupport::ClientTestPeer(cli()).deviceCache().Get(bob), nullptr);
  EXPECT_TRUE(testsupport::ClientTestPeer(cli()).deviceCache().Get(bob)->devices.empty());

  // Alice is a hit; Bob's empty entry counts as absent and is asked again.
  size_t before = sock_->Sent().size();
  // The count of sent stanzas was taken just before this call, so the checks below can tell one
  // query from none.
  auto second = Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {alice, bob}); });
  sent =
      Answer([&](const Node& s) { return UsyncReply(s, Nodes{DeviceUser("5511777777777@s.whatsapp.net", {Dev(2)})}); });
  EXPECT_EQ(sent.String().find("5511999999999"), std::string::npos);
  got = second.get();
  ASSERT_TRUE(got.ok());
  // Two devices of Alice from the cache and one of Bob from the answer.
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(sock_->Sent().size(), before + 1);

  // All cached: no traffic at all. A JID with a device part misses.
  auto third = cli().GetUserDevices(testsupport::Deadline(), {alice, bob});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->size(), 3u);
  EXPECT_EQ(sock_->Sent().size(), before + 1);
  auto with_device =
      Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {J("5511999999999:5@s.whatsapp.net")}); });
  // The cache is searched with the full JID and misses, while the query names the user without
  // ":5". The reply has no users, and the lookup still succeeds.
  sent = Answer([&](const Node& s) { return UsyncReply(s, {}); });
  EXPECT_NE(sent.String().find("<user jid=\"5511999999999@s.whatsapp.net\"/>"), std::string::npos);
  ASSERT_TRUE(with_device.get().ok());
}

// An answer without the expected list must reach the caller as an error and leave no cache entry,
// not even an empty one.
TEST_F(QueryTest, MalformedDeviceAnswersAreErrors) {
  const JID alice = J("5511999999999@s.whatsapp.net");
  struct Case {
    std::string name;
    std::function<Node(const Node&)> reply;
    // A part of the error text is enough, because usync appends the underlying cause to its own
    // message in the error-reply case.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no usync child", [](const Node& s) { return ResultIQ(s); },
       "missing <list> element in response to usync query"},
      {"no list",
       [](const Node& s) {
         return ResultIQ(s, Nodes{Node{"usync", {}, {}}});
       },
       "missing <list> element in response to usync query"},
      {"error reply", [](const Node& s) { return testsupport::ErrorIQ(s, 500, "internal-server-error"); },
       "failed to send usync query"},
  };
  // The rounds share one client. Each failure leaves the cache untouched, so every round sends a
  // new query for Answer to take.
  for (const Case& tc : cases) {
    auto fut = Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {alice}); });
    Answer(tc.reply);
    auto got = fut.get();
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_NE(got.error().text().find(tc.want), std::string::npos) << tc.name << ": " << got.error().text();
    EXPECT_EQ(testsupport::ClientTestPeer(cli()).deviceCache().Get(alice), nullptr) << tc.name;
  }
}

// A user element whose "jid" is missing or not a JID is skipped; the other
// users of the same answer are cached and returned. The odd element comes
// after Bob's and brings a device of its own, so taking it would change
// both the result and Bob's cache entry.
TEST_F(QueryTest, DeviceAnswersSkipUsersWithoutAJID) {
  // Runs the same lookup once for each odd element, always placed after two good users.
  const JID alice = J("5511999999999@s.whatsapp.net");
  const JID bob = J("5511777777777@s.whatsapp.net");
  auto devices = [](Node device) { return Nodes{Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{device}}}}}; };
  struct Case {
    std::string name;
    Node odd;
  };
  // The second case holds a well-formed address, but as text: the kind of the value decides, not
  // its spelling. The devices 1, 5 and 6 appear nowhere in the expected result, so any that
  // slipped through would show.
  const std::vector<Case> cases = {
      {"no jid", Node{"user", {}, devices(Dev(1))}},
      {"text jid", Node{"user", {{"jid", "5511777777777@s.whatsapp.net"}}, devices(Dev(5))}},
      {"malformed text jid", Node{"user", {{"jid", "a:b:c@s.whatsapp.net"}}, devices(Dev(6))}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The previous round cached both users, and with those entries no query would be sent for
      // Answer to take. The inner block releases the lock before GetUserDevices starts, which
      // needs the same lock and would otherwise wait for it.
      auto cache = testsupport::ClientTestPeer(cli()).deviceCache().Lock();
      cache.entries().clear();
    }
    auto fut = Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {alice, bob}); });
    Answer([&](const Node& s) {
      return UsyncReply(s, Nodes{DeviceUser("5511999999999@s.whatsapp.net", {Dev(0), Dev(2)}),
                                 DeviceUser("5511777777777@s.whatsapp.net", {Dev(0)}), tc.odd});
    });
    auto got = fut.get();
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> texts;
    for (const JID& j : *got) texts.push_back(j.String());
    EXPECT_EQ(texts, (std::vector<std::string>{"5511999999999@s.whatsapp.net", "5511999999999:2@s.whatsapp.net",
                                               "5511777777777@s.whatsapp.net"}));
    EXPECT_NE(testsupport::ClientTestPeer(cli()).deviceCache().Get(alice), nullptr);
    auto bobs = testsupport::ClientTestPeer(cli()).deviceCache().Get(bob);
    ASSERT_NE(bobs, nullptr);
    // Still one device, so the text element with Bob's address did not replace his entry.
    ASSERT_EQ(bobs->devices.size(), 1u);
    EXPECT_EQ(bobs->devices[0].String(), "5511777777777@s.whatsapp.net");
  }
}

// The Messenger device query skips such elements the same way.
TEST_F(QueryTest, MessengerDeviceAnswersSkipUsersWithoutAJID) {
  // The server of these JIDs sends them down the Messenger path instead of usync.
  const JID first = J("100000000000001@msgr");
  const JID second = J("100000000000002@msgr");
  auto fut = Start([&] { return cli().GetUserDevices(testsupport::Deadline(), {first, second}); });
  Node sent = Answer([&](const Node& s) {
    // Puts the devices directly under "devices" and the hash in its "dhash" attribute, the form
    // parseFBDeviceList reads.
    auto fb_user = [](const Node& user, std::vector<int> ids) {
      Nodes devices;
      for (int id : ids) devices.push_back(Dev(id));
      Node out = user;
      out.Content = Nodes{Node{"devices", {{"dhash", "h"}}, std::move(devices)}};
      return out;
    };
    // Good and odd users alternate, so the loop has to go on after a skipped one. Devices 9 and 8
    // belong to the elements with a missing and a text "jid".
    return ResultIQ(
        s, Nodes{Node{"users",
                      {},
                      Nodes{fb_user(Node{"user", {{"jid", first}}, {}}, {0, 3}), fb_user(Node{"user", {}, {}}, {9}),
                            fb_user(Node{"user", {{"jid", "100000000000002@msgr"}}, {}}, {8}),
                            fb_user(Node{"user", {{"jid", second}}, {}}, {1})}}});
  });
  EXPECT_NE(sent.String().find(R"(xmlns="fbid:devices")"), std::string::npos) << sent.String();
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<std::string> texts;
  for (const JID& j : *got) texts.push_back(j.String());
  // Devices 0 and 3 of the first user and 1 of the second, in answer order.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"100000000000001@msgr", "100000000000001:3@msgr", "100000000000002:1@msgr"}));
  auto entry = testsupport::ClientTestPeer(cli()).deviceCache().Get(second);
  ASSERT_NE(entry, nullptr);
  // "h" is no hash of the devices, so it can only have been copied from the answer.
  EXPECT_EQ(entry->dhash, "h");
}

// In the full user lookup a user without a JID is skipped, and a "lid"
// whose "val" is not a JID gives no LID; the lookup succeeds and the
// mappings of the other users are stored.
TEST_F(QueryTest, GetUserInfoSkipsOddUsersAndKeepsTheOthersMappings) {
  // Mixes two kinds of odd data: a whole user that must be skipped, and a user that must be kept
  // without its LID.
  const JID a = J("5511666666661@s.whatsapp.net");
  const JID b = J("5511666666662@s.whatsapp.net");
  const JID c = J("5511666666663@s.whatsapp.net");
  auto fut = Start([&] { return cli().GetUserInfo(testsupport::Deadline(), {a, b, c}); });
  Answer([&](const Node& s) {
    // The second element has a valid LID but no user to attach it to. The third, for `b`, has a
    // "val" that is text and not a JID value.
    return UsyncReply(s, Nodes{Node{"user", {{"jid", a}}, Nodes{Node{"lid", {{"val", J("661@lid")}}, {}}}},
                               Node{"user", {}, Nodes{Node{"lid", {{"val", J("669@lid")}}, {}}}},
                               Node{"user", {{"jid", b}}, Nodes{Node{"lid", {{"val", "662@lid"}}, {}}}},
                               Node{"user", {{"jid", c}}, Nodes{Node{"lid", {{"val", J("663@lid")}}, {}}}}});
  });
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // `b` counts, since a bad LID does not remove the user from the result.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(a).LID.String(), "661@lid");
  EXPECT_TRUE(got->at(b).LID.IsEmpty());
  EXPECT_EQ(got->at(c).LID.String(), "663@lid");
  EXPECT_EQ(device_->LIDs()->GetLIDForPN(kit::Background(), a)->String(), "661@lid");
  EXPECT_TRUE(device_->LIDs()->GetLIDForPN(kit::Background(), b)->IsEmpty());
  EXPECT_EQ(device_->LIDs()->GetLIDForPN(kit::Background(), c)->String(), "663@lid");
  // Looks from the LID's side, because the skipped element has no phone number to search by.
  EXPECT_TRUE(device_->LIDs()->GetPNForLID(kit::Background(), J("669@lid"))->IsEmpty());
}

// Sends one user with every part filled and one with almost nothing, then follows the data into
// the result, the LID store, the contact store and the event.
TEST_F(QueryTest, GetUserInfoParsesARealisticAnswer) {
  const JID shop = J("5511666666666@s.whatsapp.net");
  const JID plain = J("5511555555555@s.whatsapp.net");
  std::vector<events::Event> seen;
  std::mutex m;
  // The lookup runs beside the test and the handler is called from there, so the list of events
  // needs the mutex.
  cli().AddEventHandler([&](const events::Event& e) {
    std::lock_guard<std::mutex> lk(m);
    seen.push_back(e);
  });
  auto fut = Start([&] { return cli().GetUserInfo(testsupport::Deadline(), {shop, plain}); });
  Node sent = Answer([&](const Node& s) {
    // The LID is a JID value and the certificate is serialized bytes, as the parsers require. The
    // second user's "status" has no content, and its other parts are missing.
    return UsyncReply(
        s, Nodes{Node{"user",
                      {{"jid", shop}},
                      Nodes{Node{"business",
                                 {},
                                 Nodes{Node{"verified_name",
                                            {{"verified_level", "high"}, {"v", "2"}},
                                            binary::Bytes{binary::Str(VerifiedNameCertificate("Acme Shop"))}}}},
                            Node{"status", {}, binary::Bytes{binary::Str("Open 9-5")}},
                            Node{"picture", {{"id", "1700000000"}}, {}},
                            Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Dev(0)}}}},
                            Node{"lid", {{"val", J("99887766@lid")}}, {}}}},
                 Node{"user", {{"jid", plain}}, Nodes{Node{"status", {}, {}}}}});
  });
  // The query element is compared as a whole, so adding, dropping or reordering a requested part
  // in GetUserInfo shows up here.
  EXPECT_NE(sent.String().find(R"(<usync context="background" index="0" last="true" mode="full")"), std::string::npos);
  EXPECT_NE(
      sent.String().find(
          R"(<query><business><verified_name/></business><status/><picture/><devices version="2"/><lid/></query>)"),
      std::string::npos);
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const types::UserInfo& info = got->at(shop);
  ASSERT_NE(info.VerifiedName, nullptr);
  ASSERT_NE(info.VerifiedName->Details, nullptr);
  EXPECT_EQ(info.VerifiedName->Details->verifiedname(), "Acme Shop");
  EXPECT_EQ(info.VerifiedName->VerifiedLevel, "high");
  EXPECT_EQ(info.VerifiedName->Version, 2);
  EXPECT_EQ(info.Status, "Open 9-5");
  EXPECT_EQ(info.PictureID, "1700000000");
  ASSERT_EQ(info.Devices.size(), 1u);
  EXPECT_EQ(info.LID.String(), "99887766@lid");
  const types::UserInfo& other = got->at(plain);
  // Missing parts give empty fields, not an error.
  EXPECT_EQ(other.VerifiedName, nullptr);
  EXPECT_TRUE(other.LID.IsEmpty());
  EXPECT_TRUE(other.Devices.empty());

  // The mapping went to the real LID store, the business name to the
  // contact store, and the change was announced.
  auto lid = device_->LIDs()->GetLIDForPN(kit::Background(), shop);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(lid->String(), "99887766@lid");
  auto contact = device_->Contacts()->GetContact(kit::Background(), shop);
  ASSERT_TRUE(contact.ok());
  EXPECT_EQ(contact->BusinessName, "Acme Shop");
  std::lock_guard<std::mutex> lk(m);
  // Exactly one event: the second user has no verified name, so no business name is updated for
  // it.
  ASSERT_EQ(seen.size(), 1u);
  auto* bn = events::Get<events::BusinessName>(seen[0]);
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(bn->NewBusinessName, "Acme Shop");
  EXPECT_EQ(bn->JID, shop);
}

// The certificate bytes \xff\xff both have the continuation bit set, so they form a number that
// never ends and decoding must fail. The user stays in the result without a verified name, and the
// failure shows as a single warning.
TEST_F(QueryTest, GetUserInfoWithABrokenCertificateWarnsAndGoesOn) {
  const JID shop = J("5511666666666@s.whatsapp.net");
  auto fut = Start([&] { return cli().GetUserInfo(testsupport::Deadline(), {shop}); });
  Answer([&](const Node& s) {
    return UsyncReply(
        s, Nodes{Node{
               "user",
               {{"jid", shop}},
               Nodes{Node{"business", {}, Nodes{Node{"verified_name", {}, binary::Bytes{binary::Str("\xff\xff")}}}}}}});
  });
  auto got = fut.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at(shop).VerifiedName, nullptr);
  EXPECT_EQ(f_->Count("Failed to parse 5511666666666@s.whatsapp.net's verified name details"), 1u);
}

// Walks updatePushName through a new, a repeated and a changed name, then feeds names from history
// to see that they are stored but not announced.
TEST_F(QueryTest, PushNamesAreStoredUnderBothIdentities) {
  const JID pn = J("5511444444444@s.whatsapp.net");
  const JID lid = J("4444@lid");
  // Stored first, because the calls below pass an empty other identity and rely on this mapping to
  // find it. ASSERT_FALSE fits, since an error converts to true.
  ASSERT_FALSE(device_->LIDs()->PutLIDMapping(kit::Background(), lid, pn));
  std::vector<events::PushName> seen;
  cli().AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::PushName>(e)) seen.push_back(*p);
  });
  auto ctx = kit::Background();
  // The JID has device 5, yet the event and the contact must name the user without it.
  testsupport::ClientTestPeer(cli()).users().updatePushName(ctx, J("5511444444444:5@s.whatsapp.net"), JID(), nullptr,
                                                            "Ana");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].JID, pn);
  EXPECT_EQ(seen[0].JIDAlt, lid);
  EXPECT_EQ(seen[0].OldPushName, "");
  EXPECT_EQ(seen[0].NewPushName, "Ana");
  EXPECT_EQ(device_->Contacts()->GetContact(ctx, pn)->PushName, "Ana");
  // Written through the looked-up identity; the caller never named this LID.
  EXPECT_EQ(device_->Contacts()->GetContact(ctx, lid)->PushName, "Ana");

  // The same name again: nothing happens.
  testsupport::ClientTestPeer(cli()).users().updatePushName(ctx, pn, JID(), nullptr, "Ana");
  EXPECT_EQ(seen.size(), 1u);
  testsupport::ClientTestPeer(cli()).users().updatePushName(ctx, pn, JID(), nullptr, "Ana B");
  ASSERT_EQ(seen.size(), 2u);
  // The old name comes from the contact store, so it shows that the first call's value was really
  // kept.
  EXPECT_EQ(seen[1].OldPushName, "Ana");

  // History: "-" skipped, bad IDs warned, changes stored without events.
  auto entry = [](const std::string& id, const std::string& name) {
    auto p = std::make_shared<WAWebProtobufsHistorySync::Pushname>();
    p->set_id(id);
    p->set_pushname(name);
    return std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>(p);
  };
  // One entry for each outcome: a placeholder name, an ID that does not parse, and a good entry
  // placed last to show that the first two did not stop the loop.
  testsupport::ClientTestPeer(cli()).users().handleHistoricalPushNames(
      ctx, {entry("5511333333333@s.whatsapp.net", "-"), entry("a:b:c@x", "Zed"),
            entry("5511222222222@s.whatsapp.net", "Carla")});
  // Still the two events from before, although the last entry did change a contact.
  EXPECT_EQ(seen.size(), 2u);
  // The skipped contact reads back with an empty name, so the "-" was not stored.
  EXPECT_EQ(device_->Contacts()->GetContact(ctx, J("5511333333333@s.whatsapp.net"))->PushName, "");
  EXPECT_EQ(device_->Contacts()->GetContact(ctx, J("5511222222222@s.whatsapp.net"))->PushName, "Carla");
  EXPECT_EQ(f_->Count("Failed to parse user ID 'a:b:c@x' in push name history sync"), 1u);
  // This line is logged only when the store reports a change.
  EXPECT_EQ(f_->Count("Got push name Carla for 5511222222222@s.whatsapp.net in history sync"), 1u);
}

}  // namespace
}  // namespace chatlane
