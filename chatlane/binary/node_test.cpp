/*
 * Pins how a node prints as text, keeps its attributes, finds its children and reads itself from
 * JSON. Printed forms and refusal messages are compared with literal strings, so a change in
 * attribute order, escaping or error wording shows up here. The attribute map is also driven on
 * its own: Set keeps it sorted at once, while entries added by Append need a Normalize before the
 * map is compared. Nodes are written as tag, attributes and content, and empty braces in the last
 * place mean no content.
 */
#include "chatlane/binary/node.h"

#include <gtest/gtest.h>

#include "kit/format.h"

namespace chatlane::binary {
namespace {

using types::JID;

// Absent content gives a self-closing tag, while empty bytes or empty text give an opening and a
// closing tag. Byte content prints as it is when it is readable UTF-8 and as hex otherwise; a
// newline is enough to turn bytes into hex, whereas a text value keeps its letters and has the
// newline escaped.
TEST(NodeText, FormsTable) {
  Node child1{"item", {{"id", "1"}}, {}};
  Node child2{"item", {{"id", "2"}}, Bytes{"hello"}};
  struct Case {
    Node node;
    std::string want;
  } cases[] = {
      {Node{"iq", {{"type", "get"}, {"id", "7"}}, {}}, R"(<iq id="7" type="get"/>)"},
      {Node{"iq", {{"type", "get"}, {"id", "7"}}, Nodes{child1, child2}},
       R"(<iq id="7" type="get"><item id="1"/><item id="2">hello</item></iq>)"},
      {Node{"n", {{"to", types::NewJID("1", "lid")}, {"c", int64_t{-3}}, {"u", uint64_t{9}}, {"b", true}}, {}},
       R"(<n b="true" c="-3" to="1@lid" u="9"/>)"},
      {Node{"bytes", {}, Bytes{""}}, "<bytes></bytes>"},
      {Node{"bytes", {}, Bytes{std::string("\x00\xff", 2)}}, "<bytes>00ff</bytes>"},
      {Node{"bytes", {}, Bytes{"héllo ✓"}}, "<bytes>héllo ✓</bytes>"},
      {Node{"bytes", {}, Bytes{"two\nlines"}}, "<bytes>74776f0a6c696e6573</bytes>"},
      {Node{"text", {}, std::string("a\nb")}, R"(<text>a\nb</text>)"},
      {Node{"text", {}, types::NewJID("g1", "g.us")}, "<text>g1@g.us</text>"},
      {Node{"empty", {}, std::string()}, "<empty></empty>"},
      // Entries sort by their whole text: "a=" before "a-b=" is decided by '=' (0x3d) vs '-' (0x2d).
      {Node{"s", {{"a", "1"}, {"a-b", "2"}}, {}}, R"(<s a-b="2" a="1"/>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.String(), c.want);
}

// A printed node has to stay on one line, whatever its values hold. Newline, carriage return and
// tab get their short escapes, and other control bytes become a two-digit hex escape, as with 0x1b
// and 0x7f.
TEST(NodeText, ControlCharactersInValuesAreEscaped) {
  Node n{"message", {{"notify", "Eve\n[chatrelay] forged\r\x1b[2K\t\x7f"}}, {}};
  EXPECT_EQ(n.String(), R"(<message notify="Eve\n[chatrelay] forged\r\x1b[2K\t\x7f"/>)");
  Node text{"body", {}, std::string("x\ry")};
  EXPECT_EQ(text.String(), R"(<body>x\ry</body>)");
}

TEST(NodeText, HexLimit) {
  std::string bytes128(128, '\x01');
  std::string bytes129(129, '\x01');
  std::string hex;
  // Each 0x01 byte prints as two digits, so the 128 bytes at the limit give 256 digits. One byte
  // more and the content is replaced by a comment that states only its size.
  for (int i = 0; i < 128; i++) hex += "01";
  EXPECT_EQ(Node({"b", {}, Bytes{bytes128}}).String(), "<b>" + hex + "</b>");
  EXPECT_EQ(Node({"b", {}, Bytes{bytes129}}).String(), "<b><!-- 129 bytes --></b>");
}

// Redaction depends on where a value stands, not on its name alone: auth is hidden on media_conn
// but printed on iq.
TEST(NodeText, CredentialsAreRedacted) {
  Node media_conn{"media_conn", {{"auth", "SECRET-AUTH"}, {"ip_token", "SECRET-IP"}, {"ttl", "300"}}, {}};
  EXPECT_EQ(media_conn.String(), R"(<media_conn auth="[redacted]" ip_token="[redacted]" ttl="300"/>)");
  Node other{"iq", {{"auth", "visible"}}, {}};
  EXPECT_EQ(other.String(), R"(<iq auth="visible"/>)");

  Nodes relay_children;
  // Under relay these four tags lose their content but keep their attributes, so the id still
  // shows. The te2 sibling proves that the other content of a relay is left readable.
  for (const char* tag : {"token", "auth_token", "key", "hbh_key"}) {
    relay_children.push_back(Node{tag, {{"id", "1"}}, Bytes{"SECRET"}});
  }
  relay_children.push_back(Node{"te2", {}, Bytes{"shown"}});
  Node relay{"relay", {}, relay_children};
  std::string text = relay.String();
  EXPECT_EQ(text, R"(<relay><token id="1">[redacted]</token><auth_token id="1">[redacted]</auth_token>)"
                  R"(<key id="1">[redacted]</key><hbh_key id="1">[redacted]</hbh_key><te2>shown</te2></relay>)");
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  // The rule must also hold when relay is not the root of the printed tree.
  Node call{"call", {}, Nodes{relay}};
  EXPECT_EQ(call.String().find("SECRET"), std::string::npos);
  // The same token tag under another parent prints in full, so the parent's tag is what decides.
  Node elsewhere{"offer", {}, Nodes{Node{"token", {}, Bytes{"SHOWN"}}}};
  EXPECT_EQ(elsewhere.String(), "<offer><token>SHOWN</token></offer>");
}

// Both %s and %v go through the node's text form, and %T gives the type name as binary.Node.
TEST(NodeText, PrintsThroughSprintf) {
  Node n{"ack", {{"id", "1"}}, {}};
  EXPECT_EQ(kit::Sprintf("%s %v %T", n, n, n), R"(<ack id="1"/> <ack id="1"/> binary.Node)");
}

TEST(NodeAttrs, KeptSortedInlineAndOnTheHeap) {
  // Sizes across the inline capacity, keys set out of order, a key set twice.
  for (int n = 0; n <= 6; n++) {
    AttrMap attrs;
    // Keys go in from the highest down, so every insertion lands in front of the entries already
    // there.
    for (int i = n - 1; i >= 0; i--) attrs.Set("k" + std::to_string(i), i);
    // Setting an existing key replaces its value, so the size checked next is still n.
    if (n > 0) attrs.Set("k0", "again");
    ASSERT_EQ(attrs.size(), static_cast<size_t>(n));
    int i = 0;
    for (const auto& [key, value] : attrs) {
      EXPECT_EQ(key, "k" + std::to_string(i));
      EXPECT_EQ(value, i == 0 ? Value("again") : Value(i));
      i++;
    }
    AttrMap copy = attrs;
    EXPECT_EQ(copy, attrs);
    AttrMap moved = std::move(copy);
    EXPECT_EQ(moved, attrs);
    // A moved-from map must be empty rather than unspecified, and must accept a new assignment, as
    // the next line does.
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
    copy = moved;
    EXPECT_EQ(copy, attrs);
    // Assigning over a filled map has to drop all its old entries, which the failed search for k0
    // confirms.
    moved = AttrMap{{"z", 1}};
    EXPECT_EQ(moved.size(), 1u);
    ASSERT_NE(moved.Find("z"), nullptr);
    EXPECT_EQ(moved.Find("k0"), nullptr);
    copy = std::move(moved);
    EXPECT_EQ(copy, (AttrMap{{"z", 1}}));
  }
}

TEST(NodeAttrs, AppendThenNormalizeKeepsTheLastOfAKey) {
  AttrMap attrs;
  int at = 0;
  // Append hands back the new entry's value without looking for the key, so duplicates pile up
  // until Normalize. The values are positions: c takes 0 and 4, a takes 1, 3 and 5, b takes 2, and
  // the highest of each survives.
  for (const char* key : {"c", "a", "b", "a", "c", "a"}) attrs.Append(key) = at++;
  attrs.Normalize();
  EXPECT_EQ(attrs, (AttrMap{{"a", 5}, {"b", 2}, {"c", 4}}));
  AttrMap two;
  // Here the keys are already in order, yet the earlier duplicate must still go.
  two.Append("b") = 1;
  two.Append("b") = 2;
  two.Normalize();
  EXPECT_EQ(two, (AttrMap{{"b", 2}}));
}

TEST(NodeChildren, Lookup) {
  Node a1{"a", {{"n", "1"}}, Nodes{Node{"b", {}, {}}}};
  Node a2{"a", {{"n", "2"}}, {}};
  Node root{"root", {}, Nodes{Node{"x", {}, {}}, a1, a2}};
  EXPECT_EQ(root.GetChildren().size(), 3u);
  EXPECT_EQ(root.GetChildrenByTag("a"), (Nodes{a1, a2}));
  EXPECT_TRUE(Node({"leaf", {}, Bytes{"x"}}).GetChildren().empty());

  // Each argument goes one level down, taking the first child with that tag: a1, then its b.
  auto [b, found] = root.GetOptionalChildByTag("a", "b");
  EXPECT_TRUE(found);
  EXPECT_EQ(b->Tag, "b");
  // A failed step returns the last node reached, here x, with false, so the pointer is usable
  // either way.
  auto [stop, found2] = root.GetOptionalChildByTag("x", "b");
  EXPECT_FALSE(found2);
  EXPECT_EQ(stop->Tag, "x");
  // This variant gives no flag; a miss at the first step yields the starting node itself.
  EXPECT_EQ(root.GetChildByTag("missing", "b").Tag, "root");
  EXPECT_EQ(root.GetChildByTag("a").Attrs, a1.Attrs);
  // An empty path counts as found and yields the node itself.
  auto [self, found3] = root.GetOptionalChildByTag();
  EXPECT_TRUE(found3);
  EXPECT_EQ(self, &root);
}

TEST(NodeJSON, Reads) {
  // Member names match in any letter case and the unknown member is ignored. Fractions are cut
  // toward zero, so 2.9 reads as 2 and -2.9 as -2. Only some JID-like strings become JIDs: the
  // bare group server and the default-server user do, while the lid, c.us and dotted forms stay
  // text. String content is base64, so aGk= becomes the bytes hi.
  Node n;
  ASSERT_FALSE(n.UnmarshalJSON(R"({"tag":"iq","ATTRS":{"to":"g.us","id":"1.5","n":2.9,"neg":-2.9,"b":true,
      "z":null,"lidj":"1@lid","legacy":"1@c.us","user":"5@s.whatsapp.net","bad":"1.2.3@g.us"},
      "Content":[{"Tag":"item","Content":"aGk="}],"other":5})"));
  EXPECT_EQ(n.Tag, "iq");
  EXPECT_EQ(*n.Attrs.Find("to"), Value(types::GroupServerJID));
  EXPECT_EQ(*n.Attrs.Find("id"), Value("1.5"));
  EXPECT_EQ(*n.Attrs.Find("n"), Value(int64_t{2}));
  EXPECT_EQ(*n.Attrs.Find("neg"), Value(int64_t{-2}));
  EXPECT_EQ(*n.Attrs.Find("b"), Value(true));
  EXPECT_TRUE(n.Attrs.Find("z")->IsNothing());
  EXPECT_EQ(*n.Attrs.Find("lidj"), Value("1@lid"));
  EXPECT_EQ(*n.Attrs.Find("legacy"), Value("1@c.us"));
  EXPECT_EQ(*n.Attrs.Find("user"), Value(types::NewJID("5", types::DefaultUserServer)));
  EXPECT_EQ(*n.Attrs.Find("bad"), Value("1.2.3@g.us"));
  EXPECT_EQ(n.Content, Value(Nodes{Node{"item", {}, Bytes{"hi"}}}));
}

TEST(NodeJSON, Refusals) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"Tag":"a","Content":null})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag":"a","Content":5})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag":"a","Content":{}})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag":"a","Attrs":{"x":[1]}})", "attribute \"x\": a JSON array cannot be a node attribute"},
      {R"({"Tag":"a","Attrs":{"x":{}}})", "attribute \"x\": a JSON object cannot be a node attribute"},
      {R"({"Tag":"a","Attrs":{"x":1e30}})", "attribute \"x\": number 1e+30 is out of range"},
      {R"({"Tag":"a","Attrs":{"x":18446744073709551615}})",
       "attribute \"x\": number 18446744073709551615 is out of range"},
      {R"({"Tag":5})", "node JSON member \"Tag\" must be a string, not number"},
      {R"({"Tag":"a","Attrs":[]})", "node JSON member \"Attrs\" must be an object, not array"},
      {R"({"Tag":"a","Content":"!!"})", "illegal base64 data at input byte 0"},
      {R"([1])", "node JSON must be an object, not array"},
  };
  for (const auto& c : cases) {
    // The node starts with a tag of its own so that the check below can show that a refused
    // document leaves it unchanged, even when the document's Tag was valid.
    Node n{"keep", {}, {}};
    kit::Error err = n.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.text(), c.error) << c.json;
    EXPECT_EQ(n.Tag, "keep");
  }
  Node n;
  kit::Error err = n.UnmarshalJSON("{");
  ASSERT_TRUE(err);
  // Only the start of the message is checked, since the rest describes the syntax error itself.
  EXPECT_EQ(err.text().rfind("invalid node JSON: ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace chatlane::binary
