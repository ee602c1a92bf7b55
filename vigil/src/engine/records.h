// The supervision records: everything vigil knows about the task episodes it
// supervises. One `EpisodeTracker` per command run owns one `Episode` per
// task (keyed by task identifier), the tracker-wide counters, the samples for
// the summary's percentiles, the run's settings and the bookkeeping of the
// event stream and the journal.
//
// Fields are declared in the order of their JSON keys in the state file; the
// key of each field is given beside it. Maps and sets are hash containers
// whose iteration order is unspecified: nothing may depend on it.
//
// Records are plain values without internal locking; vigil is single-threaded
// and a tracker belongs to the one thread that applies events to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vigil::engine {

// An episode's state. Texts: "queued", "running", "waiting_external",
// "verifying", "blocked", "approval", "cancelling", "done", "failed",
// "cancelled", "interrupted", "anomaly".
enum class EpisodeStatus : uint8_t {
  Queued,
  Running,
  WaitingExternal,
  Verifying,
  Blocked,
  Approval,
  Cancelling,
  Done,
  Failed,
  Cancelled,
  Interrupted,
  Anomaly,
};

// Texts: "unverified", "verified", "failed", "not_required".
enum class VerificationStatus : uint8_t { Unverified, Verified, Failed, NotRequired };

// The state file's text of a status, and its inverse.
std::string_view status_text(EpisodeStatus s);
std::optional<EpisodeStatus> parse_status(std::string_view text);
// How a decision shows a state: as status_text, except "waiting" for
// waiting_external and "completed" for done.
std::string_view decision_state_text(EpisodeStatus s);
std::string_view verification_text(VerificationStatus v);
std::optional<VerificationStatus> parse_verification(std::string_view text);

// The four end states: done, failed, cancelled, interrupted.
bool is_end_state(EpisodeStatus s);

using TextSet = std::unordered_set<std::string>;

// Limits; an absent limit switches its dimension off.
struct Budget {
  std::optional<int64_t> max_ms{};              // "maxMs"
  std::optional<double> max_cost_usd{};         // "maxCostUsd"
  std::optional<uint64_t> max_ci_runs{};        // "maxCiRuns"
  std::optional<uint64_t> max_fix_attempts{};   // "maxFixAttempts"
  std::optional<uint64_t> max_tokens{};         // "maxTokens"
  std::optional<uint64_t> max_context_bytes{};  // "maxContextBytes"
  bool operator==(const Budget&) const = default;
};

// What an episode used; the same dimensions as Budget.
struct BudgetUsage {
  std::optional<int64_t> duration_ms{};     // "durationMs"
  std::optional<double> cost_usd{};         // "costUsd"
  std::optional<uint64_t> ci_runs{};        // "ciRuns"
  std::optional<uint64_t> fix_attempts{};   // "fixAttempts"
  std::optional<uint64_t> tokens{};         // "tokens"
  std::optional<uint64_t> context_bytes{};  // "contextBytes"
  bool operator==(const BudgetUsage&) const = default;
};

// Milliseconds per phase.
struct PhaseTimings {
  std::optional<int64_t> queue_ms{};         // "queueMs"
  std::optional<int64_t> prompt_build_ms{};  // "promptBuildMs"
  std::optional<int64_t> provider_ms{};      // "providerMs"
  std::optional<int64_t> tool_ms{};          // "toolMs"
  std::optional<int64_t> ci_wait_ms{};       // "ciWaitMs"
  std::optional<int64_t> verify_ms{};        // "verifyMs"
  std::optional<int64_t> approval_ms{};      // "approvalMs"
  std::optional<int64_t> other_ms{};         // "otherMs"
  bool operator==(const PhaseTimings&) const = default;
};

struct Canary {
  std::string name;         // "name"
  bool broke = false;       // "broke"
  bool turned_red = false;  // "turnedRed"
  bool operator==(const Canary&) const = default;
};

struct FinishEvidence {
  std::string check;                         // "check"
  std::optional<int32_t> exit_code;          // "exitCode"
  std::vector<std::string> test_ids;         // "testIds"
  std::optional<std::string> diff_hash;      // "diffHash"
  std::optional<std::string> artifact_hash;  // "artifactHash"
  std::vector<Canary> canaries;              // "canaries"
  bool operator==(const FinishEvidence&) const = default;
};

struct WaitState {
  std::string source;                   // "source"
  std::optional<std::string> nudge_id;  // "nudgeId"
  std::optional<int64_t> deadline_ms;   // "deadlineMs"
  bool operator==(const WaitState&) const = default;
};

struct Approval {
  bool required = false;          // "required"
  bool granted = false;           // "granted"
  std::optional<std::string> by;  // "by"
  bool operator==(const Approval&) const = default;
};

struct Episode {
  std::string task_id;                                               // "taskId"
  std::string agent_id;                                              // "agentId" (also "agent_id")
  std::optional<std::string> created_at;                             // "createdAt" (also "created_at")
  bool started = false;                                              // "started"
  bool finished = false;                                             // "finished"
  EpisodeStatus state = EpisodeStatus::Queued;                       // "state"
  std::optional<int64_t> queue_ms;                                   // "queueMs" (also "queue_ms")
  std::optional<int64_t> duration_ms;                                // "durationMs" (also "duration_ms")
  std::optional<std::string> episode_key;                            // "episodeKey"
  std::optional<std::string> worker_version;                         // "workerVersion"
  std::optional<FinishEvidence> evidence;                            // "evidence"
  VerificationStatus verification = VerificationStatus::Unverified;  // "verification"
  std::optional<Budget> budget;                                      // "budget"
  BudgetUsage usage;                                                 // "usage"
  PhaseTimings timings;                                              // "timings"
  TextSet effect_keys;                                               // "effectKeys"
  std::optional<WaitState> wait;                                     // "wait"
  TextSet seen_nudges;                                               // "seenNudges"
  std::optional<std::string> source;                                 // "source"
  std::optional<std::string> last_effect;                            // "lastEffect"
  std::optional<Approval> approval;                                  // "approval"
  std::optional<std::string> pending_effect;                         // "pendingEffect"
  TextSet approved_effects;                                          // "approvedEffects"
  bool budget_over = false;                                          // "budgetOver"
  std::optional<std::string> start_commit;                           // "startCommit"
  std::optional<std::string> patch_hash;                             // "patchHash"
  uint64_t anomaly_count = 0;                                        // "anomalyCount"
  bool operator==(const Episode&) const = default;
};

// The stored form this program writes; older forms (0 and 1) are upgraded.
inline constexpr uint32_t kStateVersion = 2;

struct EpisodeTracker {
  uint32_t state_version = 0;                                           // "state_version"
  std::unordered_map<std::string, Episode> episodes;                    // "episodes"
  std::unordered_map<std::string, std::string> episode_index;           // "episode_index"
  uint64_t events = 0;                                                  // "events"
  uint64_t decisions = 0;                                               // "decisions"
  uint64_t seq = 0;                                                     // "seq"
  uint64_t finished = 0;                                                // "finished"
  uint64_t completed = 0;                                               // "completed"
  uint64_t failed = 0;                                                  // "failed"
  uint64_t cancelled = 0;                                               // "cancelled"
  uint64_t interrupted = 0;                                             // "interrupted"
  uint64_t verified = 0;                                                // "verified"
  uint64_t unverified = 0;                                              // "unverified"
  uint64_t blocked = 0;                                                 // "blocked"
  uint64_t anomalies = 0;                                               // "anomalies"
  uint64_t duplicate_effects = 0;                                       // "duplicate_effects"
  std::optional<Budget> budget;                                         // "budget"
  std::optional<int64_t> budget_ms;                                     // "budget_ms"
  uint64_t budget_exceeded = 0;                                         // "budget_exceeded"
  std::unordered_map<std::string, uint64_t> budget_exceeded_by;         // "budget_exceeded_by"
  std::vector<int64_t> queue_samples;                                   // "queue_samples"
  std::vector<int64_t> duration_samples;                                // "duration_samples"
  std::unordered_map<std::string, std::vector<int64_t>> phase_samples;  // "phase_samples"
  bool require_evidence = false;                                        // "require_evidence"
  bool enforce_budget = false;                                          // "enforce_budget"
  std::optional<std::string> worker_version;                            // "worker_version"
  std::optional<std::string> last_event_id;                             // "last_event_id"
  uint64_t journal_records = 0;                                         // "journal_records"
  bool operator==(const EpisodeTracker&) const = default;
};

// A fresh tracker: version 2, everything else empty, zero or absent.
EpisodeTracker new_tracker();

// A fresh episode: "queued", "unverified", every other field at its default.
Episode new_episode(std::string task_id, std::string agent_id, std::optional<std::string> created_at);

// Upgrades a tracker of version 0 or 1 in place (fills "budget" from
// "budget_ms", restores each episode's "taskId", settles "queued" states,
// gives every episode a key and rebuilds "episode_index"); version 2 and
// above are left untouched.
void migrate_state(EpisodeTracker& tracker);

}  // namespace vigil::engine
