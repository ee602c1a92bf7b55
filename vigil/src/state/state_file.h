// vigil's state file: the whole EpisodeTracker as one compact JSON object,
// fields in declared order (see state_format.md).
//
// `load_state` reads strictly (types, ranges, duplicate fields, trailing
// characters; errors name the line and column), refuses versions above 2 and
// upgrades versions 0 and 1. `save_state` never leaves a torn file: it writes
// "<path>.tmp" in the same directory through an 8192-byte buffer, flushes it
// fully to the storage device and renames it over the path. The temporary
// file is created anew and exclusively, never through a link found at its
// name, and is removed when the save fails.
//
// All error texts are the program's Portuguese messages. Nothing here holds
// state between calls; two threads must not save the same path at once.
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"
#include "vigil/src/engine/records.h"

namespace vigil::state {

// Where write_state_json puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual kit::Error write(std::string_view bytes) = 0;
};

// A sink that collects the bytes in memory.
class StringSink : public ByteSink {
 public:
  kit::Error write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// The largest state file load_state reads and save_state writes, far above
// any real state: what a save writes always loads.
inline constexpr size_t kMaxStateBytes = size_t{256} << 20;

// A missing file gives new_tracker(). An empty path, what is not a regular
// file and a file larger than `max_bytes` are refused.
kit::Result<engine::EpisodeTracker> load_state(const std::string& path, size_t max_bytes = kMaxStateBytes);

// A state that would take more than `max_bytes` is not written (the file
// keeps its earlier version): "não consegui serializar o estado: estado maior
// que {max_bytes} bytes ({n} episódios)".
kit::Error save_state(const std::string& path, const engine::EpisodeTracker& tracker,
                      size_t max_bytes = kMaxStateBytes);

// Writes the tracker's JSON; fails only when the sink fails.
kit::Error write_state_json(const engine::EpisodeTracker& tracker, ByteSink& sink);

// The tracker's JSON as a text.
std::string state_json(const engine::EpisodeTracker& tracker);

// Reads a tracker from JSON text by the record rules, without the version
// check or the migration (those belong to load_state). Errors are the JSON
// reader's messages, ending with the line and column.
kit::Result<engine::EpisodeTracker> read_tracker_json(std::string_view text);

}  // namespace vigil::state
