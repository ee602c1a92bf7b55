// The queries end to end: a logged-in client against the fake chat service
// over a real loopback websocket with the Noise transport, on a FakeClock,
// with the device in a real session.db. The service sees the exact query
// stanzas (user sync, groups, privacy, status privacy, presence, chat
// state) and answers them with realistic and with malformed replies; group
// notifications (through the client's own notification handler), chat
// states and presences it sends become events; names and LID mappings
// learnt on the way land in the SQLite file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "chatlane/client/client.h"
#include "chatlane/queries/group.h"
#include "chatlane/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/queries/user.h"
#include "chatlane/testsupport/jid.h"
#include "kit/format.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using binary::Value;
using queries::deviceCache;
using queries::participantListHashV2;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::LogCapture;
using testsupport::Script;
using types::JID;

using testsupport::J;

// The paired device's own two identities, by phone number and by LID, both with device number 7.
const JID kOwnJID = J("5511987654321:7@s.whatsapp.net");
const JID kOwnLID = J("184628364829374:7@lid");

// The stanza's text with the per-request values replaced: the iq's "id" by
// "ID" and the usync "sid" by "SID".
std::string Shape(Node n) {
  // The node is taken by value, so the caller keeps the real ids. Replacing only an id that is
  // present keeps a stanza without one distinguishable: it would show no "ID" and fail the
  // comparison.
  if (n.Attrs.Find("id") != nullptr) n.Attrs.Set("id", Value("ID"));
  // The "sid" sits on the usync element directly below the iq, so one level of children is enough.
  // Content that is not a list of nodes gives null here and is left alone.
  if (auto* children = n.Content.MutableChildren()) {
    for (Node& c : *children) {
      if (c.Tag == "usync" && c.Attrs.Find("sid") != nullptr) c.Attrs.Set("sid", Value("SID"));
    }
  }
  return n.String();
}

// Reads an attribute as text. One that is absent and one that holds another kind of value, such as
// a JID, both give the empty string.
std::string Text(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  return v != nullptr && v->Text() != nullptr ? std::string(v->Text()->view()) : std::string();
}

// Separates the JIDs with one space and keeps their order, so an expected string built on it also
// checks the order. An empty list gives the empty string.
std::string Join(const std::vector<JID>& jids) {
  std::string out;
  for (const JID& j : jids) out += (out.empty() ? "" : " ") + j.String();
  return out;
}

// Wraps the devices in the two levels of a usync answer, "devices" and then "device-list".
Node DeviceList(std::vector<Node> devices) {
  return Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes(devices.begin(), devices.end())}}};
}
// The "is_hosted" attribute is added only for a hosted device, and left out otherwise instead of
// being sent as "false".
Node Dev(const std::string& id, bool hosted = false) {
  Node n{"device", {{"id", id}}, {}};
  if (hosted) n.Attrs.Set("is_hosted", Value("true"));
  return n;
}
// Returns the content of the iq, not the iq itself; the reply helpers put it into a result that
// belongs to the query.
Value UsyncList(Nodes users) { return Nodes{Node{"usync", {}, Nodes{Node{"list", {}, std::move(users)}}}}; }

// The jid is set last and as a JID value, not as text, so it wins over a "jid" in `extra`.
Node Participant(const std::string& jid, binary::AttrMap extra = {}) {
  Node n{"participant", std::move(extra), {}};
  n.Attrs.Set("jid", Value(J(jid)));
  return n;
}
Node Group(const std::string& id, Nodes children) {
  return Node{"group",
              {{"id", id},
               {"subject", "Equipe"},
               {"s_t", "1700000000"},
               {"creation", "1690000000"},
               {"addressing_mode", "lid"},
               {"creator", J("5511999999999@s.whatsapp.net")}},
              std::move(children)};
}
// Three kinds of member: a super admin known by phone number with a LID beside it, an admin known
// by LID with a phone number beside it, and a plain member with a LID and a masked number. The
// tests look later for what these extras left in the store, and compare members in this order.
Nodes Members() {
  return Nodes{Participant("5511999999999@s.whatsapp.net", {{"type", "superadmin"}, {"lid", J("999@lid")}}),
               Participant("111@lid", {{"type", "admin"}, {"phone_number", J("5511888888888@s.whatsapp.net")}}),
               Participant("222@lid", {{"display_name", "+55 11 ****-7777"}})};
}

// Gives each test a connected client and the service's end of its connection. SetUp saves a paired
// device in a database file, starts the fake service, points the client at it and returns once
// Connected has arrived. Tests then talk through `cli_` on one side and `conn_` on the other, and
// read results from `events_`, `log_` and `device_`.
class QueriesServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sqlstore::Container::New(deadline_, DBPath(), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
    // The name "Me" is the push name that the presence test expects in the client's outgoing
    // presence.
    auto stored = testsupport::SavePairedDevice(deadline_, *container_, kOwnJID, kOwnLID, "Me");
    ASSERT_TRUE(stored.ok() && *stored);
    device_ = *stored;

    FakeChatOptions opts;
    // Client and service share one fake clock, so both see the same time.
    opts.clock = clock_;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);

    cli_ = NewClient(device_, log_, ClientOptions{clock_, nullptr, nullptr});
    // The address and the root key of the fake service must be in place before Connect, which
    // dials the address and checks the service's certificate in the handshake.
    cli_->Service.ChatURL = fake_->URL();
    cli_->Service.ServerCertRootKey = fake_->RootKey();
    cli_->Service.ChatRootCAsPEM = "";
    // Added before Connect so that the Connected event waited for below cannot be missed. The
    // lambda holds its own reference to the log, which therefore lives as long as the client keeps
    // the handler.
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    ASSERT_FALSE(cli_->Connect());
    // The service's end of the connection just made; the tests read queries from it and send
    // stanzas through it.
    auto conn = fake_->NextConn(deadline_);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = *conn;
    ASSERT_TRUE(events_->Wait<events::Connected>(deadline_));
  }

  void TearDown() override {
    // The captured log is printed only for a failed test, where it shows what the client did.
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    // The order runs from the user to what it uses: the client stops before the service goes away,
    // and the database is closed last. The null checks matter when an assertion in SetUp stopped
    // it halfway, because TearDown still runs then.
    if (cli_) cli_->Disconnect();
    cli_.reset();
    conn_.reset();
    fake_.reset();
    device_.reset();
    if (container_) (void)container_->Close();
  }

  std::string DBPath() const { return dir_.File("session.db"); }

  size_t LogCount(const std::string& part) { return log_->Count(part); }
  // WaitFor returns an error that is empty on success, so the negation makes this true when the
  // line appeared in time.
  bool WaitLog(const std::string& part) { return !log_->WaitFor(deadline_, part); }
  // Counts over the whole connection, from its first stanza on, so a test that compares the number
  // must account for every query of that namespace.
  size_t Received(const std::string& xmlns) {
    size_t n = 0;
    // The comparison counts as 1 or 0.
    for (const Node& node : conn_->Received()) n += testsupport::IQNamespace(node) == xmlns;
    return n;
  }

  // Made once with the fixture, so SetUp and the test body draw on the same 60 seconds. It limits
  // real waiting and does not follow the fake clock.
  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  // Declared before the container, so it is destroyed after it and the directory outlasts the open
  // database.
  kit::testing::TempDir dir_{"chatlane-queries-service"};
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Client> cli_;
  std::shared_ptr<FakeChatConn> conn_;
};

// Each row runs one query from an application thread; the service takes
// the query of its namespace, the row checks the stanza as the service
// decoded it (when given) and answers it. The outcome is summed up in one
// line: the parsed answer, or "error: " and the error's text.
TEST_F(QueriesServiceTest, QueriesAsTheServiceSeesThemAndTheirAnswers) {
  Client& cli = *cli_;
  // Alice is addressed by phone number and Bob by LID, so the device rows cover both kinds of
  // address in one query.
  const JID alice = J("5511999999999@s.whatsapp.net");
  const JID bob = J("999@lid");
  const JID shop = J("5511666666666@s.whatsapp.net");
  const JID group = J("120363000000000002@g.us");
  const kit::Context& ctx = deadline_;
  // A stored trusted-contact token of the shop travels with the profile
  // query.
  ASSERT_FALSE(
      device_->PrivacyTokens()->PutPrivacyTokens(ctx, {store::PrivacyToken{shop, "tok", clock_->Now(), kit::Time()}}));

  auto devices = [&]() -> std::string {
    auto got = cli.GetUserDevices(ctx, {alice, bob});
    return got.ok() ? Join(*got) : "error: " + got.error().text();
  };
  // Carol is never cached: no answer names her by a JID, and a failed one
  // leaves the cache alone (checked after the table).
  const JID carol = J("5511444444444@s.whatsapp.net");
  auto carols_devices = [&]() -> std::string {
    auto got = cli.GetUserDevices(ctx, {carol});
    return got.ok() ? Join(*got) : "error: " + got.error().text();
  };
  // Sums up one profile. Certificate and details are both pointers that may be null, so each is
  // tested before use, and an absent part prints as nothing: an answer with no more than a badly
  // typed LID gives "verified= level= status= picture= devices= lid=".
  auto user_info = [&]() -> std::string {
    auto got = cli.GetUserInfo(ctx, {shop});
    if (!got.ok()) return "error: " + got.error().text();
    std::string out;
    for (const auto& [jid, info] : *got) {
      out += jid.String() + " verified=" +
             (info.VerifiedName && info.VerifiedName->Details ? info.VerifiedName->Details->verifiedname() : "") +
             " level=" + (info.VerifiedName ? info.VerifiedName->VerifiedLevel : "") + " status=" + info.Status +
             " picture=" + info.PictureID + " devices=" + Join(info.Devices) + " lid=" + info.LID.String();
    }
    return out;
  };
  // Marks a super admin with "*" and an admin with "+". The super admin flag is tested first, so a
  // member with both flags shows "*".
  auto joined = [&]() -> std::string {
    auto got = cli.GetJoinedGroups(ctx);
    if (!got.ok()) return "error: " + got.error().text();
    std::string out;
    for (const types::GroupInfo& g : *got) {
      out += g.JID.String() + " " + g.Name + " [";
      for (const auto& p : g.Participants) {
        out += p.JID.String() + (p.IsSuperAdmin ? "*" : p.IsAdmin ? "+" : "") + ";";
      }
      out += "]";
    }
    return out;
  };
  // Calls the group component directly and prints only the number of members. The group asked for
  // is fixed, which lets a row answer with another group and expect a refusal.
  auto group_info = [&]() -> std::string {
    auto got = testsupport::ClientTestPeer(cli).groups().getGroupInfo(ctx, group);
    if (!got.ok()) return "error: " + got.error().text();
    return got->JID.String() + " " + got->Name + " announce=" + (got->IsAnnounce ? "1" : "0") + " topic=" + got->Topic +
           " members=" + std::to_string(got->Participants.size());
  };
  auto privacy = [&]() -> std::string {
    // Ignoring the cache makes every privacy row send its query, even after an earlier row has
    // filled the cache.
    auto got = cli.TryFetchPrivacySettings(ctx, true);
    if (!got.ok()) return "error: " + got.error().text();
    const types::PrivacySettings& s = **got;
    return "groupadd=" + s.GroupAdd.str() + " last=" + s.LastSeen.str() + " readreceipts=" + s.ReadReceipts.str() +
           " online=" + s.Online.str();
  };
  // Prints the lists one after another without a separator, so their order shows. The service's
  // answer puts the blacklist first and the default whitelist second, yet the expected text starts
  // with "whitelist(default)": the default list is moved to the front.
  auto statusPrivacy = [&]() -> std::string {
    auto got = cli.GetStatusPrivacy(ctx);
    if (!got.ok()) return "error: " + got.error().text();
    std::string out;
    for (const auto& p : *got) {
      out += p.Type.str() + (p.IsDefault ? "(default)" : "") + "[" + Join(p.List) + "]";
    }
    return out;
  };

  // One query and its answer. `xmlns` decides whether the service takes part: when it is empty,
  // the loop neither waits for a query nor calls `reply`, which may then be null.
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string xmlns;   // empty: answered without a query
    std::string stanza;  // the query's shape; empty: not checked
    std::function<Node(const Node& query)> reply;
    std::string want;
  };
  // The reply is built from the query that was received, so it carries that query's id; a result
  // with another id would not reach the waiting call.
  auto result = [](Value content) {
    return [content](const Node& q) { return testsupport::IQResultNode(q, content); };
  };
  auto error = [](int code, std::string text) {
    return [code, text](const Node& q) { return testsupport::IQErrorNode(q, code, text); };
  };
  // The rows share one client and run in this order, which some depend on: "devices again" needs
  // the entries the first row cached, and the failing privacy row must come after the good one for
  // the cache check at the end. Unknown children are mixed into good answers to show that they are
  // passed over. A 404 for the status privacy is no failure but gives the default,
  // "contacts(default)[]", while a 500 for a usync is reported as an error.
  const std::vector<Case> cases = {
      // ---- users and devices ----
      {"devices", devices, "usync",
       R"(<iq id="ID" to="s.whatsapp.net" type="get" xmlns="usync"><usync context="message" index="0" last="true" )"
       R"(mode="query" sid="SID"><query><devices version="2"/></query><list><user jid="5511999999999@s.whatsapp.net"/>)"
       R"(<user jid="999@lid"/></list></usync></iq>)",
       result(UsyncList(Nodes{Node{"user", {{"jid", alice}}, Nodes{DeviceList({Dev("0"), Dev("3")})}},
                              Node{"user", {{"jid", bob}}, Nodes{DeviceList({Dev("0"), Dev("99", true)})}},
                              Node{"unknown", {}, {}}})),
       "5511999999999@s.whatsapp.net 5511999999999:3@s.whatsapp.net 999@lid 999:99@hosted.lid"},
      {"devices again, from the cache", devices, "", "", nullptr,
       "5511999999999@s.whatsapp.net 5511999999999:3@s.whatsapp.net 999@lid 999:99@hosted.lid"},
      {"profile", user_info, "usync",
       R"(<iq id="ID" to="s.whatsapp.net" type="get" xmlns="usync"><usync context="background" index="0" )"
       R"(last="true" mode="full" sid="SID"><query><business><verified_name/></business><status/><picture/>)"
       R"(<devices version="2"/><lid/></query><list><user jid="5511666666666@s.whatsapp.net"><tctoken>tok</tctoken>)"
       R"(</user></list></usync></iq>)",
       result(UsyncList(Nodes{
           Node{"user",
                {{"jid", shop}},
                Nodes{Node{"business",
                           {},
                           Nodes{Node{"verified_name",
                                      {{"verified_level", "high"}, {"v", "2"}},
                                      binary::Bytes{chatlane::testsupport::VerifiedNameCertificate("Loja Azul")}}}},
                      Node{"status", {}, binary::Bytes{"Aberto 9-18h"}}, Node{"picture", {{"id", "1700000001"}}, {}},
                      DeviceList({Dev("0")}), Node{"lid", {{"val", J("666@lid")}}, {}}}}})),
       "5511666666666@s.whatsapp.net verified=Loja Azul level=high status=Aberto 9-18h picture=1700000001 "
       "devices=5511666666666@s.whatsapp.net lid=666@lid"},
      {"usync without its list", carols_devices, "usync", "", result(Nodes{Node{"usync", {}, {}}}),
       "error: missing <list> element in response to usync query"},
      {"usync with an unknown child instead of usync", carols_devices, "usync", "",
       result(Nodes{Node{"surprise", {}, {}}}), "error: missing <list> element in response to usync query"},
      // A user element without a JID is skipped, not an error: Carol gets
      // no devices and stays uncached, even where her number comes as text
      // with a device of its own.
      {"usync user without jid is skipped", carols_devices, "usync", "",
       result(UsyncList(Nodes{Node{"user", {}, Nodes{DeviceList({Dev("1")})}}})), ""},
      {"usync user jid of the wrong type is skipped", carols_devices, "usync", "",
       result(UsyncList(Nodes{Node{"user", {{"jid", "5511444444444@s.whatsapp.net"}}, Nodes{DeviceList({Dev("3")})}}})),
       ""},
      {"profile with a lid of the wrong type has no lid", user_info, "usync", "",
       result(UsyncList(Nodes{Node{"user", {{"jid", shop}}, Nodes{Node{"lid", {{"val", "666"}}, {}}}}})),
       "5511666666666@s.whatsapp.net verified= level= status= picture= devices= lid="},
      {"usync refused", carols_devices, "usync", "", error(500, "internal-server-error"),
       "error: failed to send usync query: info query returned status 500: internal-server-error"},

      // ---- groups ----
      {"joined groups", joined, "w:g2",
       R"(<iq id="ID" to="g.us" type="get" xmlns="w:g2"><participating><participants/><description/>)"
       R"(</participating></iq>)",
       result(Nodes{Node{"groups", {}, Nodes{Group("120363000000000001", Members()), Node{"unknown", {}, {}}}}}),
       "120363000000000001@g.us Equipe [5511999999999@s.whatsapp.net*;111@lid+;222@lid;]"},
      {"joined groups without groups", joined, "w:g2", "", result(Nodes{Node{"unknown", {}, {}}}),
       "error: missing <groups> element in response to group list query"},
      {"group info", group_info, "w:g2",
       R"(<iq id="ID" to="120363000000000002@g.us" type="get" xmlns="w:g2"><query request="interactive"/></iq>)",
       result(Nodes{Group("120363000000000002", Nodes{Participant("5511999999999@s.whatsapp.net", {{"type", "admin"}}),
                                                      Node{"announcement", {}, {}},
                                                      Node{"description",
                                                           {{"id", "d1"}, {"t", "1700000002"}},
                                                           Nodes{Node{"body", {}, binary::Bytes{"Regras do grupo"}}}},
                                                      Node{"unknown", {}, {}}})}),
       "120363000000000002@g.us Equipe announce=1 topic=Regras do grupo members=1"},
      {"group info about another group", group_info, "w:g2", "", result(Nodes{Group("120363000000000009", {})}),
       "error: group info response is about 120363000000000009@g.us instead of the requested "
       "120363000000000002@g.us"},
      {"group info without the group", group_info, "w:g2", "", result(Nodes{Node{"unknown", {}, {}}}),
       "error: missing <group> element in response to group info query"},
      {"group without id", group_info, "w:g2", "", result(Nodes{Node{"group", {{"subject", "x"}}, {}}}),
       "error: [didn't find required attribute 'id']"},
      {"group with a size of the wrong form", group_info, "w:g2", "",
       result(Nodes{Node{"group", {{"id", "120363000000000002"}, {"size", "many"}}, {}}}),
       "error: [failed to parse int in attribute 'size': parsing \"many\": invalid syntax]"},

      // ---- privacy settings ----
      // A category without a value sets the empty setting.
      {"privacy category without value", privacy, "privacy", "",
       result(Nodes{Node{"privacy", {}, Nodes{Node{"category", {{"name", "last"}}, {}}}}}),
       "groupadd= last= readreceipts= online="},
      {"privacy settings", privacy, "privacy",
       R"(<iq id="ID" to="s.whatsapp.net" type="get" xmlns="privacy"><privacy/></iq>)",
       result(Nodes{Node{"privacy",
                         {},
                         Nodes{Node{"category", {{"name", "groupadd"}, {"value", "contacts"}}, {}},
                               Node{"category", {{"name", "last"}, {"value", "none"}}, {}},
                               Node{"category", {{"name", "readreceipts"}, {"value", "all"}}, {}},
                               Node{"category", {{"name", "online"}, {"value", "match_last_seen"}}, {}},
                               Node{"category", {{"name", "future"}, {"value", "x"}}, {}}}}}),
       "groupadd=contacts last=none readreceipts=all online=match_last_seen"},
      {"privacy without privacy", privacy, "privacy", "", result(Nodes{Node{"unknown", {}, {}}}),
       "error: missing <privacy> element in response to privacy settings query"},

      // ---- status privacy ----
      {"status privacy", statusPrivacy, "status",
       R"(<iq id="ID" to="s.whatsapp.net" type="get" xmlns="status"><privacy/></iq>)",
       result(Nodes{Node{"privacy",
                         {},
                         Nodes{Node{"list", {{"type", "blacklist"}}, Nodes{Node{"user", {{"jid", alice}}, {}}}},
                               Node{"list",
                                    {{"type", "whitelist"}, {"default", "true"}},
                                    Nodes{Node{"user", {{"jid", bob}}, {}}, Node{"unknown", {}, {}}}}}}}),
       "whitelist(default)[999@lid]blacklist[5511999999999@s.whatsapp.net]"},
      {"status privacy list without type", statusPrivacy, "status", "",
       result(Nodes{Node{"privacy", {}, Nodes{Node{"list", {{"default", "true"}}, {}}}}}),
       "error: [didn't find required attribute 'type']"},
      {"status privacy not found", statusPrivacy, "status", "", error(404, "item-not-found"), "contacts(default)[]"},
  };

  // How many queries the rows expected per namespace; the table ends with usync 8, w:g2 7, privacy
  // 3 and status 3.
  std::map<std::string, size_t> asked;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The call blocks until its answer arrives, and that answer is sent further down by this
    // thread. The async policy guarantees a thread of its own; a deferred call would not start
    // before get(), and the wait for its query would run out.
    auto fut = std::async(std::launch::async, tc.run);
    if (!tc.xmlns.empty()) {
      auto query = conn_->WaitForIQ(deadline_, tc.xmlns);
      ASSERT_TRUE(query.ok()) << query.error().text();
      asked[tc.xmlns]++;
      if (!tc.stanza.empty()) {
        // Compared as text with the changing ids replaced, so attributes, children and their order
        // must all match.
        EXPECT_EQ(Shape(*query), tc.stanza);
      }
      ASSERT_FALSE(conn_->SendNode(deadline_, tc.reply(*query)));
    }
    // Bounds the wait, because get() on its own would wait without limit for a call that never
    // finishes.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(fut.get(), tc.want);
  }
  // Nothing was asked beyond the rows' queries: the cache hit sent nothing.
  for (const auto& [xmlns, n] : asked) EXPECT_EQ(Received(xmlns), n) << xmlns;

  // The usync "sid" is a request id of the client, like the iq's own.
  for (const Node& n : conn_->Received()) {
    if (testsupport::IQNamespace(n) != "usync") continue;
    const std::string id = Text(n, "id"), sid = Text(n.GetChildByTag("usync"), "sid");
    // Compares what stands before the last "-": for an id such as "1.2-5" that is "1.2", the part
    // both ids of one client share. The next line requires the full ids to differ, so the "sid"
    // has to be drawn as an id of its own and not copied from the iq.
    EXPECT_EQ(id.substr(0, id.rfind('-')), sid.substr(0, sid.rfind('-')));
    EXPECT_NE(id, sid);
  }

  // What the answers left behind: cache entries, the real store, events.
  EXPECT_EQ(testsupport::ClientTestPeer(cli).deviceCache().Get(carol), nullptr);
  auto entry = testsupport::ClientTestPeer(cli).deviceCache().Get(bob);
  ASSERT_NE(entry, nullptr);
  // The stored hash must be the one computed from the stored devices, so entry and hash cannot
  // have drifted apart.
  EXPECT_EQ(entry->dhash, participantListHashV2(entry->devices));
  auto lid = device_->LIDs()->GetLIDForPN(ctx, shop);
  ASSERT_TRUE(lid.ok());
  // Learnt from the lid child of the first profile answer. The later profile answer, whose LID was
  // plain text, must not have changed it.
  EXPECT_EQ(lid->String(), "666@lid");
  auto lid_of_member = device_->LIDs()->GetLIDForPN(ctx, J("5511888888888@s.whatsapp.net"));
  ASSERT_TRUE(lid_of_member.ok());
  // Learnt from the group list, where this admin is named by LID with the phone number as an extra
  // attribute.
  EXPECT_EQ(lid_of_member->String(), "111@lid");
  auto contact = device_->Contacts()->GetContact(ctx, J("222@lid"));
  ASSERT_TRUE(contact.ok());
  // The masked number came as the member's "display_name" and is kept with the contact of the LID.
  EXPECT_EQ(contact->RedactedPhone, "+55 11 ****-7777");
  const auto* business = events_->Wait<events::BusinessName>(deadline_);
  // Wait gives null when the deadline passes, so this must hold before the fields are read.
  ASSERT_NE(business, nullptr);
  EXPECT_EQ(business->JID, shop);
  EXPECT_EQ(business->NewBusinessName, "Loja Azul");
  auto shop_contact = device_->Contacts()->GetContact(ctx, J("666@lid"));
  ASSERT_TRUE(shop_contact.ok());
  // The profile was asked for by phone number, but its business name is found under the LID as
  // well.
  EXPECT_EQ(shop_contact->BusinessName, "Loja Azul");
  // The group answered for another group was not cached under either.
  auto cached_group = testsupport::ClientTestPeer(cli).groups().getCachedGroupData(ctx, J("120363000000000001@g.us"));
  ASSERT_TRUE(cached_group.ok());
  // The super admin counts as an admin here, and the plain member 222@lid is left out.
  EXPECT_EQ(Join((*cached_group)->Admins), "5511999999999@s.whatsapp.net 111@lid");
  // The failed privacy answers left the good record in the cache.
  auto cached_privacy = cli.TryFetchPrivacySettings(ctx, false);
  ASSERT_TRUE(cached_privacy.ok());
  EXPECT_EQ((*cached_privacy)->LastSeen.str(), "none");
}

// The own presence and chat state as the service receives them, and the
// service's presences and chat states as the application receives them.
TEST_F(QueriesServiceTest, PresenceAndChatStateBothWays) {
  ASSERT_FALSE(cli_->SendPresence(deadline_, "available"));
  auto presence = conn_->WaitForNode(deadline_, [](const Node& n) { return n.Tag == "presence"; });
  ASSERT_TRUE(presence.ok());
  // The name is the push name stored with the device in SetUp; the caller gave only the type.
  EXPECT_EQ(presence->String(), R"(<presence name="Me" type="available"/>)");
  // Going available also sends an "ib" stanza with a unified_session child. The second part of the
  // pair tells whether that child was found.
  auto ib = conn_->WaitForNode(
      deadline_, [](const Node& n) { return n.Tag == "ib" && n.GetOptionalChildByTag("unified_session").second; });
  ASSERT_TRUE(ib.ok());
  // Having announced itself as available, the client now reports that it sends active receipts.
  EXPECT_EQ(testsupport::ClientTestPeer(*cli_).presence().SendActiveReceipts(), true);
  ASSERT_FALSE(cli_->SendChatPresence(deadline_, J("120363000000000001@g.us"), "composing", ""));
  auto state = conn_->WaitForNode(deadline_, [](const Node& n) { return n.Tag == "chatstate"; });
  ASSERT_TRUE(state.ok());
  // With no media given, the state element carries no attributes.
  EXPECT_EQ(state->String(), R"(<chatstate to="120363000000000001@g.us"><composing/></chatstate>)");

  // Incoming: each stanza either becomes its event or a warning. The
  // service sends them in order, and each row waits for its outcome before
  // the next, so a missing event shows as the next row's count.
  const JID group = J("120363000000000001@g.us");
  // A row fills in either `event` or `warning`, and the loop uses that to choose what to wait for.
  struct Case {
    std::string name;
    Node stanza;
    std::string event;  // Describe of the event, empty when none
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"composing in a group",
       Node{"chatstate",
            {{"from", group}, {"participant", J("999:2@lid")}, {"participant_pn", J("5511999999999@s.whatsapp.net")}},
            Nodes{Node{"composing", {}, {}}}},
       "chatstate composing in 120363000000000001@g.us by 999:2@lid alt 5511999999999:2@s.whatsapp.net", ""},
      {"paused one to one",
       Node{"chatstate", {{"from", J("5511999999999:3@s.whatsapp.net")}}, Nodes{Node{"paused", {}, {}}}},
       "chatstate paused in 5511999999999@s.whatsapp.net by 5511999999999:3@s.whatsapp.net alt ", ""},
      {"chat state without a child", Node{"chatstate", {{"from", group}, {"participant", J("999@lid")}}, {}}, "",
       "Failed to parse chat state update: unexpected number of children in element (0)"},
      {"group chat state without participant", Node{"chatstate", {{"from", group}}, Nodes{Node{"composing", {}, {}}}},
       "", "Failed to parse chat state update: [didn't find required JID attribute 'participant']"},
      {"presence", Node{"presence", {{"from", J("5511999999999@s.whatsapp.net")}, {"last", "1700000000"}}, {}},
       "presence 5511999999999@s.whatsapp.net available last=1700000000", ""},
      {"presence with a bad last seen",
       Node{"presence", {{"from", J("5511999999999@s.whatsapp.net")}, {"last", "soon"}}, {}}, "",
       "Error parsing presence event"},
  };
  // Shared with the handler, which the client keeps until the fixture ends.
  struct Seen {
    // The handler may run on one of the client's own tasks while the test reads, so both sides
    // take this lock before they touch `lines`.
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto shared = std::make_shared<Seen>();
  // Short names for the test body; the lambda below uses its own reference to the shared record.
  std::vector<std::string>& seen = shared->lines;
  std::mutex& seen_mu = shared->mu;
  // Captures the shared pointer by value, so the record stays valid for events that arrive after
  // the test body has returned.
  cli_->AddEventHandler([shared](const events::Event& e) {
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      std::vector<std::string>& seen = shared->lines;
      if (const auto* c = events::Get<events::ChatPresence>(e)) {
        seen.push_back("chatstate " + c->State.str() + " in " + c->Chat.String() + " by " + c->Sender.String() +
                       " alt " + c->SenderAlt.String());
      } else if (const auto* p = events::Get<events::Presence>(e)) {
        // A time that is not set prints as "0", otherwise as seconds since 1970, so the row's
        // last=1700000000 is the number the service sent.
        seen.push_back("presence " + p->From.String() + (p->Unavailable ? " unavailable" : " available") +
                       " last=" + (p->LastSeen.IsZero() ? "0" : std::to_string(p->LastSeen.Unix())));
      }
    }
    // Wakes WaitUntil to test its condition again. It comes after the inner block has released the
    // lock, which that condition also takes, and it runs for events of other kinds too, which
    // leave the count as it was.
    testsupport::NoteChange();
  });
  size_t want_events = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(conn_->SendNode(deadline_, tc.stanza));
    if (!tc.warning.empty()) {
      // The log line is the only outcome to wait for here, and the expected number of events stays
      // the same.
      ASSERT_TRUE(WaitLog(tc.warning));
      continue;
    }
    want_events++;
    // Waits for at least the expected number, so that a surplus event ends the wait too and is
    // then caught by the exact comparison below.
    ASSERT_TRUE(testsupport::WaitUntil(deadline_, [&] {
      std::lock_guard<std::mutex> lk(seen_mu);
      return seen.size() >= want_events;
    }));
    // The lock taken inside the condition ended with it, so it is taken again for the reads.
    std::lock_guard<std::mutex> lk(seen_mu);
    ASSERT_EQ(seen.size(), want_events);
    EXPECT_EQ(seen.back(), tc.event);
  }
}

// Group notifications from the service become JoinedGroup and GroupInfo
// events and keep the group cache current; a malformed one becomes a log
// line and changes nothing.
TEST_F(QueriesServiceTest, GroupNotificationsBecomeEvents) {
  const JID group = J("120363000000000005@g.us");
  // Builds a group notification about the fixed group, sent by a fixed participant who becomes the
  // event's sender. The fixed attributes overwrite those in `extra`, but the time "t" is filled in
  // only when it is absent.
  auto notification = [&](std::string id, Nodes children, binary::AttrMap extra = {}) {
    Node n{"notification", std::move(extra), std::move(children)};
    n.Attrs.Set("id", Value(id));
    n.Attrs.Set("type", Value("w:gp2"));
    n.Attrs.Set("from", Value(group));
    n.Attrs.Set("participant", Value(J("5511999999999@s.whatsapp.net")));
    if (n.Attrs.Find("t") == nullptr) n.Attrs.Set("t", Value("1700000100"));
    return n;
  };
  // Created: the full group, cached.
  ASSERT_FALSE(
      conn_->SendNode(deadline_, notification("n1", Nodes{Node{"create",
                                                               {{"reason", "invite"}, {"type", "new"}, {"key", "k1"}},
                                                               Nodes{Group("120363000000000005", Members())}}})));
  // The client handles the stanza on its own tasks, so the event is waited for. It also means that
  // the rows below start from a known group with three members.
  const auto* created = events_->Wait<events::JoinedGroup>(deadline_);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->JID, group);
  EXPECT_EQ(created->Reason, "invite");
  EXPECT_EQ(created->CreateKey, "k1");
  EXPECT_EQ(created->Participants.size(), 3u);

  // One change to the group. `members` and `admins` are the cached lists after it, in their order,
  // and a row without `check` must leave them as the row before did.
  struct Case {
    std::string name;
    Node stanza;
    std::function<void(const events::GroupInfo&)> check;  // null: no event, a log line
    std::string members, admins;                          // the cache afterwards
  };
  // The rows build on each other. The cache starts with 5511999999999, 111, 222 as members and the
  // first two as admins. An added member goes to the end, and so does a promoted one in the list
  // of admins. Removing 111 from 5511999999999, 111, 222, 333, 444 gives 5511999999999, 444, 222,
  // 333: the last member takes the free place instead of the others moving up. The admins
  // 5511999999999, 111, 222 become 5511999999999, 222.
  const std::vector<Case> cases = {
      {"add and promote",
       notification("n2",
                    Nodes{Node{"add",
                               {{"reason", "invite_link"}, {"v_id", "2"}, {"prev_v_id", "1"}},
                               Nodes{Participant("333@lid", {{"phone_number", J("5511333333333@s.whatsapp.net")}})}},
                          Node{"promote", {{"v_id", "3"}, {"prev_v_id", "2"}}, Nodes{Participant("222@lid")}}}),
       [](const events::GroupInfo& e) {
         EXPECT_EQ(Join(e.Join), "333@lid");
         EXPECT_EQ(Join(e.Promote), "222@lid");
         EXPECT_EQ(e.JoinReason, "invite_link");
         // Both children of this notification carry version ids, the add 1 to 2 and the promote 2
         // to 3; the event reports those of the later child.
         EXPECT_EQ(e.PrevParticipantVersionID, "2");
         EXPECT_EQ(e.ParticipantVersionID, "3");
         ASSERT_TRUE(e.Sender.has_value());
         EXPECT_EQ(e.Sender->String(), "5511999999999@s.whatsapp.net");
       },
       "5511999999999@s.whatsapp.net 111@lid 222@lid 333@lid", "5511999999999@s.whatsapp.net 111@lid 222@lid"},
      {"add with a phone number",
       notification("n2b", Nodes{Node{"add", {}, Nodes{Participant("444@lid", {{"phone_number", J("5511333333333@s.whatsapp.net")}})}}}),
       [](const events::GroupInfo& e) { EXPECT_EQ(Join(e.Join), "444@lid"); },
       "5511999999999@s.whatsapp.net 111@lid 222@lid 333@lid 444@lid", "5511999999999@s.whatsapp.net 111@lid 222@lid"},
      {"subject, announcement and unknown",
       notification("n3", Nodes{Node{"subject", {{"subject", "Novo nome"}, {"s_t", "1700000100"}}, {}},
                                Node{"announcement", {{"v_id", "3"}}, {}}, Node{"mystery", {}, {}}}),
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.Name);
         EXPECT_EQ(e.Name->Name, "Novo nome");
         ASSERT_TRUE(e.Announce);
         EXPECT_TRUE(e.Announce->IsAnnounce);
         // An element the parser does not know is kept as a node in the event and does not spoil
         // the two known changes beside it.
         ASSERT_EQ(e.UnknownChanges.size(), 1u);
         EXPECT_EQ(e.UnknownChanges[0]->Tag, "mystery");
         // Nothing in the notification spoke of locking, so that part of the event stays unset.
         EXPECT_FALSE(e.Locked);
       },
       "5511999999999@s.whatsapp.net 111@lid 222@lid 333@lid 444@lid", "5511999999999@s.whatsapp.net 111@lid 222@lid"},
      {"leave from the middle",
       notification("n4", Nodes{Node{"remove", {}, Nodes{Participant("111@lid")}}}),
       [](const events::GroupInfo& e) { EXPECT_EQ(Join(e.Leave), "111@lid"); },
       "5511999999999@s.whatsapp.net 444@lid 222@lid 333@lid", "5511999999999@s.whatsapp.net 222@lid"},
      {"subject without its time", notification("n5", Nodes{Node{"subject", {{"subject", "x"}}, {}}}), nullptr,
       "5511999999999@s.whatsapp.net 444@lid 222@lid 333@lid", "5511999999999@s.whatsapp.net 222@lid"},
      {"leave without the notification's time",
       [&] {
         Node n = notification("n6", Nodes{Node{"remove", {}, Nodes{Participant("222@lid")}}});
         // Replaces the time filled in by the helper with one that is not a number, which must
         // stop the removal: 222@lid is still a member afterwards.
         n.Attrs.Set("t", Value("yesterday"));
         return n;
       }(),
       nullptr, "5511999999999@s.whatsapp.net 444@lid 222@lid 333@lid", "5511999999999@s.whatsapp.net 222@lid"},
  };
  size_t infos = 0;
  size_t failures = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The entry is held across the change, as a sender would hold it, and its lists are written
    // down so they can be compared at the end of the row.
    auto before = testsupport::ClientTestPeer(*cli_).groups().getCachedGroupData(deadline_, group);
    ASSERT_TRUE(before.ok());
    const std::string taken = Join((*before)->Members) + " / " + Join((*before)->Admins);
    ASSERT_FALSE(conn_->SendNode(deadline_, tc.stanza));
    if (tc.check) {
      // Asks for the event by its number, counting from 1; without it the first event, still in
      // the log, would satisfy the wait in later rows.
      const auto* evt = events_->Wait<events::GroupInfo>(deadline_, ++infos);
      ASSERT_NE(evt, nullptr);
      EXPECT_EQ(evt->JID, group);
      tc.check(*evt);
    } else {
      failures++;
      // The same counting for log lines: the second malformed row has to wait for a second line
      // and not be content with the first.
      ASSERT_FALSE(log_->WaitFor(deadline_, "Failed to parse group notification: ", failures));
    }
    // Read as soon as the event or log line is there, which relies on the cache being changed
    // before the event is dispatched.
    auto after = testsupport::ClientTestPeer(*cli_).groups().getCachedGroupData(deadline_, group);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(Join((*after)->Members), tc.members);
    EXPECT_EQ(Join((*after)->Admins), tc.admins);
    // A change replaces the entry; the one a sender took stays as it was.
    EXPECT_EQ(Join((*before)->Members) + " / " + Join((*before)->Admins), taken);
  }
  EXPECT_EQ(LogCount("Failed to parse group notification: group change subject element doesn't contain required "
                     "attributes: [didn't find required attribute 's_t']"),
            1u);
  EXPECT_EQ(LogCount("Failed to parse group notification: group change doesn't contain required attributes: "
                     "[failed to parse int in attribute 't'"),
            1u);
  // One event for each row with a `check`; the creation counted as JoinedGroup, and the two
  // malformed notifications gave none.
  EXPECT_EQ(events_->Count<events::GroupInfo>(), 4u);
  // The mappings of an add followed by a promote are the promote's (none);
  // an add alone hands its own to the store.
  auto lost = device_->LIDs()->GetPNForLID(deadline_, J("333@lid"));
  ASSERT_TRUE(lost.ok());
  // A LID without a known phone number gives an empty JID and no error.
  EXPECT_TRUE(lost->IsEmpty());
  auto pn = device_->LIDs()->GetPNForLID(deadline_, J("444@lid"));
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(pn->String(), "5511333333333@s.whatsapp.net");
}

// A push name learnt with a phone number whose LID came from the service's
// profile answer is stored under both identities in session.db, which a
// second process opening the file reads back.
TEST_F(QueriesServiceTest, PushNamesLandInTheSQLiteFile) {
  // Alice's JID names her device 4, while the service answers for her without a device, and the
  // names below are expected under the JID without a device too.
  const JID alice = J("5511999999999:4@s.whatsapp.net");
  auto fut = std::async(std::launch::async, [&] { return cli_->GetUserInfo(deadline_, {alice}); });
  auto query = conn_->WaitForIQ(deadline_, "usync");
  ASSERT_TRUE(query.ok());
  ASSERT_FALSE(conn_->SendNode(
      deadline_,
      testsupport::IQResultNode(
          *query, UsyncList(Nodes{
                      Node{"user", {{"jid", alice.ToNonAD()}}, Nodes{Node{"lid", {{"val", J("999@lid")}}, {}}}}}))));
  // The answer has to be processed before any name is handed over, since it brings the mapping to
  // 999@lid that the rows rely on.
  ASSERT_TRUE(fut.get().ok());

  // Stands for the message the name came with. Its own PushName stays "Alice" throughout, so the
  // last row also shows that the new name is taken from the argument.
  auto info = std::make_shared<types::MessageInfo>();
  info->Sender = alice;
  info->PushName = "Alice";
  struct Case {
    std::string name, pushName;
    bool event;
  };
  // The order matters: the second row repeats what the first has stored and must stay silent, and
  // the third changes it again.
  for (const Case& tc : {Case{"new name", "Alice", true}, Case{"same name again", "Alice", false},
                         Case{"changed name", "Alice S.", true}}) {
    SCOPED_TRACE(tc.name);
    size_t before = events_->Count<events::PushName>();
    // The alternative JID is passed empty, so the LID expected in the event has to come from the
    // stored mapping.
    testsupport::ClientTestPeer(*cli_).users().updatePushName(deadline_, alice, JID(), info, tc.pushName);
    // Counted directly after the call and without waiting, because the event is dispatched before
    // updatePushName returns.
    ASSERT_EQ(events_->Count<events::PushName>(), before + (tc.event ? 1 : 0));
    if (!tc.event) continue;
    // The number picks the event of this row, since the one from an earlier row is still in the
    // log.
    const auto* evt = events_->Wait<events::PushName>(deadline_, before + 1);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->JID.String(), "5511999999999@s.whatsapp.net");
    EXPECT_EQ(evt->JIDAlt.String(), "999@lid");
    EXPECT_EQ(evt->NewPushName, tc.pushName);
    // The same pointer, not an equal copy: the event refers to the message that was passed in.
    EXPECT_EQ(evt->Message, info);
  }

  // The file itself, through a second container.
  auto other = sqlstore::Container::New(deadline_, DBPath(), waLog::DiscardLogger());
  // Opened while the client's own container is still open, so the names must have reached the file
  // without waiting for a close.
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto reread = (*other)->GetFirstDevice(deadline_);
  // The call can succeed and still give no device, so the result and the pointer are both checked.
  ASSERT_TRUE(reread.ok() && *reread);
  for (const char* jid : {"5511999999999@s.whatsapp.net", "999@lid"}) {
    auto contact = (*reread)->Contacts()->GetContact(deadline_, J(jid));
    ASSERT_TRUE(contact.ok()) << jid;
    // The last name must have replaced "Alice" under both identities, not only under the one the
    // message came from.
    EXPECT_EQ(contact->PushName, "Alice S.") << jid;
  }
  (void)(*other)->Close();
}

}  // namespace
}  // namespace chatlane
