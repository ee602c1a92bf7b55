// vigil's JSON values: a strict reader on nlohmann-json's parser and the
// compact writer whose bytes every vigil file and output line depends on.
//
// A `Value` is an nlohmann::json. Its object type is an ordered map with a
// byte-wise comparator, so objects always come out with their keys in
// ascending byte order, whatever order they were built or read in.
//
// Reading (`parse`): one JSON text, only white space (space, tab, LF, CR) may
// surround it; nesting deeper than the limit is refused; a key repeated in an
// object keeps its later value; numbers without fraction or exponent that
// fit in 64 bits stay integers, all others become doubles (correctly rounded).
// Errors end with " at line L column C".
//
// Writing (`write`): vigil's compact form: no white space; strings escape the
// quote, the backslash and the control characters (short forms for BS, TAB,
// LF, FF and CR, u00XX for the others), everything else raw UTF-8; integers
// in plain decimal; doubles in their shortest round-trip digits, positional
// when the decimal exponent lies in [-5, 15] (always with a digit after the
// point), else d[.ddd]e(+|-)X; NaN and the infinities as null.
// `write_pretty` is the same form spread over lines with two-space indents.
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/result.h"

namespace vigil::json {

using Value = nlohmann::json;
// An object that keeps its members in insertion order, for the documents
// whose layout names the order of their members (the eval report, the gate
// decision); written with the same forms as a Value.
using OrderedValue = nlohmann::ordered_json;

// Nesting allowed in an event or any other JSON vigil reads from outside.
inline constexpr int kMaxDepth = 128;

// Reads one JSON text. `max_depth` bounds the nesting of arrays and objects.
kit::Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);

// The compact form of `v`, appended to `out` or returned.
void write(std::string& out, const Value& v);
std::string write(const Value& v);

// The pretty form: two-space indentation, "key": value, no final line feed;
// strings and numbers exactly as in the compact form.
std::string write_pretty(const Value& v);
std::string write_pretty(const OrderedValue& v);

// Pieces of the compact form, for writers that stream records themselves.
void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double d);
void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

// The same pieces for writers that size their buffer first: each writes at
// `dst`, which must have room for the bound given, and returns the end of
// what it wrote.
inline constexpr size_t string_bound(size_t size) { return 6 * size + 2; }
// The room put_string needs for `s`: string_bound for a short text; for a
// long one (where six times its size would be that much address space
// reserved for nothing) its escaped size exactly, counted.
inline constexpr size_t kCountedRoomFrom = 4096;
size_t counted_string_room(std::string_view s);
inline size_t string_room(std::string_view s) {
  return s.size() < kCountedRoomFrom ? string_bound(s.size()) : counted_string_room(s);
}
inline constexpr size_t kIntBound = 20;
inline constexpr size_t kDoubleBound = 32;
char* put_string(char* dst, std::string_view s);
// put_string for a text known to hold no byte the compact form escapes
// (no quote, backslash or byte below 0x20): its bytes between quotes, with
// room for exactly s.size() + 2 bytes at `dst`.
[[gnu::always_inline]] inline char* put_plain_string(char* dst, std::string_view s) {
  const char* const d = s.data();
  const size_t n = s.size();
  *dst++ = '"';
  // Words as put_string copies them, the last one overlapping the one
  // before; nothing is stored past the closing quote.
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, d + i, 8);
    std::memcpy(dst + n - 8, d + n - 8, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    std::memcpy(dst, &lo, 4);
    std::memcpy(dst + n - 4, &hi, 4);
  } else if (n > 0) {
    dst[0] = d[0];
    dst[n / 2] = d[n / 2];
    dst[n - 1] = d[n - 1];
  }
  dst[n] = '"';
  return dst + n + 1;
}
// put_int and put_uint store 8 bytes at once for a number below 10^8, so
// they may write over up to 7 bytes past the end they return (within the
// bound's room, which the caller keeps): text already there is lost.
// put_double likewise moves a short decimal's digits 16 bytes at a time,
// anywhere within its bound.
char* put_double(char* dst, double d);

// The eight decimal digits of v < 10^8 (leading zeros included) as the
// bytes of a word, the first digit in its lowest byte, each digit's value
// (not yet its character): the two halves of four digits, then the two
// pairs of each, then the two digits of each pair, in parallel in the lanes
// of the word, with multiplications by reciprocals that are exact in these
// ranges (10486 / 2^20 for a division by 100 below 10^4, 103 / 2^10 for one
// by 10 below 100).
inline uint64_t eight_digits(uint32_t v) {
  const uint64_t merged = uint64_t{v / 10000} | uint64_t{v % 10000} << 32;
  const uint64_t top = ((merged * 10486) >> 20) & (uint64_t{0x7F} << 32 | 0x7F);
  const uint64_t bottom = merged - 100 * top;
  const uint64_t hundreds = (bottom << 16) + top;
  uint64_t tens = (hundreds * 103) >> 10;
  tens &= uint64_t{0xF} << 48 | uint64_t{0xF} << 32 | uint64_t{0xF} << 16 | 0xF;
  tens += (hundreds - 10 * tens) << 8;
  return tens;
}

// v's digits at dst for 0 < v < 10^8: the eight digits, their leading
// zeros (the word's low zero bytes) shifted away, stored as one word.
inline char* put_small_uint(char* dst, uint32_t v) {
  const uint64_t digits = eight_digits(v);
  const int zeros = std::countr_zero(digits) / 8;
  const uint64_t text = (digits + 0x3030303030303030ULL) >> (8 * zeros);
  std::memcpy(dst, &text, 8);
  return dst + (8 - zeros);
}

// put_int and put_uint of the numbers put_small_uint does not take.
char* put_int_rest(char* dst, int64_t v);
char* put_uint_rest(char* dst, uint64_t v);

// Below 10^8 inline, the rest out of line.
inline char* put_int(char* dst, int64_t v) {
  return v > 0 && v < 100000000 ? put_small_uint(dst, static_cast<uint32_t>(v)) : put_int_rest(dst, v);
}
inline char* put_uint(char* dst, uint64_t v) {
  return v > 0 && v < 100000000 ? put_small_uint(dst, static_cast<uint32_t>(v)) : put_uint_rest(dst, v);
}

// Room for text written through a cursor: `reserve(n)` yields where the next
// n bytes go (growing the room when it is short), `commit` ends the text
// where the writer stopped. The room only grows, and its bytes are not
// cleared first, so a buffer reused for one text after another allocates
// nothing once it has grown and costs nothing per byte it does not write.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept { *this = std::move(other); }
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { delete[] begin_; }

  char* data() { return begin_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(cap_ - begin_); }
  std::string_view view() const { return std::string_view(begin_, size()); }
  void clear() { end_ = begin_; }
  // Drops everything after the first n bytes (n <= size()).
  void truncate(size_t n) { end_ = begin_ + n; }

  char* reserve(size_t n) { return static_cast<size_t>(cap_ - end_) >= n ? end_ : grow(n); }
  void commit(char* end) { end_ = end; }
  // `s` must not lie in this buffer: growing frees the old room first.
  void append(std::string_view s) {
    assert(s.empty() || s.data() + s.size() <= begin_ || s.data() >= cap_);
    char* p = reserve(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    end_ = p + s.size();
  }
  void push_back(char c) {
    char* p = reserve(1);
    *p = c;
    end_ = p + 1;
  }

 private:
  char* grow(size_t n);
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* cap_ = nullptr;
};

// Typed views of a member or value; a missing value or one of another form
// gives nullopt / nullptr.
// Member `key` of `obj`, or null when `obj` is not an object or lacks it.
const Value* member(const Value& obj, std::string_view key);
const Value* member(const Value* obj, std::string_view key);
const std::string* as_string(const Value* v);
const Value* as_object(const Value* v);
// A JSON integer within the signed 64-bit range.
std::optional<int64_t> as_i64(const Value* v);
// A JSON integer from 0 to 2^64 - 1.
std::optional<uint64_t> as_u64(const Value* v);
// Any JSON number as a double.
std::optional<double> as_f64(const Value* v);
// A JSON boolean.
std::optional<bool> as_bool(const Value* v);

// " at line L column C" for byte offset `offset` of `text` (the position
// just after the last byte examined).
std::string position_suffix(std::string_view text, size_t offset);

}  // namespace vigil::json
