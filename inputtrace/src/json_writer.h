// The small JSON writer behind inputtrace's record lines.
//
// The line format is fixed byte for byte (record_lines.md): keys in the order
// given, no blanks, floats in their shortest positional form without a
// trailing ".0", and a fixed set of string escapes. A general JSON library
// would choose differently on each of these, hence this writer.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace inputtrace {

struct JsonValue;
using JsonList = std::vector<JsonValue>;

// A text, a signed 64-bit integer, a double, a boolean or a list.
struct JsonValue {
  std::variant<std::string, int64_t, double, bool, JsonList> value;
};

// One key and its value; a record is an ordered list of these.
using JsonPair = std::pair<std::string, JsonValue>;

// The object text of `pairs`, in their order: {"k":v,...}.
std::string write_json_object(std::span<const JsonPair> pairs, size_t capacity = 0);

// Appends the text of `value` to `out`.
void write_json_value(std::string& out, const JsonValue& value);

// Appends `text` to `out` as a JSON string literal.
void write_json_string(std::string& out, std::string_view text);

// Appends a double: 0 for NaN and the infinities, otherwise the shortest
// digits that read back to the same double, positional, with no fractional
// part when the value is whole.
void write_json_double(std::string& out, double value);

// A list value holding each text of `texts`.
JsonValue string_array_value(std::span<const std::string> texts);

}  // namespace inputtrace
