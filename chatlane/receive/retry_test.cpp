// Outgoing retry receipts and requests to the own phone, on a device in a
// real session.db and a FakeClock: the exact receipt stanzas, the keys from
// the second retry on, the limit, the counters dropped after a day, and the
// delayed, cancelled and immediate phone requests.
#include "chatlane/receive/retry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/send.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/task_group.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::receive {
namespace {

using binary::Bytes;
using binary::Node;
using binary::Nodes;
using testsupport::Deadline;
using types::JID;

JID J(std::string_view s) { return *types::ParseJID(s); }

const JID kOwn = J("5511987654321:7@s.whatsapp.net");
const JID kOwnLID = J("184628364829374:7@lid");
const JID kBob = J("491700000002:3@s.whatsapp.net");

// The retry component over a device, a FakeClock and recorded sends.
class TestRetryCore final : public RetryCore {
 public:
  std::shared_ptr<kit::FakeClock> clock = std::make_shared<kit::FakeClock>();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::LogCapture> log = testsupport::LogCapture::New();
  RetryOptions opts;
  kit::Context background;
  std::mutex mu;
  std::vector<std::string> events;  // "node <text>" and "peer <message id>", in order
  kit::Error sendErr;
  kit::TaskGroup tasks;

  kit::Error SendNode(const kit::Context&, const Node& node) override {
    std::lock_guard<std::mutex> lk(mu);
    if (sendErr) return sendErr;
    events.push_back("node " + node.String());
    nodes.push_back(node);
    return {};
  }
  void Go(std::function<void(const kit::Context& taskCtx)> task) override { tasks.Go("retry", std::move(task)); }
  std::shared_ptr<kit::Clock> Clock() override { return clock; }
  std::shared_ptr<store::Device> Store() override { return device; }
  waLog::Logger& Log() override { return *log; }
  RetryOptions RetrySettings() override { return opts; }
  kit::Context BackgroundEventCtx() override { return background; }
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender,
                                                            const std::string& id) override {
    return send::BuildUnavailableMessageRequest(send::BuildMessageKey(chat, sender, id, kOwn, kOwnLID));
  }
  kit::Error SendPeerMessage(const kit::Context&, const WAWebProtobufsE2E::Message& msg) override {
    std::lock_guard<std::mutex> lk(mu);
    const auto& req = msg.protocolmessage().peerdataoperationrequestmessage();
    events.push_back("peer " + (req.placeholdermessageresendrequest_size() > 0
                                    ? req.placeholdermessageresendrequest(0).messagekey().id()
                                    : std::string("?")));
    return {};
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  std::vector<Node> Nodes() {
    std::lock_guard<std::mutex> lk(mu);
    return nodes;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    events.clear();
    nodes.clear();
  }
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::vector<Node> nodes;
};

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The "count" of a receipt's retry child.
int64_t RetryCount(const Node& receipt) {
  const binary::Value* v = receipt.GetChildByTag("retry").Attrs.Find("count");
  if (v == nullptr) return -1;
  if (v->Int() != nullptr) return *v->Int();
  return v->Text() != nullptr ? std::stoll(std::string(v->Text()->view())) : -1;  // as decoded from the wire
}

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
    retrier_.emplace(core_);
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
      auto preKey = nodeToPreKey(*keyNode);
      EXPECT_TRUE(preKey.ok());
      auto stored = core_.device->PreKeys()->GetPreKey(ctx_, preKey->KeyID);
      EXPECT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ((*stored)->KeyPair.Pub, preKey->KeyPair.Pub);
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
  const std::string firstKey = sent[0].GetChildByTag("keys").GetChildByTag("key").String();
  Fail("M1");
  sent = core_.Nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].String(), Expected("M1", 3, sent[0], true).String());
  EXPECT_NE(sent[0].GetChildByTag("keys").GetChildByTag("key").String(), firstKey);
}

TEST_F(RetryTest, LimitsAndTheSendersCount) {
  struct Row {
    std::string name;
    std::vector<std::pair<int64_t, bool>> failures;  // sender's count, force keys
    std::vector<int64_t> sentCounts;                 // 0: nothing sent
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
      if (row.sentCounts[i] == 0) {
        EXPECT_TRUE(sent.empty());
        continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(RetryCount(sent[0]), row.sentCounts[i]);
      EXPECT_EQ(sent[0].GetOptionalChildByTag("keys").second, row.keys[i]);
    }
    const size_t expectedWarnings = std::count(row.sentCounts.begin(), row.sentCounts.end(), 0);
    EXPECT_EQ(core_.Count("Not sending any more retry receipts for " + id), warnings + expectedWarnings);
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
    if (category != nullptr) EXPECT_EQ(category->String(), "peer");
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
  core_.sendErr = kit::NewError("socket closed");
  Fail("E1");
  EXPECT_EQ(core_.Count("Failed to send retry receipt for E1: socket closed"), 1u);
  EXPECT_EQ(retrier_->retryCounter("E1"), 1);
  core_.sendErr = {};
  Fail("E1");
  EXPECT_EQ(core_.Nodes().size(), 1u);
  EXPECT_EQ(retrier_->retryCounter("E1"), 2);
}

TEST_F(RetryTest, CountersAreDroppedAfterADay) {
  for (int i = 0; i < 50; i++) Fail("D" + std::to_string(i));
  EXPECT_EQ(retrier_->retryCounters(), 50u);
  Fail("D0");
  EXPECT_EQ(retrier_->retryCounter("D0"), 2);
  // Within the day a counter stays, however long the map is looked at.
  core_.clock->Advance(23 * kit::kHour);
  Fail("D0");
  EXPECT_EQ(retrier_->retryCounter("D0"), 3);
  EXPECT_EQ(retrier_->retryCounters(), 50u);
  // A day after their last change the other 49 are gone; D0 was touched an
  // hour ago and stays.
  core_.clock->Advance(2 * kit::kHour);
  Fail("new");
  EXPECT_EQ(retrier_->retryCounters(), 2u);
  EXPECT_EQ(retrier_->retryCounter("D0"), 3);
  EXPECT_EQ(retrier_->retryCounter("D1"), 0);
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
  EXPECT_EQ(retrier_->pendingPhoneRerequestCount(), 1u);
  Fail("R1");  // a second failure starts no second request
  core_.clock->Advance(4999 * kit::kMillisecond);
  EXPECT_EQ(core_.Events().size(), 2u);  // the two receipts only
  core_.clock->Advance(kit::kMillisecond);
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return retrier_->pendingPhoneRerequestCount() == 0; }));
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
    ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return retrier_->pendingPhoneRerequestCount() == 0; }));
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
  EXPECT_EQ(retrier_->pendingPhoneRerequestCount(), 0u);
  // With a Messenger configuration the delayed request is not started.
  core_.opts.AutomaticMessageRerequestFromPhone = true;
  core_.opts.MessengerConfig = true;
  Fail("O2");
  core_.tasks.Wait();
  EXPECT_EQ(retrier_->pendingPhoneRerequestCount(), 0u);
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
  EXPECT_EQ(retrier_->pendingPhoneRerequestCount(), 0u);
}

TEST_F(RetryTest, ImmediateRequestCarriesTheMessageKey) {
  // The request itself: the placeholder-resend of the message's key.
  types::MessageInfo info = Info("I1");
  WAWebProtobufsE2E::Message req = core_.BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
  const auto& key =
      req.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.id(), "I1");
  EXPECT_EQ(key.remotejid(), "491700000002@s.whatsapp.net");
  retrier_->immediateRequestMessageFromPhone(ctx_, info);
  EXPECT_EQ(core_.Events(), std::vector<std::string>{"peer I1"});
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
  fx.cli->handleEncryptedMessage(ctx_, std::make_shared<const Node>(Stanza("X1")));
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
