#include "chatrelay/jsonout.h"

namespace chatrelay {

std::string EncodeJSON(const ojson& value, int indent) {
  // nlohmann escapes quotes, backslashes and control characters and replaces
  // invalid UTF-8 with U+FFFD; the HTML-safe escapes are added here. The
  // bytes rewritten below can only occur inside strings.
  std::string raw = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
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
  return out;
}

std::string TimeText(kit::Time t) { return t.RFC3339Nano(); }

}  // namespace chatrelay
