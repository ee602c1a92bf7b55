// A session record: everything kept about one remote device, the current
// double-ratchet state and up to 40 archived states, most recent first.
//
// States are held through shared pointers and a copy of a record shares
// them. The session cipher changes the loaded record and its states in
// place, only once a message has decrypted, and puts back what it replaced
// when the record cannot be stored. A record is not safe for concurrent use.
#pragma once

#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "signal/state/record/state.h"

namespace signal_protocol::state::record {

inline constexpr size_t kArchivedStatesMaxLength = 40;

class Session {
 public:
  Session(std::shared_ptr<const SessionSerializer> serializer, std::shared_ptr<const StateSerializer> state_serializer);

  bool IsFresh() const { return fresh_; }
  const std::shared_ptr<State>& SessionState() const { return session_state_; }
  const std::vector<std::shared_ptr<State>>& PreviousSessionStates() const { return previous_states_; }
  void SetState(std::shared_ptr<State> state) { session_state_ = std::move(state); }

  // True when the current state, or else an archived one, has `version` and a
  // sender base key whose 33-byte form is `base_key`.
  bool HasSessionState(int version, std::string_view base_key) const;
  // Moves the current state to the front of the archive; an empty state
  // takes its place.
  void ArchiveCurrentState();
  // The current state goes to the front of the archive and `state` becomes
  // current; the archive keeps at most 40 states.
  void PromoteState(std::shared_ptr<State> state);
  // Takes archived state `index` out of the archive.
  void RemovePreviousState(size_t index);

  SessionStructure Structure() const;
  std::string Serialize() const;

  // A record that shares no state with this one: every state is copied, so
  // changing either record (in place, as the cipher does) leaves the other
  // as it was. The copies share the skipped message keys until one side
  // changes its list. Far cheaper than reading the record's bytes again.
  std::shared_ptr<Session> Clone() const;

  const std::shared_ptr<const SessionSerializer>& Serializer() const { return serializer_; }
  const std::shared_ptr<const StateSerializer>& StateSerializerPtr() const { return state_serializer_; }

 private:
  friend kit::Result<std::shared_ptr<Session>> NewSessionFromStructure(const SessionStructure&,
                                                                       std::shared_ptr<const SessionSerializer>,
                                                                       std::shared_ptr<const StateSerializer>);
  std::shared_ptr<const SessionSerializer> serializer_;
  std::shared_ptr<const StateSerializer> state_serializer_;
  std::shared_ptr<State> session_state_;
  std::vector<std::shared_ptr<State>> previous_states_;
  bool fresh_ = true;
};

// A fresh record: an empty current state and no archive.
std::shared_ptr<Session> NewSession(std::shared_ptr<const SessionSerializer> serializer,
                                    std::shared_ptr<const StateSerializer> state_serializer);
kit::Result<std::shared_ptr<Session>> NewSessionFromBytes(std::string_view bytes,
                                                          std::shared_ptr<const SessionSerializer> serializer,
                                                          std::shared_ptr<const StateSerializer> state_serializer);
kit::Result<std::shared_ptr<Session>> NewSessionFromStructure(const SessionStructure& structure,
                                                              std::shared_ptr<const SessionSerializer> serializer,
                                                              std::shared_ptr<const StateSerializer> state_serializer);

}  // namespace signal_protocol::state::record
