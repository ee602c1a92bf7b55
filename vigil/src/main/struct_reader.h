// Reading of the small records of "eval" and "gate" (cases, plans, units,
// budgets) from a JSON tree, by the same rules as every strict record of
// vigil: a record is an object (known keys taken, unknown keys skipped
// whatever their value, a key given twice refused) or an array holding the
// fields in declared order (fewer allowed, more refused).
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "vigil/src/json/tree.h"

namespace vigil::cli {

// The field values of a record, one slot per field name (null when absent).
// `what` names the record in messages, for example "struct GatePlan".
kit::Result<std::vector<const json::Node*>> read_fields(const json::Reader& r, const json::Node& n,
                                                        std::string_view what,
                                                        const std::vector<std::string_view>& fields);

kit::Result<std::vector<std::string>> read_string_list(const json::Reader& r, const json::Node& n);
kit::Result<std::vector<bool>> read_bool_list(const json::Reader& r, const json::Node& n);

}  // namespace vigil::cli
