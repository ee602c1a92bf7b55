// Applying arbitrary event lines never crashes, and the tracker they leave
// reads back from its state text unchanged; arbitrary state text either
// reads or is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/summary.h"
#include "vigil/src/state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vigil::state::read_tracker_json(text);

  vigil::engine::EpisodeTracker tracker = vigil::engine::new_tracker();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    auto event = vigil::json::parse(text.substr(0, nl));
    if (event.ok()) (void)vigil::engine::apply_event(tracker, *event);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  (void)vigil::engine::build_summary(tracker);
  auto back = vigil::state::read_tracker_json(vigil::state::state_json(tracker));
  if (!back.ok() || !(*back == tracker)) std::abort();
  return 0;
}
