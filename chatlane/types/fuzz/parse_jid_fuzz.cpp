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
  // A printed JID parses back to itself unless its user or server holds a
  // separator, which the text form has no way to escape.
  if (jid->User.find_first_of("@.:") != std::string::npos) return 0;
  if (jid->Server.find('@') != std::string::npos) return 0;
  std::string printed = jid->String();
  auto again = ParseJID(printed);
  if (!again.ok()) std::abort();
  if (*again != *jid && !jid->IsEmpty()) std::abort();
  if (again->String() != printed) std::abort();
  return 0;
}
