// Version-3 payloads: the decoding table, the attributes of a version-3
// message, and the encryption of one device's client decrypted by another
// client (each on its own session.db), through the receive path into
// FBMessage events.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/core/errors.h"
#include "chatlane/proto/armadilloutil/armadilloutil.h"
#include "chatlane/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waMultiDevice/WAMultiDevice.pb.h"
#include "chatlane/proto/instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/receive/armadillomessage.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/sendfb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/jid.h"
#include "chatlane/util/padding/padding.h"
#include "kit/testing/temp_dir.h"
#include "signal/groups/group_session_builder.h"
#include "signal/groups/group_cipher.h"
#include "signal/protocol/sender_key_message.h"

namespace chatlane {
namespace {

namespace sp = signal_protocol;
using binary::Node;
using types::JID;
using WAConsumerApplication::ConsumerApplication;
using WAMsgApplication::MessageApplication;
using WAMsgTransport::MessageTransport;

using testsupport::J;

WACommon::SubProtocol Sub(const google::protobuf::Message& m, int32_t version) {
  WACommon::SubProtocol sub;
  sub.set_payload(m.SerializeAsString());
  sub.set_version(version);
  return sub;
}

ConsumerApplication TextMessage(const std::string& text) {
  ConsumerApplication app;
  app.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return app;
}

// A transport whose application payload is `app` at `version`.
MessageTransport Transport(const google::protobuf::Message& app, int32_t version) {
  MessageTransport t;
  *t.mutable_payload()->mutable_applicationpayload() = Sub(app, version);
  return t;
}

MessageApplication FBWithSub(const std::function<void(MessageApplication::SubProtocolPayload*)>& fill) {
  MessageApplication app;
  fill(app.mutable_payload()->mutable_subprotocol());
  return app;
}

std::string KindOf(const armadillo::MessageApplicationSub& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "none";
        } else if constexpr (requires { V::kTypeName; }) {
          return std::string(V::kTypeName);
        } else {
          return v->GetDescriptor()->full_name();
        }
      },
      m);
}

TEST(DecodeArmadillo, Table) {
  InstamadilloTransportPayload::TransportPayload ig_add;
  ig_add.mutable_add();
  struct Row {
    std::string name;
    std::string bytes;
    std::string kind;  // of Message
    bool fb = false, ig = false;
    std::string err{};  // text of the error; empty: none
    bool version_err = false;
  } rows[] = {
      {"consumer v1",
       Transport(FBWithSub([](auto* s) { *s->mutable_consumermessage() = Sub(TextMessage("hi"), 1); }), 2)
           .SerializeAsString(),
       "WAConsumerApplication.ConsumerApplication", true},
      {"consumer v2",
       Transport(FBWithSub([](auto* s) { *s->mutable_consumermessage() = Sub(TextMessage("hi"), 2); }), 2)
           .SerializeAsString(),
       "", false, false, "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)",
       true},
      {"armadillo v1",
       Transport(FBWithSub([](auto* s) { *s->mutable_armadillo() = Sub(WAArmadilloApplication::Armadillo(), 1); }), 2)
           .SerializeAsString(),
       "WAArmadilloApplication.Armadillo", true},
      {"multi-device v1",
       Transport(FBWithSub([](auto* s) { *s->mutable_multidevice() = Sub(WAMultiDevice::MultiDevice(), 1); }), 2)
           .SerializeAsString(),
       "WAMultiDevice.MultiDevice", true},
      {"payment",
       Transport(FBWithSub([](auto* s) { s->mutable_paymentmessage()->set_version(7); }), 2).SerializeAsString(),
       "armadillo.Unsupported_PaymentApplication", true},
      {"business", Transport(FBWithSub([](auto* s) { s->mutable_businessmessage(); }), 2).SerializeAsString(),
       "armadillo.Unsupported_BusinessApplication", true},
      {"voip", Transport(FBWithSub([](auto* s) { s->mutable_voip(); }), 2).SerializeAsString(),
       "armadillo.Unsupported_Voip", true},
      {"no sub-protocol member", Transport(FBWithSub([](auto*) {}), 2).SerializeAsString(), "", false, false,
       "unsupported subprotocol type: <nil>"},
      {"application without payload", Transport(MessageApplication(), 2).SerializeAsString(), "none", true},
      {"payload without content",
       [] {
         MessageApplication app;
         app.mutable_payload();
         return Transport(app, 2).SerializeAsString();
       }(),
       "", false, false, "unsupported application payload content type: <nil>"},
      {"core content",
       [] {
         MessageApplication app;
         app.mutable_payload()->mutable_corecontent();
         return Transport(app, 2).SerializeAsString();
       }(),
       "", false, false, "unsupported core content payload"},
      {"signal",
       [] {
         MessageApplication app;
         app.mutable_payload()->mutable_signal();
         return Transport(app, 2).SerializeAsString();
       }(),
       "", false, false, "unsupported signal payload"},
      {"application data",
       [] {
         MessageApplication app;
         app.mutable_payload()->mutable_applicationdata();
         return Transport(app, 2).SerializeAsString();
       }(),
       "", false, false, "unsupported application data payload"},
      {"IG add", Transport(ig_add, 3).SerializeAsString(), "InstamadilloAddMessage.AddMessagePayload", false, true},
      {"IG without a case", Transport(InstamadilloTransportPayload::TransportPayload(), 3).SerializeAsString(), "none",
       false, true},
      {"version 4", Transport(MessageApplication(), 4).SerializeAsString(), "", false, false,
       "unsupported subprotocol version 4 in MessageTransport", true},
      {"payload without application payload",
       [] {
         MessageTransport t;
         t.mutable_payload();
         return t.SerializeAsString();
       }(),
       "", false, false, "unsupported subprotocol version 0 in MessageTransport", true},
      {"no payload", MessageTransport().SerializeAsString(), "none"},
      {"bad application bytes",
       [] {
         MessageTransport t;
         t.mutable_payload()->mutable_applicationpayload()->set_payload("\xff\xff");
         t.mutable_payload()->mutable_applicationpayload()->set_version(2);
         return t.SerializeAsString();
       }(),
       "", false, false,
       "failed to unmarshal application: proto: cannot parse invalid wire-format data "
       "(WAMsgApplication.MessageApplication)"},
      {"bad IG bytes",
       [] {
         MessageTransport t;
         t.mutable_payload()->mutable_applicationpayload()->set_payload("\xff\xff");
         t.mutable_payload()->mutable_applicationpayload()->set_version(3);
         return t.SerializeAsString();
       }(),
       "", false, false,
       "failed to unmarshal IG transport: proto: cannot parse invalid wire-format data "
       "(InstamadilloTransportPayload.TransportPayload)"},
      {"not a transport", "\xff\xff\xff", "", false, false,
       "failed to unmarshal transport: proto: cannot parse invalid wire-format data (WAMsgTransport.MessageTransport)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = decodeArmadillo(row.bytes);
    if (!row.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), row.err);
      EXPECT_EQ(kit::Is(r.error(), armadilloutil::ErrUnsupportedSubprotocolVersion), row.version_err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(KindOf(r->Message), row.kind);
    EXPECT_TRUE(r->Transport != nullptr);
    EXPECT_EQ(r->FBApplication != nullptr, row.fb);
    EXPECT_EQ(r->IGTransport != nullptr, row.ig);
  }
  // The decoded consumer message and the kept payment sub-protocol.
  auto consumer = decodeArmadillo(rows[0].bytes);
  EXPECT_EQ(
      std::get<std::shared_ptr<const ConsumerApplication>>(consumer->Message)->payload().content().messagetext().text(),
      "hi");
  auto payment = decodeArmadillo(rows[4].bytes);
  EXPECT_EQ(std::get<armadillo::Unsupported_PaymentApplication>(payment->Message).version(), 7);
}

TEST(V3Attrs, Table) {
  auto consumer = [](const std::function<void(ConsumerApplication::Content*)>& fill) {
    ConsumerApplication app;
    fill(app.mutable_payload()->mutable_content());
    return app;
  };
  auto revoke = [](bool fromMe) {
    ConsumerApplication app;
    app.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(fromMe);
    return app;
  };
  struct Row {
    std::string name;
    std::optional<ConsumerApplication> app;
    v3MessageAttrs want;
  } rows[] = {
      {"text", TextMessage("x"), {"text"}},
      {"extended text", consumer([](auto* c) { c->mutable_extendedtextmessage(); }), {"text"}},
      {"image", consumer([](auto* c) { c->mutable_imagemessage(); }), {"media", "image"}},
      {"sticker", consumer([](auto* c) { c->mutable_stickermessage(); }), {"media", "sticker"}},
      {"document", consumer([](auto* c) { c->mutable_documentmessage(); }), {"media", "document"}},
      {"voice note", consumer([](auto* c) { c->mutable_audiomessage()->set_ptt(true); }), {"media", "ptt"}},
      {"audio", consumer([](auto* c) { c->mutable_audiomessage(); }), {"media", "audio"}},
      {"video", consumer([](auto* c) { c->mutable_videomessage(); }), {"media", "video"}},
      {"contact", consumer([](auto* c) { c->mutable_contactmessage(); }), {"media", "vcard"}},
      {"contacts", consumer([](auto* c) { c->mutable_contactsarraymessage(); }), {"media", "contact_array"}},
      {"location", consumer([](auto* c) { c->mutable_locationmessage(); }), {"media", "location"}},
      {"live location", consumer([](auto* c) { c->mutable_livelocationmessage(); }), {"media", "location"}},
      {"view-once image",
       consumer([](auto* c) { c->mutable_viewoncemessage()->mutable_imagemessage(); }),
       {"media", "image"}},
      {"view-once video",
       consumer([](auto* c) { c->mutable_viewoncemessage()->mutable_videomessage(); }),
       {"media", "video"}},
      {"view-once empty", consumer([](auto* c) { c->mutable_viewoncemessage(); }), {"text"}},
      {"reaction", consumer([](auto* c) { c->mutable_reactionmessage(); }), {"reaction", "", "", "hide"}},
      {"edit", consumer([](auto* c) { c->mutable_editmessage(); }), {"text", "", "1", "hide"}},
      {"poll", consumer([](auto* c) { c->mutable_pollcreationmessage(); }), {"poll", "", "", "", "creation"}},
      {"vote", consumer([](auto* c) { c->mutable_pollupdatemessage(); }), {"poll", "", "", "hide", "vote"}},
      {"group invite", consumer([](auto* c) { c->mutable_groupinvitemessage(); }), {"text"}},
      {"own revoke", revoke(true), {"text", "", "7", "hide"}},
      {"other's revoke", revoke(false), {"text", "", "8", "hide"}},
      {"signal",
       [] {
         ConsumerApplication app;
         app.mutable_payload()->mutable_signal();
         return app;
       }(),
       {"text"}},
      {"absent", std::nullopt, {"text"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const v3MessageAttrs got = getAttrsFromFBConsumerMessage(row.app ? &*row.app : nullptr);
    EXPECT_EQ(got.Type, row.want.Type);
    EXPECT_EQ(got.MediaType, row.want.MediaType);
    EXPECT_EQ(got.Edit, row.want.Edit);
    EXPECT_EQ(got.DecryptFail, row.want.DecryptFail);
    EXPECT_EQ(got.PollType, row.want.PollType);
  }
  // By the kind of sub-protocol message.
  auto voice =
      std::make_shared<const ConsumerApplication>(consumer([](auto* c) { c->mutable_audiomessage()->set_ptt(true); }));
  EXPECT_EQ(getAttrsFromFBMessage(voice), (v3MessageAttrs{"media", "ptt"}));
  auto arm = std::make_shared<WAArmadilloApplication::Armadillo>();
  arm->mutable_payload();
  EXPECT_EQ(getAttrsFromFBMessage(std::shared_ptr<const WAArmadilloApplication::Armadillo>(arm)),
            (v3MessageAttrs{"media", "document"}));
  EXPECT_EQ(getAttrsFromFBMessage(
                std::shared_ptr<const WAMultiDevice::MultiDevice>(std::make_shared<WAMultiDevice::MultiDevice>())),
            (v3MessageAttrs{"text"}));
  EXPECT_EQ(getAttrsFromFBMessage(armadillo::MessageApplicationSub()), (v3MessageAttrs{"text"}));
}

// One linked device: its session.db, a client on it with a memory
// connection and synchronous acks, and the events it dispatched.
struct Side {
  Side(const kit::Context& ctx, const std::filesystem::path& dir, const JID& jid) {
    container = *sqlstore::Container::New(ctx, (dir / "session.db").string(), nullptr);
    device = *testsupport::SavePairedDevice(ctx, *container, jid);
    fx.emplace(device);
    sock = fx->Login();
    fx->cli->SynchronousAck = true;
    fx->cli->AddEventHandler([this](const events::Event& e) {
      std::lock_guard<std::mutex> lk(mu);
      if (const auto* m = std::get_if<std::shared_ptr<const events::FBMessage>>(&e)) fb.push_back(*m);
      if (const auto* m = std::get_if<std::shared_ptr<const events::Message>>(&e)) plain.push_back(*m);
    });
  }
  // The device's bundle with one fresh one-time prekey.
  sp::keys::prekey::Bundle Bundle(const kit::Context& ctx) {
    auto pk = (*device->PreKeys()->GetOrGenPreKeys(ctx, 1))[0];
    auto spk = *device->LoadSignedPreKey(ctx, device->SignedPreKey.KeyID);
    return sp::keys::prekey::NewBundle(
        device->RegistrationID, device->ID->Device, sp::optional::NewOptionalUint32(pk.KeyID),
        sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device->SignedPreKey.KeyID, spk->KeyPair().PublicKey(),
        spk->Signature(), sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device->IdentityKey.Pub)));
  }
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (;;) {
      auto n = sock->NextNode(kit::testing::Deadline(50 * kit::kMillisecond));
      if (!n.ok()) break;
      out.push_back(n->String());
    }
    return out;
  }

  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::optional<testsupport::ClientFixture> fx;
  std::shared_ptr<testsupport::MemorySocket> sock;
  std::mutex mu;
  std::vector<std::shared_ptr<const events::FBMessage>> fb;
  std::vector<std::shared_ptr<const events::Message>> plain;
};

class V3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_a_.emplace("chatlane-v3-alice");
    tmp_b_.emplace("chatlane-v3-bob");
    alice_.emplace(ctx_, tmp_a_->path(), kAlice);
    bob_.emplace(ctx_, tmp_b_->path(), kBob);
  }
  void TearDown() override {
    alice_.reset();
    bob_.reset();
  }

  static WAMsgTransport::MessageTransport_Payload Payload(const std::string& text) {
    return Transport(FBWithSub([&](auto* s) { *s->mutable_consumermessage() = Sub(TextMessage(text), 1); }), 2)
        .payload();
  }
  // The same, kept by the test.
  const WAMsgTransport::MessageTransport_Payload* P(const std::string& text) {
    return &payloads_.emplace_back(Payload(text));
  }
  // A message stanza from Alice carrying `enc`.
  static Node Stanza(const std::string& id, Node enc, const JID& chat = {}) {
    Node n{"message", {{"id", id}, {"t", "1700000000"}, {"type", "text"}}, binary::Nodes{std::move(enc)}};
    if (chat.IsEmpty()) {
      n.Attrs.Set("from", kAlice);
    } else {
      n.Attrs.Set("from", chat);
      n.Attrs.Set("participant", kAlice);
    }
    return n;
  }
  // Hands `n` to Bob's client as the wire delivers it: encoded and decoded.
  void Deliver(const Node& n) {
    auto wire = binary::Marshal(n);
    ASSERT_TRUE(wire.ok()) << wire.error().text();
    auto unpacked = binary::Unpack(*wire);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().text();
    auto decoded = binary::Unmarshal(*unpacked);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    testsupport::ClientTestPeer(*bob_->fx->cli)
        .handleEncryptedMessage(ctx_, std::make_shared<const Node>(std::move(*decoded)));
  }

  static inline const JID kAlice = J("491700000001:2@s.whatsapp.net");
  static inline const JID kBob = J("491700000002:3@s.whatsapp.net");
  kit::Context ctx_ = kit::testing::Deadline(60 * kit::kSecond);
  std::optional<kit::testing::TempDir> tmp_a_, tmp_b_;
  std::optional<Side> alice_, bob_;
  std::deque<WAMsgTransport::MessageTransport_Payload> payloads_;
};

TEST_F(V3Test, EncryptedByOneClientDecryptedByAnother) {
  auto bundle = bob_->Bundle(ctx_);
  binary::AttrMap encAttrs{{"mediatype", "image"}};
  auto enc = testsupport::ClientTestPeer(*alice_->fx->cli)
                 .sessions()
                 .encryptMessageForDeviceV3(ctx_, P("hello v3"), nullptr, nullptr, &bundle, encAttrs, kBob);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ(enc->Tag.view(), "enc");
  EXPECT_EQ(enc->Attrs.Find("v")->String(), "3");
  EXPECT_EQ(enc->Attrs.Find("type")->String(), "pkmsg");
  EXPECT_EQ(enc->Attrs.Find("mediatype")->String(), "image");
  Deliver(Stanza("V1", *enc));
  EXPECT_EQ(bob_->Answers(),
            std::vector<std::string>{R"(<receipt id="V1" to="491700000001:2@s.whatsapp.net" type="inactive"/>)"});
  ASSERT_EQ(bob_->fb.size(), 1u);
  const auto& evt = *bob_->fb[0];
  EXPECT_EQ(evt.Info.ID, "V1");
  EXPECT_EQ(evt.Info.Sender, kAlice);
  ASSERT_TRUE(evt.FBApplication != nullptr);
  EXPECT_EQ(std::get<std::shared_ptr<const ConsumerApplication>>(evt.Message)->payload().content().messagetext().text(),
            "hello v3");
  // The padding: 1 to 15 bytes, each holding the count.
  const std::string& padding = evt.Transport->protocol().integral().padding();
  ASSERT_GE(padding.size(), 1u);
  ASSERT_LE(padding.size(), 15u);
  for (char c : padding) EXPECT_EQ(static_cast<size_t>(c), padding.size());

  // Without a bundle the stored session is used; the device-sent details
  // ride along. Every encryption draws new padding.
  std::set<size_t> paddings{padding.size()};
  WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage dsm;
  dsm.set_destinationjid("491700000009@s.whatsapp.net");
  for (int i = 0; i < 12; i++) {
    auto again =
        testsupport::ClientTestPeer(*alice_->fx->cli)
            .sessions()
            .encryptMessageForDeviceV3(ctx_, P("again " + std::to_string(i)), nullptr, &dsm, nullptr, {}, kBob);
    ASSERT_TRUE(again.ok()) << again.error().text();
    Deliver(Stanza("V" + std::to_string(i + 2), *again));
    ASSERT_EQ(bob_->fb.size(), static_cast<size_t>(i + 2));
    const auto& t = *bob_->fb.back()->Transport;
    EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), "491700000009@s.whatsapp.net");
    paddings.insert(t.protocol().integral().padding().size());
  }
  EXPECT_GT(paddings.size(), 1u);
  EXPECT_TRUE(bob_->plain.empty());
}

TEST_F(V3Test, EncryptionErrors) {
  // No session and no bundle.
  auto none = testsupport::ClientTestPeer(*alice_->fx->cli)
                  .sessions()
                  .encryptMessageForDeviceV3(ctx_, P("x"), nullptr, nullptr, nullptr, {}, kBob);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(kit::Is(none.error(), ErrNoSession));
  EXPECT_EQ(none.error().text(), "can't encrypt message for device: no signal session established");
  // A bundle whose signature does not verify changes nothing.
  auto good = bob_->Bundle(ctx_);
  auto sig = good.SignedPreKeySignature();
  sig[0] ^= 1;
  auto bad = sp::keys::prekey::NewBundle(good.RegistrationID(), good.DeviceID(), good.PreKeyID(), good.PreKey(),
                                         good.SignedPreKeyID(), good.SignedPreKey(), sig, good.IdentityKey());
  auto r = testsupport::ClientTestPeer(*alice_->fx->cli)
               .sessions()
               .encryptMessageForDeviceV3(ctx_, P("x"), nullptr, nullptr, &bad, {}, kBob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to process prekey bundle: ", 0), 0u) << r.error().text();
  auto after = testsupport::ClientTestPeer(*alice_->fx->cli)
                   .sessions()
                   .encryptMessageForDeviceV3(ctx_, P("x"), nullptr, nullptr, nullptr, {}, kBob);
  EXPECT_TRUE(!after.ok() && kit::Is(after.error(), ErrNoSession));
}

TEST_F(V3Test, ReceivePathOutcomes) {
  auto bundle = bob_->Bundle(ctx_);
  auto first = testsupport::ClientTestPeer(*alice_->fx->cli)
                   .sessions()
                   .encryptMessageForDeviceV3(ctx_, P("one"), nullptr, nullptr, &bundle, {}, kBob);
  ASSERT_TRUE(first.ok());
  Deliver(Stanza("O1", *first));
  bob_->Answers();
  // An undecodable version-3 payload: ack 491, no event.
  MessageTransport bad;
  *bad.mutable_payload()->mutable_applicationpayload() = Sub(MessageApplication(), 9);
  WAMsgTransport::MessageTransport_Payload bad_payload = bad.payload();
  auto undecodable = testsupport::ClientTestPeer(*alice_->fx->cli)
                         .sessions()
                         .encryptMessageForDeviceV3(ctx_, &bad_payload, nullptr, nullptr, nullptr, {}, kBob);
  ASSERT_TRUE(undecodable.ok());
  Deliver(Stanza("O2", *undecodable));
  EXPECT_EQ(bob_->Answers(), std::vector<std::string>{
                                 R"(<ack class="message" error="491" id="O2" to="491700000001:2@s.whatsapp.net"/>)"});
  EXPECT_EQ(bob_->fb.size(), 1u);
  EXPECT_EQ(bob_->fx->Count(
                "Failed to decode armadillo message from 491700000001:2@s.whatsapp.net in 491700000001@s.whatsapp.net: "
                "unsupported subprotocol version 9 in MessageTransport"),
            1u);
  // An IG transport without a case: handled, receipted, nothing dispatched.
  MessageTransport ig = Transport(InstamadilloTransportPayload::TransportPayload(), 3);
  auto quiet = testsupport::ClientTestPeer(*alice_->fx->cli)
                   .sessions()
                   .encryptMessageForDeviceV3(ctx_, &ig.payload(), nullptr, nullptr, nullptr, {}, kBob);
  ASSERT_TRUE(quiet.ok());
  Deliver(Stanza("O3", *quiet));
  EXPECT_EQ(bob_->Answers(),
            std::vector<std::string>{R"(<receipt id="O3" to="491700000001:2@s.whatsapp.net" type="inactive"/>)"});
  EXPECT_EQ(bob_->fb.size(), 1u);
}

TEST_F(V3Test, SenderKeyDistributionInTheTransport) {
  const JID group = J("120363000000000077@g.us");
  // Alice's sender key for the group, as her group cipher makes it.
  auto name = sp::protocol::NewSenderKeyName(group.String(), sp::protocol::NewSignalAddress("491700000001", 2));
  auto builder = sp::groups::NewGroupSessionBuilder(alice_->device, store::SignalSerializer());
  auto dist = builder->Create(ctx_, name);
  ASSERT_TRUE(dist.ok()) << dist.error().text();
  WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage skdm;
  skdm.set_groupid(group.String());
  skdm.set_axolotlsenderkeydistributionmessage(dist->Serialize());
  auto bundle = bob_->Bundle(ctx_);

  // In a group, without a payload: the key is stored, nothing dispatched.
  auto enc = testsupport::ClientTestPeer(*alice_->fx->cli)
                 .sessions()
                 .encryptMessageForDeviceV3(ctx_, nullptr, &skdm, nullptr, &bundle, {}, kBob);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  Node stanza = Stanza("K1", *enc, group);
  Deliver(stanza);
  EXPECT_EQ(bob_->Answers().size(), 1u);
  EXPECT_TRUE(bob_->fb.empty());
  // The stored key decrypts Alice's group message.
  auto cipher = sp::groups::NewGroupCipher(builder, name, alice_->device);
  auto body = cipher->Encrypt(ctx_, padding::padMessage(
                                        [] {
                                          WAWebProtobufsE2E::Message m;
                                          m.set_conversation("to the group");
                                          return m.SerializeAsString();
                                        }(),
                                        *kit::SecureRandom()));
  ASSERT_TRUE(body.ok());
  Node skmsg{"enc", {{"v", "2"}, {"type", "skmsg"}}, binary::Bytes{(*body)->SignedSerialize()}};
  Deliver(Stanza("K2", skmsg, group));
  ASSERT_EQ(bob_->plain.size(), 1u);
  EXPECT_EQ(bob_->plain[0]->Message->conversation(), "to the group");

  // With a payload too: stored again, then the event.
  auto both = testsupport::ClientTestPeer(*alice_->fx->cli)
                  .sessions()
                  .encryptMessageForDeviceV3(ctx_, P("both"), &skdm, nullptr, nullptr, {}, kBob);
  ASSERT_TRUE(both.ok());
  Deliver(Stanza("K3", *both, group));
  ASSERT_EQ(bob_->fb.size(), 1u);
  EXPECT_TRUE(bob_->fb[0]->Info.IsGroup);

  // Outside a group the distribution is ignored with a warning, the rest
  // handled.
  auto direct = testsupport::ClientTestPeer(*alice_->fx->cli)
                    .sessions()
                    .encryptMessageForDeviceV3(ctx_, P("direct"), &skdm, nullptr, nullptr, {}, kBob);
  ASSERT_TRUE(direct.ok());
  Deliver(Stanza("K4", *direct));
  EXPECT_EQ(bob_->fb.size(), 2u);
  EXPECT_EQ(bob_->fx->Count("Got sender key distribution message in non-group chat from 491700000001:2@s.whatsapp.net"),
            1u);
}

}  // namespace
}  // namespace chatlane
