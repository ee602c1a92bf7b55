#include "chatrelay/jsonout.h"

#include <array>
#include <charconv>
#include <string_view>

namespace chatrelay {

namespace {

// The length of the well-formed UTF-8 sequence that `s` starts with, or 0
// when its first byte begins none (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate or a code point past U+10FFFF).
size_t SequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  auto tail = [&](size_t i) { return at(i) >= 0x80 && at(i) <= 0xBF; };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte that begins no well-formed sequence replaced by
// U+FFFD, one for each such byte: a three-byte character cut after its
// second byte becomes two. nlohmann's own replacement writes one U+FFFD for
// the whole broken sequence, so texts are mended before it sees them.
std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool HasInvalidText(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object:
      for (const auto& [key, member] : value.get_ref<const OrderedJson::object_t&>()) {
        if (!ValidUTF8(key) || HasInvalidText(member)) return true;
      }
      return false;
    case OrderedJson::value_t::array:
      for (const auto& element : value.get_ref<const OrderedJson::array_t&>()) {
        if (HasInvalidText(element)) return true;
      }
      return false;
    case OrderedJson::value_t::string:
      return !ValidUTF8(value.get_ref<const OrderedJson::string_t&>());
    default:
      return false;
  }
}

// A copy of `value` whose keys and texts are mended by ReplaceInvalidBytes.
// Two keys that differ only in their invalid bytes become one, the later
// value kept: the keys of an answer's map stay single.
OrderedJson WithInvalidBytesReplaced(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, member] : value.get_ref<const OrderedJson::object_t&>()) {
        out[ReplaceInvalidBytes(key)] = WithInvalidBytesReplaced(member);
      }
      return out;
    }
    case OrderedJson::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value.get_ref<const OrderedJson::array_t&>()) {
        out.push_back(WithInvalidBytesReplaced(element));
      }
      return out;
    }
    case OrderedJson::value_t::string:
      return ReplaceInvalidBytes(value.get_ref<const OrderedJson::string_t&>());
    default:
      return value;
  }
}

// The text of `value` as nlohmann writes it, with the HTML-safe escapes
// added. nlohmann escapes quotes, backslashes and control characters; the
// bytes rewritten here can only occur inside strings. Invalid UTF-8 is
// replaced byte by byte first.
void AppendEscaped(const OrderedJson& value, int indent, std::string& out) {
  if (HasInvalidText(value)) return AppendEscaped(WithInvalidBytesReplaced(value), indent, out);
  std::string raw = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  out.reserve(out.size() + raw.size() + 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// A text that both nlohmann and the escapes above leave as it is: printable
// ASCII without quotes, backslashes, "<", ">" or "&".
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; c++) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

bool Plain(std::string_view s) {
  for (unsigned char c : s) {
    if (!kPlainByte[c]) return false;
  }
  return true;
}

void AppendText(const std::string& s, std::string& out) {
  if (!Plain(s)) return AppendEscaped(OrderedJson(s), -1, out);
  out += '"';
  out += s;
  out += '"';
}

template <class Int>
void AppendInt(Int n, std::string& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The compact text of `value`, written piece by piece into `out`: the
// same bytes as AppendEscaped(value, -1), which writes whatever is not
// written here (numbers with a fraction, binary values, texts that need
// escapes).
void AppendCompact(const OrderedJson& value, std::string& out) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      const auto& members = value.get_ref<const OrderedJson::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        AppendText(key, out);
        out += ':';
        AppendCompact(member, out);
      }
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      const auto& elements = value.get_ref<const OrderedJson::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        AppendCompact(element, out);
      }
      out += ']';
      return;
    }
    case OrderedJson::value_t::string:
      return AppendText(value.get_ref<const OrderedJson::string_t&>(), out);
    case OrderedJson::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case OrderedJson::value_t::null:
      out += "null";
      return;
    case OrderedJson::value_t::number_integer:
      return AppendInt(value.get<OrderedJson::number_integer_t>(), out);
    case OrderedJson::value_t::number_unsigned:
      return AppendInt(value.get<OrderedJson::number_unsigned_t>(), out);
    default:
      return AppendEscaped(value, -1, out);
  }
}

}  // namespace

std::string EncodeJSON(const OrderedJson& value, int indent) {
  std::string out;
  if (indent >= 0) {
    AppendEscaped(value, indent, out);
  } else {
    out.reserve(128);
    AppendCompact(value, out);
  }
  return out;
}

void AppendJSONText(const std::string& s, std::string& out) { AppendText(s, out); }

std::string TimeText(kit::Time t) { return t.RFC3339Nano(); }

}  // namespace chatrelay
