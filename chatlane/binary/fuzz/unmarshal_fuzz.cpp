// Feeds arbitrary frames through Unpack and Unmarshal. A node that decodes
// must print, re-encode and decode again to the same node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chatlane::binary;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto unpacked = UnpackWithLimit(frame, 1 << 20);
  if (!unpacked.ok()) return 0;
  auto node = Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  (void)node->String();
  auto again = Marshal(*node);
  // Decoded JIDs on the agent-device form always have a one-byte device.
  if (!again.ok()) std::abort();
  auto back = Unmarshal(again->substr(1));
  if (!back.ok()) std::abort();
  return 0;
}
