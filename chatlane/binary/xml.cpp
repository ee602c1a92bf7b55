// The text form of nodes, as debug logs print them.
#include <algorithm>

#include "chatlane/binary/node.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::binary {

// Keyed by the node's own tag, then by attribute name; AttributeText prints a listed attribute's
// name but not its value.
const std::map<std::string, std::set<std::string>, std::less<>> RedactedAttributes = {
    {"media_conn", {"auth", "ip_token"}},
};
// Keyed by the parent's tag, then the child's. A listed child loses its content but keeps its tag
// and attributes, so the same tag under another parent prints in full.
const std::map<std::string, std::set<std::string>, std::less<>> RedactedChildren = {
    {"relay", {"token", "auth_token", "key", "hbh_key"}},
};

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Control characters are escaped so that a peer's text (a push name, say)
// cannot start a new log line or rewrite the current one.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be escaped. As unsigned it passes through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += kit::Sprintf("\\x%02x", static_cast<unsigned>(c));
    }
  }
}

std::string EscapedValue(const Value& v) {
  std::string out;
  if (const Str* text = v.Text()) {
    AppendEscaped(out, *text);
  } else {
    AppendEscaped(out, v.String());
  }
  return out;
}

bool Listed(const std::map<std::string, std::set<std::string>, std::less<>>& table, std::string_view tag,
            std::string_view key) {
  // std::less<> lets the outer map be searched with a string_view; the inner set has the default
  // comparator, so its key must be copied into a std::string.
  auto it = table.find(tag);
  return it != table.end() && it->second.count(std::string(key)) > 0;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its code point and length,
// or length 0 for an invalid sequence.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Needs i < s.size(). The lead byte gives the length and top bits, and each continuation byte
  // adds six more: C3 A9 starts with cp = 3 and ends as (3 << 6) | 0x29 = 0xE9, length 2.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Rejects a sequence cut off by the end of the text before the loop would read past it.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and
  // values above 0x10FFFF, such as F4 90 80 80, are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Without
// the full Unicode tables, non-ASCII code points count as printable unless
// they are controls, separators, format characters, private-use or
// non-characters.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7f;
  if (cp < 0xA0) return false;                                                 // C1 controls
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;  // spaces, soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;                              // spaces, zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;                              // separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;                 // private use planes
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;  // non-characters
  // Matches the last two code points of a plane, for example 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

bool PrintableText(std::string_view s) {
  // Empty bytes count as not printable and so take the hex path in ContentLines, which yields one
  // empty line.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (len == 0 || !IsPrintable(cp)) return false;
    i += len;
  }
  return true;
}

// Appends to `lines`, giving one more line than there are newlines: "a\n" adds "a" and "", and an
// empty text adds one empty line.
void SplitLines(std::string_view text, std::vector<std::string>& lines) {
  size_t start = 0;
  while (true) {
    size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return;
    }
    lines.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string AttributeText(const Node& n) {
  if (n.Attrs.empty()) return "";
  std::vector<std::string> entries;
  entries.reserve(n.Attrs.size());
  for (const auto& entry : n.Attrs) {
    std::string e(entry.first.view());
    e += "=\"";
    if (Listed(RedactedAttributes, n.Tag, entry.first)) {
      e += kRedacted;
    } else {
      e += EscapedValue(entry.second);
    }
    e += '"';
    entries.push_back(std::move(e));
  }
  // Sorting the finished entries makes the output independent of the order in which Attrs is
  // walked.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) {
    out += ' ';
    out += e;
  }
  return out;
}

std::vector<std::string> ContentLines(const Node& n) {
  std::vector<std::string> lines;
  const Value& c = n.Content;
  switch (c.kind()) {
    case Value::Kind::kNothing:
      break;
    case Value::Kind::kNodes:
      for (const Node& child : *c.Children()) {
        if (Listed(RedactedChildren, n.Tag, child.Tag)) {
          Node shown{child.Tag, child.Attrs, Value(std::string(kRedacted))};
          SplitLines(shown.String(), lines);
        } else {
          // The child's text arrives already indented for its own level; splitting it lets the
          // step at the end of this function shift each of its lines by two more spaces.
          SplitLines(child.String(), lines);
        }
      }
      break;
    case Value::Kind::kBytes: {
      std::string_view data = c.ByteContent()->data;
      if (PrintableText(data)) {
        // Needs no escaping, since IsPrintable has refused control characters, newlines included.
        lines.emplace_back(data);
      } else if (data.size() > HexPrintLimit) {
        lines.push_back(kit::Sprintf("<!-- %d bytes -->", data.size()));
      } else {
        std::string hex = kit::HexEncode(data);
        if (IndentNodeText && hex.size() > 80) {
          // 80 digits are 40 bytes, so 100 bytes give lines of 80, 80 and 40 digits; substr
          // shortens the last one.
          for (size_t i = 0; i < hex.size(); i += 80) lines.push_back(hex.substr(i, 80));
        } else {
          lines.push_back(std::move(hex));
        }
      }
      break;
    }
    default: {
      std::string text = c.String();
      if (IndentNodeText) {
        std::vector<std::string> raw;
        SplitLines(text, raw);
        // The split comes before the escaping, because afterwards a newline is a backslash and an
        // "n" and there is nothing left to split at.
        for (const std::string& line : raw) lines.push_back(EscapedValue(Value(line)));
      } else {
        lines.push_back(EscapedValue(Value(text)));
      }
    }
  }
  // Must stay the same condition as the one for `sep` in Node::String: a single line stays between
  // its tags, without indent or line breaks.
  if (IndentNodeText && lines.size() > 1) {
    for (std::string& line : lines) line.insert(0, "  ");
  }
  return lines;
}

}  // namespace

std::string Node::String() const {
  std::vector<std::string> lines = ContentLines(*this);
  std::string out = "<";
  out += Tag.view();
  out += AttributeText(*this);
  // No lines means no content or an empty child list, printed as a self-closing tag. Empty bytes
  // gave one empty line and get an opening and a closing tag.
  if (lines.empty()) return out + "/>";
  std::string_view sep = (IndentNodeText && lines.size() > 1) ? "\n" : "";
  out += '>';
  out += sep;
  // With indentation off, `sep` is empty and the children follow each other directly, as in
  // <a><b/><c/></a>.
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  out += sep;
  out += "</";
  out += Tag.view();
  out += '>';
  return out;
}

}  // namespace chatlane::binary
