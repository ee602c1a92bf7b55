// Builds a node of any shape from the input and holds Marshal to the plain
// encoder: the same bytes, or the same refusal. What Marshal writes must
// decode, unless a node is tagged "0" (which the wire writes as an empty
// list) or has an empty tag (which a reader refuses).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/binary/testing/reference_encoder.h"

namespace {

using chatlane::binary::Bytes;
using chatlane::binary::Node;
using chatlane::binary::Nodes;
using chatlane::binary::Str;
using chatlane::binary::Value;
namespace token = chatlane::binary::token;

// The same input rebuilds the same node, since each choice is drawn from it. MakeNode and
// MakeValue call each other; child lists are no longer offered once depth exceeds 4, so with the
// root at depth 0 the deepest node is at depth 5.
class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}

  // Whether some tag is "0" or empty.
  bool oddTag = false;

  Node MakeNode(int depth) {
    Node n;
    n.Tag = MakeStr();
    // Sticky for the whole tree: one odd tag in a nested node is enough to skip the decode check.
    if (n.Tag == "0" || n.Tag.empty()) oddTag = true;
    // At most 4 or at most 140, to build small maps as well as ones far past the inline room.
    // These are upper bounds: the loop also ends when the input runs out, and a repeated key
    // replaces its earlier value.
    int attrs = in_.ConsumeIntegralInRange(0, in_.ConsumeBool() ? 140 : 4);
    for (int i = 0; i < attrs && in_.remaining_bytes() > 0; i++) n.Attrs.Set(MakeStr(), MakeValue(depth));
    if (in_.ConsumeBool()) n.Content = MakeValue(depth);
    return n;
  }

 private:
  std::string Text() {
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return std::string(token::SingleByteTokenTable[in_.ConsumeIntegralInRange<size_t>(0, 235)]);
      case 1:
        return std::string(token::DoubleByteTokenTables[in_.ConsumeIntegralInRange<size_t>(0, 3)]
                                                       [in_.ConsumeIntegralInRange<size_t>(0, 255)]);
      default:
        // Draws 2 and 3 both land here. Up to 160 bytes goes past the 127 that the packed forms
        // carry.
        return in_.ConsumeRandomLengthString(160);
    }
  }

  // The forms a Str takes: made with its code, static, filled after
  // Overwrite.
  Str MakeStr() {
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        return Str::Static(token::DoubleByteTokenTables[in_.ConsumeIntegralInRange<size_t>(0, 3)]
                                                       [in_.ConsumeIntegralInRange<size_t>(0, 255)]);
      case 1: {
        std::string text = Text();
        Str s;
        if (!text.empty()) std::memcpy(s.Overwrite(text.size()), text.data(), text.size());
        return s;
      }
      default:
        return Str(Text());
    }
  }

  Value MakeValue(int depth) {
    // Choice 6 has no case and falls to the default, a text value. Above depth 4 the range stops
    // at 6, which puts the child list, 7, out of reach.
    switch (in_.ConsumeIntegralInRange(0, depth > 4 ? 6 : 7)) {
      case 0:
        return Value();
      case 1:
        return Value(in_.ConsumeIntegral<int64_t>());
      case 2:
        return Value(in_.ConsumeIntegral<uint64_t>());
      case 3:
        return Value(in_.ConsumeBool());
      case 4: {
        static const char* kServers[] = {"s.whatsapp.net", "lid",  "hosted",    "hosted.lid", "msgr",
                                         "interop",        "g.us", "broadcast", "c.us",       "x"};
        std::string user = Text();
        // The full 16-bit range includes devices above 255, which Marshal refuses in the
        // agent-device form, so refusals get compared too.
        auto device = in_.ConsumeIntegral<uint16_t>();
        auto integrator = in_.ConsumeIntegral<uint16_t>();
        return Value(
            chatlane::types::JID{user, 0, device, integrator, kServers[in_.ConsumeIntegralInRange<size_t>(0, 9)]});
      }
      case 5:
        return Value(Bytes{in_.ConsumeRandomLengthString(400)});
      case 7: {
        Nodes children;
        int count = in_.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < count && in_.remaining_bytes() > 0; i++) children.push_back(MakeNode(depth + 1));
        return Value(std::move(children));
      }
      default:
        return Value(MakeStr());
    }
  }

  FuzzedDataProvider& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Builder builder(in);
  Node node = builder.MakeNode(0);
  auto got = chatlane::binary::Marshal(node);
  auto want = chatlane::binary::testing::ReferenceEncoder::Marshal(node);
  // Once this passes, both encoders gave bytes or both refused, so testing `want` alone is enough
  // before reading either result.
  if (got.ok() != want.has_value()) std::abort();
  if (!want) return 0;
  if (*got != *want) std::abort();
  if (builder.oddTag) return 0;
  // Drops the flag byte that Marshal puts in front of the node.
  if (!chatlane::binary::Unmarshal(got->substr(1)).ok()) std::abort();
  return 0;
}
