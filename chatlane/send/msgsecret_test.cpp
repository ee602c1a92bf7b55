// Message-secret keys and the bot cipher: known answers from
// testdata/tokens_kat.py, round trips, tamper tables, the errors, and a bot
// reply through the receive path of a client on a real session.db.
#include "chatlane/send/msgsecret.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "chatlane/proto/waAICommon/WAWebProtobufsAICommon.pb.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/tokens_testutil.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/util/gcmutil/gcmutil.h"

namespace chatlane::send {
namespace {

using testing::Account;
using testing::FixedRandom;
using testing::Hex;
using testing::J;
using E2E = WAWebProtobufsE2E::Message;

// The inputs of testdata/tokens_kat.py.
std::string Secret() {
  // Bytes 1 to 32, each different, so reversing them gives another valid secret of the right size.
  std::string s;
  for (int i = 1; i <= 32; i++) s.push_back(static_cast<char>(i));
  return s;
}
// The device number is there on purpose for the derivation: 900:1@lid has to enter keys and
// additional data as "900@lid".
const types::JID kOwnLID = J("900:1@lid");
// Hex of an encoded MessageSecretMessage. It opens only with Secret(), message ID "3EB0AA", the
// assistant bot as sender and the own LID as target.
const char kBotReply[] =
    "0d01000000120c4242424242424242424242421a2039da67765b395169fe8471e5eb8784b181738b4417855c5f6feed9440c6f1ddb";
// The complete expected output of encryptWASAMessage for "hi bot" in KnownAnswer below, so a
// change to the key, the IV, the additional data or the set of output fields shows up here.
const char kBotRequest[] =
    "9205500a1f0a143138303730353539343636343736393740626f7410011a05524f4f5431121f803f3d2645c8769671149b21073cc88489c90"
    "b0b77c78460d36ab74c18657b1a0c070707070707070707070707";

TEST(MsgSecretKey, KnownAnswers) {
  // The zero is added as a char, since a single literal with an embedded zero would be cut off
  // there when converted to a string.
  const std::string ad = std::string("3EB0AA") + '\0' + "555@s.whatsapp.net";
  struct Case {
    std::string_view label;
    types::JID mod_sender, base_sender;
    std::string key, ad;
  } cases[] = {
      {kMsgSecretBotMessage, J("555@s.whatsapp.net"), J("900@lid"),
       "07f81380d2559fdf286c80b3519043a6032b25829dc809289309b1a3c7316c47", ad},
      // Devices (and agents) never enter.
      {kMsgSecretBotMessage, J("555:7@s.whatsapp.net"), J("900:3@lid"),
       "07f81380d2559fdf286c80b3519043a6032b25829dc809289309b1a3c7316c47", ad},
      {kMsgSecretReportToken, J("555@s.whatsapp.net"), J("900@lid"),
       "1a0e7c6b08b9c44c61a436ea30c32b4a4e5b23fa8b5e030d63e1c8be87720ee6", ""},
      {kMsgSecretPollVote, J("555:2@s.whatsapp.net"), J("900@lid"),
       "8e2011f8b70b99e190bf4f31de77224330376f7f5462fa7ad36ea64789edf210", ad},
  };
  // The first two rows differ only in devices and expect the same key. The report token row
  // expects empty additional data, and the poll row shows that the label changes the key.
  for (const auto& c : cases) {
    MsgSecretKey k = generateMsgSecretKey(c.label, c.mod_sender, "3EB0AA", c.base_sender, Secret());
    EXPECT_EQ(kit::HexEncode(k.Key), c.key) << c.label << " " << c.mod_sender.String();
    EXPECT_EQ(k.AdditionalData, c.ad) << c.label;
  }
  // For this label only the additional data is compared; no known key is listed for it.
  EXPECT_EQ(generateMsgSecretKey(kMsgSecretEventResponse, J("555@s.whatsapp.net"), "3EB0AA", J("900@lid"), Secret())
                .AdditionalData,
            ad);
  EXPECT_EQ(kit::HexEncode(applyBotMessageHKDF(Secret())),
            "49be255683db17a22e06940512d26f3ca5c0f5c62981cafc0a11b8eac46b82d4");
}

// Sender is the field that enters the key, as modification sender. The message ID is passed to the
// decrypt functions separately.
types::MessageInfo BotReplyInfo() {
  types::MessageInfo info;
  info.Chat = types::AssistantBotJID;
  info.Sender = types::AssistantBotJID;
  info.ID = "3EB0AA";
  return info;
}

TEST(BotReply, KnownAnswerDecrypts) {
  // The target carries device 1, so this also checks that the device is dropped before the key is
  // derived.
  auto plain = DecryptBotMessagePayload(Secret(), Hex(kBotReply), BotReplyInfo(), "3EB0AA", kOwnLID);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  E2E msg;
  ASSERT_TRUE(msg.ParseFromString(*plain));
  EXPECT_EQ(msg.conversation(), "hello from bot");
}

TEST(BotReply, TamperTable) {
  const std::string wire = Hex(kBotReply);
  WAWebProtobufsE2E::MessageSecretMessage good;
  ASSERT_TRUE(good.ParseFromString(wire));
  const std::string iv = good.enciv(), payload = good.encpayload();
  // The string is taken by value, so each row changes its own copy and the good IV, payload and
  // wire stay intact.
  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  const std::string decrypt_failed = "failed to decrypt secret message: ";
  // Each row spoils one input, apart from "empty", which blanks both IV and payload. The changed
  // secret, ID, target and reply sender lead to a wrong key; the short IV has 11 bytes, and "no
  // tag" leaves 15 bytes, fewer than a 16-byte GCM tag.
  struct Case {
    std::string name;
    std::string secret, iv, payload, id;
    types::JID target, reply_sender;
    std::string want;  // the error's start
  } cases[] = {
      {"iv", Secret(), flip(iv, 0), payload, "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"payload first", Secret(), iv, flip(payload, 0), "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"tag last", Secret(), iv, flip(payload, payload.size() - 1), "3EB0AA", kOwnLID, types::AssistantBotJID,
       decrypt_failed},
      {"secret", flip(Secret(), 31), iv, payload, "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"message id", Secret(), iv, payload, "3EB0AB", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"target sender", Secret(), iv, payload, "3EB0AA", J("901@lid"), types::AssistantBotJID, decrypt_failed},
      {"reply sender", Secret(), iv, payload, "3EB0AA", kOwnLID, J("1807055946647698@bot"), decrypt_failed},
      {"short iv", Secret(), iv.substr(0, 11), payload, "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"no tag", Secret(), iv, payload.substr(0, 15), "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
      {"empty", Secret(), "", "", "3EB0AA", kOwnLID, types::AssistantBotJID, decrypt_failed},
  };
  for (const auto& c : cases) {
    // Info is rebuilt for each row and only its Sender varies. The changed message ID goes in as
    // the separate argument, while info.ID stays "3EB0AA".
    types::MessageInfo info = BotReplyInfo();
    info.Sender = c.reply_sender;
    auto r = decryptBotMessage(c.secret, c.iv, c.payload, info, c.id, c.target);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wrapped
    // inner error may have any text.
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
  }
  // The untouched parts still decrypt, and an undecodable payload is named.
  EXPECT_TRUE(decryptBotMessage(Secret(), iv, payload, BotReplyInfo(), "3EB0AA", kOwnLID).ok());
  // The second byte announces 64 bytes (0x40) but only five follow, so the failure comes from
  // protobuf decoding, before any key is derived.
  auto garbage = DecryptBotMessagePayload(Secret(), "\x12\x40short", BotReplyInfo(), "3EB0AA", kOwnLID);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().text().rfind("failed to unmarshal MessageSecretMessage protobuf: ", 0), 0u)
      << garbage.error().text();
  // Bytes flipped anywhere in the wire form: never a wrong plaintext.
  for (size_t i = 0; i < wire.size(); i++) {
    // The call comes before the skip below, so flips in the first five bytes still run through the
    // decoder, though their result is not checked.
    auto r = DecryptBotMessagePayload(Secret(), flip(wire, i), BotReplyInfo(), "3EB0AA", kOwnLID);
    if (i < 5) continue;  // the version field is not authenticated
    EXPECT_FALSE(r.ok()) << "byte " << i;
  }
}

// An account with the bot chat's root secret "ROOT1" stored.
struct BotAccount : Account {
  // Kept so that a test can derive the bot's side of the key with OpenRequest.
  std::string root;
  // An empty rootSecret stores the root ID without a secret, which lets a test reach the case
  // where the ID is known but its secret is missing.
  explicit BotAccount(std::string rootSecret) : root(std::move(rootSecret)) {
    // The store calls return an error that is false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(device->ChatSettings()->PutWASARootSecretID(ctx, types::AssistantBotJID, "ROOT1"));
    if (!root.empty()) {
      // Stored under chat, own LID and root ID, the triple that encryptWASAMessage looks up after
      // removing the device from its own_lid.
      EXPECT_FALSE(device->MsgSecrets()->PutMessageSecret(ctx, types::AssistantBotJID, kOwnLID, "ROOT1", root));
    }
  }
};

std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

TEST(BotRequest, KnownAnswer) {
  BotAccount acc(Reversed(Secret()));
  E2E msg;
  msg.set_conversation("hi bot");
  // Taken before the call, to be compared afterwards: the rewriting of the message must happen on
  // a copy.
  const std::string before = msg.SerializeAsString();
  // A random source that fills the IV with sevens makes the ciphertext repeatable, which a
  // comparison with fixed bytes needs.
  FixedRandom sevens(7);
  auto out = encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, sevens, "3EB0CC", msg, types::AssistantBotJID);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(kit::HexEncode(*out), kBotRequest);
  EXPECT_EQ(msg.SerializeAsString(), before);  // the caller's message is unchanged
}

// Opens a request as the bot does: key from the root secret, data naming
// the own LID.
kit::Result<E2E> OpenRequest(const std::string& root, const std::string& wire, const std::string& id) {
  // Returns an error for bytes that do not parse, lack the encrypted field, fail authentication or
  // hold no valid message, so the tamper tests only need to check ok().
  E2E out;
  if (!out.ParseFromString(wire) || !out.has_secretencryptedmessage()) return kit::NewError("not a request");
  const auto& sem = out.secretencryptedmessage();
  MsgSecretKey k = generateMsgSecretKey("", types::AssistantBotJID, id, kOwnLID, applyBotMessageHKDF(root));
  // The additional data is written out by hand because k.AdditionalData names the bot, the
  // modification sender, while a request is bound to the own LID. Using k.AdditionalData here
  // would make every request fail to open.
  auto plain = gcmutil::Decrypt(k.Key, sem.enciv(), sem.encpayload(), id + '\0' + "900@lid");
  if (!plain.ok()) return plain.error();
  E2E msg;
  if (!msg.ParseFromString(*plain)) return kit::NewError("bad plaintext");
  return msg;
}

TEST(BotRequest, FreshIVsBothOpen) {
  BotAccount acc(Reversed(Secret()));
  E2E msg;
  msg.set_conversation("twice");
  auto random = kit::SecureRandom();
  // Both calls use the same ID, message and root secret, so the key is the same and only the
  // random IV can make the outputs differ.
  auto a = encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, *random, "ID1", msg, types::AssistantBotJID);
  auto b = encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, *random, "ID1", msg, types::AssistantBotJID);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const auto& wire : {*a, *b}) {
    auto opened = OpenRequest(acc.root, wire, "ID1");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->conversation(), "twice");
    // The message set no context info, so this record was added by encryptWASAMessage.
    EXPECT_TRUE(opened->messagecontextinfo().botmetadata().has_capabilitymetadata());
  }
  E2E parsed;
  ASSERT_TRUE(parsed.ParseFromString(*a));
  const auto& target = parsed.secretencryptedmessage().targetmessagekey();
  EXPECT_EQ(target.remotejid(), types::AssistantBotJID.String());
  EXPECT_TRUE(target.fromme());
  // The target is the root message, not "ID1", since the bot needs this ID to find the secret.
  EXPECT_EQ(target.id(), "ROOT1");
  EXPECT_FALSE(parsed.secretencryptedmessage().has_secretenctype());
  // One flipped byte of the ciphertext, tag or IV: the bot cannot open it.
  const auto& sem = parsed.secretencryptedmessage();
  // One index runs over the payload and then the IV: with a payload of n bytes, i = n - 1 is the
  // last payload byte and i = n is byte 0 of the IV.
  for (size_t i = 0; i < sem.encpayload().size() + sem.enciv().size(); i++) {
    // A new copy for each index keeps to one flipped byte at a time; without it, earlier flips
    // would pile up.
    E2E bad = parsed;
    auto* b = bad.mutable_secretencryptedmessage();
    std::string& field = i < sem.encpayload().size() ? *b->mutable_encpayload() : *b->mutable_enciv();
    field[i < sem.encpayload().size() ? i : i - sem.encpayload().size()] ^= 0x01;
    EXPECT_FALSE(OpenRequest(acc.root, bad.SerializeAsString(), "ID1").ok()) << i;
  }
  // Nor with another message ID.
  EXPECT_FALSE(OpenRequest(acc.root, *a, "ID2").ok());
}

TEST(BotRequest, DocumentWithCaptionBecomesADocument) {
  BotAccount acc(Reversed(Secret()));
  E2E msg;
  auto* doc = msg.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage();
  doc->set_caption("the caption");
  doc->set_mimetype("application/pdf");
  // A capability is set so that the check below can tell a cleared record from one that was empty
  // from the start.
  msg.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->add_capabilities(
      WAWebProtobufsAICommon::BotCapabilityMetadata_BotCapabilityType(1));
  // The temporary random source lives until the end of this full expression, which covers the
  // whole call.
  auto out =
      encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, *kit::SecureRandom(), "D1", msg, types::AssistantBotJID);
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto opened = OpenRequest(acc.root, *out, "D1");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_FALSE(opened->has_documentwithcaptionmessage());
  EXPECT_EQ(opened->documentmessage().caption(), "the caption");
  EXPECT_EQ(opened->documentmessage().mimetype(), "application/pdf");
  // The capability record is replaced by an empty one.
  ASSERT_TRUE(opened->messagecontextinfo().botmetadata().has_capabilitymetadata());
  // Present with size zero: the record itself must be sent, but none of the caller's capabilities
  // may be in it.
  EXPECT_EQ(opened->messagecontextinfo().botmetadata().capabilitymetadata().ByteSizeLong(), 0u);
  EXPECT_TRUE(msg.has_documentwithcaptionmessage());  // the caller's copy keeps its form
}

// The blocks follow the order of the checks in encryptWASAMessage. Each one satisfies the earlier
// checks and fails the next, so moving a check can change which error a block sees.
TEST(BotRequest, Errors) {
  E2E msg;
  msg.set_conversation("x");
  auto random = kit::SecureRandom();
  const types::JID bot = types::AssistantBotJID;
  {
    auto r = encryptWASAMessage(kit::Context(), nullptr, kOwnLID, *random, "E", msg, bot);
    EXPECT_EQ(r.error().text(), "chat settings store is required for WASA messages");
  }
  {
    // A bare Device, not taken from an account, makes the ID lookup itself fail. Only the prefix
    // is compared, because the rest comes from the store.
    auto unbound = std::make_shared<store::Device>();
    auto r = encryptWASAMessage(kit::Context(), unbound.get(), kOwnLID, *random, "E", msg, bot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("failed to get WASA root secret ID: ", 0), 0u) << r.error().text();
  }
  {
    // Here the lookup succeeds with an empty ID, which has its own error, apart from a failed
    // lookup.
    Account acc;  // no root secret for the chat
    auto r = encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, *random, "E", msg, bot);
    EXPECT_EQ(r.error().text(), "no active WASA root secret for 1807055946647697@bot");
  }
  {
    BotAccount acc(Reversed(Secret()));
    // The root ID is stored, so the call gets past that check and stops at the empty user of the
    // default JID.
    auto r = encryptWASAMessage(acc.ctx, acc.device.get(), types::JID(), *random, "E", msg, bot);
    EXPECT_EQ(r.error().text(), "own LID not available for WASA message");
  }
  // 31 and 33 lie on either side of the required 32. With 0 no secret is stored, and the missing
  // record ends in the same size error rather than in a lookup error.
  for (size_t size : {31u, 33u, 0u}) {
    BotAccount acc(std::string(size, 'r'));
    auto r = encryptWASAMessage(acc.ctx, acc.device.get(), kOwnLID, *random, "E", msg, bot);
    EXPECT_EQ(r.error().text(), "invalid WASA root secret for 1807055946647697@bot") << size;
  }
  {
    // Asking for the welcome message needs no secret at all.
    E2E welcome;
    welcome.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_REQUEST_WELCOME_MESSAGE);
    // With a null device and an empty own LID any other message would fail, so success shows that
    // the early exit is taken.
    auto r = encryptWASAMessage(kit::Context(), nullptr, types::JID(), *random, "W", welcome, bot);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, welcome.SerializeAsString());
  }
}

// A bot reply as a stanza through the client's receive path, the client on
// a real session.db: one Message event and a delivery receipt; a tampered
// copy is answered with ack 495 and an UndecryptableMessage.
class BotReceiveTest : public ::testing::Test {
 protected:
  // The handler is added after login, so it records only events from then on.
  void SetUp() override {
    fx_.emplace(acc_.device);
    sock_ = fx_->Login();
    fx_->cli->SynchronousAck = true;
    fx_->cli->AddEventHandler([this](const events::Event& e) {
      // The lock guards the recorded events in case the client calls the handler on another thread
      // than the test's.
      std::lock_guard<std::mutex> lk(mu_);
      if (const auto* m = std::get_if<std::shared_ptr<const events::Message>>(&e)) messages_.push_back(*m);
      if (std::holds_alternative<std::shared_ptr<const events::UndecryptableMessage>>(e)) undecryptable_++;
    });
  }
  // The handler captures this fixture and uses mu_ and messages_. Both are declared after fx_ and
  // so would be destroyed before it; resetting the client here ends it while they still exist.
  void TearDown() override { fx_.reset(); }

  // The id is the reply's own ID and enters the key, so it must be "3EB0AA" for kBotReply to open.
  // The meta node's target_id names the request whose stored secret is used.
  binary::Node Stanza(const std::string& id, const std::string& payload) {
    binary::Node meta{"meta", {}, nullptr};
    meta.Attrs.Set("target_id", "REQ1");
    binary::Node enc{"enc", {}, binary::Bytes{binary::Str(payload)}};
    enc.Attrs.Set("type", "msmsg");
    enc.Attrs.Set("v", "2");
    binary::Node n{"message", {}, binary::Nodes{meta, enc}};
    n.Attrs.Set("from", types::AssistantBotJID);
    n.Attrs.Set("id", id);
    n.Attrs.Set("t", "1700000000");
    n.Attrs.Set("type", "text");
    return n;
  }
  // Reads nodes until none arrives within 50 ms. The deadline is new for each node, and an
  // unexpected extra answer makes the size checks fail instead of going unnoticed. A call with
  // nothing to read costs the full 50 ms.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (;;) {
      auto n = sock_->NextNode(kit::testing::Deadline(50 * kit::kMillisecond));
      if (!n.ok()) break;
      out.push_back(n->String());
    }
    return out;
  }

  Account acc_;
  std::optional<testsupport::ClientFixture> fx_;
  std::shared_ptr<testsupport::MemorySocket> sock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const events::Message>> messages_;
  // Guarded by mu_, like messages_.
  int undecryptable_ = 0;
};

TEST_F(BotReceiveTest, ReplyDecryptsIntoAMessage) {
  // The secret of the request REQ1 that the bot answers, sent by the own LID.
  ASSERT_FALSE(
      acc_.device->MsgSecrets()->PutMessageSecret(acc_.ctx, types::AssistantBotJID, kOwnLID, "REQ1", Secret()));
  std::string wire = Hex(kBotReply);
  testsupport::ClientTestPeer(*fx_->cli).handleEncryptedMessage(
      acc_.ctx, std::make_shared<const binary::Node>(Stanza("3EB0AA", wire)));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"(<receipt id="3EB0AA" to="1807055946647697@bot" type="inactive"/>)");
  {
    // The inner scope releases the lock before the second stanza is handled. The handler takes the
    // same non-recursive mutex, so holding it across that call could deadlock.
    std::lock_guard<std::mutex> lk(mu_);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0]->Message->conversation(), "hello from bot");
    EXPECT_EQ(messages_[0]->Info.Sender, types::AssistantBotJID);
  }
  // The same stanza ID is sent again with one changed bit, so the different answer comes from the
  // payload failing, not from another ID or secret.
  wire[wire.size() - 1] ^= 1;
  testsupport::ClientTestPeer(*fx_->cli).handleEncryptedMessage(
      acc_.ctx, std::make_shared<const binary::Node>(Stanza("3EB0AA", wire)));
  // The first call already drained the receipt, so the one answer expected here belongs to the
  // tampered copy.
  answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"(<ack class="message" error="495" id="3EB0AA" to="1807055946647697@bot"/>)");
  std::lock_guard<std::mutex> lk(mu_);
  // Still the one message from the first stanza: the tampered copy must add to undecryptable_
  // only.
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(undecryptable_, 1);
}

}  // namespace
}  // namespace chatlane::send
