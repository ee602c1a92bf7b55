/*
 * Turns node attributes into typed values and gathers the failures met on the way. GetString and
 * GetJID look up the key and check the kind of value; the integer and bool getters parse the text
 * GetString returns, and the two time getters build on GetInt64. The layer that detects a failure
 * records it in errors_, and the layers above only pass on a zero value and a false flag. Error()
 * wraps what was gathered into one error.
 */
#include "chatlane/binary/attrs.h"

#include <limits>

#include "kit/format.h"

namespace chatlane::binary {

std::string ErrorList::Text() const {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); i++) {
    if (i > 0) out += ' ';
    out += errors[i].text();
  }
  out += ']';
  return out;
}

kit::Error MakeErrorList(std::vector<kit::Error> errors) {
  // Copied before `errors` is moved from: the list needs the errors for its text, and MakeError
  // needs them again as causes.
  std::vector<kit::Error> causes = errors;
  return kit::MakeError(ErrorList{std::move(errors)}, std::move(causes));
}

namespace {

// Both helpers wrap their sentinel with %w, so kit::Is can still tell bad syntax from a value out
// of range.
kit::Error SyntaxError(std::string_view text) { return kit::Errorf("parsing %q: %w", text, types::ErrNumberSyntax); }
kit::Error RangeError(std::string_view text) { return kit::Errorf("parsing %q: %w", text, types::ErrNumberRange); }

// Decimal digits only, within 64 bits.
kit::Result<uint64_t> ParseUint(std::string_view text) {
  if (text.empty()) return SyntaxError(text);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return SyntaxError(text);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // True exactly when v * 10 + d would pass the 64-bit maximum. The scan goes on after that, so
    // a later bad character still makes it a syntax error: twenty-one nines followed by "x" is not
    // a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return RangeError(text);
  return v;
}

// An optional sign, then decimal digits, within the signed 64-bit range.
kit::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUint(digits);
  // The error is rebuilt around `text` because ParseUint saw the digits without their sign. A lone
  // "-" leaves no digits and is a syntax error, as is "+-5".
  if (!u.ok()) return kit::Is(u.error(), types::ErrNumberRange) ? RangeError(text) : SyntaxError(text);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*u > kMaxPos + 1) return RangeError(text);
    // The magnitude 9223372036854775808 has no positive int64_t to negate, so the minimum is
    // returned directly.
    return *u == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  }
  if (*u > kMaxPos) return RangeError(text);
  return static_cast<int64_t>(*u);
}

kit::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return SyntaxError(text);
}

}  // namespace

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const Value* v = attrs_->Find(key);
  if (v == nullptr) {
    if (require) errors_.push_back(kit::Errorf("didn't find required attribute '%s'", key));
    return {"", false};
  }
  const Str* text = v->Text();
  if (text == nullptr) {
    // Recorded even when `require` is false: optional excuses a missing attribute, not one of the
    // wrong kind.
    errors_.push_back(kit::Errorf("expected attribute '%s' to be string, but was %s", key, v->TypeName()));
    return {"", false};
  }
  return {text->str(), true};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = attrs_->Find(key);
  if (v == nullptr) {
    if (require) errors_.push_back(kit::Errorf("didn't find required JID attribute '%s'", key));
    return {types::JID{}, false};
  }
  const types::JID* jid = v->JID();
  if (jid == nullptr) {
    errors_.push_back(kit::Errorf("expected attribute '%s' to be JID, but was %s", key, v->TypeName()));
    return {types::JID{}, false};
  }
  return {*jid, true};
}

std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return jid;
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  // GetString has already recorded whatever needed recording, so adding an error here would report
  // one failure twice.
  if (!ok) return {0, false};
  auto n = ParseInt(text);
  if (!n.ok()) {
    errors_.push_back(kit::Errorf("failed to parse int in attribute '%s': %w", key, n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto n = ParseUint(text);
  if (!n.ok()) {
    errors_.push_back(kit::Errorf("failed to parse uint in attribute '%s': %w", key, n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {false, false};
  auto b = ParseBool(text);
  if (!b.ok()) {
    errors_.push_back(kit::Errorf("failed to parse bool in attribute '%s': %w", key, b.error()));
    return {false, false};
  }
  return {*b, true};
}

std::pair<kit::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {kit::Time{}, false};
  // Found stays true, so a caller can tell an explicit "0" from a missing attribute, though both
  // give the zero Time.
  if (n == 0) return {kit::Time{}, true};
  return {kit::Time::Unix(n), true};
}

std::pair<kit::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {kit::Time{}, false};
  if (n == 0) return {kit::Time{}, true};
  return {kit::Time::UnixMilli(n), true};
}

kit::Error AttrUtility::Error() const {
  if (errors_.empty()) return {};
  // Passes a copy, so reading may continue and a later call returns the earlier failures along
  // with the new ones.
  return MakeErrorList(errors_);
}

AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

}  // namespace chatlane::binary
