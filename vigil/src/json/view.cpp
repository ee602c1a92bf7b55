#include "vigil/src/json/view.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace vigil::json {

namespace {

using simdjson::SUCCESS;
using simdjson::dom::element;
using simdjson::dom::element_type;

// True when the `len` bytes at `a` and at `b` are equal. Keys are short:
// two overlapping loads from each side compare up to twice their width.
inline bool same_bytes(const char* a, const char* b, size_t len) {
  if (len >= 8) {
    if (len > 16) return std::memcmp(a, b, len) == 0;
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + len - 8, 8);
    std::memcpy(&b1, b + len - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (len >= 4) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + len - 4, 4);
    std::memcpy(&b1, b + len - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (size_t i = 0; i < len; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// same_bytes for the comparisons of a layout's keys. Written through this
// wrapper GCC calls same_bytes there and inlines it in the lookups below;
// comparing with same_bytes directly makes it inline both, and the replay
// with a journal measured 85 instructions an event dearer (the lookups
// laid out worse); forcing it out of line everywhere, 350 dearer.
[[gnu::always_inline]] inline bool same_key(const char* a, const char* b, size_t len) { return same_bytes(a, b, len); }

// A member of a tape object, with its place in the object so that of two
// equal keys the later one wins.
struct Entry {
  std::string_view key;
  element value;
  size_t index;
};

void put_tape(TextBuffer& out, element e, std::vector<Entry>& scratch);

void put_key(TextBuffer& out, std::string_view key) {
  char* p = out.reserve(string_room(key) + 1);
  p = put_string(p, key);
  *p++ = ':';
  out.commit(p);
}

// The members of `obj` in byte order of their keys, each key once with its
// later value, written as a compact object. `scratch` is shared by the
// nested objects: each one uses the part past what its parents hold.
// A small object: its members sorted on the stack, by insertion, which
// keeps equal keys in their order.
constexpr size_t kSmallObject = 8;
void put_small_object(TextBuffer& out, simdjson::dom::object obj, std::vector<Entry>& scratch) {
  Entry entries[kSmallObject];
  size_t count = 0;
  for (auto it = obj.begin(), end = obj.end(); it != end; ++it) {
    Entry e{it.key(), it.value(), count};
    size_t i = count++;
    for (; i > 0 && e.key < entries[i - 1].key; --i) entries[i] = entries[i - 1];
    entries[i] = e;
  }
  out.push_back('{');
  bool comma = false;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && entries[i + 1].key == entries[i].key) continue;  // a later one follows
    if (comma) out.push_back(',');
    comma = true;
    put_key(out, entries[i].key);
    put_tape(out, entries[i].value, scratch);
  }
  out.push_back('}');
}

void put_tape_object(TextBuffer& out, simdjson::dom::object obj, std::vector<Entry>& scratch) {
  if (obj.size() <= kSmallObject) {
    put_small_object(out, obj, scratch);
    return;
  }
  const size_t base = scratch.size();
  size_t index = 0;
  for (simdjson::dom::key_value_pair kv : obj) scratch.push_back(Entry{kv.key, kv.value, index++});
  auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
  std::sort(first, scratch.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
  out.push_back('{');
  bool comma = false;
  // Entries are read by index: the nested writes may grow (and move) the
  // vector, but never touch the entries below their own base.
  const size_t end = scratch.size();
  for (size_t i = base; i < end; ++i) {
    if (i + 1 < end && scratch[i + 1].key == scratch[i].key) continue;  // a later one follows
    if (comma) out.push_back(',');
    comma = true;
    put_key(out, scratch[i].key);
    const element value = scratch[i].value;
    put_tape(out, value, scratch);
    scratch.resize(end);
  }
  out.push_back('}');
  scratch.resize(base);
}

// An object or an array: the members or items, each written by put_tape.
[[gnu::noinline]] void put_container(TextBuffer& out, element e, std::vector<Entry>& scratch) {
  if (e.type() == element_type::OBJECT) {
    simdjson::dom::object obj;
    if (e.get_object().get(obj) == SUCCESS) put_tape_object(out, obj, scratch);
    return;
  }
  simdjson::dom::array items;
  out.push_back('[');
  if (e.get_array().get(items) == SUCCESS) {
    bool comma = false;
    for (element item : items) {
      if (comma) out.push_back(',');
      comma = true;
      put_tape(out, item, scratch);
    }
  }
  out.push_back(']');
}

// Scalars here, containers in put_container: most values are scalars, and
// this way they cost no more than their own writing. Keep in step with
// put_tape_value and put_tape_container below, which write the same bytes
// from the tape words (view_test and the journal fuzz target compare them).
void put_tape(TextBuffer& out, element e, std::vector<Entry>& scratch) {
  switch (e.type()) {
    case element_type::OBJECT:
    case element_type::ARRAY:
      put_container(out, e, scratch);
      return;
    case element_type::STRING: {
      std::string_view s;
      if (e.get_string().get(s) == SUCCESS) out.commit(put_string(out.reserve(string_room(s)), s));
      return;
    }
    case element_type::INT64: {
      int64_t v = 0;
      if (e.get_int64().get(v) == SUCCESS) out.commit(put_int(out.reserve(kIntBound), v));
      return;
    }
    case element_type::UINT64: {
      uint64_t v = 0;
      if (e.get_uint64().get(v) == SUCCESS) out.commit(put_uint(out.reserve(kIntBound), v));
      return;
    }
    case element_type::DOUBLE: {
      double v = 0;
      if (e.get_double().get(v) == SUCCESS) out.commit(put_double(out.reserve(kDoubleBound), v));
      return;
    }
    case element_type::BOOL: {
      bool v = false;
      if (e.get_bool().get(v) == SUCCESS) out.append(v ? "true" : "false");
      return;
    }
    case element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

// Byte order of keys; most keys of an object differ in their first byte,
// which decides without a call.
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// The same writing on the tape itself (Tape::put), for a whole document,
// where no dom::element tells its tape index. Keep in step with put_tape,
// put_container and put_tape_object above: both must write the same bytes.
struct TapeEntry {
  std::string_view key;
  Tape::Index value;
  Tape::Index index;
};

// Room for up to N entries, not cleared first (std::string_view clears
// itself on construction, which would cost more than the walk that fills
// them); entry i is valid once set(i, ...) made it.
template <size_t N>
class TapeEntries {
 public:
  void set(size_t i, std::string_view key, Tape::Index value, Tape::Index index) {
    std::construct_at(data() + i, TapeEntry{key, value, index});
  }
  TapeEntry* data() { return std::launder(reinterpret_cast<TapeEntry*>(bytes_)); }
  TapeEntry& operator[](size_t i) { return data()[i]; }

 private:
  static_assert(std::is_trivially_destructible_v<TapeEntry> && std::is_trivially_copyable_v<TapeEntry>);
  alignas(TapeEntry) unsigned char bytes_[N * sizeof(TapeEntry)];
};

// The layouts of small objects written before. The objects a host sends
// come in few layouts (the same keys in the same order for every event of
// one kind), so an object whose keys are, byte for byte and in the same
// order, those of an object written before is written from that one's
// layout: the order in which its members go out and their `"key":` texts
// (each after its comma), made when the first such object was sorted and
// written. Its keys are compared with the layout's instead of being sorted
// and escaped again. Only objects of one to eight members, none repeated,
// each key of at most kKeyBytes bytes whose text (comma and colon included)
// fits kKeyRoom.
class ShapeCache {
 public:
  static constexpr size_t kKeyRoom = 32;
  static constexpr size_t kKeyBytes = 24;
  struct Shape {
    uint64_t signature = 0;
    uint8_t count = 0;  // none: an empty slot
    // Layouts in use by a write under way (a nested object of the same
    // slot must not overwrite them).
    uint8_t busy = 0;
    uint8_t order[kSmallObject];        // order[j]: the place in the object of the j-th member written
    uint8_t key_size[kSmallObject];     // by place in the object
    uint8_t text_size[kSmallObject];    // by order written
    char key[kSmallObject][kKeyRoom];   // the keys as the tape holds them, by place
    char text[kSmallObject][kKeyRoom];  // ,"key": (no comma before the first), by order written

    // True when the `n` members of `entries` (in the object's order) have
    // this layout's keys. Never for an empty slot, nor so for an empty
    // object, which has no layout.
    bool matches(uint64_t sig, const TapeEntry* entries, size_t n) const {
      if (count == 0 || signature != sig || count != n) return false;
      for (size_t j = 0; j < n; ++j) {
        const std::string_view k = entries[j].key;
        if (k.size() != key_size[j] || !same_key(key[j], k.data(), k.size())) return false;
      }
      return true;
    }
  };

  static constexpr size_t kSlots = 64;
  // The signature of an object's keys: their count, sizes and first and
  // last bytes.
  static uint64_t mix(uint64_t h, std::string_view key) {
    uint64_t v = key.size();
    if (!key.empty()) {
      v |= uint64_t{static_cast<unsigned char>(key.front())} << 32 | uint64_t{static_cast<unsigned char>(key.back())}
                                                                         << 40;
    }
    return (h ^ v) * 0x9E3779B97F4A7C15ULL;
  }
  // Each signature has two slots: a layout is looked for in both and a new
  // one takes the first unless only the second is free (so that two
  // layouts of the same first slot, both in use, do not take turns in it).
  Shape& slot(uint64_t sig) { return shapes_[sig >> 58]; }
  Shape& other_slot(uint64_t sig) { return shapes_[(sig >> 52) & (kSlots - 1)]; }
  Shape& slot_to_learn(uint64_t sig) {
    Shape& first = slot(sig);
    Shape& second = other_slot(sig);
    return first.count != 0 && second.count == 0 ? second : first;
  }

  // Keeps the layout of the object whose `n` members `sorted` holds in the
  // order they were written (each with its place in the object), when it
  // qualifies and its slot is free to take it.
  static void learn(Shape& s, uint64_t sig, const TapeEntry* sorted, size_t n) {
    if (s.busy != 0 || n == 0 || n > kSmallObject) return;
    Shape next;
    next.signature = sig;
    next.count = static_cast<uint8_t>(n);
    for (size_t j = 0; j < n; ++j) {
      const std::string_view k = sorted[j].key;
      if (k.size() > kKeyBytes) return;
      if (j + 1 < n && sorted[j + 1].key == k) return;  // a repeated key
      char text[string_bound(kKeyBytes) + 2];
      char* p = text;
      if (j > 0) *p++ = ',';
      p = put_string(p, k);
      *p++ = ':';
      const auto size = static_cast<size_t>(p - text);
      if (size > kKeyRoom) return;
      std::memcpy(next.text[j], text, size);
      next.text_size[j] = static_cast<uint8_t>(size);
      const size_t place = sorted[j].index;
      next.order[j] = static_cast<uint8_t>(place);
      next.key_size[place] = static_cast<uint8_t>(k.size());
      if (!k.empty()) std::memcpy(next.key[place], k.data(), k.size());
    }
    s = next;
  }

 private:
  Shape shapes_[kSlots];
};

// What the tape's writing shares between the values of one write: room
// for the members of large objects and the layouts of small ones.
struct TapeWriting {
  std::vector<TapeEntry> scratch;
  ShapeCache shapes;
};

void put_tape_value(TextBuffer& out, const Tape& t, Tape::Index i, TapeWriting& w);

void put_tape_members(TextBuffer& out, const Tape& t, const TapeEntry* entries, size_t count, TapeWriting& w) {
  out.push_back('{');
  bool comma = false;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && entries[i + 1].key == entries[i].key) continue;  // a later one follows
    if (comma) out.push_back(',');
    comma = true;
    put_key(out, entries[i].key);
    put_tape_value(out, t, entries[i].value, w);
  }
  out.push_back('}');
}

// A small object of a layout written before: the keys' texts copied from
// the layout, the members in its order.
void put_shaped_members(TextBuffer& out, const Tape& t, const TapeEntry* entries, ShapeCache::Shape& s,
                        TapeWriting& w) {
  ++s.busy;
  out.push_back('{');
  const size_t n = s.count;
  for (size_t j = 0; j < n; ++j) {
    char* p = out.reserve(ShapeCache::kKeyRoom);
    std::memcpy(p, s.text[j], ShapeCache::kKeyRoom);
    out.commit(p + s.text_size[j]);
    const Tape::Index v = entries[s.order[j]].value;
    // Strings and integers, most of the members, without the call. (Tape::put
    // writes the same two inline, but going through it here measured about
    // 8 instructions more an event.)
    if (t.type(v) == '"') {
      t.put_string_at(out, v);
    } else if (t.type(v) == 'l') {
      out.commit(put_int(out.reserve(kIntBound), t.number<int64_t>(v)));
    } else {
      put_tape_value(out, t, v, w);
    }
  }
  out.push_back('}');
  --s.busy;
}

// An object: its members in byte order of their keys, each key once with
// its later value. Up to eight members are sorted on the stack by
// insertion (which keeps equal keys in their order), or written in the
// layout of an object with the same keys written before; more in
// `w.scratch`, shared with the nested objects as put_tape_object shares it.
[[gnu::noinline]] void put_tape_container(TextBuffer& out, const Tape& t, Tape::Index at, TapeWriting& w) {
  const Tape::Index end = t.after(at) - 1;  // the closing word
  if (t.type(at) == '[') {
    out.push_back('[');
    for (Tape::Index i = at + 1; i < end; i = t.after(i)) {
      if (i != at + 1) out.push_back(',');
      put_tape_value(out, t, i, w);
    }
    out.push_back(']');
    return;
  }
  TapeEntries<kSmallObject> small;
  size_t count = 0;
  uint64_t sig = 0;
  Tape::Index k = at + 1;
  for (; k < end && count < kSmallObject; k = t.after(k + 1)) {
    const std::string_view key = t.string(k);
    small.set(count, key, k + 1, static_cast<Tape::Index>(count));
    sig = ShapeCache::mix(sig, key);
    ++count;
  }
  if (k >= end) {
    ShapeCache::Shape* shape = &w.shapes.slot(sig);
    if (!shape->matches(sig, small.data(), count)) {
      shape = &w.shapes.other_slot(sig);
      if (!shape->matches(sig, small.data(), count)) shape = nullptr;
    }
    if (shape != nullptr) {
      put_shaped_members(out, t, small.data(), *shape, w);
      return;
    }
    for (size_t j = 1; j < count; ++j) {
      const TapeEntry e = small[j];
      size_t i = j;
      for (; i > 0 && key_less(e.key, small[i - 1].key); --i) small[i] = small[i - 1];
      small[i] = e;
    }
    put_tape_members(out, t, small.data(), count, w);
    // After the writing: a nested object may have taken the slot meanwhile.
    ShapeCache::learn(w.shapes.slot_to_learn(sig), sig, small.data(), count);
    return;
  }
  std::vector<TapeEntry>& scratch = w.scratch;
  const size_t base = scratch.size();
  Tape::Index index = 0;
  for (k = at + 1; k < end; k = t.after(k + 1)) scratch.push_back(TapeEntry{t.string(k), k + 1, index++});
  auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
  std::sort(first, scratch.end(),
            [](const TapeEntry& a, const TapeEntry& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
  out.push_back('{');
  bool comma = false;
  // Entries are read by index: the nested writes may grow (and move) the
  // vector, but never touch the entries below their own base.
  const size_t last = scratch.size();
  for (size_t i = base; i < last; ++i) {
    if (i + 1 < last && scratch[i + 1].key == scratch[i].key) continue;  // a later one follows
    if (comma) out.push_back(',');
    comma = true;
    put_key(out, scratch[i].key);
    put_tape_value(out, t, scratch[i].value, w);
    scratch.resize(last);
  }
  out.push_back('}');
  scratch.resize(base);
}

inline void put_tape_value(TextBuffer& out, const Tape& t, Tape::Index i, TapeWriting& w) {
  switch (t.type(i)) {
    case '"':
      t.put_string_at(out, i);
      return;
    case 'l':
      out.commit(put_int(out.reserve(kIntBound), t.number<int64_t>(i)));
      return;
    case 'u':
      out.commit(put_uint(out.reserve(kIntBound), t.number<uint64_t>(i)));
      return;
    case 'd':
      out.commit(put_double(out.reserve(kDoubleBound), t.number<double>(i)));
      return;
    case 't':
      out.append("true");
      return;
    case 'f':
      out.append("false");
      return;
    case 'n':
      out.append("null");
      return;
    case '{':
    case '[':
      put_tape_container(out, t, i, w);
      return;
    default:
      // A type this walk does not know: the linked simdjson's tape is not
      // the one Tape was written for. Writing anything would put a wrong
      // payload in the journal.
      std::fprintf(stderr, "json::Tape: unknown tape type %d\n", static_cast<int>(t.type(i)));
      std::abort();
  }
}

}  // namespace

void Tape::put_other(TextBuffer& out, Index i) const {
  // Shared by the writes of this thread, as in View::put; the layouts
  // stay from one write to the next.
  thread_local TapeWriting writing;
  writing.scratch.clear();
  put_tape_value(out, *this, i, writing);
}

View::View(const Value* v) : ref_{.tree = v} {
  if (v != nullptr) kind_ = Backing::Tree;
}

bool View::is_object() const {
  if (kind_ == Backing::Tree) return ref_.tree->is_object();
  return kind_ == Backing::Tape && element_.type() == element_type::OBJECT;
}

bool View::is_array() const {
  if (kind_ == Backing::Tree) return ref_.tree->is_array();
  return kind_ == Backing::Tape && element_.type() == element_type::ARRAY;
}

bool View::is_string() const {
  if (kind_ == Backing::Tree) return ref_.tree->is_string();
  return kind_ == Backing::Tape && element_.type() == element_type::STRING;
}

View View::member(std::string_view key) const {
  if (kind_ == Backing::Tree) return View(json::member(*ref_.tree, key));
  View found;
  find(&key, 1, &found);
  return found;
}

void View::find(const std::string_view* keys, size_t n, View* out) const {
  if (kind_ == Backing::Tree) {
    for (size_t i = 0; i < n; ++i) out[i] = View(json::member(*ref_.tree, keys[i]));
    return;
  }
  simdjson::dom::object obj;
  if (kind_ != Backing::Tape || element_.get_object().get(obj) != SUCCESS) return;
  // The keys asked for, chained by length: a member is compared only with
  // the keys of its own length, most members are passed over on their length
  // alone (read from the tape, without touching the key's bytes). Keys of 64
  // bytes or more share the last chain.
  constexpr uint8_t kNone = 0xFF;
  constexpr size_t kChains = 65;
  if (n >= kNone) {
    // More keys than the chains can number: one lookup each.
    for (size_t i = 0; i < n; ++i) out[i] = member(keys[i]);
    return;
  }
  uint8_t head[kChains];
  std::memset(head, kNone, sizeof head);
  uint8_t next[kNone];
  for (size_t i = n; i-- > 0;) {
    const size_t chain = std::min<size_t>(keys[i].size(), kChains - 1);
    next[i] = head[chain];
    head[chain] = static_cast<uint8_t>(i);
  }
  for (auto it = obj.begin(), end = obj.end(); it != end; ++it) {
    const size_t len = it.key_length();
    uint8_t i = head[std::min<size_t>(len, kChains - 1)];
    if (i == kNone) continue;
    const char* name = it.key_c_str();
    for (; i != kNone; i = next[i]) {
      // A later member of the same key replaces an earlier one.
      if (keys[i].size() == len && same_bytes(keys[i].data(), name, len)) out[i] = View(it.value());
    }
  }
}

namespace {

// View::find of a prepared list in a tree (null: a missing view). Only the
// names found are written; json::member is null for the others and for a
// value that is not an object. Out of line, so that it costs the tape's
// path nothing.
[[gnu::noinline]] uint64_t find_in_tree(const Value* tree, const KeySet& set, View* out) {
  uint64_t found = 0;
  if (tree == nullptr) return found;
  for (size_t i = 0; i < set.size(); ++i) {
    if (const Value* v = json::member(*tree, set.keys()[i])) {
      out[i] = View(v);
      if (i < 64) found |= uint64_t{1} << i;
    }
  }
  return found;
}

}  // namespace

uint64_t View::find(const KeySet& set, View* out) const {
  if (kind_ != Backing::Tape) [[unlikely]] {
    return find_in_tree(kind_ == Backing::Tree ? ref_.tree : nullptr, set, out);
  }
  uint64_t found = 0;
  auto mark = [&found](size_t i) {
    if (i < 64) found |= uint64_t{1} << i;
  };
  simdjson::dom::object obj;
  if (element_.get_object().get(obj) != SUCCESS) return 0;
  for (auto it = obj.begin(), end = obj.end(); it != end; ++it) {
    const size_t len = it.key_length();
    const char* name = it.key_c_str();
    for (uint8_t i = set.head_[KeySet::slot(name, len)]; i != KeySet::kNone; i = set.next_[i]) {
      // A later member of the same key replaces an earlier one.
      const std::string_view key = set.keys_[i];
      if (key.size() == len && same_bytes(key.data(), name, len)) {
        out[i] = View(it.value());
        mark(i);
      }
    }
  }
  return found;
}

namespace {

// A dom::element is its tape_ref (the document and the value's index on
// its tape) and nothing else, in simdjson 3.0 as the version check in
// view.h pins it; its constructor from one is private to the library. The
// walk below makes the elements of the members it finds from their tape
// indexes this way, instead of walking simdjson's object iterator in step
// with its own reading of the tape words (which computed every member's
// end twice). The tests compare each element made so with the iterator's.
using TapeRef = simdjson::internal::tape_ref;
static_assert(sizeof(element) == sizeof(TapeRef) && std::is_trivially_copyable_v<element> &&
              std::is_trivially_copyable_v<TapeRef>);

element element_at(const simdjson::dom::document* doc, Tape::Index i) {
  return std::bit_cast<element>(TapeRef(doc, i));
}

// The sizes alone do not show the layout: checked once, on a document of
// the library's own making, that an element read back is the tape_ref it
// holds (document and index) and that one made from a member's index is
// the element the library gives for that member. A library whose element
// differs stops the program here rather than have every event's members go
// unfound.
bool element_layout_holds() {
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(std::string_view(R"({"k":[7]})")).get(root) != simdjson::SUCCESS) return false;
  const TapeRef back = std::bit_cast<TapeRef>(root);
  if (back.doc != &parser.doc || back.json_index != 1) return false;
  element member;
  if (root["k"].get(member) != simdjson::SUCCESS) return false;
  const TapeRef want = std::bit_cast<TapeRef>(member);
  const TapeRef made = std::bit_cast<TapeRef>(element_at(&parser.doc, want.json_index));
  return made.doc == want.doc && made.json_index == want.json_index && member.is_array() &&
         element_at(&parser.doc, want.json_index).is_array();
}

void require_element_layout() {
  static const bool kHolds = element_layout_holds();
  if (!kHolds) {
    std::fputs("vigil: simdjson's dom::element is not laid out as this build expects\n", stderr);
    std::abort();
  }
}

}  // namespace

uint64_t View::find(const KeySet& set, View* out, const Tape& t, Tape::Index object, Tape::Index* at) const {
  if (kind_ != Backing::Tape) return 0;
  require_element_layout();
  const TapeRef self = std::bit_cast<TapeRef>(element_);
  // The view must be the value at `object` on this tape, an object.
  if (self.json_index != object || self.doc == nullptr || self.doc->tape.get() != t.words()) return 0;
  if (t.type(object) != '{') return 0;
  uint64_t found = 0;
  const Tape::Index end = t.after(object) - 1;
  for (Tape::Index k = object + 1; k < end; k = t.after(k + 1)) {
    const std::string_view name = t.string(k);
    for (uint8_t i = set.head_[KeySet::slot(name.data(), name.size())]; i != KeySet::kNone; i = set.next_[i]) {
      // A later member of the same key replaces an earlier one.
      const std::string_view key = set.keys_[i];
      if (key.size() == name.size() && same_bytes(key.data(), name.data(), name.size())) {
        std::construct_at(out + i, View(element_at(self.doc, k + 1)));
        at[i] = k + 1;
        if (i < 64) found |= uint64_t{1} << i;
      }
    }
  }
  return found;
}

std::optional<std::string_view> View::string() const {
  if (kind_ == Backing::Tree) {
    if (const std::string* s = as_string(ref_.tree)) return std::string_view(*s);
    return std::nullopt;
  }
  std::string_view s;
  if (kind_ != Backing::Tape || element_.get_string().get(s) != SUCCESS) return std::nullopt;
  return s;
}

std::optional<int64_t> View::i64() const {
  if (kind_ == Backing::Tree) return as_i64(ref_.tree);
  if (kind_ != Backing::Tape) return std::nullopt;
  switch (element_.type()) {
    case element_type::INT64: {
      int64_t v = 0;
      if (element_.get_int64().get(v) != SUCCESS) return std::nullopt;
      return v;
    }
    case element_type::UINT64: {
      uint64_t v = 0;
      if (element_.get_uint64().get(v) != SUCCESS) return std::nullopt;
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> View::u64() const {
  if (kind_ == Backing::Tree) return as_u64(ref_.tree);
  if (kind_ != Backing::Tape) return std::nullopt;
  switch (element_.type()) {
    case element_type::INT64: {
      int64_t v = 0;
      if (element_.get_int64().get(v) != SUCCESS || v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    case element_type::UINT64: {
      uint64_t v = 0;
      if (element_.get_uint64().get(v) != SUCCESS) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> View::f64() const {
  if (kind_ == Backing::Tree) return as_f64(ref_.tree);
  if (kind_ != Backing::Tape) return std::nullopt;
  switch (element_.type()) {
    case element_type::INT64: {
      int64_t v = 0;
      if (element_.get_int64().get(v) != SUCCESS) return std::nullopt;
      return static_cast<double>(v);
    }
    case element_type::UINT64: {
      uint64_t v = 0;
      if (element_.get_uint64().get(v) != SUCCESS) return std::nullopt;
      return static_cast<double>(v);
    }
    case element_type::DOUBLE: {
      double v = 0;
      if (element_.get_double().get(v) != SUCCESS) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> View::boolean() const {
  if (kind_ == Backing::Tree) return as_bool(ref_.tree);
  bool v = false;
  if (kind_ != Backing::Tape || element_.get_bool().get(v) != SUCCESS) return std::nullopt;
  return v;
}

void View::put(TextBuffer& out) const {
  if (kind_ == Backing::Tree) {
    // The tree's own writer; rare (only what the fast reader refused).
    thread_local std::string text;
    text.clear();
    json::write(text, *ref_.tree);
    out.append(text);
    return;
  }
  if (kind_ != Backing::Tape) {
    out.append("null");
    return;
  }
  if (ref_.root != nullptr) {
    // A whole document: written from its tape, without an element per value.
    Tape(*ref_.root->document, ref_.root->plain_strings()).put(out, Tape::kRoot);
    return;
  }
  // Shared by the writes of this thread, so that writing allocates nothing
  // once it has grown; a write never runs inside another one.
  thread_local std::vector<Entry> scratch;
  scratch.clear();
  put_tape(out, element_, scratch);
}

void View::write(std::string& out) const {
  if (kind_ == Backing::Tree) {
    json::write(out, *ref_.tree);
    return;
  }
  thread_local TextBuffer text;
  text.clear();
  put(text);
  out.append(text.view());
}

EventReader::EventReader(int max_depth) : max_depth_(max_depth) {
  // The parser grows to the longest text read; the depth stays. Should this
  // first allocation fail, every text goes to the fallback.
  fast_ = max_depth_ >= 1 && parser_.allocate(4096, static_cast<size_t>(max_depth_)) == SUCCESS;
}

kit::Result<View> EventReader::read(std::string_view text) {
  if (fast_) {
    padded_.assign(text);
    padded_.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::element root;
    if (parser_.parse(padded_.data(), text.size(), false).get(root) == SUCCESS) {
      root_.text = std::string_view(padded_.data(), text.size());
      root_.plain = View::Root::Plain::Unknown;
      return View(root, &root_);
    }
  }
  return read_fallback(text);
}

kit::Result<View> EventReader::read_in_place(std::string& text) {
  if (fast_) {
    // simdjson may read (never write) the padding past the text; what the
    // bytes there hold does not matter.
    if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) {
      text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    }
    simdjson::dom::element root;
    if (parser_.parse(text.data(), text.size(), false).get(root) == SUCCESS) {
      root_.text = text;
      root_.plain = View::Root::Plain::Unknown;
      return View(root, &root_);
    }
  }
  return read_fallback(text);
}

kit::Result<View> EventReader::read_fallback(std::string_view text) {
  ++fallbacks_;
  auto v = parse(text, max_depth_);
  if (!v.ok()) return v.error();
  fallback_ = std::move(*v);
  return View(&fallback_);
}

}  // namespace vigil::json
