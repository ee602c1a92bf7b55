// Reporting tokens: the embedded field tree, the content selection as a
// table (encodings and answers from testdata/tokens_kat.py), the token and
// its node, and which messages get one.
#include "chatlane/send/reportingtoken.h"

#include <gtest/gtest.h>

#include <functional>

#include "chatlane/binary/attrs.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/tokens_testutil.h"
#include "kit/encoding.h"

namespace chatlane::send {
namespace {

using testing::Hex;
using testing::J;
using E2E = WAWebProtobufsE2E::Message;

// The bytes 01 to 20 in hex. In the encodings below they follow 9a02221a20: field 35 with 34
// bytes, holding field 3 with 32. The tree has no top-level field 35, so the secret keys the token
// but is never part of the content.
std::string Secret() {
  std::string s;
  for (int i = 1; i <= 32; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(ReportingFieldTree, EmbeddedTextAndShape) {
  // The count includes the closing newline.
  EXPECT_EQ(ReportingFieldTreeJSON().size(), 1680u);
  const auto& tree = reportingFieldTree();
  ASSERT_EQ(tree.size(), 27u);
  std::vector<int> top;
  for (const auto& f : tree) top.push_back(f.FieldNumber);
  EXPECT_EQ(top, (std::vector<int>{1,  3,  4,  5,  6,  7,  8,  9,  12, 18, 26, 28, 37, 49,
                                   53, 55, 58, 59, 60, 64, 66, 74, 87, 88, 92, 93, 94}));
  // extendedTextMessage: 1, 17 {21, 22}, 30.
  const auto& ext = tree[4];
  // Index 4 is the fifth top-level entry, field 6. The size is asserted first because the next
  // lines index into the list.
  ASSERT_EQ(ext.Subfields.size(), 3u);
  EXPECT_EQ(ext.Subfields[1].FieldNumber, 17);
  EXPECT_EQ(ext.Subfields[1].Subfields.size(), 2u);
  // protocolMessage's edited message (14) holds a whole message.
  EXPECT_TRUE(tree[8].Subfields[2].IsMessage);
  EXPECT_EQ(tree[8].Subfields[2].FieldNumber, 14);
  // Entry 1 has no "m" in the text, so this checks the default.
  EXPECT_FALSE(tree[0].IsMessage);
  // Equal addresses show that a second call returns the same object.
  EXPECT_EQ(&reportingFieldTree(), &tree);  // parsed once
}

// Takes the message by value, so the caller's copy stays without a secret.
E2E WithSecret(E2E m) {
  m.mutable_messagecontextinfo()->set_messagesecret(Secret());
  return m;
}

// Each case is checked in three stages, encoding, selected content and token, so a failure shows
// which stage went wrong.
TEST(ReportingToken, SelectionTable) {
  struct Case {
    std::string name;
    std::function<E2E()> build;
    std::string encoding, content, token;  // hex, from tokens_kat.py
  } cases[] = {
      {"conversation",
       [] {
         // The tag 0a is field 1 with wire type 2, followed by length 5 and the text; the whole
         // field is copied unchanged.
         E2E m;
         m.set_conversation("hello");
         return WithSecret(m);
       },
       "0a0568656c6c6f9a02221a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", "0a0568656c6c6f",
       "cbf550c4da2fee7cdf301060d8a168ea"},
      {"extended",
       [] {
         // Inside the context info (field 17) the quoted message, field 3, is dropped while 21 and
         // 22 stay. Its length falls from 0b to 06 and the outer one from 15 to 10, so both levels
         // are re-encoded.
         E2E m;
         auto* ext = m.mutable_extendedtextmessage();
         ext->set_text("hi");
         ext->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("q");
         ext->mutable_contextinfo()->set_forwardingscore(3);
         ext->mutable_contextinfo()->set_isforwarded(true);
         ext->set_viewonce(true);
         return WithSecret(m);
       },
       "32150a0268698a010b1a030a0171a80103b00101f001019a02221a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1"
       "c"
       "1d1e1f20",
       "32100a0268698a0106a80103b00101f00101", "6ca80ae12fcf7a21c6d5240b656b46c3"},
      {"document_nothing",
       [] {
         E2E m;
         // Neither the url (field 1) nor the quoted message is in the tree under document, field
         // 7. The context info comes back empty, then the document does, and nothing is left.
         m.mutable_documentmessage()->set_url("u");
         m.mutable_documentmessage()->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("q");
         return WithSecret(m);
       },
       "3a0b0a01758a01051a030a01719a02221a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", "",
       "31bcddc09aa10ab89d7ca047216e6083"},
      {"protocol_edit",
       [] {
         E2E m;
         auto* p = m.mutable_protocolmessage();
         // The entry for the key has no subfields, so the key's bytes are copied whole without
         // being parsed.
         p->mutable_key()->set_id("X");
         p->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT);
         p->mutable_editedmessage()->set_conversation("new");
         p->set_timestampms(5);
         return WithSecret(m);
       },
       "62100a031a0158100e72050a036e657778059a02221a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       "62090a031a0158100e7805", "157aba8d63c742d397b1b19b822dac80"},
      {"view_once",
       [] {
         E2E m;
         // Empty content is still digested. ID, JIDs and secret are those of document_nothing, so
         // the token is the same as well.
         m.mutable_viewoncemessage()->mutable_message()->set_conversation("once");
         return WithSecret(m);
       },
       "9a02221a200102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20aa02080a060a046f6e6365", "",
       "31bcddc09aa10ab89d7ca047216e6083"},
  };
  for (const auto& c : cases) {
    const E2E msg = c.build();
    const std::string encoding = msg.SerializeAsString();
    // Asserted before the selection is compared: if the serialised bytes differ, the expected
    // content and token no longer apply.
    ASSERT_EQ(kit::HexEncode(encoding), c.encoding) << c.name;
    EXPECT_EQ(kit::HexEncode(getReportingToken(encoding)), c.content) << c.name;
    binary::Node node =
        getMessageReportingToken(encoding, msg, "3EB0DD", J("100:5@s.whatsapp.net"), J("200@s.whatsapp.net"));
    ASSERT_EQ(node.Tag.view(), "reporting") << c.name;
    // Must hold before child 0 is taken below.
    ASSERT_EQ(node.GetChildren().size(), 1u);
    const binary::Node& token = node.GetChildren()[0];
    EXPECT_EQ(token.Tag.view(), "reporting_token");
    EXPECT_EQ(token.AttrGetter().String("v"), "2");
    // Guards the dereference in the next check.
    ASSERT_NE(token.Content.ByteContent(), nullptr);
    EXPECT_EQ(kit::HexEncode(token.Content.ByteContent()->data.view()), c.token) << c.name;
  }
}

// Hand-made encodings that the client's encoder never writes.
std::string Varint(uint64_t v) {
  // Written out here instead of calling AppendVarint, so an error in that function cannot cancel
  // itself out in the expected bytes.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// A length-delimited field, wire type 2: LD(1, "c") gives 0a 01 63.
std::string LD(int num, const std::string& payload) {
  return Varint(static_cast<uint64_t>(num) << 3 | 2) + Varint(payload.size()) + payload;
}
// Wire type 0 adds nothing to the shifted number: VI(4, 300) gives 20 ac 02.
std::string VI(int num, uint64_t v) { return Varint(static_cast<uint64_t>(num) << 3) + Varint(v); }

TEST(ReportingToken, RawEncodingTable) {
  // The embedded tree has no top-level field 2, so the fixed-width and repeated-field cases need a
  // tree of their own: 1 and 2 kept whole, 3 reduced to its field 4.
  const std::vector<reportingField> custom = {{1, false, {}}, {2, false, {}}, {3, false, {{4, false, {}}}}};
  // The parser only steps over fixed-width values, so any filler of 8 or 4 bytes will do.
  const std::string fixed64 = Varint(1 << 3 | 1) + std::string(8, 'x');
  const std::string fixed32 = Varint(2 << 3 | 5) + std::string(4, 'y');
  // In "truncated length" the tag 32 promises 16 bytes and one follows. In "overlong varint" the
  // tenth ff arrives when a single bit is left. In "nested re-encoded" field 9 is dropped, which
  // shrinks the payload from 5 bytes to 3.
  struct Case {
    std::string name;
    std::string in;
    const std::vector<reportingField>* fields;  // null: the tree
    std::string want;
  } cases[] = {
      {"out of order is sorted", LD(6, LD(1, "t")) + LD(1, "c"), nullptr, LD(1, "c") + LD(6, LD(1, "t"))},
      {"unknown fields skipped",
       VI(200, 7) + Varint(201 << 3 | 1) + std::string(8, 'a') + Varint(202 << 3 | 5) + std::string(4, 'b') +
           LD(203, "zz") + LD(1, "c"),
       nullptr, LD(1, "c")},
      {"group wire type empties the level", LD(1, "c") + Varint(5 << 3 | 3), nullptr, ""},
      {"unknown group also", Varint(300 << 3 | 4) + LD(1, "c"), nullptr, ""},
      {"nested group drops the field", LD(6, LD(1, "t") + Varint(2 << 3 | 3)) + LD(1, "c"), nullptr, LD(1, "c")},
      {"truncated tag keeps what was read", LD(1, "c") + "\x80", nullptr, LD(1, "c")},
      {"truncated length keeps what was read", LD(1, "c") + "\x32\x10\x0a", nullptr, LD(1, "c")},
      {"overlong varint stops", LD(1, "c") + std::string(10, '\xff') + "\x01", nullptr, LD(1, "c")},
      {"empty", "", nullptr, ""},
      {"fixed widths kept", fixed32 + fixed64, &custom, fixed64 + fixed32},
      {"truncated fixed64 stops", Varint(1 << 3 | 1) + "abc", &custom, ""},
      {"repeated fields keep their order", LD(2, "b") + LD(1, "x") + LD(2, "a"), &custom,
       LD(1, "x") + LD(2, "b") + LD(2, "a")},
      {"nested re-encoded", LD(3, VI(9, 1) + VI(4, 300)), &custom, LD(3, VI(4, 300))},
      {"first entry counts", LD(1, "c"), nullptr, LD(1, "c")},
  };
  for (const auto& c : cases) {
    // A null `fields` goes through getReportingToken, so those cases cover the embedded tree too.
    const std::string got = c.fields ? extractReportingTokenContent(c.in, *c.fields) : getReportingToken(c.in);
    EXPECT_EQ(kit::HexEncode(got), kit::HexEncode(c.want)) << c.name;
  }
}

TEST(ReportingToken, WhichMessagesGetOne) {
  E2E text;
  text.set_conversation("x");
  E2E reaction;
  reaction.mutable_reactionmessage()->set_text("+");
  E2E enc_reaction;
  // Calling mutable_ is enough to make the field present; the has_ tests do not need any content
  // in it.
  enc_reaction.mutable_encreactionmessage();
  E2E event_response;
  event_response.mutable_enceventresponsemessage();
  E2E poll_update;
  poll_update.mutable_pollupdatemessage();
  struct Case {
    const char* name;
    const E2E* msg;
    // The second text row differs from the first only in `enabled`, so it isolates the option.
    bool enabled, want;
  } cases[] = {
      {"text", &text, true, true},
      {"text, option unset", &text, false, false},
      {"reaction", &reaction, true, false},
      {"encrypted reaction", &enc_reaction, true, false},
      {"event response", &event_response, true, false},
      {"poll update", &poll_update, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldIncludeReportingToken(c.enabled, *c.msg), c.want) << c.name;
}

TEST(ReportingToken, KeyedBySecretIDAndBothJIDs) {
  E2E msg = WithSecret([] {
    E2E m;
    m.set_conversation("hello");
    return m;
  }());
  // Every token below is computed over this one encoding, so any difference between them comes
  // from the key.
  const std::string enc = msg.SerializeAsString();
  auto token = [&](const E2E& m, const std::string& id, const char* sender, const char* remote) {
    binary::Node n = getMessageReportingToken(enc, m, id, J(sender), J(remote));
    return std::string(n.GetChildren()[0].Content.ByteContent()->data.view());
  };
  const std::string base = token(msg, "3EB0DD", "100@s.whatsapp.net", "200@s.whatsapp.net");
  EXPECT_EQ(base.size(), kReportingTokenSize);
  // Device numbers on either side leave the token unchanged; the key depends on the users, not on
  // their devices.
  EXPECT_EQ(token(msg, "3EB0DD", "100:9@s.whatsapp.net", "200:3@s.whatsapp.net"), base);
  // From here on each check changes one input and leaves the others as in `base`: the ID, the
  // sender, the remote user and last the secret.
  EXPECT_NE(token(msg, "3EB0DE", "100@s.whatsapp.net", "200@s.whatsapp.net"), base);
  EXPECT_NE(token(msg, "3EB0DD", "101@s.whatsapp.net", "200@s.whatsapp.net"), base);
  EXPECT_NE(token(msg, "3EB0DD", "100@s.whatsapp.net", "201@s.whatsapp.net"), base);
  E2E other = msg;
  // Only the message handed over for its secret changes; `enc` still holds the encoding with the
  // first one.
  other.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 'z'));
  EXPECT_NE(token(other, "3EB0DD", "100@s.whatsapp.net", "200@s.whatsapp.net"), base);
}

}  // namespace
}  // namespace chatlane::send
