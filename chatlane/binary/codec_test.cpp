#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <random>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/binary/errors.h"
#include "chatlane/binary/testing/reference_encoder.h"
#include "chatlane/binary/token/token.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/task_group.h"

namespace chatlane::binary {
namespace {

using types::JID;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(const std::string& s) { return kit::HexEncode(s); }

// The bytes of `v` as the content of <iq>: Marshal writes 00 f8 02 19 first.
std::string EncodeContent(const Value& v) {
  auto out = Marshal(Node{"iq", {}, v});
  EXPECT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->substr(0, 4), B({0x00, 0xf8, 0x02, 0x19}));
  return out->substr(4);
}

const std::string S(types::DefaultUserServer);

TEST(Encode, ValueFormsTable) {
  std::string digits127(127, '7');
  std::string digits128(128, '7');
  std::string packed127 = B({0xff, 0xc0});
  for (int i = 0; i < 63; i++) packed127 += '\x77';
  packed127 += '\x7f';
  struct Case {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"true", true, B({155})},
      {"false", false, B({236, 15})},
      {"123", "123", B({255, 0x82, 0x12, 0x3f})},
      {"1.5", "1.5", B({255, 0x82, 0x1b, 0x5f})},
      {"1A", "1A", B({251, 0x01, 0x1a})},
      {"ab", "ab", B({252, 2, 'a', 'b'})},
      {"dash", "-", B({237, 247})},
      {"media host", "mmg.whatsapp.net", B({139})},
      {"digits127", digits127, packed127},
      {"digits128", digits128, B({252, 128}) + digits128},
      {"int", int64_t{-12}, B({255, 0x82, 0xa1, 0x2f})},
      {"uint", uint64_t{0}, B({45})},
      {"interop server", JID{"12345", 0, 0, 0, "interop"},
       B({245, 255, 0x83, 0x12, 0x34, 0x5f, 0, 0, 0, 0, 252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'})},
      {"user device 0", JID{"12345", 0, 0, 0, S}, B({250, 255, 0x83, 0x12, 0x34, 0x5f, 3})},
      {"user device 2", JID{"12345", 7, 2, 0, S}, B({247, 0, 2, 255, 0x83, 0x12, 0x34, 0x5f})},
      {"lid device 0", JID{"12345", 0, 0, 0, "lid"}, B({250, 255, 0x83, 0x12, 0x34, 0x5f, 118})},
      {"lid device 3", JID{"12345", 0, 3, 0, "lid"}, B({247, 1, 3, 255, 0x83, 0x12, 0x34, 0x5f})},
      {"hosted device 0", JID{"12345", 0, 0, 0, "hosted"}, B({247, 128, 0, 255, 0x83, 0x12, 0x34, 0x5f})},
      {"hosted.lid", JID{"12345", 0, 9, 0, "hosted.lid"}, B({247, 129, 9, 255, 0x83, 0x12, 0x34, 0x5f})},
      {"group server", types::GroupServerJID, B({250, 0, 28})},
      {"msgr", JID{"12345", 0, 258, 0, "msgr"}, B({246, 255, 0x83, 0x12, 0x34, 0x5f, 1, 2, 204})},
      {"interop", JID{"12345", 0, 1, 515, "interop"},
       B({245, 255, 0x83, 0x12, 0x34, 0x5f, 0, 1, 2, 3, 252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'})},
      {"bytes 255", Bytes{std::string(255, 'x')}, B({252, 255}) + std::string(255, 'x')},
      {"bytes 256", Bytes{std::string(256, 'x')}, B({253, 0, 1, 0}) + std::string(256, 'x')},
      {"bytes 1M", Bytes{std::string(1 << 20, 'x')}, B({254, 0, 0x10, 0, 0}) + std::string(1 << 20, 'x')},
      {"empty text", std::string(), B({255, 0})},
      {"empty bytes", Bytes{""}, B({252, 0})},
      {"no children", Nodes{}, B({0})},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(EncodeContent(c.value)), Hex(c.want)) << c.name;
}

// The packed and raw forms of a text, one character at a time, as the
// format describes them; for texts that are no token.
std::string ReferenceText(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '-') return 10;
    if (c == '.') return 11;
    return -1;
  };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return 10 + (c - 'A');
    return -1;
  };
  for (auto [form, code] : {std::pair<int, int (*)(char)>{255, nibble}, {251, hex}}) {
    if (text.size() > 127) break;
    bool ok = true;
    for (char c : text) ok = ok && code(c) >= 0;
    if (!ok) continue;
    std::string out = B({form, static_cast<int>((text.size() + 1) / 2 | (text.size() % 2 ? 0x80 : 0))});
    for (size_t i = 0; i < text.size(); i += 2) {
      int low = i + 1 < text.size() ? code(text[i + 1]) : 15;
      out.push_back(static_cast<char>(code(text[i]) << 4 | low));
    }
    return out;
  }
  return B({252, static_cast<int>(text.size())}) + std::string(text);
}

TEST(Encode, PackedTextsMatchTheFormatCharacterByCharacter) {
  // Digits of every length around the eight-character blocks the encoder
  // packs at once, each with one other character at every position: the
  // other nibble characters, hex letters, and bytes just outside the digit
  // range or with the high bit set.
  const char others[] = {'-', '.', 'A', 'F',    'G',    'a',    'f',    '/', ':',
                         '@', '0', '9', '\x80', '\xb9', '\xc1', '\xff', '\0'};
  int checked = 0;
  for (size_t n = 0; n <= 40; n++) {
    // Digits alone, and hex digits.
    for (const char* alphabet : {"0123456789", "0123456789ABCDEF"}) {
      size_t size = std::strlen(alphabet);
      std::string base;
      for (size_t i = 0; i < n; i++) base.push_back(alphabet[(i * 7 + n) % size]);
      std::vector<std::string> texts = {base};
      for (size_t at = 0; at < n; at++) {
        for (char c : others) {
          texts.push_back(base);
          texts.back()[at] = c;
        }
      }
      for (const std::string& text : texts) {
        if (token::TokenIndex::Get().Find(text) != 0) continue;
        EXPECT_EQ(Hex(EncodeContent(Value(text))), Hex(ReferenceText(text))) << Hex(text);
        checked++;
      }
    }
  }
  for (const std::string& text : {std::string(126, '5') + "-.", std::string(120, 'A') + "0123456",
                                  std::string(127, 'B'), std::string(128, '1'), std::string(127, '9') + "-"}) {
    EXPECT_EQ(Hex(EncodeContent(Value(text))), Hex(ReferenceText(text))) << text.size();
    checked++;
  }
  EXPECT_GT(checked, 20000);
}

TEST(Encode, NodeShapes) {
  struct Case {
    const char* name;
    Node node;
    std::string want;
  } cases[] = {
      // Attributes that are nothing or the empty text are neither written nor counted.
      {"skipped attributes", Node{"iq", {{"a", Value()}, {"b", ""}, {"id", int64_t{0}}}, {}},
       B({0, 248, 3, 25, 8, 45})},
      {"tag zero", Node{"0", {{"id", "1"}}, Bytes{"x"}}, B({0, 248, 0})},
      {"child list", Node{"iq", {}, Nodes{Node{"ping", {}, {}}}}, B({0, 248, 2, 25, 248, 1, 248, 1, 86})},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.node);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(Hex(*got), Hex(c.want)) << c.name;
  }
}

// A Str keeps the token code of its text from when it was made; whatever
// form it took, a text encodes to the same bytes as a text looked up at
// encoding time (a static Str keeps no code), and a token to its code.
TEST(Encode, KeptTokenCodesAgreeWithLookup) {
  std::vector<std::string> texts = {"",
                                    "x",
                                    "0",
                                    "12345678901234567890",
                                    "123456789012345678901",    // 21: the longest inline text with a code
                                    "1234567890123456789012",   // 22: inline, keeps its form only
                                    "12345678901234567890123",  // 23: on the heap
                                    std::string(64, 'a'),
                                    std::string(65, 'a'),
                                    "ABCDEF0123",
                                    "Maria Silva"};
  for (std::string_view t : token::SingleByteTokenTable) texts.emplace_back(t);
  for (const auto& table : token::DoubleByteTokenTables) {
    for (std::string_view t : table) texts.emplace_back(t);
  }
  const token::TokenIndex& index = token::TokenIndex::Get();
  for (const std::string& text : texts) {
    if (text.empty() && &text != &texts.front()) continue;  // unused table slots
    uint16_t code = index.Find(text);
    Str made(text);
    // A token as long as the inline room keeps no code; every other text
    // keeps its code, or that it is no token.
    EXPECT_EQ(made.TokenCode(), text.empty() || (text.size() == Str::kInlineCapacity && code != 0)
                                    ? 0
                                    : (code != 0 ? code : Str::kNoToken))
        << text;
    // The encoder's one-load form agrees: the code, or no code at all.
    if (made.TokenCode() != 0 && made.TokenCode() != Str::kNoToken) {
      EXPECT_EQ(made.CodeBits(), made.TokenCode()) << text;
    } else {
      EXPECT_TRUE(made.CodeBits() == 0 || made.CodeBits() > Str::kLastTokenCode) << text;
    }
    Str copied(made);
    Str moved(std::move(copied));
    Str filled;
    std::memcpy(filled.Overwrite(text.size()), text.data(), text.size());
    EXPECT_EQ(filled.TokenCode(), 0) << text;
    EXPECT_EQ(copied.TokenCode(), 0) << "a moved-from Str keeps no code";
    Str reused(std::move(made));
    reused = Str("no token here, and longer than inline");
    EXPECT_EQ(reused.TokenCode(), Str::kNoToken);

    // The looked-up form: static texts keep no code.
    auto looked = Marshal(Node{Str::Static(text), {{Str::Static(text), Value(Str::StaticTag{}, text)}}, {}});
    ASSERT_TRUE(looked.ok()) << text;
    for (const Str* s : {&moved, &filled}) {
      auto got = Marshal(Node{*s, {{*s, Value(*s)}}, {}});
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(Hex(*got), Hex(*looked)) << text;
    }
    // A decoded node keeps the codes of the dictionary words it refers to.
    if (!text.empty() && text != "0") {  // a node needs a tag; tag "0" is written bare
      auto decoded = Unmarshal(looked->substr(1));
      ASSERT_TRUE(decoded.ok()) << text;
      if (code != 0) {
        // Single-byte and double-byte words alike, as tag, key and value.
        EXPECT_EQ(decoded->Tag.TokenCode(), code) << text;
        ASSERT_EQ(decoded->Attrs.size(), 1u) << text;
        EXPECT_EQ(decoded->Attrs.begin()->first.TokenCode(), code) << text;
        ASSERT_NE(decoded->Attrs.begin()->second.Text(), nullptr) << text;
        EXPECT_EQ(decoded->Attrs.begin()->second.Text()->TokenCode(), code) << text;
      }
      auto again = Marshal(*decoded);
      ASSERT_TRUE(again.ok()) << text;
      EXPECT_EQ(Hex(*again), Hex(*looked)) << text;
    }
    if (code != 0) {
      std::string want = code > 0xFF ? B({code >> 8, code & 0xFF}) : B({code});
      auto got = Marshal(Node{"iq", {}, Value(moved)});
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(Hex(got->substr(4)), Hex(want)) << text;
    }
  }
}

// A text that is no token keeps, from when it was made, whether it packs
// and in which form; packed from that knowledge it gives the same bytes as
// a text checked at encoding time, in every place a Str is written.
TEST(Encode, KeptPackedFormsAgreeWithChecking) {
  struct Case {
    std::string text;
    uint16_t kept;
  } cases[] = {
      {"12345", Str::kNoTokenNibble},
      {"1700000000", Str::kNoTokenNibble},
      {"5511987654321", Str::kNoTokenNibble},
      {"-1.5", Str::kNoTokenNibble},
      {"73.187-12", Str::kNoTokenNibble},
      {"0123456789-.012345678", Str::kNoTokenNibble},   // 21: inline, the longest with a code
      {"0123456789-.0123456789", Str::kNoTokenNibble},  // 22: inline, keeps its form only
      {"3EB0C431E5A2B4D5F1A2BC", Str::kNoTokenHex},
      {"Maria Silva de Almeida", Str::kNoToken},
      {"3EB0C431E5A2B4D5F1A2", Str::kNoTokenHex},
      {"ABCDEF", Str::kNoTokenHex},
      {"3EB0C431E5A2B4D5F1A20123456789ABCDEF01", Str::kNoTokenHex},  // on the heap
      {std::string(127, '7'), Str::kNoTokenNibble},
      {std::string(128, '7'), Str::kNoToken},  // longer than a packed text
      {"12A-", Str::kNoToken},                 // both forms' own characters
      {"3eb0c431", Str::kNoToken},             // lower-case hex
      {"Maria Silva", Str::kNoToken},
  };
  for (const Case& c : cases) {
    Str made(c.text);
    EXPECT_EQ(made.KeptCode(), c.kept) << c.text;
    EXPECT_EQ(made.TokenCode(), Str::kNoToken) << c.text;
    EXPECT_TRUE(made.CodeBits() == 0 || made.CodeBits() > Str::kLastTokenCode) << c.text;
    Str copied(made);
    EXPECT_EQ(copied.KeptCode(), made.KeptCode()) << c.text;
    auto checked = Marshal(Node{"iq", {{"id", Value(Str::StaticTag{}, c.text)}}, Value(Str::StaticTag{}, c.text)});
    auto kept = Marshal(Node{"iq", {{"id", Value(copied)}}, Value(made)});
    ASSERT_TRUE(checked.ok() && kept.ok()) << c.text;
    EXPECT_EQ(Hex(*kept), Hex(*checked)) << c.text;
    auto tagged = Marshal(Node{made, {{made, Value(made)}}, {}});
    auto tag_checked = Marshal(Node{Str::Static(c.text), {{Str::Static(c.text), Value(Str::StaticTag{}, c.text)}}, {}});
    ASSERT_TRUE(tagged.ok() && tag_checked.ok()) << c.text;
    EXPECT_EQ(Hex(*tagged), Hex(*tag_checked)) << c.text;
  }
}

TEST(Encode, RefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* name;
    Node node;
    std::string error;
  } cases[] = {
      {"AD device above 255", Node{"to", {{"jid", JID{"1", 0, 256, 0, S}}}, {}},
       "device 256 of 1:256@" + S + " does not fit in one byte"},
      {"lid device above 255", Node{"to", {}, JID{"1", 0, 300, 0, "lid"}},
       "device 300 of 1:300@lid does not fit in one byte"},
      {"too many children", Node{"list", {}, Nodes(65536, Node{"i", {}, {}})},
       "a list of 65536 nodes is longer than a list header can count"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.node);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_TRUE(kit::Is(got.error(), ErrCannotEncode)) << c.name;
  }
  Node many{"x", {}, {}};
  for (int i = 0; i < 32767; i++) many.Attrs.Set(kit::Sprintf("k%05d", i), "v");
  EXPECT_TRUE(Marshal(many).ok());
  many.Attrs.Set("one-more", "v");
  EXPECT_EQ(Marshal(many).error().text(), "node <x> has 32768 attributes, more than a list header can count");
  // 65535 children still fit.
  EXPECT_TRUE(Marshal(Node{"list", {}, Nodes(65535, Node{"i", {}, {}})}).ok());
}

TEST(Decode, ValuesAndShapes) {
  // <iq> with the content of the case.
  auto decode = [](const std::string& content) { return Unmarshal(B({248, 2, 25}) + content); };
  struct Case {
    const char* name;
    std::string content;
    Value want;
  } cases[] = {
      {"single token", B({155}), "true"},
      {"double token", B({236, 15}), "false"},
      {"nibble", B({255, 0x82, 0x12, 0x3f}), "123"},
      {"nibble padding is a zero byte", B({255, 0x01, 0x1f}), std::string("1\0", 2)},
      {"hex", B({251, 0x81, 0xab}), "A"},
      {"raw content is bytes", B({252, 2, 'a', 'b'}), Bytes{"ab"}},
      {"binary20 ignores high bits", B({253, 0xf0, 0, 1, 'z'}), Bytes{"z"}},
      {"binary32", B({254, 0, 0, 0, 1, 'z'}), Bytes{"z"}},
      {"empty child list", B({0}), Value()},
      {"pair with empty user", B({250, 0, 28}), types::GroupServerJID},
      {"AD agent 0 keeps device", B({247, 0, 5, 255, 0x01, 0x12}), JID{"12", 0, 5, 0, S}},
      {"AD agent 7 is raw", B({247, 7, 5, 255, 0x01, 0x12}), JID{"12", 7, 5, 0, S}},
      {"AD agent 1", B({247, 1, 0, 255, 0x01, 0x12}), JID{"12", 0, 0, 0, "lid"}},
      {"msgr", B({246, 255, 0x01, 0x12, 1, 2, 204}), JID{"12", 0, 258, 0, "msgr"}},
      {"interop", B({245, 255, 0x01, 0x12, 0, 1, 2, 3, 252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'}),
       JID{"12", 0, 1, 515, "interop"}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->Content, c.want) << c.name;
  }
  // Raw attribute values read as text; a repeated key keeps the later value.
  auto n = Unmarshal(B({248, 5, 25, 8, 252, 1, 'a', 8, 252, 1, 'b'}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Attrs.size(), 1u);
  EXPECT_EQ(*n->Attrs.Find("id"), Value("b"));
}

TEST(Decode, ErrorsTable) {
  std::string deep;
  for (int i = 0; i < 70; i++) deep += B({248, 2, 25, 248, 1});
  deep += B({248, 1, 25});
  struct Case {
    const char* name;
    std::string data;
    std::string error;
    kit::Error cause;
  } cases[] = {
      {"empty", "", "EOF", ErrEOF},
      {"leftover", B({248, 1, 25, 0}), "1 leftover bytes after decoding", {}},
      {"token 240", B({248, 2, 25, 240}), "invalid token with tag 240 at position 4", ErrInvalidToken},
      {"token 244 as tag", B({248, 1, 244}), "invalid token with tag 244 at position 3", ErrInvalidToken},
      {"bad list tag", B({7}), "readListSize with unknown tag 7 at position 1", {}},
      {"size zero", B({0, 25}), "invalid node", ErrInvalidNode},
      {"empty tag", B({248, 1, 255, 0}), "invalid node", ErrInvalidNode},
      {"JID tag", B({248, 1, 250, 0, 28}), "invalid node", ErrInvalidNode},
      {"non-string key", B({248, 3, 25, 250, 0, 28, 8}), "non-string key at position 6 (types.JID): g.us",
       ErrNonStringKey},
      {"truncated raw", B({248, 2, 25, 252, 5, 'a'}), "EOF", ErrEOF},
      {"huge binary32", B({248, 2, 25, 254, 0x7f, 0xff, 0xff, 0xff}), "EOF", ErrEOF},
      {"truncated packed", B({248, 2, 25, 255, 0x03, 0x12}), "EOF", ErrEOF},
      {"truncated list16", B({249, 1}), "EOF", ErrEOF},
      {"list longer than input", B({248, 2, 25, 249, 0xff, 0xff, 248, 1, 25}), "EOF", ErrEOF},
      {"odd packed with no bytes", B({248, 2, 25, 255, 0x80}),
       "invalid packed text: odd length flag with no bytes at position 5", ErrInvalidPackedText},
      {"nibble 12", B({248, 2, 25, 255, 0x01, 0xc0}), "unpackNibble with value 12", {}},
      {"pair without server", B({248, 2, 25, 250, 0, 0}), "invalid JID type", ErrInvalidJIDType},
      {"pair with list user", B({248, 2, 25, 250, 248, 1, 248, 1, 25, 28}), "invalid JID type", ErrInvalidJIDType},
      {"AD with JID user", B({248, 2, 25, 247, 0, 1, 250, 0, 28}), "invalid JID type", ErrInvalidJIDType},
      {"AD without user", B({248, 2, 25, 247, 0, 1, 0}), "invalid JID type", ErrInvalidJIDType},
      {"interop with JID user", B({248, 2, 25, 245, 250, 0, 28}), "invalid JID type", ErrInvalidJIDType},
      {"JIDs nested in JIDs", B({248, 2, 25}) + std::string(100000, '\xf5'), "invalid JID type", ErrInvalidJIDType},
      {"msgr with list server", B({248, 2, 25, 246, 255, 0x01, 0x12, 0, 1, 248, 1, 248, 1, 25}), "invalid JID type",
       ErrInvalidJIDType},
      {"msgr wrong server", B({248, 2, 25, 246, 255, 0x01, 0x12, 0, 1, 28}),
       "invalid JID type: expected \"msgr\", got \"g.us\"", ErrInvalidJIDType},
      {"interop wrong server", B({248, 2, 25, 245, 255, 0x01, 0x12, 0, 1, 0, 2, 204}),
       "invalid JID type: expected \"interop\", got \"msgr\"", ErrInvalidJIDType},
      {"too deep", deep, "node nesting too deep: more than 64 levels at position 320", ErrTooDeep},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal(c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    if (c.cause) {
      EXPECT_TRUE(kit::Is(got.error(), c.cause)) << c.name;
    }
  }
}

TEST(Decode, ManyAttributesInAnyOrder) {
  // 30000 attributes in descending key order, one key repeated at the end.
  std::string data = B({249, 0xea, 0x63, 25});  // 1 + 2 * 30001 = 60003 entries
  for (int i = 29999; i >= 0; i--) {
    std::string key = kit::Sprintf("k%05d", i);
    data += B({252, static_cast<int>(key.size())}) + key + B({45});
  }
  data += B({252, 6}) + "k00000" + B({85});
  auto n = Unmarshal(data);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->Attrs.size(), 30000u);
  EXPECT_EQ(n->Attrs.begin()->first, "k00000");
  EXPECT_EQ(*n->Attrs.Find("k00000"), Value("1"));
  EXPECT_EQ(*n->Attrs.Find("k29999"), Value("0"));
}

TEST(Decode, EveryTruncationFailsCleanly) {
  Node n{"message",
         {{"id", "3EB0ABCDEF"}, {"to", JID{"12345", 0, 3, 0, "lid"}}, {"t", "1700000000"}},
         Nodes{Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Bytes{std::string(300, '\x42')}}}};
  std::string full = Marshal(n).value().substr(1);
  ASSERT_TRUE(Unmarshal(full).ok());
  for (size_t len = 0; len < full.size(); len++) {
    EXPECT_FALSE(Unmarshal(full.substr(0, len)).ok()) << len;
  }
  // Flipped bytes either decode to something or fail; never crash.
  for (size_t i = 0; i < full.size(); i++) {
    std::string bad = full;
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    (void)Unmarshal(bad);
  }
}

// Decodes `wire`, checks that it reads as `want`, and keeps the result on
// the heap so a test can drop it while holding parts of it.
std::unique_ptr<Node> DecodeChecked(const std::string& wire, const Node& want) {
  auto n = Unmarshal(wire);
  EXPECT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, want);
  return std::make_unique<Node>(std::move(n).value());
}

// A stanza whose decoding uses every kind of arena storage: child lists, a
// text too long to keep inline, byte content, JIDs and a node with more
// attributes than fit inside its map.
Node ArenaSample() {
  Nodes items;
  for (int i = 0; i < 5; i++) items.push_back(Node{"item", {{"id", "item-" + std::to_string(i)}}, {}});
  return Node{"receipt",
              {{"from", JID{"5511987654321", 0, 3, 0, S}},
               {"id", "3EB0C431E5A2B4D5F1A2"},
               {"notify", "a display name longer than twenty-two bytes"},
               {"type", "read"},
               {"t", "1700000000"}},
              Nodes{Node{"list", {{"jid", JID{"120363025246125486", 0, 0, 0, "g.us"}}}, items},
                    Node{"enc", {{"v", "2"}}, Bytes{std::string(100, '\x42')}}}};
}

TEST(Decode, PartsOutliveTheirStanza) {
  const Node want = ArenaSample();
  const std::string wire = Marshal(want).value().substr(1);
  auto decode = [&] { return DecodeChecked(wire, want); };

  // Parts moved out of a decoded node stay valid once the node is gone.
  auto root = decode();
  Nodes children = std::move(*root->Content.MutableChildren());
  Str notify = std::move(*const_cast<Value*>(root->Attrs.Find("notify"))->Text());
  AttrMap attrs = std::move(root->Attrs);
  Node enc = std::move(children[1]);
  root.reset();
  EXPECT_EQ(notify, "a display name longer than twenty-two bytes");
  EXPECT_EQ(*attrs.Find("from"), Value(JID{"5511987654321", 0, 3, 0, S}));
  EXPECT_EQ(children[0], want.GetChildren()[0]);
  EXPECT_EQ(enc, want.GetChildren()[1]);

  // Decoded storage grows onto the heap after decoding.
  attrs.Set("zz", "added");
  attrs.Set("aa", "added");
  EXPECT_EQ(attrs.size(), 7u);
  children.push_back(Node{"more", {}, {}});
  children[0].Content.MutableChildren()->push_back(Node{"item", {}, {}});
  children.clear();
  EXPECT_EQ(*attrs.Find("id"), Value("3EB0C431E5A2B4D5F1A2"));

  // Copies are independent of the decoded node.
  root = decode();
  Node copy = *root;
  Nodes list = root->GetChildren();
  root.reset();
  EXPECT_EQ(copy, want);
  EXPECT_EQ(list, want.GetChildren());

  // Stanzas decoded one after another (reusing arena storage) stay apart.
  auto first = decode();
  auto second = decode();
  first.reset();
  EXPECT_EQ(*second, want);
}

// Lists nested three deep, with every kind of part that a list dropped whole
// may hold (long texts, bytes, JIDs, maps in the arena) and one that it may
// not (a JID too long to keep inside itself).
Node DeepArenaSample() {
  Nodes users;
  for (int u = 0; u < 4; u++) {
    Nodes devices;
    for (int d = 0; d < 3; d++) {
      devices.push_back(Node{"device", {{"id", std::to_string(d)}, {"key-index", std::to_string(d + 1)}}, {}});
    }
    users.push_back(Node{"user",
                         {{"jid", JID{"55119876543" + std::to_string(u), 0, 0, 0, S}}},
                         Nodes{Node{"device-list", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, devices},
                               Node{"key", {{"note", std::string(30, 'n')}}, Bytes{std::string(40, '\x11')}}}});
  }
  users.push_back(Node{"group", {{"jid", JID{"120363025246125486", 0, 0, 0, "g.us"}}}, {}});
  return Node{"iq", {{"id", "1"}}, Nodes{Node{"usync", {}, Nodes{Node{"list", {}, users}}}}};
}

// Holds a reference to the arena of a decoded node, to check that the
// node's parts give back exactly the references they took.
class ArenaWatch {
 public:
  explicit ArenaWatch(const Node& decoded) : arena_(decoded.GetChildren().get_allocator().arena()) { arena_->Ref(); }
  ArenaWatch(const ArenaWatch&) = delete;
  ArenaWatch& operator=(const ArenaWatch&) = delete;
  ~ArenaWatch() { arena_->Unref(); }
  // References held by anything but this watch.
  uint32_t Others() const { return arena_->RefCount() - 1; }

 private:
  NodeArena* arena_;
};

TEST(Decode, NestedListsOutliveTheirStanza) {
  const Node want = DeepArenaSample();
  const std::string wire = Marshal(want).value().substr(1);
  auto decode = [&] { return DecodeChecked(wire, want); };
  const Node& want_list = want.GetChildByTag("usync", "list");

  {
    // Dropped whole, after reading only.
    auto root = decode();
    ArenaWatch watch(*root);
    EXPECT_GT(watch.Others(), 0u);
    EXPECT_EQ(root->GetChildByTag("usync", "list"), want_list);
    root.reset();
    EXPECT_EQ(watch.Others(), 0u);
  }
  {
    // Reading through a non-const node is reading: a list decoded whole
    // stays so, and its elements take no references back.
    auto root = decode();
    ArenaWatch watch(*root);
    // The lists down to the users hold a JID too long for the arena tree.
    Nodes& users = *(*(*root->Content.MutableChildren())[0].Content.MutableChildren())[0].Content.MutableChildren();
    Node& user = users[0];
    uint32_t before = watch.Others();
    static_assert(std::is_same_v<decltype(user.Content.Children()), const Nodes*>);
    EXPECT_EQ(*user.Content.Children(), want_list.GetChildren()[0].GetChildren());
    EXPECT_EQ(watch.Others(), before);
    // Asking to change it is what takes them back.
    (void)user.Content.MutableChildren();
    EXPECT_GT(watch.Others(), before);
    root.reset();
    EXPECT_EQ(watch.Others(), 0u);
  }
  {
    // Nodes moved out from three levels down.
    auto root = decode();
    ArenaWatch watch(*root);
    Nodes& users = *(*(*root->Content.MutableChildren())[0].Content.MutableChildren())[0].Content.MutableChildren();
    auto user = std::make_unique<Node>(std::move(users[1]));
    auto devices = std::make_unique<Value>(std::move((*users[2].Content.MutableChildren())[0].Content));
    auto usync = std::make_unique<Node>(std::move((*root->Content.MutableChildren())[0]));
    root.reset();
    EXPECT_EQ(*user, want_list.GetChildren()[1]);
    EXPECT_EQ(*devices, want_list.GetChildren()[2].GetChildren()[0].Content);
    EXPECT_EQ(*devices->Children()->back().Attrs.Find("key-index"), Value("3"));
    usync.reset();
    user.reset();
    EXPECT_GT(watch.Others(), 0u);
    devices.reset();
    EXPECT_EQ(watch.Others(), 0u);
  }
  {
    // Lists changed after decoding: heap parts added at any depth are
    // freed, and the arena's references all come back.
    auto root = decode();
    ArenaWatch watch(*root);
    Node& first = (*(*(*root->Content.MutableChildren())[0].Content.MutableChildren())[0].Content.MutableChildren())[0];
    first.Attrs.Set("added", std::string(100, 'x'));
    Nodes& first_devices = *(*first.Content.MutableChildren())[0].Content.MutableChildren();
    first_devices.push_back(Node{"device", {{"id", std::string(60, '9')}}, Bytes{std::string(50, 'b')}});
    first_devices[0].Tag = std::string(40, 't');
    first_devices[1].Content = Value(JID{"120363025246125486", 0, 0, 0, "g.us"});
    EXPECT_EQ(first_devices.size(), 4u);
    Node copy = *root;
    root.reset();
    EXPECT_EQ(watch.Others(), 0u);
    EXPECT_EQ(copy.GetChildByTag("usync", "list").GetChildren()[0].GetChildren()[0].GetChildren().size(), 4u);
  }
  {
    // Copies of a list dropped whole are independent of it.
    auto root = decode();
    ArenaWatch watch(*root);
    Nodes list = root->GetChildByTag("usync", "list").GetChildren();
    Value list_value = root->GetChildByTag("usync").Content;
    root.reset();
    EXPECT_EQ(watch.Others(), 0u);
    EXPECT_EQ(list, want_list.GetChildren());
    EXPECT_EQ(list_value, want.GetChildByTag("usync").Content);
  }
}

TEST(Decode, StrForms) {
  Str empty;
  Str small = "short";
  Str large = std::string(40, 'x');
  Str word = Str::Static("device");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(small, "short");
  EXPECT_EQ(large, std::string(40, 'x'));
  EXPECT_TRUE(word.IsStatic());
  EXPECT_FALSE(small.IsStatic());
  EXPECT_EQ(word, std::string_view("device"));
  EXPECT_LT(word, small);
  Str copies[] = {small, large, word};
  EXPECT_EQ(copies[1], large);
  EXPECT_NE(copies[1].data(), large.data());
  EXPECT_EQ(copies[2].data(), word.data());
  Str moved = std::move(copies[1]);
  EXPECT_EQ(moved, large);
  EXPECT_TRUE(copies[1].empty());  // NOLINT(bugprone-use-after-move)
  moved = small;
  EXPECT_EQ(moved, "short");
  EXPECT_EQ(kit::Sprintf("%s %q", small, word), "short \"device\"");
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(
      compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()),
      Z_OK);
  out.resize(size);
  return out;
}

TEST(Unpack, FlagsAndZlib) {
  std::string node = Marshal(Node{"iq", {{"id", "1"}}, Nodes{Node{"ping", {}, {}}}}).value();
  std::string plain = node.substr(1);
  EXPECT_EQ(*Unpack(node), plain);
  EXPECT_EQ(*Unpack(B({0xfd}) + plain), plain);  // bits other than 0x02 are ignored
  std::string compressed = B({0x02}) + Deflate(plain);
  EXPECT_EQ(*Unpack(compressed), plain);
  EXPECT_EQ(*Unmarshal(*Unpack(compressed)), *Unmarshal(plain));
  // Bytes after the zlib stream's end are not part of the node.
  EXPECT_EQ(*Unpack(compressed + "junk"), plain);

  std::string z = Deflate(plain);
  std::string bad_check = z;
  bad_check.back() ^= 1;
  std::string corrupt = z.substr(0, 2) + B({0xff, 0xff, 0xff}) + z.substr(2);
  struct Case {
    const char* name;
    std::string frame;
    std::string error;
    kit::Error cause;
  } cases[] = {
      {"empty frame", "", "frame has no flag byte", ErrEmptyFrame},
      {"bad header", B({2, 0x78, 0x00}) + z.substr(2), "failed to create zlib reader: zlib: invalid header",
       ErrZlibHeader},
      {"short header", B({2, 0x78}), "failed to create zlib reader: unexpected EOF", ErrUnexpectedEOF},
      {"preset dictionary", B({2, 0x78, 0xbb}) + z.substr(2), "failed to create zlib reader: zlib: invalid dictionary",
       ErrZlibDictionary},
      {"bad checksum", B({2}) + bad_check, "zlib: invalid checksum", ErrZlibChecksum},
      {"truncated", B({2}) + z.substr(0, z.size() - 3), "unexpected EOF", ErrUnexpectedEOF},
      {"corrupt", B({2}) + corrupt, "zlib: corrupt input", ErrZlibCorrupt},
  };
  for (const auto& c : cases) {
    auto got = Unpack(c.frame);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_TRUE(kit::Is(got.error(), c.cause)) << c.name;
  }
}

TEST(Unpack, InflationIsBounded) {
  // 8 MiB of zeros compress to a few kilobytes.
  std::string bomb = B({2}) + Deflate(std::string(8 << 20, '\0'));
  EXPECT_LT(bomb.size(), 16u << 10);
  auto got = UnpackWithLimit(bomb, 1 << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(kit::Is(got.error(), ErrFrameTooLarge));
  EXPECT_EQ(got.error().text(), "inflated frame too large: more than 1048576 bytes");
  EXPECT_EQ(UnpackWithLimit(bomb, 8 << 20)->size(), 8u << 20);
}

// Random nodes of the forms that survive a round trip unchanged.
class NodeGen {
 public:
  explicit NodeGen(uint32_t seed) : rng_(seed) {}

  Node Make(int depth) {
    Node n;
    n.Tag = Text();
    if (n.Tag == "0") n.Tag = "zero";
    int attrs = Pick(6);
    for (int i = 0; i < attrs; i++) n.Attrs.Set(Text(), Pick(3) == 0 ? Value(Jid()) : Value(Text()));
    switch (Pick(depth > 3 ? 3 : 4)) {
      case 0:
        break;
      case 1:
        n.Content = Bytes{Raw(Pick(4) == 0 ? 300 : 40)};
        break;
      case 2:
        n.Content = Jid();
        break;
      case 3: {
        Nodes children;
        int count = 1 + Pick(4);
        for (int i = 0; i < count; i++) children.push_back(Make(depth + 1));
        n.Content = std::move(children);
        break;
      }
    }
    return n;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Raw(int max) {
    std::string s(Pick(max), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::string Text() {
    static const char* const kAlphabets[] = {"0123456789", "0123456789-.", "0123456789ABCDEF", "abcxyz_:-.0123",
                                             "\x01\xff a"};
    switch (Pick(6)) {
      case 0:
        return std::string(token::SingleByteTokenTable[1 + Pick(235)]);
      case 1:
        return std::string(token::DoubleByteTokenTables[Pick(4)][Pick(256)]);
      default: {
        const char* alphabet = kAlphabets[Pick(5)];
        size_t len = strlen(alphabet);
        int size = 1 + Pick(Pick(8) == 0 ? 200 : 20);
        std::string s;
        for (int i = 0; i < size; i++) s += alphabet[Pick(static_cast<int>(len))];
        return s;
      }
    }
  }

  std::string User() { return Pick(5) == 0 ? "" : std::to_string(rng_()); }

  JID Jid() {
    switch (Pick(7)) {
      case 0:
        return JID{User(), 0, static_cast<uint16_t>(1 + Pick(255)), 0, S};
      case 1:
        return JID{User(), 0, static_cast<uint16_t>(1 + Pick(255)), 0, "lid"};
      case 2:
        return JID{User(), 0, static_cast<uint16_t>(Pick(256)), 0, Pick(2) ? "hosted" : "hosted.lid"};
      case 3:
        return JID{User(), 0, static_cast<uint16_t>(Pick(65536)), 0, "msgr"};
      case 4:
        return JID{User(), 0, static_cast<uint16_t>(Pick(65536)), static_cast<uint16_t>(Pick(65536)), "interop"};
      default: {
        static const char* const kServers[] = {"g.us", "broadcast", "newsletter", "bot", "lid", "c.us", "x.example"};
        std::string server = Pick(4) == 0 ? S : kServers[Pick(7)];
        return JID{User(), 0, 0, 0, server};
      }
    }
  }

  std::mt19937 rng_;
};

TEST(RoundTrip, RandomNodes) {
  NodeGen gen(20261217);
  for (int i = 0; i < 2000; i++) {
    Node n = gen.Make(0);
    auto encoded = Marshal(n);
    ASSERT_TRUE(encoded.ok()) << encoded.error().text();
    auto unpacked = Unpack(*encoded);
    ASSERT_TRUE(unpacked.ok());
    auto decoded = Unmarshal(*unpacked);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text() << " for " << n.String();
    ASSERT_EQ(*decoded, n) << n.String() << "\n" << decoded->String();
  }
}

// Random nodes of every kind a caller can build, including those the wire
// cannot carry, for comparing Marshal with the plain encoder.
class AnyNodeGen {
 public:
  explicit AnyNodeGen(uint32_t seed) : rng_(seed) {}

  Node Make(int depth) {
    Node n;
    n.Tag = Pick(40) == 0 ? Str("0") : AnyStr();
    // Now and then enough attributes for a two-byte list header.
    int attrs = Pick(30) == 0 ? 120 + Pick(20) : Pick(6);
    for (int i = 0; i < attrs; i++) n.Attrs.Set(AnyStr(), AnyValue(depth));
    if (Pick(3) != 0) n.Content = AnyValue(depth);
    return n;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Text() {
    static const char* const kAlphabets[] = {"0123456789",       "0123456789-.",
                                             "0123456789ABCDEF", "0123456789abcdefABCDEF-.",
                                             "abcxyz_:-.0123",   "\x01\xff a\x80"};
    switch (Pick(8)) {
      case 0:
        return std::string(token::SingleByteTokenTable[Pick(236)]);
      case 1:
        return std::string(token::DoubleByteTokenTables[Pick(4)][Pick(256)]);
      default: {
        const char* alphabet = kAlphabets[Pick(6)];
        size_t len = strlen(alphabet);
        static const int kSizes[] = {0, 1, 7, 8, 15, 16, 17, 20, 21, 22, 23, 31, 32, 33, 126, 127, 128, 300};
        int size = Pick(3) == 0 ? kSizes[Pick(18)] : Pick(40);
        std::string s;
        for (int i = 0; i < size; i++) s += alphabet[Pick(static_cast<int>(len))];
        return s;
      }
    }
  }

  // A text in each of the forms a Str takes: made (with its code), static
  // (no code), filled after Overwrite (no code), copied and moved.
  Str AnyStr() {
    switch (Pick(5)) {
      case 0: {
        // Static text must outlive the node: the dictionaries do.
        std::string_view word =
            Pick(2) ? token::SingleByteTokenTable[Pick(236)] : token::DoubleByteTokenTables[Pick(4)][Pick(256)];
        return Str::Static(word);
      }
      case 1: {
        std::string text = Text();
        Str s;
        if (!text.empty()) std::memcpy(s.Overwrite(text.size()), text.data(), text.size());
        return s;
      }
      case 2: {
        Str made(Text());
        Str copy(made);
        return copy;
      }
      default:
        return Str(Text());
    }
  }

  JID AnyJID() {
    static const char* const kServers[] = {"s.whatsapp.net", "lid",  "hosted",       "hosted.lid", "msgr",
                                           "interop",        "g.us", "broadcast",    "newsletter", "c.us",
                                           "x.example",      "",     "s.whatsapp.ne"};
    std::string user = Pick(5) == 0 ? "" : (Pick(3) == 0 ? Text() : std::to_string(rng_()));
    uint16_t device = static_cast<uint16_t>(Pick(4) == 0 ? Pick(65536) : Pick(3) == 0 ? 0 : Pick(256));
    return JID{user, 0, device, static_cast<uint16_t>(Pick(65536)), kServers[Pick(13)]};
  }

  Value AnyValue(int depth) {
    switch (Pick(depth > 3 ? 9 : 10)) {
      case 0:
        return Value();
      case 1:
        return Value(int64_t{static_cast<int64_t>(rng_()) - (int64_t{1} << 31)} * (Pick(2) ? 1 : 1000003));
      case 2:
        return Value(uint64_t{rng_()} * (Pick(2) ? 1 : 4294967311ULL));
      case 3:
        return Value(Pick(2) == 0);
      case 4:
        return Value(AnyJID());
      case 5: {
        static const int kSizes[] = {0, 1, 40, 255, 256, 70000};
        std::string raw(static_cast<size_t>(kSizes[Pick(6)]), '\0');
        for (char& c : raw) c = static_cast<char>(rng_());
        return Value(Bytes{raw});
      }
      case 9: {
        Nodes children;
        int count = Pick(4);
        for (int i = 0; i < count; i++) children.push_back(Make(depth + 1));
        return Value(std::move(children));
      }
      default:
        return Value(AnyStr());
    }
  }

  std::mt19937 rng_;
};

// Marshal writes what the plain encoder writes, byte for byte, and refuses
// what it refuses.
TEST(Encode, MatchesThePlainEncoder) {
  AnyNodeGen gen(20261218);
  int refused = 0;
  for (int i = 0; i < 3000; i++) {
    Node n = gen.Make(0);
    auto got = Marshal(n);
    auto want = testing::ReferenceEncoder::Marshal(n);
    ASSERT_EQ(got.ok(), want.has_value()) << n.String();
    if (!want) {
      EXPECT_TRUE(kit::Is(got.error(), ErrCannotEncode));
      refused++;
      continue;
    }
    ASSERT_EQ(Hex(*got), Hex(*want)) << n.String();
  }
  EXPECT_GT(refused, 0);
  // The nodes of the round-trip test too.
  NodeGen plain(7);
  for (int i = 0; i < 1000; i++) {
    Node n = plain.Make(0);
    auto got = Marshal(n);
    auto want = testing::ReferenceEncoder::Marshal(n);
    ASSERT_TRUE(got.ok() && want.has_value());
    ASSERT_EQ(Hex(*got), Hex(*want)) << n.String();
  }
}

// Attributes whose key and value are both tokens give the plain encoder's
// bytes for every pair of codes the encoder's one-comparison check passes
// or sends to the slower forms: the words of the last dictionary (the
// largest codes) against each other and against single-byte words, and a
// sample of every dictionary (its first word included) against the others.
TEST(Encode, TokenPairAttributesMatchThePlainEncoder) {
  std::vector<Str> words;
  for (size_t i = 1; i < token::SingleByteTokenTable.size(); i += 7) words.emplace_back(token::SingleByteTokenTable[i]);
  for (std::string_view t : token::DoubleByteTokenTables[3]) {
    if (!t.empty()) words.emplace_back(t);
  }
  for (size_t d = 0; d < 3; d++) {
    const auto& table = token::DoubleByteTokenTables[d];
    for (size_t i = 0; i < table.size(); i += (i == 0 ? 1 : 11)) {
      if (!table[i].empty()) words.emplace_back(table[i]);
    }
  }
  int checked = 0;
  for (size_t i = 0; i < words.size(); i += 3) {
    for (size_t j = 0; j < words.size(); j++) {
      if (words[i].TokenCode() == 0 || words[j].TokenCode() == 0) continue;
      Node node{"item", {{words[i], Value(words[j])}}, {}};
      auto got = Marshal(node);
      auto want = testing::ReferenceEncoder::Marshal(node);
      ASSERT_TRUE(got.ok() && want.has_value()) << words[i] << " " << words[j];
      ASSERT_EQ(Hex(*got), Hex(*want)) << words[i] << " " << words[j];
      checked++;
    }
  }
  EXPECT_GT(checked, 10000);
}

// JID attributes, which the encoder writes in the attribute's room when the
// user is digits at a common server, give the plain encoder's bytes for
// users of every length around that range, with a non-digit at every place,
// at every server that chooses a form, with and without a device, under a
// key by its kept code and under one looked up.
TEST(Encode, JIDAttributesMatchThePlainEncoder) {
  const char* servers[] = {"s.whatsapp.net", "lid", "g.us", "hosted", "hosted.lid", "msgr", "interop", "c.us", ""};
  const uint16_t devices[] = {0, 1, 99, 255, 256};
  int checked = 0;
  int refused = 0;
  for (size_t n = 0; n <= 40; n++) {
    std::string digits;
    for (size_t i = 0; i < n; i++) digits.push_back(static_cast<char>('0' + (i * 7 + n) % 10));
    std::vector<std::string> users = {digits};
    for (size_t at = 0; at < n; at++) {
      for (char c : {'/', ':', 'A', '-', '\x80'}) {
        users.push_back(digits);
        users.back()[at] = c;
      }
    }
    for (const std::string& user : users) {
      for (const char* server : servers) {
        for (uint16_t device : devices) {
          JID jid{user, 0, device, 7, server};
          for (const Str& key : {Str("jid"), Str::Static("participant"), Str("x-jid")}) {
            Node node{"item", {{key, jid}, {"t", "1700000000"}}, {}};
            auto got = Marshal(node);
            auto want = testing::ReferenceEncoder::Marshal(node);
            ASSERT_EQ(got.ok(), want.has_value()) << jid.String();
            if (!want) {
              refused++;
              continue;
            }
            ASSERT_EQ(Hex(*got), Hex(*want)) << jid.String() << " device " << device;
            checked++;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 20000);
  EXPECT_GT(refused, 0);
}

// Packed texts of every length around the blocks the decoder unpacks at
// once decode character by character as the format states, and name the
// first code their form lacks.
TEST(Decode, PackedTextsMatchTheFormat) {
  std::mt19937 rng(99);
  int checked = 0;
  for (int form : {255, 251}) {
    for (size_t count = 1; count <= 40; count++) {
      for (bool odd : {false, true}) {
        for (int trial = 0; trial < 30; trial++) {
          std::string packed(count, '\0');
          for (char& c : packed) {
            // Mostly codes both forms have; now and then any byte.
            uint8_t hi = static_cast<uint8_t>(rng() % (trial % 3 == 0 ? 16 : 12));
            uint8_t lo = static_cast<uint8_t>(rng() % (trial % 3 == 0 ? 16 : 12));
            c = static_cast<char>(hi << 4 | lo);
          }
          std::string want;
          std::string error;
          for (size_t i = 0; i < count && error.empty(); i++) {
            auto b = static_cast<uint8_t>(packed[i]);
            for (int code : {b >> 4, b & 0x0F}) {
              if (form == 255 && code >= 12 && code <= 14) {
                error = kit::Sprintf("unpackNibble with value %d", code);
                break;
              }
              if (form == 251) {
                want.push_back(static_cast<char>(code < 10 ? '0' + code : 'A' + code - 10));
              } else {
                want.push_back(code < 10 ? static_cast<char>('0' + code) : code == 10 ? '-' : code == 11 ? '.' : '\0');
              }
            }
          }
          if (odd && error.empty()) want.pop_back();
          std::string wire = B({248, 3, 25, 8, form, static_cast<int>(count | (odd ? 0x80 : 0))}) + packed;
          auto got = Unmarshal(wire);
          if (!error.empty()) {
            ASSERT_FALSE(got.ok()) << Hex(wire);
            EXPECT_EQ(got.error().text(), error) << Hex(wire);
          } else {
            ASSERT_TRUE(got.ok()) << got.error().text() << " " << Hex(wire);
            const Value* id = got->Attrs.Find("id");
            ASSERT_NE(id, nullptr);
            ASSERT_NE(id->Text(), nullptr);
            EXPECT_EQ(Hex(id->Text()->str()), Hex(want)) << Hex(wire);
          }
          checked++;
        }
      }
    }
  }
  EXPECT_EQ(checked, 2 * 40 * 2 * 30);
}

// Each thread encodes into a scratch buffer of its own: stanzas encoded on
// several threads at once, some large enough to grow the buffer past what
// is kept between calls, come out as on one thread.
TEST(Encode, ThreadsKeepTheirOwnScratch) {
  std::vector<Node> nodes;
  std::vector<std::string> want;
  AnyNodeGen gen(31);
  for (int i = 0; i < 40; i++) nodes.push_back(gen.Make(0));
  nodes.push_back(Node{"big", {}, Bytes{std::string(3 << 20, 'x')}});
  for (const Node& n : nodes) {
    auto got = Marshal(n);
    want.push_back(got.ok() ? *got : got.error().text());
  }
  std::atomic<int> mismatches{0};
  {
    kit::TaskGroup tasks;
    for (int t = 0; t < 4; t++) {
      tasks.Go("encode", [&, t](const kit::Context&) {
        for (int round = 0; round < 5; round++) {
          for (size_t i = 0; i < nodes.size(); i++) {
            size_t at = (i + static_cast<size_t>(t) * 7) % nodes.size();
            auto got = Marshal(nodes[at]);
            if ((got.ok() ? *got : got.error().text()) != want[at]) mismatches++;
          }
        }
      });
    }
    tasks.Wait();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace chatlane::binary
