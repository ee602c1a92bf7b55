// Checking arbitrary journal text never crashes, and a record that reads
// writes back to a line that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vigil/src/journal/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vigil::journal::verify_journal_text(text);
  auto rec = vigil::journal::parse_journal_record(text);
  if (rec.ok()) {
    auto again = vigil::journal::parse_journal_record(vigil::journal::record_line(*rec));
    if (!again.ok() || vigil::json::write(again->payload) != vigil::json::write(rec->payload)) {
      std::abort();
    }
  }
  return 0;
}
