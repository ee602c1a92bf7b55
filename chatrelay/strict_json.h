// Reading JSON objects into records the way the host's requests and the
// state file are read: a key matches a field exactly or, failing that,
// without regard to ASCII letter case; JSON null leaves a field as it is.
//
// Stateless; safe from any thread. The Read* helpers throw
// std::invalid_argument on a value of the wrong type; callers catch at their
// call and turn it into their own error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace chatrelay::strict_json {

// True when `a` and `b` are the same text without regard to ASCII letter
// case (how keys match fields; the host's request bodies match theirs so).
bool EqualFold(std::string_view a, std::string_view b);

// True when the key `key` names the field `name` (ASCII) without regard to
// letter case the way Unicode's simple case folding has it: ASCII letter
// case, and besides "\u017f" (long s) for s and "\u212a" (the Kelvin sign)
// for k, the only two other characters that fold to an ASCII letter. How
// the host's request bodies match their keys.
bool KeyFolds(std::string_view key, std::string_view name);

// The member of `obj` whose key matches `field`, or null.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view field);
// True when every key of `obj` matches one of `fields`.
bool OnlyKnownKeys(const nlohmann::json& obj, const std::vector<std::string_view>& fields);

void ReadText(const nlohmann::json& obj, std::string_view field, std::string& out);
void ReadBool(const nlohmann::json& obj, std::string_view field, bool& out);
void ReadTextList(const nlohmann::json& obj, std::string_view field, std::vector<std::string>& out);

}  // namespace chatrelay::strict_json
