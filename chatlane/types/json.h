// JSON forms shared by the records: Unix-seconds and Unix-microseconds text
// times, integers carried in strings, base64 bytes, and UnmarshalJSON, which
// reads a record and turns nlohmann's exceptions into an error.
//
// Library: chatlane_types. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::types {

// A decimal Unix-seconds (or microseconds) time inside a JSON string. The
// empty string and "0" are the zero time; other non-numbers fail with
// "jsontime: %w".
kit::Result<kit::Time> ParseUnixSecondsText(std::string_view text);
kit::Result<kit::Time> ParseUnixMicroText(std::string_view text);
// The zero time is written as "0".
std::string FormatUnixSecondsText(kit::Time t);

// A decimal integer inside a JSON string.
kit::Result<int64_t> ParseIntText(std::string_view text);

namespace json_detail {

// Reads member `key` of `j` into `out` unless it is absent or null.
template <class T>
void Get(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

void GetBytes(const nlohmann::json& j, std::string_view key, std::string& out, kit::Base64 variant);
void GetSecondsText(const nlohmann::json& j, std::string_view key, kit::Time& out);
void GetMicroText(const nlohmann::json& j, std::string_view key, kit::Time& out);
void GetIntText(const nlohmann::json& j, std::string_view key, int64_t& out);

}  // namespace json_detail

// Reads a record of type T from JSON text.
template <class T>
kit::Result<T> UnmarshalJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end()).get<T>();
  } catch (const std::exception& e) {
    return kit::NewError(e.what());
  }
}

}  // namespace chatlane::types
