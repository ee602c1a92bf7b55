// ParseJID on arbitrary text: a JID that parses prints to a text that parses
// back to the same JID (device and agent numbers in range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chatlane/types/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chatlane::types;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JID partial;
  auto jid = ParseJID(text, &partial);
  if (!jid.ok()) return 0;
  (void)jid->ADString();
  (void)jid->SignalAddressUser();
  (void)jid->IsBot();
  // Texts with a second "@", or parts that print differently ("+1"), need
  // not round-trip; a printed JID always must.
  std::string printed = jid->String();
  auto again = ParseJID(printed);
  if (!again.ok()) std::abort();
  if (again->String() != printed) std::abort();
  return 0;
}
