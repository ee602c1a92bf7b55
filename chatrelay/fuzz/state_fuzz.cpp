// Feeds arbitrary bytes to the state file reader; whatever decodes must
// encode, and read back to the same encoding. The file is as long as the
// state without its inbox and the items' own sizes together, and each
// item's record is the indented text of its JSON value (the claim
// answer's), byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chatrelay/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = chatrelay::DecodeState(text);
  if (!state.ok()) return 0;
  std::string once = chatrelay::EncodeState(state->AllowedGroups, state->Inbox);
  auto again = chatrelay::DecodeState(once);
  if (!again.ok()) std::abort();
  if (chatrelay::EncodeState(again->AllowedGroups, again->Inbox) != once) std::abort();
  size_t total = chatrelay::EncodeState(state->AllowedGroups, {}).size();
  for (const auto& item : state->Inbox) total += chatrelay::InboxItemFileSize(item);
  if (total != once.size()) std::abort();
  for (const auto& item : state->Inbox) {
    const std::string value = chatrelay::EncodeJSON(chatrelay::InboxItemJSON(item), 2);
    std::string indented = "    ";
    for (char c : value) {
      indented += c;
      if (c == '\n') indented += "    ";
    }
    if (chatrelay::InboxItemFileRecord(item) != indented) std::abort();
  }
  return 0;
}
