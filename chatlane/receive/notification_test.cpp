// Notification stanzas through the in-memory connection: the events they
// dispatch, the acks they get, and what they change in the device cache and
// in a real session.db.
#include "chatlane/receive/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/user.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/sessions.h"
#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"
#include "signal/errors.h"
#include "signal/session/test_device.h"

namespace chatlane {
namespace {

using binary::Bytes;
using binary::Node;
using binary::Nodes;
using queries::deviceCache;
using queries::participantListHashV2;
using testsupport::ClientTestPeer;
using testsupport::Deadline;
using testsupport::EventLog;
using testsupport::QueryTest;
using types::JID;

using testsupport::J;

std::string Attr(const Node& n, const std::string& key) { return n.AttrGetter().OptionalString(key); }

class NotificationTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    cli().AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
  }

  // Delivers `n`, returns the ack the client sent for it, then waits until
  // the stanza task handled it (a status notification behind it arrived).
  Node Deliver(const Node& n) {
    sock_->DeliverNode(n);
    Node ack = Sent();
    ++sentinels_;
    sock_->DeliverNode(Node{"notification",
                            {{"id", "sentinel"}, {"type", "status"}, {"from", J("1@s.whatsapp.net")}, {"t", "1"}},
                            Nodes{Node{"set", {}, Bytes{"sentinel"}}}});
    EXPECT_TRUE(events_->Wait<events::UserAbout>(Deadline(), sentinels_ + status_events_));
    EXPECT_EQ(Attr(Sent(), "id"), "sentinel");
    return ack;
  }

  void PutDevices(const JID& user, std::vector<JID> devices, const std::string& dhash) {
    auto entry = std::make_shared<deviceCache>();
    entry->devices = std::move(devices);
    entry->dhash = dhash;
    auto cache = ClientTestPeer(cli()).deviceCache().Lock();
    cache.entries()[user] = std::move(entry);
  }
  std::shared_ptr<const deviceCache> Devices(const JID& user) { return ClientTestPeer(cli()).deviceCache().Get(user); }

  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  size_t sentinels_ = 0;
  size_t status_events_ = 0;  // UserAbout events of the cases themselves
};

Node Notification(const std::string& type, const std::string& from, Nodes children, const std::string& id = "n1") {
  Node n{"notification", {{"id", id}, {"from", J(from)}, {"t", "1700000000"}}, std::move(children)};
  if (!type.empty()) n.Attrs.Set("type", type);
  return n;
}

std::string MexBody(const std::string& data) { return R"({"data":)" + data + "}"; }

TEST_F(NotificationTest, StanzaTable) {
  WAWebProtobufsE2E::Message text;
  text.set_conversation("hi");
  struct Case {
    std::string name;
    Node stanza;
    std::string event;     // the type name of the one event, empty for none
    std::string log_part;  // a log line the case must give, or empty
  };
  const std::vector<Case> cases = {
      {"picture set",
       Notification("picture", "5511999999999@s.whatsapp.net",
                    {Node{"set", {{"jid", J("5511999999999@s.whatsapp.net")}, {"id", "pic1"}}, {}}}),
       "*events.Picture", ""},
      {"picture delete",
       Notification("picture", "5511999999999@s.whatsapp.net",
                    {Node{"delete", {{"jid", J("5511999999999@s.whatsapp.net")}}, {}}}),
       "*events.Picture", ""},
      {"picture unknown tag",
       Notification("picture", "5511999999999@s.whatsapp.net",
                    {Node{"request", {{"jid", J("5511999999999@s.whatsapp.net")}}, {}}}),
       "", ""},
      {"picture without jid", Notification("picture", "5511999999999@s.whatsapp.net", {Node{"add", {{"id", "x"}}, {}}}),
       "", "Ignoring picture change notification with unexpected attributes"},
      {"status with bytes", Notification("status", "5511999999999@s.whatsapp.net", {Node{"set", {}, Bytes{"busy"}}}),
       "*events.UserAbout", ""},
      {"status empty set", Notification("status", "5511999999999@s.whatsapp.net", {Node{"set", {}, {}}}), "",
       "Set status notification has unexpected content"},
      {"status without set", Notification("status", "5511999999999@s.whatsapp.net", {}), "",
       "Status notifcation did not contain child with tag 'set'"},
      {"newsletter without live_updates",
       Notification(
           "newsletter", "120363000000000001@newsletter",
           {Node{"message",
                 {{"server_id", "101"}, {"id", "M1"}, {"type", "text"}, {"t", "1700000000"}},
                 Nodes{Node{"plaintext", {}, Bytes{"\xff\xff\xff"}}, Node{"views_count", {{"count", "7"}}, {}}}},
            Node{"message",
                 {{"server_id", "102"}, {"id", "M2"}, {"type", "text"}, {"t", "1700000000"}},
                 Nodes{Node{"plaintext", {}, Bytes{text.SerializeAsString()}},
                       Node{"reactions",
                            {},
                            Nodes{Node{"reaction", {{"code", "x"}, {"count", "1"}}, {}},
                                  Node{"reaction", {{"code", "x"}, {"count", "3"}}, {}}}}}}}),
       "*events.NewsletterLiveUpdate", "Failed to unmarshal newsletter message"},
      {"mex join and leave",
       Notification("mex", "s.whatsapp.net",
                    {Node{"update",
                          {{"op_name", "NotificationNewsletterJoin"}},
                          Bytes{MexBody(R"({"xwa2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"GUEST"},
                                           "xwa2_notify_newsletter_on_join":{"id":"120363000000000001@newsletter"}})")}}}),
       "*events.NewsletterJoin", ""},
      {"mex node list", Notification("mex", "s.whatsapp.net", {Node{"update", {}, Nodes{Node{"x", {}, {}}}}}), "", ""},
      {"mex bad json", Notification("mex", "s.whatsapp.net", {Node{"update", {}, Bytes{"{"}}}), "",
       "Failed to unmarshal JSON in mex event"},
      {"privacy token non-binary",
       Notification("privacy_token", "5511999999999@s.whatsapp.net",
                    {Node{"tokens", {}, Nodes{Node{"token", {{"type", "trusted_contact"}, {"t", "1"}}, {}}}}}),
       "", "privacy_token notification contained non-binary token"},
      {"no type", Notification("", "5511999999999@s.whatsapp.net", {}), "", ""},
      {"unknown type", Notification("made_up", "5511999999999@s.whatsapp.net", {}), "",
       "Unhandled notification with type made_up"},
      {"companion refresh without children", Notification("companion_reg_refresh", "s.whatsapp.net", {}), "",
       "Unrecognized companion reg refresh notification"},
      {"media retry without content", Notification("mediaretry", "5511999999999@s.whatsapp.net", {}), "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = events_->Names().size();
    size_t logs = tc.log_part.empty() ? 0 : f_->Count(tc.log_part);
    if (tc.event == "*events.UserAbout") status_events_++;
    Node ack = Deliver(tc.stanza);
    EXPECT_EQ(ack.Tag, "ack");
    EXPECT_EQ(Attr(ack, "class"), "notification");
    EXPECT_EQ(Attr(ack, "id"), "n1");
    EXPECT_EQ(ack.AttrGetter().OptionalJIDOrEmpty("to"), tc.stanza.AttrGetter().JID("from"));
    EXPECT_EQ(Attr(ack, "type"), Attr(tc.stanza, "type"));
    std::vector<std::string> names = events_->Names();
    std::vector<std::string> got(names.begin() + static_cast<ptrdiff_t>(before), names.end());
    // The last one is the sentinel's.
    ASSERT_FALSE(got.empty());
    got.pop_back();
    if (tc.event.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], tc.event);
    }
    if (!tc.log_part.empty()) {
      EXPECT_EQ(f_->Count(tc.log_part), logs + 1);
    }
  }

  // The records themselves.
  const auto* set = events_->Wait<events::Picture>(Deadline(), 1);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->PictureID, "pic1");
  EXPECT_FALSE(set->Remove);
  EXPECT_EQ(set->Timestamp.Unix(), 1700000000);
  const auto* del = events_->Wait<events::Picture>(Deadline(), 2);
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->Remove);
  EXPECT_EQ(del->PictureID, "");
  const events::UserAbout* about = nullptr;
  for (size_t n = 1; n <= events_->Count<events::UserAbout>() && about == nullptr; n++) {
    const auto* e = events_->Wait<events::UserAbout>(Deadline(), n);
    if (e != nullptr && e->Status != "sentinel") about = e;
  }
  ASSERT_TRUE(about);
  EXPECT_EQ(about->Status, "busy");
  EXPECT_EQ(about->JID, J("5511999999999@s.whatsapp.net"));
  const auto* live = events_->Wait<events::NewsletterLiveUpdate>(Deadline());
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Messages.size(), 2u);
  EXPECT_EQ(live->Messages[0]->MessageServerID, 101);
  EXPECT_EQ(live->Messages[0]->ViewsCount, 7);
  EXPECT_FALSE(live->Messages[0]->Message);
  ASSERT_TRUE(live->Messages[1]->Message);
  EXPECT_EQ(live->Messages[1]->Message->conversation(), "hi");
  EXPECT_EQ(live->Messages[1]->ReactionCounts.at("x"), 3);
  const auto* join = events_->Wait<events::NewsletterJoin>(Deadline());
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Mex.OpName, "NotificationNewsletterJoin");
  EXPECT_EQ(join->Mex.Timestamp.Unix(), 1700000000);
  EXPECT_EQ(events_->Count<events::NewsletterLeave>(), 0u);
}

TEST_F(NotificationTest, SynchronousAckFollowsHandlingAndWithholdsOnFailure) {
  cli().SynchronousAck = true;
  Node ack = Deliver(Notification("picture", "5511999999999@s.whatsapp.net", {}));
  EXPECT_EQ(Attr(ack, "type"), "picture");
  // A group notification whose event a handler fails gets no ack: the next
  // frame is the ack of the notification behind it.
  cli().AddEventHandlerWithSuccessStatus(
      [](const events::Event& e) { return events::Get<events::GroupInfo>(e) == nullptr; });
  sock_->DeliverNode(Node{"notification",
                          {{"id", "g1"},
                           {"type", "w:gp2"},
                           {"from", J("120363000000000001@g.us")},
                           {"participant", J("5511999999999@s.whatsapp.net")},
                           {"t", "1700000000"}},
                          Nodes{Node{"subject", {{"subject", "New"}, {"s_t", "1700000000"}}, {}}}});
  ASSERT_TRUE(events_->Wait<events::GroupInfo>(Deadline()));
  sock_->DeliverNode(Notification("made_up", "5511999999999@s.whatsapp.net", {}, "after"));
  EXPECT_EQ(Attr(Sent(), "id"), "after");
  EXPECT_EQ(f_->Count("Not sending ack for node"), 1u);
  // The notification's own form of the line.
  EXPECT_EQ(f_->Count("Not sending ack for node (ctx_err: "), 1u);
  EXPECT_EQ(f_->Count(", cancelled: true, node_tag: notification)"), 1u);
}

TEST_F(NotificationTest, DeviceListsKeptOrDroppedByHash) {
  const JID user = J("5511999999999@s.whatsapp.net");
  const JID d0 = J("5511999999999@s.whatsapp.net"), d1 = J("5511999999999:1@s.whatsapp.net"),
            d2 = J("5511999999999:2@s.whatsapp.net");
  auto change = [&](const std::string& tag, const JID& dev, const std::string& hash) {
    return Notification("devices", "5511999999999@s.whatsapp.net",
                        {Node{tag, {{"device_hash", hash}}, Nodes{Node{"device", {{"jid", dev}}, {}}}}});
  };

  // An add whose hash matches keeps the entry, with the old dhash text.
  PutDevices(user, {d0, d1}, "old");
  Deliver(change("add", d2, participantListHashV2({d0, d1, d2})));
  auto kept = Devices(user);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->devices, (std::vector<JID>{d0, d1, d2}));
  EXPECT_EQ(kept->dhash, "old");

  // A remove of a device listed twice removes both.
  PutDevices(user, {d0, d1, d1}, "old");
  Deliver(change("remove", d1, participantListHashV2({d0})));
  ASSERT_TRUE(Devices(user));
  EXPECT_EQ(Devices(user)->devices, (std::vector<JID>{d0}));

  // A mismatch drops the entry; so does an update, at once.
  PutDevices(user, {d0, d1}, "old");
  Deliver(change("add", d2, "2:wronghash"));
  EXPECT_FALSE(Devices(user));
  EXPECT_EQ(f_->Count("New hash doesn't match"), 1u);
  PutDevices(user, {d0, d1}, "old");
  Deliver(change("update", d2, ""));
  EXPECT_FALSE(Devices(user));

  // No cached list: nothing cached, but the "lid" is still stored.
  Node with_lid = change("add", d2, participantListHashV2({d2}));
  with_lid.Attrs.Set("lid", J("777@lid"));
  Deliver(with_lid);
  EXPECT_FALSE(Devices(user));
  auto pn = device_->LIDs()->GetPNForLID(kit::Background(), J("777@lid"));
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(*pn, user);

  // With a cached LID list, the LID entry follows its own hash.
  const JID lid = J("777@lid"), l0 = J("777@lid"), l2 = J("777:2@lid");
  PutDevices(user, {d0}, "pn");
  PutDevices(lid, {l0}, "lid");
  Node both = Notification(
      "devices", "5511999999999@s.whatsapp.net",
      {Node{"add",
            {{"device_hash", participantListHashV2({d0, d2})}, {"device_lid_hash", participantListHashV2({l0, l2})}},
            Nodes{Node{"device", {{"jid", d2}, {"lid", l2}}, {}}}}});
  both.Attrs.Set("lid", lid);
  Deliver(both);
  ASSERT_TRUE(Devices(lid));
  EXPECT_EQ(Devices(lid)->devices, (std::vector<JID>{l0, l2}));
  EXPECT_EQ(Devices(lid)->dhash, "lid");
  EXPECT_EQ(Devices(user)->devices, (std::vector<JID>{d0, d2}));
}

TEST_F(NotificationTest, AccountSyncOwnDevicesPictureAndBlocklist) {
  const JID own = J("5511987654321@s.whatsapp.net"), own_lid = J("184628364829374@lid");
  const JID o0 = own, o7 = J("5511987654321:7@s.whatsapp.net");
  auto devices_node = [&](const std::string& dhash) {
    return Node{
        "devices", {{"dhash", dhash}}, Nodes{Node{"device", {{"jid", o0}}, {}}, Node{"device", {{"jid", o7}}, {}}}};
  };
  auto account_sync = [&](const JID& from, Nodes children) {
    return Node{"notification",
                {{"id", "a1"}, {"type", "account_sync"}, {"from", from}, {"t", "1700000000"}},
                std::move(children)};
  };

  // A matching hash stores both own entries.
  sock_->DeliverNode(account_sync(
      own, {devices_node(participantListHashV2({o0, o7})), Node{"picture", {}, {}}, Node{"mystery", {}, {}},
            Node{"blocklist",
                 {{"dhash", "d2"}, {"action", "modify"}},
                 Nodes{Node{"item", {{"jid", J("5511111111111@s.whatsapp.net")}, {"action", "block"}}, {}},
                       Node{"item", {{"jid", J("5511222222222@s.whatsapp.net")}}, {}}}}}));
  Sent();
  const auto* pic = events_->Wait<events::Picture>(Deadline());
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->JID, own);
  EXPECT_EQ(pic->Timestamp.Unix(), 1700000000);
  const auto* block = events_->Wait<events::Blocklist>(Deadline());
  ASSERT_TRUE(block);
  EXPECT_EQ(block->DHash, "d2");
  ASSERT_EQ(block->Changes.size(), 1u);
  EXPECT_EQ(block->Changes[0].Action, "block");
  EXPECT_EQ(f_->Count("Unexpected data in blocklist event child"), 1u);
  ASSERT_TRUE(f_->WaitCount("Unhandled account sync item mystery", 1));
  ASSERT_TRUE(Devices(own));
  EXPECT_EQ(Devices(own)->devices, (std::vector<JID>{o0, o7}));
  ASSERT_TRUE(Devices(own_lid));
  EXPECT_EQ(Devices(own_lid)->devices, (std::vector<JID>{J("184628364829374@lid"), J("184628364829374:7@lid")}));

  // A foreign sender changes nothing; a mismatch drops both own entries.
  sock_->DeliverNode(account_sync(J("5511999999999@s.whatsapp.net"), {devices_node("2:x")}));
  Sent();
  ASSERT_TRUE(f_->WaitCount("Unexpected own device notification sender", 1));
  EXPECT_TRUE(Devices(own));
  sock_->DeliverNode(account_sync(own_lid, {devices_node("2:x")}));
  Sent();
  ASSERT_TRUE(f_->WaitCount("but expected hash was 2:x", 1));
  EXPECT_FALSE(Devices(own));
  EXPECT_FALSE(Devices(own_lid));
}

TEST_F(NotificationTest, PrivacyTokensStoredUnderTheContactsLID) {
  ASSERT_FALSE(device_->LIDs()->PutLIDMapping(kit::Background(), J("777@lid"), J("5511777777777@s.whatsapp.net")));
  Deliver(Notification(
      "privacy_token", "5511777777777:3@s.whatsapp.net",
      {Node{"tokens",
            {},
            Nodes{Node{"token", {{"type", "trusted_contact"}, {"t", "1700000000"}}, Bytes{"tok"}},
                  Node{"token", {{"type", "other"}, {"t", "1700000000"}}, Bytes{"no"}}, Node{"junk", {}, {}}}}}));
  auto tok = device_->PrivacyTokens()->GetPrivacyToken(kit::Background(), J("777@lid"));
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE(tok->has_value());
  EXPECT_EQ((*tok)->Token, "tok");
  EXPECT_EQ((*tok)->Timestamp.Unix(), 1700000000);
  EXPECT_EQ(f_->Count("unexpected token type other"), 1u);
  EXPECT_EQ(f_->Count("unexpected <junk> tag"), 1u);

  // Without "t": stored with the zero time, never over a newer one.
  Deliver(Notification("privacy_token", "5511666666666@s.whatsapp.net",
                       {Node{"tokens", {}, Nodes{Node{"token", {{"type", "trusted_contact"}}, Bytes{"zero"}}}}}));
  auto zero = device_->PrivacyTokens()->GetPrivacyToken(kit::Background(), J("5511666666666@s.whatsapp.net"));
  ASSERT_TRUE(zero.ok() && zero->has_value());
  EXPECT_TRUE((*zero)->Timestamp.IsZero());
  Deliver(Notification("privacy_token", "5511777777777@s.whatsapp.net",
                       {Node{"tokens", {}, Nodes{Node{"token", {{"type", "trusted_contact"}}, Bytes{"older"}}}}}));
  tok = device_->PrivacyTokens()->GetPrivacyToken(kit::Background(), J("777@lid"));
  ASSERT_TRUE(tok.ok() && tok->has_value());
  EXPECT_EQ((*tok)->Token, "tok");
}

TEST_F(NotificationTest, IdentityChangeClearsSessionsOfEveryDevice) {
  auto sessions = device_->Sessions();
  auto identities = device_->Identities();
  const kit::Context bg = kit::Background();
  for (const std::string addr : {"5511999999999:0", "5511999999999:3", "5511888888888:0", "777_1:0", "777_1:2"}) {
    ASSERT_FALSE(sessions->PutSession(bg, addr, "session-" + addr));
    ASSERT_FALSE(identities->PutIdentity(bg, addr, std::string(32, 'i')));
  }
  auto identity = [](const std::string& from) {
    return Notification("encrypt", from, {Node{"identity", {}, Bytes{std::string(32, 'n')}}});
  };
  sock_->DeliverNode(identity("5511999999999@s.whatsapp.net"));
  Sent();
  const auto* changed = events_->Wait<events::IdentityChange>(Deadline());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->JID, J("5511999999999@s.whatsapp.net"));
  EXPECT_EQ(changed->Timestamp.Unix(), 1700000000);
  EXPECT_FALSE(changed->Implicit);
  struct Want {
    std::string addr;
    bool kept;
  };
  auto check = [&](const std::vector<Want>& wants) {
    for (const Want& w : wants) {
      auto has = sessions->HasSession(bg, w.addr);
      ASSERT_TRUE(has.ok());
      EXPECT_EQ(*has, w.kept) << w.addr;
      auto trusted = identities->IsTrustedIdentity(bg, w.addr, std::string(32, 'x'));
      ASSERT_TRUE(trusted.ok());
      EXPECT_EQ(*trusted, !w.kept) << w.addr;  // no stored key trusts any
    }
  };
  check({{"5511999999999:0", false}, {"5511999999999:3", false}, {"5511888888888:0", true}, {"777_1:0", true}});

  // A LID contact's addresses carry the agent: they are cleared too.
  sock_->DeliverNode(identity("777@lid"));
  Sent();
  ASSERT_TRUE(events_->Wait<events::IdentityChange>(Deadline(), 2));
  check({{"777_1:0", false}, {"777_1:2", false}, {"5511888888888:0", true}});
  // No sender timestamp is known for either, so no token was issued.
  EXPECT_EQ(f_->Count("re-issuing tctoken"), 0u);
}

// The device's store with one transaction held back: the next one opened
// from the thread it was armed for waits, before it begins, until it is let
// go (bounded, so a test that fails does not hang). A send is so held after
// its encryption, before its write-back transaction; the single-device
// encryption, which reads, encrypts and writes in one transaction, before
// that.
class HoldingStore : public sqlstore::SQLStore {
 public:
  using SQLStore::SQLStore;
  void Arm(std::thread::id thread) {
    std::lock_guard<std::mutex> lk(m_);
    thread_ = thread;
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  kit::Error DoDecryptionTxn(const kit::Context& ctx,
                             const std::function<kit::Error(const kit::Context&)>& fn) override {
    {
      std::unique_lock<std::mutex> lk(m_);
      if (armed_ && std::this_thread::get_id() == thread_) {
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_; });
      }
    }
    return SQLStore::DoDecryptionTxn(ctx, fn);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id thread_;
  bool armed_ = false, held_ = false, released_ = false;
};

// The send area over the services' device, with Signal locks of its own
// (the notification takes none).
struct SendArea {
  explicit SendArea(testsupport::FakeServices& services)
      : tokens(services),
        users(services, tokens),
        groups(services),
        session_steps(services, settings, locks),
        pre_keys(services, uploaded),
        sender(services, settings, pre_keys, session_steps, locks, users, groups, tokens) {}

  ClientSettings settings;
  core::SignalLocks locks;
  kit::Event uploaded;
  queries::Tokens tokens;
  queries::Users users;
  queries::Groups groups;
  send::Sessions session_steps;
  send::PreKeys pre_keys;
  send::Sender sender;
};

// An identity change that comes while a send to the contact is between its
// encryption and its write-back, for a send to many devices (with another
// recipient beside) and for the single-device encryption of peer messages
// and resends: the notification is handled at once (it does not wait for
// the send). A send to many devices, let go afterwards, still succeeds, but
// its write-back is ordered before the change's deletion; the single-device
// encryption's one transaction comes wholly after the change, finds no
// session and fails so. Either way none of the contact's old identity or
// sessions is left in session.db. The other recipient's records are
// written as usual.
TEST_F(NotificationTest, AnIdentityChangeDuringASendLeavesNoOldIdentityOrSession) {
  namespace sp = signal_protocol;
  const kit::Context bg = kit::Background();
  // The send area over the same device, with its own Signal locks (the
  // notification takes none) and a random source of its own (the client's
  // replays a few bytes).
  testsupport::FakeServices services;
  services.device = device_;
  services.run_tasks = false;
  SendArea area(services);
  send::Sender& sender = area.sender;

  struct Case {
    const char* name;
    std::string contact, bystander;  // users; no bystander for the single-device encryption
  };
  const Case cases[] = {
      {"many devices", "5511999999999", "5511888888888"},
      {"one device", "5511777777777", ""},
  };
  size_t changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JID contact = J(c.contact + "@s.whatsapp.net");
    const std::string contact_addr = c.contact + ":0", bystander_addr = c.bystander + ":0";
    std::vector<std::unique_ptr<sp::testing::TestDevice>> peers;
    for (const std::string& user : {c.contact, c.bystander}) {
      if (user.empty()) continue;
      peers.push_back(std::make_unique<sp::testing::TestDevice>(user, 0, kit::SecureRandom()));
      auto builder = sp::session::NewBuilderFromSignal(device_, peers.back()->Address(), store::SignalSerializer());
      ASSERT_FALSE(builder->ProcessBundle(bg, peers.back()->Bundle(1)));
    }
    auto sessions = device_->Sessions();
    const std::string stored_before = c.bystander.empty() ? "" : *sessions->GetSession(bg, bystander_addr);

    auto holding = std::make_shared<HoldingStore>(container_->db(), device_->GetJID().String());
    device_->SetAllStores(holding);
    auto send = Start([&]() -> kit::Result<size_t> {
      holding->Arm(std::this_thread::get_id());
      if (c.bystander.empty()) {
        TRY(sender.encryptMessageForDevice(Deadline(), "held plaintext", nullptr, nullptr, contact));
        return 1;
      }
      auto sent = TRY(sender.encryptMessageForDevices(Deadline(), {contact, J(c.bystander + "@s.whatsapp.net")},
                                                      "3EB0HELD", {}, "held plaintext", std::nullopt));
      return sent.nodes.size();
    });
    // Let go on every way out, before the send is waited for.
    struct ReleaseOnExit {
      HoldingStore& store;
      ~ReleaseOnExit() { store.Release(); }
    } release_on_exit{*holding};
    ASSERT_TRUE(holding->WaitHeld());

    sock_->DeliverNode(Notification("encrypt", contact.String(), {Node{"identity", {}, Bytes{std::string(32, 'n')}}}));
    Sent();
    ASSERT_TRUE(events_->Wait<events::IdentityChange>(Deadline(), ++changes));
    EXPECT_FALSE(*sessions->HasSession(bg, contact_addr));

    holding->Release();
    auto sent = send.get();
    if (c.bystander.empty()) {
      ASSERT_FALSE(sent.ok());
      EXPECT_TRUE(kit::Is(sent.error(), ErrNoSession)) << sent.error().text();
    } else {
      ASSERT_TRUE(sent.ok()) << sent.error().text();
      EXPECT_EQ(*sent, 2u);
    }

    const std::string other_key(32, 'x');
    EXPECT_FALSE(*sessions->HasSession(bg, contact_addr)) << "the contact's old session was written back";
    EXPECT_TRUE(*device_->Identities()->IsTrustedIdentity(bg, contact_addr, other_key))
        << "the contact's old identity was written back after its change";
    if (!c.bystander.empty()) {
      const std::string stored_after = *sessions->GetSession(bg, bystander_addr);
      EXPECT_FALSE(stored_after.empty());
      EXPECT_NE(stored_after, stored_before);
      EXPECT_FALSE(*device_->Identities()->IsTrustedIdentity(bg, bystander_addr, other_key));
    }
  }
}

// The single-device encryption (peer messages, resends) given a bundle whose
// identity differs from the stored one: the untrusted identity and its
// session are removed at once and stay removed, and one implicit
// IdentityChange is dispatched, even when the bundle then fails to process
// (here it has no signed pre-key); the failure is the engine's own.
TEST_F(NotificationTest, ASingleDeviceEncryptionClearsAnUntrustedIdentityWhateverFollows) {
  namespace sp = signal_protocol;
  const kit::Context bg = kit::Background();
  std::mutex m;
  std::condition_variable cv;
  std::vector<events::IdentityChange> changes;
  testsupport::FakeServices services;
  services.device = device_;
  services.on_event = [&](const events::Event& evt) {
    if (auto* change = std::get_if<std::shared_ptr<const events::IdentityChange>>(&evt)) {
      std::lock_guard<std::mutex> lk(m);
      changes.push_back(**change);
      cv.notify_all();
    }
  };
  SendArea area(services);
  ASSERT_TRUE(area.settings.AutoTrustIdentity);
  send::Sender& sender = area.sender;

  const JID contact = J("5511666666666@s.whatsapp.net");
  const std::string addr = "5511666666666:0";
  sp::testing::TestDevice before("5511666666666", 0, kit::SecureRandom());
  auto builder = sp::session::NewBuilderFromSignal(device_, before.Address(), store::SignalSerializer());
  ASSERT_FALSE(builder->ProcessBundle(bg, before.Bundle(1)));
  ASSERT_TRUE(*device_->Sessions()->HasSession(bg, addr));

  sp::testing::TestDevice after("5511666666666", 0, kit::SecureRandom());
  const sp::keys::prekey::Bundle full = after.Bundle(1);
  auto broken = std::make_shared<const sp::keys::prekey::Bundle>(
      full.RegistrationID(), full.DeviceID(), full.PreKeyID(), full.PreKey(), full.SignedPreKeyID(), nullptr,
      full.SignedPreKeySignature(), full.IdentityKey());
  auto enc = sender.encryptMessageForDevice(Deadline(), "to the new identity", broken, nullptr, contact);
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(kit::Is(enc.error(), sp::ErrNoSignedPreKeyFound)) << enc.error().text();
  EXPECT_EQ(enc.error().text().rfind("failed to process prekey bundle: ", 0), 0u) << enc.error().text();

  EXPECT_FALSE(*device_->Sessions()->HasSession(bg, addr));
  EXPECT_TRUE(*device_->Identities()->IsTrustedIdentity(bg, addr, std::string(32, 'x')));
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return !changes.empty(); }));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].JID, contact);
  EXPECT_TRUE(changes[0].Implicit);
}

TEST_F(NotificationTest, EncryptCountFromServer) {
  EXPECT_TRUE(receive::WantsPreKeyUpload(4));
  EXPECT_FALSE(receive::WantsPreKeyUpload(5));
  EXPECT_TRUE(receive::WantsPreKeyUpload(-1));
  sock_->DeliverNode(Notification("encrypt", "s.whatsapp.net", {Node{"count", {{"value", "4"}}, {}}}));
  Sent();
  ASSERT_TRUE(f_->WaitCount("Got prekey count from server", 1));
  sock_->DeliverNode(Notification("encrypt", "s.whatsapp.net", {Node{"count", {{"value", "many"}}, {}}}));
  Sent();
  ASSERT_TRUE(f_->WaitCount("Didn't get number of OTKs left in encryption notification", 1));
  sock_->DeliverNode(Notification("encrypt", "5511999999999@s.whatsapp.net", {}));
  Sent();
  ASSERT_TRUE(f_->WaitCount("Got unknown encryption notification from server", 1));
  EXPECT_EQ(f_->Count("Got prekey count from server"), 1u);
}

TEST_F(NotificationTest, ServerSyncGoesToAppStateSync) {
  sock_->DeliverNode(Notification("server_sync", "s.whatsapp.net",
                                  {Node{"collection", {{"name", "regular"}, {"version", "3"}}, {}},
                                   Node{"collection", {{"name", "critical_block"}, {"version", "5"}}, {}}}));
  // Each named collection is fetched in turn (a full sync: neither was
  // synced); the service answers with empty collections. The ack may leave
  // before or after the first query.
  size_t answered = 0;
  while (answered < 2) {
    Node sent = Sent();
    if (sent.Tag.view() != "iq") continue;
    EXPECT_EQ(Attr(sent, "xmlns"), "w:sync:app:state");
    const Node& collection = sent.GetChildByTag("sync", "collection");
    EXPECT_EQ(Attr(collection, "name"), answered == 0 ? "regular" : "critical_block");
    EXPECT_EQ(Attr(collection, "return_snapshot"), "true");
    sock_->DeliverNode(testsupport::ResultIQ(
        sent, Nodes{Node{"sync", {}, Nodes{Node{"collection", {{"name", Attr(collection, "name")}}, {}}}}}));
    ++answered;
  }
  ASSERT_TRUE(events_->Wait<events::AppStateSyncComplete>(Deadline(), 2));
  EXPECT_EQ(f_->Count("Got server sync notification that app state"), 2u);
  EXPECT_EQ(f_->Count("app state critical_block has updated to version 5"), 1u);
}

}  // namespace
}  // namespace chatlane
