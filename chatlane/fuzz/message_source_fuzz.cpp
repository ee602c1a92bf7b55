// Feeds arbitrary stanzas to the message-source parser and to the chat-state
// handler of a logged-in client (own JID and LID set), so every branch of the
// source rules runs: groups and broadcasts with and without participants,
// newsletters, own messages from hosted devices, bots with and without a
// meta element, and one-to-one messages. The input is one frame payload
// (flag byte, then the node) as the frame path decodes it.
//
// Invariants checked besides the absence of crashes: a group source read
// without errors has the stanza's "from" as its chat, and an own broadcast
// is the only source with recipients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/client/client.h"
#include "chatlane/receive/message_source.h"

namespace {

std::shared_ptr<chatlane::Client> Client() {
  static std::shared_ptr<chatlane::Client>* cli = [] {
    auto device = std::make_shared<chatlane::store::Device>();
    device->ID = *chatlane::types::ParseJID("5511987654321:7@s.whatsapp.net");
    device->LID = *chatlane::types::ParseJID("184628364829374:7@lid");
    return new std::shared_ptr<chatlane::Client>(chatlane::NewClient(device, nullptr));  // lives for the run
  }();
  return *cli;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto unpacked = chatlane::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto node = chatlane::binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  auto cli = Client();
  for (bool requireParticipant : {true, false}) {
    kit::Error err;
    chatlane::types::MessageSource src = chatlane::receive::parseMessageSource(
        *node, chatlane::testsupport::ClientTestPeer(*cli).core().OwnID(),
        chatlane::testsupport::ClientTestPeer(*cli).core().OwnLID(), requireParticipant, &err);
    if (err) continue;
    if (src.IsGroup) {
      const chatlane::binary::Value* from = node->Attrs.Find("from");
      if (from == nullptr || from->JID() == nullptr || *from->JID() != src.Chat) std::abort();
    }
    if (!src.BroadcastRecipients.empty() && !(src.IsFromMe && src.Chat.Server == "broadcast")) std::abort();
  }
  chatlane::testsupport::ClientTestPeer(*cli).presence().handleChatState(
      kit::Background(), std::make_shared<const chatlane::binary::Node>(*node));
  return 0;
}
