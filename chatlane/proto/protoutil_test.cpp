// Wire behaviour of the schema messages through the checked helpers.
#include "chatlane/proto/protoutil.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chatlane/proto/enum_text.h"
#include "chatlane/proto/library_log.h"
#include "chatlane/proto/type_name.h"
#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "chatlane/proto/waCert/WACert.pb.h"
#include "chatlane/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "chatlane/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "chatlane/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace {

using chatlane::proto::Clone;
using chatlane::proto::EnumFromName;
using chatlane::proto::EnumName;
using chatlane::proto::EnumText;
using chatlane::proto::ErrInvalidEncoding;
using chatlane::proto::ErrRequiredFieldMissing;
using chatlane::proto::Marshal;
using chatlane::proto::Unmarshal;

// Takes ints so that values above 0x7f can stand in a braced list without a narrowing error; each
// is cut to one char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A failed encode is recorded as a test failure and yields an empty string, so the calling test
// runs on without reading a result that is not there.
std::string MustMarshal(const google::protobuf::Message& m) {
  kit::Result<std::string> r = Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

TEST(ProtoWire, EmptyMessageIsZeroBytesAndBack) {
  WAWebProtobufsE2E::Message m;
  EXPECT_EQ(MustMarshal(m), "");
  // An Error tests true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around Unmarshal
  // assert success throughout these tests.
  EXPECT_FALSE(Unmarshal("", &m));
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

TEST(ProtoWire, UnknownFieldsSurviveDecodeAndReencode) {
  // A Message with a content kind from a newer peer (field 200) next to a known one.
  WAWebProtobufsE2E::Message newer;
  newer.set_conversation("hi");
  // Reflection puts fields 200 and 201 straight into the unknown set, one length-delimited and one
  // varint, so that two wire types are covered.
  newer.GetReflection()->MutableUnknownFields(&newer)->AddLengthDelimited(200, "future");
  newer.GetReflection()->MutableUnknownFields(&newer)->AddVarint(201, 7);
  std::string wire = MustMarshal(newer);

  WAWebProtobufsE2E::Message got;
  ASSERT_FALSE(Unmarshal(wire, &got));
  EXPECT_EQ(got.conversation(), "hi");
  EXPECT_EQ(got.GetReflection()->GetUnknownFields(got).field_count(), 2);
  // Protobuf writes unknown fields after the known ones and in the order they were read, so the
  // bytes match exactly and not just the contents.
  EXPECT_EQ(MustMarshal(got), wire);

  // The handshake envelope keeps an unknown field 5 as well.
  std::string hs = Bytes({0x12, 0x02, 0x0a, 0x00, 0x2a, 0x01, 'x'});
  // In the bytes above, 0x12 is field 2 with wire type 2 (2 << 3 | 2); its two bytes 0a 00 are
  // field 1 with length zero. 0x2a is field 5 (5 << 3 | 2) holding the single byte 'x'.
  WAWebProtobufsWa6::HandshakeMessage h;
  ASSERT_FALSE(Unmarshal(hs, &h));
  EXPECT_TRUE(h.has_clienthello());
  EXPECT_TRUE(h.clienthello().has_ephemeral());
  EXPECT_EQ(MustMarshal(h), hs);
}

TEST(ProtoWire, UndeclaredEnumNumberReadsAsAbsentAndSurvives) {
  // ProtocolMessage.type (field 2) = 99, which the enum does not declare.
  std::string wire = Bytes({0x10, 99});
  WAWebProtobufsE2E::ProtocolMessage pm;
  ASSERT_FALSE(Unmarshal(wire, &pm));
  // The proto2 parser moves an undeclared number to the unknown fields. The field itself stays
  // unset, its getter falls back to the default, REVOKE, and encoding writes the 99 back from the
  // unknown set.
  EXPECT_FALSE(pm.has_type());
  EXPECT_EQ(pm.type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  EXPECT_EQ(MustMarshal(pm), wire);
  // A number without a name is printed as its digits.
  EXPECT_EQ(EnumText(static_cast<WAWebProtobufsE2E::ProtocolMessage_Type>(99)), "99");
}

TEST(ProtoWire, AbsentEnumReadsAsFirstDeclaredValue) {
  WACommon::Command cmd;
  EXPECT_FALSE(cmd.has_commandtype());
  // A proto2 enum field with no declared default reads as the first value of its enum, which is
  // numbered 1 here and not 0. Code that must tell an absent type from EVERYONE has to ask
  // has_commandtype().
  EXPECT_EQ(cmd.commandtype(), WACommon::Command::EVERYONE);
  EXPECT_EQ(static_cast<int>(cmd.commandtype()), 1);

  WAWebProtobufsE2E::MessageContextInfo mci;
  EXPECT_EQ(mci.messageaddonexpirytype(), WAWebProtobufsE2E::MessageContextInfo::STATIC);
  WAConsumerApplication::ConsumerApplication_Metadata meta;
  EXPECT_EQ(meta.specialtextsize(), WAConsumerApplication::ConsumerApplication_Metadata::SMALL);
  WAWebProtobufsE2E::ListMessage list;
  EXPECT_EQ(list.listtype(), WAWebProtobufsE2E::ListMessage::UNKNOWN);
  WAWebProtobufsE2E::AudioMessage audio;
  // Absent scalars follow the same pattern: the getter gives false or zero, and for fields such as
  // version only the has_ method shows that nothing was sent.
  EXPECT_FALSE(audio.ptt());
  WACommon::SubProtocol sub;
  EXPECT_FALSE(sub.has_version());
  EXPECT_EQ(sub.version(), 0);
}

TEST(ProtoWire, PresenceTellsAbsentFromEmpty) {
  // serverHello with an empty `static` (field 2) and no `payload`.
  WAWebProtobufsWa6::HandshakeMessage h;
  // 0x1a opens field 3 (3 << 3 | 2) with two bytes of content; these are 12 00, field 2 with
  // length zero.
  ASSERT_FALSE(Unmarshal(Bytes({0x1a, 0x02, 0x12, 0x00}), &h));
  // The generated accessor ends in an underscore because static is a C++ keyword.
  EXPECT_TRUE(h.serverhello().has_static_());
  EXPECT_EQ(h.serverhello().static_(), "");
  EXPECT_FALSE(h.serverhello().has_payload());
}

TEST(ProtoWire, PackedAndFixedWidthEncodings) {
  WAWebProtobufsE2E::AppStateSyncKeyFingerprint fp;
  fp.add_deviceindexes(1);
  fp.add_deviceindexes(2);
  // 0x1a is field 3 with wire type 2, followed by the length 2 and both elements. Unpacked, each
  // element would carry its own 0x18 tag.
  EXPECT_EQ(MustMarshal(fp), Bytes({0x1a, 0x02, 0x01, 0x02}));  // one packed field

  WAAdv::ADVKeyIndexList kil;
  kil.add_validindexes(5);
  kil.add_validindexes(6);
  // Packed as well: 0x22 is field 4 with wire type 2 (4 << 3 | 2).
  EXPECT_EQ(MustMarshal(kil), Bytes({0x22, 0x02, 0x05, 0x06}));

  WAWebProtobufsWa6::ClientPayload cp;
  // As sfixed32, -1 takes four bytes of 0xff behind the tag 0x4d (9 << 3 | 5).
  cp.set_sessionid(-1);
  cp.add_shards(3);
  cp.add_shards(4);
  // The tag is 43 << 3 | 5 = 349, too large for one varint byte, so it is written as dd 02. The
  // value 2 follows in four little-endian bytes.
  cp.set_connectionsequenceinfo(2);
  // sessionID: field 9 sfixed32; shards: field 14, one varint per element;
  // connectionSequenceInfo: field 43 sfixed32.
  EXPECT_EQ(MustMarshal(cp), Bytes({0x4d, 0xff, 0xff, 0xff, 0xff, 0x70, 0x03, 0x70, 0x04, 0xdd, 0x02, 0x02, 0, 0, 0}));

  // Either encoding decodes, for packed and unpacked fields alike.
  WAWebProtobufsE2E::AppStateSyncKeyFingerprint fp2;
  // Two separate varints under tag 0x18 (3 << 3 | 0), the unpacked form of a field that is encoded
  // packed.
  ASSERT_FALSE(Unmarshal(Bytes({0x18, 0x01, 0x18, 0x02}), &fp2));
  EXPECT_EQ(fp2.deviceindexes_size(), 2);
  WAWebProtobufsWa6::ClientPayload cp2;
  // The reverse case: 0x72 is field 14 with wire type 2, so both shards arrive in one packed block
  // although the encoder writes them one by one.
  ASSERT_FALSE(Unmarshal(Bytes({0x72, 0x02, 0x03, 0x04}), &cp2));
  EXPECT_EQ(cp2.shards_size(), 2);
}

TEST(ProtoWire, SignedBytesReencodeUnchangedAfterClearingOneField) {
  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details("details");
  id.set_accountsignaturekey(std::string(32, 'k'));
  id.set_accountsignature(std::string(64, 's'));
  id.set_devicesignature(std::string(64, 'd'));
  WAAdv::ADVSignedDeviceIdentity decoded;
  ASSERT_FALSE(Unmarshal(MustMarshal(id), &decoded));
  // Cloned before the key is cleared, so the copy still holds all 32 bytes when it is checked
  // below.
  std::unique_ptr<WAAdv::ADVSignedDeviceIdentity> kept = Clone(decoded);
  decoded.clear_accountsignaturekey();
  WAAdv::ADVSignedDeviceIdentity others;
  others.set_details("details");
  others.set_accountsignature(std::string(64, 's'));
  others.set_devicesignature(std::string(64, 'd'));
  // The expected message never had the key set. Equal bytes show that a cleared field leaves no
  // trace on the wire, not even an empty value, and that the other fields are unchanged.
  EXPECT_EQ(MustMarshal(decoded), MustMarshal(others));
  EXPECT_EQ(kept->accountsignaturekey().size(), 32u);

  WACert::CertChain_NoiseCertificate_Details details;
  EXPECT_EQ(details.issuerserial(), 0u);
}

TEST(ProtoWire, AppStateRecordsDecodeAsSent) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.mutable_muteaction()->set_muted(true);
  v.mutable_muteaction()->set_muteendtimestamp(-1);
  v.mutable_pinaction()->set_pinned(true);
  // An explicit false is still a set field, and mutable_staraction() marks the action itself
  // present, so the reader sees a star action and not an absent one.
  v.mutable_staraction()->set_starred(false);
  v.GetReflection()->MutableUnknownFields(&v)->AddVarint(65, 1);  // an action number we do not know
  WAWebProtobufSyncAction::SyncActionValue got;
  ASSERT_FALSE(Unmarshal(MustMarshal(v), &got));
  EXPECT_EQ(got.muteaction().muteendtimestamp(), -1);
  EXPECT_TRUE(got.pinaction().pinned());
  EXPECT_TRUE(got.has_staraction());
  EXPECT_EQ(got.GetReflection()->GetUnknownFields(got).field_count(), 1);

  // These sizes lie on either side of the limit for a one-byte length prefix: 127 is written as
  // 7f, while 129 needs two bytes, 81 01.
  for (size_t n : {127u, 129u}) {
    WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
    r.set_collectionlthash(std::string(n, 'h'));
    WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery back;
    ASSERT_FALSE(Unmarshal(MustMarshal(r), &back));
    EXPECT_EQ(back.collectionlthash().size(), n);
  }

  WAWebProtobufsServerSync::SyncdPatch patch;
  // Only the external reference is filled in. The inline mutations then decode as an empty list,
  // and has_externalmutations() tells this patch from one that is simply empty.
  patch.mutable_externalmutations()->set_directpath("/x");
  WAWebProtobufsServerSync::SyncdPatch pback;
  ASSERT_FALSE(Unmarshal(MustMarshal(patch), &pback));
  EXPECT_EQ(pback.mutations_size(), 0);
  EXPECT_TRUE(pback.has_externalmutations());
}

TEST(ProtoWire, OneofKeepsOneMemberAndTheLastOnTheWireWins) {
  WAConsumerApplication::ConsumerApplication_Content c;
  c.mutable_messagetext()->set_text("a");
  // Setting a second member of the oneof clears the first, so the text "a" is gone from here on.
  c.mutable_reactionmessage()->set_text("b");
  EXPECT_FALSE(c.has_messagetext());
  EXPECT_EQ(c.content_case(), WAConsumerApplication::ConsumerApplication_Content::kReactionMessage);

  WAConsumerApplication::ConsumerApplication_Content first, second;
  first.mutable_messagetext()->set_text("first");
  // Calling the mutable accessor is enough to select the member; the sticker message itself stays
  // empty and is encoded with length zero.
  second.mutable_stickermessage();
  WAConsumerApplication::ConsumerApplication_Content both;
  // Joined encodings parse as one message whose fields are read in turn. The text member is set
  // first and is then replaced by the sticker member that follows it.
  ASSERT_FALSE(Unmarshal(MustMarshal(first) + MustMarshal(second), &both));
  EXPECT_EQ(both.content_case(), WAConsumerApplication::ConsumerApplication_Content::kStickerMessage);
}

TEST(ProtoWire, TextIsNotCheckedForUtf8) {
  WAWebProtobufsE2E::Message m;
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so a decoder that validated text would
  // reject this string.
  m.set_conversation("\xff\xfe not utf-8");
  std::string wire = MustMarshal(m);
  WAWebProtobufsE2E::Message got;
  ASSERT_FALSE(Unmarshal(wire, &got));
  EXPECT_EQ(got.conversation(), m.conversation());
}

TEST(ProtoWire, MalformedBytesFail) {
  WAWebProtobufsE2E::Message m;
  // In order: a length of 5 with one byte behind it, a tag with no length, a varint whose last
  // byte still announces another, and a tag with wire type 7, which protobuf does not define.
  for (const std::string& bad : {Bytes({0x0a, 0x05, 'a'}), Bytes({0x0a}), Bytes({0x08, 0x80}), Bytes({0x0f})}) {
    kit::Error err = Unmarshal(bad, &m);
    EXPECT_TRUE(kit::Is(err, ErrInvalidEncoding)) << kit::Sprintf("%x", bad);
  }
}

// Required fields, anywhere in the tree, fail both directions and are named.
TEST(ProtoRequired, EncodingFailsAndNamesTheField) {
  WAWebProtobufsE2E::Message m;
  // The tile gets three of its fields below but no username, the one gap Marshal has to find two
  // levels down.
  auto* tile = m.mutable_extendedtextmessage()->add_endcardtiles();
  tile->set_caption("c");
  tile->set_thumbnailimageurl("t");
  tile->set_profilepictureurl("p");
  kit::Result<std::string> r = Marshal(m);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kit::Is(r.error(), ErrRequiredFieldMissing));
  // The path is built from schema field names, with an index for each repeated field, so it
  // differs from the lower-cased C++ accessors.
  EXPECT_NE(r.error().text().find("extendedTextMessage.endCardTiles[0].username"), std::string::npos)
      << r.error().text();

  // The pointer still refers to the tile inside m, so this completes m itself and the same call
  // now succeeds.
  tile->set_username("u");
  EXPECT_TRUE(Marshal(m).ok());
}

TEST(ProtoRequired, DecodingFailsAnywhereInTheTree) {
  // The target pointer is borrowed from a message declared in the test, and missing is a substring
  // looked for in the error text.
  struct Case {
    const char* name;
    std::string wire;
    google::protobuf::Message* target;
    const char* missing;
  };
  // Two of the cases and the final push-name check decode into this same object. That works
  // because Unmarshal clears its target first, so nothing from an earlier case remains.
  WAWebProtobufsHistorySync::HistorySync hs;
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload lid;
  WAWebProtobufsE2E::Message msg;
  WAWebProtobufSyncAction::SyncActionData data;

  // A history blob without syncType; one whose conversation holds a message without key.
  std::string conv_without_key;
  {
    WAWebProtobufsHistorySync::HistorySync h;
    h.set_synctype(WAWebProtobufsHistorySync::HistorySync::FULL);
    auto* conv = h.add_conversations();
    conv->set_id("1@s.whatsapp.net");
    // Creating the inner message is what makes its absent key an error; required fields inside a
    // submessage that is not present are not checked.
    conv->add_messages()->mutable_message()->set_messagetimestamp(5);
    // Marshal would refuse these incomplete messages, so the test inputs are encoded with the
    // partial serializer, which skips the required-field check.
    conv_without_key = h.SerializePartialAsString();
  }
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload lp;
  lp.add_pntolidmappings()->set_pn(123);
  WAWebProtobufsE2E::Message with_tile;
  with_tile.mutable_extendedtextmessage()->add_endcardtiles()->set_caption("c");
  WAWebProtobufSyncAction::SyncActionData sad;
  sad.mutable_value()->mutable_interactivemessageaction();

  // The end card lacks other required fields besides username. The error lists them together, so
  // that row looks for the bare name and not a whole path.
  std::vector<Case> cases = {
      {"history blob without syncType", "", &hs, "syncType"},
      {"message without key", conv_without_key, &hs, "conversations[0].messages[0].message.key"},
      {"mapping without assignedLid", lp.SerializePartialAsString(), &lid, "pnToLidMappings[0].assignedLid"},
      {"end card without username", with_tile.SerializePartialAsString(), &msg, "username"},
      {"action without its type", sad.SerializePartialAsString(), &data, "value.interactiveMessageAction.type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::Error err = Unmarshal(c.wire, c.target);
    ASSERT_TRUE(kit::Is(err, ErrRequiredFieldMissing));
    EXPECT_NE(err.text().find(c.missing), std::string::npos) << err.text();
  }

  // A push-name blob with no push names is fine.
  WAWebProtobufsHistorySync::HistorySync pushnames;
  pushnames.set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  // hs still holds what the earlier cases left in it; the size of 0 below also depends on the
  // decode having cleared it.
  ASSERT_FALSE(Unmarshal(MustMarshal(pushnames), &hs));
  EXPECT_EQ(hs.pushnames_size(), 0);
}

// Required fields whose enum is known only by name decode whatever number they carry.
TEST(ProtoRequired, NumberOfAnUnknownEnumStillDecodes) {
  WAWebProtobufSyncAction::SyncActionData sad;
  // The setter takes a plain int, so the schema field is a number and not an enum. As an enum
  // field, an undeclared 12345 would be read as absent, and a required field would then fail the
  // decode.
  sad.mutable_value()->mutable_interactivemessageaction()->set_type(12345);
  sad.mutable_value()->mutable_paymenttosaction()->set_paymentnotice(77);
  sad.mutable_value()->mutable_paymenttosaction()->set_accepted(true);
  WAWebProtobufSyncAction::SyncActionData got;
  ASSERT_FALSE(Unmarshal(MustMarshal(sad), &got));
  EXPECT_EQ(got.value().interactivemessageaction().type(), 12345);
  EXPECT_EQ(got.value().paymenttosaction().paymentnotice(), 77);
}

TEST(ProtoHelpers, CloneIsDeep) {
  WAWebProtobufsWa6::ClientPayload base;
  base.mutable_useragent()->mutable_appversion()->set_primary(2);
  base.GetReflection()->MutableUnknownFields(&base)->AddVarint(99, 1);
  std::unique_ptr<WAWebProtobufsWa6::ClientPayload> copy = Clone(base);
  // Changes a message two levels down, where a shallow copy would also have altered base.
  copy->mutable_useragent()->mutable_appversion()->set_primary(3);
  copy->set_username(1);
  EXPECT_EQ(base.useragent().appversion().primary(), 2u);
  EXPECT_FALSE(base.has_username());
  EXPECT_EQ(copy->GetReflection()->GetUnknownFields(*copy).field_count(), 1);
  // Compares the bytes, which include the unknown field 99, for the copy made through the base
  // type.
  EXPECT_EQ(chatlane::proto::CloneMessage(base)->SerializePartialAsString(), base.SerializePartialAsString());
}

TEST(ProtoHelpers, TextFormIsOneLine) {
  WACommon::MessageKey key;
  key.set_remotejid("123@s.whatsapp.net");
  key.set_fromme(true);
  key.set_id("ABC");
  // The expected text uses the schema's spelling of the names and follows field order, with no
  // space at the end.
  EXPECT_EQ(chatlane::proto::TextForm(key), "remoteJID: \"123@s.whatsapp.net\" fromMe: true ID: \"ABC\"");
  EXPECT_EQ(kit::Sprintf("%v", key), key.ShortDebugString());
  WAWebProtobufsE2E::Message empty;
  EXPECT_EQ(chatlane::proto::TextForm(empty), "");
}

TEST(ProtoHelpers, SchemaNames) {
  WAWebProtobufsServerSync::ExternalBlobReference ebr;
  WAWebProtobufsHistorySync::StickerMetadata sm;
  WAWebProtobufsE2E::ImageMessage img;
  EXPECT_EQ(chatlane::proto::SchemaName(ebr), "ExternalBlobReference");
  EXPECT_EQ(chatlane::proto::SchemaName(sm), "StickerMetadata");
  EXPECT_EQ(chatlane::proto::SchemaName(img), "ImageMessage");
  // The full name joins package and type with a dot, as in the schema, and not with the C++ "::".
  EXPECT_EQ(chatlane::proto::FullSchemaName(img), "WAWebProtobufsE2E.ImageMessage");
}

TEST(ProtoEnumTables, NamesNumbersAndText) {
  using HS = WAWebProtobufsHistorySync::HistorySync;
  EXPECT_EQ(EnumName(HS::PUSH_NAME), "PUSH_NAME");
  EXPECT_EQ(EnumText(HS::PUSH_NAME), "PUSH_NAME");
  // For an undeclared number EnumName gives an empty string, while EnumText falls back to the
  // digits; callers choose by whether they need to notice the gap.
  EXPECT_EQ(EnumName(static_cast<HS::HistorySyncType>(42)), "");
  EXPECT_EQ(EnumText(static_cast<HS::HistorySyncType>(42)), "42");
  EXPECT_EQ(EnumFromName<HS::HistorySyncType>("ON_DEMAND"), HS::ON_DEMAND);
  EXPECT_EQ(EnumFromName<HS::HistorySyncType>("NO_HISTORY"), std::nullopt);  // only in the E2E notice's enum
  // The same enum value prints by name with %v and by number with %d.
  EXPECT_EQ(kit::Sprintf("%v %d", HS::RECENT, HS::RECENT), "RECENT 3");
  EXPECT_EQ(kit::Sprintf("%v", static_cast<HS::HistorySyncType>(42)), "42");
  EXPECT_EQ(kit::Sprintf("%v", WAWebProtobufsServerSync::SyncdMutation::REMOVE), "REMOVE");
  EXPECT_EQ(EnumText(WAWebProtobufsWa6::ClientPayload_UserAgent::DEBUG), "DEBUG");
  // HandshakePqMode declares 9 before 3; the tables are by number and name.
  EXPECT_EQ(EnumText(WAWebProtobufsWa6::HandshakeMessage::XXKEM_EPH), "XXKEM_EPH");
}

TEST(ProtoEnumTables, ListTypeAttributeIsTheLowerCasedName) {
  auto attr = [](const WAWebProtobufsE2E::ListMessage& l) {
    std::string s(EnumName(l.listtype()));
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  WAWebProtobufsE2E::ListMessage l;
  // Nothing was set, so the getter's default UNKNOWN supplies the name.
  EXPECT_EQ(attr(l), "unknown");
  l.set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
  EXPECT_EQ(attr(l), "single_select");
}

// The sink is a plain function pointer and cannot capture anything, so Collect reaches the running
// test's vector through this global.
std::vector<std::string>* g_logged = nullptr;
void Collect(int, const char*, int, const std::string& message) { g_logged->push_back(message); }

TEST(ProtoLibraryLog, GoesToTheSinkNotToStderr) {
  std::vector<std::string> logged;
  g_logged = &logged;
  chatlane::proto::SetLibraryLogSink(&Collect);
  testing::internal::CaptureStderr();
  // protobuf's own checked parser logs when a required field is missing.
  WAWebProtobufsHistorySync::HistorySync hs;
  // Zero bytes are well-formed, so the parse fails only because syncType is missing, and that is
  // the failure protobuf logs.
  EXPECT_FALSE(hs.ParseFromString(""));
  std::string err = testing::internal::GetCapturedStderr();
  // The sink is removed before the pointer is reset, since Collect dereferences g_logged without a
  // check. Both must happen before the local vector goes away.
  chatlane::proto::SetLibraryLogSink(nullptr);
  g_logged = nullptr;
  EXPECT_EQ(err, "");
  // Stops the test here if the count is wrong, because the next line reads logged[0].
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("syncType"), std::string::npos) << logged[0];
}

}  // namespace
