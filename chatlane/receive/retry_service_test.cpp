// Retry receipts end to end: a linked client (real session.db, FakeClock)
// connected to the routing fake service over a real loopback websocket, and
// a peer device on the Signal engine connected beside it. A corrupted
// delivery gets a retry receipt with count 1; the peer's resend, corrupted
// again, one with count 2 and the keys; the peer then builds a new session
// from those keys and its next resend decrypts into one Message event.
//
// The same set-up shows when a stanza is answered with a retry receipt
// beside the batched decryption (stanzas handed to the client's connection
// as the service would deliver them) and the receipt holds of handlers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fakeservice.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/rawpeer.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/util/padding/padding.h"
#include "kit/encoding.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"
#include "signal/session/test_device.h"

namespace chatlane {
namespace {

namespace sp = signal_protocol;
using binary::Node;
using binary::Nodes;
using testsupport::FakeChat;
using testsupport::FakeChatOptions;
using testsupport::JournalEntry;
using types::JID;

using testsupport::J;

const JID kOwn = J("5511987654321:7@s.whatsapp.net");
const JID kOwnLID = J("184628364829374:7@lid");
const JID kBob = J("491700000002:3@s.whatsapp.net");
const JID kBobLID = J("204060801234567:3@lid");

std::string Attr(const Node& n, std::string_view key) {
  const binary::Value* v = n.Attrs.Find(key);
  if (v == nullptr) return {};
  if (v->Text() != nullptr) return std::string(v->Text()->view());
  return v->String();
}

// A second connection to session.db, as another process would hold it: it
// counts the plaintexts left in the decrypted-event buffer, and from Hold
// until Release it keeps the file's read lock (an open statement), so a
// writer's commit fails once SQLite's busy timeout gives up; from HoldWrite
// until Release it keeps the write lock, so a writer's BEGIN fails then.
class BufferReader {
 public:
  BufferReader(std::shared_ptr<sqlstore::DB> db, kit::Context ctx) : db_(std::move(db)), ctx_(std::move(ctx)) {}
  ~BufferReader() {
    Release();
    db_->Close();
  }

  int64_t Plaintexts() {
    int64_t kept = -1;
    EXPECT_FALSE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM chatlane_event_buffer WHERE plaintext IS NOT NULL",
                               sqlstore::Args(), [&](const sqlstore::Row& r) {
                                 kept = r.Int(0);
                                 return kit::Error();
                               }));
    return kept;
  }
  // Returns once the read lock is held.
  void Hold() {
    auto reading = std::make_shared<kit::Event>();
    holder_ = std::thread([this, reading] {
      auto rows = db_->Query(ctx_, "SELECT ciphertext_hash FROM chatlane_event_buffer");
      EXPECT_TRUE(rows.ok() && rows->Next());  // the statement holds the read lock while it is open
      reading->Set();
      (void)done_->Wait(ctx_);
    });
    EXPECT_FALSE(reading->Wait(ctx_));
  }
  // Returns once the write lock is held (a transaction left open).
  void HoldWrite() {
    auto writing = std::make_shared<kit::Event>();
    holder_ = std::thread([this, writing] {
      EXPECT_FALSE(db_->DoTx(ctx_, [&](const kit::Context&) {
        writing->Set();
        (void)done_->Wait(ctx_);
        return kit::Error();
      }));
    });
    EXPECT_FALSE(writing->Wait(ctx_));
  }
  void Release() {
    done_->Set();
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::shared_ptr<sqlstore::DB> db_;
  kit::Context ctx_;
  std::shared_ptr<kit::Event> done_ = std::make_shared<kit::Event>();
  std::thread holder_;
};

class RetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = *sqlstore::Container::New(deadline_, dir_.File("session.db"), nullptr);
    auto stored = testsupport::SavePairedDevice(deadline_, *container_, kOwn, kOwnLID);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    device_ = *stored;

    FakeChatOptions opts;
    opts.clock = clock_;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);
    auto& svc = fake_->service();
    ASSERT_FALSE(svc.AddStoreDevice(*device_));
    ASSERT_FALSE(svc.AddAccount(kBob.ToNonAD(), keys::NewKeyPair()));
    testsupport::DeviceKeys bob_keys;
    bob_keys.identity_pub = std::string(32, 'b');
    bob_keys.registrationID = 1003;
    bob_noise_ = testsupport::NewKeyPair();
    bob_keys.noise_pub = bob_noise_.pub;
    ASSERT_FALSE(svc.AddDevice(kBob, bob_keys));

    cli_ = NewClient(device_, log_, ClientOptions{clock_, nullptr, nullptr});
    cli_->Service.ChatURL = fake_->URL();
    cli_->Service.ServerCertRootKey = fake_->RootKey();
    cli_->Service.ChatRootCAsPEM = "";
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    ASSERT_FALSE(cli_->Connect());
    ASSERT_TRUE(events_->Wait<events::Connected>(deadline_));
    auto conn = fake_->NextConn(deadline_);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = *conn;

    auto peer = testsupport::RawPeer::Connect(deadline_, fake_->URL(), kBob, bob_noise_);
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    bob_ = std::move(*peer);
    auto first = bob_->Next(deadline_);
    ASSERT_TRUE(first.ok() && first->Tag.view() == "success");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    if (cli_) cli_->Disconnect();
    bob_.reset();
    cli_.reset();
    conn_.reset();
    fake_.reset();
    device_.reset();
    if (container_) (void)container_->Close();
  }

  // The own device's bundle with a fresh one-time prekey, as a fetch gives it.
  sp::keys::prekey::Bundle OwnBundle() {
    auto pk = (*device_->PreKeys()->GetOrGenPreKeys(deadline_, 1))[0];
    auto spk = *device_->LoadSignedPreKey(deadline_, device_->SignedPreKey.KeyID);
    return sp::keys::prekey::NewBundle(device_->RegistrationID, kOwn.Device, sp::optional::NewOptionalUint32(pk.KeyID),
                                       sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device_->SignedPreKey.KeyID,
                                       spk->KeyPair().PublicKey(), spk->Signature(),
                                       sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device_->IdentityKey.Pub)));
  }
  sp::protocol::SignalAddress OwnAddr() { return sp::protocol::NewSignalAddress(kOwn.User, kOwn.Device); }
  // Bob's next ciphertext for the own device, padded as version 2 wants.
  std::shared_ptr<sp::protocol::CiphertextMessage> BobEncrypt(const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    auto builder = sp::session::NewBuilderFromSignal(bob_signal_.Store(), OwnAddr(), bob_signal_.Serializer(),
                                                     bob_signal_.Random());
    auto ct = sp::session::NewCipher(builder, OwnAddr())
                  ->Encrypt(deadline_, padding::padMessage(m.SerializeAsString(), *kit::SecureRandom()));
    EXPECT_TRUE(ct.ok());
    return *ct;
  }
  void BobStartSession(const sp::keys::prekey::Bundle& bundle) {
    auto builder = sp::session::NewBuilderFromSignal(bob_signal_.Store(), OwnAddr(), bob_signal_.Serializer(),
                                                     bob_signal_.Random());
    ASSERT_FALSE(builder->ProcessBundle(deadline_, bundle));
  }
  // Bob sends message `id` to the own account through the service; `count`
  // marks a resend.
  void BobSends(const std::string& id, const sp::protocol::CiphertextMessage& ct, bool corrupt, int count = 0) {
    std::string wire = ct.Serialize();
    if (corrupt) wire[wire.size() - 1] ^= 1;  // the MAC no longer matches
    Node enc{"enc", {{"v", "2"}, {"type", ct.Type() == 3 ? "pkmsg" : "msg"}}, binary::Bytes{wire}};
    if (count > 0) enc.Attrs.Set("count", std::to_string(count));
    Node msg{"message",
             {{"id", id}, {"type", "text"}, {"to", kOwn.ToNonAD()}},
             Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", kOwn}}, Nodes{enc}}}}}};
    ASSERT_FALSE(bob_->Send(deadline_, msg));
  }
  // An enc child carrying `ct`, its MAC broken when `corrupt`.
  static Node Enc(const sp::protocol::CiphertextMessage& ct, bool corrupt = false) {
    std::string wire = ct.Serialize();
    if (corrupt) wire[wire.size() - 1] ^= 1;
    return Node{"enc", {{"v", "2"}, {"type", ct.Type() == 3 ? "pkmsg" : "msg"}}, binary::Bytes{wire}};
  }
  // Message `id` from Bob's phone number as the service hands it to the own
  // device, with his LID beside it when `lid` is given; straight onto the
  // client's connection, in order with what was handed before.
  void FromBob(const std::string& id, Nodes encs, const JID& lid = {}) {
    binary::AttrMap attrs{{"from", kBob}, {"id", id}, {"t", clock_->Now().Unix()}, {"type", "text"}};
    if (!lid.IsEmpty()) attrs.Set("sender_lid", lid);
    ASSERT_FALSE(conn_->Post(Node{"message", std::move(attrs), std::move(encs)}));
  }
  // Bob's first message `id` ("antes"), which starts the buffer's 12-hourly
  // cleanup of old entries (the clock stays put, so it does not run again).
  // Returns once the cleanup is done, its deletion of an entry put there
  // stale by the client's clock seen: left running, it would compete for the
  // write lock with whatever the test does next.
  void FirstMessageAndCleanup(const std::string& id) {
    auto buffer = device_->EventBuffer();
    const std::string stale(32, 's');
    const kit::Time stale_at = clock_->Now().Add(-15 * 24 * kit::kHour);
    ASSERT_FALSE(buffer->PutBufferedEvent(kit::WithClock(deadline_, std::make_shared<kit::FakeClock>(stale_at)), stale,
                                          "velha", stale_at));
    FromBob(id, Nodes{Enc(*BobEncrypt("antes"))});
    ASSERT_TRUE(WaitLog("message_id=" + id));
    ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
      auto got = buffer->GetBufferedEvent(deadline_, stale);
      return got.ok() && !got->has_value();
    }));
  }
  // Waits until the client has queued every stanza handed to it so far: the
  // frame path logs each node before it queues it, one after the other, so
  // once a marker handed after them is logged, they are queued.
  void WaitQueued() {
    const std::string id = "marker-" + std::to_string(++markers_);
    ASSERT_FALSE(conn_->Post(Node{"ack", {{"class", "receipt"}, {"id", id}}, {}}));
    ASSERT_TRUE(WaitLog(R"(<ack class="receipt" id=")" + id + R"("/>)"));
  }
  size_t LogCount(const std::string& part) { return log_->Count(part); }
  bool WaitLog(const std::string& part, size_t n = 1) {
    return !log_->WaitFor(kit::testing::Deadline(60 * kit::kSecond), part, n);
  }
  // Runs `fn` in the event handler of each Message whose text is `text`
  // (on the stanza runner, before the message is answered).
  void OnText(std::string text, std::function<void()> fn) {
    cli_->AddEventHandler([text = std::move(text), fn = std::move(fn)](const events::Event& e) {
      const auto* m = events::Get<events::Message>(e);
      if (m != nullptr && m->Message && m->Message->conversation() == text) fn();
      return true;
    });
  }
  // The texts of the Message events so far, in order.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (size_t n = 1; n <= events_->Count<events::Message>(); n++) {
      const auto* m = events_->Wait<events::Message>(deadline_, n);
      out.push_back(m != nullptr && m->Message ? m->Message->conversation() : "");
    }
    return out;
  }
  // The index in what the client sent of the first `tag` node with `id`
  // (and `type`, when given); -1 when there is none.
  int SentIndex(std::string_view tag, const std::string& id, const std::string& type = "") {
    const std::vector<Node> sent = conn_->Received();
    for (size_t i = 0; i < sent.size(); i++) {
      if (sent[i].Tag.view() == tag && Attr(sent[i], "id") == id && (type.empty() || Attr(sent[i], "type") == type)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // The n-th retry receipt the client sent for `id`, as the service read it,
  // once the service forwarded it to Bob.
  Node RetryReceipt(const std::string& id, size_t n) {
    auto delivered = fake_->service().WaitFor(deadline_, [&, seen = size_t{0}](const JournalEntry& e) mutable {
      return e.kind == JournalEntry::Kind::kReceipt && e.id == id && e.detail == "retry" && e.to == kBob && ++seen == n;
    });
    EXPECT_TRUE(delivered.ok()) << (delivered.ok() ? "" : delivered.error().text());
    std::optional<Node> found;
    testsupport::ClientFixture::WaitUntil([&] {
      size_t seen = 0;
      for (const Node& r : conn_->Received()) {
        if (r.Tag.view() == "receipt" && Attr(r, "type") == "retry" && Attr(r, "id") == id && ++seen == n) {
          found = r;
          return true;
        }
      }
      return false;
    });
    if (!found) ADD_FAILURE() << "no retry receipt " << n << " for " << id;
    return found.value_or(Node{});
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-retry-service"};
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<testsupport::LogCapture> log_ = testsupport::LogCapture::New();
  std::shared_ptr<testsupport::EventLog> events_ = std::make_shared<testsupport::EventLog>();
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Client> cli_;
  std::shared_ptr<testsupport::FakeChatConn> conn_;
  testsupport::KeyPair bob_noise_;
  std::unique_ptr<testsupport::RawPeer> bob_;
  sp::testing::TestDevice bob_signal_{"491700000002", 3, kit::SecureRandom()};
  int markers_ = 0;
};

TEST_F(RetryServiceTest, CorruptedDeliveryRetriedWithKeysThenDecrypted) {
  BobStartSession(OwnBundle());
  auto first = BobEncrypt("lost at first");
  BobSends("3EB0AA", *first, true);

  // Retry 1: the retry child and the registration ID, no keys.
  Node r1 = RetryReceipt("3EB0AA", 1);
  // As the node printer shows the 4 bytes (text when they happen to be
  // printable, hex otherwise).
  const std::string reg =
      Node{"registration",
           {},
           binary::Bytes{std::string{
               static_cast<char>(device_->RegistrationID >> 24), static_cast<char>(device_->RegistrationID >> 16),
               static_cast<char>(device_->RegistrationID >> 8), static_cast<char>(device_->RegistrationID)}}}
          .String();
  const std::string t = Attr(r1.GetChildByTag("retry"), "t");
  EXPECT_EQ(t, std::to_string(clock_->Now().Unix()));
  EXPECT_EQ(r1.String(), R"(<receipt id="3EB0AA" to="491700000002:3@s.whatsapp.net" type="retry">)"
                         R"(<retry count="1" id="3EB0AA" t=")" +
                             t + R"(" v="1"/>)" + reg + "</receipt>");
  ASSERT_TRUE(events_->Wait<events::UndecryptableMessage>(deadline_));
  EXPECT_TRUE(events_->Count<events::Message>() == 0);

  // Bob resends, corrupted again: retry 2 carries the keys.
  BobSends("3EB0AA", *BobEncrypt("lost again"), true, 1);
  Node r2 = RetryReceipt("3EB0AA", 2);
  EXPECT_EQ(r2.String().rfind(R"(<receipt id="3EB0AA" to="491700000002:3@s.whatsapp.net" type="retry">)"
                              R"(<retry count="2" id="3EB0AA" t=")" +
                                  t + R"(" v="1"/>)" + reg + "<keys><type>05</type>",
                              0),
            0u)
      << r2.String();
  const Node& keys = r2.GetChildByTag("keys");
  std::vector<std::string> tags;
  for (const Node& c : keys.GetChildren()) tags.emplace_back(c.Tag.view());
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  const auto& pub = device_->IdentityKey.Pub;
  EXPECT_EQ(keys.GetChildByTag("identity").Content.ByteContent()->data.view(),
            std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  EXPECT_EQ(keys.GetChildByTag("skey").String(), preKeyToNode(device_->SignedPreKey).String());
  auto one_time = nodeToPreKey(keys.GetChildByTag("key"));
  ASSERT_TRUE(one_time.ok());
  auto stored = device_->PreKeys()->GetPreKey(deadline_, one_time->KeyID);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->KeyPair.Pub, one_time->KeyPair.Pub);
  std::string account;
  device_->Account->SerializeToString(&account);
  EXPECT_EQ(keys.GetChildByTag("device-identity").Content.ByteContent()->data.view(), account);

  // Bob builds a new session from the receipt's keys; the resend decrypts.
  auto bundle = nodeToPreKeyBundle(kOwn.Device, r2);
  ASSERT_TRUE(bundle.ok()) << bundle.error().text();
  BobStartSession(**bundle);
  auto resend = BobEncrypt("found");
  EXPECT_EQ(resend->Type(), 3u);
  BobSends("3EB0AA", *resend, false, 2);
  const events::Message* got = events_->Wait<events::Message>(deadline_);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Message->conversation(), "found");
  EXPECT_EQ(got->Info.ID, "3EB0AA");
  EXPECT_EQ(got->RetryCount, 2);
  auto receipt = fake_->service().WaitReceipt(deadline_, kBob, "3EB0AA", "inactive");
  EXPECT_TRUE(receipt.ok()) << receipt.error().text();
  EXPECT_EQ(events_->Count<events::Message>(), 1u);
}

TEST_F(RetryServiceTest, NoMoreThanFourReceiptsPerMessage) {
  BobStartSession(OwnBundle());
  for (int i = 0; i < 6; i++) BobSends("3EB0BB", *BobEncrypt("x"), true);
  // Six failures: receipts 1 to 4 (each on a task of its own, so in any
  // order), then nothing.
  std::set<std::string> counts;
  for (size_t n = 1; n <= 4; n++) counts.insert(Attr(RetryReceipt("3EB0BB", n).GetChildByTag("retry"), "count"));
  EXPECT_EQ(counts, (std::set<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil(
      [&] { return LogCount("Not sending any more retry receipts for 3EB0BB") == 2; }));
  size_t sent = 0;
  for (const Node& r : conn_->Received()) sent += r.Tag.view() == "receipt" && Attr(r, "type") == "retry";
  EXPECT_EQ(sent, 4u);
}

// With the decrypted-event buffer on, the message stanzas queued behind
// the one being handled are decrypted with it. One that names Bob's LID for
// the first time, whose handling stores the pair and moves his phone
// number's session to the LID, waits for its own turn: the stanza before
// it, from the phone number alone, still decrypts under the phone number's
// session, as one stanza at a time would, and gets no retry receipt.
TEST_F(RetryServiceTest, AStanzaThatMovesTheSendersSessionWaitsForItsOwnTurn) {
  cli_->EnableDecryptedEventBuffer = true;
  auto paused = std::make_shared<kit::Event>(), resume = std::make_shared<kit::Event>();
  OnText("pausa", [paused, resume, ctx = deadline_] {
    paused->Set();
    (void)resume->Wait(ctx);
  });
  BobStartSession(OwnBundle());
  FromBob("3EB0C0", Nodes{Enc(*BobEncrypt("pausa"))});
  ASSERT_FALSE(paused->Wait(deadline_));
  FromBob("3EB0C1", Nodes{Enc(*BobEncrypt("antes"))});
  FromBob("3EB0C2", Nodes{Enc(*BobEncrypt("depois"))}, kBobLID);
  WaitQueued();
  resume->Set();

  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil(
      [&] { return events_->Count<events::Message>() + events_->Count<events::UndecryptableMessage>() >= 3; }));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"pausa", "antes", "depois"}));
  EXPECT_EQ(events_->Count<events::UndecryptableMessage>(), 0u);
  auto lid = device_->LIDs()->GetLIDForPN(deadline_, kBob);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(*lid, kBobLID);
  auto moved = device_->ContainsSession(deadline_, sp::protocol::NewSignalAddress(kBobLID.SignalAddressUser(), 3));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  for (const std::string id : {"3EB0C0", "3EB0C1", "3EB0C2"}) {
    auto receipt = fake_->service().WaitReceipt(deadline_, kBob, id, "inactive");
    EXPECT_TRUE(receipt.ok()) << id;
  }
  EXPECT_EQ(SentIndex("receipt", "3EB0C1", "retry"), -1);
}

// A handler that holds the receipt of a stanza's first payload, and a
// second payload that fails to decrypt: the stanza's retry receipt and ack
// wait for the held work as its delivery receipt would (sent at once, a
// crash before the handler's write would lose the held message for good),
// and leave once the work is done, ahead of the chat's next receipt.
TEST_F(RetryServiceTest, AFailedPayloadAfterAHeldOneIsAnsweredAfterTheHold) {
  struct Held {
    std::mutex m;
    types::ReceiptTicket ticket;
  };
  auto held = std::make_shared<Held>();
  // A ticket never released would keep the answer's task, and so the
  // client's end, waiting.
  struct Release {
    std::shared_ptr<Held> held;
    ~Release() {
      std::lock_guard<std::mutex> lk(held->m);
      held->ticket.Release(false);
    }
  } release{held};
  cli_->AddEventHandlerWithReceiptTicket([held](const events::Event& e, types::ReceiptTicket& receipt) {
    const auto* m = events::Get<events::Message>(e);
    if (m != nullptr && m->Message && m->Message->conversation() == "guardada") {
      std::lock_guard<std::mutex> lk(held->m);
      held->ticket = std::move(receipt);
    }
    return true;
  });
  BobStartSession(OwnBundle());
  const Node undecryptable{"enc", {{"v", "2"}, {"type", "msg"}}, binary::Bytes{std::string("\x33no signal message")}};
  FromBob("3EB0D0", Nodes{Enc(*BobEncrypt("guardada")), undecryptable});
  ASSERT_TRUE(events_->Wait<events::UndecryptableMessage>(deadline_));
  // The chat's next message is handled meanwhile (its receipt queues
  // behind the held answer).
  FromBob("3EB0D1", Nodes{Enc(*BobEncrypt("seguinte"))});
  const auto* next = events_->Wait<events::Message>(deadline_, 2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Message->conversation(), "seguinte");
  EXPECT_EQ(SentIndex("receipt", "3EB0D0", "retry"), -1);
  EXPECT_EQ(SentIndex("ack", "3EB0D0"), -1);

  {
    std::lock_guard<std::mutex> lk(held->m);
    ASSERT_TRUE(held->ticket);
    held->ticket.Release(true);
  }
  Node retry = RetryReceipt("3EB0D0", 1);
  EXPECT_EQ(Attr(retry.GetChildByTag("retry"), "count"), "1");
  ASSERT_TRUE(fake_->service().WaitReceipt(deadline_, kBob, "3EB0D1", "inactive").ok());
  // The service may pass a receipt on before the connection's record of
  // what it read has it: both answers are waited for there.
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil(
      [&] { return SentIndex("ack", "3EB0D0") >= 0 && SentIndex("receipt", "3EB0D1") >= 0; }));
  EXPECT_LT(SentIndex("receipt", "3EB0D0", "retry"), SentIndex("receipt", "3EB0D1"));
  EXPECT_LT(SentIndex("ack", "3EB0D0"), SentIndex("receipt", "3EB0D1"));
  EXPECT_EQ(events_->Count<events::UndecryptableMessage>(), 1u);
}

// The clearing of handled buffer entries whose commit fails (a reader on
// another connection keeps the writer from the file until SQLite's busy
// timeout gives up) is not lost: the next stanza's transaction clears them.
TEST_F(RetryServiceTest, BufferClearsWhoseCommitFailsAreClearedByTheNextTransaction) {
  cli_->EnableDecryptedEventBuffer = true;
  auto opened = sqlstore::DB::Open(dir_.File("session.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  BufferReader other(*opened, deadline_);
  OnText("trava", [&other] { other.Hold(); });
  BobStartSession(OwnBundle());
  ASSERT_NO_FATAL_FAILURE(FirstMessageAndCleanup("3EB0DF"));
  FromBob("3EB0E0", Nodes{Enc(*BobEncrypt("trava"))});
  // The clearing after the stanza runs when no stanza waits; its commit
  // fails.
  EXPECT_TRUE(WaitLog("message_id=3EB0E0: database is locked"));
  other.Release();

  FromBob("3EB0E1", Nodes{Enc(*BobEncrypt("livre"))});
  ASSERT_TRUE(WaitLog("Deleted event plaintext from buffer"));
  ASSERT_TRUE(WaitLog("message_id=3EB0E1"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"antes", "trava", "livre"}));
  auto deleted = [&](const std::string& id) {
    for (const auto& l : log_->Lines()) {
      if (l.find("Deleted event plaintext from buffer") != std::string::npos &&
          l.find("message_id=" + id) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return deleted("3EB0E1"); }));
  EXPECT_TRUE(deleted("3EB0E0"));
  EXPECT_EQ(other.Plaintexts(), 0);
}

// The clearing of handled buffer entries whose transaction cannot begin
// (another connection holds the write lock) clears nothing and says so for
// each entry, as a failed commit does; the entries wait for the next
// transaction, which clears them.
TEST_F(RetryServiceTest, BufferClearsWhoseTransactionCannotBeginAreReportedAndClearedLater) {
  cli_->EnableDecryptedEventBuffer = true;
  auto opened = sqlstore::DB::Open(dir_.File("session.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  BufferReader other(*opened, deadline_);
  OnText("bloqueia", [&other] { other.HoldWrite(); });
  auto logged = [&](const std::string& line, const std::string& id) {
    for (const auto& l : log_->Lines()) {
      if (l.find(line) != std::string::npos && l.find("message_id=" + id) != std::string::npos) return true;
    }
    return false;
  };
  BobStartSession(OwnBundle());
  ASSERT_NO_FATAL_FAILURE(FirstMessageAndCleanup("3EB0J0"));
  FromBob("3EB0J1", Nodes{Enc(*BobEncrypt("bloqueia"))});
  // The clearing after the stanza runs when no stanza waits; its BEGIN
  // fails.
  EXPECT_TRUE(testsupport::ClientFixture::WaitUntil(
      [&] { return logged("ERROR Failed to clear buffered event plaintext ciphertext_hash=", "3EB0J1: "); }));
  EXPECT_FALSE(logged("Deleted event plaintext from buffer", "3EB0J1"));
  EXPECT_EQ(other.Plaintexts(), 1);
  other.Release();

  FromBob("3EB0J2", Nodes{Enc(*BobEncrypt("livre"))});
  ASSERT_TRUE(
      testsupport::ClientFixture::WaitUntil([&] { return logged("Deleted event plaintext from buffer", "3EB0J2"); }));
  EXPECT_TRUE(logged("Deleted event plaintext from buffer", "3EB0J1"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"antes", "bloqueia", "livre"}));
  EXPECT_EQ(other.Plaintexts(), 0);
}

// The cleanup of old buffer entries a first message starts expires them by
// the client's clock, the one their insert times were read from: an entry
// younger than the two weeks is kept (to answer a redelivery without a
// second decryption) however far another clock is from the client's.
TEST_F(RetryServiceTest, TheBufferCleanupExpiresEntriesByTheClientsClock) {
  cli_->EnableDecryptedEventBuffer = true;
  auto buffer = device_->EventBuffer();
  auto stamped_ago = [&](kit::Duration ago) {
    return kit::WithClock(deadline_, std::make_shared<kit::FakeClock>(clock_->Now().Add(-ago)));
  };
  const std::string stale(32, 's'), recent(32, 'r');
  ASSERT_FALSE(buffer->PutBufferedEvent(stamped_ago(15 * 24 * kit::kHour), stale, "velha", clock_->Now()));
  ASSERT_FALSE(buffer->PutBufferedEvent(stamped_ago(13 * 24 * kit::kHour), recent, "nova", clock_->Now()));
  auto kept = [&](const std::string& hash) {
    auto got = buffer->GetBufferedEvent(deadline_, hash);
    EXPECT_TRUE(got.ok());
    return got.ok() && got->has_value();
  };

  BobStartSession(OwnBundle());
  FromBob("3EB0H0", Nodes{Enc(*BobEncrypt("antes"))});
  ASSERT_TRUE(WaitLog("message_id=3EB0H0"));
  // One statement deletes what is old: once the stale entry is gone, the
  // cleanup has decided the other's fate too.
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return !kept(stale); }));
  EXPECT_TRUE(kept(recent));
  EXPECT_EQ(LogCount("Failed to delete old buffered hashes"), 0u);
}

// A stanza's answer waits for the commit of its handled payloads' buffer
// clears, not for the handling of the stanzas behind it: while the handler
// of a later stanza is stuck (a message decrypted in the same batch, or a
// stanza of another kind queued behind it), the earlier stanza's answer
// reaches the service, and by then the buffer keeps only the stuck
// message's plaintext. The stanzas wait behind a first one whose handler
// pauses until both are queued, so they are handed over together.
TEST_F(RetryServiceTest, AnAnswerDoesNotWaitForTheHandlerOfALaterStanza) {
  cli_->EnableDecryptedEventBuffer = true;
  auto opened = sqlstore::DB::Open(dir_.File("session.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  BufferReader other(*opened, deadline_);
  auto plaintexts = [&] { return other.Plaintexts(); };
  struct Gate {
    std::shared_ptr<kit::Event> entered = std::make_shared<kit::Event>();
    std::shared_ptr<kit::Event> open = std::make_shared<kit::Event>();
  };
  // Releases every gate at the end, so no handler keeps the client waiting.
  std::vector<Gate> gates;
  struct OpenAll {
    std::vector<Gate>& gates;
    ~OpenAll() {
      for (Gate& g : gates) g.open->Set();
    }
  } open_all{gates};
  auto stop_at = [&](const Gate& g) {
    return [g, ctx = deadline_] {
      g.entered->Set();
      (void)g.open->Wait(ctx);
    };
  };

  struct Row {
    std::string name;
    // The first stanza's second payload fails to decrypt: its answer is
    // the retry receipt and the ack.
    bool failing;
    // The stanza behind it is a receipt (its Receipt handler is stuck),
    // not a message of the same batch.
    bool receipt_behind;
  };
  const std::vector<Row> rows = {
      {"receipt, a later message of its batch stuck", false, false},
      {"ack after a failed payload, a later message of its batch stuck", true, false},
      {"receipt, a receipt stanza behind it stuck", false, true},
  };
  const Node undecryptable{"enc", {{"v", "2"}, {"type", "msg"}}, binary::Bytes{std::string("\x33no signal message")}};
  BobStartSession(OwnBundle());
  gates.reserve(2 * rows.size());
  for (size_t n = 0; n < rows.size(); n++) {
    const Row& row = rows[n];
    SCOPED_TRACE(row.name);
    const std::string first = "3EB0F" + std::to_string(n) + "0";
    const std::string later = "3EB0F" + std::to_string(n) + "1";
    const std::string pause = "pausa " + std::to_string(n), stuck = "presa " + std::to_string(n);
    gates.emplace_back();
    const Gate paused = gates.back();
    gates.emplace_back();
    const Gate held = gates.back();
    OnText(pause, stop_at(paused));
    if (row.receipt_behind) {
      cli_->AddEventHandler([later, fn = stop_at(held)](const events::Event& e) {
        const auto* r = events::Get<events::Receipt>(e);
        if (r != nullptr && !r->MessageIDs.empty() && r->MessageIDs[0] == later) fn();
        return true;
      });
    } else {
      OnText(stuck, stop_at(held));
    }

    FromBob("3EB0F" + std::to_string(n) + "P", Nodes{Enc(*BobEncrypt(pause))});
    ASSERT_FALSE(paused.entered->Wait(deadline_));
    Nodes encs{Enc(*BobEncrypt("primeira " + std::to_string(n)))};
    if (row.failing) encs.push_back(undecryptable);
    FromBob(first, std::move(encs));
    if (row.receipt_behind) {
      ASSERT_FALSE(conn_->Post(
          Node{"receipt", {{"from", kBob}, {"id", later}, {"t", clock_->Now().Unix()}, {"type", "read"}}, {}}));
    } else {
      FromBob(later, Nodes{Enc(*BobEncrypt(stuck))});
    }
    WaitQueued();
    paused.open->Set();
    ASSERT_FALSE(held.entered->Wait(deadline_));

    // The later handler stays stuck; the first stanza is answered
    // meanwhile. The client's clock moves a second at most, far from the
    // first tick of the stanza watchdog (which would leave the stuck
    // handler behind).
    const std::string answer = row.failing ? "ack" : "receipt";
    int steps = 0;
    EXPECT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
      if (steps++ < 20) clock_->Advance(50 * kit::kMillisecond);
      return SentIndex(answer, first) >= 0;
    })) << "no "
        << answer << " for " << first;
    EXPECT_EQ(plaintexts(), row.receipt_behind ? 0 : 1);

    held.open->Set();
    if (!row.receipt_behind) {
      EXPECT_TRUE(fake_->service().WaitReceipt(deadline_, kBob, later, "inactive").ok()) << later;
    }
    EXPECT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return plaintexts() == 0; }));
  }
}

// A receipt leaves only after its message's buffer clear is committed: while
// the stanza runner is stuck in a later message's handler and a reader on
// another connection keeps the receipt's own commit from the file (SQLite's
// busy timeout gives up), no receipt reaches the service; once the file is
// free the commit is tried again and the receipt follows it.
TEST_F(RetryServiceTest, AReceiptWaitsForItsClearToBeCommitted) {
  cli_->EnableDecryptedEventBuffer = true;
  auto opened = sqlstore::DB::Open(dir_.File("session.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  BufferReader other(*opened, deadline_);
  auto plaintexts = [&] { return other.Plaintexts(); };
  auto pause_entered = std::make_shared<kit::Event>(), pause_open = std::make_shared<kit::Event>();
  auto stuck_entered = std::make_shared<kit::Event>(), stuck_open = std::make_shared<kit::Event>();
  struct OpenAll {
    std::vector<std::shared_ptr<kit::Event>> events;
    ~OpenAll() {
      for (auto& e : events) e->Set();
    }
  } open_all{{pause_open, stuck_open}};
  OnText("pausa", [pause_entered, pause_open, ctx = deadline_] {
    pause_entered->Set();
    (void)pause_open->Wait(ctx);
  });
  OnText("presa", [stuck_entered, stuck_open, ctx = deadline_] {
    stuck_entered->Set();
    (void)stuck_open->Wait(ctx);
  });
  BobStartSession(OwnBundle());
  ASSERT_NO_FATAL_FAILURE(FirstMessageAndCleanup("3EB0G0"));
  FromBob("3EB0G1", Nodes{Enc(*BobEncrypt("pausa"))});
  ASSERT_FALSE(pause_entered->Wait(deadline_));
  FromBob("3EB0G2", Nodes{Enc(*BobEncrypt("primeira"))});
  FromBob("3EB0G3", Nodes{Enc(*BobEncrypt("presa"))});
  WaitQueued();
  pause_open->Set();
  ASSERT_FALSE(stuck_entered->Wait(deadline_));
  other.Hold();

  // The client's clock moves only to a timer due within the receipt's wait
  // for the runner (and its retries), never to the stanza watchdog's, and
  // whenever the receipt's task has set one, however late under load.
  auto pass_clear_waits = [&] {
    std::optional<kit::Duration> next = clock_->NextTimerIn();
    if (next && *next <= 50 * kit::kMillisecond) clock_->Advance(*next);
  };
  // The runner stays in the later handler; the receipt's task commits the
  // clear itself, and the commit fails.
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil(
      [&] {
        pass_clear_waits();
        return LogCount("message_id=3EB0G2: database is locked") >= 1;
      },
      60 * kit::kSecond));
  EXPECT_FALSE(testsupport::ClientFixture::WaitUntil([&] { return SentIndex("receipt", "3EB0G2") >= 0; },
                                                     300 * kit::kMillisecond));
  EXPECT_EQ(plaintexts(), 2);
  other.Release();

  EXPECT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
    pass_clear_waits();
    return SentIndex("receipt", "3EB0G2") >= 0;
  }));
  EXPECT_EQ(plaintexts(), 1);
  stuck_open->Set();
  EXPECT_TRUE(fake_->service().WaitReceipt(deadline_, kBob, "3EB0G3", "inactive").ok());
  EXPECT_TRUE(testsupport::ClientFixture::WaitUntil([&] { return plaintexts() == 0; }));
}

}  // namespace
}  // namespace chatlane
