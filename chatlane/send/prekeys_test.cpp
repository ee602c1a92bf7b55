/*
 * Checks the prekey queries, the upload with its race guard, and the node codecs. The QueryTest
 * cases start a client call, catch the node it sends with Answer, reply to it, and only then
 * collect the result, so each expected query needs exactly one Answer in the right order. The
 * PreKeyCodec cases need no client and work on nodes built by TestKey and BundleNode. The
 * malformed bundles are made by editing a good one by child position, so the order in which
 * BundleNode adds children matters to them.
 */
#include "chatlane/send/prekeys.h"

#include <gtest/gtest.h>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Bytes;
using binary::Node;
using binary::Nodes;
using testsupport::Deadline;
using testsupport::ErrorIQ;
using testsupport::QueryTest;
using testsupport::ResultIQ;
using types::JID;

using testsupport::J;

// Content of another kind gives a marker text instead of a null dereference, so a comparison fails
// with a readable message.
std::string ContentBytes(const Node& n) {
  const Bytes* b = n.Content.ByteContent();
  return b ? std::string(b->data.view()) : std::string("<not bytes>");
}

// Builds the expected ID bytes by hand, apart from the helper the codec uses: 0x010203 gives 01 02
// 03. It suits values below 1 << 24.
std::string BE24(uint32_t v) {
  return std::string{static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// The text form of a sent query with its generated ID left out.
std::string WithoutID(const Node& sent) {
  // The ID is generated for each query, so it has to go before the text can be compared with a
  // fixed string. If it isn't found, the text stays whole and the comparison shows it.
  std::string s = sent.String();
  std::string id = " id=\"" + testsupport::NodeID(sent) + "\"";
  auto at = s.find(id);
  if (at != std::string::npos) s.erase(at, id.size());
  return s;
}

Node CountReply(const Node& sent, int n) {
  return ResultIQ(sent, Nodes{Node{"count", {{"value", std::to_string(n)}}, {}}});
}

// The last four cases all have to be errors: an unreadable count must not pass for a real count of
// 0, which the second case accepts.
TEST_F(QueryTest, PreKeyCountQueryAndAnswers) {
  struct Case {
    std::string name;
    // Gets the query that was sent, because a reply is built from it.
    std::function<Node(const Node&)> reply;
    int want;
    std::string want_err;  // a part of the error text; empty: success
  };
  const std::vector<Case> cases = {
      {"a count", [](const Node& s) { return CountReply(s, 812); }, 812, ""},
      {"zero", [](const Node& s) { return CountReply(s, 0); }, 0, ""},
      {"no value",
       [](const Node& s) {
         return ResultIQ(s, Nodes{Node{"count", {}, {}}});
       },
       0, "value"},
      {"not a number",
       [](const Node& s) {
         return ResultIQ(s, Nodes{Node{"count", {{"value", "many"}}, {}}});
       },
       0, "value"},
      {"no count child", [](const Node& s) { return ResultIQ(s); }, 0, "value"},
      {"an error reply", [](const Node& s) { return ErrorIQ(s, 500, "internal-server-error"); }, 0,
       "failed to get prekey count on server: "},
  };
  for (const Case& tc : cases) {
    // Started on the side because the call waits for its reply, which the next line provides.
    auto fut = Start([&] { return testsupport::ClientTestPeer(cli()).getServerPreKeyCount(Deadline()); });
    Node sent = Answer(tc.reply);
    // The query is the same in each case; only the reply differs.
    EXPECT_EQ(WithoutID(sent), "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"encrypt\"><count/></iq>") << tc.name;
    auto got = fut.get();
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().text();
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(got.ok()) << tc.name;
      // Looks for a part of the text only, as the full message also carries wording from the
      // layers below.
      EXPECT_NE(got.error().text().find(tc.want_err), std::string::npos) << tc.name << ": " << got.error().text();
    }
  }
}

// Checks the layout of an upload and returns its key IDs.
std::vector<uint32_t> CheckUpload(const Node& sent, const store::Device& dev) {
  std::vector<uint32_t> ids;
  EXPECT_EQ(sent.Tag.view(), "iq");
  auto ag = sent.AttrGetter();
  EXPECT_EQ(ag.String("xmlns"), "encrypt");
  EXPECT_EQ(ag.String("type"), "set");
  EXPECT_EQ(ag.JID("to"), ServerJID);
  const Nodes& ch = sent.GetChildren();
  EXPECT_EQ(ch.size(), 5u);
  // The checks below index up to ch[4]. EXPECT_EQ doesn't stop the function, and ASSERT_EQ can't
  // be used in one that returns a value, hence the plain return.
  if (ch.size() != 5) return ids;
  std::vector<std::string> tags;
  for (const auto& c : ch) tags.emplace_back(c.Tag.view());
  EXPECT_EQ(tags, (std::vector<std::string>{"registration", "type", "identity", "list", "skey"}));
  uint32_t reg = dev.RegistrationID;
  // Worked out by shifts, not with the big-endian helper of the upload, so a fault in that helper
  // would show. A registration ID of 12345 would be 00 00 30 39.
  EXPECT_EQ(ContentBytes(ch[0]), (std::string{static_cast<char>(reg >> 24), static_cast<char>((reg >> 16) & 0xFF),
                                              static_cast<char>((reg >> 8) & 0xFF), static_cast<char>(reg & 0xFF)}));
  EXPECT_EQ(ContentBytes(ch[1]), std::string("\x05", 1));
  EXPECT_EQ(ContentBytes(ch[2]),
            std::string(reinterpret_cast<const char*>(dev.IdentityKey.Pub.data()), dev.IdentityKey.Pub.size()));
  for (const auto& k : ch[3].GetChildren()) {
    EXPECT_EQ(k.Tag.view(), "key");
    EXPECT_EQ(k.GetChildren().size(), 2u);
    // A key that doesn't decode is left out of `ids`, so the caller's comparison of the IDs fails
    // as well.
    auto pk = nodeToPreKey(k);
    EXPECT_TRUE(pk.ok());
    if (pk.ok()) ids.push_back(pk->KeyID);
  }
  EXPECT_EQ(ch[4], preKeyToNode(dev.SignedPreKey));
  // The comparison above would also hold for an unsigned key; three children prove that the
  // signature is there.
  EXPECT_EQ(ch[4].GetChildren().size(), 3u);
  return ids;
}

// The `n` consecutive IDs that begin at `from`: Range(5, 3) is 5, 6, 7.
std::vector<uint32_t> Range(uint32_t from, uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; i++) out.push_back(from + i);
  return out;
}

// Five uploads in a row on one client, each depending on the state the earlier ones left: the time
// of the last upload, the marked keys and the clock.
TEST_F(QueryTest, PreKeyUploadFirstThenRefillsWithTheRaceGuard) {
  auto ctx = Deadline();
  // First login of a fresh account: 812 keys, then the signed prekey.
  auto first = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, true); });
  // The first node caught has to be the upload itself. Nothing has completed before, so the guard
  // must not ask for the count; a count query here would fail CheckUpload.
  Node sent = Answer([](const Node& s) { return ResultIQ(s); });
  first.get();
  std::vector<uint32_t> ids = CheckUpload(sent, *device_);
  ASSERT_EQ(ids.size(), 812u);
  EXPECT_EQ(ids, Range(ids.front(), 812));
  EXPECT_EQ(f_->Count("Uploading 812 new prekeys to server"), 1u);
  EXPECT_TRUE(cli().PreKeysUploaded.IsSet());
  // Shows that marking by the last ID covered the whole batch of 812.
  EXPECT_EQ(*device_->PreKeys()->UploadedPreKeyCount(ctx), 812);

  // Within 10 minutes, with 50 keys on the server: only the count query.
  auto second = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  // 50 is the exact bound at which the guard cancels; 49 below is the first value that lets the
  // upload through.
  Node q = Answer([](const Node& s) { return CountReply(s, 50); });
  second.get();
  EXPECT_EQ(WithoutID(q), "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"encrypt\"><count/></iq>");
  EXPECT_EQ(f_->Count("Canceling prekey upload request due to likely race condition"), 1u);

  // With 49: 50 more, after the first ones.
  auto third = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  Answer([](const Node& s) { return CountReply(s, 49); });
  // The second Answer catches the upload that follows the count query in the same call.
  sent = Answer([](const Node& s) { return ResultIQ(s); });
  third.get();
  EXPECT_EQ(CheckUpload(sent, *device_), Range(ids.back() + 1, 50));

  // A failed count query counts as 0.
  auto fourth = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  Answer([](const Node& s) { return ErrorIQ(s, 500, "internal-server-error"); });
  sent = Answer([](const Node& s) { return ResultIQ(s); });
  fourth.get();
  // `ids` still holds the first batch. The third upload took the 50 IDs after it, so this one
  // starts at ids.back() + 51.
  EXPECT_EQ(CheckUpload(sent, *device_), Range(ids.back() + 51, 50));

  // Past the window: no count query first.
  f_->clock->Advance(11 * kit::kMinute);
  // 11 minutes are past the 10-minute window, so the single Answer below has to catch the upload
  // directly.
  auto fifth = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  sent = Answer([](const Node& s) { return ResultIQ(s); });
  fifth.get();
  EXPECT_EQ(CheckUpload(sent, *device_).size(), 50u);
  // 812 from the first upload and 50 from each of the third, fourth and fifth, 962 in all. The
  // cancelled second one adds nothing.
  EXPECT_EQ(*device_->PreKeys()->UploadedPreKeyCount(ctx), 812 + 150);
}

// Covers the failure path: a refused upload must leave no trace in the event, the marking or the
// guard time.
TEST_F(QueryTest, FailedPreKeyUploadOffersTheSameKeysAgain) {
  auto ctx = Deadline();
  auto first = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  Node sent = Answer([](const Node& s) { return ErrorIQ(s, 406, "not-acceptable"); });
  first.get();
  std::vector<uint32_t> ids = CheckUpload(sent, *device_);
  EXPECT_EQ(f_->Count("Failed to send request to upload prekeys: "), 1u);
  // Neither the event nor the stored count may change, as both come after the point where a failed
  // request returns.
  EXPECT_FALSE(cli().PreKeysUploaded.IsSet());
  EXPECT_EQ(*device_->PreKeys()->UploadedPreKeyCount(ctx), 0);

  // Nothing completed, so no guard: the same keys go out again.
  auto second = Start([&] { testsupport::ClientTestPeer(cli()).uploadPreKeys(ctx, false); });
  sent = Answer([](const Node& s) { return ResultIQ(s); });
  second.get();
  // Equal IDs show that the store handed out the unmarked keys again instead of making 50 new
  // ones. That only one Answer was needed shows that the guard time was not set.
  EXPECT_EQ(CheckUpload(sent, *device_), ids);
  EXPECT_EQ(*device_->PreKeys()->UploadedPreKeyCount(ctx), 50);
}

// Each byte differs from its neighbours (1 to 32 in the key, 0x80 to 0xBF in the signature), so a
// shifted or shortened copy would show. The signature isn't a real one, which is enough because
// the codecs check only its length.
keys::PreKey TestKey(uint32_t id, bool sign) {
  keys::PreKey k;
  k.KeyID = id;
  for (size_t i = 0; i < 32; i++) k.KeyPair.Pub[i] = static_cast<uint8_t>(i + 1);
  if (sign) {
    keys::Signature s{};
    for (size_t i = 0; i < 64; i++) s[i] = static_cast<uint8_t>(0x80 + i);
    k.Signature = s;
  }
  return k;
}

TEST(PreKeyCodec, NodesOfKeys) {
  // 0x01000005 needs four bytes, one more than the wire has. The node must carry 00 00 05, so the
  // key read back has ID 5 and not the original one.
  keys::PreKey plain = TestKey((1u << 24) + 5, false);
  Node n = preKeyToNode(plain);
  EXPECT_EQ(n.Tag.view(), "key");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(n.GetChildren()[0].Tag.view(), "id");
  EXPECT_EQ(ContentBytes(n.GetChildren()[0]), std::string("\x00\x00\x05", 3));
  EXPECT_EQ(n.GetChildren()[1].Tag.view(), "value");
  EXPECT_TRUE(n.Attrs.empty());
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->KeyID, 5u);
  EXPECT_EQ(back->KeyPair.Pub, plain.KeyPair.Pub);
  EXPECT_FALSE(back->Signature.has_value());

  keys::PreKey signed_key = TestKey(0x010203, true);
  Node s = preKeyToNode(signed_key);
  EXPECT_EQ(s.Tag.view(), "skey");
  ASSERT_EQ(s.GetChildren().size(), 3u);
  EXPECT_EQ(ContentBytes(s.GetChildren()[0]), BE24(0x010203));
  EXPECT_EQ(s.GetChildren()[2].Tag.view(), "signature");
  auto sback = nodeToPreKey(s);
  ASSERT_TRUE(sback.ok());
  // Compares the whole key, which works here because 0x010203 fits into three bytes and survives
  // the round trip.
  EXPECT_EQ(*sback, signed_key);  // the private half is zero in both

  // A `key` node reads no signature even when one is there.
  Node key_with_sig = s;
  // Only the tag changes; the `signature` child stays, so the test shows that the tag alone
  // decides whether it is read.
  key_with_sig.Tag = "key";
  auto unsigned_back = nodeToPreKey(key_with_sig);
  ASSERT_TRUE(unsigned_back.ok());
  EXPECT_FALSE(unsigned_back->Signature.has_value());

  std::vector<keys::PreKey> list = {TestKey(1, false), TestKey(2, false)};
  auto nodes = preKeysToNodes(list);
  ASSERT_EQ(nodes.size(), 2u);
  // The second element is compared to show that the order of the keys is kept.
  EXPECT_EQ(nodes[1], preKeyToNode(list[1]));
}

// Makes byte content. A plain string in the same place is text content, which the codecs refuse;
// some cases below use that difference.
Node BytesNode(const std::string& tag, const std::string& b) { return Node{tag, {}, Bytes{b}}; }

// A good bundle's children; `keys_wrapper` puts the key material in `keys`.
Node BundleNode(bool keys_wrapper, bool with_one_time) {
  // The order is part of the contract with the cases below: in the wrapper, identity is child 0,
  // the one-time key child 1 and the signed key child 2. Without a one-time key the signed key
  // moves up to 1.
  Nodes key_material{BytesNode("identity", std::string(32, 'I'))};
  if (with_one_time) key_material.push_back(preKeyToNode(TestKey(7, false)));
  key_material.push_back(preKeyToNode(TestKey(9, true)));
  // 0x3039 is 12345. The length is given because the text starts with zero bytes, where a plain C
  // string would end.
  Nodes children{BytesNode("registration", std::string("\x00\x00\x30\x39", 4))};
  if (keys_wrapper) {
    children.push_back(Node{"keys", {}, std::move(key_material)});
  } else {
    for (auto& k : key_material) children.push_back(std::move(k));
  }
  // The JID matters only to the fetch, which takes the device number from it; nodeToPreKeyBundle
  // gets that number as an argument.
  return Node{"user", {{"jid", J("1234:3@s.whatsapp.net")}}, std::move(children)};
}

// Covers both layouts, with and without the `keys` wrapper and the one-time prekey, then breaks
// one part of a good bundle at a time.
TEST(PreKeyCodec, Bundles) {
  auto full = nodeToPreKeyBundle(3, BundleNode(true, true));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ((*full)->RegistrationID(), 12345u);
  EXPECT_EQ((*full)->DeviceID(), 3u);
  EXPECT_FALSE((*full)->PreKeyID().IsEmpty);
  EXPECT_EQ((*full)->PreKeyID().Value, 7u);
  EXPECT_NE((*full)->PreKey(), nullptr);
  EXPECT_EQ((*full)->SignedPreKeyID(), 9u);
  // The first signature byte of TestKey, so the signature came through from the `skey` node.
  EXPECT_EQ((*full)->SignedPreKeySignature()[0], 0x80);
  ASSERT_NE((*full)->IdentityKey().PublicKey(), nullptr);

  // Drops the wrapper and the one-time prekey together, so this one call covers both the fallback
  // to the node itself and the empty prekey.
  auto bare = nodeToPreKeyBundle(0, BundleNode(false, false));
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_TRUE((*bare)->PreKeyID().IsEmpty);
  EXPECT_EQ((*bare)->PreKey(), nullptr);

  // Malformed answers: each error names what is wrong.
  auto edit = [](std::function<void(Nodes&)> f) {
    // A fresh bundle for each case, so no edit carries over into the next one.
    Node n = BundleNode(true, true);
    f(*n.Content.MutableChildren());
    return n;
  };
  auto edit_keys = [&](std::function<void(Nodes&)> f) {
    // Child 0 is the registration and child 1 the `keys` wrapper, so `f` gets the key material.
    return edit([&](Nodes& ch) { f(*ch[1].Content.MutableChildren()); });
  };
  struct Case {
    std::string name;
    Node node;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"error child", edit([](Nodes& ch) {
         // Appended to a bundle that is complete otherwise, which shows that the error is looked
         // for before the other children.
         ch.push_back(Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}});
       }),
       "got error getting prekeys: <error code=\"404\" text=\"item-not-found\"/>"},
      {"no registration", edit([](Nodes& ch) { ch.erase(ch.begin()); }), "invalid registration ID in prekey response"},
      {"short registration", edit([](Nodes& ch) { ch[0] = BytesNode("registration", "abc"); }),
       "invalid registration ID in prekey response"},
      {"registration as text", edit([](Nodes& ch) {
         // Four characters, so the length would fit; it is refused because the content is text and
         // not bytes.
         ch[0] = Node{"registration", {}, "1234"};
       }),
       "invalid registration ID in prekey response"},
      {"short identity", edit_keys([](Nodes& k) { k[0] = BytesNode("identity", std::string(31, 'I')); }),
       "invalid identity key in prekey response"},
      {"no identity", edit_keys([](Nodes& k) { k.erase(k.begin()); }), "invalid identity key in prekey response"},
      {"prekey without ID",
       edit_keys([](Nodes& k) { k[1].Content.MutableChildren()->erase(k[1].Content.MutableChildren()->begin()); }),
       "invalid prekey in prekey response: prekey node doesn't contain ID tag"},
      {"prekey ID of 4 bytes",
       edit_keys([](Nodes& k) { (*k[1].Content.MutableChildren())[0] = BytesNode("id", "abcd"); }),
       "invalid prekey in prekey response: prekey ID has unexpected number of bytes (4, expected 3)"},
      {"prekey ID as text", edit_keys([](Nodes& k) {
         (*k[1].Content.MutableChildren())[0] = Node{"id", {}, "abc"};
       }),
       "invalid prekey in prekey response: prekey ID has unexpected content (string)"},
      {"prekey value of 33 bytes",
       edit_keys([](Nodes& k) { (*k[1].Content.MutableChildren())[1] = BytesNode("value", std::string(33, 'v')); }),
       "invalid prekey in prekey response: prekey value has unexpected number of bytes (33, expected 32)"},
      {"prekey without value", edit_keys([](Nodes& k) { k[1].Content.MutableChildren()->pop_back(); }),
       "invalid prekey in prekey response: prekey node doesn't contain value tag"},
      {"no signed prekey", edit_keys([](Nodes& k) { k.pop_back(); }),
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"signature of 63 bytes",
       edit_keys([](Nodes& k) { (*k[2].Content.MutableChildren())[2] = BytesNode("signature", std::string(63, 's')); }),
       "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes (63, expected 64)"},
      {"signature missing", edit_keys([](Nodes& k) { k[2].Content.MutableChildren()->pop_back(); }),
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
      {"signature as nodes", edit_keys([](Nodes& k) {
         (*k[2].Content.MutableChildren())[2] = Node{"signature", {}, Nodes{}};
       }),
       "invalid signed prekey in prekey response: prekey signature has unexpected content ([]binary.Node)"},
  };
  for (const Case& tc : cases) {
    auto got = nodeToPreKeyBundle(3, tc.node);
    ASSERT_FALSE(got.ok()) << tc.name;
    // Compares the full text, so it also pins the prefix that tells a bad one-time prekey from a
    // bad signed one.
    EXPECT_EQ(got.error().text(), tc.want_err) << tc.name;
  }
}

// Asks for three devices and answers for two, one good and one with an error, to show that each
// outcome stays with its own device.
TEST_F(QueryTest, BundleFetch) {
  auto ctx = Deadline();
  std::vector<JID> devices = {J("1234:3@s.whatsapp.net"), J("5678:0@s.whatsapp.net"), J("9999:1@s.whatsapp.net")};
  auto fut = Start([&] { return testsupport::ClientTestPeer(cli()).fetchPreKeys(ctx, devices); });
  Node sent = Answer([&](const Node& s) {
    Node good = BundleNode(true, true);
    Node bad{"user", {{"jid", devices[1]}}, Nodes{Node{"error", {{"code", "406"}, {"text", "not-acceptable"}}, {}}}};
    // The `other` node between the two users has to be skipped without ending the loop; the third
    // device is left out on purpose.
    return ResultIQ(s, Nodes{Node{"list", {}, Nodes{good, Node{"other", {}, {}}, bad}}});
  });
  // Device 0 is written without its number, so 5678:0 becomes 5678 in the query.
  EXPECT_EQ(WithoutID(sent),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"encrypt\"><key>"
            "<user jid=\"1234:3@s.whatsapp.net\" reason=\"identity\"/>"
            "<user jid=\"5678@s.whatsapp.net\" reason=\"identity\"/>"
            "<user jid=\"9999:1@s.whatsapp.net\" reason=\"identity\"/></key></iq>");
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE(got->count(devices[0]));
  EXPECT_FALSE((*got)[devices[0]].err);
  EXPECT_EQ((*got)[devices[0]].bundle->DeviceID(), 3u);
  // The request as a whole succeeded, yet this device carries its own error.
  EXPECT_EQ((*got)[devices[1]].err.text(), "got error getting prekeys: <error code=\"406\" text=\"not-acceptable\"/>");
  // A device the answer leaves out has no entry at all here, neither a bundle nor an error.
  EXPECT_FALSE(got->count(devices[2]));

  // Children but no list: an empty map. No children: an error.
  auto no_list = Start([&] { return testsupport::ClientTestPeer(cli()).fetchPreKeys(ctx, devices); });
  Answer([](const Node& s) { return ResultIQ(s, Nodes{Node{"other", {}, {}}}); });
  auto r = no_list.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto empty = Start([&] { return testsupport::ClientTestPeer(cli()).fetchPreKeys(ctx, devices); });
  Answer([](const Node& s) { return ResultIQ(s); });
  EXPECT_EQ(empty.get().error().text(), "got empty response to prekey request");
  auto failed = Start([&] { return testsupport::ClientTestPeer(cli()).fetchPreKeys(ctx, devices); });
  Answer([](const Node& s) { return ErrorIQ(s, 500, "internal-server-error"); });
  auto f = failed.get();
  ASSERT_FALSE(f.ok());
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(f.error().text().rfind("failed to send prekey request: ", 0), 0u) << f.error().text();
}

}  // namespace
}  // namespace chatlane
