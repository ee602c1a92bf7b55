/*
 * Keeps one current state and an archive, and turns both into stored bytes and back. A new state
 * enters through PromoteState, which ArchiveCurrentState also uses, so the order and the limit of
 * the archive are kept in one place. Writing goes from the states through Structure to the
 * serializer, and loading runs the same path backwards, giving up at the first part that cannot be
 * read.
 */
#include "signal/state/record/session.h"

namespace signal_protocol::state::record {

Session::Session(std::shared_ptr<const SessionSerializer> serializer,
                 std::shared_ptr<const StateSerializer> state_serializer)
    : serializer_(std::move(serializer)),
      state_serializer_(state_serializer),
      session_state_(std::make_shared<State>(std::move(state_serializer))) {}

bool Session::HasSessionState(int version, std::string_view base_key) const {
  auto matches = [&](const State& s) {
    // A state without a base key counts as having an empty one, so an empty state matches version
    // 0 with an empty `base_key`.
    std::string have = s.SenderBaseKey() ? s.SenderBaseKey()->Serialize() : std::string();
    return s.Version() == version && have == base_key;
  };
  if (matches(*session_state_)) return true;
  for (const auto& s : previous_states_) {
    if (matches(*s)) return true;
  }
  return false;
}

void Session::ArchiveCurrentState() { PromoteState(std::make_shared<State>(session_state_->Serializer())); }

void Session::PromoteState(std::shared_ptr<State> state) {
  // The move leaves `session_state_` null until the next line sets it, so nothing that reads the
  // current state may come between them.
  previous_states_.insert(previous_states_.begin(), std::move(session_state_));
  session_state_ = std::move(state);
  // Each call adds one state, so a single pop is enough to hold the limit.
  if (previous_states_.size() > kArchivedStatesMaxLength) previous_states_.pop_back();
}

void Session::RemovePreviousState(size_t index) {
  // An index past the end is ignored, since erasing there would be undefined.
  if (index < previous_states_.size()) previous_states_.erase(previous_states_.begin() + static_cast<long>(index));
}

SessionStructure Session::Structure() const {
  SessionStructure s;
  s.SessionState = session_state_->Structure();
  s.PreviousStates.reserve(previous_states_.size());
  for (const auto& p : previous_states_) s.PreviousStates.push_back(p->Structure());
  return s;
}

std::shared_ptr<Session> Session::Clone() const {
  // This copies just the pointers, and both records would share their states; the next two lines
  // give the copy states of its own.
  auto copy = std::make_shared<Session>(*this);
  copy->session_state_ = std::make_shared<State>(*session_state_);
  for (auto& s : copy->previous_states_) s = std::make_shared<State>(*s);
  return copy;
}

std::string Session::Serialize() const { return serializer_ ? serializer_->Serialize(Structure()) : std::string(); }

std::shared_ptr<Session> NewSession(std::shared_ptr<const SessionSerializer> serializer,
                                    std::shared_ptr<const StateSerializer> state_serializer) {
  return std::make_shared<Session>(std::move(serializer), std::move(state_serializer));
}

kit::Result<std::shared_ptr<Session>> NewSessionFromBytes(std::string_view bytes,
                                                          std::shared_ptr<const SessionSerializer> serializer,
                                                          std::shared_ptr<const StateSerializer> state_serializer) {
  if (!serializer) return kit::NewError("no session serializer");
  SessionStructure s = TRY(serializer->Deserialize(bytes));
  return NewSessionFromStructure(s, std::move(serializer), std::move(state_serializer));
}

kit::Result<std::shared_ptr<Session>> NewSessionFromStructure(const SessionStructure& structure,
                                                              std::shared_ptr<const SessionSerializer> serializer,
                                                              std::shared_ptr<const StateSerializer> state_serializer) {
  // The serializers are copied here, not moved, because the state serializer is needed again for
  // each state below.
  auto record = std::make_shared<Session>(serializer, state_serializer);
  for (const auto& ps : structure.PreviousStates) {
    // One unreadable archived state fails the whole load; it is not skipped.
    State st = TRY(NewStateFromStructure(ps, state_serializer));
    record->previous_states_.push_back(std::make_shared<State>(std::move(st)));
  }
  if (!structure.SessionState) return kit::NewError("stored session record has no current state");
  State cur = TRY(NewStateFromStructure(*structure.SessionState, state_serializer));
  // Replaces the empty state that the constructor made.
  record->session_state_ = std::make_shared<State>(std::move(cur));
  record->fresh_ = false;
  return record;
}

}  // namespace signal_protocol::state::record
