/*
 * Looks up options in the argument list and turns their texts into numbers, with an empty optional
 * for whatever does not fit. The integer readers strip the sign they allow and leave digits and
 * range to ParseDigits, each passing its own maximum. ParseF64 checks the whole syntax itself and
 * leaves only the conversion to strtod.
 */
#include "vigil/src/main/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vigil::cli {

std::optional<std::string> OptionValue(const Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    // The first occurrence decides: if it has no value the search ends, even when the same name
    // appears later with one.
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& next = args[i + 1];
    if (next.size() >= 2 && next.starts_with("--")) return std::nullopt;
    return next;
  }
  return std::nullopt;
}

bool HasFlag(const Args& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

namespace {

// `max` must be at least 9, or the subtraction in the range check would wrap.
std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = c - '0';
    // Tests v * 10 + d against `max` before computing it, so nothing overflows. With a maximum of
    // 65535 and the text 65536, v is 6553 and d is 6; (65535 - 6) / 10 is 6552, so the last digit
    // is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Folds only `a`; `b` must already be in lower case.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> ParseU64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return ParseDigits(text, UINT64_MAX);
}

std::optional<uint32_t> ParseU32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto v = ParseDigits(text, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint16_t> ParseU16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto v = ParseDigits(text, UINT16_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<int64_t> ParseI64(std::string_view text) {
  bool neg = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  auto v = ParseDigits(text, limit);
  if (!v) return std::nullopt;
  // A magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return *v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

std::optional<double> ParseF64(std::string_view text) {
  std::string_view rest = text;
  bool neg = false;
  if (rest.starts_with('+') || rest.starts_with('-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (EqualsFold(rest, "inf") || EqualsFold(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, an optional fraction, an optional exponent; at least one digit.
  size_t i = 0;
  size_t digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over refuses the text. This keeps out forms strtod would take, such as 0x10,
  // where the scan stops at the x, and trailing blanks.
  if (i != rest.size()) return std::nullopt;
  // strtod rounds correctly; overflow gives the infinity and underflow zero,
  // as a decimal reader should.
  std::string copy(text);
  errno = 0;
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace vigil::cli
