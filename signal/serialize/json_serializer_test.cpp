// The stored records' JSON text, byte for byte: every field of a session
// record and of a sender-key record, set, null and empty.
#include "signal/serialize/json_serializer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
