/*
 * Builds decisions, numbers them from the tracker and serialises them to compact JSON. A record
 * starts in one of the builders, gets a handler's fields, and passes through `finish_decision`,
 * which advances the tracker's counters. Writing is a pair that must stay in step: `bound`
 * computes the room and `put` fills it through a raw pointer without checks of its own.
 */
#include "vigil/src/engine/decision.h"

#include <charconv>
#include <cstring>
#include <initializer_list>

#include "vigil/src/json/json.h"

namespace vigil::engine {

namespace {

// States in which an anomaly leaves a live episode that the host should stop.
bool cancellable(EpisodeStatus s) {
  switch (s) {
    case EpisodeStatus::Queued:
    case EpisodeStatus::Running:
    case EpisodeStatus::WaitingExternal:
    case EpisodeStatus::Verifying:
    case EpisodeStatus::Approval:
    case EpisodeStatus::Cancelling:
      return true;
    default:
      return false;
  }
}

// The decision is written into room made for it at once: every piece below
// goes to a raw pointer, within the bound `write` computes first.
template <size_t N>
char* put_literal(char* p, const char (&text)[N]) {
  // `N` counts the literal's terminating NUL, which must not reach the output: "null" has N = 5
  // and copies 4 bytes.
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

char* put_opt_text(char* p, const std::optional<std::string>& v) {
  return v ? json::put_string(p, *v) : put_literal(p, "null");
}

char* put_opt_int(char* p, std::optional<int64_t> v) { return v ? json::put_int(p, *v) : put_literal(p, "null"); }

// An absent text needs no room here, as the "null" that may stand for it is among the literals
// covered by `kFixedBound`.
size_t opt_bound(const std::optional<std::string>& v) { return v ? json::string_room(*v) : 0; }

// Keys, punctuation, literals and numbers: far below this.
constexpr size_t kFixedBound = 1024;

}  // namespace

size_t Decision::bound() const {
  size_t bound = kFixedBound;
  // Every text that `put` writes must be in one of these lists or in the loop below; a field added
  // to `put` alone could run past the room made for it.
  for (const std::string* s : {&action, &agent_id, &at, &command_id, &kind, &phase, &state, &task_id, &type}) {
    bound += json::string_room(*s);
  }
  for (const std::optional<std::string>* s : {&approved_by, &effect, &effect_key, &episode_key, &nudge_id, &reason,
                                              &source, &verification, &wait_source, &worker_version}) {
    bound += opt_bound(*s);
  }
  // The extra byte is the comma between names.
  for (const std::string& name : budget_exceeded_by) bound += json::string_room(name) + 1;
  return bound;
}

void Decision::write(std::string& out) const {
  const size_t start = out.size();
  // Grows to the upper bound first, keeping what `out` already held. The pointer is taken after
  // the resize because that may move the buffer.
  out.resize(start + bound());
  char* const end = put(out.data() + start);
  out.resize(static_cast<size_t>(end - out.data()));
}

// A new key has to be inserted at its sorted place. Members tested with a plain `if` vanish when
// absent, whereas those going through `put_opt_text` or `put_opt_int` appear as null.
char* Decision::put(char* p) const {
  p = put_literal(p, "{\"action\":");
  p = json::put_string(p, action);
  p = put_literal(p, ",\"agentId\":");
  p = json::put_string(p, agent_id);
  if (approved_by) {
    p = put_literal(p, ",\"approvedBy\":");
    p = json::put_string(p, *approved_by);
  }
  p = put_literal(p, ",\"at\":");
  p = json::put_string(p, at);
  p = budget_exceeded ? put_literal(p, ",\"budgetExceeded\":true") : put_literal(p, ",\"budgetExceeded\":false");
  p = put_literal(p, ",\"budgetExceededBy\":[");
  for (size_t i = 0; i < budget_exceeded_by.size(); ++i) {
    if (i > 0) *p++ = ',';
    p = json::put_string(p, budget_exceeded_by[i]);
  }
  *p++ = ']';
  p = put_literal(p, ",\"commandId\":");
  p = json::put_string(p, command_id);
  // The flag decides whether the key appears, the optional whether it is a number or null, so "no
  // deadline" can be stated explicitly.
  if (has_deadline) {
    p = put_literal(p, ",\"deadlineMs\":");
    p = put_opt_int(p, deadline_ms);
  }
  p = put_literal(p, ",\"durationMs\":");
  p = put_opt_int(p, duration_ms);
  if (effect) {
    p = put_literal(p, ",\"effect\":");
    p = json::put_string(p, *effect);
  }
  if (effect_key) {
    p = put_literal(p, ",\"effectKey\":");
    p = json::put_string(p, *effect_key);
  }
  p = put_literal(p, ",\"episodeKey\":");
  p = put_opt_text(p, episode_key);
  p = put_literal(p, ",\"kind\":");
  p = json::put_string(p, kind);
  if (has_nudge) {
    p = put_literal(p, ",\"nudgeId\":");
    p = put_opt_text(p, nudge_id);
  }
  p = put_literal(p, ",\"phase\":");
  p = json::put_string(p, phase);
  p = put_literal(p, ",\"queueMs\":");
  p = put_opt_int(p, queue_ms);
  p = put_literal(p, ",\"reason\":");
  p = put_opt_text(p, reason);
  p = put_literal(p, ",\"seq\":");
  p = json::put_uint(p, seq);
  if (source) {
    p = put_literal(p, ",\"source\":");
    p = json::put_string(p, *source);
  }
  p = put_literal(p, ",\"state\":");
  p = json::put_string(p, state);
  p = put_literal(p, ",\"taskId\":");
  p = json::put_string(p, task_id);
  p = put_literal(p, ",\"type\":");
  p = json::put_string(p, type);
  p = put_literal(p, ",\"verification\":");
  p = put_opt_text(p, verification);
  if (wait_source) {
    p = put_literal(p, ",\"waitSource\":");
    p = json::put_string(p, *wait_source);
  }
  p = put_literal(p, ",\"workerVersion\":");
  p = put_opt_text(p, worker_version);
  *p++ = '}';
  return p;
}

std::string Decision::text() const {
  std::string out;
  write(out);
  return out;
}

Decision build_episode_record(std::string_view at, std::string_view task_id, std::string_view agent_id,
                              std::string_view kind, std::string_view state, std::optional<int64_t> queue_ms,
                              std::optional<int64_t> duration_ms, bool budget_exceeded) {
  Decision d;
  d.agent_id = agent_id;
  d.at = at;
  d.budget_exceeded = budget_exceeded;
  d.duration_ms = duration_ms;
  d.kind = kind;
  // Phase starts equal to kind; a handler that later changes the kind leaves the phase telling
  // where the decision arose.
  d.phase = kind;
  d.queue_ms = queue_ms;
  d.state = state;
  d.task_id = task_id;
  return d;
}

Decision build_anomaly_record(std::string_view at, std::string_view task_id, std::string_view agent_id,
                              std::string_view phase, std::string_view reason) {
  // The phase goes in as the kind so that it lands in both fields, then only the kind is
  // overwritten.
  Decision d = build_episode_record(at, task_id, agent_id, phase, "anomaly", std::nullopt, std::nullopt, false);
  d.kind = "anomaly";
  d.reason = std::string(reason);
  return d;
}

std::optional<Decision> finish_decision(EpisodeTracker& tracker, Decision&& d) {
  tracker.decisions += 1;
  // Incremented before use, so a tracker at 6 gives this decision 7.
  tracker.seq += 1;
  d.seq = tracker.seq;

  bool cancel = false;
  if (d.kind == "anomaly") {
    // Uses `find` so that an anomaly about an unknown task does not create an episode; it simply
    // ends with "none".
    auto it = tracker.episodes.find(d.task_id);
    cancel = it != tracker.episodes.end() && !it->second.finished && cancellable(it->second.state);
  }
  // Tested first, so a blocked state takes precedence over a cancel.
  if (d.state == "blocked") {
    d.action = "block";
  } else if (cancel) {
    d.action = "cancel";
  } else {
    d.action = "none";
  }
  d.command_id = d.task_id;
  d.command_id += ':';
  // A 64-bit number has at most 20 characters, so it fits. `to_chars` adds no NUL, hence the
  // append by length. Task "t" with number 7 gives "t:7".
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, tracker.seq);
  d.command_id.append(digits, r.ptr);
  d.worker_version = tracker.worker_version;
  return std::optional<Decision>(std::move(d));
}

}  // namespace vigil::engine
