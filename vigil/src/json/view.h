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
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

// json::Tape below walks simdjson's tape, which is private to the library
// and may change in any release, minor ones included: an upgrade is a step
// taken on purpose, with the tape tests run against the new library, and
// then this check moved on.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0,
              "json::Tape walks the tape of simdjson 3.0");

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
  constexpr explicit KeySet(const std::string_view (&keys)[N]) : KeySet(keys, N) {
    static_assert(N < kNone);
  }
  constexpr KeySet(const std::string_view* keys, size_t n) : keys_(keys), n_(n), head_(), next_() {
    assert(n < kNone);
    for (uint8_t& h : head_) h = kNone;
    for (uint8_t& x : next_) x = kNone;
    for (size_t i = n_; i-- > 0;) {
      const size_t at = slot(keys[i].data(), keys[i].size());
      next_[i] = head_[at];
      head_[at] = static_cast<uint8_t>(i);
    }
  }

  const std::string_view* keys() const { return keys_; }
  size_t size() const { return n_; }

 private:
  friend class View;
  static constexpr uint8_t kNone = 0xFF;
  static constexpr size_t kSlots = 64;
  static constexpr size_t slot(const char* name, size_t len) {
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

// Words a value takes on simdjson's tape by its type; 0 for an object or an
// array, whose word tells where it ends.
struct TapeWidths {
  uint8_t of[256];
  constexpr TapeWidths() : of() {
    for (uint8_t& w : of) w = 1;
    for (unsigned char c : {'{', '['}) of[c] = 0;
    for (unsigned char c : {'l', 'u', 'd'}) of[c] = 2;
  }
};
inline constexpr TapeWidths kTapeWidths{};

// The tape type letters Tape reads, as simdjson names them.
static_assert(static_cast<char>(simdjson::internal::tape_type::START_OBJECT) == '{' &&
              static_cast<char>(simdjson::internal::tape_type::START_ARRAY) == '[' &&
              static_cast<char>(simdjson::internal::tape_type::STRING) == '"' &&
              static_cast<char>(simdjson::internal::tape_type::INT64) == 'l' &&
              static_cast<char>(simdjson::internal::tape_type::UINT64) == 'u' &&
              static_cast<char>(simdjson::internal::tape_type::DOUBLE) == 'd' &&
              static_cast<char>(simdjson::internal::tape_type::TRUE_VALUE) == 't' &&
              static_cast<char>(simdjson::internal::tape_type::FALSE_VALUE) == 'f' &&
              static_cast<char>(simdjson::internal::tape_type::NULL_VALUE) == 'n');

// The tape of a document the EventReader read with simdjson, walked
// directly by writers that copy much of it (the payload of a journal
// record), without a dom::element per value. Valid while the view it came
// from is.
//
// The tape is simdjson's private layout, not its public interface: Tape
// reads document::tape and document::string_buf of the parser::doc the
// EventReader hands it, two members simdjson marks private, and the layout
// may change in any release. What guards it is the version check above (at
// compile time, against the header), the type letters checked against
// simdjson's own names, a hard stop on a type letter it does not know, and, for
// the library actually linked, the tests and the journal fuzz target, which
// write each text both from the tape and through dom::element and compare
// the two. The layout (simdjson 3): each value is a 64-bit word with its
// type letter in the top byte and a 56-bit payload; a number takes one more
// word, which holds its value; a string's payload is the offset in the
// string buffer of its length (32 bits, native order) and bytes; an object
// or an array takes the words of its members or items and a closing word,
// and its own word holds in its low 32 bits the index just past that
// closing word (and in bits 32-55 its count of members or items). An
// object's members are its key (a string) and value in turn.
class Tape {
 public:
  using Index = uint32_t;
  explicit Tape(const simdjson::dom::document& doc) : words_(doc.tape.get()), strings_(doc.string_buf.get()) {}
  // The tape of `doc`, whose strings hold no byte the compact form escapes
  // when `plain_strings` is true (see plain_text), so that each is written
  // as its bytes between quotes, without the check.
  // `text_size`: the size of the text the document was read from (0 when
  // not told).
  Tape(const simdjson::dom::document& doc, bool plain_strings, size_t text_size = 0) : Tape(doc) {
    plain_strings_ = plain_strings;
    text_size_ = text_size;
  }
  // True when `text` holds no backslash. Then no string read from it has
  // a byte the compact form escapes: a quote or a backslash would need one
  // in the text, and simdjson refuses raw bytes below 0x20 in strings.
  static bool plain_text(std::string_view text) { return text.find('\\') == std::string_view::npos; }

  // The document's value: the word after the root's.
  static constexpr Index kRoot = 1;

  // The value's type: '{', '[', '"', 'l' (int64), 'u' (uint64 past the
  // int64 range), 'd' (double), 't', 'f' or 'n'.
  char type(Index i) const { return static_cast<char>(words_[i] >> 56); }
  // The index just past the value at `i`. For an object or an array that
  // is the low 32 bits of its word, hence the plain cast: bits 32-55 hold
  // its count of members or items (saturating at 0xFFFFFF), so masking with
  // kValueMask instead would add the count and leave the tape.
  Index after(Index i) const {
    const uint64_t w = words_[i];
    const uint8_t width = kTapeWidths.of[w >> 56];
    return width != 0 ? i + width : static_cast<Index>(w);
  }
  // The count of members of the object (or items of the array) at `i`,
  // from bits 32-55 of its word; it saturates at 0xFFFFFF.
  uint32_t count(Index i) const { return static_cast<uint32_t>(words_[i] >> 32) & 0xFFFFFF; }
  // The number of an 'l', 'u' or 'd' value, as int64_t, uint64_t or double.
  template <class T>
  T number(Index i) const {
    static_assert(sizeof(T) == sizeof(uint64_t));
    T v;
    std::memcpy(&v, &words_[i + 1], sizeof v);
    return v;
  }
  std::string_view string(Index i) const {
    const uint8_t* at = strings_ + (words_[i] & kValueMask);
    uint32_t len;
    std::memcpy(&len, at, sizeof len);
    return std::string_view(reinterpret_cast<const char*>(at + sizeof len), len);
  }

  // The compact form of the value at `i`, as View::put writes it. Strings
  // and integers (most values) here, the rest out of line.
  void put(TextBuffer& out, Index i) const {
    switch (type(i)) {
      case '"':
        put_string_at(out, i);
        return;
      case 'l':
        out.commit(put_int(out.reserve(kIntBound), number<int64_t>(i)));
        return;
      default:
        put_other(out, i);
    }
  }
  // The compact form of the string at `i`.
  void put_string_at(TextBuffer& out, Index i) const {
    const std::string_view s = string(i);
    if (plain_strings_) {
      out.commit(put_plain_string(out.reserve(s.size() + 2), s));
    } else {
      out.commit(put_string(out.reserve(string_room(s)), s));
    }
  }
  // True when the strings are written without the escape check.
  bool plain_strings() const { return plain_strings_; }
  // The size of the text read, when told. With plain_strings, no string
  // (nor all of them together) is longer: each is its own stretch of the
  // text.
  size_t text_size() const { return text_size_; }
  // The tape's words (which document's tape this is).
  const uint64_t* words() const { return words_; }

 private:
  void put_other(TextBuffer& out, Index i) const;

  static constexpr uint64_t kValueMask = 0x00FFFFFFFFFFFFFFULL;

  const uint64_t* words_;
  const uint8_t* strings_;
  size_t text_size_ = 0;
  bool plain_strings_ = false;
};

class View {
 public:
  // A missing value: every read gives nothing.
  View() : ref_{.tree = nullptr} {}
  // A view of `*v`, or a missing value for null.
  View(const Value* v);               // NOLINT: implicit, so a Value pointer reads as a view
  View(const Value& v) : View(&v) {}  // NOLINT
  explicit View(simdjson::dom::element e) : kind_(Backing::Tape), ref_{.root = nullptr}, element_(e) {}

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
  // The same for a view of the object at index `object` on the tape `t` of
  // its document (an EventReader's, read through simdjson), in one walk of
  // the object's members by their tape words: at[i] is also the tape index
  // of out[i]'s value, for a writer that copies it from the tape.
  uint64_t find(const KeySet& keys, View* out, const Tape& t, Tape::Index object, Tape::Index* at) const;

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

  // The tape of the document, when this view is an EventReader's whole
  // read through simdjson (its value is at Tape::kRoot); else none.
  std::optional<Tape> root_tape() const {
    if (kind_ != Backing::Tape || ref_.root == nullptr) return std::nullopt;
    return Tape(*ref_.root->document, ref_.root->plain_strings(), ref_.root->text.size());
  }

 private:
  friend class EventReader;
  // The document an EventReader read last and the text it read it from.
  struct Root {
    const simdjson::dom::document* document;
    std::string_view text;
    // Tape::plain_text(text), worked out the first time the tape is taken
    // after a read (the plain replay never takes it) and kept for the
    // document's other uses; EventReader sets it back to unknown with each
    // text it reads. The first use writes it, so the views of one read
    // belong to one thread, as the reader does.
    enum class Plain : uint8_t { Unknown, Yes, No };
    mutable Plain plain = Plain::Unknown;
    bool plain_strings() const {
      if (plain == Plain::Unknown) plain = Tape::plain_text(text) ? Plain::Yes : Plain::No;
      return plain == Plain::Yes;
    }
  };
  View(simdjson::dom::element root, const Root* read) : kind_(Backing::Tape), ref_{.root = read}, element_(root) {}

  enum class Backing : uint8_t { None, Tree, Tape };
  Backing kind_ = Backing::None;
  union Ref {
    const Value* tree;  // Tree, or null
    const Root* root;   // Tape: the read of a whole document, or null
  };
  Ref ref_;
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
  std::string padded_;                 // the text followed by simdjson's padding
  View::Root root_{&parser_.doc, {}};  // the last text simdjson read
  Value fallback_;
  kit::Result<View> read_fallback(std::string_view text);
  uint64_t fallbacks_ = 0;
};

template <class Fn>
void View::for_each_item(Fn&& fn) const {
  if (kind_ == Backing::Tree) {
    if (!ref_.tree->is_array()) return;
    for (const Value& item : *ref_.tree) fn(View(&item));
    return;
  }
  if (kind_ != Backing::Tape) return;
  simdjson::dom::array items;
  if (element_.get_array().get(items) != simdjson::SUCCESS) return;
  for (simdjson::dom::element item : items) fn(View(item));
}

}  // namespace vigil::json
