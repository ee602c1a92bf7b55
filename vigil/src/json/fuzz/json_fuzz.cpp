// Reading arbitrary bytes never crashes, and whatever reads back is written
// in a form that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vigil/src/json/json.h"
#include "vigil/src/json/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vigil::json::parse(text);
  auto tree = vigil::json::parse_tree(text);
  if (v.ok() != tree.ok()) std::abort();
  if (v.ok()) {
    const std::string once = vigil::json::write(*v);
    auto again = vigil::json::parse(once);
    if (!again.ok() || vigil::json::write(*again) != once) std::abort();
  }
  return 0;
}
