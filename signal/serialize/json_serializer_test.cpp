// The stored records' JSON text, byte for byte: every field of a session
// record and of a sender-key record, set, null and empty.
#include "signal/serialize/json_serializer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "kit/encoding.h"
#include "signal/logger/logger.h"

namespace signal_protocol::serialize {
namespace {

namespace rec = state::record;
namespace grec = groups::state::record;

// Gives n copies of one letter, so a field that lands in the wrong place shows up by its letter in
// the text or in a failure message.
std::string Fill(char c, size_t n) { return std::string(n, c); }

// Builds a chain whose three byte fields take neighbouring letters, starting at `c`. Chain('s',
// true, 1) has a public key of 's', a private key of 't', a chain key of 'u' and index 8, so
// swapped fields cannot compare equal.
rec::ChainStructure Chain(char c, bool priv, int keys) {
  rec::ChainStructure ch;
  // The leading 0x05 byte makes this 33 bytes, which base64 writes as 44 characters with no
  // padding. The plain 32-byte values end in one "=".
  ch.SenderRatchetKeyPublic = "\x05" + Fill(c, 32);
  // Without `priv` the field stays unset, and the expected text has null there rather than an
  // empty string.
  if (priv) ch.SenderRatchetKeyPrivate = Fill(static_cast<char>(c + 1), 32);
  // The index depends on the number of message keys: 7 with none, 8 with one, 9 with two. This
  // tells the chains of one record apart.
  ch.ChainKey = keys::chain::KeyStructure{Fill(static_cast<char>(c + 2), 32), static_cast<uint32_t>(7 + keys)};
  for (int i = 0; i < keys; i++) {
    // The byte fields are the same for each message key. Only the index, counted from 0, differs,
    // so it alone shows whether the list kept its order.
    ch.MessageKeys.push_back(
        keys::message::KeysStructure{Fill('k', 32), Fill('m', 32), Fill('i', 16), static_cast<uint32_t>(i)});
  }
  return ch;
}

// The session record behind kSessionText. A changed value here needs the same change in that text
// and in the field checks of the one-pass test, which read this record back.
rec::SessionStructure FullSession() {
  rec::StateStructure s;
  s.LocalIdentityPublic = "\x05" + Fill('L', 32);
  // The largest 32-bit unsigned value. A detour through a signed 32-bit number would show as -1 in
  // the text.
  s.LocalRegistrationID = 4294967295u;
  s.NeedsRefresh = true;
  rec::PendingKeyExchangeStructure e;
  e.Sequence = 9;
  e.LocalBaseKeyPublic = Fill('a', 32);
  e.LocalBaseKeyPrivate = Fill('b', 32);
  e.LocalRatchetKeyPublic = Fill('c', 32);
  // 31 bytes leave one byte over after ten groups of three, so this value ends in "==". With the
  // 32-byte and 33-byte values, each of the three base64 endings occurs in the record.
  e.LocalRatchetKeyPrivate = Fill('d', 31);
  e.LocalIdentityKeyPublic = Fill('e', 32);
  // Present but empty. It must be written as "" and read back as an empty string, distinct from
  // the null of an unset field.
  e.LocalIdentityKeyPrivate = std::string();
  s.PendingKeyExchange = e;
  rec::PendingPreKeyStructure pp;
  // The braces fill Value and then IsEmpty, and the text holds them as a nested object,
  // {"Value":77,"IsEmpty":false}.
  pp.PreKeyID = optional::Uint32{77, false};
  pp.SignedPreKeyID = 3;
  pp.BaseKey = "\x05" + Fill('B', 32);
  s.PendingPreKey = pp;
  s.PreviousCounter = 12;
  // One chain with no message keys and one with two, so the text shows both an empty list and a
  // filled one.
  s.ReceiverChains = {Chain('p', false, 0), Chain('q', false, 2)};
  s.RemoteIdentityPublic = "\x05" + Fill('R', 32);
  s.RemoteRegistrationID = 0;
  s.RootKey = Fill('r', 32);
  s.SenderBaseKey = "\x05" + Fill('S', 32);
  s.SenderChain = Chain('s', true, 1);
  s.SessionVersion = 3;

  rec::StateStructure bare;  // everything absent
  // A negative version shows that this field is written and read with its sign, unlike the
  // unsigned counters and registration IDs.
  bare.SessionVersion = -2;
  // Starts as a copy of `bare` and then gains two nested structures left at their defaults. The
  // text must show them as objects with null, zero or empty members, where `bare` has a plain
  // null.
  rec::StateStructure pending = bare;
  pending.PendingPreKey = rec::PendingPreKeyStructure{};
  pending.SenderChain = rec::ChainStructure{};

  rec::SessionStructure out;
  out.SessionState = s;
  out.PreviousStates = {bare, pending};
  return out;
}

// The sender-key record behind kSenderKeyText: a state with a private signing key and no message
// keys, one with message keys and no private key, and one left at its defaults. The tests below
// find them by position, so their order matters.
grec::SenderKeyStructure FullSenderKey() {
  grec::SenderKeyStateStructure own;
  own.KeyID = 123456789;
  own.SenderChainKey = grec::SenderChainKeyStructure{5, Fill('c', 32)};
  own.SigningKeyPrivate = Fill('p', 32);
  own.SigningKeyPublic = "\x05" + Fill('P', 32);
  grec::SenderKeyStateStructure peer;
  peer.KeyID = 1;
  // The first message key has each field set. The second has an absent IV, an empty cipher key and
  // a one-byte seed, which come out as null, "" and "dA==".
  peer.Keys = {grec::SenderMessageKeyStructure{2, Fill('i', 16), Fill('k', 32), Fill('s', 32)},
               grec::SenderMessageKeyStructure{3, std::nullopt, std::string(), Fill('t', 1)}};
  // The chain key structure is present while the bytes inside it are absent. The text keeps the
  // object and its iteration and puts null only at the inner member.
  peer.SenderChainKey = grec::SenderChainKeyStructure{4, std::nullopt};
  peer.SigningKeyPublic = "\x05" + Fill('Q', 32);
  grec::SenderKeyStateStructure empty;
  grec::SenderKeyStructure out;
  out.SenderKeyStates = {own, peer, empty};
  return out;
}

// The texts as the records' first writer made them.
const char* const kSessionText =
    "{\"SessionState\":{\"LocalIdentityPublic\":\"BUxMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExM\",\"LocalRegistra"
    "tionID\":4294967295,\"NeedsRefresh\":true,\"PendingKeyExchange\":{\"Sequence\":9,\"LocalBaseKeyPublic\":\"YWFh"
    "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=\",\"LocalBaseKeyPrivate\":\"YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJ"
    "iYmJiYmI=\",\"LocalRatchetKeyPublic\":\"Y2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2M=\",\"LocalRatchetKeyPr"
    "ivate\":\"ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZA==\",\"LocalIdentityKeyPublic\":\"ZWVlZWVlZWVlZWVlZWVl"
    "ZWVlZWVlZWVlZWVlZWVlZWU=\",\"LocalIdentityKeyPrivate\":\"\"},\"PendingPreKey\":{\"PreKeyID\":{\"Value\":77,\"IsE"
    "mpty\":false},\"SignedPreKeyID\":3,\"BaseKey\":\"BUJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJC\"},\"PreviousC"
    "ounter\":12,\"ReceiverChains\":[{\"SenderRatchetKeyPublic\":\"BXBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw"
    "\",\"SenderRatchetKeyPrivate\":null,\"ChainKey\":{\"Key\":\"cnJycnJycnJycnJycnJycnJycnJycnJycnJycnJycnI=\",\"I"
    "ndex\":7},\"MessageKeys\":[]},{\"SenderRatchetKeyPublic\":\"BXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFx\","
    "\"SenderRatchetKeyPrivate\":null,\"ChainKey\":{\"Key\":\"c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=\",\"Ind"
    "ex\":9},\"MessageKeys\":[{\"CipherKey\":\"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\",\"MacKey\":\"bW1tbW1t"
    "bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW0=\",\"IV\":\"aWlpaWlpaWlpaWlpaWlpaQ==\",\"Index\":0},{\"CipherKey\":\"a2tra"
    "2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\",\"MacKey\":\"bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW0=\",\"IV"
    "\":\"aWlpaWlpaWlpaWlpaWlpaQ==\",\"Index\":1}]}],\"RemoteIdentityPublic\":\"BVJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSU"
    "lJSUlJSUlJS\",\"RemoteRegistrationID\":0,\"RootKey\":\"cnJycnJycnJycnJycnJycnJycnJycnJycnJycnJycnI=\",\"Send"
    "erBaseKey\":\"BVNTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NT\",\"SenderChain\":{\"SenderRatchetKeyPublic\":\"B"
    "XNzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nz\",\"SenderRatchetKeyPrivate\":\"dHR0dHR0dHR0dHR0dHR0dHR0dHR0"
    "dHR0dHR0dHR0dHQ=\",\"ChainKey\":{\"Key\":\"dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXU=\",\"Index\":8},\"Messa"
    "geKeys\":[{\"CipherKey\":\"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\",\"MacKey\":\"bW1tbW1tbW1tbW1tbW1tb"
    "W1tbW1tbW1tbW1tbW1tbW0=\",\"IV\":\"aWlpaWlpaWlpaWlpaWlpaQ==\",\"Index\":0}]},\"SessionVersion\":3},\"PreviousS"
    "tates\":[{\"LocalIdentityPublic\":null,\"LocalRegistrationID\":0,\"NeedsRefresh\":false,\"PendingKeyExchange"
    "\":null,\"PendingPreKey\":null,\"PreviousCounter\":0,\"ReceiverChains\":[],\"RemoteIdentityPublic\":null,\"Rem"
    "oteRegistrationID\":0,\"RootKey\":null,\"SenderBaseKey\":null,\"SenderChain\":null,\"SessionVersion\":-2},{\"L"
    "ocalIdentityPublic\":null,\"LocalRegistrationID\":0,\"NeedsRefresh\":false,\"PendingKeyExchange\":null,\"Pen"
    "dingPreKey\":{\"PreKeyID\":null,\"SignedPreKeyID\":0,\"BaseKey\":null},\"PreviousCounter\":0,\"ReceiverChains\""
    ":[],\"RemoteIdentityPublic\":null,\"RemoteRegistrationID\":0,\"RootKey\":null,\"SenderBaseKey\":null,\"Sender"
    "Chain\":{\"SenderRatchetKeyPublic\":null,\"SenderRatchetKeyPrivate\":null,\"ChainKey\":null,\"MessageKeys\":["
    "]},\"SessionVersion\":-2}]}";
// Compared byte for byte with what the serializer writes, so member order, the lack of whitespace,
// and nulls written out instead of left out are all part of what is tested.
const char* const kSenderKeyText =
    "{\"SenderKeyStates\":[{\"Keys\":[],\"KeyID\":123456789,\"SenderChainKey\":{\"Iteration\":5,\"ChainKey\":\"Y2NjY2N"
    "jY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2M=\"},\"SigningKeyPrivate\":\"cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHB"
    "wcHA=\",\"SigningKeyPublic\":\"BVBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ\"},{\"Keys\":[{\"Iteration\":2,\"I"
    "V\":\"aWlpaWlpaWlpaWlpaWlpaQ==\",\"CipherKey\":\"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\",\"Seed\":\"c3N"
    "zc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=\"},{\"Iteration\":3,\"IV\":null,\"CipherKey\":\"\",\"Seed\":\"dA==\"}],"
    "\"KeyID\":1,\"SenderChainKey\":{\"Iteration\":4,\"ChainKey\":null},\"SigningKeyPrivate\":null,\"SigningKeyPubli"
    "c\":\"BVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFR\"},{\"Keys\":[],\"KeyID\":0,\"SenderChainKey\":null,\"Signi"
    "ngKeyPrivate\":null,\"SigningKeyPublic\":null}]}";

// A text for both readers of a record, and whether the one pass takes it.
struct ReaderCase {
  // Printed with each failed check, since one loop runs all the cases and the line number alone
  // would not tell which one failed.
  std::string name;
  // The whole input as the readers get it. It need not be valid JSON.
  std::string text;
  bool one_pass;  // the pass takes it
};

// Every case read by the serializer, by the one pass and through the tree:
// the serializer gives what the tree gives (the same record, written back
// to the same bytes, or the same error, logged once), and the pass gives
// the same record where it takes the text.
template <typename Serializer, typename OnePass, typename Tree>
void ExpectReadersAgree(const Serializer& ser, const std::vector<ReaderCase>& cases, OnePass one_pass, Tree tree_read) {
  // Holds the log lines of the current case, so a test can count them and not only look at the
  // returned error.
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) {
    auto pass = one_pass(c.text);
    // The expected flag is checked apart from the result. A text that falls through to the tree
    // still reads correctly, so without this check a pass that refused everything would go
    // unnoticed.
    EXPECT_EQ(pass.has_value(), c.one_pass) << c.name;
    auto tree = tree_read(c.text);
    // Drops what the two direct reads above may have logged, so that only lines from the
    // serializer's own read are counted.
    lines.clear();
    auto read = ser.Deserialize(c.text);
    // The lines below use either error() or the value of both results, so both must have gone the
    // same way before going on. ASSERT returns from the function, which is why this helper has to
    // return void.
    ASSERT_EQ(read.ok(), tree.ok()) << c.name;
    if (!tree.ok()) {
      EXPECT_EQ(read.error().text(), tree.error().text()) << c.name;
      EXPECT_EQ(lines.size(), 1u) << c.name;  // logged once, as before
      continue;
    }
    // A read that succeeds must log nothing, even when the one pass refused the text and the tree
    // then took it, as with a key given twice.
    EXPECT_TRUE(lines.empty()) << c.name;
    // The structures are compared through their written text, which covers nested lists and
    // optional members in a single check.
    EXPECT_EQ(ser.Serialize(*read), ser.Serialize(*tree)) << c.name;
    // An empty `pass` is no error here: the flag check above has already settled whether this text
    // should have been taken.
    if (pass) {
      EXPECT_EQ(ser.Serialize(*pass), ser.Serialize(*tree)) << c.name;
    }
  }
  logger::SetSink(logger::FdSink(1));
}

// Writes the full record, reads it back and writes it again, then checks the two edges: a single
// state written alone, and a record with nothing in it.
TEST(JSONRecordText, SessionRecordBytes) {
  const JSONSessionSerializer ser;
  EXPECT_EQ(ser.Serialize(FullSession()), kSessionText);
  // Read back and written again: the same bytes.
  auto read = ser.Deserialize(kSessionText);
  // Stops the test before `*read` is used on a failed read, and prints the reader's own error
  // text.
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(ser.Serialize(*read), kSessionText);
  // One state alone, as the state serializer writes it: the record's inner object.
  const std::string state = JSONStateSerializer().Serialize(*FullSession().SessionState);
  // ordered_json keeps members in the order of the text. The plain json type sorts keys, which
  // would move "Sequence" behind the keys starting with "Local" and make the dump differ. dump()
  // with no argument writes compact text.
  EXPECT_EQ(nlohmann::ordered_json::parse(kSessionText)["SessionState"].dump(), state);
  EXPECT_EQ(JSONSessionSerializer().Serialize(rec::SessionStructure{}), R"({"SessionState":null,"PreviousStates":[]})");
}

// A session record is read in one pass over the parse events, and through
// the document tree only when that pass refuses it. Both readers give the
// same for every input: the same structure (written back, the same bytes),
// or the same error; the pass takes every record as written and the
// well-formed variations a reader meets (unknown keys, nulls, missing keys,
// another order, whitespace).
TEST(JSONRecordText, SessionRecordReadInOnePassAsThroughTheTree) {
  using J = nlohmann::ordered_json;
  // The tree that the edited cases start from. Names in the edits, such as index 1 of
  // ReceiverChains, refer to what FullSession put there.
  const J good = J::parse(kSessionText);
  // Each case gets its own copy of the good record, changed by `f` and written compact, so no edit
  // leaks into the next case.
  auto edit = [&](auto&& f) {
    J j = good;
    f(j);
    return j.dump();
  };
  const std::string golden = kSessionText;
  std::string twice = golden;  // a key given twice: the tree keeps the last
  // find() gives the first match, which lies in SessionState, ahead of the previous states. The
  // text then holds 99 followed by the real 12, so a reader that keeps the last value gets 12.
  twice.insert(twice.find("\"PreviousCounter\""), "\"PreviousCounter\":99,");
  // A false flag means only that the one pass leaves the text to the tree. Whether the tree then
  // reads it or reports an error is not written down here; the serializer has to follow the tree
  // either way.
  std::vector<ReaderCase> cases = {
      {"as written", golden, true},
      {"null record", "null", true},
      {"empty object", "{}", true},
      {"whitespace", good.dump(2), true},
      {"unknown keys at every level", edit([](J& j) {
         // The skipped array holds an object with a key named "SessionState". A reader that
         // matched names without regard to depth would take it for the record's own member.
         j["Extra"] = J::array({1, J::object({{"SessionState", nullptr}}), J::array({"x", 1.5})});
         j["SessionState"]["Unknown"] = J::object({{"a", J::array({J::object(), J::array()})}, {"b", -1}});
         j["SessionState"]["ReceiverChains"][1]["More"] = true;
         // An unknown member's string must be skipped, not decoded; decoding it as base64 would
         // make the pass refuse a text it should take.
         j["SessionState"]["SenderChain"]["ChainKey"]["Note"] = "not base64 !";
         j["SessionState"]["SenderChain"]["MessageKeys"][0]["Weight"] = 0.5;
         j["SessionState"]["PendingPreKey"]["PreKeyID"]["Other"] = nullptr;
         // Several levels of objects and arrays under one unknown key. Skipping has to follow the
         // nesting down and back up, or the members after it would be read at the wrong level.
         j["PreviousStates"][1]["Z"] = J::object({{"ZZ", J::object({{"ZZZ", J::array({J::array({J::array()})})}})}});
       }),
       true},
      {"missing keys", edit([](J& j) {
         // Erases a number, a whole structure, a nested structure, a flag and a list, one of each
         // kind that may be missing. The tree's result says what each then reads as.
         j["SessionState"].erase("PreviousCounter");
         j["SessionState"].erase("SenderChain");
         j["SessionState"]["ReceiverChains"][1].erase("ChainKey");
         j["SessionState"]["PendingPreKey"]["PreKeyID"].erase("IsEmpty");
         j.erase("PreviousStates");
       }),
       true},
      {"nulls", edit([](J& j) {
         j["SessionState"]["ReceiverChains"] = nullptr;
         // A null among the message keys is taken by the pass, while a null among the receiver
         // chains or previous states is refused further down. The two kinds of list do not follow
         // the same rule.
         j["SessionState"]["SenderChain"]["MessageKeys"].push_back(nullptr);
         j["SessionState"]["SenderChain"]["ChainKey"]["Key"] = nullptr;
         j["SessionState"]["LocalRegistrationID"] = nullptr;
         j["SessionState"]["NeedsRefresh"] = nullptr;
         j["PreviousStates"] = nullptr;
       }),
       true},
      {"another order", edit([](J& j) {
         // Rebuilds the state with its members in reverse, so SessionVersion comes first. Only
         // this level is turned round; the nested objects keep their own order.
         J st = J::object();
         auto& from = j["SessionState"];
         for (auto it = from.rbegin(); it != from.rend(); ++it) st[it.key()] = *it;
         // The record's two members are swapped as well, which puts the previous states ahead of
         // the current one.
         J out = J::object();
         out["PreviousStates"] = j["PreviousStates"];
         out["SessionState"] = st;
         // Assigned last, because `from` refers into `j` and would no longer be valid once `j` is
         // replaced.
         j = out;
       }),
       true},
      {"bounds", edit([](J& j) {
         // The outermost values the fields can hold. The cases "int too large", "int too small"
         // and "too large" below go one step past them, so both sides of each limit are tested.
         j["SessionState"]["SessionVersion"] = std::numeric_limits<int>::min();
         j["PreviousStates"][0]["SessionVersion"] = std::numeric_limits<int>::max();
         j["SessionState"]["RemoteRegistrationID"] = 4294967295u;
         j["SessionState"]["PreviousCounter"] = 0;
       }),
       true},
      {"escaped key", R"({"Session\u0053tate":null,"PreviousStates":[]})", true},
      {"a key given twice", twice, false},
      {"negative", edit([](J& j) { j["SessionState"]["PreviousCounter"] = -1; }), false},
      {"too large", edit([](J& j) { j["SessionState"]["RemoteRegistrationID"] = 4294967296ULL; }), false},
      {"int too large", edit([](J& j) { j["SessionState"]["SessionVersion"] = 2147483648LL; }), false},
      {"int too small", edit([](J& j) { j["SessionState"]["SessionVersion"] = -2147483649LL; }), false},
      {"whole float", edit([](J& j) { j["SessionState"]["PreviousCounter"] = 1.0; }), false},
      {"huge number", R"({"SessionState":{"PreviousCounter":123456789012345678901234567890}})", false},
      {"string for number", edit([](J& j) { j["SessionState"]["SessionVersion"] = "3"; }), false},
      {"bool for number", edit([](J& j) { j["SessionState"]["PreviousCounter"] = true; }), false},
      {"number for bool", edit([](J& j) { j["SessionState"]["NeedsRefresh"] = 1; }), false},
      {"number for bytes", edit([](J& j) { j["SessionState"]["RootKey"] = 5; }), false},
      {"object for bytes", edit([](J& j) { j["SessionState"]["RootKey"] = J::object(); }), false},
      {"short base64", edit([](J& j) {
         // The three strings hold two, one and three bytes: one "=", two "=" and no padding. Each
         // is a single base64 group, so the last group is also the first.
         j["SessionState"]["RootKey"] = "QUI=";
         j["SessionState"]["SenderBaseKey"] = "dA==";
         j["SessionState"]["RemoteIdentityPublic"] = "QUJD";
       }),
       true},
      {"bad base64", edit([](J& j) { j["SessionState"]["RootKey"] = "!!!!"; }), false},
      {"base64 with bits left over", edit([](J& j) { j["SessionState"]["RootKey"] = "QR=="; }), false},
      {"base64 with spaces", edit([](J& j) { j["SessionState"]["RootKey"] = " QUJD"; }), false},
      {"base64 with a line end", edit([](J& j) { j["SessionState"]["RootKey"] = "QUJD\n"; }), false},
      {"base64 short of padding", edit([](J& j) { j["SessionState"]["RootKey"] = "QQ="; }), false},
      {"base64 without padding", edit([](J& j) { j["SessionState"]["RootKey"] = "QQ"; }), false},
      {"base64 over-padded", edit([](J& j) { j["SessionState"]["RootKey"] = "Q==="; }), false},
      {"base64 padded inside", edit([](J& j) { j["SessionState"]["RootKey"] = "QQ==QQ=="; }), false},
      {"base64 url alphabet", edit([](J& j) { j["SessionState"]["RootKey"] = "-_-_"; }), false},
      {"bad base64 in a key", edit([](J& j) { j["SessionState"]["SenderChain"]["ChainKey"]["Key"] = "a"; }), false},
      {"array for object", edit([](J& j) { j["SessionState"] = J::array(); }), false},
      {"string for object", edit([](J& j) { j["SessionState"]["PendingPreKey"]["PreKeyID"] = "1"; }), false},
      {"object for list", edit([](J& j) { j["SessionState"]["ReceiverChains"] = J::object(); }), false},
      {"null receiver chain", edit([](J& j) { j["SessionState"]["ReceiverChains"].push_back(nullptr); }), false},
      {"null previous state", edit([](J& j) { j["PreviousStates"].push_back(nullptr); }), false},
      {"number in message keys", edit([](J& j) { j["SessionState"]["SenderChain"]["MessageKeys"].push_back(1); }),
       false},
      {"list in a list", edit([](J& j) { j["SessionState"]["ReceiverChains"].push_back(J::array()); }), false},
      {"list record", "[]", false},
      {"number record", "5", false},
      {"not json", "{not json", false},
      {"cut short", golden.substr(0, golden.size() / 2), false},
      {"trailing text", golden + " x", false},
      {"empty text", "", false},
  };
  // The readers go in a fixed order, the one pass and then the tree. Swapping them would test the
  // flags against the wrong reader.
  ExpectReadersAgree(JSONSessionSerializer(), cases, ReadSessionInOnePass, ReadSessionFromTree);
  // What the golden record holds arrives field by field, not only its bytes.
  auto pass = ReadSessionInOnePass(kSessionText);
  // The checks below dereference the result and its nested optionals, so a refused text has to end
  // the test here.
  ASSERT_TRUE(pass.has_value());
  const auto& st = *pass->SessionState;
  EXPECT_EQ(st.LocalRegistrationID, 4294967295u);
  EXPECT_TRUE(st.NeedsRefresh);
  // Must be a present, empty string. Reading "" as absent would turn it into null at the next
  // write.
  EXPECT_EQ(st.PendingKeyExchange->LocalIdentityKeyPrivate, std::string());
  EXPECT_EQ(st.PendingKeyExchange->LocalRatchetKeyPrivate, Fill('d', 31));
  EXPECT_EQ(st.PendingPreKey->PreKeyID->Value, 77u);
  EXPECT_FALSE(st.PendingPreKey->PreKeyID->IsEmpty);
  ASSERT_EQ(st.ReceiverChains.size(), 2u);
  ASSERT_EQ(st.ReceiverChains[1].MessageKeys.size(), 2u);
  // The index inside the second key shows that the list was read in order and that its two entries
  // were not merged.
  EXPECT_EQ(st.ReceiverChains[1].MessageKeys[1].Index, 1u);
  EXPECT_EQ(st.ReceiverChains[1].MessageKeys[1].IV, Fill('i', 16));
  EXPECT_FALSE(st.ReceiverChains[0].SenderRatchetKeyPrivate.has_value());
  // The sender chain was built from 's', and Chain gives the chain key the letter two further on,
  // 'u'.
  EXPECT_EQ(st.SenderChain->ChainKey->Key, Fill('u', 32));
  EXPECT_EQ(st.SessionVersion, 3);
  ASSERT_EQ(pass->PreviousStates.size(), 2u);
  EXPECT_EQ(pass->PreviousStates[1].SessionVersion, -2);
  // The second previous state has a pending pre-key object whose inner PreKeyID is null, so the
  // outer value is present while the inner one is not.
  EXPECT_FALSE(pass->PreviousStates[1].PendingPreKey->PreKeyID.has_value());
  EXPECT_FALSE(pass->PreviousStates[1].SenderChain->ChainKey.has_value());
  // The null record reads as an empty one, as through the tree.
  auto empty = ReadSessionInOnePass("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->SessionState.has_value());
}

// The same round trip for the sender-key record: write, read, write again, then one state alone
// and the empty record.
TEST(JSONRecordText, SenderKeyRecordBytes) {
  const JSONSenderKeySessionSerializer ser;
  EXPECT_EQ(ser.Serialize(FullSenderKey()), kSenderKeyText);
  auto read = ser.Deserialize(kSenderKeyText);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(ser.Serialize(*read), kSenderKeyText);
  // The second state is used because it holds the most variety: two message keys, a null chain key
  // and a null private signing key.
  const std::string state = JSONSenderKeyStateSerializer().Serialize(FullSenderKey().SenderKeyStates[1]);
  EXPECT_EQ(nlohmann::ordered_json::parse(kSenderKeyText)["SenderKeyStates"][1].dump(), state);
  // With no states the list is still written, as [] and not as null or a missing member.
  EXPECT_EQ(ser.Serialize(grec::SenderKeyStructure{}), R"({"SenderKeyStates":[]})");
}

// The sender-key record, as the session record above: read in one pass,
// and through the tree only when the pass refuses it, with the same
// structure or the same error either way.
TEST(JSONRecordText, SenderKeyRecordReadInOnePassAsThroughTheTree) {
  using J = nlohmann::ordered_json;
  // The base of the edited cases, with the states in FullSenderKey's order: index 0 has no message
  // keys, index 1 has two, and index 2 is left at its defaults.
  const J good = J::parse(kSenderKeyText);
  // Works on a copy, so the cases stay independent of one another and of their order.
  auto edit = [&](auto&& f) {
    J j = good;
    f(j);
    return j.dump();
  };
  const std::string golden = kSenderKeyText;
  std::string twice = golden;  // a key given twice: the tree keeps the last
  // The first "KeyID" belongs to the first state, so that state gets 99 and then its real
  // 123456789. The pass is expected to refuse the repeat instead of choosing between the two.
  twice.insert(twice.find("\"KeyID\""), "\"KeyID\":99,");
  // As in the session cases, the flag tells only whether the pass takes the text. Nearly every
  // edit changes a single thing, so a failure points at one kind of value in one place.
  std::vector<ReaderCase> cases = {
      {"as written", golden, true},
      {"null record", "null", true},
      {"empty object", "{}", true},
      {"no states", R"({"SenderKeyStates":[]})", true},
      {"whitespace", good.dump(2), true},
      {"unknown keys at every level", edit([](J& j) {
         j["Extra"] = J::array({1, J::object({{"SenderKeyStates", nullptr}}), J::array({"x", 1.5})});
         j["SenderKeyStates"][0]["Unknown"] = J::object({{"a", J::array({J::object(), J::array()})}, {"b", -1}});
         j["SenderKeyStates"][1]["Keys"][0]["More"] = true;
         // Sits beside the real "ChainKey" member, which is base64. The reader has to tell the two
         // apart by key before it tries to decode anything.
         j["SenderKeyStates"][1]["SenderChainKey"]["Note"] = "not base64 !";
         j["SenderKeyStates"][2]["Z"] = J::object({{"ZZ", J::object({{"ZZZ", J::array({J::array({J::array()})})}})}});
       }),
       true},
      {"missing keys", edit([](J& j) {
         // Takes away a number, optional bytes and a list at different depths; the remaining
         // members of each object must still land in their own fields.
         j["SenderKeyStates"][0].erase("KeyID");
         j["SenderKeyStates"][0].erase("SigningKeyPrivate");
         j["SenderKeyStates"][1]["Keys"][0].erase("Seed");
         j["SenderKeyStates"][1]["SenderChainKey"].erase("Iteration");
         j["SenderKeyStates"][2].erase("Keys");
       }),
       true},
      {"no list of states", "{\"Other\":[]}", true},
      {"nulls", edit([](J& j) {
         j["SenderKeyStates"][0]["Keys"] = nullptr;
         // A null message key is accepted by the pass, but a null in the list of states is
         // refused, as the case "null state" below expects.
         j["SenderKeyStates"][1]["Keys"].push_back(nullptr);
         j["SenderKeyStates"][1]["Keys"][0]["Iteration"] = nullptr;
         j["SenderKeyStates"][0]["SenderChainKey"]["ChainKey"] = nullptr;
         j["SenderKeyStates"][0]["KeyID"] = nullptr;
         j["SenderKeyStates"][0]["SigningKeyPublic"] = nullptr;
       }),
       true},
      {"null list of states", R"({"SenderKeyStates":null})", true},
      {"another order", edit([](J& j) {
         // Reverses the members of each state separately, so "Keys" comes last in its object. The
         // order of the states themselves stays, as it is part of the record.
         for (auto& st : j["SenderKeyStates"]) {
           J out = J::object();
           for (auto it = st.rbegin(); it != st.rend(); ++it) out[it.key()] = *it;
           st = out;
         }
       }),
       true},
      {"bounds", edit([](J& j) {
         // Both ends of the unsigned range. The cases "negative" and "too large" below use -1 and
         // 4294967296, the first values outside it.
         j["SenderKeyStates"][0]["KeyID"] = 4294967295u;
         j["SenderKeyStates"][0]["SenderChainKey"]["Iteration"] = 0;
         j["SenderKeyStates"][1]["Keys"][0]["Iteration"] = 4294967295u;
       }),
       true},
      {"short base64", edit([](J& j) {
         // Two bytes with one "=" and three bytes with none, both far shorter than a real key: the
         // reader checks the encoding, not the length.
         j["SenderKeyStates"][0]["SigningKeyPrivate"] = "QUI=";
         j["SenderKeyStates"][0]["SenderChainKey"]["ChainKey"] = "QUJD";
       }),
       true},
      {"escaped key", R"({"SenderKey\u0053tates":[]})", true},
      {"a key given twice", twice, false},
      {"negative", edit([](J& j) { j["SenderKeyStates"][0]["KeyID"] = -1; }), false},
      {"too large", edit([](J& j) { j["SenderKeyStates"][1]["Keys"][0]["Iteration"] = 4294967296ULL; }), false},
      {"whole float", edit([](J& j) { j["SenderKeyStates"][0]["SenderChainKey"]["Iteration"] = 1.0; }), false},
      {"huge number", R"({"SenderKeyStates":[{"KeyID":123456789012345678901234567890}]})", false},
      {"string for number", edit([](J& j) { j["SenderKeyStates"][0]["KeyID"] = "3"; }), false},
      {"bool for number", edit([](J& j) { j["SenderKeyStates"][0]["KeyID"] = true; }), false},
      {"number for bytes", edit([](J& j) { j["SenderKeyStates"][0]["SigningKeyPublic"] = 5; }), false},
      {"bool for bytes", edit([](J& j) { j["SenderKeyStates"][1]["Keys"][0]["IV"] = false; }), false},
      {"object for bytes", edit([](J& j) { j["SenderKeyStates"][0]["SigningKeyPrivate"] = J::object(); }), false},
      {"bad base64", edit([](J& j) { j["SenderKeyStates"][0]["SigningKeyPrivate"] = "!!!!"; }), false},
      {"base64 with bits left over", edit([](J& j) { j["SenderKeyStates"][0]["SigningKeyPrivate"] = "QR=="; }), false},
      {"base64 without padding", edit([](J& j) { j["SenderKeyStates"][1]["Keys"][0]["Seed"] = "QQ"; }), false},
      {"base64 with a line end", edit([](J& j) { j["SenderKeyStates"][1]["Keys"][0]["CipherKey"] = "QUJD\n"; }), false},
      {"base64 url alphabet", edit([](J& j) { j["SenderKeyStates"][0]["SenderChainKey"]["ChainKey"] = "-_-_"; }),
       false},
      {"array for object", edit([](J& j) { j["SenderKeyStates"][0]["SenderChainKey"] = J::array(); }), false},
      {"string for object", edit([](J& j) { j["SenderKeyStates"][0]["SenderChainKey"] = "1"; }), false},
      {"number for a state", edit([](J& j) { j["SenderKeyStates"].push_back(7); }), false},
      {"object for list", edit([](J& j) { j["SenderKeyStates"][0]["Keys"] = J::object(); }), false},
      {"object for the list of states", R"({"SenderKeyStates":{}})", false},
      {"null state", edit([](J& j) { j["SenderKeyStates"].push_back(nullptr); }), false},
      {"number in keys", edit([](J& j) { j["SenderKeyStates"][1]["Keys"].push_back(1); }), false},
      {"list in a list", edit([](J& j) { j["SenderKeyStates"][1]["Keys"].push_back(J::array()); }), false},
      {"list record", "[]", false},
      {"string record", "\"x\"", false},
      {"not json", "{not json", false},
      {"cut short", golden.substr(0, golden.size() / 2), false},
      {"trailing text", golden + " x", false},
      {"empty text", "", false},
  };
  ExpectReadersAgree(JSONSenderKeySessionSerializer(), cases, ReadSenderKeyInOnePass, ReadSenderKeyFromTree);
  // What the golden record holds arrives field by field.
  auto pass = ReadSenderKeyInOnePass(kSenderKeyText);
  ASSERT_TRUE(pass.has_value());
  // The third state is indexed further down, so the count has to be right before the checks go on.
  ASSERT_EQ(pass->SenderKeyStates.size(), 3u);
  const auto& own = pass->SenderKeyStates[0];
  EXPECT_EQ(own.KeyID, 123456789u);
  EXPECT_TRUE(own.Keys.empty());
  EXPECT_EQ(own.SenderChainKey->Iteration, 5u);
  EXPECT_EQ(own.SenderChainKey->ChainKey, Fill('c', 32));
  EXPECT_EQ(own.SigningKeyPrivate, Fill('p', 32));
  // The full 33 bytes, with the 0x05 in front. A reader that dropped or added a byte would fail
  // here even if the letters matched.
  EXPECT_EQ(own.SigningKeyPublic, "\x05" + Fill('P', 32));
  const auto& peer = pass->SenderKeyStates[1];
  ASSERT_EQ(peer.Keys.size(), 2u);
  EXPECT_EQ(peer.Keys[0].Iteration, 2u);
  EXPECT_EQ(peer.Keys[0].IV, Fill('i', 16));
  EXPECT_EQ(peer.Keys[0].CipherKey, Fill('k', 32));
  EXPECT_EQ(peer.Keys[0].Seed, Fill('s', 32));
  // The second message key keeps null and empty apart: its IV is absent, while the cipher key on
  // the next line is present with no bytes.
  EXPECT_FALSE(peer.Keys[1].IV.has_value());
  EXPECT_EQ(peer.Keys[1].CipherKey, std::string());
  EXPECT_EQ(peer.Keys[1].Seed, Fill('t', 1));
  EXPECT_FALSE(peer.SenderChainKey->ChainKey.has_value());
  EXPECT_FALSE(peer.SigningKeyPrivate.has_value());
  EXPECT_FALSE(pass->SenderKeyStates[2].SenderChainKey.has_value());
  EXPECT_FALSE(pass->SenderKeyStates[2].SigningKeyPublic.has_value());
}

// Records made at random and changed at random (their parsed form edited,
// their text cut, spliced and altered byte by byte): whatever the one pass
// takes reads alike through the tree, and the serializer always gives the
// tree's structure or the tree's error.
class RandomRecords {
 public:
  // A fixed seed makes a run repeatable. The distribution's algorithm is left open by the C++
  // standard, so another standard library may draw other records from the same seed.
  explicit RandomRecords(uint32_t seed) : rng_(seed) {}

  // Gives a number from 0 to n - 1. `n` must be at least 1: with 0 the upper bound would wrap
  // round to the largest size_t, so callers test for empty containers first.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Coin() { return Below(2) == 0; }
  // Gives 0 a quarter of the time, the 32-bit maximum a quarter, and otherwise something below
  // 100000, so that the limits turn up often and not once in billions.
  uint32_t Number() {
    switch (Below(4)) {
      case 0:
        return 0;
      case 1:
        return 4294967295u;
      default:
        return static_cast<uint32_t>(Below(100000));
    }
  }
  std::string Bytes() {
    // The sizes leave a remainder of 0, 1 or 2 when divided by three, which gives each base64
    // ending, with the empty string and the lengths around 32 among them.
    static constexpr size_t kSizes[] = {0, 1, 2, 16, 31, 32, 33};
    std::string b(kSizes[Below(std::size(kSizes))], '\0');
    // Any byte value may occur, zero and those above 127 included. These bytes reach the JSON only
    // as base64, so the text stays plain ASCII.
    for (char& c : b) c = static_cast<char>(Below(256));
    return b;
  }
  // Absent a quarter of the time. A present value may still be empty, so null and "" both appear
  // in the records.
  std::optional<std::string> MaybeBytes() { return Below(4) == 0 ? std::nullopt : std::optional(Bytes()); }

  // Makes up to five states with up to three message keys each. The loop counts are drawn once, in
  // the loop's initializer.
  grec::SenderKeyStructure SenderKey() {
    grec::SenderKeyStructure r;
    for (size_t n = Below(6); n > 0; n--) {
      grec::SenderKeyStateStructure s;
      // Values in a braced list are evaluated from left to right, so the draws come in a fixed
      // order. Ordinary function arguments carry no such promise, and the records would then
      // depend on the compiler.
      for (size_t k = Below(4); k > 0; k--) s.Keys.push_back({Number(), MaybeBytes(), MaybeBytes(), MaybeBytes()});
      s.KeyID = Number();
      if (Coin()) s.SenderChainKey = grec::SenderChainKeyStructure{Number(), MaybeBytes()};
      s.SigningKeyPrivate = MaybeBytes();
      s.SigningKeyPublic = MaybeBytes();
      r.SenderKeyStates.push_back(std::move(s));
    }
    return r;
  }

  // The chain key is missing half the time and there are up to two message keys, so a chain may
  // well have neither.
  rec::ChainStructure Chain() {
    rec::ChainStructure c;
    c.SenderRatchetKeyPublic = Bytes();
    c.SenderRatchetKeyPrivate = MaybeBytes();
    if (Coin()) c.ChainKey = keys::chain::KeyStructure{Bytes(), Number()};
    for (size_t k = Below(3); k > 0; k--) c.MessageKeys.push_back({Bytes(), Bytes(), Bytes(), Number()});
    return c;
  }
  rec::StateStructure State() {
    rec::StateStructure s;
    s.LocalIdentityPublic = Bytes();
    s.LocalRegistrationID = Number();
    s.NeedsRefresh = Coin();
    // A pending key exchange is rarer than the other nested parts, one state in four. The members
    // not set here keep their defaults.
    if (Below(4) == 0) {
      rec::PendingKeyExchangeStructure e;
      e.Sequence = Number();
      e.LocalBaseKeyPublic = MaybeBytes();
      e.LocalIdentityKeyPrivate = MaybeBytes();
      s.PendingKeyExchange = e;
    }
    if (Coin()) {
      rec::PendingPreKeyStructure pp;
      if (Coin()) pp.PreKeyID = optional::Uint32{Number(), Coin()};
      pp.SignedPreKeyID = Number();
      pp.BaseKey = Bytes();
      s.PendingPreKey = pp;
    }
    s.PreviousCounter = Number();
    for (size_t n = Below(3); n > 0; n--) s.ReceiverChains.push_back(Chain());
    s.RemoteIdentityPublic = Bytes();
    s.RootKey = Bytes();
    s.SenderBaseKey = Bytes();
    if (Coin()) s.SenderChain = Chain();
    // Half the time 3, otherwise any drawn number. The 32-bit maximum turns into -1 in the
    // conversion to int, so negative versions are written too.
    s.SessionVersion = Coin() ? 3 : static_cast<int>(Number());
    return s;
  }
  rec::SessionStructure Session() {
    rec::SessionStructure r;
    // One record in four has no current state and is written with a null there, while it may still
    // have previous states.
    if (Below(4) != 0) r.SessionState = State();
    for (size_t n = Below(3); n > 0; n--) r.PreviousStates.push_back(State());
    return r;
  }

  // A JSON value of any type, the kinds a record holds and those it must refuse.
  nlohmann::ordered_json Value() {
    using J = nlohmann::ordered_json;
    // Each kind has the same chance, and the value is chosen without regard to where Edit puts it.
    // The same value may thus fit one field and be wrong for another.
    switch (Below(12)) {
      case 0:
        return nullptr;
      case 1:
        return Coin();
      case 2:
        // Gives -1, -2 or -3: fine for a signed version, out of range for the unsigned fields.
        return -static_cast<int64_t>(Below(3)) - 1;
      case 3:
        return Number();
      case 4:
        // Gives 4294967296 or 4294967297, the first two values that no longer fit in 32 bits.
        return 4294967296ULL + Below(2);
      case 5:
        // Gives 0.0, 0.5, 1.0, 1.5 or 2.0. The whole ones are written with a decimal point, so the
        // reader still meets a float.
        return 0.5 * static_cast<double>(Below(5));
      case 6:
        return kit::Base64Encode(Bytes());
      case 7:
        return std::string(Coin() ? "QR==" : "not base64");
      case 8:
        return J::array();
      case 9:
        return J::array({nullptr});
      case 10:
        return J::object();
      default:
        // A list with one empty object: it has the shape of a list of structures whose single
        // entry lacks all its members.
        return J::array({J::object()});
    }
  }

  // Changes one value somewhere in `j`: replaced, removed, or an unknown key beside it.
  void Edit(nlohmann::ordered_json& j) {
    // Points at the value to be changed. The walk below stops at a scalar, at an empty container,
    // after eight steps, or one time in five at each step.
    nlohmann::ordered_json* at = &j;
    // Down to a random child, most often a few levels deep.
    for (int depth = 0; depth < 8 && (at->is_object() || at->is_array()) && !at->empty() && Below(5) != 0; depth++) {
      auto it = at->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(Below(at->size())));
      // value() works on both array and object iterators, while key() would throw on an array, so
      // the walk needs no separate branches.
      at = &it.value();
    }
    // Half the time a member of the object is changed here. Otherwise the code falls through and
    // the object itself is replaced as a whole by the last line.
    if (at->is_object() && !at->empty() && Coin()) {
      auto it = at->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(Below(at->size())));
      switch (Below(3)) {
        case 0:
          it.value() = Value();
          return;
        case 1:
          at->erase(it);
          // Returns at once, because erasing from an ordered object shifts the later members and
          // leaves the iterator unusable.
          return;
        default:
          (*at)["Unknown" + std::to_string(Below(3))] = Value();
          return;
      }
    }
    if (at->is_array() && Coin()) {
      // Either a new value or a copy of the first element, which gives a valid list one entry
      // longer. An empty list has no first element, so an empty object stands in. The conditional
      // yields a temporary, so push_back never refers into the array it is growing.
      at->push_back(Coin() ? Value() : (at->empty() ? nlohmann::ordered_json::object() : (*at)[0]));
      return;
    }
    *at = Value();
  }

  // Changes the text itself.
  void Mutate(std::string& t) {
    // Brackets, separators, numbers, an escape and two real keys. Put in at random they can break
    // the grammar, change a number or a base64 string, or repeat a key.
    static constexpr std::string_view kBits[] = {"{",  "}",   "[", "]", ",",       ":", "\"",        "null",        "1",
                                                 "-1", "1.5", "=", "A", "\\u0041", " ", "\"Keys\":", "\"KeyID\":1,"};
    // An earlier mutation may have cut the text down to nothing, and Below cannot take 0, so an
    // empty text gets a first piece instead.
    if (t.empty()) {
      t = kBits[Below(std::size(kBits))];
      return;
    }
    const size_t at = Below(t.size());
    switch (Below(5)) {
      case 0:
        // The new byte may be a control character or invalid UTF-8, which the readers have to
        // handle alike.
        t[at] = static_cast<char>(Below(256));
        return;
      case 1:
        // Removes one to eight bytes. erase() stops at the end of the text, so a position near the
        // end is fine.
        t.erase(at, 1 + Below(8));
        return;
      case 2:
        t.insert(at, kBits[Below(std::size(kBits))]);
        return;
      case 3:
        // Cuts the text off at a random point, as with a record only partly stored. Position 0
        // leaves it empty.
        t.resize(at);
        return;
      default: {
        // A piece of the text again somewhere else (a key or a value given twice).
        const size_t from = Below(t.size());
        // substr() copies the piece before it is inserted, so the text may change under it, and it
        // takes fewer than 40 bytes when the end comes first.
        t.insert(at, t.substr(from, 1 + Below(40)));
        return;
      }
    }
  }

 private:
  // Shared by the record makers, Edit and Mutate. One draw more or less in any of them changes all
  // the records and changes that follow in the run.
  std::mt19937 rng_;
};

// The random counterpart of ExpectReadersAgree. No one can say beforehand which texts the pass
// takes, so it demands only that the results match and counts both outcomes for the caller.
template <class Serializer, class Pass, class Tree>
void CheckReadersAgree(const Serializer& ser, const std::string& text, Pass pass_of, Tree tree_of, size_t& passed,
                       size_t& refused) {
  auto pass = pass_of(text);
  auto tree = tree_of(text);
  auto read = ser.Deserialize(text);
  ASSERT_EQ(read.ok(), tree.ok()) << text;
  if (!tree.ok()) {
    // The pass must never take what the tree rejects: the serializer tries the pass first, so such
    // a text would be read as a record instead of giving an error.
    EXPECT_FALSE(pass.has_value()) << text;
    EXPECT_EQ(read.error().text(), tree.error().text()) << text;
    refused++;
    return;
  }
  EXPECT_EQ(ser.Serialize(*read), ser.Serialize(*tree)) << text;
  if (pass) {
    EXPECT_EQ(ser.Serialize(*pass), ser.Serialize(*tree)) << text;
    passed++;
  } else {
    // The tree read the text but the pass did not. That is allowed, and it counts as refused
    // together with the texts that neither reader takes.
    refused++;
  }
}

// Runs up to 1500 rounds of three checks: a record as written, the same record edited as a tree,
// and the same record damaged as text. `make` draws from the same generator as the edits.
template <class Serializer, class Make, class Pass, class Tree>
void CheckRandomRecords(uint32_t seed, const std::string& golden, Make make, Pass pass_of, Tree tree_of) {
  using J = nlohmann::ordered_json;
  RandomRecords r(seed);
  const Serializer ser;
  size_t passed = 0, refused = 0;
  // Refused texts are logged by the serializer, and thousands of such lines would bury the test's
  // output, so they are dropped here.
  logger::SetSink([](std::string_view) {});
  for (int i = 0; i < 1500; i++) {
    // Every third round starts from the golden text, whose fields are nearly all filled, and the
    // others from a new random record. This way edits have deep members to hit even when random
    // records come out small.
    const std::string text = i % 3 == 0 ? golden : ser.Serialize(make(r));
    CheckReadersAgree(ser, text, pass_of, tree_of, passed, refused);
    // Edited as a document, then written compact or indented.
    J j = J::parse(text);
    // One to three edits to the same tree, so a later one may replace or remove what an earlier
    // one changed.
    for (size_t n = 1 + r.Below(3); n > 0; n--) r.Edit(j);
    // dump(-1) writes compact text and dump(1) puts members on separate lines, indented by one
    // space per level, so whitespace between tokens is tested with changed content too.
    CheckReadersAgree(ser, j.dump(r.Coin() ? -1 : 1), pass_of, tree_of, passed, refused);
    // Changed as text.
    std::string mutated = text;
    // The damaged text goes only to the readers under test, which return an error. J::parse would
    // throw on it.
    for (size_t n = 1 + r.Below(3); n > 0; n--) r.Mutate(mutated);
    CheckReadersAgree(ser, mutated, pass_of, tree_of, passed, refused);
    // An ASSERT in the helper leaves only the helper, so the loop has to look for failures itself.
    // It stops after the first bad round, which keeps the output to one or a few texts.
    if (testing::Test::HasFailure()) break;
  }
  logger::SetSink(logger::FdSink(1));
  // Both ways were taken, often.
  EXPECT_GT(passed, 1000u);
  // Guards against a generator that drifts to one side, where the loop would pass while hardly
  // testing the other. After an early break the counts can fall short too, so the first failure is
  // the one to read.
  EXPECT_GT(refused, 1000u);
}

// Only the serializer type is named, as it cannot be deduced; the helper creates the object
// itself. Seed 1 here and 2 below give each record type its own sequence.
TEST(JSONRecordText, SenderKeyRecordReadersAgreeOnRandomRecords) {
  CheckRandomRecords<JSONSenderKeySessionSerializer>(
      1, kSenderKeyText, [](RandomRecords& r) { return r.SenderKey(); },
      [](const std::string& t) { return ReadSenderKeyInOnePass(t); },
      [](const std::string& t) { return ReadSenderKeyFromTree(t); });
}

// The same run for session records, which nest deeper: chains within states, and message keys
// within chains.
TEST(JSONRecordText, SessionRecordReadersAgreeOnRandomRecords) {
  CheckRandomRecords<JSONSessionSerializer>(
      2, kSessionText, [](RandomRecords& r) { return r.Session(); },
      [](const std::string& t) { return ReadSessionInOnePass(t); },
      [](const std::string& t) { return ReadSessionFromTree(t); });
}

}  // namespace
}  // namespace signal_protocol::serialize
