// Sub-protocol decoding: versions, the error text, and the layered decoders.
#include "chatlane/proto/armadilloutil/armadilloutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chatlane/proto/armadillo.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waMsgApplication/decode.h"
#include "chatlane/proto/waMsgTransport/decode.h"
#include "kit/format.h"

namespace {

using armadilloutil::ErrUnsupportedSubprotocolVersion;
using WAConsumerApplication::ConsumerApplication;

// Wraps a message the way a sender would, with its encoded bytes beside a version the test picks
// freely, so a valid payload can carry a wrong version.
WACommon::SubProtocol Sub(const google::protobuf::Message& inner, int32_t version) {
  WACommon::SubProtocol sub;
  sub.set_payload(inner.SerializeAsString());
  sub.set_version(version);
  return sub;
}

ConsumerApplication TextApp(const std::string& text) {
  ConsumerApplication app;
  app.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return app;
}

// Version 0 is what an absent sub-protocol reads as, so expecting 0 succeeds and decodes an empty
// payload, which leaves the target with no fields set.
TEST(ArmadilloUnmarshal, AbsentSubProtocolWithVersionZeroYieldsAnEmptyTarget) {
  ConsumerApplication target;
  EXPECT_FALSE(armadilloutil::Unmarshal(&target, nullptr, 0));
  EXPECT_EQ(target.ByteSizeLong(), 0u);
}

// The cases reach the mismatch in three ways: no sub-protocol, a version above the expected one,
// and a payload whose version was never set. The first and third both report version 0.
TEST(ArmadilloUnmarshal, VersionMismatchNamesFoundTypeAndExpected) {
  struct Case {
    const char* name;
    std::unique_ptr<WACommon::SubProtocol> sub;
    int32_t expected;
    std::string text;
  };
  auto v2 = std::make_unique<WACommon::SubProtocol>(Sub(TextApp("x"), 2));
  auto no_version = std::make_unique<WACommon::SubProtocol>();
  // The payload is valid and only the version is unset, so the refusal can come from the version
  // check alone.
  no_version->set_payload(TextApp("x").SerializeAsString());
  Case cases[] = {
      {"absent", nullptr, 1,
       "unsupported subprotocol version 0 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {"newer", std::move(v2), 1,
       "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {"without version", std::move(no_version), 1,
       "unsupported subprotocol version 0 in *waConsumerApplication.ConsumerApplication (expected 1)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsumerApplication target;
    kit::Error err = armadilloutil::Unmarshal(&target, c.sub.get(), c.expected);
    ASSERT_TRUE(err);
    EXPECT_TRUE(kit::Is(err, ErrUnsupportedSubprotocolVersion));
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(target.ByteSizeLong(), 0u);  // not decoded
  }
  // A second message type shows that the name in the error text follows the target's type.
  WAMultiDevice::MultiDevice md;
  EXPECT_EQ(armadilloutil::Unmarshal(&md, nullptr, 1).text(),
            "unsupported subprotocol version 0 in *waMultiDevice.MultiDevice (expected 1)");
}

TEST(ArmadilloUnmarshal, MatchingVersionDecodes) {
  // A matching version with no payload is a success, since zero bytes are a valid encoding of a
  // message with no fields set.
  WACommon::SubProtocol no_payload;
  no_payload.set_version(1);
  ConsumerApplication empty;
  EXPECT_FALSE(armadilloutil::Unmarshal(&empty, &no_payload, 1));
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  WACommon::SubProtocol sub = Sub(TextApp("hello"), 1);
  ConsumerApplication app;
  ASSERT_FALSE(armadilloutil::Unmarshal(&app, &sub, 1));
  EXPECT_EQ(app.payload().content().messagetext().text(), "hello");
}

TEST(ArmadilloUnmarshal, MalformedPayloadReturnsTheDecodersError) {
  WACommon::SubProtocol sub;
  sub.set_version(1);
  // In the protobuf wire format 0x0a opens field 1 as length-delimited and 0x7f announces 127
  // bytes, but none follow. The version matches, so the failure has to come from the decoder, and
  // the two checks below tell both error kinds apart.
  sub.set_payload(std::string("\x0a\x7f", 2));
  ConsumerApplication app;
  kit::Error err = armadilloutil::Unmarshal(&app, &sub, 1);
  EXPECT_TRUE(kit::Is(err, chatlane::proto::ErrInvalidEncoding));
  EXPECT_FALSE(kit::Is(err, ErrUnsupportedSubprotocolVersion));
}

// Puts the encoded message in the application payload slot, the layer that DecodeFB and DecodeIG
// both read, so the version alone decides which of them accepts it.
WAMsgTransport::MessageTransport_Payload TransportPayload(const google::protobuf::Message& inner, int32_t version) {
  WAMsgTransport::MessageTransport_Payload p;
  *p.mutable_applicationpayload() = Sub(inner, version);
  return p;
}

// The two transport decoders differ in the version they expect: DecodeFB takes 2 and DecodeIG
// takes 3. Each payload here is well formed, so a refusal shows the version check at work and not
// a parse failure.
TEST(ArmadilloDecodeFB, ExpectsVersionTwo) {
  WAMsgApplication::MessageApplication app;
  app.mutable_metadata()->set_frankingkey("fk");
  auto p2 = TransportPayload(app, 2);
  auto fb = WAMsgTransport::DecodeFB(&p2);
  ASSERT_TRUE(fb.ok()) << fb.error().text();
  EXPECT_EQ((*fb)->metadata().frankingkey(), "fk");

  InstamadilloTransportPayload::TransportPayload ig;
  ig.mutable_delete_()->set_messageotid("otid");
  // The same version 3 payload goes through both decoders: DecodeFB refuses it and names its own
  // target type, then DecodeIG reads the field back.
  auto p3 = TransportPayload(ig, 3);
  auto wrong = WAMsgTransport::DecodeFB(&p3);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "unsupported subprotocol version 3 in *waMsgApplication.MessageApplication (expected 2)");
  auto right = WAMsgTransport::DecodeIG(&p3);
  ASSERT_TRUE(right.ok()) << right.error().text();
  EXPECT_EQ((*right)->delete_().messageotid(), "otid");

  // A payload object with nothing set and a null pointer must give the same error, because both
  // read as version 0.
  WAMsgTransport::MessageTransport_Payload none;
  const WAMsgTransport::MessageTransport_Payload* absent[] = {&none, nullptr};
  for (const WAMsgTransport::MessageTransport_Payload* p : absent) {
    auto r = WAMsgTransport::DecodeFB(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(kit::Is(r.error(), ErrUnsupportedSubprotocolVersion));
    EXPECT_EQ(r.error().text(),
              "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)");
  }
  EXPECT_EQ(WAMsgTransport::DecodeIG(nullptr).error().text(),
            "unsupported subprotocol version 0 in *instamadilloTransportPayload.TransportPayload (expected 3)");
}

// The members inside the application layer expect version 1, unlike the transport layer around
// them. The same consumer message is refused at version 2 and accepted at 1.
TEST(ArmadilloDecode, SubProtocolMembersExpectVersionOne) {
  WAMsgApplication::MessageApplication_SubProtocolPayload p;
  *p.mutable_consumermessage() = Sub(TextApp("x"), 2);
  auto r = WAMsgApplication::DecodeConsumerMessage(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)");

  *p.mutable_consumermessage() = Sub(TextApp("x"), 1);
  r = WAMsgApplication::DecodeConsumerMessage(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->payload().content().messagetext().text(), "x");
  // Another member is not the one asked for.
  EXPECT_FALSE(WAMsgApplication::DecodeMultiDevice(p).ok());

  WAMultiDevice::MultiDevice md;
  md.mutable_payload()
      ->mutable_applicationdata()
      ->mutable_appstatesynckeyshare()
      ->add_keys()
      ->mutable_keyid()
      ->set_keyid("k");
  *p.mutable_multidevice() = Sub(md, 1);
  auto m = WAMsgApplication::DecodeMultiDevice(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->payload().applicationdata().appstatesynckeyshare().keys(0).keyid().keyid(), "k");

  WAArmadilloApplication::Armadillo arm;
  // Calling the mutable accessor is enough to mark the submessage as present, so has_signal()
  // survives the round trip although the signal itself is empty.
  arm.mutable_payload()->mutable_signal();
  *p.mutable_armadillo() = Sub(arm, 1);
  auto a = WAMsgApplication::DecodeArmadillo(p);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)->payload().has_signal());
}

// Covers identity, lifetime and the AsMessage result for a wrapper, for an empty variant and for a
// decoded message.
TEST(ArmadilloContent, UnsupportedKeepsTheSameSubProtocolUndecoded) {
  auto app = std::make_shared<WAMsgApplication::MessageApplication>();
  auto* voip = app->mutable_payload()->mutable_subprotocol()->mutable_voip();
  // The explicit length keeps the literal's terminating NUL: 2 bytes, 14 characters and the NUL
  // make 17, the size checked below.
  voip->set_payload(std::string("\xff\xff not a message", 17));
  voip->set_version(7);
  std::shared_ptr<const WAMsgApplication::MessageApplication> shared = app;

  // The aliasing constructor shares ownership of the whole application message while pointing at
  // its voip member. Without that shared ownership the member would dangle once the message is
  // freed.
  armadillo::MessageApplicationSub content = armadillo::Unsupported_Voip(
      std::shared_ptr<const WACommon::SubProtocol>(shared, &shared->payload().subprotocol().voip()));
  const auto* got = std::get_if<armadillo::Unsupported_Voip>(&content);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(&got->sub(), voip);  // the same object, not a copy
  EXPECT_EQ(got->version(), 7);
  EXPECT_EQ(got->payload().size(), 17u);
  EXPECT_EQ(armadillo::AsMessage(content), voip);
  EXPECT_EQ(kit::Sprintf("%T", *got), "armadillo.Unsupported_Voip");
  // Dropping both outer pointers leaves the wrapper inside the variant as the sole owner, so the
  // read below depends on the aliasing.
  shared.reset();
  app.reset();
  EXPECT_EQ(got->version(), 7);  // the wrapper keeps the owner alive

  armadillo::MessageApplicationSub none;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  EXPECT_EQ(armadillo::AsMessage(none), nullptr);

  auto consumer = std::make_shared<const ConsumerApplication>(TextApp("t"));
  armadillo::MessageApplicationSub c = consumer;
  EXPECT_EQ(armadillo::AsMessage(c), consumer.get());
  // Checked at compile time: the concept admits content types but not the application message that
  // encloses them.
  static_assert(armadillo::IsMessageApplicationSub<InstamadilloAddMessage::AddMessagePayload>);
  static_assert(!armadillo::IsMessageApplicationSub<WAMsgApplication::MessageApplication>);
}

// The field tracks presence, so an unset ptt is distinguishable from an explicit false, yet its
// getter still returns false.
TEST(ArmadilloConsumer, AudioWithoutPttIsNotAVoiceNote) {
  WAConsumerApplication::ConsumerApplication_AudioMessage audio;
  EXPECT_FALSE(audio.has_ptt());
  EXPECT_FALSE(audio.ptt());
}

}  // namespace
