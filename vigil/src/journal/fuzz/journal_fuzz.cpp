// Checking arbitrary journal text never crashes, a record that reads writes
// back to a line that reads to the same record, and the event payload
// written straight from the event reader's view is the text of the payload
// built from the parsed value.
#include <cstdint>
#include <cstdlib>
#include <string>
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
  auto value = vigil::json::parse(text);
  if (value.ok()) {
    static vigil::json::EventReader reader;
    auto view = reader.read(text);
    if (!view.ok()) std::abort();
    std::string direct;
    vigil::journal::write_event_payload(direct, *view);
    if (direct != vigil::json::write(vigil::journal::event_payload(*value))) std::abort();
  }
  return 0;
}
