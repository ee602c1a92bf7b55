// Approvals and the effect policy: the "effect", "approved" and
// "approval_granted" phases.
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/internal.h"
#include "vigil/src/engine/text.h"

namespace vigil::engine {

using detail::episode_record;
using detail::get_or_create;
using detail::record_anomaly;

namespace {

// Trimmed of Unicode white space, ASCII letters lowered.
std::string normalise(json::View v) {
  // A missing or non-string value becomes an empty text, which the two readers below turn into
  // "unknown" and "none".
  const auto s = v.string();
  if (!s) return std::string();
  std::string out(trim_space(*s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The source as decisions report it, and whether it may ask for an effect other than "none".
struct Source {
  std::string text;  // canonical
  bool trusted;
};

// From the task's "source" value.
Source read_source(json::View value) {
  const std::string s = normalise(value);
  if (s == "system" || s == "user") return {s, true};
  if (s == "ticket" || s == "code" || s == "model") return {s, false};
  // Anything not listed is untrusted, so a misspelt "users" gains no rights.
  return {"unknown", false};
}

// The canonical text of the effect kind, from the task's "effect" value.
std::string read_kind(json::View value) {
  const std::string s = normalise(value);
  if (s.empty() || s == "none") return "none";
  if (s == "push" || s == "comment" || s == "deploy" || s == "network") return s;
  // Both spellings give one canonical name, so decisions show a single form.
  if (s == "destroy_sandbox" || s == "destroy-sandbox") return "destroy_sandbox";
  if (s == "call_model" || s == "call-model") return "call_model";
  if (s == "write_file" || s == "write-file") return "write_file";
  // An unlisted name is "other" and not "none", so it still needs a trusted source and an
  // approval.
  return "other";
}

}  // namespace

// Only real booleans count: a granted of "true" in quotes reads as false. A value that is no
// object gives the default Approval.
Approval read_approval(json::View value) {
  Approval a;
  if (!value.is_object()) return a;
  // The order here fixes the indexes of m below.
  static constexpr std::string_view kKeys[] = {"required", "granted", "by"};
  const auto m = value.members_of(kKeys);
  a.required = m[0].boolean().value_or(false);
  a.granted = m[1].boolean().value_or(false);
  if (auto by = m[2].string()) a.by = std::string(*by);
  return a;
}

bool transition_state(Episode& e, EpisodeStatus target) {
  // Tested first, so that Approval to Approval is no anomaly.
  if (e.state == target) return true;
  if (e.state == EpisodeStatus::Running || e.state == EpisodeStatus::WaitingExternal ||
      (e.state == EpisodeStatus::Verifying && target == EpisodeStatus::Blocked)) {
    e.state = target;
    return true;
  }
  e.anomaly_count += 1;
  e.state = EpisodeStatus::Anomaly;
  return false;
}

// The checks run in a fixed order: usable key, running episode, duplicate, trust, approval. The
// first that applies decides the row.
std::optional<Decision> handle_effect(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                      const std::string& agent_id, std::string_view at) {
  const Source source = read_source(ev[kTaskSource]);
  const std::string kind = read_kind(ev[kTaskEffect]);
  const Approval approval = read_approval(ev[kTaskApproval]);
  const auto key_text = ev[kTaskEffectKey].string();
  // Refused before get_or_create, so an event without a usable key makes no episode.
  if (!key_text || !has_non_space(*key_text)) {
    t.anomalies += 1;
    return finish_decision(t,
                           build_anomaly_record(at, key, agent_id, "effect", "efeito sem effectKey não é idempotente"));
  }

  const std::string effect_key_text(*key_text);
  const std::string* effect_key = &effect_key_text;
  Episode& e = get_or_create(t, key, agent_id);
  // Approval counts as running, so further effects are judged while one is held.
  const bool running = e.started && !e.finished &&
                       (e.state == EpisodeStatus::Running || e.state == EpisodeStatus::WaitingExternal ||
                        e.state == EpisodeStatus::Approval);
  if (!running) {
    record_anomaly(t, e);
    return finish_decision(t,
                           build_anomaly_record(at, key, agent_id, "effect", "efeito fora de um episódio em execução"));
  }

  const char* row_kind;
  const char* reason = nullptr;
  // Comes before the trust check: repeating an applied key changes only this counter, whatever the
  // source now says.
  if (e.effect_keys.count(*effect_key) != 0) {
    t.duplicate_effects += 1;
    row_kind = "duplicate_effect";
    reason = "efeito já aplicado para a mesma chave";
  } else if (kind != "none" && !source.trusted) {
    // From Approval this move is not allowed and leaves the episode in Anomaly; the decision
    // reports that state.
    transition_state(e, EpisodeStatus::Blocked);
    t.anomalies += 1;
    row_kind = "policy_violation";
    reason = "dado não confiável tentou produzir efeito";
  } else if (kind == "none" || e.approved_effects.count(*effect_key) != 0 || (approval.required && approval.granted)) {
    // The key moves from approved to applied, so one approval covers one effect. An approval
    // inside the event needs both required and granted.
    e.effect_keys.insert(*effect_key);
    e.approved_effects.erase(*effect_key);
    e.last_effect = kind;
    row_kind = "effect";
  } else {
    transition_state(e, EpisodeStatus::Approval);
    // Holds one key: a later effect that needs approval replaces it.
    e.pending_effect = *effect_key;
    e.approval = approval;
    t.anomalies += 1;
    row_kind = "approval_required";
    reason = "efeito irreversível sem aprovação";
  }

  // Built after the branches, so it shows the state they left.
  Decision d = episode_record(at, key, agent_id, "effect", e);
  d.kind = row_kind;
  d.episode_key = e.episode_key;
  d.source = source.text;
  d.effect = kind;
  d.effect_key = *effect_key;
  if (reason != nullptr) d.reason = reason;
  return finish_decision(t, std::move(d));
}

std::optional<Decision> handle_approved(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                        const std::string& agent_id, std::string_view at) {
  const Approval approval = read_approval(ev[kTaskApproval]);
  if (!approval.granted || !approval.by || !has_non_space(*approval.by)) {
    t.anomalies += 1;
    return finish_decision(
        t, build_anomaly_record(at, key, agent_id, "approved", "aprovação sem granted=true ou sem aprovador"));
  }
  std::optional<std::string> effect_key;
  if (auto k = ev[kTaskEffectKey].string()) effect_key = std::string(*k);

  // Looked up and not created: an approval must not bring an episode into being.
  auto it = t.episodes.find(key);
  if (it == t.episodes.end()) {
    t.anomalies += 1;
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "approved", "episódio desconhecido"));
  }
  Episode& e = it->second;
  // The episode keeps its state and pending effect, so a correct approval can still follow.
  auto refuse = [&](const char* reason) {
    record_anomaly(t, e);
    return finish_decision(t, build_anomaly_record(at, key, agent_id, "approved", reason));
  };
  if (e.state != EpisodeStatus::Approval) return refuse("episódio não está aguardando aprovação");
  // An event without a key approves whatever is pending.
  if (!effect_key) effect_key = e.pending_effect;
  if (!effect_key) return refuse("aprovação sem efeito pendente");
  if (e.pending_effect && *e.pending_effect != *effect_key) {
    return refuse("aprovação não corresponde ao efeito pendente");
  }

  // Applies nothing yet: the effect event must come again with this key.
  e.approved_effects.insert(*effect_key);
  e.pending_effect.reset();
  e.approval = Approval{approval.required, true, approval.by};
  // Set directly, because transition_state would turn Approval to Running into an anomaly.
  e.state = EpisodeStatus::Running;

  Decision d = build_episode_record(at, key, agent_id, "approved", "running", e.queue_ms, e.duration_ms, false);
  d.kind = "approved";
  d.episode_key = e.episode_key;
  d.effect_key = *effect_key;
  d.approved_by = *approval.by;
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
