// The fake chat service as a routing service: real connections of bare
// peers over loopback, registered accounts and devices, prekeys, device
// lists and groups answered from the state, messages and receipts routed
// between connections, one journal.
#include "chatlane/testsupport/fakeservice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "chatlane/binary/attrs.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/rawpeer.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/test_device.h"

namespace chatlane::testsupport {
namespace {

using binary::Node;
using binary::Nodes;
using binary::Value;
using Kind = JournalEntry::Kind;

// Gives device number 0, so User(kBob) and Dev(kBob, 0) are equal values. A stanza addressed to an
// account and one addressed to its device 0 look the same on the wire.
types::JID User(const std::string& u) { return types::JID{u, 0, 0, 0, std::string(types::DefaultUserServer)}; }
types::JID Dev(const std::string& u, uint16_t d) {
  return types::JID{u, 0, d, 0, std::string(types::DefaultUserServer)};
}

const std::string kAlice = "491700000001";
const std::string kBob = "491700000002";
const std::string kCarol = "491700000003";
const std::string kDave = "491700000004";  // no account in any group
const types::JID kGroup{"120363000000000077", 0, 0, 0, std::string(types::GroupServer)};

// Flattens an attribute of whichever type to text, so that a JID or a number compares with a plain
// string. An absent attribute gives "", the same as an empty one; the tables below use "" to say
// that an attribute must not be there.
std::string Attr(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  if (v == nullptr) return {};
  if (v->Text() != nullptr) return std::string(v->Text()->view());
  if (v->JID() != nullptr) return v->JID()->String();
  if (v->Int() != nullptr) return std::to_string(*v->Int());
  if (v->Uint() != nullptr) return std::to_string(*v->Uint());
  return v->String();
}

Node Bytes(std::string_view tag, std::string data) {
  return Node{binary::Str(std::string(tag)), {}, binary::Bytes{binary::Str(std::move(data))}};
}

// The payload is opaque text in most tests: the service routes by tag and attributes, and only the
// test with the Signal engine puts a real ciphertext here.
Node Enc(std::string_view type, std::string payload) {
  Node e = Bytes("enc", std::move(payload));
  e.Attrs.Set("v", "2");
  e.Attrs.Set("type", type);
  return e;
}

// A routing fixture: a service, accounts Alice (devices 0, 1), Bob (0, 5),
// Carol (0), Dave (0), a group of Alice, Bob and Carol, and a peer per
// device that the test connects.
class FakeServiceTest : public ::testing::Test {
 protected:
  // Runs before each test, on a fresh service, so a journal and its failure count start anew every
  // time. Accounts come before their devices, and the group comes last because it names the
  // accounts. ASSERT_FALSE on these calls means that no error came back.
  void SetUp() override {
    auto fake = FakeChat::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().text();
    fake_ = std::move(*fake);
    for (const auto& [user, devices] : std::vector<std::pair<std::string, std::vector<uint16_t>>>{
             {kAlice, {0, 1}}, {kBob, {0, 5}}, {kCarol, {0}}, {kDave, {0}}}) {
      // Kept for the tests that add an account a second time to give it a LID; they must pass the
      // same account key.
      account_keys_[user] = keys::NewKeyPair();
      ASSERT_FALSE(svc().AddAccount(User(user), account_keys_[user]));
      for (uint16_t d : devices) Register(Dev(user, d));
    }
    ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}));
  }

  FakeService& svc() { return fake_->service(); }

  // Makes a full key set for one device and keeps the private parts under the device's JID:
  // Connect logs in with the noise key, and the prekey test signs with the identity. No one-time
  // prekeys are set, so a new device starts with a count of 0.
  void Register(const types::JID& dev) {
    DeviceKeys k;
    keys::KeyPair identity = keys::NewKeyPair();
    k.identity_pub = KeyBytes(identity.Pub);
    k.identity = identity;
    // Device 0 gets 1000 and device 5 gets 1005. The prekey test uploads another value, so a
    // bundle shows which of the two the service holds.
    k.registrationID = 1000 + dev.Device;
    keys::PreKey spk{keys::NewKeyPair(), 1, std::nullopt};
    // The signature is made over the prekey before it is copied into the key set; the service
    // refuses an uploaded signed prekey that the identity did not sign.
    spk.Signature = identity.Sign(spk);
    k.signed_pre_key = spk;
    KeyPair noise = NewKeyPair();
    k.noise_pub = noise.pub;
    noise_[dev.String()] = noise;
    identities_[dev.String()] = identity;
    ASSERT_FALSE(svc().AddDevice(dev, std::move(k)));
  }

  // Connects the peer of `dev` and reads its login outcome.
  RawPeer& Connect(const types::JID& dev) {
    // operator[] yields the key pair that Register stored for this device. For a device that never
    // went through Register it would insert an empty pair, so such devices connect through RawPeer
    // directly.
    auto p = RawPeer::Connect(deadline_, fake_->URL(), dev, noise_[dev.String()]);
    EXPECT_TRUE(p.ok()) << p.error().text();
    auto first = (*p)->Next(deadline_);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(first->Tag.view(), "success") << first->String();
    // The success stanza shows the client's side of the login, the journal entry the service's
    // side. Waiting for both means that a test may count on a recorded login as soon as this
    // returns.
    EXPECT_TRUE(
        svc().WaitFor(deadline_, [&](const JournalEntry& e) { return e.kind == Kind::kLogin && e.from == dev; }).ok());
    // The map owns the peer through a unique_ptr, so the returned reference stays good while other
    // devices connect. Connecting the same device again would destroy the earlier peer and leave
    // old references dangling.
    auto& slot = peers_[dev.String()];
    slot = std::move(*p);
    return *slot;
  }
  // Uses at(), which throws for a device that is not connected, where operator[] would insert a
  // null pointer and the dereference would be undefined.
  RawPeer& Peer(const types::JID& dev) { return *peers_.at(dev.String()); }

  // Lists the devices in journal order and keeps duplicates, so a caller that checks the size also
  // notices a message delivered twice. It does not wait: call it only after the message's ack has
  // been seen.
  std::vector<types::JID> Delivered(std::string_view id) {
    std::vector<types::JID> out;
    for (const auto& e : svc().Journal()) {
      if (e.kind == Kind::kDelivered && e.id == id) out.push_back(e.to);
    }
    return out;
  }

  // One context, made with the fixture, serves every wait of a test. A stanza that does not come
  // therefore ends in a failed check instead of a hang.
  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  std::unique_ptr<FakeChat> fake_;
  std::map<std::string, keys::KeyPair> account_keys_;
  std::map<std::string, KeyPair> noise_;
  std::map<std::string, keys::KeyPair> identities_;
  // Members are destroyed in reverse order of declaration, so the peers go before the service they
  // are connected to. Keep this declared after fake_.
  std::map<std::string, std::unique_ptr<RawPeer>> peers_;
};

// One message stanza: who sends it, where to, which `enc` children it
// carries per device, and what the service must do with it.
struct RouteRow {
  std::string name;
  types::JID sender;
  types::JID to;
  std::vector<std::pair<types::JID, std::string>> participants;  // device, enc type
  bool skmsg = false;                                            // a group ciphertext
  bool bare_enc = false;                                         // a peer message
  // The word "service" stands in for a hash that is not known when the table is built; the loop
  // replaces it with the group's hash. Any other text is sent as it is, such as the stale hash of
  // one row.
  std::string phash;                                             // "" none; "service": the service's
  // Compared as an exact set, so a device missing from it fails the row just as a device too many
  // does. The list also yields the recipients that the sender's own devices should see for a
  // status update.
  std::vector<types::JID> deliveries;                            // in any order
  // Expected both in the journal's ack entry and in the `error` attribute of the stanza that the
  // sender reads.
  std::string ack_error;                                         // "" for none
  // Independent of ack_error: a message may be accepted and still leave a failure in the journal,
  // as when one of the named devices is not registered or the hash is stale.
  bool failure = false;                                          // a journal failure expected
  // A receipt of the message by `receiptFrom`, and the devices it reaches.
  std::optional<types::JID> receipt_from;
  std::vector<types::JID> receipt_to;
};

// Each row goes through the same steps: send, wait for the ack, compare the deliveries, read every
// recipient's copy, ack it, and then send the receipt if the row has one. The rows share one
// service, so their ids and failure counts are kept apart by row.
TEST_F(FakeServiceTest, RoutesMessagesAcksAndReceiptsByTheTable) {
  // The values follow the order of RouteRow's fields. A group message goes to every device of the
  // members except the sending one, whoever is in `participants`: naming only Bob's device 5,
  // Alice's device 0 still reaches her device 1, both of Bob's and Carol's. Direct messages and
  // status updates go only to the devices named. A refused row has no deliveries.
  const std::vector<RouteRow> rows = {
      {"direct to two devices and the own other device",
       Dev(kAlice, 0),
       User(kBob),
       {{Dev(kBob, 0), "pkmsg"}, {Dev(kBob, 5), "msg"}, {Dev(kAlice, 1), "msg"}},
       false,
       false,
       "",
       {Dev(kBob, 0), Dev(kBob, 5), Dev(kAlice, 1)},
       "",
       false,
       Dev(kBob, 5),
       {Dev(kAlice, 0), Dev(kAlice, 1)}},
      {"direct to a device the registry lacks",
       Dev(kBob, 0),
       User(kCarol),
       {{Dev(kCarol, 0), "msg"}, {Dev(kCarol, 9), "msg"}},
       false,
       false,
       "",
       {Dev(kCarol, 0)},
       "",
       true,
       Dev(kCarol, 0),
       {Dev(kBob, 0), Dev(kBob, 5)}},
      {"group with the service's hash",
       Dev(kAlice, 0),
       kGroup,
       {{Dev(kBob, 5), "pkmsg"}},
       true,
       false,
       "service",
       {Dev(kAlice, 1), Dev(kBob, 0), Dev(kBob, 5), Dev(kCarol, 0)},
       "",
       false,
       Dev(kCarol, 0),
       {Dev(kAlice, 0), Dev(kAlice, 1)}},
      {"group with a stale hash",
       Dev(kBob, 5),
       kGroup,
       {},
       true,
       false,
       "2:AAAAAAAA",
       {Dev(kAlice, 0), Dev(kAlice, 1), Dev(kBob, 0), Dev(kCarol, 0)},
       "",
       true,
       std::nullopt,
       {}},
      {"group from a non-member", Dev(kDave, 0), kGroup, {}, true, false, "service", {}, "403", true, std::nullopt, {}},
      {"unknown group",
       Dev(kAlice, 0),
       types::JID{"120363999", 0, 0, 0, std::string(types::GroupServer)},
       {},
       true,
       false,
       "",
       {},
       "404",
       true,
       std::nullopt,
       {}},
      {"peer message to the own phone",
       Dev(kAlice, 1),
       User(kAlice),
       {},
       false,
       true,
       "",
       {Dev(kAlice, 0)},
       "",
       false,
       std::nullopt,
       {}},
      {"status update to the devices it names",
       Dev(kAlice, 0),
       types::StatusBroadcastListJID,
       {{Dev(kBob, 0), "pkmsg"}, {Dev(kBob, 5), "msg"}, {Dev(kCarol, 0), "msg"}, {Dev(kAlice, 1), "msg"}},
       true,
       false,
       "service",
       {Dev(kBob, 0), Dev(kBob, 5), Dev(kCarol, 0), Dev(kAlice, 1)},
       "",
       false,
       Dev(kCarol, 0),
       {Dev(kAlice, 0), Dev(kAlice, 1)}},
      {"status update to a device the sender's list leaves out",
       Dev(kBob, 0),
       types::StatusBroadcastListJID,
       {{Dev(kCarol, 0), "msg"}, {Dev(kAlice, 0), "msg"}, {Dev(kBob, 5), "msg"}},
       true,
       false,
       "service",
       {Dev(kCarol, 0), Dev(kBob, 5)},
       "",
       true,
       std::nullopt,
       {}},
      {"peer message to another account",
       Dev(kAlice, 1),
       User(kBob),
       {},
       false,
       true,
       "",
       {},
       "403",
       true,
       std::nullopt,
       {}},
  };
  // All devices are online before the first row, because a message for a device that is not
  // connected is queued and not journalled as delivered, and the delivery sets would then come out
  // short.
  for (const auto& d : {Dev(kAlice, 0), Dev(kAlice, 1), Dev(kBob, 0), Dev(kBob, 5), Dev(kCarol, 0), Dev(kDave, 0)}) {
    Connect(d);
  }
  // The group's members are every account with devices here but Dave's, so
  // a status update naming them all has the group's hash too.
  const std::string group_hash = *svc().GroupHash(kGroup);
  // Concerns only status updates sent by Bob. In his row Alice's device 0 is dropped and a failure
  // journalled, while Carol's device and his own device 5 get their copies; the status update from
  // Alice still reaches Bob.
  ASSERT_FALSE(svc().SetStatusPrivacy(User(kBob), "whitelist", {User(kCarol)}));
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh id per row, "3EB01" for the first, lets the journal and the peers be searched by id
    // without meeting stanzas of earlier rows.
    const std::string id = "3EB0" + std::to_string(++n);
    const size_t failures_before = svc().Failures().size();
    Node msg{"message", {{"id", id}, {"type", "text"}, {"to", row.to}}, Nodes{}};
    Nodes kids;
    if (!row.participants.empty()) {
      Nodes tos;
      for (const auto& [dev, type] : row.participants) {
        // The payload names its device, so a copy that went to the wrong device shows up when the
        // recipient's ciphertext is compared further down.
        tos.push_back(Node{"to", {{"jid", dev}}, Nodes{Enc(type, "ct-for-" + dev.String())}});
      }
      kids.push_back(Node{"participants", {}, std::move(tos)});
      // Sent with every `participants` list, even when no child is a prekey message; whether a
      // given recipient gets it is the service's decision and is checked per copy.
      kids.push_back(Bytes("device-identity", "identity-bytes"));
    }
    if (row.skmsg) kids.push_back(Enc("skmsg", "group-ct"));
    if (row.bare_enc) kids.push_back(Enc("msg", "peer-ct"));
    msg.Content = std::move(kids);
    if (row.phash == "service") msg.Attrs.Set("phash", group_hash);
    // Leaves the attribute out altogether for "", which is not the same as sending an empty hash.
    if (!row.phash.empty() && row.phash != "service") msg.Attrs.Set("phash", row.phash);
    ASSERT_FALSE(Peer(row.sender).Send(deadline_, msg));

    // The sender's ack comes after every delivery, with the time and, for a
    // group, the service's hash.
    auto ack = svc().WaitAck(deadline_, row.sender, id);
    ASSERT_TRUE(ack.ok()) << ack.error().text();
    EXPECT_EQ(ack->detail, row.ack_error);
    auto got = Peer(row.sender).WaitFor(deadline_, [&](const Node& x) {
      return x.Tag.view() == "ack" && Attr(x, "id") == id;
    });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Attr(*got, "class"), "message");
    EXPECT_EQ(Attr(*got, "error"), row.ack_error);
    EXPECT_FALSE(Attr(*got, "t").empty());
    const bool fan_out = row.to.Server == types::GroupServer || row.to.Server == types::BroadcastServer;
    // The ack carries the service's own hash, not the one sent: the row with "2:AAAAAAAA" gets the
    // group's hash back and is still delivered. Direct messages and refused ones, such as the 403
    // and 404 rows, carry none.
    EXPECT_EQ(Attr(*got, "phash"), fan_out && row.ack_error.empty() ? group_hash : "");

    std::set<std::string> want, have;
    for (const auto& d : row.deliveries) want.insert(d.String());
    // No wait is needed here, since the ack seen above follows the deliveries in the journal. For
    // the same reason equality also shows that no further device got the message.
    for (const auto& d : Delivered(id)) have.insert(d.String());
    EXPECT_EQ(have, want);
    EXPECT_EQ(svc().Failures().size() > failures_before, row.failure);

    // Each recipient's connection gets its own copy.
    for (const auto& d : row.deliveries) {
      auto m =
          Peer(d).WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "message" && Attr(x, "id") == id; });
      ASSERT_TRUE(m.ok()) << d.String();
      // A direct copy names the sending device itself. A group or status copy names the chat, and
      // the sender moves to `participant`.
      EXPECT_EQ(Attr(*m, "from"), fan_out ? row.to.String() : row.sender.String());
      if (fan_out) {
        EXPECT_EQ(Attr(*m, "participant"), row.sender.String());
      }
      // On the sender's own other device `from` names its own account, so the chat has to come
      // from `recipient`. In the first row Alice's device 1 reads Bob's JID there. Peer messages
      // are left out, as they belong to no chat.
      if (d.User == row.sender.User && !row.bare_enc && !fan_out) {
        EXPECT_EQ(Attr(*m, "recipient"), row.to.String());
      }
      // The sender's own devices learn whom a status update went to.
      const bool own_status = row.to.Server == types::BroadcastServer && d.User == row.sender.User;
      // Stays empty for every copy but those of a status update to the sender's own devices, so
      // the comparison below also shows that other recipients are not told who else got it.
      std::vector<std::string> recipients;
      std::string own, enc_types;
      bool identity = false;
      for (const Node& c : m->GetChildren()) {
        if (c.Tag.view() == "enc") enc_types += Attr(c, "type") + ",";
        if (c.Tag.view() == "enc" && Attr(c, "type") != "skmsg") {
          // Takes the pairwise ciphertext and skips the shared group one, so it stays empty for a
          // device that got only the skmsg.
          own = std::string(c.Content.ByteContent()->data.view());
        }
        identity = identity || c.Tag.view() == "device-identity";
        if (c.Tag.view() == "participants") {
          for (const Node& t : c.GetChildren()) recipients.push_back(Attr(t, "jid"));
        }
      }
      std::vector<std::string> want_recipients;
      for (const auto& r : row.deliveries) {
        const std::string u = User(r.User).String();
        // Reduces the delivered devices to accounts, in order of first appearance. For Alice's
        // status update, Bob 0, Bob 5, Carol 0 and Alice 1 become Bob and Carol. Working from
        // deliveries and not from participants keeps out the account that Bob's list excludes.
        if (own_status && r.User != row.sender.User &&
            std::find(want_recipients.begin(), want_recipients.end(), u) == want_recipients.end()) {
          want_recipients.push_back(u);
        }
      }
      EXPECT_EQ(recipients, want_recipients);
      std::string want_types;
      for (const auto& [pd, type] : row.participants) {
        // Only the recipient's own entry counts; entries for other devices must not be in its
        // copy. In the first group row Bob's device 5 expects "pkmsg,skmsg," in that order, and
        // the other three expect "skmsg,".
        if (pd == d) want_types += type + ",";
      }
      if (row.bare_enc) want_types += "msg,";
      if (row.skmsg) want_types += "skmsg,";
      EXPECT_EQ(enc_types, want_types) << d.String();
      // The device identity goes only with a prekey message.
      if (!row.participants.empty()) {
        EXPECT_EQ(identity, want_types.starts_with("pkmsg")) << d.String();
      }
      // A peer message carries the fixed text "peer-ct" and not a text per device, so it is left
      // out here.
      if (!row.bare_enc && !own.empty()) {
        EXPECT_EQ(own, "ct-for-" + d.String());
      }
      // The recipient acks what it got; the journal records it.
      ASSERT_FALSE(Peer(d).Send(deadline_, Node{"ack", {{"class", "message"}, {"id", id}, {"to", row.to}}, {}}));
      EXPECT_TRUE(
          svc()
              .WaitFor(deadline_,
                       [&](const JournalEntry& e) { return e.kind == Kind::kClientAck && e.from == d && e.id == id; })
              .ok());
    }

    // The receipt comes from a device that has the message. In a direct chat it is addressed to
    // the sending device; in a group or status it is addressed to the chat, and `participant`
    // names the message's author.
    if (row.receipt_from) {
      Node r{"receipt", {{"id", id}, {"type", "read"}}, {}};
      if (fan_out) {
        r.Attrs.Set("to", row.to);
        r.Attrs.Set("participant", row.sender);
      } else {
        r.Attrs.Set("to", row.sender);
      }
      ASSERT_FALSE(Peer(*row.receipt_from).Send(deadline_, r));
      // Although a receipt names one device of the author, each device of that account gets it:
      // Bob's device 5 answers Alice's device 0, and her device 1 hears of it too.
      for (const auto& d : row.receipt_to) {
        auto e = svc().WaitReceipt(deadline_, d, id, "read");
        ASSERT_TRUE(e.ok()) << d.String();
        EXPECT_EQ(e->from, *row.receipt_from);
        auto fwd =
            Peer(d).WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "receipt" && Attr(x, "id") == id; });
        ASSERT_TRUE(fwd.ok());
        EXPECT_EQ(Attr(*fwd, "type"), "read");
        if (fan_out) {
          EXPECT_EQ(Attr(*fwd, "from"), row.to.String());
          // `participant` changes its meaning on the way: the reader sent the author's JID in it,
          // and the author receives the reader's.
          EXPECT_EQ(Attr(*fwd, "participant"), row.receipt_from->String());
        } else {
          EXPECT_EQ(Attr(*fwd, "from"), row.receipt_from->String());
        }
      }
      // The service acks the receipt to its sender.
      auto rack = Peer(*row.receipt_from).WaitFor(deadline_, [&](const Node& x) {
        // The receipt has the same id as the message, so the class is what marks this ack as one
        // for a receipt.
        return x.Tag.view() == "ack" && Attr(x, "class") == "receipt" && Attr(x, "id") == id;
      });
      EXPECT_TRUE(rack.ok());
    }
  }
  // One ordered journal: sequence numbers from 1 without gaps.
  auto journal = svc().Journal();
  // The journal is still growing only if a peer sends something more; by now every exchange of the
  // rows has been waited for.
  for (size_t i = 0; i < journal.size(); i++) EXPECT_EQ(journal[i].seq, i + 1);
}

// Messages the service refuses, each acked with its error and journalled as
// a failure with the reason; and resends for a retry receipt, which reach
// the one device they name.
TEST_F(FakeServiceTest, RefusalsAndResendsByTheTable) {
  const types::JID alice_lid{"100000000000001", 0, 0, 0, std::string(types::HiddenUserServer)};
  const types::JID bob_lid{"100000000000002", 0, 0, 0, std::string(types::HiddenUserServer)};
  auto lid_dev = [](types::JID l, uint16_t d) {
    l.Device = d;
    return l;
  };
  const types::JID no_group{"120363999", 0, 0, 0, std::string(types::GroupServer)};
  // Builds a message with as much left out as a row needs: an empty id or a missing `to` omits
  // that attribute. The extra attributes are set last.
  auto message = [](std::string id, std::optional<types::JID> to, Nodes kids, binary::AttrMap extra = {}) {
    Node m{"message", {{"type", "text"}}, std::move(kids)};
    if (!id.empty()) m.Attrs.Set("id", id);
    if (to) m.Attrs.Set("to", *to);
    for (const auto& [k, v] : extra) m.Attrs.Set(k, v);
    return m;
  };
  const Node identity = Bytes("device-identity", "identity-bytes");
  struct Row {
    std::string name;
    bool lids = false;  // the accounts of Alice and Bob have LIDs from this row on
    types::JID sender;
    Node msg;
    std::string ack_error;  // "" none
    std::string failure;    // the failure journalled, "" none
    // Has a value just for the rows that end in a delivery; without it the loop stops after the
    // ack and failure checks.
    std::optional<types::JID> delivered_to{};
    std::string from{}, participant{}, sender_pn{};  // the delivered copy's attributes
    std::string children{};                          // the delivered copy's child tags and enc types
  };
  // The same stanza shape means different things by its attributes. With device_fanout "false" a
  // message to another account's device is a resend (R8), one to an own device a peer message
  // (R10); in a group `participant` names the one target (R11). R8 keeps its device identity
  // because its enc is a pkmsg, R11 loses it because its enc is a msg. The rows with LIDs stand
  // last, as the accounts keep them once given.
  const std::vector<Row> rows = {
      {"no id", false, Dev(kAlice, 0), message("", User(kBob), Nodes{Enc("msg", "x")}), "400",
       "message refused (400): no id or no to"},
      {"no to", false, Dev(kAlice, 0), message("R2", std::nullopt, Nodes{Enc("msg", "x")}), "400",
       "message refused (400): no id or no to"},
      {"participants without an enc", false, Dev(kAlice, 0),
       message("R3", User(kBob), Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", Dev(kBob, 0)}}, Nodes{}}}}}),
       "400", "message refused (400): malformed participants"},
      {"participants with another child", false, Dev(kAlice, 0),
       message("R4", User(kBob),
               Nodes{Node{"participants", {}, Nodes{Node{"cc", {{"jid", Dev(kBob, 0)}}, Nodes{Enc("msg", "x")}}}}}),
       "400", "message refused (400): malformed participants"},
      {"a server the service does not route", false, Dev(kAlice, 0),
       message("R5", types::JID{"x", 0, 0, 0, "example.net"}, Nodes{Enc("msg", "x")}), "400",
       "message refused (400): cannot route to server example.net"},
      {"a peer message without an enc", false, Dev(kAlice, 1), message("R6", User(kAlice), Nodes{}), "400",
       "message refused (400): no participants and no enc"},
      {"a peer message to a device the registry lacks", false, Dev(kAlice, 1),
       message("R7", Dev(kAlice, 7), Nodes{Enc("msg", "x")}), "404", "message refused (404): no such device"},
      {"a resend to one device of another account", false, Dev(kAlice, 0),
       message("R8", Dev(kBob, 5), Nodes{Enc("pkmsg", "x"), identity}, {{"device_fanout", "false"}}), "", "",
       Dev(kBob, 5), Dev(kAlice, 0).String(), "", "", "enc:pkmsg,device-identity,"},
      {"a resend to a device the registry lacks", false, Dev(kAlice, 0),
       message("R9", Dev(kBob, 9), Nodes{Enc("msg", "x")}, {{"device_fanout", "false"}}), "404",
       "message refused (404): no such device"},
      {"device_fanout false to an own device is a peer message", false, Dev(kAlice, 1),
       message("R10", Dev(kAlice, 0), Nodes{Enc("msg", "x")}, {{"device_fanout", "false"}}), "", "", Dev(kAlice, 0),
       Dev(kAlice, 1).String(), "", "", "enc:msg,"},
      {"a resend in a group", false, Dev(kAlice, 0),
       message("R11", kGroup, Nodes{Enc("msg", "x"), identity}, {{"participant", Dev(kBob, 0)}}), "", "", Dev(kBob, 0),
       kGroup.String(), Dev(kAlice, 0).String(), "", "enc:msg,"},
      {"a resend in an unknown group", false, Dev(kAlice, 0),
       message("R12", no_group, Nodes{Enc("msg", "x")}, {{"participant", Dev(kBob, 0)}}), "404",
       "message refused (404): no such group"},
      {"a resend in a group by a non-member", false, Dev(kDave, 0),
       message("R13", kGroup, Nodes{Enc("msg", "x")}, {{"participant", Dev(kBob, 0)}}), "403",
       "message refused (403): sender is not a member of the group"},
      {"a resend in a group to a device the registry lacks", false, Dev(kAlice, 0),
       message("R14", kGroup, Nodes{Enc("msg", "x")}, {{"participant", Dev(kBob, 9)}}), "404",
       "message refused (404): no such device"},
      {"a resend to a LID device comes from the sender's LID", true, Dev(kAlice, 0),
       message("R15", lid_dev(bob_lid, 5), Nodes{Enc("msg", "x")}, {{"device_fanout", "false"}}), "", "", Dev(kBob, 5),
       lid_dev(alice_lid, 0).String(), "", Dev(kAlice, 0).String(), "enc:msg,"},
      {"a peer message between the LID devices of an account", true, Dev(kAlice, 1),
       message("R16", Dev(kAlice, 0), Nodes{Enc("msg", "x")}), "", "", Dev(kAlice, 0), lid_dev(alice_lid, 1).String(),
       "", Dev(kAlice, 1).String(), "enc:msg,"},
  };
  for (const auto& d : {Dev(kAlice, 0), Dev(kAlice, 1), Dev(kBob, 0), Dev(kBob, 5), Dev(kCarol, 0), Dev(kDave, 0)}) {
    Connect(d);
  }
  bool lids = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Adds the accounts again, with the same keys and now a LID, once and while their devices are
    // connected. The registered devices remain: R15 is still delivered to Bob's device 5 over the
    // connection made above.
    if (row.lids && !lids) {
      ASSERT_FALSE(svc().AddAccount(User(kAlice), account_keys_[kAlice], alice_lid));
      ASSERT_FALSE(svc().AddAccount(User(kBob), account_keys_[kBob], bob_lid));
      lids = true;
    }
    // Empty for the first row, whose ack is then looked up by the empty id.
    const std::string id = Attr(row.msg, "id");
    const size_t failures_before = svc().Failures().size();
    ASSERT_FALSE(Peer(row.sender).Send(deadline_, row.msg));
    auto ack = svc().WaitAck(deadline_, row.sender, id);
    ASSERT_TRUE(ack.ok()) << ack.error().text();
    EXPECT_EQ(ack->detail, row.ack_error);
    EXPECT_EQ(Attr(ack->node, "error"), row.ack_error);
    const std::vector<JournalEntry> failures = svc().Failures();
    if (row.failure.empty()) {
      EXPECT_EQ(failures.size(), failures_before);
    } else {
      // Exactly one failure per refusal, where the routing table above only asks for at least one.
      ASSERT_EQ(failures.size(), failures_before + 1);
      EXPECT_EQ(failures.back().detail, row.failure);
      EXPECT_EQ(failures.back().from, row.sender);
    }
    const std::vector<types::JID> delivered = Delivered(id);
    if (!row.delivered_to) {
      // For the row without an id the search goes by "" and would match whatever delivery has no
      // id, so its result is not held against the row.
      EXPECT_TRUE(delivered.empty() || id.empty());
      continue;
    }
    // The size is asserted before the element is read, and it also rules out copies to the
    // account's other devices.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], *row.delivered_to);
    auto m = Peer(*row.delivered_to).WaitFor(deadline_, [&](const Node& x) {
      return x.Tag.view() == "message" && Attr(x, "id") == id;
    });
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Attr(*m, "from"), row.from);
    EXPECT_EQ(Attr(*m, "participant"), row.participant);
    EXPECT_EQ(Attr(*m, "sender_pn"), row.sender_pn);
    // No row sets a time, so a time on the copy must come from the service.
    EXPECT_FALSE(Attr(*m, "t").empty());
    // Writes the children as one line in their order, for example "enc:pkmsg,device-identity,", so
    // one comparison covers the tags, the enc types, the order and anything left over.
    std::string children;
    for (const Node& c : m->GetChildren()) {
      children += std::string(c.Tag.view());
      if (c.Tag.view() == "enc") children += ":" + Attr(c, "type");
      children += ",";
    }
    EXPECT_EQ(children, row.children);
  }
}

// Senders as each recipient sees them: a LID-addressed group names them by
// LID with the phone number beside, a phone-number group the other way
// round; read receipts of a group held and sent as one grouped receipt;
// newsletter posts numbered by the service.
TEST_F(FakeServiceTest, LIDSendersGroupedReceiptsAndNewsletterServerIDs) {
  const types::JID alice_lid{"100000000000001", 0, 0, 0, std::string(types::HiddenUserServer)};
  const types::JID bob_lid{"100000000000002", 0, 0, 0, std::string(types::HiddenUserServer)};
  auto lid_dev = [](types::JID l, uint16_t d) {
    l.Device = d;
    return l;
  };
  // The accounts get their LIDs before the second group is made, so that its members can be listed
  // by LID. The group from SetUp keeps its phone-number addressing and serves as the counterpart.
  ASSERT_FALSE(svc().AddAccount(User(kAlice), account_keys_[kAlice], alice_lid));
  ASSERT_FALSE(svc().AddAccount(User(kBob), account_keys_[kBob], bob_lid));
  const types::JID lid_group{"120363000000000088", 0, 0, 0, std::string(types::GroupServer)};
  ASSERT_FALSE(svc().CreateGroup(lid_group, "LID", {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}, "lid"));
  RawPeer& alice = Connect(Dev(kAlice, 0));
  Connect(Dev(kAlice, 1));
  RawPeer& bob = Connect(Dev(kBob, 0));
  RawPeer& bob5 = Connect(Dev(kBob, 5));
  RawPeer& carol = Connect(Dev(kCarol, 0));

  // The LID group's metadata: members by LID where they have one.
  ASSERT_FALSE(bob.Send(deadline_, Node{"iq",
                                        {{"id", "g1"}, {"xmlns", "w:g2"}, {"type", "get"}, {"to", lid_group}},
                                        Nodes{Node{"query", {{"request", "interactive"}}, {}}}}));
  auto info = bob.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "g1"; });
  ASSERT_TRUE(info.ok());
  const Node& group = info->GetChildByTag("group");
  EXPECT_EQ(Attr(group, "addressing_mode"), "lid");
  std::vector<std::string> members;
  // Carol has no LID, so her entry is her phone-number JID with nothing after the slash, while
  // Alice and Bob show the LID first and the number second.
  for (const Node& p : group.GetChildren()) members.push_back(Attr(p, "jid") + "/" + Attr(p, "phone_number"));
  EXPECT_EQ(members,
            (std::vector<std::string>{alice_lid.String() + "/" + User(kAlice).String(),
                                      bob_lid.String() + "/" + User(kBob).String(), User(kCarol).String() + "/"}));

  struct Row {
    std::string name;
    types::JID group;
    // In the LID group this is Bob's LID with device 5. The service must match it to the device
    // registered under his phone number, whose connection is the peer named next.
    types::JID to;  // the recipient device as the sender names it
    RawPeer* peer;
    std::string participant, participant_pn, participant_lid, addressingMode;
  } rows[] = {
      {"LID group", lid_group, lid_dev(bob_lid, 5), &bob5, lid_dev(alice_lid, 0).String(), Dev(kAlice, 0).String(), "",
       "lid"},
      {"phone-number group", kGroup, Dev(kBob, 0), &bob, Dev(kAlice, 0).String(), "", lid_dev(alice_lid, 0).String(),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "LID-" + row.group.User;
    // Each group's own hash is asked for, because a wrong one would journal a failure and the
    // check for no failures after the loop would not hold.
    Node msg{"message",
             {{"id", id}, {"type", "text"}, {"to", row.group}, {"phash", *svc().GroupHash(row.group)}},
             Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", row.to}}, Nodes{Enc("msg", "skdm")}}}},
                   Enc("skmsg", "group-ct")}};
    if (!row.addressingMode.empty()) msg.Attrs.Set("addressing_mode", row.addressingMode);
    ASSERT_FALSE(alice.Send(deadline_, msg));
    auto m = row.peer->WaitFor(deadline_, [&](const Node& x) { return Attr(x, "id") == id; });
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Attr(*m, "participant"), row.participant);
    EXPECT_EQ(Attr(*m, "participant_pn"), row.participant_pn);
    EXPECT_EQ(Attr(*m, "participant_lid"), row.participant_lid);
    EXPECT_EQ(Attr(*m, "addressing_mode"), row.addressingMode);
    EXPECT_EQ(m->GetChildren().size(), 2u);  // its `enc` and the group's `skmsg`
    auto ack = svc().WaitAck(deadline_, Dev(kAlice, 0), id);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->detail, "");
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;

  // Read receipts of two group messages by two readers: nothing reaches
  // Alice until the flush, then one receipt with a `participants` per
  // message.
  svc().GroupReceipts(true);
  // Returns only after the service has acked the receipt. That fixes the order in which receipts
  // are held, and so the order expected after the flush, and lets the journal be read without a
  // further wait.
  auto read = [&](RawPeer& p, const std::string& id) {
    ASSERT_FALSE(
        p.Send(deadline_,
               Node{"receipt", {{"id", id}, {"type", "read"}, {"to", kGroup}, {"participant", Dev(kAlice, 0)}}, {}}));
    ASSERT_TRUE(p.WaitFor(deadline_, [&](const Node& x) {
                   return x.Tag.view() == "ack" && Attr(x, "class") == "receipt" && Attr(x, "id") == id;
                 }).ok());
  };
  read(bob, "LID-" + kGroup.User);
  read(carol, "LID-" + kGroup.User);
  // No message "M2" was sent in this test: the receipt is held under whatever id it names.
  read(bob, "M2");
  size_t held = 0;
  for (const auto& e : svc().Journal()) {
    EXPECT_NE(e.kind, Kind::kReceipt);
    held += e.kind == Kind::kHeld;
  }
  // Two readers of the first message and one of "M2" make three held entries, with no receipt
  // forwarded so far.
  EXPECT_EQ(held, 3u);
  svc().FlushGroupedReceipts();
  for (const auto& dev : {Dev(kAlice, 0), Dev(kAlice, 1)}) {
    auto e = svc().WaitReceipt(deadline_, dev, "LID-" + kGroup.User, "read");
    ASSERT_TRUE(e.ok()) << dev.String();
    const Node& r = e->node;
    EXPECT_EQ(Attr(r, "from"), kGroup.String());
    // The readers now stand inside the children, so the receipt itself names no participant.
    EXPECT_EQ(Attr(r, "participant"), "");
    std::vector<std::string> got;
    for (const Node& p : r.GetChildren()) {
      // Each line is a message id and its readers in the order their receipts came: Bob and Carol
      // for the group message, Bob alone for "M2".
      std::string line = Attr(p, "key") + ":";
      for (const Node& u : p.GetChildren()) line += " " + Attr(u, "jid");
      got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "LID-" + kGroup.User + ": " + Dev(kBob, 0).String() + " " + Dev(kCarol, 0).String(),
                       "M2: " + Dev(kBob, 0).String()}));
  }
  size_t receipts = 0;
  for (const auto& e : svc().Journal()) receipts += e.kind == Kind::kReceipt;
  // One per device of Alice, although three receipts about two messages went in.
  EXPECT_EQ(receipts, 2u);

  // Newsletter posts: each numbered, the number in the ack and in every
  // follower's copy.
  const types::JID news{"120363000000000066", 0, 0, 0, std::string(types::NewsletterServer)};
  // Following is by account, so both of Bob's devices get each post. Alice posts without being
  // among the followers.
  ASSERT_FALSE(svc().CreateNewsletter(news, {User(kBob)}));
  for (int n = 1; n <= 2; n++) {
    const std::string id = "NEWS" + std::to_string(n);
    ASSERT_FALSE(alice.Send(deadline_, Node{"message",
                                            {{"id", id}, {"type", "text"}, {"to", news}},
                                            Nodes{Bytes("plaintext", "post " + std::to_string(n))}}));
    auto ack = alice.WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "ack" && Attr(x, "id") == id; });
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(Attr(*ack, "server_id"), std::to_string(n));
    for (RawPeer* p : {&bob, &bob5}) {
      auto m = p->WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "message" && Attr(x, "id") == id; });
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(Attr(*m, "from"), news.String());
      EXPECT_EQ(Attr(*m, "server_id"), std::to_string(n));
      EXPECT_EQ(std::string(m->GetChildByTag("plaintext").Content.ByteContent()->data.view()),
                "post " + std::to_string(n));
    }
  }
  // The ack of the second post is journalled after its copies, and the peers send nothing in
  // between. This check must stay ahead of the status query, whose answer would add an entry.
  EXPECT_EQ(svc().Journal().back().kind, Kind::kAck);
  // The status privacy list answers the account's query.
  ASSERT_FALSE(svc().SetStatusPrivacy(User(kAlice), "blacklist", {User(kCarol)}));
  ASSERT_FALSE(alice.Send(
      deadline_, Node{"iq", {{"id", "s1"}, {"xmlns", "status"}, {"type", "get"}}, Nodes{Node{"privacy", {}, {}}}}));
  auto privacy = alice.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "s1"; });
  ASSERT_TRUE(privacy.ok());
  // The two tags are a path: the `privacy` child, and the `list` inside it.
  const Node& list = privacy->GetChildByTag("privacy", "list");
  EXPECT_EQ(Attr(list, "type"), "blacklist");
  EXPECT_EQ(Attr(list.GetChildByTag("user"), "jid"), User(kCarol).String());
}

// The sender is acked although Carol is not connected, so an ack means that the service took the
// message over, not that a device has it.
TEST_F(FakeServiceTest, OfflineDevicesGetTheirStanzasAtLoginInOrder) {
  RawPeer& alice = Connect(Dev(kAlice, 0));
  Connect(Dev(kAlice, 1));
  for (const std::string id : {"OFF1", "OFF2"}) {
    Node msg{"message",
             {{"id", id}, {"type", "text"}, {"to", User(kCarol)}},
             Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", Dev(kCarol, 0)}}, Nodes{Enc("msg", id)}}}}}};
    ASSERT_FALSE(alice.Send(deadline_, msg));
    ASSERT_TRUE(svc().WaitAck(deadline_, Dev(kAlice, 0), id).ok());
  }
  // The acks have been seen, so both messages are in the queue by now. They count as delivered
  // only when they go out on a connection, which is why the journal shows none yet.
  EXPECT_EQ(svc().OfflineCount(Dev(kCarol, 0)), 2u);
  EXPECT_TRUE(Delivered("OFF1").empty());

  RawPeer& carol = Connect(Dev(kCarol, 0));
  for (const std::string id : {"OFF1", "OFF2"}) {
    // Takes the very next stanza instead of searching for an id. Connect has already consumed the
    // success, so this proves that the queue follows the login directly and in the order sent.
    auto m = carol.Next(deadline_);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(Attr(*m, "id"), id);
    EXPECT_EQ(Attr(*m, "from"), Dev(kAlice, 0).String());
    ASSERT_TRUE(svc().WaitDelivered(deadline_, Dev(kCarol, 0), id).ok());
  }
  EXPECT_EQ(svc().OfflineCount(Dev(kCarol, 0)), 0u);
  // The delivery receipt reaches both of Alice's devices.
  ASSERT_FALSE(carol.Send(deadline_, Node{"receipt", {{"id", "OFF2"}, {"to", Dev(kAlice, 0)}}, {}}));
  EXPECT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 0), "OFF2").ok());
  EXPECT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 1), "OFF2").ok());
}

TEST_F(FakeServiceTest, PrekeysAreUploadedCountedAndConsumedByBundleFetches) {
  RawPeer& alice = Connect(Dev(kAlice, 0));
  RawPeer& bob = Connect(Dev(kBob, 0));
  // The return type is spelled out because TRY returns the error of a failed send from the lambda,
  // while the last line returns the answer itself.
  auto query = [&](RawPeer& p, const std::string& id, std::string_view type, Nodes content) -> kit::Result<Node> {
    Node iq{"iq",
            {{"id", id}, {"xmlns", "encrypt"}, {"type", type}, {"to", types::JID{"", 0, 0, 0, "s.whatsapp.net"}}},
            std::move(content)};
    TRY(p.Send(deadline_, iq));
    return p.WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "iq" && Attr(x, "id") == id; });
  };
  auto count = [&](RawPeer& p, const std::string& id) {
    auto r = query(p, id, "get", Nodes{Node{"count", {}, {}}});
    EXPECT_TRUE(r.ok());
    return Attr(r->GetChildByTag("count"), "value");
  };
  EXPECT_EQ(count(alice, "c1"), "0");

  const keys::KeyPair& identity = identities_[Dev(kAlice, 0).String()];
  // Key id 7 differs from the id 1 that Register used, so the fetched bundle shows that the upload
  // took the place of the first signed prekey.
  keys::PreKey spk{keys::NewKeyPair(), 7, std::nullopt};
  spk.Signature = identity.Sign(spk);
  // Uploads three one-time prekeys with ids 1 to 3, made anew on each call, along with the signed
  // prekey and identity given. The caller must have set the signature, as it is dereferenced here.
  auto upload = [&](const std::string& id, const keys::PreKey& signed_key, std::string identity_pub) {
    Nodes list;
    for (uint32_t i = 1; i <= 3; i++) {
      list.push_back(Node{
          "key",
          {},
          Nodes{Bytes("id", std::string("\x00\x00", 2) + char(i)), Bytes("value", KeyBytes(keys::NewKeyPair().Pub))}});
    }
    Node skey{"skey",
              {},
              Nodes{Bytes("id", std::string("\x00\x00\x07", 3)), Bytes("value", KeyBytes(signed_key.KeyPair.Pub)),
                    Bytes("signature", std::string(reinterpret_cast<const char*>(signed_key.Signature->data()), 64))}};
    // The registration is four big-endian bytes, 0x04d2 or 1234, in place of the 1000 that
    // Register gave this device.
    return query(alice, id, "set",
                 Nodes{Bytes("registration", std::string("\x00\x00\x04\xd2", 4)), Bytes("type", "\x05"),
                       Bytes("identity", std::move(identity_pub)), Node{"list", {}, std::move(list)}, std::move(skey)});
  };
  // A signed prekey that the identity did not sign, and an upload under
  // another identity, are refused and journalled.
  keys::PreKey forged = spk;
  forged.Signature = keys::NewKeyPair().Sign(spk);
  for (auto [id, key, pub] :
       {std::tuple{"u1", forged, KeyBytes(identity.Pub)}, std::tuple{"u2", spk, KeyBytes(keys::NewKeyPair().Pub)}}) {
    auto r = upload(id, key, pub);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Attr(*r, "type"), "error") << id;
  }
  EXPECT_EQ(svc().Failures().size(), 2u);
  auto ok = upload("u3", spk, KeyBytes(identity.Pub));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Attr(*ok, "type"), "result");
  // Three and not more: the two refused uploads, with three keys each, left nothing behind.
  EXPECT_EQ(count(alice, "c2"), "3");

  // Bob fetches Alice's bundle twice and one of a device nobody registered.
  for (const auto& [id, prekey] : std::vector<std::pair<std::string, std::string>>{{"f1", "1"}, {"f2", "2"}}) {
    auto r = query(bob, id, "get",
                   Nodes{Node{"key",
                              {},
                              Nodes{Node{"user", {{"jid", Dev(kAlice, 0)}, {"reason", "identity"}}, {}},
                                    Node{"user", {{"jid", Dev(kAlice, 7)}, {"reason", "identity"}}, {}}}}});
    ASSERT_TRUE(r.ok());
    const Nodes& users = r->GetChildByTag("list").GetChildren();
    // The answer has one entry per requested device, in the order asked; the checks below rely on
    // that and on the size.
    ASSERT_EQ(users.size(), 2u);
    const Node& keys_node = users[0].GetChildByTag("keys");
    EXPECT_EQ(std::string(users[0].GetChildByTag("registration").Content.ByteContent()->data.view()),
              std::string("\x00\x00\x04\xd2", 4));
    EXPECT_EQ(std::string(keys_node.GetChildByTag("identity").Content.ByteContent()->data.view()),
              KeyBytes(identity.Pub));
    // The last byte of the big-endian id is the whole value for ids this small; the character '1'
    // less '0' gives 1.
    EXPECT_EQ(std::string(keys_node.GetChildByTag("key", "id").Content.ByteContent()->data.view()).back(),
              prekey[0] - '0');
    EXPECT_EQ(std::string(keys_node.GetChildByTag("skey", "id").Content.ByteContent()->data.view()).back(), 7);
    // The unregistered device gets an error in its own entry, and the rest of the answer is not
    // affected.
    EXPECT_TRUE(users[1].GetOptionalChildByTag("error").second);
  }
  // Three uploaded less two fetched. The entries for the unregistered device used up none of
  // Alice's keys.
  EXPECT_EQ(count(alice, "c3"), "1");
  EXPECT_EQ(svc().PreKeyCount(Dev(kAlice, 0)), 1);
}

TEST_F(FakeServiceTest, DeviceListsAndGroupsAreAnsweredFromTheState) {
  RawPeer& bob = Connect(Dev(kBob, 0));
  Node usync{"iq",
             {{"id", "u1"}, {"xmlns", "usync"}, {"type", "get"}, {"to", types::JID{"", 0, 0, 0, "s.whatsapp.net"}}},
             Nodes{Node{"usync",
                        {{"sid", "s1"}, {"mode", "query"}, {"last", "true"}, {"index", "0"}, {"context", "message"}},
                        Nodes{Node{"query", {}, Nodes{Node{"devices", {{"version", "2"}}, {}}}},
                              Node{"list",
                                   {},
                                   Nodes{Node{"user", {{"jid", User(kAlice)}}, {}},
                                         Node{"user", {{"jid", User("491799999999")}}, {}}}}}}}};
  ASSERT_FALSE(bob.Send(deadline_, usync));
  auto r = bob.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "u1"; });
  ASSERT_TRUE(r.ok());
  const Nodes& users = r->GetChildByTag("usync", "list").GetChildren();
  ASSERT_EQ(users.size(), 2u);
  std::vector<std::string> ids;
  for (const Node& d : users[0].GetChildByTag("devices", "device-list").GetChildren()) ids.push_back(Attr(d, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1"}));
  // An account the service does not know is still listed, with no devices, and the query as a
  // whole does not fail.
  EXPECT_TRUE(users[1].GetChildByTag("devices", "device-list").GetChildren().empty());

  // Group info for a member, 403 for a non-member, 404 for no group.
  auto group_query = [&](RawPeer& p, const std::string& id, const types::JID& g) {
    Node q{"iq",
           {{"id", id}, {"xmlns", "w:g2"}, {"type", "get"}, {"to", g}},
           Nodes{Node{"query", {{"request", "interactive"}}, {}}}};
    EXPECT_FALSE(p.Send(deadline_, q));
    auto a = p.WaitFor(deadline_, [&](const Node& x) { return Attr(x, "id") == id; });
    EXPECT_TRUE(a.ok());
    return *a;
  };
  Node info = group_query(bob, "g1", kGroup);
  ASSERT_EQ(Attr(info, "type"), "result");
  const Node& group = info.GetChildByTag("group");
  EXPECT_EQ(Attr(group, "subject"), "Equipe");
  std::vector<std::string> members;
  for (const Node& p : group.GetChildren()) members.push_back(Attr(p, "jid") + "/" + Attr(p, "type"));
  // Alice is the one account in CreateGroup's last list, hence her type; ordinary members have
  // none, which leaves nothing after the slash.
  EXPECT_EQ(members, (std::vector<std::string>{User(kAlice).String() + "/superadmin", User(kBob).String() + "/",
                                               User(kCarol).String() + "/"}));
  RawPeer& dave = Connect(Dev(kDave, 0));
  EXPECT_EQ(Attr(group_query(dave, "g2", kGroup).GetChildByTag("error"), "code"), "403");
  EXPECT_EQ(Attr(group_query(bob, "g3", types::JID{"1203639", 0, 0, 0, "g.us"}).GetChildByTag("error"), "code"), "404");
  // The refusal of the unknown group is journalled as an answer too.
  EXPECT_EQ(svc().Journal().back().kind, Kind::kAnswered);
}

TEST_F(FakeServiceTest, ScriptRulesOverrideTheStateAndUnknownDevicesFollowTheScript) {
  Script s = Script::Default();
  // A rule for this namespace takes precedence over the registry, so the query gets the fixed
  // child instead of a device list.
  s.iq["usync"] = IQRule{};
  s.iq["usync"].content = Nodes{Node{"fixed", {}, {}}};
  fake_->SetScript(s);
  RawPeer& alice = Connect(Dev(kAlice, 0));
  ASSERT_FALSE(alice.Send(
      deadline_, Node{"iq", {{"id", "q1"}, {"xmlns", "usync"}, {"type", "get"}}, Nodes{Node{"usync", {}, {}}}}));
  auto r = alice.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "q1"; });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->GetOptionalChildByTag("fixed").second);

  // A device the registry does not know logs in as before; its stanzas are
  // left to the test.
  fake_->SetScript(Script::Default());
  KeyPair noise = NewKeyPair();
  // Connects directly, because Connect would look for a noise key and a journal entry of a
  // registered device.
  auto stranger = RawPeer::Connect(deadline_, fake_->URL(), Dev("491755555555", 2), noise);
  ASSERT_TRUE(stranger.ok());
  ASSERT_EQ((*stranger)->Next(deadline_)->Tag.view(), "success");
  ASSERT_FALSE((*stranger)->Send(deadline_, Node{"message", {{"id", "S1"}, {"to", User(kAlice)}}, {}}));
  std::shared_ptr<FakeChatConn> conn;
  // A connection without a registered device is found by the numeric user name in its login
  // payload. IsLogin is asked first, so the payload is read only for connections that are logins.
  for (auto& c : fake_->Conns()) {
    if (c->IsLogin() && c->Payload().username() == 491755555555) conn = c;
  }
  ASSERT_TRUE(conn);
  auto m = conn->WaitForNode(deadline_, [](const Node& x) { return x.Tag.view() == "message"; });
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(Attr(*m, "id"), "S1");
  EXPECT_FALSE(conn->Device().has_value());
}

// The handshake itself completes, so the connection is made without an error; the refusal comes
// afterwards as the first stanza. That is why Connect, which expects success, is not used.
TEST_F(FakeServiceTest, ALoginWithAnotherNoiseKeyIsRefused) {
  auto p = RawPeer::Connect(deadline_, fake_->URL(), Dev(kBob, 5), NewKeyPair());
  ASSERT_TRUE(p.ok());
  auto first = (*p)->Next(deadline_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Tag.view(), "failure");
  EXPECT_EQ(Attr(*first, "reason"), "401");
  ASSERT_EQ(svc().Failures().size(), 1u);
  EXPECT_NE(svc().Failures()[0].detail.find("noise key"), std::string::npos);
}

TEST_F(FakeServiceTest, UndecodableFramesAreJournalledAsFailures) {
  RawPeer& alice = Connect(Dev(kAlice, 0));
  // The first byte is zero, so the length is given explicitly. These bytes are decrypted and then
  // fail to decode, unlike the frame sent at the end of the test.
  ASSERT_FALSE(alice.SendRaw(deadline_, std::string("\x00\xf8\x05", 3)));
  auto f = svc().WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kFailure; });
  ASSERT_TRUE(f.ok());
  EXPECT_NE(f->detail.find("undecodable frame"), std::string::npos) << f->detail;
  EXPECT_EQ(f->from, Dev(kAlice, 0));
  // The connection goes on.
  ASSERT_FALSE(alice.Send(deadline_, Node{"iq", {{"id", "p1"}, {"xmlns", "w:p"}, {"type", "get"}}, {}}));
  // Any answer will do: it shows that the service still reads this connection after the bad frame.
  EXPECT_TRUE(alice.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "p1"; }).ok());
  // A frame that does not decrypt is one too.
  ASSERT_FALSE(alice.SendUnencrypted(std::string(40, '\x17')));
  const uint64_t first = f->seq;
  auto g =
      svc().WaitFor(deadline_, [first](const JournalEntry& e) { return e.kind == Kind::kFailure && e.seq > first; });
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->from, Dev(kAlice, 0));
  EXPECT_EQ(svc().Failures().size(), 2u);
}

// The bundle the service hands out is one the Signal engine starts a
// session from: a real prekey message crosses the service and decrypts.
TEST_F(FakeServiceTest, ARealPrekeyMessageCrossesTheServiceAndDecrypts) {
  namespace sp = signal_protocol;
  auto rand = kit::SecureRandom();
  sp::testing::TestDevice alice(kAlice, 0, rand), bob(kBob, 5, rand);
  auto raw = [](const sp::ecc::ECPublicKeyPtr& k) {
    auto b = k->PublicKey();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // Bob's device registers its engine's keys.
  DeviceKeys k;
  k.identity_pub = raw(bob.Identity().PublicKey().PublicKey());
  k.registrationID = bob.RegistrationID();
  auto spk = bob.Store()->LoadSignedPreKey(deadline_, 1);
  ASSERT_TRUE(spk.ok());
  keys::PreKey signed_key;
  signed_key.KeyID = 1;
  std::string spk_pub = raw((*spk)->KeyPair().PublicKey());
  std::copy(spk_pub.begin(), spk_pub.end(), signed_key.KeyPair.Pub.begin());
  signed_key.Signature = (*spk)->Signature();
  k.signed_pre_key = signed_key;
  for (uint32_t i = 1; i <= 3; i++) {
    auto pk = bob.Store()->LoadPreKey(deadline_, i);
    ASSERT_TRUE(pk.ok());
    keys::PreKey one;
    one.KeyID = i;
    std::string pub = raw((*pk)->KeyPair().PublicKey());
    std::copy(pub.begin(), pub.end(), one.KeyPair.Pub.begin());
    k.one_time_pre_keys.push_back(one);
  }
  // Keeps the noise key from Register, so that Connect can still log this device in after its
  // other keys have been replaced.
  k.noise_pub = noise_[Dev(kBob, 5).String()].pub;
  // Takes the place of the random keys that SetUp registered for this device. It has to come
  // before the fetch, or Alice would get a bundle for which Bob's engine has no private keys.
  ASSERT_FALSE(svc().AddDevice(Dev(kBob, 5), std::move(k)));
  RawPeer& a = Connect(Dev(kAlice, 0));
  RawPeer& b = Connect(Dev(kBob, 5));

  // Alice fetches the bundle through the service and reads it.
  ASSERT_FALSE(a.Send(deadline_, Node{"iq",
                                      {{"id", "k1"}, {"xmlns", "encrypt"}, {"type", "get"}},
                                      Nodes{Node{"key", {}, Nodes{Node{"user", {{"jid", Dev(kBob, 5)}}, {}}}}}}));
  auto answer = a.WaitFor(deadline_, [](const Node& x) { return Attr(x, "id") == "k1"; });
  ASSERT_TRUE(answer.ok());
  const Node& user = answer->GetChildByTag("list", "user");
  auto bytes_of = [](const Node& n) { return std::string(n.Content.ByteContent()->data.view()); };
  // Reads big-endian bytes of whatever length up to four, which covers the three-byte key ids as
  // well as the four-byte registration: 00 00 03 gives 3.
  auto be = [](std::string_view s) {
    uint32_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return v;
  };
  auto pub_key = [](const std::string& s) { return sp::ecc::NewDjbECPublicKey(sp::ecc::KeyFromBytes(s)); };
  const Node& ks = user.GetChildByTag("keys");
  std::array<uint8_t, 64> sig;
  std::string sig_bytes = bytes_of(ks.GetChildByTag("skey", "signature"));
  // The copy below writes into a fixed array of 64 bytes, so the length must be right before it
  // runs.
  ASSERT_EQ(sig_bytes.size(), 64u);
  std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
  // All key material comes from the service's answer; only the device number 5 is written in by
  // hand.
  auto bundle = sp::keys::prekey::NewBundle(
      be(bytes_of(user.GetChildByTag("registration"))), 5,
      sp::optional::NewOptionalUint32(be(bytes_of(ks.GetChildByTag("key", "id")))),
      pub_key(bytes_of(ks.GetChildByTag("key", "value"))), be(bytes_of(ks.GetChildByTag("skey", "id"))),
      pub_key(bytes_of(ks.GetChildByTag("skey", "value"))), sig,
      sp::identity::NewKey(pub_key(bytes_of(ks.GetChildByTag("identity")))));
  auto builder = alice.BuilderFor(bob);
  // The engine checks the signed prekey's signature against the identity here, so a bundle that
  // mixes old and new keys would fail at this step.
  ASSERT_FALSE(builder->ProcessBundle(deadline_, bundle));
  auto ct = sp::session::NewCipher(builder, bob.Address())->Encrypt(deadline_, "Bom dia");
  ASSERT_TRUE(ct.ok()) << ct.error().text();
  // The first message of a session built from a bundle must be a prekey message, as Bob has no
  // session yet to decrypt an ordinary one.
  ASSERT_EQ((*ct)->Type(), sp::protocol::kPreKeyType);

  Node msg{
      "message",
      {{"id", "SIG1"}, {"type", "text"}, {"to", User(kBob)}},
      Nodes{
          Node{"participants", {}, Nodes{Node{"to", {{"jid", Dev(kBob, 5)}}, Nodes{Enc("pkmsg", (*ct)->Serialize())}}}},
          Bytes("device-identity", "identity")}};
  ASSERT_FALSE(a.Send(deadline_, msg));
  auto got = b.WaitFor(deadline_, [](const Node& x) { return x.Tag.view() == "message"; });
  ASSERT_TRUE(got.ok());
  auto pkmsg = sp::protocol::NewPreKeySignalMessageFromBytes(
      bytes_of(got->GetChildByTag("enc")), bob.Serializer()->PreKeySignalMessage, bob.Serializer()->SignalMessage);
  ASSERT_TRUE(pkmsg.ok()) << pkmsg.error().text();
  auto plain = bob.CipherFor(alice)->DecryptMessage(deadline_, *pkmsg);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "Bom dia");
  // The fetch used one of the three one-time prekeys; sending the message used no more.
  EXPECT_EQ(svc().PreKeyCount(Dev(kBob, 5)), 2);
}

// A device whose client stopped reading holds up nobody: its copies queue
// on its own connection while the other recipient and the sender's acks go
// on.
TEST_F(FakeServiceTest, FanOutDoesNotWaitForAStalledConnection) {
  RawPeer& alice = Connect(Dev(kAlice, 0));
  RawPeer& bob = Connect(Dev(kBob, 0));
  // The last argument makes the peer stop reading. Its success stanza is therefore not waited for
  // on the wire, and the login is taken from the journal below.
  auto stalled = RawPeer::Connect(deadline_, fake_->URL(), Dev(kBob, 5), noise_[Dev(kBob, 5).String()], true);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(
      svc()
          .WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kLogin && e.from == Dev(kBob, 5); })
          .ok());
  // 200 copies of 64 KiB (12.5 MiB) for the stalled device: far more than
  // the socket buffers between them hold.
  const std::string big(64 << 10, 'x');
  constexpr int kMessages = 200;
  // Everything is sent before an ack is read. The stalled device stands first in each list, so a
  // service that waited for it would hold back the copy for Bob's device 0 as well.
  for (int i = 0; i < kMessages; i++) {
    const std::string id = "BIG" + std::to_string(i);
    Node msg{"message",
             {{"id", id}, {"type", "text"}, {"to", User(kBob)}},
             Nodes{Node{"participants",
                        {},
                        Nodes{Node{"to", {{"jid", Dev(kBob, 5)}}, Nodes{Enc("msg", big)}},
                              Node{"to", {{"jid", Dev(kBob, 0)}}, Nodes{Enc("msg", id)}}}}}};
    ASSERT_FALSE(alice.Send(deadline_, msg));
  }
  for (int i = 0; i < kMessages; i++) {
    const std::string id = "BIG" + std::to_string(i);
    ASSERT_TRUE(
        alice.WaitFor(deadline_, [&](const Node& x) { return x.Tag.view() == "ack" && Attr(x, "id") == id; }).ok())
        << id;
    // Takes the next stanza each time, so the copies must arrive complete and in the order sent,
    // from "BIG0" to "BIG199".
    auto m = bob.Next(deadline_);
    ASSERT_TRUE(m.ok()) << id;
    EXPECT_EQ(Attr(*m, "id"), id);
  }
  // Delivered means handed to the device's connection, not read by its client, so even the last
  // message has its entry.
  EXPECT_TRUE(svc().WaitDelivered(deadline_, Dev(kBob, 5), "BIG199").ok());
}

TEST(PairedDeviceTest, SeveralDevicesShareOneStoreWithRealSignatures) {
  kit::Context deadline = kit::testing::Deadline(30 * kit::kSecond);
  kit::testing::TempDir dir;
  auto container = sqlstore::Container::New(deadline, dir.File("session.db"), LogCapture::New());
  ASSERT_TRUE(container.ok()) << container.error().text();
  keys::KeyPair account = keys::NewKeyPair();
  std::vector<std::shared_ptr<store::Device>> saved;
  // Two devices signed by the same account key go into one database, and the store must keep both.
  for (uint16_t d : {3, 4}) {
    auto dev = SavePairedDevice(deadline, **container, account, Dev(kAlice, d));
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ((*dev)->ID->Device, d);
    saved.push_back(*dev);
  }
  auto all = (*container)->GetAllDevices(deadline);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  for (const auto& d : saved) {
    const auto& id = *d->Account;
    const std::string identity = KeyBytes(d->IdentityKey.Pub);
    EXPECT_EQ(id.accountsignaturekey(), KeyBytes(account.Pub));
    EXPECT_TRUE(VerifyAccountSignature(id, identity));
    // The device's signature covers the two prefix bytes, the details, the device's identity and
    // the account's public key, in that order; a change to one of them makes the check fail.
    EXPECT_TRUE(VerifyWith(identity, std::string("\x06\x01", 2) + id.details() + identity + KeyBytes(account.Pub),
                           id.devicesignature()));
    // A signature over another device's identity does not verify.
    EXPECT_FALSE(VerifyAccountSignature(id, KeyBytes(keys::NewKeyPair().Pub)));
  }
  // A store device registers with the service, its identity signed anew.
  FakeService svc(kit::RealClock());
  // This service stands alone, without a chat server or connections. The account was not added
  // beforehand, and only the first of the two stored devices is registered, hence the single
  // device at the end.
  ASSERT_FALSE(svc.AddStoreDevice(*saved[0]));
  auto id = svc.DeviceIdentity(Dev(kAlice, 3));
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(VerifyAccountSignature(*id, KeyBytes(saved[0]->IdentityKey.Pub)));
  EXPECT_EQ(svc.Devices(User(kAlice)).size(), 1u);
}

// Sender and service each list the devices in their own order, so their hashes can agree only if
// the order does not count. The ten characters are the prefix "2:" and eight more.
TEST(ParticipantListHashTest, IsOrderFreeAndTenCharacters) {
  std::vector<types::JID> a{Dev(kAlice, 0), Dev(kBob, 5), Dev(kCarol, 0)};
  std::vector<types::JID> b{Dev(kCarol, 0), Dev(kAlice, 0), Dev(kBob, 5)};
  EXPECT_EQ(ParticipantListHash(a), ParticipantListHash(b));
  EXPECT_EQ(ParticipantListHash(a).size(), 10u);
  EXPECT_TRUE(ParticipantListHash(a).starts_with("2:"));
  EXPECT_NE(ParticipantListHash(a), ParticipantListHash({Dev(kAlice, 0)}));
}

}  // namespace
}  // namespace chatlane::testsupport
