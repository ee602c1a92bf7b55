// Feeds arbitrary format strings and base64/hex texts to the kit's parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kit::Sprintf(in, 42, "text", kit::NewError("e"), 1.5, kit::Bytes{in});
  (void)kit::Base64Decode(in);
  (void)kit::Base64Decode(in, kit::Base64::kRawURL);
  (void)kit::HexDecode(in);
  (void)kit::Time::ParseRFC3339(in);
  (void)kit::Quote(in);
  return 0;
}
