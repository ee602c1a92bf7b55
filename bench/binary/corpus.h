// The benchmark corpus: four representative stanzas, each beside a
// waE2E.Message of about the same encoded size.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chatlane/binary/encoder.h"
#include "chatlane/binary/node.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace bench_binary {

using chatlane::binary::Bytes;
using chatlane::binary::Node;
using chatlane::binary::Nodes;
using chatlane::types::JID;

// Initialised at run time when the program starts, so the builders below must not be called from
// another file's static initialiser. Corpus() builds its samples on its first call, which the
// benchmarks make after startup.
inline const std::string kServer(chatlane::types::DefaultUserServer);

// A shallow tree: attributes that mix JIDs with plain strings, and one child whose content is 180
// raw bytes.
inline Node GroupMessage() {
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

inline Node ReceiptWithList() {
  Nodes items;
  // Counting from 10 keeps the suffix at two digits, "10" to "29", so all twenty ids are distinct
  // and 20 characters long.
  for (int i = 0; i < 20; i++)
    items.push_back(Node{"item", {{"id", "3EB0C431E5A2B4D5F1" + std::to_string(10 + i)}}, {}});
  return Node{"receipt",
              {{"from", JID{"5511987654321", 0, 3, 0, kServer}},
               {"id", "3EB0C431E5A2B4D5F1A2"},
               {"type", "read"},
               {"t", "1700000000"}},
              Nodes{Node{"list", {}, items}}};
}

// The deeply nested sample: 25 users with 5 devices each give 125 device nodes, beside one 40-byte
// key list per user.
inline Node UsyncDevices() {
  Nodes users;
  for (int u = 0; u < 25; u++) {
    // The step of 7919 gives each user a different number of the same 13 digits: u = 1 yields
    // 5511900007919 and u = 24 yields 5511900190056.
    std::string user = std::to_string(5511900000000LL + u * 7919);
    Nodes devices;
    for (int d = 0; d < 5; d++) {
      Node dev{"device", {{"id", std::to_string(d)}}, {}};
      // Device 0 carries no key-index; devices 1 to 4 get "4" to "7". The sibling nodes therefore
      // differ in their attribute count.
      if (d > 0) dev.Attrs.Set("key-index", std::to_string(d + 3));
      devices.push_back(dev);
    }
    users.push_back(
        Node{"user",
             {{"jid", JID{user, 0, 0, 0, kServer}}},
             Nodes{Node{"devices",
                        {},
                        Nodes{Node{"device-list", {}, devices},
                              Node{"key-index-list", {{"ts", "1699990000"}}, Bytes{std::string(40, '\x11')}}}}}});
  }
  return Node{
      "iq",
      {{"from", chatlane::types::UserServerJID}, {"id", "73.187-12"}, {"type", "result"}},
      Nodes{
          Node{"usync",
               {{"sid", "1700000000-42"}, {"mode", "query"}, {"context", "message"}, {"index", "0"}, {"last", "true"}},
               Nodes{Node{"result", {}, Nodes{Node{"devices", {}, {}}}}, Node{"list", {}, users}}}}};
}

inline Node Notification() {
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

// The encoders take `node` and the decoders take `wire`, two forms of the same stanza. `proto`
// matches them in size only, not in content.
struct Sample {
  const char* name;
  Node node;
  std::string wire;   // node bytes, after the flag byte
  std::string proto;  // a waE2E.Message of about the same size
};

// A text message with a quoted reply and mentions, grown until its encoding
// reaches `size` bytes.
inline std::string ProtoOfSize(size_t size) {
  WAWebProtobufsE2E::Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_text("Bom dia a todos, segue o resumo da reunião de ontem.");
  auto* ctx = ext->mutable_contextinfo();
  ctx->set_stanzaid("3EB0C431E5A2B4D5F1A2");
  ctx->set_participant("184628364829374@lid");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x42'));
  int i = 0;
  // The size is tested before each addition, so the result passes `size` by roughly one entry at
  // most: 28 characters of JID plus its tag and length. When the fixed fields already reach
  // `size`, no mention is added and the message may be larger than asked.
  while (m.ByteSizeLong() < size)
    ctx->add_mentionedjid(std::to_string(5511900000000LL + 7919 * i++) + "@s.whatsapp.net");
  return m.SerializeAsString();
}

// Built once, on the first call, and shared by reference afterwards, so callers must not modify
// it.
inline std::vector<Sample>& Corpus() {
  static std::vector<Sample> corpus = [] {
    std::vector<Sample> c;
    // The order here is the sample index that the benchmarks take as their argument, 0 for
    // group_message to 3 for notification. A sample added or removed changes the ranges they must
    // register.
    for (auto [name, node] : std::vector<std::pair<const char*, Node>>{{"group_message", GroupMessage()},
                                                                       {"receipt_list", ReceiptWithList()},
                                                                       {"usync_devices", UsyncDevices()},
                                                                       {"notification", Notification()}}) {
      // Marshal puts a flag byte in front, while the benchmarks hand `wire` straight to Unmarshal,
      // so that byte is dropped here. The protobuf message is then sized to the shortened length.
      std::string wire = chatlane::binary::Marshal(node).value().substr(1);
      c.push_back(Sample{name, node, wire, ProtoOfSize(wire.size())});
    }
    return c;
  }();
  return corpus;
}

}  // namespace bench_binary
