// The body of the program `vigil`: reads the command line, prints the usage
// or the version, and runs one of the commands "replay", "shadow", "journal",
// "eval" and "gate".
//
// Every failure is one line "vigil: <text>" on standard error and exit status
// 1, printed after the command's files have been closed; "journal --verify"
// of an invalid journal and "eval --fail-on-regression" with a regression
// exit with status 1 and no message.
//
// Runs on the program's one thread with blocking I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"
#include "vigil/src/engine/records.h"
#include "vigil/src/main/options.h"

namespace vigil::cli {

inline constexpr std::string_view kVersion = "0.1.1";

// The usage text, 15 lines each ended by "\n".
std::string usage_text();

// The run's budget from the six budget flags: none when no dimension is
// active; the error "valor inválido para {flag}: {value}" of the first flag
// whose value does not read.
kit::Result<std::optional<engine::Budget>> parse_budget_flags(const Args& args);

// Runs the command in `args` (the arguments after the program name) and
// returns the exit status, having printed any failure.
int run_cli(const std::vector<std::string>& args);

}  // namespace vigil::cli
