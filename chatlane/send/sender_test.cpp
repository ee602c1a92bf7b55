// Sending end to end: real clients, each on its own session.db, logged in
// to the routing fake chat service over loopback websockets with the Noise
// transport, on one FakeClock. A sent message is encrypted by the sending
// client, routed by the service and decrypted by the receiving clients'
// own receive path; the service checks the participant hash of group
// messages and journals every delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/client/client.h"
#include "chatlane/core/errors.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/queries/user.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/msgsecret.h"
#include "chatlane/send/reportingtoken.h"
#include "chatlane/send/sender.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/rawpeer.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/util/padding/padding.h"
#include "kit/crypto/crypto.h"
#include "kit/testing/deadline.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::send {
namespace {

using binary::Node;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeService;
using testsupport::JournalEntry;
using testsupport::LogCapture;
using types::JID;
using Kind = JournalEntry::Kind;
using WAWebProtobufsE2E::Message;

using testsupport::J;

Message Text(const std::string& text) {
  Message m;
  m.set_conversation(text);
  return m;
}

// ---- pure parts ----

TEST(SendParts, AckAttributesAreReadLeniently) {
  struct Row {
    binary::AttrMap attrs;
    int64_t server_id, error_code, unix_time;
    std::string phash;
  } rows[] = {
      {{{"id", "X"}, {"t", "1700000000"}, {"server_id", "77"}}, 77, 0, 1700000000, ""},
      {{{"id", "X"}, {"t", "1700000001"}, {"error", "479"}}, 0, 479, 1700000001, ""},
      {{{"id", "X"}, {"phash", "2:abcdefgh"}}, 0, 0, 0, "2:abcdefgh"},
      {{{"id", "X"}, {"t", "soon"}, {"error", "bad"}, {"server_id", "x"}}, 0, 0, 0, ""},
  };
  for (const auto& r : rows) {
    AckInfo info = ParseMessageAck(Node{"ack", r.attrs, {}});
    EXPECT_EQ(info.server_id, r.server_id);
    EXPECT_EQ(info.error_code, r.error_code);
    EXPECT_EQ(info.timestamp.IsZero() ? 0 : info.timestamp.Unix(), r.unix_time);
    EXPECT_EQ(info.phash, r.phash);
  }
}

// The fuzz seeds of the ack reader are these acks, encoded; with
// VELMO_WRITE_SEEDS set the test writes them anew.
TEST(SendParts, AckFuzzSeedsAreTheEncodedAcks) {
  const std::vector<Node> acks = {
      Node{"ack", {{"class", "message"}, {"id", "3EB0A1"}, {"t", "1700000000"}, {"server_id", "12"}}, {}},
      Node{"ack", {{"class", "message"}, {"id", "3EB0A2"}, {"t", "1700000001"}, {"error", "479"}}, {}},
      Node{"ack", {{"class", "message"}, {"id", "3EB0A3"}, {"phash", "2:abcdefgh"}, {"from", J("123@g.us")}}, {}},
  };
  const std::string dir = std::string(SEND_SOURCE_DIR) + "/fuzz/corpus/send_ack/";
  for (size_t i = 0; i < acks.size(); i++) {
    auto frame = binary::Marshal(acks[i]);
    ASSERT_TRUE(frame.ok());
    const std::string bytes = frame->substr(1);  // without the frame's flag byte
    const std::string path = dir + "ack" + std::to_string(i + 1);
    if (std::getenv("VELMO_WRITE_SEEDS") != nullptr) {
      std::ofstream(path, std::ios::binary) << bytes;
    }
    std::ifstream in(path, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, bytes) << path;
    auto back = binary::Unmarshal(stored);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(ParseMessageAck(*back).error_code, i == 1 ? 479 : 0);
  }
}

// The ring keeps the last 256 sends; a key sent again keeps its later
// message until its last slot is overwritten, never losing it when the
// older slot goes.
TEST(SendParts, RecentMessageRing) {
  RecentMessages ring;
  const JID bob = J("900@lid"), group = J("123@g.us");
  ring.Add(bob, "A", Text("first"));
  for (int i = 0; i < 100; i++) ring.Add(group, "fill" + std::to_string(i), Text("x"));
  ring.Add(bob, "A", Text("edited"));  // the same key again: a second slot
  ASSERT_TRUE(ring.Get(bob, "A"));
  EXPECT_EQ(ring.Get(bob, "A")->conversation(), "edited");
  // 155 more sends overwrite the first slot of "A" (256 slots in all).
  for (int i = 100; i < 255; i++) ring.Add(group, "fill" + std::to_string(i), Text("x"));
  EXPECT_TRUE(ring.Get(group, "fill0"));  // the slot after A's first
  ASSERT_TRUE(ring.Get(bob, "A")) << "the newer send of the key was dropped with its older slot";
  EXPECT_EQ(ring.Get(bob, "A")->conversation(), "edited");
  EXPECT_EQ(ring.Get(J("900@s.whatsapp.net"), "A"), nullptr);  // keyed by the destination as sent
  // Once its second slot is overwritten too, the entry goes.
  for (int i = 0; i < 101; i++) ring.Add(group, "more" + std::to_string(i), Text("y"));
  EXPECT_EQ(ring.Get(bob, "A"), nullptr);
  EXPECT_EQ(ring.Get(group, "fill0"), nullptr);
  EXPECT_TRUE(ring.Get(group, "more100"));
  EXPECT_EQ(ring.Size(), kRecentMessagesSize);
}

// A version-3 send is held in its own form, beside end-to-end ones.
TEST(SendParts, RecentMessageRingHoldsVersion3Sends) {
  RecentMessages ring;
  const JID bob = J("900@lid");
  auto app = std::make_shared<WAMsgApplication::MessageApplication>();
  app->mutable_metadata()->set_frankingkey("key");
  ring.Add(bob, "V3", app);
  ring.Add(bob, "V2", Text("oi"));
  auto v3 = ring.Lookup(bob, "V3");
  EXPECT_EQ(v3.fb, app);
  EXPECT_EQ(v3.msg, nullptr);
  auto v2 = ring.Lookup(bob, "V2");
  EXPECT_EQ(v2.fb, nullptr);
  ASSERT_NE(v2.msg, nullptr);
  EXPECT_EQ(v2.msg->conversation(), "oi");
  // The same key sent again in the other form holds only the later one.
  ring.Add(bob, "V3", Text("again"));
  EXPECT_EQ(ring.Lookup(bob, "V3").fb, nullptr);
  EXPECT_EQ(ring.Lookup(bob, "V3").msg->conversation(), "again");
}

TEST(SendParts, SenderKeyLockKeyText) {
  // The key a group's sender key is locked under (one function, shared
  // with the receive area): the group and the sender's Signal address.
  EXPECT_EQ(core::SenderKeyLockKey("123@g.us", "900_1:3"), "123@g.us / 900_1:3");
  EXPECT_EQ(SignalAddressText(J("900:3@lid")), "900_1:3");
  EXPECT_EQ(SignalAddressText(J("5511:2@s.whatsapp.net")), "5511:2");
}

TEST(SendParts, MarshalAddsTheDeviceSentCopyOutsideGroupsAndNewsletters) {
  Message m = Text("oi");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  for (const auto& [to, copy] : std::vector<std::pair<std::string, bool>>{
           {"100@lid", true}, {"status@broadcast", true}, {"123@g.us", false}, {"9@newsletter", false}}) {
    auto out = marshalMessage(J(to), &m);
    ASSERT_TRUE(out.ok());
    Message back;
    ASSERT_TRUE(back.ParseFromString(out->plaintext));
    EXPECT_EQ(back.conversation(), "oi");
    ASSERT_EQ(out->device_sent_copy.has_value(), copy) << to;
    if (copy) {
      Message dsm;
      ASSERT_TRUE(dsm.ParseFromString(*out->device_sent_copy));
      EXPECT_EQ(dsm.devicesentmessage().destinationjid(), to);
      EXPECT_EQ(dsm.devicesentmessage().message().conversation(), "oi");
      EXPECT_EQ(dsm.messagecontextinfo().messagesecret(), std::string(32, 's'));
    }
  }
  auto none = marshalMessage(J("9@newsletter"), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->plaintext.empty());
  EXPECT_FALSE(marshalMessage(J("100@lid"), nullptr).ok());
}

TEST(SendParts, TheDeviceSentCopyIsTheProtobufEncodingOfTheWrappedMessage) {
  // The copy is written from the message's own bytes: byte for byte what
  // encoding a Message that wraps a copy of it gives.
  auto wrapped = [](const std::string& to, const Message& m) {
    Message copy;
    auto* dsm = copy.mutable_devicesentmessage();
    dsm->set_destinationjid(to);
    *dsm->mutable_message() = m;
    if (m.has_messagecontextinfo()) *copy.mutable_messagecontextinfo() = m.messagecontextinfo();
    return copy.SerializeAsString();
  };
  Message with_secret = Text("oi");
  with_secret.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  Message empty_context = Text("oi");
  empty_context.mutable_messagecontextinfo();
  Message big;  // lengths of two and three varint bytes, nested
  big.mutable_extendedtextmessage()->set_text(std::string(300000, 't'));
  big.mutable_extendedtextmessage()->set_title(std::string(200, 'c'));
  big.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  big.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(std::string(150, 'p'));
  Message unknown = Text("oi");  // a field this build does not know, kept
  {
    std::string bytes = unknown.SerializeAsString();
    bytes += std::string("\xf8\xff\x03\x07", 4);  // field 8191, varint 7
    ASSERT_TRUE(unknown.ParseFromString(bytes));
    ASSERT_EQ(unknown.GetReflection()->GetUnknownFields(unknown).field_count(), 1);
  }
  Message reaction;
  reaction.mutable_reactionmessage()->mutable_key()->set_id("3EB0AA");
  reaction.mutable_reactionmessage()->set_text("👀");
  reaction.mutable_reactionmessage()->set_sendertimestampms(1700000000000);
  const std::vector<std::pair<std::string, const Message*>> cases = {
      {"100@lid", &with_secret},  {"5511900000002@s.whatsapp.net", &empty_context},
      {"status@broadcast", &big}, {"100@lid", &unknown},
      {"100@lid", &reaction},     {"100@lid", &Message::default_instance()}};
  for (const auto& [to, m] : cases) {
    auto out = marshalMessage(J(to), m);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->plaintext, m->SerializeAsString());
    ASSERT_TRUE(out->device_sent_copy.has_value());
    EXPECT_EQ(*out->device_sent_copy, wrapped(to, *m)) << to << " " << m->ShortDebugString().substr(0, 80);
  }
  // The unknown field is in the copy's message as well.
  auto copy = marshalMessage(J("100@lid"), &unknown);
  ASSERT_TRUE(copy.ok() && copy->device_sent_copy.has_value());
  Message parsed;
  ASSERT_TRUE(parsed.ParseFromString(*copy->device_sent_copy));
  const Message& inner = parsed.devicesentmessage().message();
  const auto& fields = inner.GetReflection()->GetUnknownFields(inner);
  ASSERT_EQ(fields.field_count(), 1);
  EXPECT_EQ(fields.field(0).number(), 8191);
  EXPECT_EQ(fields.field(0).varint(), 7u);
}

// The copy above is written by hand on the ground that encoding a message
// gives the same bytes every time, for the message and for a copy of it.
// A map field would break that (its entries need not come out in the same
// order); no message a Message can hold has one.
TEST(SendParts, NoMessageInAMessageHasAMapField) {
  std::vector<const google::protobuf::Descriptor*> todo = {Message::descriptor()};
  std::set<const google::protobuf::Descriptor*> seen(todo.begin(), todo.end());
  while (!todo.empty()) {
    const google::protobuf::Descriptor* d = todo.back();
    todo.pop_back();
    for (int i = 0; i < d->field_count(); i++) {
      const google::protobuf::FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->is_map()) << f->full_name();
      const google::protobuf::Descriptor* sub = f->message_type();
      if (sub != nullptr && seen.insert(sub).second) todo.push_back(sub);
    }
  }
  EXPECT_GT(seen.size(), 10u);
}

// ---- against the routing service ----

const std::string kAlice = "5511900000001";
const std::string kBob = "5511900000002";
const std::string kCarol = "5511900000003";
const std::string kDave = "5511900000004";  // an account without a LID
const JID kGroup = J("120363000000000099@g.us");

JID User(const std::string& u) { return J(u + "@s.whatsapp.net"); }
JID LIDUser(const std::string& u) { return J("9" + u.substr(4) + "@lid"); }
JID Dev(const std::string& u, uint16_t d) { return JID{u, 0, d, 0, std::string(types::DefaultUserServer)}; }
JID LIDDev(const std::string& u, uint16_t d) {
  JID l = LIDUser(u);
  l.Device = d;
  return l;
}

struct Peer {
  std::string name;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<LogCapture> log = LogCapture::New();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<Client> cli;
};

class SendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::FakeChatOptions opts;
    opts.clock = clock_;
    // Token issuing after a direct send asks the service; it answers.
    opts.script.iq["privacy"] = testsupport::IQRule{};
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    for (const auto& u : {kAlice, kBob, kCarol}) {
      account_keys_[u] = keys::NewKeyPair();
      ASSERT_FALSE(svc().AddAccount(User(u), account_keys_[u], LIDUser(u)));
    }
    account_keys_[kDave] = keys::NewKeyPair();
    ASSERT_FALSE(svc().AddAccount(User(kDave), account_keys_[kDave]));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& [name, p] : peers_) {
        for (const auto& l : p->log->Lines()) std::cerr << name << ": " << l << "\n";
      }
      for (const auto& e : svc().Failures()) std::cerr << "service failure: " << e.detail << "\n";
    }
    for (auto& [_, p] : peers_) {
      if (p->cli) p->cli->Disconnect();
    }
    for (auto& [_, p] : peers_) p->cli.reset();
    fake_.reset();
    for (auto& [_, p] : peers_) {
      p->device.reset();
      if (p->container) (void)p->container->Close();
    }
  }

  FakeService& svc() { return fake_->service(); }

  // A linked device of `user` with its own session.db, registered with the
  // service, connected and logged in (its prekeys uploaded).
  Peer& Add(const std::string& user, uint16_t device) {
    auto p = std::make_unique<Peer>();
    p->name = user + ":" + std::to_string(device);
    auto c = sqlstore::Container::New(deadline_, dir_.File(p->name + ".db"), waLog::DiscardLogger());
    EXPECT_TRUE(c.ok()) << c.error().text();
    p->container = *c;
    JID lid = user == kDave ? JID() : LIDDev(user, device);
    auto d = testsupport::SavePairedDevice(deadline_, *p->container, account_keys_[user], Dev(user, device), lid);
    EXPECT_TRUE(d.ok()) << d.error().text();
    p->device = *d;
    Register(*p->device, true);
    p->cli = NewClient(p->device, p->log, ClientOptions{clock_, nullptr, nullptr});
    p->cli->Service.ChatURL = fake_->URL();
    p->cli->Service.ServerCertRootKey = fake_->RootKey();
    p->cli->Service.ChatRootCAsPEM = "";
    p->cli->AddEventHandler([ev = p->events](const events::Event& e) { ev->Add(e); });
    EXPECT_FALSE(p->cli->Connect());
    EXPECT_TRUE(p->events->Wait<events::Connected>(deadline_) != nullptr) << p->name;
    Peer& ref = *p;
    peers_[p->name] = std::move(p);
    return ref;
  }

  // Registers `device` with the service, with a small stock of prekeys
  // uploaded as the service holds them (the login then has no upload to
  // make); with `noise`, only its own noise key may log in as it.
  void Register(store::Device& device, bool noise) {
    EXPECT_FALSE(testsupport::RegisterWithPreKeyStock(deadline_, svc(), device, noise));
  }

  // The assistant bot: a device of its own store, registered and logged in
  // under its number as a bare peer.
  struct Bot {
    std::shared_ptr<sqlstore::Container> db;
    std::shared_ptr<store::Device> device;
    std::unique_ptr<testsupport::RawPeer> peer;
    ~Bot() {
      if (peer) peer->Close();
      device.reset();
      if (db) (void)db->Close();
    }
  };
  std::unique_ptr<Bot> StartBot() {
    auto bot = std::make_unique<Bot>();
    auto db = sqlstore::Container::New(deadline_, dir_.File("bot.db"), waLog::DiscardLogger());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return nullptr;
    bot->db = *db;
    const keys::KeyPair key = keys::NewKeyPair();
    const JID phone = Dev(types::AssistantBotJID.User, 0);
    EXPECT_FALSE(svc().AddBot(types::AssistantBotJID, key));
    auto device = testsupport::SavePairedDevice(deadline_, *bot->db, key, phone);
    EXPECT_TRUE(device.ok()) << device.error().text();
    if (!device.ok()) return nullptr;
    bot->device = *device;
    Register(*bot->device, false);
    auto peer = testsupport::RawPeer::Connect(deadline_, fake_->URL(), phone, testsupport::NewKeyPair());
    EXPECT_TRUE(peer.ok()) << peer.error().text();
    if (!peer.ok()) return nullptr;
    bot->peer = std::move(*peer);
    auto first = bot->peer->Next(deadline_);
    EXPECT_TRUE(first.ok() && first->Tag == "success");
    return bot;
  }
  // The bot's decryption of the `enc` child of `msg`, unpadded and decoded.
  std::optional<Message> BotOpens(Bot& bot, const Node& msg) {
    namespace sp = signal_protocol;
    const JID from = msg.AttrGetter().JID("from");
    const Node& enc = msg.GetChildByTag("enc");
    const auto addr = sp::protocol::NewSignalAddress(from.SignalAddressUser(), from.Device);
    auto cipher =
        sp::session::NewCipher(sp::session::NewBuilderFromSignal(bot.device, addr, store::SignalSerializer()), addr);
    auto pk = sp::protocol::NewPreKeySignalMessageFromBytes(std::string(enc.Content.ByteContent()->data.view()),
                                                            store::SignalSerializer()->PreKeySignalMessage,
                                                            store::SignalSerializer()->SignalMessage);
    EXPECT_TRUE(pk.ok()) << pk.error().text();
    if (!pk.ok()) return std::nullopt;
    auto padded = cipher->DecryptMessage(deadline_, *pk);
    EXPECT_TRUE(padded.ok()) << padded.error().text();
    if (!padded.ok()) return std::nullopt;
    auto plain = padding::unpadMessage(*padded, 2);
    Message out;
    EXPECT_TRUE(plain.ok() && out.ParseFromString(*plain));
    return out;
  }

  // The text of message `id` as `p` decrypted it; empty when it never came.
  // (A group message's distribution part is an event of its own, without
  // text.)
  std::string Received(Peer& p, const std::string& id) {
    for (size_t n = 1;; n++) {
      const auto* m = p.events->Wait<events::Message>(deadline_, n);
      if (m == nullptr) return {};
      if (m->Info.ID == id && m->Message && !m->Message->conversation().empty()) return m->Message->conversation();
    }
  }

  std::vector<JournalEntry> Deliveries(const std::string& id) {
    std::vector<JournalEntry> out;
    for (const auto& e : svc().Journal()) {
      if (e.kind == Kind::kDelivered && e.id == id) out.push_back(e);
    }
    return out;
  }

  // The Message event of `id` at `p` that carries text; null when none came.
  const events::Message* ReceivedEvent(Peer& p, const std::string& id) {
    for (size_t n = 1;; n++) {
      const auto* m = p.events->Wait<events::Message>(deadline_, n);
      if (m == nullptr) return nullptr;
      if (m->Info.ID == id && m->Message && !m->Message->conversation().empty()) return m;
    }
  }

  // A retry receipt from `p` for message `id` of device `sender` (in
  // `group` when given), as a device that failed to decrypt it sends one.
  void SendRetry(Peer& p, const std::string& id, const JID& sender, const JID& group = {}) {
    binary::AttrMap attrs{{"id", id}, {"type", "retry"}};
    if (group.IsEmpty()) {
      attrs.Set("to", sender);
    } else {
      attrs.Set("to", group);
      attrs.Set("participant", sender);
    }
    Node receipt{
        "receipt", std::move(attrs),
        binary::Nodes{
            Node{"retry", {{"count", int64_t{1}}, {"id", id}, {"t", clock_->Now().Unix()}, {"v", int64_t{1}}}, {}},
            Node{"registration", {}, binary::Bytes{std::string("\0\0\4\1", 4)}}}};
    ASSERT_FALSE(testsupport::ClientTestPeer(*p.cli).core().SendNode(deadline_, receipt));
  }

  // Waits for the `n`th line of `p`'s log that contains `part`.
  bool WaitLog(Peer& p, const std::string& part, size_t n = 1) {
    return !p.log->WaitFor(kit::testing::Deadline(), part, n);
  }

  static size_t LogCount(Peer& p, const std::string& part) { return p.log->Count(part); }

  kit::Context deadline_ = kit::testing::Deadline(90 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-send"};
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::unique_ptr<FakeChat> fake_;
  std::map<std::string, keys::KeyPair> account_keys_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
};

// A direct message to a user with two devices from an account with another
// device: the phone number is switched to the LID, three copies leave (two
// for the recipient, the device-sent copy for the own other device), each
// a prekey message the first time and a plain one the second, and all
// decrypt; the answer decrypts on both of the sender's devices.
TEST_F(SendServiceTest, DirectMessageToEveryDeviceOfBothAccounts) {
  Peer& alice = Add(kAlice, 1);
  Peer& alice2 = Add(kAlice, 2);
  Peer& bob0 = Add(kBob, 0);
  Peer& bob3 = Add(kBob, 3);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Message msg = Text("Bom dia " + std::to_string(round));
    auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.Destination, LIDUser(kBob));
    EXPECT_EQ(res.Sender, LIDDev(kAlice, 1));
    EXPECT_EQ(res.ID.size(), 22u);
    EXPECT_FALSE(res.Timestamp.IsZero());
    EXPECT_GT(res.Timings.DeviceLookup, kit::Duration());
    EXPECT_GT(res.Timings.PeerEncrypt, kit::Duration());
    EXPECT_GT(res.Timings.AckWait, kit::Duration());
    if (round == 0) {
      EXPECT_GT(res.Timings.LIDLookup, kit::Duration());
    }

    std::set<std::string> to, types;
    for (const auto& e : Deliveries(res.ID)) {
      to.insert(e.to.String());
      const Node& enc = e.node.GetChildByTag("enc");
      types.insert(enc.AttrGetter().String("type"));
      EXPECT_EQ(e.node.AttrGetter().OptionalJIDOrEmpty("from"), LIDDev(kAlice, 1));
    }
    EXPECT_EQ(to, (std::set<std::string>{Dev(kBob, 0).String(), Dev(kBob, 3).String(), Dev(kAlice, 2).String()}));
    // Prekey messages until the other side has answered.
    EXPECT_EQ(types, std::set<std::string>{"pkmsg"});
    EXPECT_EQ(Received(bob0, res.ID), msg.conversation());
    EXPECT_EQ(Received(bob3, res.ID), msg.conversation());
    EXPECT_EQ(Received(alice2, res.ID), msg.conversation());
  }

  Message reply = Text("Bom dia, Alice");
  auto [res, err] = bob3.cli->SendMessage(deadline_, User(kAlice), &reply);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Received(alice, res.ID), "Bom dia, Alice");
  EXPECT_EQ(Received(alice2, res.ID), "Bom dia, Alice");
  EXPECT_EQ(Received(bob0, res.ID), "Bom dia, Alice");
  // Bob's devices have answered Alice's: her next message is a plain one.
  Message after = Text("Até já");
  auto [res2, err2] = alice.cli->SendMessage(deadline_, User(kBob), &after);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(Received(bob3, res2.ID), "Até já");
  for (const auto& e : Deliveries(res2.ID)) {
    if (e.to == Dev(kBob, 3)) {
      EXPECT_EQ(e.node.GetChildByTag("enc").AttrGetter().String("type"), "msg");
    }
  }
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A group message: one sender-key ciphertext for every member device, the
// distribution message per device, and the participant hash the service
// checks; a second send uses the next key of the same chain.
TEST_F(SendServiceTest, GroupMessageEveryMemberDeviceDecrypts) {
  Peer& alice = Add(kAlice, 1);
  Peer& alice2 = Add(kAlice, 2);
  Peer& bob0 = Add(kBob, 0);
  Peer& bob3 = Add(kBob, 3);
  Peer& carol = Add(kCarol, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}));

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Message msg = Text("Reunião às " + std::to_string(10 + round));
    auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.Destination, kGroup);
    EXPECT_EQ(res.Sender, Dev(kAlice, 1));  // not LID-addressed
    EXPECT_GT(res.Timings.GroupEncrypt, kit::Duration());
    EXPECT_GT(res.Timings.NodeSend, kit::Duration());
    for (Peer* p : {&alice2, &bob0, &bob3, &carol}) EXPECT_EQ(Received(*p, res.ID), msg.conversation()) << p->name;
    auto ack = svc().WaitAck(deadline_, Dev(kAlice, 1), res.ID);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->node.AttrGetter().OptionalString("phash"), *svc().GroupHash(kGroup));
  }
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 0u);

  // A member the client does not know of yet: the service's hash differs,
  // the client warns and drops its group entry, and the next send asks again.
  Add(kDave, 0);
  ASSERT_FALSE(
      svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob), User(kCarol), User(kDave)}, {User(kAlice)}));
  Message msg = Text("Dave chegou");
  auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 1u);
  Message again = Text("Bem-vindo");
  auto [res2, err2] = alice.cli->SendMessage(deadline_, kGroup, &again);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(Received(*peers_.at(kDave + ":0"), res2.ID), "Bem-vindo");
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 1u);
  // The hash the client sent follows the devices sent to: the service
  // records a failure for a stanza whose hash is not its own, which the
  // first send (with the list from before Dave) has and the second, with
  // the new list's hash, has not.
  auto ack2 = svc().WaitAck(deadline_, Dev(kAlice, 1), res2.ID);
  ASSERT_TRUE(ack2.ok());
  size_t stale = 0;
  for (const auto& f : svc().Failures()) {
    EXPECT_NE(f.id, res2.ID) << f.detail;
    if (f.id == res.ID) stale++;
  }
  EXPECT_EQ(stale, 1u);
}

// The participant hash of the last device lists is kept with them: for
// each list in turn (a repeat after another list, one dropped after four
// others, lists that differ only in a device's number, agent or server, a
// reordered one) it is the hash of that list.
TEST_F(SendServiceTest, TheKeptParticipantHashIsTheHashOfTheListGiven) {
  Peer& alice = Add(kAlice, 1);
  send::Sender& sender = testsupport::ClientTestPeer(*alice.cli).sender();
  const std::vector<JID> a = {Dev(kAlice, 0), Dev(kBob, 0), LIDDev(kCarol, 2)};
  const std::vector<JID> other_device = {Dev(kAlice, 0), Dev(kBob, 3), LIDDev(kCarol, 2)};
  const std::vector<JID> other_agent = {Dev(kAlice, 0), JID{kBob, 1, 0, 0, std::string(types::DefaultUserServer)},
                                        LIDDev(kCarol, 2)};
  const std::vector<JID> other_server = {Dev(kAlice, 0), JID{kBob, 0, 0, 0, std::string(types::HiddenUserServer)},
                                         LIDDev(kCarol, 2)};
  const std::vector<JID> reordered = {LIDDev(kCarol, 2), Dev(kAlice, 0), Dev(kBob, 0)};
  const std::vector<JID> one = {Dev(kDave, 0)};
  const std::vector<const std::vector<JID>*> steps = {&a,
                                                      &other_device,
                                                      &a,
                                                      &other_agent,
                                                      &other_server,
                                                      &reordered,
                                                      &one,
                                                      &a,  // a dropped for `one`, hashed again
                                                      &other_device,
                                                      &reordered,
                                                      &one,
                                                      &other_server,
                                                      &a,
                                                      &a};
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(sender.ParticipantHash(*steps[i]), queries::participantListHashV2(*steps[i])) << "step " << i;
  }
  // The near lists are lists of their own; the order is not part of it.
  const std::string hash_a = queries::participantListHashV2(a);
  for (const auto* near : {&other_device, &other_agent, &other_server}) {
    EXPECT_NE(queries::participantListHashV2(*near), hash_a);
  }
  EXPECT_EQ(queries::participantListHashV2(reordered), hash_a);
}

// A group send takes its own sender key's lock under the key the receive
// area locks the same record under: while that lock is held (as a
// decryption holds it), the send waits, and its wait ends with its context.
TEST_F(SendServiceTest, AGroupSendWaitsForTheSenderKeyLockTheReceiveAreaTakes) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob)}, {User(kAlice)}));
  Message first = Text("primeira");
  auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &first);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(Received(bob, res.ID), "primeira");

  const std::string key = core::SenderKeyLockKey(kGroup.String(), SignalAddressText(alice.device->GetLID()));
  auto held = testsupport::ClientTestPeer(*alice.cli).signal_locks().SenderKeys().Lock(deadline_, key);
  ASSERT_TRUE(held.ok());
  SendOptions opts;
  opts.MessageID = "3EB0HELDKEY";
  auto [cctx, cancel] = kit::WithCancel(deadline_);
  auto waiting = std::async(std::launch::async, [&, c = cctx] {
    Message msg = Text("espera");
    return alice.cli->SendMessage(c, kGroup, &msg, {opts});
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel();
  auto [res2, err2] = waiting.get();
  EXPECT_TRUE(kit::Is(err2, kit::ErrCanceled)) << err2.text();
  EXPECT_TRUE(Deliveries("3EB0HELDKEY").empty());

  held->Release();
  Message after = Text("depois");
  auto [res3, err3] = alice.cli->SendMessage(deadline_, kGroup, &after);
  ASSERT_FALSE(err3) << err3.text();
  EXPECT_EQ(Received(bob, res3.ID), "depois");
}

// The store commits of a group message, with the decrypted-event buffer on
// (as the gateway runs): the sender writes its sender-key step and the
// sessions it used in one commit; the receiver decrypts both payloads (the
// distribution and the group message) and stores the distributed key in
// one commit, and clears the buffer entries of handled messages in the
// next stanza's commit, or in one of its own when no stanza follows. The
// distribution that comes with every message leaves the receiver's record
// with one state.
TEST_F(SendServiceTest, AGroupMessageCostsOneCommitToSendAndOneToReceive) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  bob.cli->EnableDecryptedEventBuffer = true;
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob)}, {User(kAlice)}));
  auto commits = [](Peer& p) { return p.container->db()->Commits(); };
  auto send = [&](const std::string& text) {
    Message msg = Text(text);
    auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
    EXPECT_FALSE(err) << err.text();
    return res.ID;
  };
  // Until every payload's receipt came back and the stanza queue went idle.
  auto settle = [&](const std::vector<std::string>& ids, uint64_t want) {
    for (const auto& id : ids) ASSERT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 1), id).ok()) << id;
    ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return commits(bob) >= want; }));
  };
  std::string first = send("primeira");  // sessions and keys are made
  ASSERT_EQ(Received(bob, first), "primeira");
  settle({first}, 0);
  ASSERT_TRUE(WaitLog(bob, "Deleted event plaintext", 2));

  // The fewest commits of three rounds (a write of the clients' own
  // background work may fall into one of them).
  uint64_t send_commits = UINT64_MAX, receive_commits = UINT64_MAX;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const uint64_t a0 = commits(alice), b0 = commits(bob);
    const size_t cleared = LogCount(bob, "Deleted event plaintext");
    std::string id = send("rodada " + std::to_string(round));
    EXPECT_EQ(Received(bob, id), "rodada " + std::to_string(round));
    settle({id}, b0 + 2);
    ASSERT_TRUE(WaitLog(bob, "Deleted event plaintext", cleared + 2));
    send_commits = std::min(send_commits, commits(alice) - a0);
    receive_commits = std::min(receive_commits, commits(bob) - b0);
  }
  EXPECT_EQ(send_commits, 1u);
  EXPECT_EQ(receive_commits, 2u);  // the decryption, then the clearing

  // A burst queued behind a slow handler: decrypted in one commit (with the
  // clearing of the first), and one commit for the clearing after the last.
  // The fewest commits of up to three bursts: on a loaded machine a
  // receipt may wait past its 20 ms for the runner, and its own task then
  // commits the clearing.
  uint64_t burst_commits = UINT64_MAX;
  for (int round = 0; round < 3 && burst_commits != 3; round++) {
    SCOPED_TRACE(round);
    const std::string pause = "pausa " + std::to_string(round);
    auto release = std::make_shared<kit::Event>();
    bob.cli->AddEventHandler([release, pause](const events::Event& e) {
      const auto* m = events::Get<events::Message>(e);
      if (m != nullptr && m->Message && m->Message->conversation() == pause) (void)release->Wait(kit::Background());
      return true;
    });
    const uint64_t b0 = commits(bob);
    const size_t cleared = LogCount(bob, "Deleted event plaintext");
    std::vector<std::string> burst{send(pause)};
    ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return commits(bob) >= b0 + 1; }));
    for (int i = 0; i < 5; i++) burst.push_back(send("rajada " + std::to_string(i)));
    // Every stanza of the burst is queued (the frame path logs a stanza as
    // it queues it).
    for (size_t i = 1; i < burst.size(); i++) {
      ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
        for (const auto& l : bob.log->Lines()) {
          if (l.find("<message ") != std::string::npos && l.find("id=\"" + burst[i] + "\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      }));
    }
    release->Set();
    for (size_t i = 1; i < burst.size(); i++) EXPECT_EQ(Received(bob, burst[i]), "rajada " + std::to_string(i - 1));
    settle(burst, b0 + 3);
    ASSERT_TRUE(WaitLog(bob, "Deleted event plaintext", cleared + 2 * burst.size()));
    burst_commits = std::min(burst_commits, commits(bob) - b0);
  }
  EXPECT_EQ(burst_commits, 3u);

  size_t states = 0;
  for (const JID& sender : {Dev(kAlice, 1), LIDDev(kAlice, 1)}) {
    auto rec = bob.device->LoadSenderKey(
        deadline_, signal_protocol::protocol::NewSenderKeyName(
                       kGroup.String(), signal_protocol::protocol::NewSignalAddress(sender.SignalAddressUser(), 1)));
    ASSERT_TRUE(rec.ok());
    if (*rec) states += (*rec)->States().size();
  }
  EXPECT_EQ(states, 1u);
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// What one send commits to the sender's session.db, counted with the
// store's commit counter (commits that changed rows): a group send with
// sessions in place, a group send that makes a new session from a fetched
// bundle (its identity saved with it), and a direct text send each cost one
// commit. A send whose session write fails half-way (a trigger refuses it)
// reports the failure, sends nothing and leaves the store as it was (no
// identity of the new session, the other sessions and the sender key
// unchanged); the next send goes out and decrypts everywhere.
TEST_F(SendServiceTest, EverySendCommitsOnceAndAFailedSendLeavesNothingBehind) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  Peer& bob2 = Add(kBob, 1);
  Peer& carol = Add(kCarol, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}));
  auto db = alice.container->db();
  auto send = [&](const JID& to, const std::string& text) {
    Message msg = Text(text);
    return alice.cli->SendMessage(deadline_, to, &msg);
  };
  auto sent = [&](const JID& to, const std::string& text) {
    auto [res, err] = send(to, text);
    EXPECT_FALSE(err) << err.text();
    return res.ID;
  };
  // The stored rows of one table, key and value, in key order.
  auto rows = [&](const std::string& table, const std::string& key, const std::string& value) {
    std::map<std::string, std::string> out;
    auto r = db->Query(deadline_, "SELECT " + key + ", " + value + " FROM " + table);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    while (r->Next()) out[r->row().Text(0)] = r->row().Bytes(1);
    EXPECT_FALSE(r->Err());
    return out;
  };
  auto sessions = [&] { return rows("chatlane_sessions", "their_id", "session"); };
  auto identities = [&] { return rows("chatlane_identity_keys", "their_id", "identity"); };
  auto sender_keys = [&] { return rows("chatlane_sender_keys", "chat_id || ' ' || sender_id", "sender_key"); };
  // Carol's address in alice's store (the LID's, once the send moved to it).
  std::string carol_addr;
  auto forget_carol = [&] {
    ASSERT_TRUE(
        db->Exec(deadline_, "DELETE FROM chatlane_sessions WHERE their_id=$1", sqlstore::Args(carol_addr)).ok());
    ASSERT_TRUE(
        db->Exec(deadline_, "DELETE FROM chatlane_identity_keys WHERE their_id=$1", sqlstore::Args(carol_addr)).ok());
  };

  std::string first = sent(kGroup, "primeira");
  ASSERT_EQ(Received(bob, first), "primeira");
  ASSERT_EQ(Received(bob2, first), "primeira");
  ASSERT_EQ(Received(carol, first), "primeira");
  for (const auto& [addr, _] : sessions()) {
    if (addr.rfind(LIDUser(kCarol).SignalAddressUser() + ":", 0) == 0 || addr.rfind(kCarol + ":", 0) == 0) {
      carol_addr = addr;
    }
  }
  ASSERT_FALSE(carol_addr.empty());
  ASSERT_EQ(identities().count(carol_addr), 1u);

  // The commits of each of three rounds: every round costs the send's one
  // commit and at most one more (a write of the client's own background
  // work may fall into a round), and at least one round costs the send's
  // alone. Each round's figure is in the message.
  struct Case {
    const char* name;
    JID to;
    bool new_session;  // carol's session and identity are gone first
  };
  const Case cases[] = {
      {"group", kGroup, false},
      {"group, a new session from a bundle", kGroup, true},
  };
  auto fewest_commits = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    uint64_t fewest = UINT64_MAX;
    std::string figures;
    for (int round = 0; round < 3; round++) {
      if (c.new_session) forget_carol();
      const std::string text = std::string(c.name) + " " + std::to_string(round);
      const uint64_t before = db->Commits();
      std::string id = sent(c.to, text);
      const uint64_t commits = db->Commits() - before;
      figures += (figures.empty() ? "" : ", ") + std::to_string(commits);
      EXPECT_GE(commits, 1u) << "round " << round;
      EXPECT_LE(commits, 2u) << "round " << round;
      fewest = std::min(fewest, commits);
      EXPECT_EQ(Received(bob, id), text);
      if (c.to == kGroup) {
        EXPECT_EQ(Received(carol, id), text);
      }
      if (c.new_session) {
        EXPECT_EQ(identities().count(carol_addr), 1u);
      }
    }
    SCOPED_TRACE("commits of the rounds: " + figures);
    EXPECT_EQ(fewest, 1u);
    return fewest;
  };
  for (const Case& c : cases) EXPECT_EQ(fewest_commits(c), 1u) << c.name;

  // Half-way: the new session's identity is saved, then its session write
  // is refused.
  forget_carol();
  ASSERT_TRUE(
      db->Exec(deadline_, "CREATE TRIGGER refuse_session BEFORE INSERT ON chatlane_sessions WHEN NEW.their_id = '" +
                              carol_addr + "' BEGIN SELECT RAISE(ABORT, 'session write refused'); END")
          .ok());
  const auto sessions_before = sessions();
  const auto identities_before = identities();
  const auto keys_before = sender_keys();
  const size_t journal_before = svc().Journal().size();
  {
    auto [res, err] = send(kGroup, "recusada");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("failed to save cached sessions"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("session write refused"), std::string::npos) << err.text();
    for (size_t i = journal_before; i < svc().Journal().size(); i++) EXPECT_NE(svc().Journal()[i].id, res.ID);
  }
  EXPECT_EQ(sessions(), sessions_before);
  EXPECT_EQ(identities(), identities_before);
  EXPECT_EQ(identities().count(carol_addr), 0u);
  EXPECT_EQ(sender_keys(), keys_before);

  ASSERT_TRUE(db->Exec(deadline_, "DROP TRIGGER refuse_session").ok());

  // The send's transaction cannot begin: another connection holds the
  // file's write lock from before the send to its end, so the send
  // prefetches, fetches the bundle and encrypts, and its BEGIN fails once
  // the busy timeout has passed. The failure is the write-back's and
  // nothing of the send is stored.
  {
    auto other = sqlstore::DB::Open(dir_.File(alice.name + ".db"));
    ASSERT_TRUE(other.ok()) << other.error().text();
    std::promise<void> held, release;
    std::thread holder([&, o = *other, f = release.get_future().share()] {
      kit::Error e = o->DoTx(deadline_, [&](const kit::Context&) -> kit::Error {
        held.set_value();
        f.wait();
        return {};
      });
      EXPECT_FALSE(e) << e.text();
      o->Close();
    });
    held.get_future().wait();
    const auto sessions_locked = sessions();
    const auto identities_locked = identities();
    const auto keys_locked = sender_keys();
    auto [res, err] = send(kGroup, "bloqueada");
    release.set_value();
    holder.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("failed to save cached sessions: "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("database is locked"), std::string::npos) << err.text();
    for (size_t i = journal_before; i < svc().Journal().size(); i++) EXPECT_NE(svc().Journal()[i].id, res.ID);
    EXPECT_EQ(sessions(), sessions_locked);
    EXPECT_EQ(identities(), identities_locked);
    EXPECT_EQ(identities().count(carol_addr), 0u);
    EXPECT_EQ(sender_keys(), keys_locked);
  }

  std::string after = sent(kGroup, "depois");
  EXPECT_EQ(Received(bob, after), "depois");
  EXPECT_EQ(Received(bob2, after), "depois");
  EXPECT_EQ(Received(carol, after), "depois");
  EXPECT_EQ(identities().count(carol_addr), 1u);

  // A direct message last: its LID switch learns bob's LID, and the next
  // group send would move bob's phone-number sessions to it.
  EXPECT_EQ(fewest_commits({"direct", User(kBob), false}), 1u);
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A group send to 1,000 devices of 250 members, none with a session yet
// (bare devices registered with the service: an identity, a signed prekey
// and one one-time prekey each): every device gets its own prekey message,
// and the 1,000 new sessions, their identities and the sender key are
// stored in one commit before the node leaves. A second send goes over the
// new sessions, again in one commit.
TEST_F(SendServiceTest, AGroupSendToAThousandNewDevicesStoresEverySessionInOneCommit) {
  constexpr int kMembers = 250, kDevicesEach = 4;
  Peer& alice = Add(kAlice, 1);
  std::vector<JID> members = {User(kAlice)};
  std::set<std::string> targets;  // the devices, as text
  for (int m = 0; m < kMembers; m++) {
    const std::string user = "55119" + std::to_string(10000000 + m);
    ASSERT_FALSE(svc().AddAccount(User(user), keys::NewKeyPair()));
    members.push_back(User(user));
    for (uint16_t d = 0; d < kDevicesEach; d++) {
      testsupport::DeviceKeys k;
      keys::KeyPair identity = keys::NewKeyPair();
      k.identity_pub = std::string(identity.Pub.begin(), identity.Pub.end());
      k.identity = identity;
      k.registrationID = 2000 + static_cast<uint32_t>(m * kDevicesEach + d);
      keys::PreKey spk{keys::NewKeyPair(), 1, std::nullopt};
      spk.Signature = identity.Sign(spk);
      k.signed_pre_key = spk;
      k.one_time_pre_keys.push_back(keys::PreKey{keys::NewKeyPair(), 7, std::nullopt});
      k.one_time_pre_keys.back().KeyPair.Priv = {};
      ASSERT_FALSE(svc().AddDevice(Dev(user, d), std::move(k)));
      targets.insert(Dev(user, d).String());
    }
  }
  ASSERT_EQ(targets.size(), static_cast<size_t>(kMembers * kDevicesEach));
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Multidão", members, {User(kAlice)}));
  auto db = alice.container->db();
  auto count = [&](const std::string& table) {
    int64_t n = -1;
    EXPECT_FALSE(
        db->QueryRow(deadline_, "SELECT COUNT(*) FROM " + table, sqlstore::Args(), [&](const sqlstore::Row& r) {
          n = r.Int(0);
          return kit::Error();
        }));
    return n;
  };
  // The devices the service queued message `id` for (none of them is
  // connected), and the type of the message each one got.
  auto queued = [&](const std::string& id) {
    std::map<std::string, std::string> out;
    for (const auto& e : svc().Journal()) {
      if (e.kind != testsupport::JournalEntry::Kind::kQueued || e.id != id) continue;
      for (const Node& c : e.node.GetChildren()) {
        if (c.Tag == "enc" && c.AttrGetter().String("type") != "skmsg")
          out[e.to.String()] = c.AttrGetter().String("type");
      }
    }
    return out;
  };
  const int64_t sessions_before = count("chatlane_sessions"), identities_before = count("chatlane_identity_keys");

  struct Round {
    const char* name;
    const char* type;  // of every device's message
  };
  for (const Round& r : {Round{"new sessions from bundles", "pkmsg"}, Round{"over the new sessions", "pkmsg"}}) {
    SCOPED_TRACE(r.name);
    Message msg = Text(std::string("para todos: ") + r.name);
    const uint64_t commits_before = db->Commits();
    auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(db->Commits() - commits_before, 1u);
    auto got = queued(res.ID);
    EXPECT_EQ(got.size(), targets.size());
    for (const std::string& t : targets) EXPECT_EQ(got[t], r.type) << t;
    EXPECT_EQ(count("chatlane_sessions"), sessions_before + static_cast<int64_t>(targets.size()));
    EXPECT_EQ(count("chatlane_identity_keys"), identities_before + static_cast<int64_t>(targets.size()));
  }
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A stored identity of a recipient device that differs from its bundle's
// (the device was set up again) is replaced during the send and reported
// as one implicit IdentityChange once the send is stored; a send whose
// session write is refused keeps the old identity and reports nothing.
TEST_F(SendServiceTest, AnUntrustedIdentityIsReplacedAndReportedOnlyWhenTheSendIsStored) {
  namespace sp = signal_protocol;
  Peer& alice = Add(kAlice, 1);
  Peer& carol = Add(kCarol, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Dupla", {User(kAlice), User(kCarol)}, {User(kAlice)}));
  auto db = alice.container->db();
  auto send = [&](const std::string& text) {
    Message msg = Text(text);
    return alice.cli->SendMessage(deadline_, kGroup, &msg);
  };
  std::string carol_addr;
  auto stored = [&](const std::string& table, const std::string& column) {
    auto r =
        db->Query(deadline_, "SELECT " + column + " FROM " + table + " WHERE their_id=$1", sqlstore::Args(carol_addr));
    EXPECT_TRUE(r.ok());
    std::optional<std::string> out;
    if (r.ok() && r->Next()) out = r->row().Bytes(0);
    return out;
  };
  auto identity = [&] { return stored("chatlane_identity_keys", "identity"); };
  auto has_session = [&] { return stored("chatlane_sessions", "session").has_value(); };

  // Carol's address in alice's store: her phone number's, or her LID's once
  // a stanza from her moved the session there.
  auto find_carol = [&] {
    carol_addr.clear();
    auto r = db->Query(deadline_, "SELECT their_id FROM chatlane_sessions");
    ASSERT_TRUE(r.ok());
    while (r->Next()) {
      const std::string addr = r->row().Text(0);
      if (addr.rfind(LIDUser(kCarol).SignalAddressUser() + ":", 0) == 0 || addr.rfind(kCarol + ":", 0) == 0) {
        carol_addr = addr;
      }
    }
    ASSERT_FALSE(carol_addr.empty());
  };

  auto [first, first_err] = send("primeira");
  ASSERT_FALSE(first_err) << first_err.text();
  ASSERT_EQ(Received(carol, first.ID), "primeira");
  find_carol();
  const std::optional<std::string> carol_identity = identity();
  ASSERT_TRUE(carol_identity.has_value());
  ASSERT_EQ(carol_identity->size(), 32u);
  const std::string old_identity(32, '\x07');
  ASSERT_NE(*carol_identity, old_identity);

  struct Case {
    const char* name;
    bool refuse_session;  // the first send's session write for carol is refused
  };
  const Case cases[] = {
      {"the send is stored", false},
      {"the session write is refused", true},
  };
  size_t changes = 0;  // IdentityChange events alice has had so far
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    find_carol();
    ASSERT_EQ(identity(), carol_identity);
    // Carol's device as alice knew it before it was set up again: another
    // identity and no session, so the send takes carol's bundle.
    ASSERT_TRUE(
        db->Exec(deadline_, "DELETE FROM chatlane_sessions WHERE their_id=$1", sqlstore::Args(carol_addr)).ok());
    ASSERT_TRUE(db->Exec(deadline_, "UPDATE chatlane_identity_keys SET identity=$1 WHERE their_id=$2",
                         sqlstore::Args(sqlstore::Blob{old_identity}, carol_addr))
                    .ok());
    ASSERT_EQ(identity(), old_identity);
    if (c.refuse_session) {
      ASSERT_TRUE(
          db->Exec(deadline_, "CREATE TRIGGER refuse_session BEFORE INSERT ON chatlane_sessions WHEN NEW.their_id = '" +
                                  carol_addr + "' BEGIN SELECT RAISE(ABORT, 'session write refused'); END")
              .ok());
      auto [res, err] = send("recusada " + std::to_string(round++));
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find("session write refused"), std::string::npos) << err.text();
      EXPECT_EQ(identity(), old_identity);
      EXPECT_FALSE(has_session());
      ASSERT_TRUE(db->Exec(deadline_, "DROP TRIGGER refuse_session").ok());
    }
    // This send replaces the identity; it is the one reported.
    const std::string text = "aceita " + std::to_string(round++);
    auto [res, err] = send(text);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Received(carol, res.ID), text);
    EXPECT_EQ(identity(), carol_identity);
    EXPECT_TRUE(has_session());
    const auto* change = alice.events->Wait<events::IdentityChange>(deadline_, changes + 1);
    ASSERT_NE(change, nullptr);
    changes++;
    EXPECT_TRUE(change->Implicit);
    EXPECT_EQ(sp::protocol::NewSignalAddress(change->JID.SignalAddressUser(), change->JID.Device).String(), carol_addr);
    // A send over the new session reports nothing more; once carol's answer
    // is in, every report of the sends before it has been made.
    const std::string again = "de novo " + std::to_string(round++);
    auto [res2, err2] = send(again);
    ASSERT_FALSE(err2) << err2.text();
    EXPECT_EQ(Received(carol, res2.ID), again);
    Message answer = Text("resposta " + std::to_string(round));
    auto [sent_answer, answer_err] = carol.cli->SendMessage(deadline_, kGroup, &answer);
    ASSERT_FALSE(answer_err) << answer_err.text();
    EXPECT_NE(ReceivedEvent(alice, sent_answer.ID), nullptr);
    EXPECT_EQ(alice.events->Count<events::IdentityChange>(), changes);
  }
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A Message handler may hold its message's delivery receipt until its own
// work is done: the next stanzas are handled meanwhile, the receipts of
// the chat wait in order, and a hold that fails withholds its receipt
// (the later messages' receipts still leave).
TEST_F(SendServiceTest, AReceiptHeldByAHandlerLeavesWhenItsWorkIsDone) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  bob.cli->EnableDecryptedEventBuffer = true;
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob)}, {User(kAlice)}));
  std::mutex mu;
  std::map<std::string, types::ReceiptTicket> holds;
  // Events other than a decrypted message's come with an empty ticket.
  std::atomic<int> other_tickets{0};
  bob.cli->AddEventHandlerWithReceiptTicket([&](const events::Event& e, types::ReceiptTicket& receipt) {
    const auto* m = events::Get<events::Message>(e);
    if (m == nullptr) {
      if (receipt) other_tickets++;
      return true;
    }
    if (!m->Message) return true;
    const std::string text = m->Message->conversation();
    if (text == "segura" || text == "falha") {
      EXPECT_TRUE(receipt);
      std::lock_guard<std::mutex> lk(mu);
      holds[text] = std::move(receipt);
    }
    return true;
  });
  auto send = [&](const std::string& text) {
    Message msg = Text(text);
    auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
    EXPECT_FALSE(err) << err.text();
    return res.ID;
  };
  auto receipted = [&](const std::string& id) {
    for (const auto& e : svc().Journal()) {
      if (e.kind == Kind::kReceipt && e.id == id) return true;
    }
    return false;
  };
  std::string held = send("segura");
  std::string after = send("depois");
  EXPECT_EQ(Received(bob, held), "segura");
  EXPECT_EQ(Received(bob, after), "depois");  // the runner went on
  EXPECT_FALSE(receipted(held));
  EXPECT_FALSE(receipted(after));  // behind the held one of its chat
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(holds.count("segura"));
    holds["segura"].Release(true);
  }
  ASSERT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 1), held).ok());
  ASSERT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 1), after).ok());

  std::string failed = send("falha");
  std::string next = send("seguinte");
  EXPECT_EQ(Received(bob, failed), "falha");
  EXPECT_EQ(Received(bob, next), "seguinte");
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(holds.count("falha"));
    holds["falha"].Release(false);
  }
  ASSERT_TRUE(svc().WaitReceipt(deadline_, Dev(kAlice, 1), next).ok());
  EXPECT_FALSE(receipted(failed));
  EXPECT_TRUE(WaitLog(bob, "Handler for " + failed + " failed"));
  EXPECT_EQ(other_tickets.load(), 0);
}

// A status update: the recipients come from the account's status list (a
// whitelist, then a blacklist over the contacts; the service answers the
// privacy query with it and holds the sender to it). The update is one
// sender-key ciphertext for every device of every listed user and of the
// own account, each device gets the distribution message, and all of them
// decrypt; a user left off the list gets nothing. The sender's other
// device learns whom it went to.
TEST_F(SendServiceTest, StatusUpdateEveryListedDeviceDecrypts) {
  Peer& alice = Add(kAlice, 1);
  Peer& alice2 = Add(kAlice, 2);
  Peer& bob0 = Add(kBob, 0);
  Peer& bob3 = Add(kBob, 3);
  Peer& carol = Add(kCarol, 0);
  Peer& dave = Add(kDave, 0);
  ASSERT_FALSE(svc().SetStatusPrivacy(User(kAlice), "whitelist", {User(kBob), User(kCarol)}));

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Message msg = Text("Status " + std::to_string(round));
    auto [res, err] = alice.cli->SendMessage(deadline_, types::StatusBroadcastListJID, &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.Destination, types::StatusBroadcastListJID);
    EXPECT_EQ(res.Sender, Dev(kAlice, 1));
    EXPECT_GT(res.Timings.MemberLookup, kit::Duration());
    EXPECT_GT(res.Timings.GroupEncrypt, kit::Duration());
    for (Peer* p : {&alice2, &bob0, &bob3, &carol}) EXPECT_EQ(Received(*p, res.ID), msg.conversation()) << p->name;
    std::set<std::string> to;
    for (const auto& e : Deliveries(res.ID)) to.insert(e.to.String());
    EXPECT_EQ(to, (std::set<std::string>{Dev(kAlice, 2).String(), Dev(kBob, 0).String(), Dev(kBob, 3).String(),
                                         Dev(kCarol, 0).String()}));
    auto ack = svc().WaitAck(deadline_, Dev(kAlice, 1), res.ID);
    ASSERT_TRUE(ack.ok());
    EXPECT_FALSE(ack->node.AttrGetter().OptionalString("phash").empty());
  }
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 0u);
  EXPECT_EQ(dave.events->Count<events::Message>(), 0u);

  // As a recipient sees it: a broadcast chat, the sender by phone number
  // with its LID beside; the own other device also gets the recipients.
  const auto* m = bob3.events->Wait<events::Message>(deadline_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Info.Chat, types::StatusBroadcastListJID);
  EXPECT_TRUE(m->Info.IsGroup);
  EXPECT_FALSE(m->Info.IsFromMe);
  EXPECT_EQ(m->Info.Sender, Dev(kAlice, 1));
  EXPECT_EQ(m->Info.SenderAlt, LIDDev(kAlice, 1));
  const auto* own = alice2.events->Wait<events::Message>(deadline_);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->Info.IsFromMe);
  EXPECT_EQ(own->Info.BroadcastRecipients,
            (std::vector<types::BroadcastRecipient>{{LIDUser(kBob), User(kBob)}, {LIDUser(kCarol), User(kCarol)}}));
  EXPECT_EQ(alice2.events->Count<events::UndecryptableMessage>(), 0u);

  // A blacklist: every contact with a full name but the listed ones, so
  // Dave now gets it and Carol, and Bob's nameless entry, do not.
  ASSERT_FALSE(svc().SetStatusPrivacy(User(kAlice), "blacklist", {User(kCarol)}));
  auto contacts = alice.device->Contacts();
  ASSERT_FALSE(contacts->PutContactName(deadline_, User(kCarol), "Carol", "Carol Souza"));
  ASSERT_FALSE(contacts->PutContactName(deadline_, User(kDave), "Dave", "Dave Lima"));
  ASSERT_FALSE(contacts->PutContactName(deadline_, User(kBob), "Bob", ""));
  Message after = Text("Só para alguns");
  auto [res, err] = alice.cli->SendMessage(deadline_, types::StatusBroadcastListJID, &after);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Received(dave, res.ID), after.conversation());
  EXPECT_EQ(Received(alice2, res.ID), after.conversation());
  std::set<std::string> to;
  for (const auto& e : Deliveries(res.ID)) to.insert(e.to.String());
  EXPECT_EQ(to, (std::set<std::string>{Dev(kAlice, 2).String(), Dev(kDave, 0).String()}));
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 0u);
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A contact first known by phone number only: the group message to them
// starts a session under the phone-number address. Once their LID shows up
// beside the phone number on an incoming message, that session moves to
// the LID address and decrypts the message; the next direct message goes
// to the LID with the moved session, no prekey fetched, and decrypts.
TEST_F(SendServiceTest, APhoneNumberSessionMovesToTheLIDOnceTheLIDIsKnown) {
  ASSERT_FALSE(svc().AddAccount(User(kBob), account_keys_[kBob]));  // no LID known to the service yet
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob)}, {User(kAlice)}));
  auto has_session = [&](Peer& p, const JID& addr) {
    auto has = p.device->ContainsSession(
        deadline_, signal_protocol::protocol::NewSignalAddress(addr.SignalAddressUser(), addr.Device));
    EXPECT_TRUE(has.ok());
    return has.ok() && *has;
  };
  auto enc_type = [&](const std::string& id, const JID& to) {
    for (const auto& e : Deliveries(id)) {
      if (e.to == to) {
        for (const Node& c : e.node.GetChildren()) {
          if (c.Tag == "enc" && c.AttrGetter().String("type") != "skmsg") return c.AttrGetter().String("type");
        }
      }
    }
    return std::string("none");
  };

  Message first = Text("Olá, grupo");
  auto [r1, e1] = alice.cli->SendMessage(deadline_, kGroup, &first);
  ASSERT_FALSE(e1) << e1.text();
  ASSERT_EQ(Received(bob, r1.ID), "Olá, grupo");
  EXPECT_EQ(enc_type(r1.ID, Dev(kBob, 0)), "pkmsg");
  EXPECT_TRUE(has_session(alice, Dev(kBob, 0)));
  EXPECT_FALSE(has_session(alice, LIDDev(kBob, 0)));

  // The service now knows Bob's LID and names it beside his phone number.
  ASSERT_FALSE(svc().AddAccount(User(kBob), account_keys_[kBob], LIDUser(kBob)));
  Message reply = Text("Oi, Alice");
  auto [r2, e2] = bob.cli->SendMessage(deadline_, kGroup, &reply);
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(enc_type(r2.ID, Dev(kAlice, 1)), "msg");
  ASSERT_EQ(Received(alice, r2.ID), "Oi, Alice");
  EXPECT_FALSE(has_session(alice, Dev(kBob, 0)));
  EXPECT_TRUE(has_session(alice, LIDDev(kBob, 0)));
  auto lid = alice.device->LIDs()->GetLIDForPN(deadline_, User(kBob));
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, LIDUser(kBob));

  const int prekeys = svc().PreKeyCount(Dev(kBob, 0));
  Message direct = Text("Só para você");
  auto [r3, e3] = alice.cli->SendMessage(deadline_, User(kBob), &direct);
  ASSERT_FALSE(e3) << e3.text();
  EXPECT_EQ(r3.Destination, LIDUser(kBob));
  EXPECT_EQ(enc_type(r3.ID, Dev(kBob, 0)), "msg");
  EXPECT_EQ(svc().PreKeyCount(Dev(kBob, 0)), prekeys);
  EXPECT_EQ(Received(bob, r3.ID), "Só para você");
  EXPECT_EQ(alice.events->Count<events::UndecryptableMessage>(), 0u);
  EXPECT_EQ(bob.events->Count<events::UndecryptableMessage>(), 0u);
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// Group messages in a phone-number and in a LID-addressed group, received
// by every member device: the distribution message and the sender-key
// ciphertext on each send. A device a member adds later reaches the sender
// as a device notification; the next send includes it, and the hashes of
// both sides agree.
TEST_F(SendServiceTest, GroupMessagesReachEveryMemberDeviceAlsoOneAddedLater) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob0 = Add(kBob, 0);
  Peer& carol = Add(kCarol, 0);
  struct Row {
    std::string name, mode;
    JID group;
    std::string late_user;
    uint16_t late_device;
    JID sender;
  } rows[] = {
      {"phone-number group", "", J("120363000000000101@g.us"), kBob, 7, Dev(kAlice, 1)},
      {"LID group", "lid", J("120363000000000102@g.us"), kCarol, 8, LIDDev(kAlice, 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(
        svc().CreateGroup(row.group, row.name, {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}, row.mode));
    std::vector<Peer*> members{&bob0, &carol};
    for (int round = 0; round < 2; round++) {
      Message msg = Text(row.name + " " + std::to_string(round));
      auto [res, err] = alice.cli->SendMessage(deadline_, row.group, &msg);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(res.Sender, row.sender);
      for (Peer* p : members) EXPECT_EQ(Received(*p, res.ID), msg.conversation()) << p->name;
      // Every member device got the distribution message with the group's
      // ciphertext.
      for (const auto& e : Deliveries(res.ID)) {
        int encs = 0;
        for (const Node& c : e.node.GetChildren()) encs += c.Tag == "enc";
        EXPECT_EQ(encs, 2) << e.to.String();
        EXPECT_EQ(e.node.AttrGetter().OptionalString("addressing_mode"), row.mode);
      }
    }
    const size_t matched = LogCount(alice, "New hash matches");
    Peer& late = Add(row.late_user, row.late_device);
    members.push_back(&late);
    ASSERT_FALSE(alice.log->WaitFor(deadline_, "New hash matches", matched + 1)) << "no device notification handled";
    Message seen = Text(row.name + " depois");
    auto [res, err] = alice.cli->SendMessage(deadline_, row.group, &seen);
    ASSERT_FALSE(err) << err.text();
    for (Peer* p : members) EXPECT_EQ(Received(*p, res.ID), seen.conversation()) << p->name;
  }
  EXPECT_EQ(LogCount(alice, "different participant list hash"), 0u);
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// Receipts of a group message that the service groups: one receipt stanza
// with a `participants` list per message gives the sender one Receipt
// event per reader, each with that reader's device and the message's ID.
TEST_F(SendServiceTest, GroupedReceiptsGiveOneEventPerReader) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  Peer& carol = Add(kCarol, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob), User(kCarol)}, {User(kAlice)}));
  svc().GroupReceipts(true);
  Message msg = Text("Quem leu?");
  auto sent = alice.cli->SendMessage(deadline_, kGroup, &msg);
  const SendResult& res = sent.first;
  const kit::Error& err = sent.second;
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(Received(bob, res.ID), msg.conversation());
  ASSERT_EQ(Received(carol, res.ID), msg.conversation());
  // Both delivery receipts reached the service and wait there.
  for (const JID& reader : {Dev(kBob, 0), Dev(kCarol, 0)}) {
    ASSERT_TRUE(
        svc()
            .WaitFor(deadline_,
                     [&](const JournalEntry& e) { return e.kind == Kind::kHeld && e.from == reader && e.id == res.ID; })
            .ok());
  }
  EXPECT_EQ(alice.events->Count<events::Receipt>(), 0u);
  svc().FlushGroupedReceipts();
  std::set<std::string> readers;
  for (size_t n = 1; n <= 2; n++) {
    const auto* r = alice.events->Wait<events::Receipt>(deadline_, n);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Chat, kGroup);
    EXPECT_TRUE(r->IsGroup);
    EXPECT_EQ(r->MessageIDs, std::vector<std::string>{res.ID});
    EXPECT_EQ(r->Type, types::ReceiptType("inactive"));
    readers.insert(r->Sender.String());
  }
  EXPECT_EQ(readers, (std::set<std::string>{Dev(kBob, 0).String(), Dev(kCarol, 0).String()}));
  // The grouped stanza itself is acknowledged like any receipt.
  auto delivered = svc().WaitReceipt(deadline_, Dev(kAlice, 1), res.ID);
  ASSERT_TRUE(delivered.ok());
  EXPECT_TRUE(svc()
                  .WaitFor(deadline_,
                           [&](const JournalEntry& e) {
                             return e.kind == Kind::kClientAck && e.from == Dev(kAlice, 1) && e.id == res.ID &&
                                    e.detail == "receipt";
                           })
                  .ok());
  EXPECT_EQ(alice.events->Count<events::Receipt>(), 2u);
}

// A newsletter post: the service numbers it; the number comes back in the
// send result and reaches the follower with the post.
TEST_F(SendServiceTest, NewsletterPostsCarryTheServersNumber) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  const JID news = J("120363000000000066@newsletter");
  ASSERT_FALSE(svc().CreateNewsletter(news, {User(kBob)}));
  for (int n = 1; n <= 2; n++) {
    Message msg = Text("Edição " + std::to_string(n));
    auto [res, err] = alice.cli->SendMessage(deadline_, news, &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.ServerID, n);
    const auto* m = bob.events->Wait<events::Message>(deadline_, static_cast<size_t>(n));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Info.ID, res.ID);
    EXPECT_EQ(m->Info.ServerID, n);
    EXPECT_EQ(m->Info.Chat, news);
    ASSERT_TRUE(m->Message);
    EXPECT_EQ(m->Message->conversation(), msg.conversation());
  }
}

// The assistant bot over the service: the request leaves as a prekey
// message to the bot's device whose plaintext is sealed a second time under
// the chat's bot root secret and carries a fresh message secret and the
// bot's persona; the bot's reply ("msmsg", sealed under that message
// secret) decrypts into a Message event, and a tampered reply is answered
// with ack 495.
TEST_F(SendServiceTest, AssistantBotRequestAndReplyCrossTheService) {
  Peer& alice = Add(kAlice, 1);
  const std::string root(32, 'r');
  ASSERT_FALSE(alice.device->ChatSettings()->PutWASARootSecretID(deadline_, types::AssistantBotJID, "ROOT1"));
  ASSERT_FALSE(
      alice.device->MsgSecrets()->PutMessageSecret(deadline_, types::AssistantBotJID, LIDUser(kAlice), "ROOT1", root));
  auto bot = StartBot();
  ASSERT_TRUE(bot);
  const JID bot_phone = Dev(types::AssistantBotJID.User, 0);
  alice.cli->SendReportingTokens = true;

  Message ask = Text("Olá, bot");
  auto sent = alice.cli->SendMessage(deadline_, types::AssistantBotJID, &ask);
  const SendResult& res = sent.first;
  const kit::Error& err = sent.second;
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.Destination, types::AssistantBotJID);
  EXPECT_EQ(res.Sender, LIDDev(kAlice, 1));
  auto got = bot->peer->WaitFor(
      deadline_, [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == res.ID; });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AttrGetter().JID("from"), LIDDev(kAlice, 1));
  ASSERT_EQ(got->GetChildByTag("enc").AttrGetter().String("type"), "pkmsg");
  // The reporting token covers the request's own encoding, not the form
  // sealed for the bot.
  EXPECT_EQ(got->GetChildByTag("reporting"),
            getMessageReportingToken(ask.SerializeAsString(), ask, res.ID, res.Sender, types::AssistantBotJID));

  // The bot opens both layers.
  std::optional<Message> outer = BotOpens(*bot, *got);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->has_secretencryptedmessage());
  const auto& sealed = outer->secretencryptedmessage();
  EXPECT_EQ(sealed.targetmessagekey().id(), "ROOT1");
  EXPECT_EQ(sealed.targetmessagekey().remotejid(), types::AssistantBotJID.String());
  const std::string key =
      generateMsgSecretKey("", types::AssistantBotJID, res.ID, LIDUser(kAlice), applyBotMessageHKDF(root)).Key;
  auto gcm = kit::crypto::AesGcm::New(key);
  ASSERT_TRUE(gcm.ok());
  const std::string& payload = sealed.encpayload();
  ASSERT_GT(payload.size(), kit::crypto::kGcmTagSize);
  std::string inner(payload.size() - kit::crypto::kGcmTagSize, '\0');
  ASSERT_FALSE((*gcm)->Open(sealed.enciv(), res.ID + std::string(1, '\0') + LIDUser(kAlice).String(), payload.data(),
                            inner.size(), payload.data() + inner.size(), inner.data()));
  Message request;
  ASSERT_TRUE(request.ParseFromString(inner));
  EXPECT_EQ(request.conversation(), "Olá, bot");
  EXPECT_EQ(request.messagecontextinfo().botmetadata().personaid(), "1807055946647697$1");
  const std::string secret = request.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);

  // The bot's reply, sealed under the request's secret.
  auto reply = [&](const std::string& id, bool tamper) {
    Message answer = Text("Olá, Alice");
    const MsgSecretKey k =
        generateMsgSecretKey("", types::AssistantBotJID, id, LIDUser(kAlice), applyBotMessageHKDF(secret));
    auto g = kit::crypto::AesGcm::New(k.Key);
    EXPECT_TRUE(g.ok());
    const std::string iv(kit::crypto::kGcmNonceSize, 'i');
    std::string body = answer.SerializeAsString();
    std::string tag(kit::crypto::kGcmTagSize, '\0');
    EXPECT_FALSE((*g)->Seal(iv, k.AdditionalData, body.data(), body.size(), body.data(), tag.data()));
    if (tamper) body[0] ^= 1;
    WAWebProtobufsE2E::MessageSecretMessage sm;
    sm.set_version(1);
    sm.set_enciv(iv);
    sm.set_encpayload(body + tag);
    Node msmsg{"enc", {{"v", "2"}, {"type", "msmsg"}}, binary::Bytes{binary::Str(sm.SerializeAsString())}};
    return Node{
        "message",
        {{"id", id}, {"type", "text"}, {"to", LIDUser(kAlice)}},
        binary::Nodes{
            Node{"participants", {}, binary::Nodes{Node{"to", {{"jid", LIDDev(kAlice, 1)}}, binary::Nodes{msmsg}}}},
            Node{"meta", {{"target_id", res.ID}}, {}}}};
  };
  ASSERT_FALSE(bot->peer->Send(deadline_, reply("BOTREPLY1", false)));
  EXPECT_EQ(Received(alice, "BOTREPLY1"), "Olá, Alice");
  const auto* m = alice.events->Wait<events::Message>(deadline_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Info.Sender, types::AssistantBotJID);
  EXPECT_EQ(m->Info.Chat, types::AssistantBotJID);
  ASSERT_TRUE(svc().WaitReceipt(deadline_, bot_phone, "BOTREPLY1").ok());

  ASSERT_FALSE(bot->peer->Send(deadline_, reply("BOTREPLY2", true)));
  auto refused =
      svc().WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kClientAck && e.id == "BOTREPLY2"; });
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->node.AttrGetter().OptionalString("error"), "495");
  EXPECT_TRUE(alice.events->Wait<events::UndecryptableMessage>(deadline_) != nullptr);
}

// A message to a contact that invokes a bot inline: the contact gets the
// message wrapped as a bot invocation, and the bot alone gets its copy
// (the `bot` child), with the bot's persona and a secret derived from the
// message's.
TEST_F(SendServiceTest, AnInlineBotCopyGoesToTheBotAlone) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  auto bot = StartBot();
  ASSERT_TRUE(bot);
  Message msg;
  msg.mutable_extendedtextmessage()->set_text("@Meta AI resuma a conversa");
  SendOptions opts;
  opts.InlineBot = types::AssistantBotJID;
  auto sent = alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
  const SendResult& res = sent.first;
  const kit::Error& err = sent.second;
  ASSERT_FALSE(err) << err.text();
  const std::string secret = msg.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);

  const events::Message* m = nullptr;
  for (size_t n = 1; (m = bob.events->Wait<events::Message>(deadline_, n)) != nullptr; n++) {
    if (m->Info.ID == res.ID) break;
  }
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsBotInvoke);
  EXPECT_EQ(m->Message->extendedtextmessage().text(), "@Meta AI resuma a conversa");
  for (const auto& e : Deliveries(res.ID)) {
    EXPECT_FALSE(e.node.GetOptionalChildByTag("bot").second) << e.to.String();
  }

  auto got = bot->peer->WaitFor(
      deadline_, [&](const Node& n) { return n.Tag == "message" && n.AttrGetter().OptionalString("id") == res.ID; });
  ASSERT_TRUE(got.ok());
  std::optional<Message> copy = BotOpens(*bot, *got);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->botinvokemessage().message().extendedtextmessage().text(), "@Meta AI resuma a conversa");
  EXPECT_EQ(copy->messagecontextinfo().botmetadata().personaid(), "867051314767696$760019659443059");
  EXPECT_EQ(copy->messagecontextinfo().botmessagesecret(), applyBotMessageHKDF(secret));
  EXPECT_TRUE(copy->messagecontextinfo().messagesecret().empty());
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// The checks before anything is sent, and the errors of the ack.
TEST_F(SendServiceTest, RefusalsAndAckErrors) {
  Peer& alice = Add(kAlice, 1);
  Add(kBob, 0);
  Add(kDave, 0);
  Client& cli = *alice.cli;
  const size_t journal_before = svc().Journal().size();

  struct Row {
    std::string name;
    JID to;
    std::vector<SendOptions> extra;
    kit::Error sentinel;
    std::string text;
  };
  SendOptions peer;
  peer.AsPeer = true;
  std::vector<Row> rows = {
      {"two options",
       User(kBob),
       {SendOptions{}, SendOptions{}},
       {},
       "only one extra parameter may be provided to SendMessage"},
      {"a device as destination", Dev(kBob, 3), {}, ErrRecipientADJID, ""},
      {"no LID anywhere",
       User(kDave),
       {},
       ErrNotOnWhatsApp,
       "recipient is not on WhatsApp: no LID found for " + User(kDave).String() + " from server"},
      {"unknown server", J("123@hosted"), {}, ErrUnknownServer, "can't send message to unknown server hosted"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Message msg = Text("x");
    auto [res, err] = cli.SendMessage(deadline_, r.to, &msg, r.extra);
    ASSERT_TRUE(err);
    if (r.sentinel) {
      EXPECT_TRUE(kit::Is(err, r.sentinel)) << err.text();
    }
    if (!r.text.empty()) {
      EXPECT_EQ(err.text(), r.text);
    }
  }
  // Nothing of the refused sends reached the service as a message.
  for (size_t i = journal_before; i < svc().Journal().size(); i++) {
    EXPECT_NE(svc().Journal()[i].kind, Kind::kAck);
  }

  // An ack with an error code: the error, with the ack's time and server ID.
  SendOptions with_id;
  with_id.MessageID = "3EB0REFUSED";
  svc().FaultMessage(with_id.MessageID, FakeService::MessageFault::kRefuse, 479);
  Message msg = Text("recusada");
  auto [res, err] = cli.SendMessage(deadline_, User(kBob), &msg, {with_id});
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, ErrServerReturnedError));
  EXPECT_EQ(err.text(), "server returned error 479");
  EXPECT_EQ(res.ID, "3EB0REFUSED");
  EXPECT_FALSE(res.Timestamp.IsZero());
  EXPECT_EQ(res.Destination, LIDUser(kBob));
}

// No ack within the time-out: ErrMessageTimedOut, and the waiter is gone.
// A context that ends first ends the wait with its own error.
TEST_F(SendServiceTest, AckTimeOutAndContextEnd) {
  Peer& alice = Add(kAlice, 1);
  Add(kBob, 0);
  SendOptions opts;
  opts.MessageID = "3EB0NOACK";
  opts.AckTimeout = 5 * kit::kSecond;
  svc().FaultMessage(opts.MessageID, FakeService::MessageFault::kNoAck);
  auto pending = std::async(std::launch::async, [&] {
    Message msg = Text("sem resposta");
    return alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
  });
  // The clock moves only once the message has left: moved during the send's
  // own round trips (devices, prekeys) it would run past the keepalive's
  // interval and its answer's deadline on a loaded machine.
  ASSERT_TRUE(
      svc()
          .WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kFailure && e.id == "3EB0NOACK"; })
          .ok());
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    ASSERT_FALSE(deadline_.IsDone());
    clock_->Advance(kit::kSecond);
  }
  auto [res, err] = pending.get();
  EXPECT_TRUE(kit::Is(err, ErrMessageTimedOut)) << err.text();
  EXPECT_EQ(res.ID, "3EB0NOACK");
  EXPECT_EQ(testsupport::ClientTestPeer(*alice.cli).requests().Find("3EB0NOACK"), nullptr);

  SendOptions no_limit;
  no_limit.MessageID = "3EB0CTX";
  no_limit.AckTimeout = -kit::kSecond;
  svc().FaultMessage(no_limit.MessageID, FakeService::MessageFault::kNoAck);
  auto [cctx, cancel] = kit::WithCancel(deadline_);
  auto waiting = std::async(std::launch::async, [&, c = cctx] {
    Message msg = Text("sem limite");
    return alice.cli->SendMessage(c, User(kBob), &msg, {no_limit});
  });
  ASSERT_TRUE(
      svc()
          .WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kFailure && e.id == "3EB0CTX"; })
          .ok());
  clock_->Advance(10 * kit::kMinute);  // no timer: still waiting
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  auto [res2, err2] = waiting.get();
  EXPECT_TRUE(kit::Is(err2, kit::ErrCanceled)) << err2.text();
  EXPECT_EQ(testsupport::ClientTestPeer(*alice.cli).requests().Find("3EB0CTX"), nullptr);
}

// A send keeps the send lock through its ack wait: a second message
// started while the first still waits for its ack does not leave until that
// wait ends (here by its context), and then goes through.
TEST_F(SendServiceTest, ASecondSendWaitsForTheFirstSendsAck) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  const std::string switch_line = "Replacing SendMessage destination with LID";
  {
    // Sessions, devices and the LID are known before the race.
    Message msg = Text("primeiro");
    auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(Received(bob, res.ID), "primeiro");
  }
  const size_t switched = LogCount(alice, switch_line);

  SendOptions first;
  first.MessageID = "3EB0HELD";
  first.AckTimeout = -kit::kSecond;
  svc().FaultMessage(first.MessageID, FakeService::MessageFault::kNoAck);
  auto [firstCtx, cancelFirst] = kit::WithCancel(deadline_);
  auto held = std::async(std::launch::async, [&, c = firstCtx] {
    Message msg = Text("sem ack");
    return alice.cli->SendMessage(c, User(kBob), &msg, {first});
  });
  auto swallowed =
      svc().WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kFailure && e.id == "3EB0HELD"; });
  ASSERT_TRUE(swallowed.ok()) << swallowed.error().text();

  SendOptions second;
  second.MessageID = "3EB0NEXT";
  auto next = std::async(std::launch::async, [&] {
    Message msg = Text("na fila");
    return alice.cli->SendMessage(deadline_, User(kBob), &msg, {second});
  });
  // The second send has its address and now asks for the lock.
  ASSERT_TRUE(WaitLog(alice, switch_line, switched + 2));
  // Once past the lock it would reach the service within a few
  // milliseconds; nothing of it may come while the first still waits.
  auto from_next = [](const JournalEntry& e) { return e.id == "3EB0NEXT"; };
  {
    auto [briefly, stop] = kit::WithTimeout(deadline_, 10 * kit::kMillisecond);
    auto early = svc().WaitFor(briefly, from_next);
    stop();
    EXPECT_FALSE(early.ok()) << "left while the first send waited for its ack: " << KindName(early->kind);
  }
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const uint64_t wait_ended = svc().Journal().back().seq;  // the journal as the first wait ends

  cancelFirst();
  auto [heldRes, heldErr] = held.get();
  EXPECT_TRUE(kit::Is(heldErr, kit::ErrCanceled)) << heldErr.text();
  auto [nextRes, nextErr] = next.get();
  ASSERT_FALSE(nextErr) << nextErr.text();
  EXPECT_EQ(Received(bob, "3EB0NEXT"), "na fila");
  for (const auto& e : svc().Journal()) {
    if (e.id == "3EB0NEXT") {
      EXPECT_GT(e.seq, wait_ended) << KindName(e.kind);
    }
  }
  EXPECT_TRUE(Deliveries("3EB0HELD").empty());
}

// The connection drops after the message left and before its ack: the
// client reconnects and sends the same frame again; it is delivered once.
TEST_F(SendServiceTest, ResendAfterADisconnectBeforeTheAck) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  SendOptions opts;
  opts.MessageID = "3EB0RESEND";
  svc().FaultMessage(opts.MessageID, FakeService::MessageFault::kDropConnection);
  Message msg = Text("de novo");
  auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
  ASSERT_FALSE(err) << err.text();
  EXPECT_GT(res.Timings.Resend, kit::Duration());
  EXPECT_EQ(Received(bob, "3EB0RESEND"), "de novo");
  EXPECT_EQ(Deliveries("3EB0RESEND").size(), 1u);
}

// Sends and receives to one peer from several threads at once on both
// sides: every message decrypts, and the sessions still work both ways
// afterwards.
TEST_F(SendServiceTest, ConcurrentSendsAndReceivesKeepSessionsInStep) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  constexpr int kThreads = 3, kEach = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::mutex ids_mu;
  std::map<std::string, std::pair<Peer*, std::string>> sent;  // id → receiver, text
  for (int t = 0; t < kThreads; t++) {
    for (auto [from, to, to_user] : {std::make_tuple(&alice, &bob, kBob), std::make_tuple(&bob, &alice, kAlice)}) {
      threads.emplace_back([&, from = from, to = to, to_user = to_user, t] {
        for (int i = 0; i < kEach; i++) {
          Message msg = Text(from->name + " " + std::to_string(t) + "/" + std::to_string(i));
          auto [res, err] = from->cli->SendMessage(deadline_, User(to_user), &msg);
          if (err) {
            failures++;
            continue;
          }
          std::lock_guard<std::mutex> lk(ids_mu);
          sent[res.ID] = {to, msg.conversation()};
        }
      });
    }
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(sent.size(), size_t{2 * kThreads * kEach});
  for (const auto& [id, dest] : sent) EXPECT_EQ(Received(*dest.first, id), dest.second) << id;
  EXPECT_EQ(alice.events->Count<events::UndecryptableMessage>(), 0u);
  EXPECT_EQ(bob.events->Count<events::UndecryptableMessage>(), 0u);

  for (auto [from, to, to_user] : {std::make_tuple(&alice, &bob, kBob), std::make_tuple(&bob, &alice, kAlice)}) {
    Message msg = Text("depois");
    auto [res, err] = from->cli->SendMessage(deadline_, User(to_user), &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Received(*to, res.ID), "depois");
    EXPECT_EQ(Deliveries(res.ID).front().node.GetChildByTag("enc").AttrGetter().String("type"), "msg");
  }
}

// A message to the account's own chat, by its phone number or its LID:
// each other own device gets one copy, the sending device none.
TEST_F(SendServiceTest, OwnChatOneCopyPerOwnDevice) {
  Peer& alice = Add(kAlice, 1);
  Peer& alice2 = Add(kAlice, 2);
  for (const JID& chat : {User(kAlice), LIDUser(kAlice)}) {
    SCOPED_TRACE(chat.String());
    Message msg = Text("nota para mim");
    auto [res, err] = alice.cli->SendMessage(deadline_, chat, &msg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Received(alice2, res.ID), "nota para mim");
    auto copies = Deliveries(res.ID);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].to, Dev(kAlice, 2));
  }
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
}

// A member of a phone-number group whose LID is known but who has no session
// yet: the bundle is asked for under the device as the group lists it, and
// the session is made at the LID address.
TEST_F(SendServiceTest, BundleOfADeviceMovedToItsLIDIsAskedForAsListed) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kAlice), User(kBob)}, {User(kAlice)}));
  ASSERT_FALSE(alice.device->LIDs()->PutLIDMapping(deadline_, LIDUser(kBob), User(kBob)));
  const size_t journal_before = svc().Journal().size();
  Message msg = Text("primeira");
  auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Received(bob, res.ID), "primeira");
  std::vector<std::string> asked;
  const std::vector<JournalEntry> journal = svc().Journal();
  for (size_t i = journal_before; i < journal.size(); i++) {
    const JournalEntry& e = journal[i];
    if (e.kind != Kind::kAnswered || e.detail != "encrypt") continue;
    for (const Node& user : e.node.GetChildByTag("list").GetChildren()) {
      asked.push_back(user.AttrGetter().OptionalJIDOrEmpty("jid").String());
    }
  }
  EXPECT_EQ(asked, std::vector<std::string>{Dev(kBob, 0).String()});
  for (const auto& [addr, want] : {std::pair{LIDDev(kBob, 0), true}, std::pair{Dev(kBob, 0), false}}) {
    auto has = alice.device->ContainsSession(
        deadline_, signal_protocol::protocol::NewSignalAddress(addr.SignalAddressUser(), addr.Device));
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(*has, want) << addr.String();
  }
}

// A peer message goes to one own device, never enters the ring of sent
// messages, and may name a device.
TEST_F(SendServiceTest, PeerMessageToTheOwnPhone) {
  Peer& alice = Add(kAlice, 1);
  Peer& phone = Add(kAlice, 0);
  Add(kBob, 0);
  // As pairing leaves it: each device knows the account's LID.
  for (Peer* p : {&alice, &phone}) {
    ASSERT_FALSE(p->device->LIDs()->PutLIDMapping(deadline_, LIDUser(kAlice), User(kAlice)));
  }
  // Peer messages use existing sessions only: the phone's message to Bob
  // gives this device one with the phone.
  Message hello = Text("Olá Bob");
  auto [sent, sendErr] = phone.cli->SendMessage(deadline_, User(kBob), &hello);
  ASSERT_FALSE(sendErr) << sendErr.text();
  ASSERT_EQ(Received(alice, sent.ID), "Olá Bob");

  Message req = alice.cli->BuildUnavailableMessageRequest(User(kBob), User(kBob), "3EB0LOST");
  SendOptions peer;
  peer.AsPeer = true;
  auto [res, err] = alice.cli->SendMessage(deadline_, Dev(kAlice, 0), &req, {peer});
  ASSERT_FALSE(err) << err.text();
  const std::string id = res.ID;
  auto delivered = svc().WaitDelivered(deadline_, Dev(kAlice, 0), id);
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered->node.AttrGetter().OptionalString("category"), "peer");
  EXPECT_FALSE(delivered->node.GetChildByTag("enc").Tag.empty());
  // The phone decrypted it and answered it.
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [&](const JournalEntry& e) {
                             return (e.kind == Kind::kClientAck || e.kind == Kind::kReceipt) && e.id == id &&
                                    e.from.User == kAlice && e.from.Device == 0;
                           })
                  .ok());
  EXPECT_EQ(phone.events->Count<events::UndecryptableMessage>(), 0u);
}

// ---- retry receipts for sent messages ----

// A peer device that cannot decrypt asks with a retry receipt, and the
// resend decrypts: after a delivery corrupted on the way, the first retry
// is answered over the existing session; after the peer lost its session,
// the first resend fails too, and the second retry's keys give a new
// session; in a group the resend carries the sender key again.
TEST_F(SendServiceTest, RetryReceiptsGetResendsThatDecrypt) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  // Sessions both ways, so that the next messages are plain ones.
  Message hello = Text("Olá");
  auto [h, hErr] = alice.cli->SendMessage(deadline_, User(kBob), &hello);
  ASSERT_FALSE(hErr) << hErr.text();
  ASSERT_EQ(Received(bob, h.ID), "Olá");
  Message back = Text("Oi");
  auto [b, bErr] = bob.cli->SendMessage(deadline_, User(kAlice), &back);
  ASSERT_FALSE(bErr) << bErr.text();
  ASSERT_EQ(Received(alice, b.ID), "Oi");

  {
    SCOPED_TRACE("corrupted on the way");
    SendOptions opts;
    opts.MessageID = "3EB0RETRY1";
    svc().FaultMessage(opts.MessageID, FakeService::MessageFault::kCorrupt);
    Message msg = Text("chegou na segunda");
    auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
    ASSERT_FALSE(err) << err.text();
    const events::Message* got = ReceivedEvent(bob, res.ID);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Message->conversation(), "chegou na segunda");
    EXPECT_EQ(got->RetryCount, 1);
    auto deliveries = Deliveries(res.ID);
    ASSERT_EQ(deliveries.size(), 2u);
    const Node& enc = deliveries[1].node.GetChildByTag("enc");
    EXPECT_EQ(enc.AttrGetter().String("type"), "msg");  // over the session it had
    EXPECT_EQ(enc.AttrGetter().String("count"), "1");
    // The sender logs the resend after it left: bob can have it first.
    const std::string sent = "Sent retry #1 for " + User(kBob).String() + "/3EB0RETRY1 to " + Dev(kBob, 0).String();
    EXPECT_TRUE(WaitLog(alice, sent));
    EXPECT_EQ(LogCount(alice, sent), 1u);
  }
  {
    SCOPED_TRACE("session lost");
    ASSERT_FALSE(bob.device->Sessions()->DeleteSession(deadline_, SignalAddressText(LIDDev(kAlice, 1))));
    SendOptions opts;
    opts.MessageID = "3EB0RETRY2";
    Message msg = Text("sessão nova");
    auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
    ASSERT_FALSE(err) << err.text();
    const events::Message* got = ReceivedEvent(bob, res.ID);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Message->conversation(), "sessão nova");
    EXPECT_EQ(got->RetryCount, 2);
    auto deliveries = Deliveries(res.ID);
    ASSERT_EQ(deliveries.size(), 3u);
    std::vector<std::string> types;
    for (const auto& d : deliveries) types.push_back(d.node.GetChildByTag("enc").AttrGetter().String("type"));
    // The resend over the lost session fails again; the one from the keys
    // in the second receipt is a prekey message with the device identity.
    EXPECT_EQ(types, (std::vector<std::string>{"msg", "msg", "pkmsg"}));
    EXPECT_FALSE(deliveries[2].node.GetChildByTag("device-identity").Tag.empty());
    EXPECT_TRUE(WaitLog(alice, "Sent retry #2 for " + User(kBob).String() + "/3EB0RETRY2"));
    EXPECT_EQ(LogCount(alice, "Sent retry #2 for " + User(kBob).String() + "/3EB0RETRY2"), 1u);
  }
  {
    SCOPED_TRACE("group");
    ASSERT_FALSE(svc().CreateGroup(kGroup, "Dupla", {User(kAlice), User(kBob)}, {User(kAlice)}));
    SendOptions opts;
    opts.MessageID = "3EB0RETRYG";
    svc().FaultMessage(opts.MessageID, FakeService::MessageFault::kCorrupt);
    Message msg = Text("no grupo");
    auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg, {opts});
    ASSERT_FALSE(err) << err.text();
    const events::Message* got = ReceivedEvent(bob, res.ID);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Message->conversation(), "no grupo");
    EXPECT_EQ(got->Info.Chat, kGroup);
    auto deliveries = Deliveries(res.ID);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].node.AttrGetter().OptionalJIDOrEmpty("participant"), Dev(kAlice, 1));
    // Bob has the sender key now: the next group message decrypts at once.
    Message next = Text("de novo no grupo");
    auto [res2, err2] = alice.cli->SendMessage(deadline_, kGroup, &next);
    ASSERT_FALSE(err2) << err2.text();
    EXPECT_EQ(Received(bob, res2.ID), "de novo no grupo");
  }
  EXPECT_EQ(bob.events->Count<events::UndecryptableMessage>(), 4u);  // 1 + 2 + 1 failed deliveries
}

// Nine resends per device and message, then none; and a message that 256
// later sends pushed out of the ring is no longer resent.
TEST_F(SendServiceTest, RetryReceiptLimitAndTheRing) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  SendOptions opts;
  opts.MessageID = "3EB0LIMIT";
  Message msg = Text("uma vez");
  auto [res, err] = alice.cli->SendMessage(deadline_, User(kBob), &msg, {opts});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(Received(bob, res.ID), "uma vez");
  for (int i = 0; i < 10; i++) SendRetry(bob, res.ID, LIDDev(kAlice, 1));
  ASSERT_TRUE(WaitLog(
      alice, "Dropping retry request from " + Dev(kBob, 0).String() + " for 3EB0LIMIT: internal retry counter is 10"));
  // Each receipt was either answered or dropped: 1 + 9 deliveries in all.
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [n = 0](const JournalEntry& e) mutable {
                             return e.kind == Kind::kDelivered && e.id == "3EB0LIMIT" && ++n == 10;
                           })
                  .ok());
  EXPECT_EQ(Deliveries(res.ID).size(), 10u);
  EXPECT_EQ(LogCount(alice, "Dropping retry request"), 1u);

  // The ring: 255 sends after it, the message is still there; one more
  // and it is gone. (A group of Alice alone: nothing to deliver.)
  const JID solo = J("120363000000000055@g.us");
  ASSERT_FALSE(svc().CreateGroup(solo, "Só eu", {User(kAlice)}, {User(kAlice)}));
  SendOptions old_opts;
  old_opts.MessageID = "3EB0OLD";
  Message old = Text("antiga");
  auto [o, oErr] = alice.cli->SendMessage(deadline_, User(kBob), &old, {old_opts});
  ASSERT_FALSE(oErr) << oErr.text();
  ASSERT_EQ(Received(bob, o.ID), "antiga");
  auto fill = [&](int n) {
    for (int i = 0; i < n; i++) {
      Message m = Text("enchimento");
      auto [r, e] = alice.cli->SendMessage(deadline_, solo, &m);
      ASSERT_FALSE(e) << e.text();
    }
  };
  fill(255);
  SendRetry(bob, o.ID, LIDDev(kAlice, 1));
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [n = 0](const JournalEntry& e) mutable {
                             return e.kind == Kind::kDelivered && e.id == "3EB0OLD" && ++n == 2;
                           })
                  .ok());
  fill(1);
  SendRetry(bob, o.ID, LIDDev(kAlice, 1));
  ASSERT_TRUE(WaitLog(alice, "Failed to handle retry receipt for " + User(kBob).String() + "/3EB0OLD from " +
                                 Dev(kBob, 0).String() + ": couldn't find message 3EB0OLD"));
  EXPECT_EQ(Deliveries(o.ID).size(), 2u);
}

// A version-3 message kept in the ring is resent from there in that
// format: a version-3 enc node and the message's franking tag.
TEST_F(SendServiceTest, RetryReceiptForAVersion3MessageIsAnsweredFromTheRing) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  Message hello = Text("Olá");
  auto [h, hErr] = alice.cli->SendMessage(deadline_, User(kBob), &hello);
  ASSERT_FALSE(hErr) << hErr.text();
  ASSERT_EQ(Received(bob, h.ID), "Olá");

  auto app = std::make_shared<WAMsgApplication::MessageApplication>();
  app->mutable_metadata()->set_frankingkey("franking-key");
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("olá em v3");
  auto* sub = app->mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  sub->set_payload(consumer.SerializeAsString());
  sub->set_version(1);
  ASSERT_FALSE(testsupport::ClientTestPeer(*alice.cli)
                   .sender()
                   .addRecentMessage(deadline_, User(kBob), "3EB0FB1", nullptr, app));
  SendRetry(bob, "3EB0FB1", LIDDev(kAlice, 1));
  ASSERT_TRUE(
      svc()
          .WaitFor(deadline_, [](const JournalEntry& e) { return e.kind == Kind::kDelivered && e.id == "3EB0FB1"; })
          .ok());
  auto deliveries = Deliveries("3EB0FB1");
  ASSERT_GE(deliveries.size(), 1u);
  const Node& resend = deliveries[0].node;
  EXPECT_EQ(resend.AttrGetter().String("type"), "text");
  const Node& enc = resend.GetChildByTag("enc");
  EXPECT_EQ(enc.AttrGetter().String("v"), "3");
  EXPECT_EQ(enc.AttrGetter().String("count"), "1");
  const auto tag = kit::crypto::HmacSha256("franking-key", {app->SerializeAsString()});
  const auto* franking = resend.GetChildByTag("franking", "franking_tag").Content.ByteContent();
  ASSERT_NE(franking, nullptr);
  EXPECT_EQ(franking->data.view(), std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
  EXPECT_TRUE(WaitLog(alice, "Sent retry #1 for " + User(kBob).String() + "/3EB0FB1"));
}

// Refused, and nothing of the message sent: a retry receipt for an ID never
// sent, and one from a device that is not in the group.
TEST_F(SendServiceTest, RetryReceiptRefusals) {
  Peer& alice = Add(kAlice, 1);
  Peer& bob = Add(kBob, 0);
  Peer& carol = Add(kCarol, 0);
  ASSERT_FALSE(svc().CreateGroup(kGroup, "Dupla", {User(kAlice), User(kBob)}, {User(kAlice)}));
  Message msg = Text("só para a dupla");
  auto [res, err] = alice.cli->SendMessage(deadline_, kGroup, &msg);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(Received(bob, res.ID), "só para a dupla");

  SendRetry(bob, "3EB0NUNCA", LIDDev(kAlice, 1));
  ASSERT_TRUE(WaitLog(alice, "Failed to handle retry receipt for " + User(kBob).String() + "/3EB0NUNCA from " +
                                 Dev(kBob, 0).String() + ": couldn't find message 3EB0NUNCA"));
  SendRetry(carol, res.ID, Dev(kAlice, 1), kGroup);
  ASSERT_TRUE(WaitLog(alice, "Failed to handle retry receipt for " + kGroup.String() + "/" + res.ID + " from " +
                                 Dev(kCarol, 0).String() + ": " + Dev(kCarol, 0).String() +
                                 " was not a recipient of message " + res.ID + " in " + kGroup.String()));
  // A member's retry is still answered afterwards, and it is the only resend.
  SendRetry(bob, res.ID, Dev(kAlice, 1), kGroup);
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [id = res.ID, n = 0](const JournalEntry& e) mutable {
                             return e.kind == Kind::kDelivered && e.id == id && e.to == Dev(kBob, 0) && ++n == 2;
                           })
                  .ok());
  for (const auto& d : Deliveries(res.ID)) EXPECT_NE(d.to.User, kCarol) << d.node.String();
  for (const auto& d : Deliveries("3EB0NUNCA")) ADD_FAILURE() << d.node.String();
  EXPECT_EQ(carol.events->Count<events::Message>(), 0u);
}

}  // namespace
}  // namespace chatlane::send
