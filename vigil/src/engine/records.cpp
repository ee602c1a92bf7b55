/*
 * Converts the status enums to and from their texts, creates empty trackers and episodes, and
 * upgrades older stored trackers. Both directions of the conversion read the same tables by
 * position, so a text and its enum value stay inverse to each other.
 */
#include "vigil/src/engine/records.h"

#include <array>

namespace vigil::engine {

namespace {

// The order must follow EpisodeStatus, since the enum value is the index; a new status needs its
// text at the same position.
constexpr std::array<std::string_view, 12> kStatusTexts = {
    "queued",     "running", "waiting_external", "verifying", "blocked",     "approval",
    "cancelling", "done",    "failed",           "cancelled", "interrupted", "anomaly",
};
constexpr std::array<std::string_view, 4> kVerificationTexts = {"unverified", "verified", "failed", "not_required"};

}  // namespace

std::string_view status_text(EpisodeStatus s) { return kStatusTexts[static_cast<size_t>(s)]; }

std::optional<EpisodeStatus> parse_status(std::string_view text) {
  for (size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<EpisodeStatus>(i);
  }
  // Matching is exact, so text in other casing gives nullopt too.
  return std::nullopt;
}

std::string_view decision_state_text(EpisodeStatus s) {
  switch (s) {
    case EpisodeStatus::WaitingExternal:
      return "waiting";
    case EpisodeStatus::Done:
      return "completed";
    default:
      return status_text(s);
  }
}

std::string_view verification_text(VerificationStatus v) { return kVerificationTexts[static_cast<size_t>(v)]; }

std::optional<VerificationStatus> parse_verification(std::string_view text) {
  for (size_t i = 0; i < kVerificationTexts.size(); ++i) {
    if (kVerificationTexts[i] == text) return static_cast<VerificationStatus>(i);
  }
  return std::nullopt;
}

bool is_end_state(EpisodeStatus s) {
  return s == EpisodeStatus::Done || s == EpisodeStatus::Failed || s == EpisodeStatus::Cancelled ||
         s == EpisodeStatus::Interrupted;
}

EpisodeTracker new_tracker() {
  EpisodeTracker t;
  t.state_version = kStateVersion;
  return t;
}

Episode new_episode(std::string task_id, std::string agent_id, std::optional<std::string> created_at) {
  Episode e;
  e.task_id = std::move(task_id);
  e.agent_id = std::move(agent_id);
  e.created_at = std::move(created_at);
  return e;
}

void migrate_state(EpisodeTracker& tracker) {
  if (tracker.state_version > 1) return;
  // An existing budget wins over the older single limit, which stays in its own field.
  if (!tracker.budget && tracker.budget_ms) {
    Budget b;
    b.max_ms = tracker.budget_ms;
    tracker.budget = b;
  }
  std::unordered_map<std::string, std::string> index;
  for (auto& entry : tracker.episodes) {
    const std::string& key = entry.first;
    Episode& e = entry.second;
    e.task_id = key;
    // Only the default state is derived from the flags. Finished is tested first because a
    // finished episode may also be marked as started.
    if (e.state == EpisodeStatus::Queued) {
      if (e.finished) {
        e.state = EpisodeStatus::Done;
      } else if (e.started) {
        e.state = EpisodeStatus::Running;
      }
    }
    if (!e.episode_key) e.episode_key = key;
    index[*e.episode_key] = key;
  }
  // The new index replaces the old one whole, so bindings to episodes that are gone disappear.
  tracker.episode_index = std::move(index);
  tracker.state_version = kStateVersion;
}

}  // namespace vigil::engine
