/*
 * Renders %-style format strings over a list of typed arguments, and quotes text with escapes.
 * Format scans the string, parses each directive into a Spec and hands it with one argument to
 * FormatArg, which builds the body by the argument's kind and pads it. AppendArgV is the plain %v
 * path, used for type=value text in error markers and for kinds that FormatArg does not render
 * itself. A bad directive is not a failure for the caller: it leaves a marker beginning with "%!"
 * in the output, and scanning goes on.
 */
#include "kit/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kit {

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its length, or
// rune -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto cb = [&](size_t k) { return static_cast<int32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes. For
  // C3 A9 the result is (3 << 6) | 0x29 = 0xE9, length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | cb(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (cb(1) << 6) | cb(2);
    // The range test refuses surrogates and values that fit a shorter sequence. A refused sequence
    // falls through to the invalid result of length 1, so the caller resumes at the very next
    // byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

void AppendRune(std::string& out, int32_t r) {
  // Surrogates and values outside Unicode become the replacement character U+FFFD, so what is
  // appended is valid UTF-8 whatever integer a %c was given.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Printable in the sense of the usual quoting rules: graphic characters and
// the ASCII space. Outside ASCII this keeps letters, marks, symbols and
// punctuation and escapes the C1 controls, format characters and separators.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r == 0x00A0 || r == 0x3000 || (r >= 0x2000 && r <= 0x200A)) return false;  // non-ASCII spaces
  return true;
}

// Tests the quote and backslash before IsPrint, since both are printable and would otherwise go
// out bare. Only the quote in use is escaped: a double quote inside single quotes stays as it is.
void AppendQuotedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", r);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

void AppendHex(std::string& out, std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Shortest round-trip form of a double with an exponent below -4 or at 6 and
// above printed as "1e+06", like %v and %g do.
std::string ShortestG(double f) {
  // NaN, infinities and zero leave early because the digit handling below needs a mantissa and an
  // exponent. The sign bit is read for zero since -0.0 compares equal to 0.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same double. The
  // mantissa digits and the exponent are then laid out again by hand: 1234.5 arrives as
  // "1.2345e+03" and becomes digits "12345" with exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Exponent form, with at least two exponent digits: 1500000 has digits "15" and exp 6, giving
  // "1.5e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    // An exponent of -4 needs three zeros after the point: 0.00012 has digits "12", giving
    // "0.00012".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The integer part takes exp + 1 digits. If there are too few, zeros fill it up (300 is "3"
    // with exp 2, so two zeros follow); if there are more, the rest goes after the point, as in
    // "1234" and "5".
    if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
  }
  return out;
}

// One parsed directive. For `width` and `prec`, -1 means not given, which differs from an explicit
// precision of 0.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, which is the number of code points in
  // valid text.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Widens `body` to the width, measured in code points rather than bytes; a longer body is never
// cut. The minus flag wins over zero, and zeros are used only for numeric bodies, after any sign:
// -5 at width 4 becomes "-005".
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FormatInt(const fmt_detail::Arg& a, const Spec& sp, bool* ok) {
  bool neg = a.kind == fmt_detail::Kind::kInt && a.i < 0;
  // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart; its magnitude comes out as 2^63.
  uint64_t mag =
      a.kind == fmt_detail::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  std::string digits;
  switch (sp.verb) {
    case 'v':
    case 'd':
      digits = fmt::format("{}", mag);
      break;
    case 'x':
      digits = (sp.sharp ? "0x" : "") + fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = (sp.sharp ? "0X" : "") + fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = (sp.sharp ? "0" : "") + fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    // The character verbs and %U return from inside the switch, so the precision and sign steps at
    // the end do not touch them.
    case 'c': {
      std::string r;
      AppendRune(r, static_cast<int32_t>(a.kind == fmt_detail::Kind::kInt ? a.i : static_cast<int64_t>(a.u)));
      return r;
    }
    case 'q': {
      std::string r = "'";
      AppendQuotedRune(r, static_cast<int32_t>(a.kind == fmt_detail::Kind::kInt ? a.i : static_cast<int64_t>(a.u)),
                       '\'');
      return r + "'";
    }
    case 'U':
      return fmt::format("U+{:04X}", mag);
    default:
      *ok = false;
      return {};
  }
  // For integers the precision is a minimum number of digits, filled before the sign goes on: -7
  // with precision 3 becomes "-007".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string FormatFloat(double f, const Spec& sp, bool* ok) {
  std::string s;
  if (std::isnan(f) || std::isinf(f)) {
    s = ShortestG(f);
    if (std::isnan(f) && sp.plus) s = "+NaN";
    if (f > 0 && !sp.plus && std::isinf(f)) s = "+Inf";
    return s;
  }
  switch (sp.verb) {
    case 'v':
      // With a precision, the general form keeps that many significant digits; without one, the
      // shortest exact form is used.
      s = sp.prec >= 0 ? fmt::format("{:.{}g}", f, sp.prec) : ShortestG(f);
      break;
    case 'g':
    case 'G':
      s = sp.prec >= 0 ? fmt::format("{:.{}g}", f, sp.prec) : ShortestG(f);
      if (sp.verb == 'G') {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      break;
    case 'e':
      s = fmt::format("{:.{}e}", f, sp.prec >= 0 ? sp.prec : 6);
      break;
    case 'E':
      s = fmt::format("{:.{}E}", f, sp.prec >= 0 ? sp.prec : 6);
      break;
    case 'f':
    case 'F':
      s = fmt::format("{:.{}f}", f, sp.prec >= 0 ? sp.prec : 6);
      break;
    default:
      *ok = false;
      return {};
  }
  if (sp.plus && !s.empty() && s[0] != '-') s = "+" + s;
  return s;
}

// AppendArgV with its result returned as a string, for callers that still have to pad it or embed
// it in a marker.
std::string TextOf(const fmt_detail::Arg& a, bool plus) {
  std::string s;
  fmt_detail::AppendArgV(s, a, plus);
  return s;
}

std::string TypeString(const fmt_detail::Arg& a) {
  if (a.kind == fmt_detail::Kind::kError) return std::string(a.err->type_name());
  if (a.kind == fmt_detail::Kind::kNil) return "<nil>";
  return a.type();
}

// Formats one argument; returns false for a verb the value does not take.
bool FormatArg(std::string& out, const fmt_detail::Arg& a, const Spec& sp) {
  using fmt_detail::Kind;
  bool ok = true;
  std::string body;
  bool numeric = false;
  char verb = sp.verb;
  // %T and %p are settled before the switch on kind: %T takes any argument, and %p asks only for
  // an address.
  if (verb == 'T') {
    Pad(out, TypeString(a), sp, false);
    return true;
  }
  if (verb == 'p') {
    if (a.kind != Kind::kPointer && a.kind != Kind::kCustom) return false;
    Pad(out, fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(a.p)), sp, false);
    return true;
  }
  // Shared by strings, bytes, errors and custom values once they are reduced to text. It fills
  // `body`, or clears `ok` for a verb that text does not take.
  auto text_verbs = [&](std::string_view text) {
    switch (verb) {
      case 'v':
      case 's':
      case 'w':
        body = sp.prec >= 0 ? std::string(text.substr(0, sp.prec)) : std::string(text);
        break;
      case 'q':
        body = Quote(text);
        break;
      case 'x':
        AppendHex(body, text, false);
        break;
      case 'X':
        AppendHex(body, text, true);
        break;
      default:
        ok = false;
    }
  };
  switch (a.kind) {
    case Kind::kNil:
      if (verb != 'v' && verb != 's' && verb != 'w') return false;
      body = "<nil>";
      break;
    case Kind::kBool:
      if (verb != 'v' && verb != 't') return false;
      body = a.i ? "true" : "false";
      break;
    case Kind::kInt:
    case Kind::kUint:
      body = FormatInt(a, sp, &ok);
      numeric = true;
      break;
    case Kind::kFloat:
      body = FormatFloat(a.f, sp, &ok);
      numeric = true;
      break;
    case Kind::kString:
      text_verbs(a.s);
      break;
    case Kind::kBytes:
      // %v and %d show bytes as a list of decimal numbers, such as "[1 2]"; the other verbs treat
      // them as text.
      if (verb == 'v' || verb == 'd') {
        body = TextOf(a, false);
      } else {
        text_verbs(a.s);
      }
      break;
    case Kind::kError:
      // An empty error has no text to format, so it takes %v alone. For other verbs the caller's
      // marker shows "<nil>".
      if (!*a.err) {
        if (verb != 'v') return false;
        body = "<nil>";
      } else {
        text_verbs(a.err->text());
      }
      break;
    case Kind::kPointer:
      if (verb != 'v' && verb != 'x' && verb != 'X') return false;
      body = a.p == nullptr ? "<nil>" : fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(a.p));
      break;
    case Kind::kCustom:
      // A custom value that carries an integer answers the integer verbs with that number, through
      // a temporary kInt argument. Without one, %x falls to the last branch and gives the hex of
      // its text.
      if (a.has_int && (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b' || verb == 'c')) {
        fmt_detail::Arg n;
        n.kind = Kind::kInt;
        n.i = a.i;
        body = FormatInt(n, sp, &ok);
        numeric = true;
      } else if (verb == 'v') {
        body = TextOf(a, sp.plus);
      } else {
        text_verbs(TextOf(a, false));
      }
      break;
  }
  // Nothing has been appended to `out` when this returns false, so Format can write its marker in
  // place of the value.
  if (!ok) return false;
  Pad(out, body, sp, numeric);
  return true;
}

}  // namespace

// Bytes that are not valid UTF-8 are written as \x and two hex digits, so they stay visible
// instead of turning into a replacement character. DecodeRune's length is at least 1, which keeps
// the loop moving.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace fmt_detail {

// Falls back to the mangled name when demangling fails. The buffer from __cxa_demangle is
// allocated with malloc, so it is copied and then released with free, not delete.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return mangled;
  std::string s(d);
  std::free(d);
  return s;
}

// Handles bytes and custom values here itself because FormatArg sends those two kinds back through
// TextOf; passing them on would recurse without end. The other kinds go to FormatArg with a
// default Spec, whose verb is 'v'.
void AppendArgV(std::string& out, const Arg& a, bool plus) {
  switch (a.kind) {
    case Kind::kBytes: {
      out += '[';
      for (size_t i = 0; i < a.s.size(); i++) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(a.s[i]));
      }
      out += ']';
      return;
    }
    case Kind::kCustom:
      a.append(out, a.p, plus);
      return;
    default: {
      Spec sp;
      sp.plus = plus && a.kind != Kind::kInt && a.kind != Kind::kFloat;
      FormatArg(out, a, sp);
      return;
    }
  }
}

// `i` is the scan position and `argn` the next argument to take; the two lambdas below advance
// them. A non-null `wrapped` turns on the special handling of %w and receives the errors it names.
std::string Format(std::string_view f, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argn = 0;
  bool reordered = false;
  size_t i = 0;
  // Leaves `*v` alone when there are no digits, so a missing width stays -1. Growth stops once the
  // number reaches a million, which prevents overflow, but the remaining digits are still consumed
  // so that the verb is found.
  auto parse_num = [&](int* v) {
    bool any = false;
    int n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      if (n < 1000000) n = n * 10 + (f[i] - '0');
      i++;
      any = true;
    }
    if (any) *v = n;
    return any;
  };
  auto parse_index = [&]() {
    // "[n]" selects argument n (1-based) for the next use.
    if (i >= f.size() || f[i] != '[') return true;
    // Even a bad index means the arguments are not taken in order.
    reordered = true;
    size_t close = f.find(']', i);
    // With no closing bracket there is nothing to skip to, so only the '[' is passed over.
    if (close == std::string_view::npos) {
      i++;
      return false;
    }
    int n = 0;
    size_t j = i + 1;
    bool any = false;
    bool too_large = false;
    for (; j < close && f[j] >= '0' && f[j] <= '9'; j++) {
      // Numbers beyond a million are refused before they can overflow, as
      // widths are capped.
      if (n > 1000000) {
        too_large = true;
        break;
      }
      n = n * 10 + (f[j] - '0');
      any = true;
    }
    // A bad index is skipped whole, so the verb after it is still found.
    if (too_large || !any || j != close || n < 1) {
      i = close + 1;
      return false;
    }
    // Later directives without an index continue from here: "%[2]d %d" takes the second argument
    // and then the third.
    argn = static_cast<size_t>(n - 1);
    reordered = true;
    i = close + 1;
    return true;
  };
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken as a flag here, so "%05d" sets
    // `zero` and leaves 5 as the width.
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    bool good_index = parse_index();
    parse_num(&sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A point with no digits after it means precision 0, not "not given".
      sp.prec = 0;
      // parse_index stands first in the && so that it runs, and moves past the brackets, even
      // after an earlier bad index.
      good_index = parse_index() && good_index;
      parse_num(&sp.prec);
    }
    if (good_index) good_index = parse_index();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb_rune, verb_len] = DecodeRune(f, i);
    i += verb_len;
    // "%%" takes no argument, so `argn` stays put.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    // Spec holds the verb as a single char, so one outside ASCII is represented by '?'.
    sp.verb = verb_rune > 0 && verb_rune < 0x80 ? static_cast<char>(verb_rune) : '?';
    if (!good_index) {
      out += "%!";
      out += sp.verb;
      out += "(BADINDEX)";
      continue;
    }
    if (argn >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argn++];
    // The error is collected for the caller and then still printed as text by FormatArg below. An
    // argument that is not an error, or is an empty one, gets a %!w marker instead and adds
    // nothing to `wrapped`.
    if (sp.verb == 'w' && wrapped != nullptr && a.kind == Kind::kError && *a.err) {
      wrapped->push_back(*a.err);
    } else if (sp.verb == 'w' && wrapped != nullptr && (a.kind != Kind::kError || !*a.err)) {
      out += "%!w(";
      out += a.kind == Kind::kError ? "<nil>" : TypeString(a) + "=" + TextOf(a, false);
      out += ')';
      continue;
    }
    // The marker names the verb and the value: a nil argument under %d gives "%!d(<nil>)". The
    // argument counts as used either way.
    if (!FormatArg(out, a, sp)) {
      out += "%!";
      out += sp.verb;
      out += '(';
      if (a.kind == Kind::kNil || (a.kind == Kind::kError && !*a.err)) {
        out += "<nil>";
      } else {
        out += TypeString(a);
        out += '=';
        out += TextOf(a, false);
      }
      out += ')';
    }
  }
  // Leftover arguments are reported only when no index appeared, since with indexes `argn` no
  // longer tells which arguments were used.
  if (!reordered && argn < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argn; k < args.size(); k++) {
      if (k > argn) out += ", ";
      out += TypeString(args[k]);
      out += '=';
      out += TextOf(args[k], false);
    }
    out += ')';
  }
  return out;
}

}  // namespace fmt_detail

}  // namespace kit
