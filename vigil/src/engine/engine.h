// vigil's supervision engine: records, event application, decisions,
// verification, approvals, budgets, summary and timestamps.
//
// Library targets (CMake):
//   vigil_json     vigil/src/json     JSON value, strict reader, compact writer
//   vigil_engine   vigil/src/engine   this engine (links vigil_json)
//   vigil_state    vigil/src/state    state file: load_state, save_state
//   vigil_journal  vigil/src/journal  journal: open, append, verify, rebuild
//
// Namespaces follow the directories: vigil::json, vigil::engine,
// vigil::state, vigil::journal.
//
// Typical use by the command line:
//   auto tracker = TRY(vigil::state::load_state(path));   // or new_tracker()
//   vigil::json::EventReader reader;                        // one per run
//   auto event = reader.read(line);                         // skip on error
//   if (auto d = vigil::engine::apply_event(tracker, *event))
//     out << d->text() << '\n';
//   vigil::json::Value summary = vigil::engine::build_summary(tracker);
//
// Everything in the engine is single-threaded: a tracker belongs to one
// thread.
#pragma once

#include "vigil/src/engine/apply.h"
#include "vigil/src/engine/budget.h"
#include "vigil/src/engine/decision.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/engine/summary.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/engine/timestamps.h"
