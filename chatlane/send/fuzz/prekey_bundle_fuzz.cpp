// Fuzzes the bundle answer of a prekey fetch: the input is decoded as a node
// (as the frame path hands it over) and read as a fetch answer and as one
// bundle, as the retry receipts read a `keys` node.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chatlane/binary/attrs.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/send/prekeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto node = chatlane::binary::Unmarshal(in);
  if (!node.ok()) return 0;
  const chatlane::binary::Node& answer = *node;
  (void)chatlane::nodeToPreKeyBundle(1, answer);
  const chatlane::binary::Node& list = answer.GetChildByTag("list");
  for (const auto& user : list.GetChildren()) {
    if (user.Tag.view() != "user") continue;
    auto jid = user.AttrGetter().OptionalJIDOrEmpty("jid");
    auto bundle = chatlane::nodeToPreKeyBundle(jid.Device, user);
    if (bundle.ok() && !*bundle) __builtin_trap();
  }
  for (const auto& k : answer.GetChildren()) (void)chatlane::nodeToPreKey(k);
  return 0;
}
