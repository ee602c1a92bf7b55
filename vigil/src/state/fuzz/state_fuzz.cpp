// Applying arbitrary event lines never crashes, and the tracker they leave
// reads back from its state text unchanged; arbitrary state text either
// reads or is refused. Events read by the event reader and by `parse` give
// the same decisions and the same tracker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/summary.h"
#include "vigil/src/json/view.h"
#include "vigil/src/state/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vigil::state::read_tracker_json(text);

  vigil::engine::EpisodeTracker tracker = vigil::engine::new_tracker();
  vigil::engine::EpisodeTracker fast_tracker = vigil::engine::new_tracker();
  static vigil::json::EventReader reader;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    auto event = vigil::json::parse(line);
    auto fast = reader.read(line);
    if (event.ok() != fast.ok()) std::abort();
    if (event.ok()) {
      auto d = vigil::engine::apply_event(tracker, *event);
      auto fd = vigil::engine::apply_event(fast_tracker, *fast);
      if (d.has_value() != fd.has_value()) std::abort();
      if (d && d->text() != fd->text()) std::abort();
    }
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (!(tracker == fast_tracker)) std::abort();
  (void)vigil::engine::build_summary(tracker);
  auto back = vigil::state::read_tracker_json(vigil::state::state_json(tracker));
  if (!back.ok() || !(*back == tracker)) std::abort();
  return 0;
}
