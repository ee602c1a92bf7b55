// Outgoing retry receipts and requests to the own phone, on a device in a
// real session.db and a FakeClock: the exact receipt stanzas, the keys from
// the second retry on, the limit, the counters dropped after a day, and the
// delayed, cancelled and immediate phone requests.
#include "chatlane/receive/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/send.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/jid.h"
#include "kit/crypto/crypto.h"
#include "kit/random.h"
#include "kit/task_group.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::receive {
namespace {

using binary::Bytes;
using binary::Node;
using binary::Nodes;
using testsupport::Deadline;
using types::JID;

using testsupport::J;

const JID kOwn = J("5511987654321:7@s.whatsapp.net");
const JID kOwnLID = J("184628364829374:7@lid");
const JID kBob = J("491700000002:3@s.whatsapp.net");

// The retry component's services and peers over a device, a FakeClock and
// recorded sends.
class TestRetryCore final : public core::Services, public RetryPeers {
 public:
  std::shared_ptr<kit::FakeClock> clock = std::make_shared<kit::FakeClock>();
  std::shared_ptr<kit::Clock> base_clock = clock;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::LogCapture> log = testsupport::LogCapture::New();
  RetryOptions opts;
  kit::Context background;
  std::mutex mu;
  std::vector<std::string> events;  // "node <text>" and "peer <message id>", in order
  kit::Error send_err;
  kit::TaskGroup tasks;

  kit::Error SendNode(const kit::Context&, const Node& node) override {
    std::lock_guard<std::mutex> lk(mu);
    if (send_err) return send_err;
    events.push_back("node " + node.String());
    nodes_.push_back(node);
    return {};
  }
  kit::Result<NodePtr> SendIQ(const kit::Context&, InfoQuery) override { return ErrWebsocketNotConnected; }
  // The request steps: none of the retry path's.
  std::string generateRequestID() override { return "1"; }
  kit::Result<std::string> sendNodeAndGetData(const kit::Context&, const Node&) override {
    return ErrWebsocketNotConnected;
  }
  std::shared_ptr<ResponseSlot> waitResponse(const std::string&) override { return std::make_shared<ResponseSlot>(); }
  void cancelResponse(const std::string&, const std::shared_ptr<ResponseSlot>&) override {}
  kit::Result<NodePtr> WaitForReply(const kit::Context&, const std::shared_ptr<ResponseSlot>&, kit::Duration) override {
    return ErrIQTimedOut;
  }
  kit::Result<NodePtr> retryFrame(const kit::Context&, const std::string&, const std::string&, const NodePtr&,
                                  kit::Duration, const std::string&) override {
    return ErrWebsocketNotConnected;
  }
  kit::Result<std::shared_ptr<ResponseSlot>> sendIQAsync(const kit::Context&, InfoQuery) override {
    return ErrWebsocketNotConnected;
  }
  kit::Error DispatchEvent(const events::Event&) override { return {}; }
  kit::Error DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds&) override {
    return DispatchEvent(evt);
  }
  bool Go(std::string name, std::function<void(const kit::Context&)> fn) override {
    return tasks.Go(std::move(name), std::move(fn));
  }
  bool GoShort(std::string name, std::function<void()> fn, std::string) override {
    return tasks.Go(std::move(name), [fn = std::move(fn)](const kit::Context&) { fn(); });
  }
  kit::Context BackgroundContext() override { return background; }
  const std::shared_ptr<kit::Clock>& Clock() override { return base_clock; }
  kit::RandomSource& Random() override { return *kit::SecureRandom(); }
  const std::shared_ptr<store::Device>& Store() override { return device; }
  waLog::Logger& Log() override { return *log; }
  JID OwnID() override { return kOwn; }
  JID OwnLID() override { return kOwnLID; }
  RetryOptions RetrySettings() override { return opts; }
  // ---- Incoming retry receipts: a ring, a hook, members and recorded
  // encryptions (the enc node's content is the plaintext).
  std::map<std::pair<std::string, std::string>, RecentMessage> ring;
  std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(const JID&, const JID&, const std::string&)> hook;
  std::function<bool(const events::Receipt&, const std::string&, int,
                     const std::shared_ptr<WAWebProtobufsE2E::Message>&)>
      pre_retry;
  std::map<std::string, std::vector<JID>> members;
  core::SignalLocks locks;
  std::vector<std::string> fetches, migrations;
  // The fetch answers with no entry at all (instead of an error per device).
  bool fetch_answers_nothing = false;
  // The error of every encryption (none: encrypted).
  kit::Error encrypt_err;

  RecentMessage GetRecentMessage(const JID& chat, const std::string& id) override {
    auto it = ring.find({chat.String(), id});
    return it == ring.end() ? RecentMessage{} : it->second;
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> GetMessageForRetry(const JID& requester, const JID& chat,
                                                                 const std::string& id) override {
    return hook ? hook(requester, chat, id) : nullptr;
  }
  bool PreRetryCallback(const events::Receipt& r, const std::string& id, int n,
                        const std::shared_ptr<WAWebProtobufsE2E::Message>& m) override {
    return pre_retry ? pre_retry(r, id, n, m) : true;
  }
  kit::Result<std::vector<JID>> GetChatMembers(const kit::Context&, const JID& chat) override {
    return members[chat.String()];
  }
  kit::Result<std::string> EncryptForAssistantBot(const kit::Context&, const std::string&,
                                                  const WAWebProtobufsE2E::Message& msg, const JID&) override {
    return "bot:" + msg.SerializeAsString();
  }
  kit::Result<std::unordered_map<JID, preKeyResp>> FetchPreKeys(const kit::Context&,
                                                                const std::vector<JID>& jids) override {
    std::lock_guard<std::mutex> lk(mu);
    std::unordered_map<JID, preKeyResp> out;
    for (const JID& j : jids) {
      fetches.push_back(j.String());
      if (!fetch_answers_nothing) out[j].err = kit::NewError("no bundle in this test");
    }
    return out;
  }
  void MigrateSessionStore(const kit::Context&, const JID& pn, const JID& lid) override {
    std::lock_guard<std::mutex> lk(mu);
    migrations.push_back(pn.String() + " -> " + lid.String());
  }
  kit::Result<std::pair<Node, bool>> EncryptMessageForDevice(const kit::Context&, const std::string& plaintext,
                                                             const std::shared_ptr<const Bundle>& bundle,
                                                             const binary::AttrMap& encAttrs, const JID& to) override {
    if (encrypt_err) return encrypt_err;
    Node enc{"enc", {{"v", "2"}, {"type", bundle ? "pkmsg" : "msg"}, {"for", to}}, Bytes{plaintext}};
    for (const auto& [k, v] : encAttrs) enc.Attrs.Set(k, v);
    return std::make_pair(std::move(enc), bundle != nullptr);
  }
  kit::Result<Node> EncryptMessageForDeviceV3(
      const kit::Context&, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle*, const binary::AttrMap& encAttrs, const JID& to) override {
    if (encrypt_err) return encrypt_err;
    Node enc{"enc", {{"v", 3}, {"type", "msg"}, {"for", to}}, Bytes{payload->SerializeAsString()}};
    if (skdm != nullptr) enc.Attrs.Set("skdm", skdm->groupid());
    if (dsm != nullptr) enc.Attrs.Set("dsm", dsm->destinationjid());
    for (const auto& [k, v] : encAttrs) enc.Attrs.Set(k, v);
    return enc;
  }
  Node DeviceIdentityNode() override { return Node{"device-identity", {}, Bytes{std::string("identity")}}; }

  kit::Error SendPeerMessage(const kit::Context&, const WAWebProtobufsE2E::Message& msg) override {
    std::lock_guard<std::mutex> lk(mu);
    const auto& req = msg.protocolmessage().peerdataoperationrequestmessage();
    events.push_back("peer " + (req.placeholdermessageresendrequest_size() > 0
                                    ? req.placeholdermessageresendrequest(0).messagekey().id()
                                    : std::string("?")));
    peer_messages_.push_back(msg);
    return {};
  }

  std::vector<WAWebProtobufsE2E::Message> PeerMessages() {
    std::lock_guard<std::mutex> lk(mu);
    return peer_messages_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  std::vector<Node> Nodes() {
    std::lock_guard<std::mutex> lk(mu);
    return nodes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    events.clear();
    nodes_.clear();
  }
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::vector<Node> nodes_;
  std::vector<WAWebProtobufsE2E::Message> peer_messages_;
};

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The "count" of a receipt's retry child.
int64_t RetryCount(const Node& receipt) {
  const binary::Value* v = receipt.GetChildByTag("retry").Attrs.Find("count");
  if (v == nullptr) return -1;
  if (v->Int() != nullptr) return *v->Int();
  return v->Text() != nullptr ? std::stoll(std::string(v->Text()->view())) : -1;  // as decoded from the wire
}

// The registration ID's four big-endian bytes, written out here rather
// than taken from kit::BigEndian32: the test's own oracle of the bytes on
// the wire, independent of the code that sends them.
std::string BE32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.emplace("chatlane-retry").path();
    container_ = *sqlstore::Container::New(ctx_, (dir_ / "session.db").string(), nullptr);
    auto saved = testsupport::SavePairedDevice(ctx_, *container_, kOwn, kOwnLID);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    core_.device = *saved;
    retrier_.emplace(core_, core_, core_.locks);
  }
  void TearDown() override {
    retrier_->clearDelayedMessageRequests();
    core_.tasks.Close();
  }

  // A message stanza from Bob whose one enc child carries `count` (none
  // when 0).
  static Node Stanza(const std::string& id, int64_t count = 0, JID from = kBob) {
    Node enc{"enc", {{"v", "2"}, {"type", "msg"}}, Bytes{std::string("garbage")}};
    if (count > 0) enc.Attrs.Set("count", std::to_string(count));
    return Node{"message", {{"id", id}, {"from", from}, {"t", "1700000000"}, {"type", "text"}}, Nodes{enc}};
  }
  static types::MessageInfo Info(const std::string& id, JID sender = kBob, bool fromMe = false,
                                 const std::string& type = "text") {
    types::MessageInfo info;
    info.ID = id;
    info.Chat = sender.ToNonAD();
    info.Sender = sender;
    info.IsFromMe = fromMe;
    info.Type = type;
    return info;
  }
  void Fail(const std::string& id, int64_t count = 0, bool force = false) {
    retrier_->sendRetryReceipt(ctx_, Stanza(id, count), Info(id), force);
  }

  // The receipt the device must send for message `id` with retry number
  // `n`, its keys (when any) taken from `sent`'s one-time prekey, which
  // must be in the store.
  Node Expected(const std::string& id, int64_t n, const Node& sent, bool keys) {
    Node retry{"retry", {{"count", n}, {"id", id}, {"t", "1700000000"}, {"v", 1}}, {}};
    Nodes content{retry, Node{"registration", {}, Bytes{BE32(core_.device->RegistrationID)}}};
    if (keys) {
      auto [keysNode, ok] = sent.GetOptionalChildByTag("keys");
      EXPECT_TRUE(ok);
      if (!ok) return {};
      auto [keyNode, hasKey] = keysNode->GetOptionalChildByTag("key");
      EXPECT_TRUE(hasKey);
      auto pre_key = nodeToPreKey(*keyNode);
      EXPECT_TRUE(pre_key.ok());
      auto stored = core_.device->PreKeys()->GetPreKey(ctx_, pre_key->KeyID);
      EXPECT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ((*stored)->KeyPair.Pub, pre_key->KeyPair.Pub);
      const auto& pub = core_.device->IdentityKey.Pub;
      std::string account;
      core_.device->Account->SerializeToString(&account);
      content.push_back(
          Node{"keys",
               {},
               Nodes{Node{"type", {}, Bytes{std::string("\x05")}},
                     Node{"identity", {}, Bytes{std::string(pub.begin(), pub.end())}}, preKeyToNode(**stored),
                     preKeyToNode(core_.device->SignedPreKey), Node{"device-identity", {}, Bytes{account}}}});
    }
    return Node{"receipt", {{"id", id}, {"to", kBob}, {"type", "retry"}}, std::move(content)};
  }

  kit::Context ctx_ = Deadline(60 * kit::kSecond);
  std::optional<kit::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<sqlstore::Container> container_;
  TestRetryCore core_;
  std::optional<Retrier> retrier_;
};

TEST_F(RetryTest, FirstReceiptThenSecondWithKeys) {
  Fail("M1");
  auto sent = core_.Nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].String(), Expected("M1", 1, sent[0], false).String());
  // The readable form: the retry child, then the 4-byte registration ID.
  EXPECT_TRUE(StartsWith(sent[0].String(), R"(<receipt id="M1" to="491700000002:3@s.whatsapp.net" type="retry">)"
                                           R"(<retry count="1" id="M1" t="1700000000" v="1"/><registration>)"))
      << sent[0].String();
  EXPECT_EQ(*sent[0].GetChildren()[1].Content.ByteContent(), Bytes{BE32(core_.device->RegistrationID)});

  core_.Clear();
  Fail("M1");
  sent = core_.Nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].String(), Expected("M1", 2, sent[0], true).String());
  // Each keyed receipt carries a new one-time prekey.
  core_.Clear();
  const std::string first_key = sent[0].GetChildByTag("keys").GetChildByTag("key").String();
  Fail("M1");
  sent = core_.Nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].String(), Expected("M1", 3, sent[0], true).String());
  EXPECT_NE(sent[0].GetChildByTag("keys").GetChildByTag("key").String(), first_key);
}

TEST_F(RetryTest, LimitsAndTheSendersCount) {
  struct Row {
    std::string name;
    std::vector<std::pair<int64_t, bool>> failures;  // sender's count, force keys
    std::vector<int64_t> sent_counts;                // 0: nothing sent
    std::vector<bool> keys;
  } rows[] = {
      {"four then none",
       {{0, false}, {0, false}, {0, false}, {0, false}, {0, false}},
       {1, 2, 3, 4, 0},
       {false, true, true, true, false}},
      {"sender already at 3", {{3, false}, {0, false}}, {4, 0}, {true, false}},
      {"sender at 1", {{1, false}}, {2}, {true}},
      {"forced keys", {{0, true}}, {1}, {true}},
  };
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "L" + std::to_string(k++);
    const size_t warnings = core_.Count("Not sending any more retry receipts for " + id);
    for (size_t i = 0; i < row.failures.size(); i++) {
      core_.Clear();
      Fail(id, row.failures[i].first, row.failures[i].second);
      auto sent = core_.Nodes();
      if (row.sent_counts[i] == 0) {
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(RetryCount(sent[0]), row.sent_counts[i]);
      EXPECT_EQ(sent[0].GetOptionalChildByTag("keys").second, row.keys[i]);
    }
    const size_t expected_warnings = std::count(row.sent_counts.begin(), row.sent_counts.end(), 0);
    EXPECT_EQ(core_.Count("Not sending any more retry receipts for " + id), warnings + expected_warnings);
  }
}

TEST_F(RetryTest, PeerCategoryOnlyForOwnPeerMessages) {
  struct Row {
    std::string name;
    bool fromMe;
    std::string type;
    bool peer;
  } rows[] = {
      {"own peer message", true, "peer_msg", true},
      {"peer message of someone else", false, "peer_msg", false},
      {"own text", true, "text", false},
  };
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_.Clear();
    const std::string id = "P" + std::to_string(k++);
    retrier_->sendRetryReceipt(ctx_, Stanza(id), Info(id, kBob, row.fromMe, row.type), false);
    auto sent = core_.Nodes();
    ASSERT_EQ(sent.size(), 1u);
    const binary::Value* category = sent[0].Attrs.Find("category");
    EXPECT_EQ(category != nullptr, row.peer);
    if (category != nullptr) {
      EXPECT_EQ(category->String(), "peer");
    }
  }
}

TEST_F(RetryTest, ReceiptCopiesRecipientAndParticipant) {
  Node stanza = Stanza("G1");
  stanza.Attrs.Set("from", J("120363000000000077@g.us"));
  stanza.Attrs.Set("participant", kBob);
  stanza.Attrs.Set("recipient", kOwn.ToNonAD());
  stanza.Attrs.Set("id", int64_t{5});  // an id that is not a text
  retrier_->sendRetryReceipt(ctx_, stanza, Info("G1"), false);
  auto sent = core_.Nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(StartsWith(
      sent[0].String(),
      R"(<receipt id="G1" participant="491700000002:3@s.whatsapp.net" recipient="5511987654321@s.whatsapp.net" )"
      R"(to="120363000000000077@g.us" type="retry"><retry count="1" id="" t="1700000000" v="1"/>)"))
      << sent[0].String();
}

TEST_F(RetryTest, FailuresAreLoggedAndCounted) {
  core_.send_err = kit::NewError("socket closed");
  Fail("E1");
  EXPECT_EQ(core_.Count("Failed to send retry receipt for E1: socket closed"), 1u);
  EXPECT_EQ(retrier_->RetryCounter("E1"), 1);
  core_.send_err = {};
  Fail("E1");
  EXPECT_EQ(core_.Nodes().size(), 1u);
  EXPECT_EQ(retrier_->RetryCounter("E1"), 2);
}

TEST_F(RetryTest, CountersAreDroppedAfterADay) {
  for (int i = 0; i < 50; i++) Fail("D" + std::to_string(i));
  EXPECT_EQ(retrier_->RetryCounters(), 50u);
  Fail("D0");
  EXPECT_EQ(retrier_->RetryCounter("D0"), 2);
  // Within the day a counter stays, however long the map is looked at.
  core_.clock->Advance(23 * kit::kHour);
  Fail("D0");
  EXPECT_EQ(retrier_->RetryCounter("D0"), 3);
  EXPECT_EQ(retrier_->RetryCounters(), 50u);
  // A day after their last change the other 49 are gone; D0 was touched an
  // hour ago and stays.
  core_.clock->Advance(2 * kit::kHour);
  Fail("new");
  EXPECT_EQ(retrier_->RetryCounters(), 2u);
  EXPECT_EQ(retrier_->RetryCounter("D0"), 3);
  EXPECT_EQ(retrier_->RetryCounter("D1"), 0);
  // A message whose counter was dropped starts again from 1.
  core_.Clear();
  Fail("D1");
  ASSERT_EQ(core_.Nodes().size(), 1u);
  EXPECT_EQ(RetryCount(core_.Nodes()[0]), 1);
}

// ---- requests to the own phone ----

TEST_F(RetryTest, DelayedRequestFiresAfterFiveSecondsOnce) {
  core_.opts.AutomaticMessageRerequestFromPhone = true;
  Fail("R1");
  ASSERT_TRUE(core_.clock->WaitForTimers(1));
  EXPECT_EQ(retrier_->PendingPhoneRerequestCount(), 1u);
  Fail("R1");  // a second failure starts no second request
  core_.clock->Advance(4999 * kit::kMillisecond);
  EXPECT_EQ(core_.Events().size(), 2u);  // the two receipts only
  core_.clock->Advance(kit::kMillisecond);
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return retrier_->PendingPhoneRerequestCount() == 0; }));
  auto events = core_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "peer R1");
  EXPECT_EQ(core_.Count("Requested message R1 from phone"), 1u);
  Fail("R1");
  core_.clock->Advance(10 * kit::kSecond);
  EXPECT_EQ(core_.clock->PendingTimers(), 0u);
  EXPECT_EQ(core_.Events().size(), 4u);  // one more receipt, no request
}

TEST_F(RetryTest, CancelledRequestsSendNothing) {
  core_.opts.AutomaticMessageRerequestFromPhone = true;
  struct Row {
    std::string name;
    std::function<void(Retrier&, const std::string& id)> cancel;
  } rows[] = {
      {"decrypted meanwhile", [](Retrier& r, const std::string& id) { r.cancelDelayedRequestFromPhone(id); }},
      {"disconnect", [](Retrier& r, const std::string&) { r.clearDelayedMessageRequests(); }},
  };
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_.Clear();
    const std::string id = "C" + std::to_string(k++);
    Fail(id);
    ASSERT_TRUE(core_.clock->WaitForTimers(1));
    row.cancel(*retrier_, id);
    ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return retrier_->PendingPhoneRerequestCount() == 0; }));
    core_.clock->Advance(10 * kit::kSecond);
    EXPECT_EQ(core_.Events().size(), 1u);  // the receipt only
    EXPECT_EQ(core_.Count("Cancelled delayed request for message " + id + " from phone"), 1u);
  }
}

TEST_F(RetryTest, OptionGates) {
  // Off (the default): no request is ever made, and nothing waits.
  Fail("O1");
  Fail("O1");
  core_.tasks.Wait();
  EXPECT_EQ(core_.clock->PendingTimers(), 0u);
  EXPECT_EQ(retrier_->PendingPhoneRerequestCount(), 0u);
  // With a Messenger configuration the delayed request is not started.
  core_.opts.AutomaticMessageRerequestFromPhone = true;
  core_.opts.MessengerConfig = true;
  Fail("O2");
  core_.tasks.Wait();
  EXPECT_EQ(retrier_->PendingPhoneRerequestCount(), 0u);
  for (const auto& e : core_.Events()) EXPECT_EQ(e.rfind("peer", 0), std::string::npos) << e;
}

TEST_F(RetryTest, SynchronousAckAsksThePhoneFirst) {
  core_.opts.SynchronousAck = true;  // regardless of the automatic option
  Fail("S1");
  auto events = core_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "peer S1");
  EXPECT_EQ(events[1].rfind("node <receipt id=\"S1\"", 0), 0u) << events[1];
  Fail("S1");  // only the first retry asks
  EXPECT_EQ(core_.Events().size(), 3u);
  EXPECT_EQ(retrier_->PendingPhoneRerequestCount(), 0u);
}

TEST_F(RetryTest, ImmediateRequestCarriesTheMessageKey) {
  // The request itself: the placeholder-resend of the message's key.
  types::MessageInfo info = Info("I1");
  retrier_->immediateRequestMessageFromPhone(ctx_, info);
  EXPECT_EQ(core_.Events(), std::vector<std::string>{"peer I1"});
  std::vector<WAWebProtobufsE2E::Message> sent = core_.PeerMessages();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0].protocolmessage().peerdataoperationrequestmessage();
  ASSERT_EQ(req.placeholdermessageresendrequest_size(), 1);
  const auto& key = req.placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.id(), "I1");
  EXPECT_EQ(key.remotejid(), "491700000002@s.whatsapp.net");
}

}  // namespace
}  // namespace chatlane::receive

namespace chatlane::receive {
namespace {

// The client's own wiring: a message that fails to decrypt starts the
// delayed request, and Disconnect cancels it.
TEST_F(RetryTest, DisconnectCancelsTheClientsDelayedRequest) {
  testsupport::ClientFixture fx(core_.device);
  auto sock = fx.Login();
  fx.cli->AutomaticMessageRerequestFromPhone = true;
  testsupport::ClientTestPeer(*fx.cli).handleEncryptedMessage(ctx_, std::make_shared<const Node>(Stanza("X1")));
  bool receipt = false, ack = false;
  while (!(receipt && ack)) {
    auto n = sock->NextNode(Deadline(20 * kit::kSecond));
    ASSERT_TRUE(n.ok()) << n.error().text();
    receipt = receipt || (n->Tag.view() == "receipt" && RetryCount(*n) == 1);
    ack = ack || n->Tag.view() == "ack";
  }
  ASSERT_TRUE(fx.clock->WaitForTimers(1));
  fx.cli->Disconnect();
  ASSERT_TRUE(fx.WaitCount("Cancelled delayed request for message X1 from phone", 1));
  fx.clock->Advance(10 * kit::kSecond);
  EXPECT_EQ(fx.Count("Requested message X1 from phone"), 0u);
  EXPECT_EQ(fx.Count("Failed to send request for unavailable message X1"), 0u);
}

}  // namespace
}  // namespace chatlane::receive

// ---- incoming retry receipts ----

namespace chatlane::receive {
namespace {

const JID kBobLIDUser = J("900000000002@lid");
const JID kBobPNUser = J("491700000002@s.whatsapp.net");
const JID kGroup = J("120363000000000077@g.us");
const JID kCarol = J("491700000003:1@s.whatsapp.net");

WAWebProtobufsE2E::Message Text(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

std::string AttrText(const Node& n, std::string_view key) {
  const binary::Value* v = n.Attrs.Find(key);
  return v == nullptr ? std::string("<none>") : v->String();
}

class IncomingRetryTest : public RetryTest {
 protected:
  void SetUp() override {
    RetryTest::SetUp();
    ASSERT_FALSE(core_.device->LIDs()->PutLIDMapping(ctx_, kBobLIDUser, kBobPNUser));
    // Sessions with Bob's devices 3 and 4 (under his LID), Carol's and the own device 2.
    for (const char* addr :
         {"900000000002_1:3", "900000000002_1:4", "491700000003:1", "184628364829374_1:2", "5511987654321:2"}) {
      ASSERT_FALSE(core_.device->Sessions()->PutSession(ctx_, addr, "session"));
    }
  }

  // A message in the ring, sent to `chat` for `recipients`.
  void Remember(const JID& chat, const std::string& id, const std::string& text, std::vector<JID> recipients) {
    RecentMessage m;
    m.wa = std::make_shared<const WAWebProtobufsE2E::Message>(Text(text));
    m.recipients = std::make_shared<const std::vector<JID>>(std::move(recipients));
    core_.ring[{chat.String(), id}] = m;
  }

  // The retry receipt of device `sender` for message `id`: in `group` when
  // given, else direct (about the chat `recipient` when given, as the own
  // devices send it).
  struct Request {
    events::Receipt receipt;
    Node node;
  };
  static Request Retry(const std::string& id, int64_t count, const JID& sender, const JID& group = {},
                       const JID& recipient = {}) {
    Request r;
    r.receipt.Type = types::ReceiptType("retry");
    r.receipt.MessageIDs = {id};
    r.receipt.Sender = sender;
    r.node =
        Node{"receipt",
             {{"id", id}, {"type", "retry"}, {"t", "1700000000"}},
             Nodes{Node{"retry", {{"count", std::to_string(count)}, {"id", id}, {"t", "1700000000"}, {"v", "1"}}, {}},
                   Node{"registration", {}, Bytes{BE32(1234)}}}};
    if (!group.IsEmpty()) {
      r.receipt.Chat = group;
      r.receipt.IsGroup = true;
      r.node.Attrs.Set("from", group);
      r.node.Attrs.Set("participant", sender);
    } else {
      r.receipt.Chat = recipient.IsEmpty() ? sender.ToNonAD() : recipient;
      r.receipt.IsFromMe = sender.User == kOwn.User;
      r.node.Attrs.Set("from", sender);
      if (!recipient.IsEmpty()) r.node.Attrs.Set("recipient", recipient);
    }
    return r;
  }

  // Handles `r` on this task; what was sent, and the ack step's flag.
  std::vector<Node> Answer(const Request& r, bool* cancelled = nullptr) {
    core_.Clear();
    bool acked = false, flag = false;
    retrier_->tryHandleRetryReceipt(ctx_, r.receipt, r.node, [&](const kit::Error& withheld) {
      acked = true;
      flag = static_cast<bool>(withheld);
    });
    EXPECT_TRUE(acked);
    if (cancelled != nullptr) *cancelled = flag;
    return core_.Nodes();
  }

  // The message inside a resend's enc node (the test core's enc content is
  // the plaintext).
  static WAWebProtobufsE2E::Message Inside(const Node& resend) {
    WAWebProtobufsE2E::Message m;
    const auto* content = resend.GetChildByTag("enc").Content.ByteContent();
    EXPECT_NE(content, nullptr);
    if (content != nullptr) {
      EXPECT_TRUE(m.ParseFromString(std::string(content->data.view())));
    }
    return m;
  }
};

// A direct message sent to Bob's LID: Bob's phone-number device asks; the
// message is found under the chat's other form and resent to that one
// device, over its LID session.
TEST_F(IncomingRetryTest, DirectResendToTheRequestingDevice) {
  Remember(kBobLIDUser, "D1", "oi Bob", {kBobLIDUser, kBobPNUser});
  auto sent = Answer(Retry("D1", 1, kBob));
  ASSERT_EQ(sent.size(), 1u);
  const Node& resend = sent[0];
  EXPECT_EQ(resend.Tag.view(), "message");
  EXPECT_EQ(AttrText(resend, "to"), kBob.String());
  EXPECT_EQ(AttrText(resend, "id"), "D1");
  EXPECT_EQ(AttrText(resend, "type"), "text");
  EXPECT_EQ(AttrText(resend, "t"), "1700000000");
  EXPECT_EQ(AttrText(resend, "device_fanout"), "false");
  EXPECT_EQ(AttrText(resend, "participant"), "<none>");
  ASSERT_EQ(resend.GetChildren().size(), 1u);  // over the session: no device identity
  const Node& enc = resend.GetChildByTag("enc");
  EXPECT_EQ(AttrText(enc, "count"), "1");
  EXPECT_EQ(AttrText(enc, "type"), "msg");
  EXPECT_EQ(AttrText(enc, "for"), "900000000002:3@lid");
  EXPECT_EQ(Inside(resend).conversation(), "oi Bob");
  EXPECT_EQ(core_.migrations, std::vector<std::string>{"491700000002:3@s.whatsapp.net -> 900000000002:3@lid"});
  EXPECT_TRUE(core_.fetches.empty());
  EXPECT_EQ(core_.Count("Found message in local cache with alternate chat JID 900000000002@lid to accept retry "
                        "receipt for 491700000002@s.whatsapp.net/D1 from 491700000002:3@s.whatsapp.net"),
            1u);
  EXPECT_EQ(core_.Count("Sent retry #1 for 491700000002@s.whatsapp.net/D1 to 491700000002:3@s.whatsapp.net"), 1u);
  const auto key = std::make_pair(kBobLIDUser.String(), std::string("D1"));
  EXPECT_EQ(core_.ring[key].wa->conversation(), "oi Bob");
}

// A group resend carries a fresh distribution of the own sender key and no
// "device_fanout"; a direct message resent to the own other device goes
// wrapped as a device-sent message for the chat. Neither reaches the ring.
TEST_F(IncomingRetryTest, GroupAndOwnDeviceForms) {
  Remember(kGroup, "G1", "bom dia", {kOwn.ToNonAD(), kBobPNUser});
  auto sent = Answer(Retry("G1", 1, kBob, kGroup));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AttrText(sent[0], "to"), kGroup.String());
  EXPECT_EQ(AttrText(sent[0], "participant"), kBob.String());
  EXPECT_EQ(AttrText(sent[0], "device_fanout"), "<none>");
  auto inside = Inside(sent[0]);
  EXPECT_EQ(inside.conversation(), "bom dia");
  EXPECT_EQ(inside.senderkeydistributionmessage().groupid(), kGroup.String());
  EXPECT_FALSE(inside.senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty());
  const auto group_key = std::make_pair(kGroup.String(), std::string("G1"));
  EXPECT_FALSE(core_.ring[group_key].wa->has_senderkeydistributionmessage());

  Remember(kBobLIDUser, "D2", "para o Bob", {kBobLIDUser});
  const JID own_other = J("5511987654321:2@s.whatsapp.net");
  sent = Answer(Retry("D2", 1, own_other, {}, kBobLIDUser));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AttrText(sent[0], "recipient"), kBobLIDUser.String());
  inside = Inside(sent[0]);
  EXPECT_EQ(inside.devicesentmessage().destinationjid(), kBobLIDUser.String());
  EXPECT_EQ(inside.devicesentmessage().message().conversation(), "para o Bob");
  const auto direct_key = std::make_pair(kBobLIDUser.String(), std::string("D2"));
  EXPECT_FALSE(core_.ring[direct_key].wa->has_devicesentmessage());
}

// Refused without any content: a message never sent, a device that was not
// a recipient (a group's non-member; a bot naming someone else's chat), and
// for a message from the hook, a requester outside the chat or group.
TEST_F(IncomingRetryTest, RefusalsSendNothing) {
  Remember(kGroup, "G2", "só para o grupo", {kOwn.ToNonAD(), kBobPNUser});
  Remember(J("491700000003@s.whatsapp.net"), "C1", "para a Carol", {J("491700000003@s.whatsapp.net")});
  core_.members[kGroup.String()] = {kOwn.ToNonAD(), kBobPNUser};
  core_.hook = [](const JID&, const JID& chat, const std::string& id) -> std::shared_ptr<WAWebProtobufsE2E::Message> {
    if (id != "H1") return nullptr;
    return std::make_shared<WAWebProtobufsE2E::Message>(Text("do gancho em " + chat.String()));
  };
  Request bot = Retry("C1", 1, J("1313:0@bot"));
  bot.receipt.Chat = J("491700000003@s.whatsapp.net");  // a target chat the bot names
  struct Row {
    std::string name;
    Request req;
    std::string logged;
  } rows[] = {
      {"never sent", Retry("NOPE", 1, kBob), "couldn't find message NOPE"},
      {"not a member", Retry("G2", 1, kCarol, kGroup),
       "491700000003:1@s.whatsapp.net was not a recipient of message G2 in 120363000000000077@g.us"},
      {"another chat", bot, "1313@bot was not a recipient of message C1 in 491700000003@s.whatsapp.net"},
      {"hook, not a member", Retry("H1", 1, kCarol, kGroup),
       "491700000003:1@s.whatsapp.net was not a recipient of message H1 in 120363000000000077@g.us"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool cancelled = true;
    EXPECT_TRUE(Answer(row.req, &cancelled).empty());
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(
        core_.Count("Failed to handle retry receipt for " + row.req.receipt.Chat.String() + "/" +
                    row.req.receipt.MessageIDs[0] + " from " + row.req.receipt.Sender.String() + ": " + row.logged),
        1u);
    EXPECT_EQ(retrier_->IncomingRetryRequests(row.req.receipt.Sender, row.req.receipt.MessageIDs[0]), 0);
  }
  // The hook's message to a member and in a direct chat is resent.
  EXPECT_EQ(Answer(Retry("H1", 1, kBob, kGroup)).size(), 1u);
  auto sent = Answer(Retry("H1", 1, kBob));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Inside(sent[0]).conversation(), "do gancho em " + kBobPNUser.String());
}

// Nine requests per device and message are served, the tenth dropped; a
// second device of the same user counts on its own.
TEST_F(IncomingRetryTest, NineResendsPerDeviceAndMessage) {
  Remember(kBobLIDUser, "L1", "x", {kBobLIDUser});
  for (int i = 1; i <= 10; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Answer(Retry("L1", 1, kBob)).size(), i <= 9 ? 1u : 0u);
  }
  EXPECT_EQ(
      core_.Count("Dropping retry request from 491700000002:3@s.whatsapp.net for L1: internal retry counter is 10"),
      1u);
  EXPECT_EQ(Answer(Retry("L1", 1, J("491700000002:4@s.whatsapp.net"))).size(), 1u);
}

// The bundle: from the receipt's keys when present (a prekey message with
// the device identity); else fetched when there is no session, or from the
// second retry on at most once an hour per device.
TEST_F(IncomingRetryTest, WhereTheSessionComesFrom) {
  Remember(kBobLIDUser, "K1", "x", {kBobLIDUser});
  // The keys as a retry receipt carries them: this device's own.
  Fail("K0", 1);
  Node with_keys = core_.Nodes().back();
  Request keyed = Retry("K1", 2, kBob);
  for (const Node& c : with_keys.GetChildren()) {
    if (c.Tag.view() == "keys") keyed.node.Content.MutableChildren()->push_back(c);
  }
  auto sent = Answer(keyed);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AttrText(sent[0].GetChildByTag("enc"), "type"), "pkmsg");
  EXPECT_EQ(sent[0].GetChildren().size(), 2u);
  EXPECT_EQ(sent[0].GetChildren()[1].Tag.view(), "device-identity");
  EXPECT_TRUE(core_.fetches.empty());

  // No session: fetched (this test's fetch answers with an error).
  ASSERT_FALSE(core_.device->Sessions()->DeleteSession(ctx_, "900000000002_1:3"));
  EXPECT_TRUE(Answer(Retry("K1", 1, kBob)).empty());
  EXPECT_EQ(core_.fetches, std::vector<std::string>{"900000000002:3@lid"});
  EXPECT_EQ(core_.Count("Fetching prekeys for 491700000002:3@s.whatsapp.net for handling retry receipt with no prekey "
                        "bundle because we don't have a Signal session with them"),
            1u);
  EXPECT_EQ(core_.Count("failed to fetch prekeys: no bundle in this test"), 1u);

  const JID dev = J("900000000002:3@lid");
  ASSERT_FALSE(core_.device->Sessions()->PutSession(ctx_, "900000000002_1:3", "session"));
  core_.clock->Advance(2 * kit::kHour);
  struct Row {
    kit::Duration after;
    int64_t count;
    bool fetch;
  } rows[] = {
      {kit::Duration(), 1, false},    // a first retry uses the session
      {kit::Duration(), 2, true},     // last rebuild two hours ago
      {30 * kit::kMinute, 2, false},  // half an hour since
      {31 * kit::kMinute, 3, true},   // 61 minutes since
      {kit::Duration(), 5, false},
  };
  for (const auto& row : rows) {
    core_.clock->Advance(row.after);
    auto [reason, yes] = retrier_->shouldRecreateSession(ctx_, row.count, dev);
    EXPECT_EQ(yes, row.fetch) << row.count;
    if (yes) {
      EXPECT_EQ(reason, "retry count > 1 and over an hour since last recreation");
    }
  }
}

// The application's veto, and a resend that cannot leave: the ack step is
// withheld only for a lost connection or an ended context.
TEST_F(IncomingRetryTest, VetoAndSendFailures) {
  Remember(kBobLIDUser, "V1", "x", {kBobLIDUser});
  int asked = 0;
  core_.pre_retry = [&](const events::Receipt&, const std::string& id, int count,
                        const std::shared_ptr<WAWebProtobufsE2E::Message>& m) {
    asked++;
    EXPECT_EQ(id, "V1");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(m->conversation(), "x");
    return false;
  };
  bool cancelled = true;
  EXPECT_TRUE(Answer(Retry("V1", 3, kBob), &cancelled).empty());
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(core_.Count("Cancelled retry receipt in PreRetryCallback"), 1u);
  core_.pre_retry = nullptr;

  for (const auto& [err, withheld] :
       std::vector<std::pair<kit::Error, bool>>{{ErrWebsocketNotConnected, true},
                                                {kit::ErrCanceled, true},
                                                {kit::NewError("frame too big"), false},
                                                // A step's own deadline is answered like any other failure.
                                                {kit::ErrDeadlineExceeded, false}}) {
    core_.send_err = err;
    EXPECT_TRUE(Answer(Retry("V1", 1, kBob), &cancelled).empty());
    EXPECT_EQ(cancelled, withheld) << err.text();
    EXPECT_GE(core_.Count("failed to send retry message: " + err.text()), 1u);
  }
}

// With retrySema set each receipt holds one unit while it is handled: one
// that gets none before its context ends sends nothing and is acked (not
// as cancelled); one that waits is answered once the unit is given back,
// and gives it back in turn.
TEST_F(IncomingRetryTest, RetrySemaBoundsConcurrentHandling) {
  Remember(kBobLIDUser, "S1", "oi", {kBobLIDUser, kBobPNUser});
  auto sema = std::make_shared<kit::WeightedSemaphore>(1);
  core_.opts.retrySema = sema;
  ASSERT_TRUE(sema->TryAcquire(1));
  const Request r = Retry("S1", 1, kBob);
  {
    auto [ended, cancel] = kit::WithCancel(ctx_);
    cancel();
    bool acked = false, flag = true;
    retrier_->tryHandleRetryReceipt(ended, r.receipt, r.node, [&](const kit::Error& withheld) {
      acked = true;
      flag = static_cast<bool>(withheld);
    });
    EXPECT_TRUE(acked);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(core_.Nodes().empty());
    EXPECT_EQ(retrier_->IncomingRetryRequests(kBob, "S1"), 0);
  }
  std::atomic<bool> acked{false};
  std::thread waiter(
      [&] { retrier_->tryHandleRetryReceipt(ctx_, r.receipt, r.node, [&](const kit::Error&) { acked = true; }); });
  EXPECT_TRUE(core_.Nodes().empty());
  EXPECT_FALSE(acked);
  sema->Release(1);
  waiter.join();
  EXPECT_TRUE(acked);
  EXPECT_EQ(core_.Nodes().size(), 1u);
  EXPECT_TRUE(sema->TryAcquire(1)) << "the unit was not given back";
  sema->Release(1);
}

// A receipt the handling cannot serve is refused and logged, and its ack
// leaves: one without its retry child or with a retry child missing its
// attributes, keys that do not read, a fetch that names no bundle for the
// device, and an encryption that fails. None of them reaches the send.
TEST_F(IncomingRetryTest, UnservableReceiptsAreLoggedAndAcked) {
  Remember(kBobLIDUser, "U1", "x", {kBobLIDUser});
  Request no_retry = Retry("U1", 1, kBob);
  no_retry.node.Content.MutableChildren()->erase(no_retry.node.Content.MutableChildren()->begin());
  Request no_count = Retry("U1", 1, kBob);
  no_count.node.Content.MutableChildren()->front().Attrs = binary::AttrMap{{"id", "U1"}, {"t", "1700000000"}};
  Request bad_keys = Retry("U1", 2, kBob);
  bad_keys.node.Content.MutableChildren()->push_back(Node{"keys", {}, Nodes{Node{"type", {}, Bytes{"\x05"}}}});
  struct Row {
    std::string name;
    Request req;
    bool no_session, fetch_nothing;
    kit::Error encrypt_err;
    std::string logged;
  } rows[] = {
      {"no retry child", no_retry, false, false, {}, "missing <retry> element in retry receipt"},
      {"no count", no_count, false, false, {}, "[didn't find required attribute 'count']"},
      {"keys that do not read", bad_keys, false, false, {}, "failed to read prekey bundle in retry receipt: "},
      {"no bundle for the device",
       Retry("U1", 1, kBob),
       true,
       true,
       {},
       "didn't get prekey bundle for 491700000002:3@s.whatsapp.net (response size: 0)"},
      {"encryption fails", Retry("U1", 1, kBob), false, false, kit::NewError("no session cipher"),
       "failed to encrypt message for retry: no session cipher"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.no_session) {
      ASSERT_FALSE(core_.device->Sessions()->DeleteSession(ctx_, "900000000002_1:3"));
    }
    core_.fetch_answers_nothing = row.fetch_nothing;
    core_.encrypt_err = row.encrypt_err;
    const size_t before = core_.Count(
        "Failed to handle retry receipt for 491700000002@s.whatsapp.net/U1 from "
        "491700000002:3@s.whatsapp.net: ");
    bool cancelled = true;
    EXPECT_TRUE(Answer(row.req, &cancelled).empty());
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(core_.Count("Failed to handle retry receipt for 491700000002@s.whatsapp.net/U1 from "
                          "491700000002:3@s.whatsapp.net: "),
              before + 1);
    EXPECT_GE(core_.Count(row.logged), 1u) << ::testing::PrintToString(core_.log->Lines());
    if (row.no_session) {
      ASSERT_FALSE(core_.device->Sessions()->PutSession(ctx_, "900000000002_1:3", "session"));
    }
  }
  core_.fetch_answers_nothing = false;
  core_.encrypt_err = {};
  // The attribute errors come before the lookup; the others count the request.
  EXPECT_EQ(retrier_->IncomingRetryRequests(kBob, "U1"), 3);
  EXPECT_EQ(Answer(Retry("U1", 1, kBob)).size(), 1u);
}

// What the resend carries over: the media type of the message on its enc
// node, and the receipt's "edit" attribute; a resend to the assistant bot
// is the bot's encryption of the message.
TEST_F(IncomingRetryTest, MediaTypeEditAndTheAssistantBot) {
  WAWebProtobufsE2E::Message image;
  image.mutable_imagemessage();
  RecentMessage m;
  m.wa = std::make_shared<const WAWebProtobufsE2E::Message>(image);
  m.recipients = std::make_shared<const std::vector<JID>>(std::vector<JID>{kBobLIDUser});
  core_.ring[{kBobLIDUser.String(), "M1"}] = m;
  Request edited = Retry("M1", 1, kBob);
  edited.node.Attrs.Set("edit", "1");
  auto sent = Answer(edited);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AttrText(sent[0], "type"), "media");
  EXPECT_EQ(AttrText(sent[0], "edit"), "1");
  EXPECT_EQ(AttrText(sent[0].GetChildByTag("enc"), "mediatype"), "image");

  core_.migrations.clear();
  Remember(types::AssistantBotJID, "B1", "olá bot", {types::AssistantBotJID});
  Request keyed = Retry("B1", 1, types::AssistantBotJID);
  Fail("K0", 1);
  const Node with_keys = core_.Nodes().back();
  for (const Node& c : with_keys.GetChildren()) {
    if (c.Tag.view() == "keys") keyed.node.Content.MutableChildren()->push_back(c);
  }
  sent = Answer(keyed);
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(core_.log->Lines());
  const auto* content = sent[0].GetChildByTag("enc").Content.ByteContent();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(std::string(content->data.view()), "bot:" + Text("olá bot").SerializeAsString());
  EXPECT_TRUE(core_.migrations.empty());
}

// A version-3 resend in a group carries the own sender key's distribution
// beside the payload; one to the own other device, the device-sent wrapper
// naming the chat.
TEST_F(IncomingRetryTest, Version3GroupAndOwnDeviceForms) {
  WAMsgApplication::MessageApplication app;
  app.mutable_metadata()->set_frankingkey("franking-key");
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("olá");
  auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  sub->set_payload(consumer.SerializeAsString());
  sub->set_version(1);
  auto remember = [&](const JID& chat, const std::string& id, std::vector<JID> recipients) {
    RecentMessage m;
    m.fb = std::make_shared<const WAMsgApplication::MessageApplication>(app);
    m.recipients = std::make_shared<const std::vector<JID>>(std::move(recipients));
    core_.ring[{chat.String(), id}] = m;
  };
  remember(kGroup, "FG", {kOwn.ToNonAD(), kBobPNUser});
  ASSERT_FALSE(core_.device->Sessions()->PutSession(ctx_, "491700000002:3", "session"));
  auto sent = Answer(Retry("FG", 1, kBob, kGroup));
  ASSERT_EQ(sent.size(), 1u);
  const Node& group_enc = sent[0].GetChildByTag("enc");
  EXPECT_EQ(AttrText(group_enc, "v"), "3");
  EXPECT_EQ(AttrText(group_enc, "skdm"), kGroup.String());
  EXPECT_EQ(AttrText(group_enc, "dsm"), "<none>");
  EXPECT_EQ(AttrText(group_enc, "for"), kBob.String());

  remember(kBobLIDUser, "FD", {kBobLIDUser});
  const JID own_other = J("5511987654321:2@s.whatsapp.net");
  sent = Answer(Retry("FD", 1, own_other, {}, kBobLIDUser));
  ASSERT_EQ(sent.size(), 1u);
  const Node& own_enc = sent[0].GetChildByTag("enc");
  EXPECT_EQ(AttrText(own_enc, "skdm"), "<none>");
  EXPECT_EQ(AttrText(own_enc, "dsm"), kBobLIDUser.String());
  EXPECT_EQ(AttrText(own_enc, "for"), own_other.String());
  EXPECT_TRUE(core_.migrations.empty());
}

// The retry buffer's rows, and a version-3 message resent from it: the
// transport payload, and the franking tag over the encoded application.
TEST_F(IncomingRetryTest, RetryBufferAndVersion3) {
  WAMsgApplication::MessageApplication app;
  app.mutable_metadata()->set_frankingkey("franking-key");
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("olá");
  auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  sub->set_payload(consumer.SerializeAsString());
  sub->set_version(1);
  const std::string app_bytes = app.SerializeAsString();

  struct Row {
    std::string format, data, err;
  } rows[] = {
      {"wa", Text("oi").SerializeAsString(), ""},
      {"fb", app_bytes, ""},
      {"xx", "", "failed to unmarshal payload in retry store: unknown format in retry store: xx"},
      {"wa", "\xff\xff", "failed to unmarshal payload in retry store: "},
  };
  for (const auto& row : rows) {
    auto parsed = parseRecentMessage(row.format, row.data);
    if (row.err.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_EQ((*parsed)->wa != nullptr, row.format == "wa");
      EXPECT_EQ((*parsed)->fb != nullptr, row.format == "fb");
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text().rfind(row.err, 0), 0u) << parsed.error().text();
    }
  }

  core_.opts.UseRetryMessageStore = true;
  ASSERT_FALSE(core_.device->EventBuffer()->AddOutgoingEvent(ctx_, kBobLIDUser, "F1", "fb", app_bytes));
  ASSERT_FALSE(core_.device->Sessions()->PutSession(ctx_, "491700000002:3", "session"));
  auto sent = Answer(Retry("F1", 1, kBob));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AttrText(sent[0], "type"), "text");
  const Node& enc = sent[0].GetChildByTag("enc");
  EXPECT_EQ(AttrText(enc, "v"), "3");
  EXPECT_EQ(AttrText(enc, "count"), "1");
  EXPECT_EQ(AttrText(enc, "for"), kBob.String());
  WAMsgTransport::MessageTransport_Payload payload;
  ASSERT_TRUE(payload.ParseFromString(std::string(enc.Content.ByteContent()->data.view())));
  EXPECT_EQ(payload.applicationpayload().version(), 2);
  EXPECT_EQ(payload.applicationpayload().payload(), app_bytes);
  auto tag = kit::crypto::HmacSha256("franking-key", {app_bytes});
  EXPECT_EQ(sent[0].GetChildByTag("franking", "franking_tag").Content.ByteContent()->data.view(),
            std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
  // Not in the buffer either: the buffer's error.
  EXPECT_TRUE(Answer(Retry("F2", 1, kBob)).empty());
  EXPECT_EQ(core_.Count("failed to get message from retry store: "), 1u);
}

}  // namespace
}  // namespace chatlane::receive
