// Reading arbitrary bytes never crashes, whatever reads back is written in a
// form that reads back to the same text, and the event reader agrees with
// `parse` on every text: the same value, or the same error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vigil/src/json/json.h"
#include "vigil/src/json/tree.h"
#include "vigil/src/json/view.h"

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
  static vigil::json::EventReader reader;
  auto fast = reader.read(text);
  if (fast.ok() != v.ok()) std::abort();
  if (!v.ok()) {
    if (fast.error().text() != v.error().text()) std::abort();
  } else {
    std::string out;
    fast->write(out);
    if (out != vigil::json::write(*v)) std::abort();
  }
  return 0;
}
