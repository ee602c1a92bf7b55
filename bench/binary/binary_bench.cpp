// Node encoding and decoding against protobuf encoding and parsing of
// messages of the same byte size, in the same run.
//
// The corpus holds four representative stanzas. For each, a waE2E.Message
// of about the same encoded size is built from the fields a real message
// carries (text, context info with quoted IDs and mentioned JIDs, message
// secret), so the figures compare bytes per second on like-sized inputs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/binary/node.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using chatlane::binary::Bytes;
using chatlane::binary::Node;
using chatlane::binary::Nodes;
using chatlane::types::JID;

const std::string kServer(chatlane::types::DefaultUserServer);

Node GroupMessage() {
  return Node{"message",
              {{"id", "3EB0C431E5A2B4D5F1A2"},
               {"from", JID{"120363025246125486", 0, 0, 0, "g.us"}},
               {"participant", JID{"184628364829374", 0, 12, 0, "lid"}},
               {"participant_pn", JID{"5511987654321", 0, 0, 0, kServer}},
               {"addressing_mode", "lid"},
               {"type", "text"},
               {"t", "1700000000"},
               {"notify", "Maria Silva"}},
              Nodes{Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Bytes{std::string(180, '\x5a')}}}};
}

Node ReceiptWithList() {
  Nodes items;
  for (int i = 0; i < 20; i++) items.push_back(Node{"item", {{"id", "3EB0C431E5A2B4D5F1" + std::to_string(10 + i)}}, {}});
  return Node{"receipt",
              {{"from", JID{"5511987654321", 0, 3, 0, kServer}},
               {"id", "3EB0C431E5A2B4D5F1A2"},
               {"type", "read"},
               {"t", "1700000000"}},
              Nodes{Node{"list", {}, items}}};
}

Node UsyncDevices() {
  Nodes users;
  for (int u = 0; u < 25; u++) {
    std::string user = std::to_string(5511900000000LL + u * 7919);
    Nodes devices;
    for (int d = 0; d < 5; d++) {
      Node dev{"device", {{"id", std::to_string(d)}}, {}};
      if (d > 0) dev.Attrs.Set("key-index", std::to_string(d + 3));
      devices.push_back(dev);
    }
    users.push_back(Node{
        "user",
        {{"jid", JID{user, 0, 0, 0, kServer}}},
        Nodes{Node{"devices",
                   {},
                   Nodes{Node{"device-list", {}, devices},
                         Node{"key-index-list", {{"ts", "1699990000"}}, Bytes{std::string(40, '\x11')}}}}}});
  }
  return Node{"iq",
              {{"from", chatlane::types::UserServerJID}, {"id", "73.187-12"}, {"type", "result"}},
              Nodes{Node{"usync",
                         {{"sid", "1700000000-42"}, {"mode", "query"}, {"context", "message"}, {"index", "0"}, {"last", "true"}},
                         Nodes{Node{"result", {}, Nodes{Node{"devices", {}, {}}}}, Node{"list", {}, users}}}}};
}

Node Notification() {
  return Node{"notification",
              {{"from", JID{"120363025246125486", 0, 0, 0, "g.us"}},
               {"id", "2871349321"},
               {"type", "w:gp2"},
               {"t", "1700000000"},
               {"participant", JID{"184628364829374", 0, 0, 0, "lid"}},
               {"addressing_mode", "lid"},
               {"notify", "Maria Silva"}},
              Nodes{Node{"add",
                         {{"reason", "invite"}},
                         Nodes{Node{"participant",
                                    {{"jid", JID{"284628364829375", 0, 0, 0, "lid"}},
                                     {"phone_number", JID{"5511987650000", 0, 0, 0, kServer}}},
                                    {}},
                               Node{"participant",
                                    {{"jid", JID{"384628364829376", 0, 0, 0, "lid"}},
                                     {"phone_number", JID{"5511987650001", 0, 0, 0, kServer}}},
                                    {}}}}}};
}

struct Sample {
  const char* name;
  Node node;
  std::string wire;  // node bytes, after the flag byte
  std::string proto;  // a waE2E.Message of about the same size
};

// A text message with a quoted reply and mentions, grown until its encoding
// reaches `size` bytes.
std::string ProtoOfSize(size_t size) {
  WAWebProtobufsE2E::Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_text("Bom dia a todos, segue o resumo da reunião de ontem.");
  auto* ctx = ext->mutable_contextinfo();
  ctx->set_stanzaid("3EB0C431E5A2B4D5F1A2");
  ctx->set_participant("184628364829374@lid");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x42'));
  int i = 0;
  while (m.ByteSizeLong() < size) ctx->add_mentionedjid(std::to_string(5511900000000LL + 7919 * i++) + "@s.whatsapp.net");
  return m.SerializeAsString();
}

std::vector<Sample>& Corpus() {
  static std::vector<Sample> corpus = [] {
    std::vector<Sample> c;
    for (auto [name, node] : std::vector<std::pair<const char*, Node>>{{"group_message", GroupMessage()},
                                                                      {"receipt_list", ReceiptWithList()},
                                                                      {"usync_devices", UsyncDevices()},
                                                                      {"notification", Notification()}}) {
      std::string wire = chatlane::binary::Marshal(node).value().substr(1);
      c.push_back(Sample{name, node, wire, ProtoOfSize(wire.size())});
    }
    return c;
  }();
  return corpus;
}

void NodeDecode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    auto n = chatlane::binary::Unmarshal(s.wire);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.wire.size()));
  state.SetLabel(std::string(s.name) + " " + std::to_string(s.wire.size()) + "B");
}

void NodeEncode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    auto out = chatlane::binary::Marshal(s.node);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.wire.size()));
  state.SetLabel(std::string(s.name) + " " + std::to_string(s.wire.size()) + "B");
}

void ProtoParse(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    WAWebProtobufsE2E::Message m;
    bool ok = m.ParsePartialFromString(s.proto);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.proto.size()));
  state.SetLabel(std::string("waE2E.Message ") + std::to_string(s.proto.size()) + "B");
}

void ProtoEncode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  WAWebProtobufsE2E::Message m;
  m.ParsePartialFromString(s.proto);
  for (auto _ : state) {
    std::string out = m.SerializePartialAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.proto.size()));
  state.SetLabel(std::string("waE2E.Message ") + std::to_string(s.proto.size()) + "B");
}

BENCHMARK(NodeDecode)->DenseRange(0, 3);
BENCHMARK(ProtoParse)->DenseRange(0, 3);
BENCHMARK(NodeEncode)->DenseRange(0, 3);
BENCHMARK(ProtoEncode)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
