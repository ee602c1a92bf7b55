// How vigil finds its options and reads their numbers.
//
// Options are found by name anywhere after the command: the first occurrence
// counts and its value is the next argument, unless that argument is missing
// or begins with "--" (then the option is absent). Arguments that no rule
// looks for are ignored.
//
// Numbers are read strictly: no blanks, no empty text; unsigned numbers
// refuse any minus sign. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vigil::cli {

using Args = std::vector<std::string>;

std::optional<std::string> OptionValue(const Args& args, std::string_view name);
bool HasFlag(const Args& args, std::string_view name);

// Optional "+", then decimal digits, within range.
std::optional<uint64_t> ParseU64(std::string_view text);
std::optional<uint32_t> ParseU32(std::string_view text);
std::optional<uint16_t> ParseU16(std::string_view text);
// Optional "+" or "-", then decimal digits, within range.
std::optional<int64_t> ParseI64(std::string_view text);
// Optional sign, digits with an optional fraction and exponent, or the words
// inf, infinity and nan in any letter case.
std::optional<double> ParseF64(std::string_view text);

}  // namespace vigil::cli
