#include "vigil/src/json/view.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vigil::json {
namespace {

// The reader and `parse` agree on `text`: both accept it with the same
// value (written the same) or refuse it with the same error text.
void ExpectSameAsParse(EventReader& reader, const std::string& text) {
  const uint64_t fallbacks = reader.fallbacks();
  auto fast = reader.read(text);
  const bool on_tape = reader.fallbacks() == fallbacks;
  auto slow = parse(text);
  ASSERT_EQ(fast.ok(), slow.ok()) << text;
  if (!slow.ok()) {
    EXPECT_EQ(fast.error().text(), slow.error().text()) << text;
    return;
  }
  std::string a, b;
  fast->write(a);
  write(b, *slow);
  EXPECT_EQ(a, b) << text;
  // The in-place read gives the same.
  std::string copy = text;
  auto in_place = reader.read_in_place(copy);
  ASSERT_TRUE(in_place.ok()) << text;
  std::string c;
  in_place->write(c);
  EXPECT_EQ(c, b) << text;
  EXPECT_EQ(copy, text);
  // A whole document is written from its tape, a value inside one through
  // its element: the same text either way.
  EXPECT_EQ(fast->root_tape().has_value(), on_tape) << text;
  const uint64_t before_wrapped = reader.fallbacks();
  auto wrapped = reader.read("[" + text + "]");
  if (!wrapped.ok() || reader.fallbacks() != before_wrapped) return;  // one level too deep, or refused by simdjson
  std::string d;
  wrapped->for_each_item([&d](View item) {
    EXPECT_FALSE(item.root_tape().has_value());
    item.write(d);
  });
  EXPECT_EQ(d, b) << text;
}

TEST(EventReader, AgreesWithParse) {
  const std::vector<std::string> texts = {
      // Plain values and objects.
      "{}",
      "[]",
      "0",
      "-0",
      "-0.0",
      "0.0",
      "1",
      "-1",
      "true",
      "false",
      "null",
      R"("")",
      R"({"b":1,"a":[1,2,{"d":null,"c":true}]})",
      R"( {"a" : 1 } )",
      "\t[1,\r\n2]\n",
      // A repeated key keeps its later value.
      R"({"a":1,"a":2})",
      R"({"a":{"x":1},"b":0,"a":{"y":2}})",
      // Objects of up to eight members are sorted on their own, larger ones
      // apart: both sides of the edge, out of order, with repeats and keys
      // that begin alike.
      R"({"h":8,"g":7,"f":6,"e":5,"d":4,"c":3,"b":2,"a":1})",
      R"({"i":9,"h":8,"g":7,"f":6,"e":5,"d":4,"c":3,"b":2,"a":1})",
      R"({"ab":1,"a":2,"ab":3,"":4,"a":5,"abc":6,"ab":7,"b":{"z":1,"y":[{"q":1,"p":2}]}})",
      R"({"b":1,"b":2,"b":3,"a":0,"b":4,"a":5,"c":{},"a":6,"b":7})",
      // Integers at the edges of 64 bits, and past them (doubles then).
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "[-18446744073709551616]",
      // Doubles, including the limits of the range.
      "0.1",
      "1e2",
      "1E2",
      "1.5e-7",
      "1e16",
      "2.5E+3",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1e400",
      "1E400",
      "-1e400",
      "0.30000000000000004",
      "100000000000000000000.0",
      // Strings and escapes.
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0000\u001f\u00e9\u20ac")",
      R"("\ud83d\ude00")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      // Refused: syntax, escapes, control characters, trailing text, BOM.
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":}",
      "{\"a\" 1}",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "tru",
      "nul",
      "[1 2]",
      "{} x",
      "{}{}",
      "1 2",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      R"("\x")",
      R"("\u12")",
      "\"a\x01b\"",
      "\"tab\there\"",
      "\"open",
      "\xEF\xBB\xBF{}",
      "{}\n\xEF\xBB\xBF",
      "[1]\x00",
      "\"\xC3\"",
      "\"\xFF\"",
      "{\"a\":1,}",
      "[\"a\"\n,\n}",
  };
  EventReader reader;
  for (const std::string& t : texts) ExpectSameAsParse(reader, t);
}

// Strings at the edges of the writer's room and speed: escapes of every
// kind at the start, middle and end of texts around the eight-byte words it
// checks, raw UTF-8 across those words, and texts long enough that their
// room is counted instead of bounded.
TEST(EventReader, StringsAgreeWithParse) {
  EventReader reader;
  const std::string pieces[] = {"a",
                                "\\\"",
                                "\\\\",
                                "\\n",
                                "\\u0001",
                                "\\u001f",
                                "\\/",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\\u00e9",
                                "\\ud83d\\ude00",
                                "\x7F"};
  for (const std::string& piece : pieces) {
    for (size_t before : {0, 1, 3, 7, 8, 9, 15, 16, 17}) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = "\"" + std::string(before, 'x') + piece + std::string(after, 'y') + "\"";
        ExpectSameAsParse(reader, text);
        ExpectSameAsParse(reader, "{\"k" + piece + "\":" + text + ",\"a\":[" + text + "]}");
      }
    }
  }
  for (size_t size : {kCountedRoomFrom - 1, kCountedRoomFrom, kCountedRoomFrom + 1, size_t{1} << 20}) {
    ExpectSameAsParse(reader, "\"" + std::string(size, 'z') + "\"");
    std::string escaped = "\"";
    for (size_t i = 0; escaped.size() < size; ++i) escaped += i % 3 == 0 ? "\\u0002" : i % 3 == 1 ? "\\\"" : "q";
    ExpectSameAsParse(reader, escaped + "\"");
  }
}

// Small objects are written from the layout of an object with the same
// keys written before. An object whose members are being written that way
// holds its layout while a nested object of another layout is written and
// remembered: for some of the nested keys below the two layouts meet in
// the same place of the thread's layouts, and the outer one must still be
// written whole, in its own order, each time.
TEST(EventReader, LayoutsOfNestedObjectsLeaveTheOuterOnesWhole) {
  EventReader reader;
  const std::string outer = R"({"p3":0,"p1":{"q":1},"p2":)";
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "c" + std::to_string(i);
    for (const std::string& text : {outer + R"({"q":2}})", outer + R"({"q":{")" + key + R"(":1,"b":2}}})",
                                    outer + R"({")" + key + R"(":[{"z":1,"y":2}]}})"}) {
      auto view = reader.read(text);
      ASSERT_TRUE(view.ok()) << text;
      std::string got;
      view->write(got);
      ASSERT_EQ(got, write(parse(text).value())) << text;
    }
  }
  EXPECT_EQ(reader.fallbacks(), 0u);
}

// A long text takes the room its compact form needs, not six times its size.
TEST(TextBuffer, RoomOfALongStringIsCounted) {
  struct Case {
    std::string text;
    size_t written;  // its compact form's size
  };
  const size_t n = size_t{8} << 20;
  const Case cases[] = {
      {std::string(n, 'a'), n + 2},
      {std::string(n, '"'), 2 * n + 2},
      {std::string(n, '\x01'), 6 * n + 2},
      {"\xC3\xA9" + std::string(n, 'b') + "\n", n + 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string_room(c.text), c.written);
    // Written from a tree and from the event reader's tape.
    Value v = c.text;
    TextBuffer from_tree;
    View(v).put(from_tree);
    std::string text;
    write(text, v);
    EXPECT_EQ(from_tree.view(), text);
    EventReader reader;
    auto read = reader.read(text);
    ASSERT_TRUE(read.ok());
    TextBuffer from_tape;
    read->put(from_tape);
    ASSERT_TRUE(read->root_tape().has_value());
    EXPECT_EQ(from_tape.view(), text);
    EXPECT_EQ(from_tape.size(), c.written);
    EXPECT_LT(from_tape.capacity(), c.written + 4096);
    TextBuffer from_member;
    auto wrapped = reader.read("[" + text + "]");
    ASSERT_TRUE(wrapped.ok());
    wrapped->for_each_item([&from_member](View item) { item.put(from_member); });
    EXPECT_EQ(from_member.view(), text);
    EXPECT_LT(from_member.capacity(), c.written + 4096);
  }
  EXPECT_EQ(string_room("short"), string_bound(5));
}

TEST(EventReader, NestingLimit) {
  EventReader reader;
  for (int depth : {1, 127, 128, 129, 200}) {
    std::string arrays = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    ExpectSameAsParse(reader, arrays);
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(static_cast<size_t>(depth), '}');
    ExpectSameAsParse(reader, objects);
    // The refusal names its line and column on a later line too.
    ExpectSameAsParse(reader, "\n  " + arrays);
  }
  EventReader deeper(kMaxDepth + 1);
  const std::string at_limit = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(deeper.read(at_limit).ok());
  EXPECT_FALSE(reader.read(at_limit).ok());
}

TEST(EventReader, NumbersAgreeWithParse) {
  EventReader reader;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> exp(-330, 310);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    char buf[64];
    // Shortest digits, and many more digits than needed.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    ExpectSameAsParse(reader, std::string("[") + buf + "]");
    std::snprintf(buf, sizeof buf, "%.25e", d);
    ExpectSameAsParse(reader, buf);
    std::snprintf(buf, sizeof buf, "%llu.%llue%d", static_cast<unsigned long long>(rng() % 1000),
                  static_cast<unsigned long long>(rng()), exp(rng));
    ExpectSameAsParse(reader, buf);
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(rng()));
    ExpectSameAsParse(reader, buf);
  }
}

// Typed reads give the same through either backing.
TEST(View, ReadsAgreeAcrossBackings) {
  const std::string text = R"({"s":"x","i":-5,"u":18446744073709551615,"big":9223372036854775808,"d":2.5,)"
                           R"("b":true,"n":null,"o":{"k":"v","k":"w"},"a":[1,"two",{"z":0}],"z":0,"neg0":-0})";
  EventReader reader;
  auto tape = reader.read(text);
  ASSERT_TRUE(tape.ok());
  const Value value = parse(text).value();
  const View tree(value);
  EXPECT_EQ(reader.fallbacks(), 0u);
  for (const View& v : {*tape, tree}) {
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.member("s").string(), "x");
    EXPECT_FALSE(v.member("s").i64());
    EXPECT_EQ(v.member("i").i64(), -5);
    EXPECT_FALSE(v.member("i").u64());
    EXPECT_EQ(v.member("i").f64(), -5.0);
    EXPECT_EQ(v.member("u").u64(), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(v.member("u").i64());
    EXPECT_FALSE(v.member("big").i64());
    EXPECT_EQ(v.member("big").u64(), 9223372036854775808ULL);
    EXPECT_EQ(v.member("d").f64(), 2.5);
    EXPECT_FALSE(v.member("d").i64());
    EXPECT_EQ(v.member("b").boolean(), true);
    EXPECT_FALSE(v.member("n").boolean());
    EXPECT_TRUE(static_cast<bool>(v.member("n")));
    EXPECT_FALSE(static_cast<bool>(v.member("missing")));
    EXPECT_EQ(v.member("o").member("k").string(), "w");
    EXPECT_TRUE(v.member("o").is_object());
    EXPECT_FALSE(v.member("a").is_object());
    EXPECT_TRUE(v.member("a").is_array());
    EXPECT_FALSE(static_cast<bool>(v.member("a").member("z")));
    EXPECT_FALSE(static_cast<bool>(v.member("s").member("x")));
    EXPECT_EQ(v.member("neg0").i64(), 0);
    std::vector<std::string> items;
    v.member("a").for_each_item([&items](View item) {
      std::string out;
      item.write(out);
      items.push_back(out);
    });
    EXPECT_EQ(items, (std::vector<std::string>{"1", "\"two\"", R"({"z":0})"}));
    int none = 0;
    v.member("o").for_each_item([&none](View) { ++none; });
    EXPECT_EQ(none, 0);
    static constexpr std::string_view kKeys[] = {"z", "o", "missing", "s"};
    const auto m = v.members_of(kKeys);
    EXPECT_EQ(m[0].i64(), 0);
    EXPECT_EQ(m[1].member("k").string(), "w");
    EXPECT_FALSE(static_cast<bool>(m[2]));
    EXPECT_EQ(m[3].string(), "x");
    std::string out;
    v.write(out);
    EXPECT_EQ(out, write(value));
  }
  const View missing;
  std::string out;
  missing.write(out);
  EXPECT_EQ(out, "null");
  EXPECT_FALSE(missing.string());
  EXPECT_FALSE(missing.is_object());
}

// Lookups of many keys at once: keys of one length, keys that are prefixes
// of others, long keys (64 bytes and more), an empty key, keys asked twice,
// repeated members (the later one wins) and more keys than one pass numbers.
TEST(View, ManyKeysAgreeAcrossBackings) {
  const std::string long_a(64, 'a');
  const std::string long_b = std::string(63, 'a') + "b";
  const std::string longer(300, 'k');
  std::string text = "{";
  std::vector<std::string> names = {
      "ab",   "ba",   "abc",  "",  "x", "key1", "key2", "eightchr", "sixteen_chars_ab", "seventeen_chars_a",
      long_a, long_b, longer, "ab"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + names[i] + "\":" + std::to_string(i);
  }
  text += "}";
  EventReader reader;
  auto tape = reader.read(text);
  ASSERT_TRUE(tape.ok());
  EXPECT_EQ(reader.fallbacks(), 0u);
  const Value value = parse(text).value();
  const View tree(value);

  std::vector<std::string> asked = names;
  asked.insert(asked.end(),
               {"a", "abcd", "key3", "eightchx", std::string(64, 'b'), std::string(299, 'k'), "ab", longer});
  std::vector<std::string_view> keys(asked.begin(), asked.end());
  // More than 255 keys: past what one pass numbers.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("m" + std::to_string(i));
  std::vector<std::string_view> many_keys(keys);
  many_keys.insert(many_keys.end(), many.begin(), many.end());

  for (const std::vector<std::string_view>* list : {&keys, &many_keys}) {
    std::vector<View> from_tape(list->size()), from_tree(list->size());
    tape->find(list->data(), list->size(), from_tape.data());
    tree.find(list->data(), list->size(), from_tree.data());
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string_view key = (*list)[i];
      EXPECT_EQ(static_cast<bool>(from_tape[i]), static_cast<bool>(from_tree[i])) << key;
      EXPECT_EQ(from_tape[i].i64(), from_tree[i].i64()) << key;
      EXPECT_EQ(from_tape[i].i64(), tape->member(key).i64()) << key;
    }
  }
  // A prepared list finds the same, in both backings and in a missing view;
  // its slots are shared by many of these names (64 slots, 22 names), and
  // the repeated names find the same member.
  const KeySet set(keys.data(), keys.size());
  ASSERT_EQ(set.size(), keys.size());
  std::vector<View> from_tape(keys.size()), from_tree(keys.size()), from_none(keys.size());
  tape->find(set, from_tape.data());
  tree.find(set, from_tree.data());
  View().find(set, from_none.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(from_tape[i].i64(), tape->member(keys[i]).i64()) << keys[i];
    EXPECT_EQ(from_tree[i].i64(), tape->member(keys[i]).i64()) << keys[i];
    EXPECT_FALSE(static_cast<bool>(from_none[i])) << keys[i];
  }
  // Not an object: nothing found.
  EventReader other;
  auto array = other.read("[1,2]");
  ASSERT_TRUE(array.ok());
  std::vector<View> from_array(keys.size());
  array->find(set, from_array.data());
  for (const View& v : from_array) EXPECT_FALSE(static_cast<bool>(v));
  // "ab" comes twice: the later value.
  EXPECT_EQ(tape->member("ab").i64(), 13);
  EXPECT_EQ(tape->member("").i64(), 3);
  EXPECT_EQ(tape->member(long_b).i64(), 11);
  EXPECT_EQ(tape->member(longer).i64(), 12);
  EXPECT_FALSE(static_cast<bool>(tape->member("abcd")));
}

// The walk of an object's tape words yields, for every name found, the view
// simdjson's own iterator gives (the same type, the same text written, the
// same members below it) and the tape index of its value. A view walked on
// the index of another object (the root's view on a nested object's index,
// a nested object's view on the root's) finds nothing.
TEST(Tape, WalkOfAnObjectFindsWhatTheIteratorFinds) {
  static constexpr std::string_view kNames[] = {"a", "b", "id", "list", "obj", "zz", "n"};
  const KeySet set(kNames);
  const char* texts[] = {
      R"({"a":1,"b":"two","id":3.5,"list":[1,{"a":2}],"obj":{"a":{"b":[]}},"zz":null,"n":-7})",
      R"({"obj":{"id":"x"},"obj":{"id":"y","a":[{},{}]},"a":true,"a":false,"q":{"a":1}})",
      R"({"zz":18446744073709551615,"b":{"list":[[],[[]]],"zz":"in"},"list":"s","n":{}})",
      R"({})",
      R"({"x":{"a":1},"y":[{"b":2}],"id":"last"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EventReader reader;
    const View root = reader.read(text).value();
    const std::optional<Tape> tape = root.root_tape();
    ASSERT_TRUE(tape.has_value());
    // The root and, below it, every object the iterator's lookup reaches.
    std::vector<std::pair<View, Tape::Index>> objects = {{root, Tape::kRoot}};
    for (size_t o = 0; o < objects.size(); ++o) {
      const auto [view, index] = objects[o];
      std::array<View, std::size(kNames)> by_walk, by_iterator;
      std::array<Tape::Index, std::size(kNames)> at{};
      const uint64_t walked = view.find(set, by_walk.data(), *tape, index, at.data());
      const uint64_t iterated = view.find(set, by_iterator.data());
      EXPECT_EQ(walked, iterated);
      for (size_t i = 0; i < std::size(kNames); ++i) {
        if (!(walked & (uint64_t{1} << i))) continue;
        std::string from_walk, from_iterator;
        by_walk[i].write(from_walk);
        by_iterator[i].write(from_iterator);
        EXPECT_EQ(from_walk, from_iterator) << kNames[i];
        EXPECT_EQ(by_walk[i].is_object(), by_iterator[i].is_object()) << kNames[i];
        EXPECT_EQ(by_walk[i].string(), by_iterator[i].string()) << kNames[i];
        EXPECT_EQ(by_walk[i].f64(), by_iterator[i].f64()) << kNames[i];
        TextBuffer from_index;
        tape->put(from_index, at[i]);
        EXPECT_EQ(from_index.view(), from_iterator) << kNames[i];
        if (by_walk[i].is_object()) {
          objects.emplace_back(by_walk[i], at[i]);
          // A view walked on another object's index finds nothing.
          std::array<View, std::size(kNames)> none;
          std::array<Tape::Index, std::size(kNames)> none_at{};
          EXPECT_EQ(by_iterator[i].find(set, none.data(), *tape, Tape::kRoot, none_at.data()), 0u) << kNames[i];
          EXPECT_EQ(root.find(set, none.data(), *tape, at[i], none_at.data()), 0u) << kNames[i];
        }
      }
    }
  }
}

// A prepared list's lookup writes only the entries of the names it finds:
// the others keep what the caller put there, on every backing and for
// values that are not objects, and the bits say which were found.
TEST(View, PreparedFindLeavesTheOthersAsTheyAre) {
  static constexpr std::string_view kNames[] = {"a", "b", "c", "zz"};
  const KeySet set(kNames);
  const Value marker_value = parse(R"("kept")").value();
  struct Row {
    const char* text;
    uint64_t found;  // the bits the lookup yields
  };
  const Row rows[] = {
      {R"({"a":1,"c":3})", 0b0101},
      {R"({"b":2,"b":20,"x":9})", 0b0010},
      {R"({"zz":4,"a":1,"b":2,"c":3})", 0b1111},
      {R"({})", 0},
      {R"({"y":1})", 0},
      {R"([1,2])", 0},
      {R"("a")", 0},
  };
  for (const Row& row : rows) {
    const Value tree_value = parse(row.text).value();
    EventReader reader;
    auto tape = reader.read(row.text);
    ASSERT_TRUE(tape.ok()) << row.text;
    const std::pair<const char*, View> backings[] = {{"tape", *tape}, {"tree", View(tree_value)}};
    for (const auto& [name, view] : backings) {
      std::array<View, std::size(kNames)> out;
      out.fill(View(marker_value));
      const uint64_t found = view.find(set, out.data());
      EXPECT_EQ(found, row.found) << name << " " << row.text;
      for (size_t i = 0; i < std::size(kNames); ++i) {
        if (found & (uint64_t{1} << i)) {
          EXPECT_EQ(out[i].i64(), view.member(kNames[i]).i64()) << name << " " << row.text << " " << kNames[i];
        } else {
          EXPECT_EQ(out[i].string(), "kept") << name << " " << row.text << " " << kNames[i];
        }
      }
    }
  }
  // A missing view finds nothing and writes nothing.
  std::array<View, std::size(kNames)> out;
  out.fill(View(marker_value));
  EXPECT_EQ(View().find(set, out.data()), 0u);
  for (const View& v : out) EXPECT_EQ(v.string(), "kept");
}

// A text without a backslash has its tape's strings written as their bytes
// between quotes: the same text as the tree's writing for strings of every
// length around the word copies (raw multi-byte characters, 0x7F and the
// solidus among them, which the compact form leaves as they are). A
// backslash anywhere, a key's or a value's, sends every string through the
// escaping writer.
TEST(Tape, StringsOfATextWithoutBackslashAreCopiedWhole) {
  const std::string pieces[] = {"a", "\xC3\xA9", "/", "\x7F", "\xE2\x82\xAC", " ", "\xF0\x9F\x98\x80", "Z"};
  struct Row {
    std::string text;
    bool plain;
  };
  std::vector<Row> rows;
  for (size_t n = 0; n <= 40; ++n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += pieces[(n + i) % std::size(pieces)];
    rows.push_back({R"({"k":")" + s + R"(","a":[")" + s + R"(",{"x":")" + s + R"("}],")" + s + R"(":1})", true});
  }
  rows.push_back({R"({"k":"a\/b","b":"plain"})", false});
  rows.push_back({R"({"k\u0041":"plain","b":"x"})", false});
  rows.push_back({R"({"k":"tab\there"})", false});
  rows.push_back({R"("\\")", false});
  EventReader reader;
  for (const Row& row : rows) {
    auto view = reader.read(row.text);
    ASSERT_TRUE(view.ok()) << row.text;
    const std::optional<Tape> tape = view->root_tape();
    ASSERT_TRUE(tape.has_value()) << row.text;
    EXPECT_EQ(tape->plain_strings(), row.plain) << row.text;
    TextBuffer from_tape;
    tape->put(from_tape, Tape::kRoot);
    std::string from_tree;
    write(from_tree, parse(row.text).value());
    EXPECT_EQ(from_tape.view(), from_tree) << row.text;
    std::string in_place = row.text;
    auto again = reader.read_in_place(in_place);
    ASSERT_TRUE(again.ok()) << row.text;
    EXPECT_EQ(again->root_tape()->plain_strings(), row.plain) << row.text;
    std::string written;
    again->write(written);
    EXPECT_EQ(written, from_tree) << row.text;
  }
}

// Whether a document's strings are plain is worked out once per text read:
// the tape taken again and again, or the whole document written between,
// keeps the answer of its own text, and the next text read (by either
// call, after a text the fallback reader took too) has its own. A flag
// kept from the text before would copy a string that needs its escapes.
TEST(Tape, PlainStringsBelongToTheTextRead) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {R"({"k":"a"})", true},
      {R"({"k":"a\"b"})", false},
      {R"({"k":"c"})", true},
      {R"({"k":"c"})", true},
      {R"({"k":"\\"})", false},
      {R"({"k":"\\"})", false},
      {R"({"k":18446744073709551616})", false},  // read by the fallback reader: no tape
      {R"({"k":"d"})", true},
      {R"({"q\"":"e"})", false},
      {R"(["x"])", true},
  };
  EventReader reader;
  for (size_t round = 0; round < 2; ++round) {
    for (const auto& [text, plain] : texts) {
      std::string kept = text;
      auto view = round == 0 ? reader.read(text) : reader.read_in_place(kept);
      ASSERT_TRUE(view.ok()) << text;
      std::string from_tree;
      write(from_tree, parse(text).value());
      if (!view->root_tape()) {
        EXPECT_GT(reader.fallbacks(), 0u) << text;
        continue;
      }
      for (int use = 0; use < 3; ++use) {
        EXPECT_EQ(view->root_tape()->plain_strings(), plain) << text << " use " << use;
        std::string written;
        view->write(written);
        EXPECT_EQ(written, from_tree) << text << " use " << use;
        TextBuffer from_tape;
        view->root_tape()->put(from_tape, Tape::kRoot);
        EXPECT_EQ(from_tape.view(), from_tree) << text << " use " << use;
      }
    }
  }
}

// What the reader cannot take itself it reads through `parse`.
TEST(EventReader, FallsBackForWhatItRefuses) {
  EventReader reader;
  ASSERT_TRUE(reader.read(R"({"a":1})").ok());
  EXPECT_EQ(reader.fallbacks(), 0u);
  auto big = reader.read(R"({"a":18446744073709551616})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(reader.fallbacks(), 1u);
  EXPECT_EQ(big->member("a").f64(), 18446744073709551616.0);
  EXPECT_FALSE(big->member("a").u64());
  auto bad = reader.read("{\"a\":1,\n\"b\":}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), parse("{\"a\":1,\n\"b\":}").error().text());
  EXPECT_EQ(reader.fallbacks(), 2u);
  // The reader goes on with the fast path afterwards.
  auto again = reader.read(R"({"a":[true]})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(reader.fallbacks(), 2u);
}

// A type letter the tape walk does not know (a newer simdjson's, say) stops
// the program rather than writing something else in its place.
TEST(TapeDeathTest, StopsAtATypeItDoesNotKnow) {
  simdjson::dom::document doc;
  doc.tape.reset(new uint64_t[3]);
  doc.tape[0] = (uint64_t{'r'} << 56) | 2;
  doc.tape[1] = uint64_t{'Z'} << 56;
  doc.tape[2] = uint64_t{'r'} << 56;
  doc.string_buf.reset(new uint8_t[8]());
  const Tape tape(doc);
  TextBuffer out;
  EXPECT_DEATH(tape.put(out, Tape::kRoot), "unknown tape type 90");
}

}  // namespace
}  // namespace vigil::json
