#include "inputtrace/src/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace inputtrace {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string write_json_object(std::span<const JsonPair> pairs, size_t capacity) {
  std::string out;
  out.reserve(capacity);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, key);
    out.push_back(':');
    write_json_value(out, value);
  }
  out.push_back('}');
  return out;
}

void write_json_value(std::string& out, const JsonValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { write_json_string(out, s); }
    void operator()(int64_t n) const {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, res.ptr);
    }
    void operator()(double d) const { write_json_double(out, d); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(const JsonList& list) const {
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_value(out, list[i]);
      }
      out.push_back(']');
    }
  };
  std::visit(Visitor{out}, value.value);
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);  // U+007F and all UTF-8 bytes go through raw
        }
    }
  }
  out.push_back('"');
}

void write_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  // Fixed notation without a precision gives the shortest round-trip digits
  // and leaves whole numbers without a fractional part. The largest double
  // takes 309 digits before the point; the smallest subnormal 1074 after.
  char buf[1100];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) {
    out.push_back('0');  // cannot happen with this buffer size
    return;
  }
  out.append(buf, res.ptr);
}

JsonValue string_array_value(std::span<const std::string> texts) {
  JsonList list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.push_back(JsonValue{t});
  return JsonValue{std::move(list)};
}

}  // namespace inputtrace
