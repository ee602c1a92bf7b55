#include "chatrelay/jsonout.h"

#include <array>
#include <charconv>
#include <string_view>

namespace chatrelay {

namespace {

// The text of `value` as nlohmann writes it, with the HTML-safe escapes
// added. nlohmann escapes quotes, backslashes and control characters and
// replaces invalid UTF-8 with U+FFFD; the bytes rewritten here can only
// occur inside strings.
void AppendEscaped(const OrderedJson& value, int indent, std::string& out) {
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
