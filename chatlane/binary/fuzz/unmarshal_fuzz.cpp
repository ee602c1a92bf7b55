// Feeds arbitrary frames through Unpack and Unmarshal. A node that decodes
// must print and re-encode, and the encoding must decode again (unless a
// node is tagged "0", which the wire writes as an empty list).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"

static bool HasZeroTag(const chatlane::binary::Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& child : n.GetChildren()) {
    if (HasZeroTag(child)) return true;
  }
  for (const auto& entry : n.Attrs) {
    if (const auto* nodes = entry.second.Children()) {
      for (const auto& child : *nodes) {
        if (HasZeroTag(child)) return true;
      }
    }
  }
  return false;
}

// Moves the first element of every child list out of `n` (through mutable
// access), innermost lists first.
static void TakeFirst(chatlane::binary::Node& n, std::vector<chatlane::binary::Node>& out) {
  chatlane::binary::Nodes* children = n.Content.MutableChildren();
  if (children == nullptr || children->empty()) return;
  for (size_t i = 1; i < children->size(); i++) TakeFirst((*children)[i], out);
  out.push_back(std::move((*children)[0]));
}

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
  if (HasZeroTag(*node)) return 0;
  auto back = Unmarshal(again->substr(1));
  if (!back.ok()) std::abort();
  // Parts moved out of a decoded node outlive it and match the same parts
  // of a copy.
  Node copy = *node;
  std::vector<Node> taken;
  std::vector<Node> want;
  {
    Node decoded = std::move(*node);
    TakeFirst(decoded, taken);
  }
  TakeFirst(copy, want);
  if (taken != want) std::abort();
  return 0;
}
