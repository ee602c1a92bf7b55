// The stored records' JSON text, byte for byte: every field of a session
// record and of a sender-key record, set, null and empty.
#include "signal/serialize/json_serializer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signal/logger/logger.h"

namespace signal_protocol::serialize {
namespace {

namespace rec = state::record;
namespace grec = groups::state::record;

std::string Fill(char c, size_t n) { return std::string(n, c); }

rec::ChainStructure Chain(char c, bool priv, int keys) {
  rec::ChainStructure ch;
  ch.SenderRatchetKeyPublic = "\x05" + Fill(c, 32);
  if (priv) ch.SenderRatchetKeyPrivate = Fill(static_cast<char>(c + 1), 32);
  ch.ChainKey = keys::chain::KeyStructure{Fill(static_cast<char>(c + 2), 32), static_cast<uint32_t>(7 + keys)};
  for (int i = 0; i < keys; i++) {
    ch.MessageKeys.push_back(
        keys::message::KeysStructure{Fill('k', 32), Fill('m', 32), Fill('i', 16), static_cast<uint32_t>(i)});
  }
  return ch;
}

rec::SessionStructure FullSession() {
  rec::StateStructure s;
  s.LocalIdentityPublic = "\x05" + Fill('L', 32);
  s.LocalRegistrationID = 4294967295u;
  s.NeedsRefresh = true;
  rec::PendingKeyExchangeStructure e;
  e.Sequence = 9;
  e.LocalBaseKeyPublic = Fill('a', 32);
  e.LocalBaseKeyPrivate = Fill('b', 32);
  e.LocalRatchetKeyPublic = Fill('c', 32);
  e.LocalRatchetKeyPrivate = Fill('d', 31);
  e.LocalIdentityKeyPublic = Fill('e', 32);
  e.LocalIdentityKeyPrivate = std::string();
  s.PendingKeyExchange = e;
  rec::PendingPreKeyStructure pp;
  pp.PreKeyID = optional::Uint32{77, false};
  pp.SignedPreKeyID = 3;
  pp.BaseKey = "\x05" + Fill('B', 32);
  s.PendingPreKey = pp;
  s.PreviousCounter = 12;
  s.ReceiverChains = {Chain('p', false, 0), Chain('q', false, 2)};
  s.RemoteIdentityPublic = "\x05" + Fill('R', 32);
  s.RemoteRegistrationID = 0;
  s.RootKey = Fill('r', 32);
  s.SenderBaseKey = "\x05" + Fill('S', 32);
  s.SenderChain = Chain('s', true, 1);
  s.SessionVersion = 3;

  rec::StateStructure bare;  // everything absent
  bare.SessionVersion = -2;
  rec::StateStructure pending = bare;
  pending.PendingPreKey = rec::PendingPreKeyStructure{};
  pending.SenderChain = rec::ChainStructure{};

  rec::SessionStructure out;
  out.SessionState = s;
  out.PreviousStates = {bare, pending};
  return out;
}

grec::SenderKeyStructure FullSenderKey() {
  grec::SenderKeyStateStructure own;
  own.KeyID = 123456789;
  own.SenderChainKey = grec::SenderChainKeyStructure{5, Fill('c', 32)};
  own.SigningKeyPrivate = Fill('p', 32);
  own.SigningKeyPublic = "\x05" + Fill('P', 32);
  grec::SenderKeyStateStructure peer;
  peer.KeyID = 1;
  peer.Keys = {grec::SenderMessageKeyStructure{2, Fill('i', 16), Fill('k', 32), Fill('s', 32)},
               grec::SenderMessageKeyStructure{3, std::nullopt, std::string(), Fill('t', 1)}};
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
const char* const kSenderKeyText =
    "{\"SenderKeyStates\":[{\"Keys\":[],\"KeyID\":123456789,\"SenderChainKey\":{\"Iteration\":5,\"ChainKey\":\"Y2NjY2N"
    "jY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2M=\"},\"SigningKeyPrivate\":\"cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHB"
    "wcHA=\",\"SigningKeyPublic\":\"BVBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ\"},{\"Keys\":[{\"Iteration\":2,\"I"
    "V\":\"aWlpaWlpaWlpaWlpaWlpaQ==\",\"CipherKey\":\"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\",\"Seed\":\"c3N"
    "zc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=\"},{\"Iteration\":3,\"IV\":null,\"CipherKey\":\"\",\"Seed\":\"dA==\"}],"
    "\"KeyID\":1,\"SenderChainKey\":{\"Iteration\":4,\"ChainKey\":null},\"SigningKeyPrivate\":null,\"SigningKeyPubli"
    "c\":\"BVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFR\"},{\"Keys\":[],\"KeyID\":0,\"SenderChainKey\":null,\"Signi"
    "ngKeyPrivate\":null,\"SigningKeyPublic\":null}]}";

TEST(JSONRecordText, SessionRecordBytes) {
  const JSONSessionSerializer ser;
  EXPECT_EQ(ser.Serialize(FullSession()), kSessionText);
  // Read back and written again: the same bytes.
  auto read = ser.Deserialize(kSessionText);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(ser.Serialize(*read), kSessionText);
  // One state alone, as the state serializer writes it: the record's inner object.
  const std::string state = JSONStateSerializer().Serialize(*FullSession().SessionState);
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
  const J good = J::parse(kSessionText);
  auto edit = [&](auto&& f) {
    J j = good;
    f(j);
    return j.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    bool one_pass;  // the pass takes it
  };
  const std::string golden = kSessionText;
  std::string twice = golden;  // a key given twice: the tree keeps the last
  twice.insert(twice.find("\"PreviousCounter\""), "\"PreviousCounter\":99,");
  std::vector<Case> cases = {
      {"as written", golden, true},
      {"null record", "null", true},
      {"empty object", "{}", true},
      {"whitespace", good.dump(2), true},
      {"unknown keys at every level", edit([](J& j) {
         j["Extra"] = J::array({1, J::object({{"SessionState", nullptr}}), J::array({"x", 1.5})});
         j["SessionState"]["Unknown"] = J::object({{"a", J::array({J::object(), J::array()})}, {"b", -1}});
         j["SessionState"]["ReceiverChains"][1]["More"] = true;
         j["SessionState"]["SenderChain"]["ChainKey"]["Note"] = "not base64 !";
         j["SessionState"]["SenderChain"]["MessageKeys"][0]["Weight"] = 0.5;
         j["SessionState"]["PendingPreKey"]["PreKeyID"]["Other"] = nullptr;
         j["PreviousStates"][1]["Z"] = J::object({{"ZZ", J::object({{"ZZZ", J::array({J::array({J::array()})})}})}});
       }),
       true},
      {"missing keys", edit([](J& j) {
         j["SessionState"].erase("PreviousCounter");
         j["SessionState"].erase("SenderChain");
         j["SessionState"]["ReceiverChains"][1].erase("ChainKey");
         j["SessionState"]["PendingPreKey"]["PreKeyID"].erase("IsEmpty");
         j.erase("PreviousStates");
       }),
       true},
      {"nulls", edit([](J& j) {
         j["SessionState"]["ReceiverChains"] = nullptr;
         j["SessionState"]["SenderChain"]["MessageKeys"].push_back(nullptr);
         j["SessionState"]["SenderChain"]["ChainKey"]["Key"] = nullptr;
         j["SessionState"]["LocalRegistrationID"] = nullptr;
         j["SessionState"]["NeedsRefresh"] = nullptr;
         j["PreviousStates"] = nullptr;
       }),
       true},
      {"another order", edit([](J& j) {
         J st = J::object();
         auto& from = j["SessionState"];
         for (auto it = from.rbegin(); it != from.rend(); ++it) st[it.key()] = *it;
         J out = J::object();
         out["PreviousStates"] = j["PreviousStates"];
         out["SessionState"] = st;
         j = out;
       }),
       true},
      {"bounds", edit([](J& j) {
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
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  const JSONSessionSerializer ser;
  for (const auto& c : cases) {
    auto pass = ReadSessionInOnePass(c.text);
    EXPECT_EQ(pass.has_value(), c.one_pass) << c.name;
    auto tree = ReadSessionFromTree(c.text);
    lines.clear();
    auto read = ser.Deserialize(c.text);
    ASSERT_EQ(read.ok(), tree.ok()) << c.name;
    if (!tree.ok()) {
      EXPECT_EQ(read.error().text(), tree.error().text()) << c.name;
      EXPECT_EQ(lines.size(), 1u) << c.name;  // logged once, as before
      continue;
    }
    EXPECT_TRUE(lines.empty()) << c.name;
    EXPECT_EQ(ser.Serialize(*read), ser.Serialize(*tree)) << c.name;
    if (pass) {
      EXPECT_EQ(ser.Serialize(*pass), ser.Serialize(*tree)) << c.name;
    }
  }
  logger::SetSink(logger::FdSink(1));
  // What the golden record holds arrives field by field, not only its bytes.
  auto pass = ReadSessionInOnePass(kSessionText);
  ASSERT_TRUE(pass.has_value());
  const auto& st = *pass->SessionState;
  EXPECT_EQ(st.LocalRegistrationID, 4294967295u);
  EXPECT_TRUE(st.NeedsRefresh);
  EXPECT_EQ(st.PendingKeyExchange->LocalIdentityKeyPrivate, std::string());
  EXPECT_EQ(st.PendingKeyExchange->LocalRatchetKeyPrivate, Fill('d', 31));
  EXPECT_EQ(st.PendingPreKey->PreKeyID->Value, 77u);
  EXPECT_FALSE(st.PendingPreKey->PreKeyID->IsEmpty);
  ASSERT_EQ(st.ReceiverChains.size(), 2u);
  ASSERT_EQ(st.ReceiverChains[1].MessageKeys.size(), 2u);
  EXPECT_EQ(st.ReceiverChains[1].MessageKeys[1].Index, 1u);
  EXPECT_EQ(st.ReceiverChains[1].MessageKeys[1].IV, Fill('i', 16));
  EXPECT_FALSE(st.ReceiverChains[0].SenderRatchetKeyPrivate.has_value());
  EXPECT_EQ(st.SenderChain->ChainKey->Key, Fill('u', 32));
  EXPECT_EQ(st.SessionVersion, 3);
  ASSERT_EQ(pass->PreviousStates.size(), 2u);
  EXPECT_EQ(pass->PreviousStates[1].SessionVersion, -2);
  EXPECT_FALSE(pass->PreviousStates[1].PendingPreKey->PreKeyID.has_value());
  EXPECT_FALSE(pass->PreviousStates[1].SenderChain->ChainKey.has_value());
  // The null record reads as an empty one, as through the tree.
  auto empty = ReadSessionInOnePass("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->SessionState.has_value());
}

TEST(JSONRecordText, SenderKeyRecordBytes) {
  const JSONSenderKeySessionSerializer ser;
  EXPECT_EQ(ser.Serialize(FullSenderKey()), kSenderKeyText);
  auto read = ser.Deserialize(kSenderKeyText);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(ser.Serialize(*read), kSenderKeyText);
  const std::string state = JSONSenderKeyStateSerializer().Serialize(FullSenderKey().SenderKeyStates[1]);
  EXPECT_EQ(nlohmann::ordered_json::parse(kSenderKeyText)["SenderKeyStates"][1].dump(), state);
  EXPECT_EQ(ser.Serialize(grec::SenderKeyStructure{}), R"({"SenderKeyStates":[]})");
}

}  // namespace
}  // namespace signal_protocol::serialize
