/*
 * Carries each frame of an event stream through the tracker: the event is journalled, applied, and
 * any decision is journalled and written to the sink, with the tracker's state saved in between
 * when due. The tracker holds the shared state, including the last event id and the counters that
 * the save interval relies on. BeginBody sets the starting point for that interval, and EndBody
 * saves whatever the interval and flushes the sink.
 */
#include "vigil/src/main/shadow.h"

#include "vigil/src/engine/apply.h"
#include "vigil/src/state/state_file.h"

namespace vigil::cli {

ShadowHost::ShadowHost(engine::EpisodeTracker* tracker, OutputSink* sink, journal::Journal* journal,
                       std::optional<std::string> state_path, uint64_t state_every)
    : t_(tracker), sink_(sink), jr_(journal), state_path_(std::move(state_path)), every_(state_every) {}

std::optional<std::string> ShadowHost::LastEventId() { return t_->last_event_id; }

kit::Error ShadowHost::BeginBody() {
  last_saved_ = t_->decisions;
  return {};
}

kit::Error ShadowHost::Frame(const std::optional<std::string>& id, std::string_view data) {
  bool saved = false;
  // Set before the dispatch so that a save made there already includes this id.
  if (id) t_->last_event_id = *id;
  if (!data.empty()) TRY(Dispatch(data, &saved));
  // Covers frames that led to no save of their own, such as an id without data or an event without
  // a decision.
  if (id && every_ == 0 && !saved && state_path_) TRY(Save());
  return {};
}

kit::Error ShadowHost::EndBody() {
  if (state_path_) TRY(Save());
  return sink_->Flush();
}

kit::Error ShadowHost::AfterConnection() {
  if (state_path_) return Save();
  return {};
}

void ShadowHost::ResumeJournal(std::vector<journal::RecordText> already) {
  already_ = std::move(already);
  next_ = 0;
}

bool ShadowHost::AlreadyJournalled(std::string_view kind, std::string_view payload) {
  if (next_ >= already_.size()) return false;
  const journal::RecordText& rec = already_[next_];
  if (rec.kind == kind && rec.payload == payload) {
    ++next_;
    return true;
  }
  // Records match strictly in order; the first difference drops the rest, and everything from
  // there on is appended.
  already_.clear();
  next_ = 0;
  return false;
}

kit::Error ShadowHost::Save() { return state::save_state(*state_path_, *t_); }

kit::Error ShadowHost::Dispatch(std::string_view data, bool* saved) {
  auto event = events_.read(data);
  if (!event.ok()) return {};
  if (jr_) {
    bool journalled = false;
    // The event's text is needed only for this comparison, so it is built only while earlier
    // records remain.
    if (next_ < already_.size()) {
      event_text_.clear();
      journal::write_event_payload(event_text_, *event);
      journalled = AlreadyJournalled("event", event_text_);
    }
    if (!journalled) TRY(journal::append_event_record(*jr_, *event));
    // Counts matched records as well as appended ones.
    ++t_->journal_records;
  }
  std::optional<engine::Decision> decision = engine::apply_event(*t_, *event);
  if (!decision) return {};
  // One compact text serves the journal record and the output line.
  scratch_.clear();
  decision->write(scratch_);
  if (jr_) {
    if (!AlreadyJournalled("decision", scratch_)) {
      TRY(journal::append_record_text(*jr_, journal::kDecisionKind, decision->at, scratch_));
    }
    ++t_->journal_records;
  }
  if (state_path_) {
    // With an interval of 10 and a last save at 40 decisions, the next comes at 50. The comparison
    // keeps the unsigned subtraction from wrapping.
    const uint64_t since = t_->decisions > last_saved_ ? t_->decisions - last_saved_ : 0;
    if (every_ == 0 || since >= every_) {
      // Saving comes before the output line, so a failed save returns without writing it.
      TRY(Save());
      last_saved_ = t_->decisions;
      *saved = true;
    }
  }
  return sink_->WriteLine(scratch_);
}

}  // namespace vigil::cli
