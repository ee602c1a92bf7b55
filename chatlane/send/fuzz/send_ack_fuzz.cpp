// Fuzzes the server's ack of a sent message: the input is decoded as a node
// (as the frame path hands it to the waiting send) and read as SendMessage
// reads it ("server_id", "t", "error", "phash").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chatlane/binary/decoder.h"
#include "chatlane/send/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto node = chatlane::binary::Unmarshal(in);
  if (!node.ok()) return 0;
  chatlane::send::AckInfo info = chatlane::send::ParseMessageAck(*node);
  (void)info;
  for (const auto& child : node->GetChildren()) (void)chatlane::send::ParseMessageAck(child);
  return 0;
}
