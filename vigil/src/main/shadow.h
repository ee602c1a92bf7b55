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
// After a restart from a state file, the events the journal already holds
// (those received after the state's last save) arrive again; they are applied
// but not journalled a second time (see ResumeJournal).
//
// Not thread-safe: used by the shadow command's one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // The journal records written after the loaded state was saved (the
  // journal's records from the state's `journal_records` on). A restarted
  // run receives their events again, from the state's last event ID; while
  // what it receives matches them, in order, it applies without journalling
  // again, so the journal holds every event once.
  void ResumeJournal(std::vector<journal::RecordText> already);

 private:
  // True when `kind` and `payload` are the next record of those already in
  // the journal (it is then taken off them); the first difference ends the
  // matching for good.
  bool AlreadyJournalled(std::string_view kind, std::string_view payload);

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
  // Records found in the journal after the state's save, oldest first; next_
  // is the one the next record must match.
  std::vector<journal::RecordText> already_;
  size_t next_ = 0;
  std::string event_text_;
  json::EventReader events_;  // the event of the frame being handled
};

}  // namespace vigil::cli
