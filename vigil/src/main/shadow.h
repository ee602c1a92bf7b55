// The shadow command's side of the host's event stream: every complete frame
// goes through the same steps as a replayed event (journal the event, apply
// it, journal the decision, save the state when due, write the decision
// line), and the state file is saved at the end of every body and after
// every connection.
//
// A frame's event ID becomes the tracker's `last_event_id` when the frame is
// complete; with a save interval of 0 every such ID reaches the state file.
// A frame whose data is not JSON is dropped without a word.
//
// Not thread-safe: used by the shadow command's one thread.
#pragma once

#include <optional>
#include <string>

#include "vigil/src/engine/records.h"
#include "vigil/src/journal/journal.h"
#include "vigil/src/json/json.h"
#include "vigil/src/json/view.h"
#include "vigil/src/main/output.h"
#include "vigil/src/main/stream_session.h"

namespace vigil::cli {

class ShadowHost : public SessionHost {
 public:
  // `journal` may be null; without `state_path` nothing is saved.
  ShadowHost(engine::EpisodeTracker* tracker, OutputSink* sink, journal::Journal* journal,
             std::optional<std::string> state_path, uint64_t state_every);

  std::optional<std::string> LastEventId() override;
  kit::Error BeginBody() override;
  kit::Error Frame(const std::optional<std::string>& id, std::string_view data) override;
  kit::Error EndBody() override;
  kit::Error AfterConnection() override;

 private:
  kit::Error Save();
  kit::Error Dispatch(std::string_view data, bool* saved);

  engine::EpisodeTracker* t_;
  OutputSink* sink_;
  journal::Journal* jr_;
  std::optional<std::string> state_path_;
  uint64_t every_;
  // The tracker's decision count at the last save of this body.
  uint64_t last_saved_ = 0;
  std::string scratch_;
  json::EventReader events_;  // the event of the frame being handled
};

}  // namespace vigil::cli
