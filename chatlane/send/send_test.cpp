/*
 * Checks the ID generators, the message builders and the node attributes and children against
 * exact expected values. Most tests call the free functions directly; the ID and builder tests
 * also go through a client from the fixture, whose clock supplies the expected times. Random input
 * is replayed from fixed bytes where a result must be exact. The larger tests walk a table of
 * cases and print the case name on failure. Attributes are compared as one joined string, so an
 * unexpected extra attribute fails a case just as a missing one does.
 */
#include "chatlane/send/send.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "chatlane/client/client.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/jid.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using types::JID;
using WAWebProtobufsE2E::Message;

using testsupport::J;

// Covers the shape of the ID first, then rebuilds the hash input by hand to pin down its exact
// bytes.
TEST(MessageID, FormatAndInputs) {
  const std::regex format("3EB0[0-9A-F]{18}");
  auto rnd = kit::SecureRandom();
  kit::Time now = kit::Time::Unix(1700000000);
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = send::GenerateMessageID(now, J("5511987654321:7@s.whatsapp.net"), *rnd);
    EXPECT_TRUE(std::regex_match(id, format)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);  // same second, different random bytes

  // The exact input: seconds big-endian, user "@" legacy server, 16 random bytes.
  kit::ReplayRandom fixed(std::string(16, '\x42'));
  // The length 8 is passed because the bytes contain zeros, at which a plain C string would end.
  // They spell 0x6553F100, which is 1700000000. The JID below has an agent and a device, and
  // neither may show up in this input.
  std::string input =
      std::string("\x00\x00\x00\x00\x65\x53\xf1\x00", 8) + "5511987654321@c.us" + std::string(16, '\x42');
  auto digest = kit::crypto::Sha256({input});
  EXPECT_EQ(send::GenerateMessageID(now, J("5511987654321.1:7@s.whatsapp.net"), fixed),
            "3EB0" + kit::HexEncodeUpper(kit::crypto::View(digest).substr(0, 9)));
  // Without an own JID only the time and the random bytes.
  kit::ReplayRandom fixed2(std::string(16, '\x42'));
  // The expected input has no "@" or server either: an empty own JID drops the whole account part
  // and not just the user.
  std::string bare = std::string("\x00\x00\x00\x00\x65\x53\xf1\x00", 8) + std::string(16, '\x42');
  auto d2 = kit::crypto::Sha256({bare});
  EXPECT_EQ(send::GenerateMessageID(now, JID{}, fixed2),
            "3EB0" + kit::HexEncodeUpper(kit::crypto::View(d2).substr(0, 9)));

  // Four 0xFF bytes make the random number all ones whatever the byte order, so after masking
  // exactly the low 22 bits must be set.
  kit::ReplayRandom ones(std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(send::GenerateFacebookMessageID(kit::Time::UnixMilli(1700000000123), ones),
            (int64_t{1700000000123} << 22) | ((1 << 22) - 1));
}

// The same client call must change its form once a Messenger configuration is set, without a new
// client.
TEST(MessageID, ClientForms) {
  testsupport::ClientFixture f;
  std::string id = f.cli->GenerateMessageID();
  EXPECT_TRUE(std::regex_match(id, std::regex("3EB0[0-9A-F]{18}"))) << id;
  f.cli->MessengerConfig = std::make_shared<MessengerConfig>();
  std::string fb = f.cli->GenerateMessageID();
  EXPECT_TRUE(std::regex_match(fb, std::regex("[0-9]+"))) << fb;
  // Shifting out the 22 random bits leaves the milliseconds. The comparison needs the fixture's
  // clock to give the same instant here as when the ID was made.
  EXPECT_EQ(std::stoll(fb) >> 22, f.clock->Now().UnixMilli());
}

// Runs one account, known by phone number and by LID, against senders in each kind of chat.
TEST(MessageBuilders, Keys) {
  const JID own = J("5511987654321:7@s.whatsapp.net");
  const JID own_lid = J("184628364829374:7@lid");
  struct Case {
    std::string name;
    JID chat, sender;
    bool fromMe;
    // Empty means the participant field must be absent, not present with an empty value.
    std::string participant;
  };
  // The own senders carry devices 0 and 3 while the account is device 7, which proves that devices
  // are ignored. The group member has an agent and a device that must vanish from the participant.
  // The newsletter case shows that a participant is named outside one-to-one chats even when the
  // chat is not a group.
  const std::vector<Case> cases = {
      {"own phone", J("1234@s.whatsapp.net"), J("5511987654321:0@s.whatsapp.net"), true, ""},
      {"own LID", J("120363000000000001@g.us"), J("184628364829374:3@lid"), true, ""},
      {"empty sender", J("120363000000000001@g.us"), JID{}, true, ""},
      {"group member", J("120363000000000001@g.us"), J("4455.1:12@s.whatsapp.net"), false, "4455@s.whatsapp.net"},
      {"one-to-one", J("4455@s.whatsapp.net"), J("4455:2@s.whatsapp.net"), false, ""},
      {"one-to-one lid", J("999@lid"), J("999@lid"), false, ""},
      {"messenger", J("77@msgr"), J("77@msgr"), false, ""},
      {"newsletter", J("1@newsletter"), J("88@s.whatsapp.net"), false, "88@s.whatsapp.net"},
  };
  for (const Case& tc : cases) {
    auto key = send::BuildMessageKey(tc.chat, tc.sender, "ABC", own, own_lid);
    EXPECT_EQ(key.remotejid(), tc.chat.String()) << tc.name;
    EXPECT_EQ(key.id(), "ABC") << tc.name;
    EXPECT_EQ(key.fromme(), tc.fromMe) << tc.name;
    // An unset string field also reads as empty, so presence has to be checked apart from the
    // value.
    EXPECT_EQ(key.has_participant(), !tc.participant.empty()) << tc.name;
    EXPECT_EQ(key.participant(), tc.participant) << tc.name;
  }
}

// Goes through the client, which takes chat, sender and ID and has to turn them into the key.
TEST(MessageBuilders, ReactionAndResendRequest) {
  testsupport::ClientFixture f;
  Message r = f.cli->BuildReaction(J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), "ID1", "");
  ASSERT_TRUE(r.has_reactionmessage());
  // Presence matters here: a withdrawal is a text that is set and empty, not a missing one.
  EXPECT_TRUE(r.reactionmessage().has_text());
  EXPECT_EQ(r.reactionmessage().text(), "");
  EXPECT_EQ(r.reactionmessage().sendertimestampms(), f.clock->Now().UnixMilli());
  EXPECT_EQ(r.reactionmessage().key().id(), "ID1");
  EXPECT_FALSE(r.reactionmessage().key().fromme());

  Message u = f.cli->BuildUnavailableMessageRequest(J("1@s.whatsapp.net"), JID{}, "ID2");
  ASSERT_TRUE(u.has_protocolmessage());
  // The numbers 16 and 4 are the enum values for the peer data request and the placeholder resend.
  // Written as numbers, they check the values that go on the wire and not just the names.
  EXPECT_EQ(u.protocolmessage().type(), 16);
  const auto& req = u.protocolmessage().peerdataoperationrequestmessage();
  EXPECT_EQ(req.peerdataoperationrequesttype(), 4);
  ASSERT_EQ(req.placeholdermessageresendrequest_size(), 1);
  EXPECT_EQ(req.placeholdermessageresendrequest(0).messagekey().id(), "ID2");
  // The empty sender stands for the account itself, so the key must be marked as its own.
  EXPECT_TRUE(req.placeholdermessageresendrequest(0).messagekey().fromme());
}

// Plain conversation text is a field that no classifier looks at, so it gives type "text" and
// otherwise empty results.
Message Text(const std::string& s) {
  Message m;
  m.set_conversation(s);
  return m;
}

// Every message is put through all four classifiers, so a case also checks what the other three
// must not report.
TEST(MessageAttributes, Classifiers) {
  struct Case {
    std::string name;
    Message msg;
    std::string type, media, button, edit;
  };
  std::vector<Case> cases;
  cases.push_back({"text", Text("hi"), "text", "", "", ""});
  {
    Message m;
    // Two wrappers deep, so opening only the outer one would give "text".
    m.mutable_ephemeralmessage()
        ->mutable_message()
        ->mutable_viewoncemessage()
        ->mutable_message()
        ->mutable_imagemessage();
    cases.push_back({"view-once image inside ephemeral", m, "media", "image", "", ""});
  }
  {
    Message m;
    // The reaction text is not empty, which keeps the edit attribute empty; the next case differs
    // in just that.
    m.mutable_reactionmessage()->set_text("x");
    m.mutable_imagemessage();
    cases.push_back({"reaction and image", m, "reaction", "image", "", ""});
  }
  {
    Message m;
    m.mutable_reactionmessage()->set_text("");
    cases.push_back({"withdrawn reaction", m, "reaction", "", "", "7"});
  }
  {
    Message m;
    // Together with the next case this shows that the title, and not extended text as such, makes
    // a link.
    m.mutable_extendedtextmessage()->set_title("t");
    cases.push_back({"link", m, "media", "url", "", ""});
  }
  {
    Message m;
    m.mutable_extendedtextmessage()->set_text("t");
    cases.push_back({"extended text", m, "text", "", "", ""});
  }
  {
    Message m;
    m.mutable_audiomessage()->set_ptt(true);
    cases.push_back({"voice note", m, "media", "ptt", "", ""});
  }
  {
    Message m;
    m.mutable_videomessage()->set_gifplayback(true);
    cases.push_back({"gif", m, "media", "gif", "", ""});
  }
  {
    Message m;
    m.mutable_pollupdatemessage();
    cases.push_back({"poll vote", m, "poll", "", "", ""});
  }
  {
    Message m;
    m.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
    cases.push_back({"list", m, "media", "list", "list", ""});
  }
  {
    Message m;
    m.mutable_buttonsmessage();
    cases.push_back({"buttons", m, "text", "", "buttons", ""});
  }
  {
    Message m;
    // An interactive message is matched by no classifier, unlike the response to one below.
    m.mutable_interactivemessage();
    cases.push_back({"interactive", m, "text", "", "", ""});
  }
  {
    Message m;
    m.mutable_interactiveresponsemessage();
    cases.push_back({"interactive response", m, "media", "native_flow_response", "interactive_response", ""});
  }
  {
    Message m;
    // No type is set, so the protocol message reads as the enum's default, which is REVOKE; the
    // key alone then decides between "8" and "7".
    m.mutable_protocolmessage()->mutable_key()->set_fromme(false);
    cases.push_back({"revoke of another's message", m, "text", "", "", "8"});
  }
  {
    Message m;
    m.mutable_protocolmessage()->mutable_key()->set_fromme(true);
    cases.push_back({"revoke of one's own", m, "text", "", "", "7"});
  }
  {
    Message m;
    auto* pm = m.mutable_protocolmessage();
    // Calling the mutable accessor is enough to make the key present, and the edit attribute
    // depends on that presence.
    pm->mutable_key();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    *pm->mutable_editedmessage() = Text("new");
    cases.push_back({"edit", m, "text", "", "", "1"});
  }
  {
    Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->mutable_key();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::EPHEMERAL_SETTING);
    cases.push_back({"other protocol message", m, "text", "", "", ""});
  }
  {
    Message m;
    // Without a key the protocol branch is skipped altogether, so even an explicit revoke has no
    // edit attribute.
    m.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
    cases.push_back({"revoke without key", m, "text", "", "", ""});
  }
  {
    Message m;
    // The same edit as above, one wrapper deeper; the result must not change.
    auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
    pm->mutable_key();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    *pm->mutable_editedmessage() = Text("new");
    cases.push_back({"edit in an edited-message wrapper", m, "text", "", "", "1"});
  }
  {
    Message m;
    auto* k = m.mutable_keepinchatmessage();
    k->mutable_key()->set_fromme(true);
    k->set_keeptype(WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL);
    cases.push_back({"undo keep", m, "text", "", "", "7"});
  }
  {
    Message m;
    m.mutable_pininchatmessage();
    cases.push_back({"pin", m, "text", "", "", "2"});
  }
  {
    Message m;
    // The wrapper is present but holds no message, which must count as a message without content.
    m.mutable_viewoncemessage();
    cases.push_back({"empty wrapper", m, "text", "", "", ""});
  }
  for (const Case& tc : cases) {
    EXPECT_EQ(send::getTypeFromMessage(tc.msg), tc.type) << tc.name;
    EXPECT_EQ(send::getMediaTypeFromMessage(tc.msg), tc.media) << tc.name;
    EXPECT_EQ(send::getButtonTypeFromMessage(tc.msg), tc.button) << tc.name;
    EXPECT_EQ(send::getEditAttribute(tc.msg), tc.edit) << tc.name;
  }
}

// Flattens the attributes to "key=value;" pairs in the map's own order. The expected strings list
// the keys alphabetically, so the tests depend on the map iterating that way.
std::string Attrs(const binary::AttrMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += std::string(k.view()) + "=" + v.String() + ";";
  return out;
}

TEST(MessageAttributes, NodeAttributes) {
  const JID group = J("120363000000000001@g.us");
  const JID user = J("4455@lid");
  struct Case {
    std::string name;
    Message msg;
    JID to;
    bool own_copy;
    std::string mode;
    JID pn;
    std::string msgAttrs, encAttrs;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"group text", Text("hi"), group, false, "", JID{}, "id=ID;to=" + group.String() + ";type=text;", ""});
  {
    Message m;
    m.mutable_imagemessage();
    // The only case that fills both the addressing mode and the peer's phone number, and the only
    // one with a "mediatype".
    cases.push_back({"direct image", m, user, true, "lid", J("4455@s.whatsapp.net"),
                     "addressing_mode=lid;id=ID;peer_recipient_pn=4455@s.whatsapp.net;to=4455@lid;type=media;",
                     "mediatype=image;"});
    // The same image without a copy for own devices: the type stays "media" but the `enc`
    // attributes are empty.
    cases.push_back({"group image", m, group, false, "", JID{}, "id=ID;to=" + group.String() + ";type=media;", ""});
  }
  {
    Message m;
    m.mutable_reactionmessage()->set_text("");
    cases.push_back({"withdrawn reaction", m, user, true, "", JID{}, "edit=7;id=ID;to=4455@lid;type=reaction;",
                     "decrypt-fail=hide;"});
  }
  {
    // A vote hides decryption failures without having an edit attribute, so the mark cannot come
    // from the edit branch.
    Message m;
    m.mutable_pollupdatemessage();
    cases.push_back(
        {"poll vote", m, group, false, "", JID{}, "id=ID;to=" + group.String() + ";type=poll;", "decrypt-fail=hide;"});
  }
  for (const Case& tc : cases) {
    auto a = send::BuildMessageAttrs("ID", tc.msg, tc.to, tc.own_copy, tc.mode, tc.pn);
    EXPECT_EQ(Attrs(a.msgAttrs), tc.msgAttrs) << tc.name;
    EXPECT_EQ(Attrs(a.encAttrs), tc.encAttrs) << tc.name;
  }
}

// Supplies every optional child at once to pin their order, then checks the two kinds of child
// derived from the message itself.
TEST(MessageAttributes, ContentOrder) {
  Message vote;
  vote.mutable_pollupdatemessage();
  // These attributes carry type "poll", which is what makes getMessageContent add the poll's
  // `meta` node.
  auto a = send::BuildMessageAttrs("ID", vote, J("1@g.us"), false, "", JID{});
  Node identity{"device-identity", {}, binary::Bytes{std::string("x")}};
  Node bot{"bot", {}, {}};
  Node meta{"meta", {{"x", "1"}}, {}};
  std::vector<Node> extra = {Node{"extra1", {}, {}}, Node{"extra2", {}, {}}};
  Nodes got =
      send::getMessageContent(Node{"participants", {}, Nodes{}}, a.msgAttrs, vote, &identity, &bot, &meta, &extra);
  std::string tags;
  // Joining the nodes to one string checks order, attributes and content together. The poll's own
  // `meta` has to come before the caller's `meta`.
  for (const auto& n : got) tags += n.String();
  EXPECT_EQ(tags,
            "<participants/><device-identity>x</device-identity><meta polltype=\"vote\"/><bot/><meta x=\"1\"/>"
            "<extra1/><extra2/>");

  Message list;
  list.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
  auto la = send::BuildMessageAttrs("ID", list, J("1@g.us"), false, "", JID{});
  Nodes lc =
      send::getMessageContent(Node{"participants", {}, Nodes{}}, la.msgAttrs, list, nullptr, nullptr, nullptr, nullptr);
  // With all pointers null only the base node and the derived `biz` node remain.
  ASSERT_EQ(lc.size(), 2u);
  EXPECT_EQ(lc[1].String(), "<biz><list type=\"single_select\" v=\"2\"/></biz>");

  Message creation;
  creation.mutable_pollcreationmessage();
  auto ca = send::BuildMessageAttrs("ID", creation, J("1@g.us"), false, "", JID{});
  Nodes cc = send::getMessageContent(Node{"participants", {}, Nodes{}}, ca.msgAttrs, creation, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_EQ(cc.size(), 2u);
  EXPECT_EQ(cc[1].String(), "<meta polltype=\"creation\"/>");
}

// Three messages to the own account: ordinary text without priority, a key request and an
// on-demand history request.
TEST(MessageAttributes, PeerMessages) {
  const JID own = J("5511987654321@s.whatsapp.net");
  Message key_request;
  key_request.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  Message history;
  // The history request needs both levels: the outer type marks a peer data operation, and the
  // inner type set below selects the higher priority.
  history.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  history.mutable_protocolmessage()->mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(
      WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND);
  EXPECT_EQ(Attrs(send::PeerMessageAttrs("ID", Text("x"), own)),
            "category=peer;id=ID;to=5511987654321@s.whatsapp.net;type=text;");
  EXPECT_EQ(Attrs(send::PeerMessageAttrs("ID", key_request, own)),
            "category=peer;id=ID;push_priority=high;to=5511987654321@s.whatsapp.net;type=text;");
  EXPECT_EQ(
      Attrs(send::PeerMessageAttrs("ID", history, own)),
      "category=peer;id=ID;privacy_sensitive=1;push_priority=high_force;to=5511987654321@s.whatsapp.net;type=text;");
}

}  // namespace
}  // namespace chatlane
