// The "budget" phase: records usage and reports an episode's first overrun.
#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/budget.h"
#include "vigil/src/engine/internal.h"

namespace vigil::engine {

std::optional<Decision> handle_budget(EpisodeTracker& t, const EventMembers& ev, const std::string& key,
                                      const std::string& agent_id, std::string_view at) {
  const BudgetUsage reported = read_usage(ev[kTaskUsage]);
  Episode& e = detail::get_or_create(t, key, agent_id);
  detail::merge_usage(e, reported);

  std::optional<Budget> budget = read_task_budget(ev[kTaskBudget]);
  // The event's budget replaces the tracker's whole, not limit by limit: {"maxTokens":5} drops a
  // tracker limit on duration for this event.
  if (!budget) budget = t.budget;
  const std::vector<std::string> over = budget ? budget_overruns(e.usage, *budget) : std::vector<std::string>{};
  // Must be read before the flag is set below, or the first overrun would look like a repeat and
  // go unreported.
  const bool was_over = e.budget_over;
  if (!over.empty()) e.budget_over = true;
  e.budget = budget;
  // Leaving here keeps usage and budget recorded but takes no sequence number, since only
  // `finish_decision` advances it.
  if (over.empty() || was_over) return std::nullopt;

  t.budget_exceeded += 1;
  for (const std::string& name : over) t.budget_exceeded_by[name] += 1;

  Decision d = detail::episode_record(at, key, agent_id, "budget", e, true);
  // Replaces the kind only; the phase stays "budget".
  d.kind = "budget_exceeded";
  d.episode_key = e.episode_key;
  d.budget_exceeded_by = over;
  d.reason = "orçamento do run estourou";
  return finish_decision(t, std::move(d));
}

}  // namespace vigil::engine
