// A read-only view of one JSON value, and the fast reader of events behind it.
//
// The engine reads task events through `View`: member lookup, typed reads
// and array items, with the meanings of json.h (a key repeated in an object
// yields its later value; integers that fit 64 bits are integers, other
// numbers doubles). A view looks either into a `Value` or into the document
// of an `EventReader`; both give the same answers for the same text.
//
// `EventReader` reads one JSON text at a time with simdjson and keeps the
// document until the next read, so reading an event builds no tree and
// allocates nothing once its buffers have grown. A text simdjson refuses
// (syntax errors, a leading BOM, nesting past the limit, integers beyond 64
// bits, numbers beyond the double range, ...) is read again with `parse`, so
// every error text is `parse`'s; what simdjson accepts reads as `parse` reads
// it (view_test and the json fuzz target compare the two on every text).
//
// A View does not own what it looks into: it is valid while its `Value`
// lives, or until the next read of its reader. An EventReader belongs to one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "kit/result.h"
#include "vigil/src/json/json.h"

namespace vigil::json {

// A list of member names prepared once for View::find: each name is filed
// under a slot computed from its length and its first and last bytes, so
// that a member of an object is compared with the names of its slot only,
// most often one or none. Keeps a pointer to the names, which must outlive
// it (a static list, as a rule). At most 254 names.
class KeySet {
 public:
  template <size_t N>
  explicit KeySet(const std::string_view (&keys)[N]) : KeySet(keys, N) {
    static_assert(N < kNone);
  }
  KeySet(const std::string_view* keys, size_t n);

  const std::string_view* keys() const { return keys_; }
  size_t size() const { return n_; }

 private:
  friend class View;
  static constexpr uint8_t kNone = 0xFF;
  static constexpr size_t kSlots = 64;
  static size_t slot(const char* name, size_t len) {
    if (len == 0) return 0;
    const auto first = static_cast<unsigned char>(name[0]);
    const auto last = static_cast<unsigned char>(name[len - 1]);
    return (first * 7 + len * 3 + last) & (kSlots - 1);
  }
  const std::string_view* keys_;
  size_t n_;
  uint8_t head_[kSlots];
  uint8_t next_[kNone];
};

class View {
 public:
  // A missing value: every read gives nothing.
  View() = default;
  // A view of `*v`, or a missing value for null.
  View(const Value* v);               // NOLINT: implicit, so a Value pointer reads as a view
  View(const Value& v) : View(&v) {}  // NOLINT
  explicit View(simdjson::dom::element e) : kind_(Backing::Tape), element_(e) {}

  explicit operator bool() const { return kind_ != Backing::None; }
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;

  // Member `key` (its last occurrence), or missing when this is not an
  // object or has no such member.
  View member(std::string_view key) const;
  // Several members at once, in one pass over the object: out[i] is
  // member(keys[i]) (missing ones are left missing).
  template <size_t N>
  std::array<View, N> members_of(const std::string_view (&keys)[N]) const {
    std::array<View, N> out{};
    find(keys, N, out.data());
    return out;
  }
  void find(const std::string_view* keys, size_t n, View* out) const;
  // The same for a prepared list: out[i] is member(keys.keys()[i]) for the
  // names found, whose bits (1 << i, for the first 64 names) the result
  // holds; the other entries of `out` are left as they are.
  uint64_t find(const KeySet& keys, View* out) const;

  // This view when it is an object, else a missing one.
  View object() const { return is_object() ? *this : View(); }

  // The text of a string; the bytes live as long as the view's source.
  std::optional<std::string_view> string() const;
  // A JSON integer within the signed 64-bit range.
  std::optional<int64_t> i64() const;
  // A JSON integer from 0 to 2^64 - 1.
  std::optional<uint64_t> u64() const;
  // Any JSON number as a double.
  std::optional<double> f64() const;
  std::optional<bool> boolean() const;

  // Calls fn(View) for every item of an array; nothing for other values.
  template <class Fn>
  void for_each_item(Fn&& fn) const;

  // The compact form (json.h's `write`) of the value: objects with their
  // keys in byte order, a repeated key written once with its later value.
  // A missing value is written as null.
  void write(std::string& out) const;
  void put(TextBuffer& out) const;

 private:
  enum class Backing : uint8_t { None, Tree, Tape };
  Backing kind_ = Backing::None;
  const Value* value_ = nullptr;
  simdjson::dom::element element_;
};

// Reads events; see the top of this file.
class EventReader {
 public:
  explicit EventReader(int max_depth = kMaxDepth);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads one JSON text with `parse`'s rules and errors. The view is valid
  // until the next call.
  kit::Result<View> read(std::string_view text);
  // The same for a text the caller keeps; its capacity may grow, so that
  // it is read in place (its bytes and length do not change). The view is
  // valid until the next call or a change of `text`.
  kit::Result<View> read_in_place(std::string& text);

  // How many texts were read by the fallback (for tests).
  uint64_t fallbacks() const { return fallbacks_; }

 private:
  int max_depth_;
  bool fast_ = false;  // simdjson is ready to read
  simdjson::dom::parser parser_;
  std::string padded_;  // the text followed by simdjson's padding
  Value fallback_;
  kit::Result<View> read_fallback(std::string_view text);
  uint64_t fallbacks_ = 0;
};

template <class Fn>
void View::for_each_item(Fn&& fn) const {
  if (kind_ == Backing::Tree) {
    if (!value_->is_array()) return;
    for (const Value& item : *value_) fn(View(&item));
    return;
  }
  if (kind_ != Backing::Tape) return;
  simdjson::dom::array items;
  if (element_.get_array().get(items) != simdjson::SUCCESS) return;
  for (simdjson::dom::element item : items) fn(View(item));
}

}  // namespace vigil::json
