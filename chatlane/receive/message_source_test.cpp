/*
 * Checks how a stanza's attributes and children become a message source. The table test builds a
 * node per row, parses it with the own IDs of the fixture's client, flattens the result into one
 * string and compares that string and the error text with the row. The second test changes the
 * stored device step by step, first without a LID and then without a JID, and parses the same
 * receipt after each change. Its steps build on each other, so their order matters.
 */
#include "chatlane/receive/message_source.h"

#include <gtest/gtest.h>

#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using receive::IsOwnUser;
using testsupport::QueryTest;
using types::JID;

using testsupport::J;

// A source in text form: every field, empty ones included, so a table row
// states the whole outcome.
std::string Describe(const types::MessageSource& s) {
  // The wanted strings in the table repeat this layout exactly, spaces and field order included,
  // so a change here means changing every row. An empty JID prints as nothing, which gives
  // "sender= " in the rows without a sender.
  std::string out = "chat=" + s.Chat.String() + " sender=" + s.Sender.String() + " fromMe=" + (s.IsFromMe ? "1" : "0") +
                    " group=" + (s.IsGroup ? "1" : "0") + " mode=" + s.AddressingMode.str() +
                    " senderAlt=" + s.SenderAlt.String() + " recipientAlt=" + s.RecipientAlt.String() +
                    " owner=" + s.BroadcastListOwner.String() + " recipients=[";
  // Pairs follow one another without a separator, LID first and phone number second. A pair with
  // neither prints as "{ }".
  for (const auto& r : s.BroadcastRecipients) out += "{" + r.LID.String() + " " + r.PN.String() + "}";
  return out + "]";
}

// The own account of QueryTest: 5511987654321:7@s.whatsapp.net and
// 184628364829374:7@lid.
TEST_F(QueryTest, MessageSourceTable) {
  // The source for the client's device, with its own IDs as the receive
  // path reads them.
  auto parse = [this](const Node& node, bool require_participant, kit::Error* err) {
    // The peer is built inside the call, so the IDs are fetched for each parse and not captured
    // once.
    testsupport::ClientTestPeer peer(cli());
    return receive::parseMessageSource(node, peer.core().OwnID(), peer.core().OwnLID(), require_participant, err);
  };
  // Shared by the group rows; its server is what sends them into the group branch.
  const JID group = J("120363000000000001@g.us");
  struct Case {
    std::string name;
    // Values can be JIDs or plain text. Text where a JID is expected is how the malformed rows
    // provoke their errors.
    binary::AttrMap attrs;
    // Filled in the broadcast rows with a participants list and in the bot rows with a meta
    // element; elsewhere it is empty.
    Nodes children;
    // Matters for group and broadcast stanzas alone, the one place the parser consults it. The
    // receipt row passes false and differs from the row before it in nothing but the missing
    // error.
    bool require_participant;
    std::string want;  // Describe() of the source
    // Compared in full, including the brackets the reader puts around its failures.
    std::string err;   // the error text, empty for none
  };
  const std::vector<Case> cases = {
      {"group message without participant",
       {{"from", group}},
       {},
       true,
       "chat=120363000000000001@g.us sender= fromMe=0 group=1 mode= senderAlt= recipientAlt= owner= recipients=[]",
       "[didn't find required JID attribute 'participant']"},
      {"group receipt without participant",
       {{"from", group}},
       {},
       false,
       "chat=120363000000000001@g.us sender= fromMe=0 group=1 mode= senderAlt= recipientAlt= owner= recipients=[]",
       ""},
      {"own group message from another own device",
       {{"from", group}, {"participant", J("5511987654321:3@s.whatsapp.net")}},
       {},
       true,
       "chat=120363000000000001@g.us sender=5511987654321:3@s.whatsapp.net fromMe=1 group=1 mode= senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"own group message under the own LID",
       {{"from", group}, {"participant", J("184628364829374:2@lid")}, {"addressing_mode", "lid"}},
       {},
       true,
       "chat=120363000000000001@g.us sender=184628364829374:2@lid fromMe=1 group=1 mode=lid senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"lid addressing ignores participant_lid",
       {{"from", group},
        {"participant", J("5511999999999:4@s.whatsapp.net")},
        {"participant_lid", J("999@lid")},
        {"addressing_mode", "lid"}},
       {},
       true,
       "chat=120363000000000001@g.us sender=5511999999999:4@s.whatsapp.net fromMe=0 group=1 mode=lid senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"participant_lid takes the sender's device",
       {{"from", group}, {"participant", J("5511999999999:4@s.whatsapp.net")}, {"participant_lid", J("999@lid")}},
       {},
       true,
       "chat=120363000000000001@g.us sender=5511999999999:4@s.whatsapp.net fromMe=0 group=1 mode= "
       "senderAlt=999:4@lid recipientAlt= owner= recipients=[]",
       ""},
      {"participant_pn wins over participant_lid",
       {{"from", group},
        {"participant", J("999:4@lid")},
        {"participant_pn", J("5511999999999@s.whatsapp.net")},
        {"participant_lid", J("888@lid")}},
       {},
       true,
       "chat=120363000000000001@g.us sender=999:4@lid fromMe=0 group=1 mode= "
       "senderAlt=5511999999999:4@s.whatsapp.net recipientAlt= owner= recipients=[]",
       ""},
      {"malformed participant_pn",
       {{"from", group}, {"participant", J("999:4@lid")}, {"participant_pn", "not a jid"}},
       {},
       true,
       "chat=120363000000000001@g.us sender=999:4@lid fromMe=0 group=1 mode= senderAlt= recipientAlt= owner= "
       "recipients=[]",
       "[expected attribute 'participant_pn' to be JID, but was string]"},
      {"own broadcast with recipients",
       {{"from", J("1700000000@broadcast")},
        {"participant", J("5511987654321@s.whatsapp.net")},
        {"recipient", J("5511987654321@s.whatsapp.net")}},
       Nodes{Node{
           "participants",
           {},
           Nodes{Node{"to", {{"jid", J("999@lid")}, {"peer_recipient_pn", J("5511999999999@s.whatsapp.net")}}, {}},
                 Node{"to", {{"jid", J("5511888888888@s.whatsapp.net")}, {"peer_recipient_lid", J("888@lid")}}, {}},
                 Node{"to", {}, {}}, Node{"other", {{"jid", J("777@lid")}}, {}}}}},
       true,
       "chat=1700000000@broadcast sender=5511987654321@s.whatsapp.net fromMe=1 group=1 mode= senderAlt= "
       "recipientAlt= owner=5511987654321@s.whatsapp.net recipients=[{999@lid 5511999999999@s.whatsapp.net}"
       "{888@lid 5511888888888@s.whatsapp.net}{ }]",
       ""},
      {"someone else's broadcast lists no recipients",
       {{"from", J("1700000000@broadcast")}, {"participant", J("5511999999999@s.whatsapp.net")}},
       Nodes{Node{"participants", {}, Nodes{Node{"to", {{"jid", J("999@lid")}}, {}}}}},
       true,
       "chat=1700000000@broadcast sender=5511999999999@s.whatsapp.net fromMe=0 group=1 mode= senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"newsletter",
       {{"from", J("120363111111111111@newsletter")}},
       {},
       true,
       "chat=120363111111111111@newsletter sender=120363111111111111@newsletter fromMe=0 group=0 mode= senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"own one-to-one without recipient",
       {{"from", J("5511987654321:3@s.whatsapp.net")}},
       {},
       true,
       "chat=5511987654321@s.whatsapp.net sender=5511987654321:3@s.whatsapp.net fromMe=1 group=0 mode= senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"own one-to-one from a hosted device to a LID",
       {{"from", J("5511987654321:99@hosted")},
        {"recipient", J("999@lid")},
        {"peer_recipient_pn", J("5511999999999@s.whatsapp.net")},
        {"peer_recipient_lid", J("888@lid")}},
       {},
       true,
       "chat=999@lid sender=5511987654321:99@s.whatsapp.net fromMe=1 group=0 mode= senderAlt= "
       "recipientAlt=5511999999999@s.whatsapp.net owner= recipients=[]",
       ""},
      {"own one-to-one to a phone number",
       {{"from", J("184628364829374:3@lid")},
        {"recipient", J("5511999999999@s.whatsapp.net")},
        {"peer_recipient_lid", J("888@lid")}},
       {},
       true,
       "chat=5511999999999@s.whatsapp.net sender=184628364829374:3@lid fromMe=1 group=0 mode= senderAlt= "
       "recipientAlt=888@lid owner= recipients=[]",
       ""},
      {"one-to-one from hosted.lid",
       {{"from", J("999:5@hosted.lid")}, {"sender_pn", J("5511999999999@s.whatsapp.net")}},
       {},
       true,
       "chat=999@lid sender=999:5@lid fromMe=0 group=0 mode= senderAlt=5511999999999:5@s.whatsapp.net "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"one-to-one from a phone number",
       {{"from", J("5511999999999:2@s.whatsapp.net")}, {"sender_lid", J("999@lid")}},
       {},
       true,
       "chat=5511999999999@s.whatsapp.net sender=5511999999999:2@s.whatsapp.net fromMe=0 group=0 mode= "
       "senderAlt=999:2@lid recipientAlt= owner= recipients=[]",
       ""},
      {"bot with a meta target chat",
       {{"from", J("867051314767696@bot")}, {"addressing_mode", J("1@lid")}},
       Nodes{Node{"meta", {{"target_chat_jid", J("5511999999999:3@s.whatsapp.net")}}, {}}},
       true,
       "chat=5511999999999@s.whatsapp.net sender=867051314767696@bot fromMe=0 group=0 mode= senderAlt= "
       "recipientAlt= owner= recipients=[]",
       ""},
      {"bot with a malformed meta",
       {{"from", J("867051314767696@bot")}},
       Nodes{Node{"meta", {{"target_chat_jid", "x"}}, {}}},
       true,
       "chat=867051314767696@bot sender=867051314767696@bot fromMe=0 group=0 mode= senderAlt= recipientAlt= "
       "owner= recipients=[]",
       "[expected attribute 'target_chat_jid' to be JID, but was string]"},
      {"no from",
       {{"participant", J("5511999999999@s.whatsapp.net")}},
       {},
       true,
       "chat= sender= fromMe=0 group=0 mode= senderAlt= recipientAlt= owner= recipients=[]",
       "[didn't find required JID attribute 'from']"},
  };
  for (const Case& tc : cases) {
    // Fresh for each row, so an error cannot carry over to the next one.
    kit::Error err;
    // The tag is "message" even for the receipt row; the parser never looks at the tag of the node
    // it is given.
    types::MessageSource got = parse(Node{"message", tc.attrs, tc.children}, tc.require_participant, &err);
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing row,
    // identified by its name.
    EXPECT_EQ(Describe(got), tc.want) << tc.name;
    // No error is mapped to empty text, so the same comparison covers the rows that succeed.
    EXPECT_EQ(err ? err.text() : "", tc.err) << tc.name;
  }
}

// Covers accounts whose identities are only partly known, which the table cannot show because its
// own IDs stay fixed.
TEST_F(QueryTest, MessageSourceOwnIdentities) {
  // The source for the client's device, with its own IDs as the receive
  // path reads them.
  auto parse = [this](const Node& node, bool require_participant, kit::Error* err) {
    // Reading the IDs on each call matters here, as the device is changed between the two parses.
    testsupport::ClientTestPeer peer(cli());
    return receive::parseMessageSource(node, peer.core().OwnID(), peer.core().OwnLID(), require_participant, err);
  };
  // A group stanza with no participant, so the sender stays empty and the outcome depends on how
  // the own identities treat it.
  const Node receipt{"receipt", {{"from", J("120363000000000001@g.us")}}, {}};
  // Before the LID is known, an empty sender is nobody's, not the own.
  {
    // The block releases the lock before parse asks for the IDs on this same thread; a
    // std::shared_mutex must not be locked again by a thread that already holds it.
    std::unique_lock<std::shared_mutex> lk(device_->mu);
    // The JID is left in place, so parsing still gets past the login check.
    device_->LID = JID();
  }
  kit::Error err;
  // False because this is a receipt: requiring the participant would add an error and fail the
  // next check.
  types::MessageSource got = parse(receipt, false, &err);
  EXPECT_FALSE(err);
  EXPECT_FALSE(got.IsFromMe);
  // The own LID is empty too, so a plain comparison of user texts would have matched empty with
  // empty.
  EXPECT_FALSE(IsOwnUser(JID(), J("5511987654321@s.whatsapp.net"), JID()));
  // Device 9 and the hosted server both differ from the own JID, yet the equal user is enough.
  EXPECT_TRUE(IsOwnUser(J("5511987654321:9@hosted"), J("5511987654321@s.whatsapp.net"), JID()));

  // Not logged in: ErrNoDeviceJID and an empty source.
  {
    std::unique_lock<std::shared_mutex> lk(device_->mu);
    // Now both identities are empty, which is the state before login.
    device_->ID = JID();
  }
  // Reuses `err` and `got` from the first parse; both are overwritten.
  got = parse(receipt, false, &err);
  EXPECT_EQ(err, ErrNoDeviceJID);
  EXPECT_EQ(err.text(), "the store doesn't contain a device JID");
  // The receipt does name a group in `from`, so an empty chat shows that the parser returned
  // before reading any attribute.
  EXPECT_TRUE(got.Chat.IsEmpty());
}

}  // namespace
}  // namespace chatlane
