// The JSON text that crosses the gateway's boundaries: HTTP answers and
// "state.json".
//
// Values are built as nlohmann ordered_json (record fields in declared
// order) and written with the escapes the host expects: "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// every invalid UTF-8 byte as U+FFFD. Times are RFC 3339 texts with the
// fraction of a second trimmed of trailing zeros and the time's own offset.
//
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "kit/time.h"

namespace chatrelay {

using OrderedJson = nlohmann::ordered_json;

// Compact text when `indent` is negative, else one key or element per line
// indented by `indent` blanks per level. No trailing newline.
std::string EncodeJSON(const OrderedJson& value, int indent = -1);

// Appends `s` as a JSON string, quoted and with the escapes above: the
// bytes EncodeJSON writes for it, at any indentation.
void AppendJSONText(const std::string& s, std::string& out);

// The time's text form in answers and in "state.json".
std::string TimeText(kit::Time t);

}  // namespace chatrelay
