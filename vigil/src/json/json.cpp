#include "vigil/src/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kit/format.h"
#include "vigil/src/json/counting_iter.h"
#include "vigil/src/json/sax_common.h"

namespace vigil::json {

namespace {

// Builds a Value from the parser's events. Only the innermost open container
// grows while it is open, so pointers to the open ancestors stay valid.
class ValueBuilder : public SaxBase {
 public:
  ValueBuilder(std::string_view text, int max_depth, const size_t* pos) : SaxBase(text, max_depth) { pos_ = pos; }

  Value result;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(int64_t v) { return put(Value(v)); }
  bool number_unsigned(uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) { return put(Value(v)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) {
    if (!enter()) return false;
    Value* v = place(Value::object());
    stack_.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) {
    if (!enter()) return false;
    Value* v = place(Value::array());
    stack_.push_back(v);
    return true;
  }
  bool end_array() { return close(); }

 private:
  Value* place(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // A repeated key keeps the later value.
    auto& members = top.get_ref<Value::object_t&>();
    return &members.insert_or_assign(std::move(key_), std::move(v)).first->second;
  }
  bool put(Value v) {
    place(std::move(v));
    if (stack_.empty()) finished();
    return true;
  }
  bool close() {
    stack_.pop_back();
    leave();
    if (stack_.empty()) finished();
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

// J is Value or OrderedValue: the same forms, only the member order differs.
template <class J>
void write_value(std::string& out, const J& v) {
  using Kind = typename J::value_t;
  switch (v.type()) {
    case Kind::null:
    case Kind::discarded:
    case Kind::binary:
      out += "null";
      return;
    case Kind::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case Kind::number_integer:
      append_int(out, v.template get<int64_t>());
      return;
    case Kind::number_unsigned:
      append_uint(out, v.template get<uint64_t>());
      return;
    case Kind::number_float:
      append_double(out, v.template get<double>());
      return;
    case Kind::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const J& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

template <class J>
void write_pretty_value(std::string& out, const J& v, int indent) {
  auto newline = [&out](int n) {
    out += '\n';
    out.append(static_cast<size_t>(n) * 2, ' ');
  };
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const J& e : v) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write_pretty_value(out, e, indent + 1);
    }
    newline(indent);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      append_string(out, it.key());
      out += ": ";
      write_pretty_value(out, it.value(), indent + 1);
    }
    newline(indent);
    out += '}';
    return;
  }
  write_value(out, v);
}

}  // namespace

kit::Result<Value> parse(std::string_view text, int max_depth) {
  if (kit::Error err = SaxBase::refuse_bom(text)) return err;
  // The parser's own errors carry their position; only our refusals (the
  // nesting limit) need to know how far it had read. So the text is read
  // from plain pointers, and only a refused text is read again counting
  // every byte, to name the spot.
  {
    ValueBuilder b(text, max_depth, nullptr);
    bool ok = false;
    try {
      ok = Value::sax_parse(text.data(), text.data() + text.size(), &b);
    } catch (const std::exception& e) {
      return kit::NewError(e.what());
    }
    if (ok) return std::move(b.result);
    if (!b.refused()) return b.error();
  }
  size_t pos = 0;
  ValueBuilder b(text, max_depth, &pos);
  bool ok = false;
  try {
    CountingIter first{text.data(), text.data(), &pos};
    CountingIter last{text.data() + text.size(), text.data(), &pos};
    ok = Value::sax_parse(first, last, &b);
  } catch (const std::exception& e) {
    return kit::NewError(e.what());
  }
  if (!ok) return b.error();
  return std::move(b.result);
}

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_value(out, v, 0);
  return out;
}

std::string write_pretty(const OrderedValue& v) {
  std::string out;
  write_pretty_value(out, v, 0);
  return out;
}

namespace {

// How the compact form writes each byte: 0 for as it is, else the letter
// after its backslash ('u' for \u00XX, the controls without a short form).
// The quote, the backslash and the controls are escaped, nothing else.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();

// The bytes put_escaped writes for each byte (1, 2 or 6), from the same
// table, so that counted_string_room counts exactly what it writes.
constexpr std::array<uint8_t, 256> kEscapedWidth = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = kEscapeLetter[c] == 0 ? 1 : kEscapeLetter[c] == 'u' ? 6 : 2;
  return t;
}();

// Bytes the compact form escapes.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = kEscapeLetter[c] != 0;
  return t;
}();

// The index of the first byte of `s` to escape, or its size. Eight bytes at
// a time: a byte below 0x20, a quote or a backslash marks its word.
// True when one of the eight bytes of `w` is below 0x20, a quote or a
// backslash (zero after the exclusive or); bytes >= 0x80 are left out by ~w.
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & ~w & kHigh) != 0;
}

size_t first_escaped(std::string_view s) {
  const char* const d = s.data();
  const size_t n = s.size();
  if (n < 8) {
    // A short text (most keys and values) checked as one word: its bytes,
    // some of them twice, and fill that needs no escape.
    if (n == 0) return 0;
    uint64_t w;
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, d, 4);
      std::memcpy(&hi, d + n - 4, 4);
      w = lo | uint64_t{hi} << 32;
    } else {
      w = (0x0101010101010101ULL * 'a') & ~0xFFFFFFULL;
      w |= uint64_t{static_cast<unsigned char>(d[0])} | uint64_t{static_cast<unsigned char>(d[n / 2])} << 8 |
           uint64_t{static_cast<unsigned char>(d[n - 1])} << 16;
    }
    if (!word_needs_escape(w)) return n;
    size_t i = 0;
    while (i < n && !kEscaped[static_cast<unsigned char>(d[i])]) ++i;
    return i;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    if (word_needs_escape(w)) break;
  }
  if (i + 8 > n && i < n) {
    // The tail, read as the last eight bytes (overlapping checked ones).
    uint64_t w;
    std::memcpy(&w, d + n - 8, 8);
    if (!word_needs_escape(w)) return n;
  }
  while (i < n && !kEscaped[static_cast<unsigned char>(d[i])]) ++i;
  return i;
}

// The closing quote at `p`; the end past it.
inline char* closed(char* p) {
  *p = '"';
  return p + 1;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t first = first_escaped(s);  // the first byte to escape, if any
  if (first == s.size()) {
    // Nothing to escape: the quotes and the bytes in one growth of `out`.
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out += '"';
  out.append(s.data(), first);
  size_t run = first;  // start of the pending run of bytes copied as they are
  for (size_t i = first; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// put_string from byte `first` on, where an escape was seen: the bytes before
// it are written already (at p, after the opening quote).
[[gnu::noinline]] char* put_escaped(char* p, std::string_view s, size_t first) {
  static constexpr char kHex[] = "0123456789abcdef";
  p += first;
  for (size_t i = first; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char letter = kEscapeLetter[c];
    if (letter == 0) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    *p++ = letter;
    if (letter == 'u') {
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  return closed(p);
}

}  // namespace

size_t counted_string_room(std::string_view s) {
  const size_t first = first_escaped(s);
  size_t room = first + 2;
  for (size_t i = first; i < s.size(); ++i) room += kEscapedWidth[static_cast<unsigned char>(s[i])];
  return room;
}

char* put_string(char* p, std::string_view s) {
  *p++ = '"';
  const char* const d = s.data();
  const size_t n = s.size();
  // Most texts need no escape: they are checked and copied in words, with
  // the last (possibly short) word read and written overlapping the one
  // before it, so a text of 4 bytes or more costs a few loads and stores.
  // No store, here or in put_escaped, goes past the end of the escaped text
  // (the closing quote is the last byte written): string_room gives a long
  // text exactly that room, counted from kEscapedWidth, and relies on it.
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, d + i, 8);
      if (word_needs_escape(w)) return put_escaped(p, s, i);
      std::memcpy(p + i, &w, 8);
    }
    if (i == n) return closed(p + n);
    uint64_t w;
    std::memcpy(&w, d + n - 8, 8);
    if (word_needs_escape(w)) return put_escaped(p, s, i);
    std::memcpy(p + n - 8, &w, 8);
    return closed(p + n);
  }
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    if (word_needs_escape(lo | uint64_t{hi} << 32)) return put_escaped(p, s, 0);
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
    return closed(p + n);
  }
  if (n == 0) return closed(p);
  const char a = d[0], b = d[n / 2], c = d[n - 1];
  uint64_t w = (0x0101010101010101ULL * 'a') & ~0xFFFFFFULL;
  w |= uint64_t{static_cast<unsigned char>(a)} | uint64_t{static_cast<unsigned char>(b)} << 8 |
       uint64_t{static_cast<unsigned char>(c)} << 16;
  if (word_needs_escape(w)) return put_escaped(p, s, 0);
  p[0] = a;
  p[n / 2] = b;
  p[n - 1] = c;
  return closed(p + n);
}

// Numbers below 10^8 (most that events and decisions carry) are written
// eight digits at once (json.h); the bound's room holds the word stored.
// The word's first digit is its lowest byte, so it lands first only on a
// little-endian machine.
static_assert(kIntBound >= 8);
static_assert(std::endian::native == std::endian::little);

char* put_int_rest(char* dst, int64_t v) {
  if (v == 0) {
    *dst = '0';
    return dst + 1;
  }
  return std::to_chars(dst, dst + kIntBound, v).ptr;
}

char* put_uint_rest(char* dst, uint64_t v) {
  if (v == 0) {
    *dst = '0';
    return dst + 1;
  }
  return std::to_chars(dst, dst + kIntBound, v).ptr;
}

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The positional form of a double that is a short decimal, such as the
// amounts and ratios events carry (0.0123, 42.5), without the general
// conversion; null when `d` is not one, and the general path writes it.
//
// It is one when |d| == k / 10^m for an integer k below 10^15 and m <= 15
// (the division of the two exact doubles rounds as reading the decimal
// does), m the least such. A decimal of at most 15 significant digits reads
// back to a double no other such decimal reads back to (their gaps are wider
// than the doubles'), so k's digits are the shortest that read back to d:
// the ones the general path finds. Only the positional range is taken
// (first significant digit at 10^-5 or above; below 10^15 it always is).
inline char* put_short_decimal(char* p, double d) {
  const double a = std::fabs(d);
  if (!(a >= 1e-5 && a < 1e15)) return nullptr;  // zero, tiny, huge: the general path
  int m = 0;
  uint64_t k = 0;
  for (;; ++m) {
    if (m > 15) return nullptr;
    const double scaled = a * kPow10[m];
    if (scaled >= 1e15) return nullptr;
    k = static_cast<uint64_t>(scaled + 0.5);
    if (static_cast<double>(k) / kPow10[m] == a) break;
  }
  // With m least, k ends in a zero only when m is 0 (1500.0): k / 10 would
  // have matched at m - 1. Defensive only; it does not fire.
  if (m > 0 && k % 10 == 0) return nullptr;
  // k has at most 15 digits. They are moved 16 bytes at a time (the
  // digits' room is 32 bytes), and so is the text into kDoubleBound: the
  // longest move ends at most 1 + 14 + 1 + 16 = 32 bytes from where the
  // text starts (a sign, 14 whole digits, the point, then 16 bytes).
  char digits[32];
  const auto n = static_cast<int>(put_uint(digits, k) - digits);
  // The first digit below 10^-5 would take the exponent form. Defensive only:
  // with a >= 1e-5 checked above it does not fire.
  if (n - 1 - m < -5) return nullptr;
  static_assert(kDoubleBound >= 32);
  if (std::signbit(d)) *p++ = '-';
  if (m == 0) {
    std::memcpy(p, digits, 16);
    p += n;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  if (n > m) {
    const int whole = n - m;
    std::memcpy(p, digits, 16);
    p += whole;
    *p++ = '.';
    std::memcpy(p, digits + whole, 16);
    return p + m;
  }
  // At most four zeros after the point (the first digit at 10^-5 or above).
  std::memcpy(p, "0.0000", 6);
  p += 2 + (m - n);
  std::memcpy(p, digits, 16);
  return p + n;
}

}  // namespace

char* put_double(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (char* end = put_short_decimal(p, d)) return end;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is [-]d[.ddd]e(+|-)XX: split into sign, significant digits, exponent.
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  // At most 17 significant digits.
  char digits[24];
  size_t n = 0;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  std::string_view ex = sci.substr(epos + 1);
  const bool exp_negative = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (exp_negative) exp = -exp;

  if (negative) *p++ = '-';
  auto copy = [&p](const char* from, size_t len) {
    std::memcpy(p, from, len);
    p += len;
  };
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      if (n <= int_len) {
        copy(digits, n);
        std::memset(p, '0', int_len - n);
        p += int_len - n;
        copy(".0", 2);
      } else {
        copy(digits, int_len);
        *p++ = '.';
        copy(digits + int_len, n - int_len);
      }
    } else {
      copy("0.", 2);
      std::memset(p, '0', static_cast<size_t>(-exp - 1));
      p += -exp - 1;
      copy(digits, n);
    }
    return p;
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    copy(digits + 1, n - 1);
  }
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  return std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
}

void append_double(std::string& out, double d) {
  char buf[kDoubleBound];
  out.append(buf, put_double(buf, d));
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    delete[] begin_;
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    cap_ = std::exchange(other.cap_, nullptr);
  }
  return *this;
}

char* TextBuffer::grow(size_t n) {
  const size_t used = size();
  const size_t capacity = static_cast<size_t>(cap_ - begin_);
  const size_t wanted = std::max({capacity * 2, used + n, size_t{256}});
  char* room = new char[wanted];
  if (used > 0) std::memcpy(room, begin_, used);
  delete[] begin_;
  begin_ = room;
  end_ = room + used;
  cap_ = room + wanted;
  return end_;
}

const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

const Value* member(const Value* obj, std::string_view key) { return obj == nullptr ? nullptr : member(*obj, key); }

const std::string* as_string(const Value* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

const Value* as_object(const Value* v) { return v != nullptr && v->is_object() ? v : nullptr; }

std::optional<int64_t> as_i64(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> as_bool(const Value* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string position_suffix(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return kit::Sprintf(" at line %d column %d", line, offset - line_start);
}

}  // namespace vigil::json
