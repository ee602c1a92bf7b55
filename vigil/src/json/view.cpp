#include "vigil/src/json/view.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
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

void put_tape_value(TextBuffer& out, const Tape& t, Tape::Index i, std::vector<TapeEntry>& scratch);

void put_tape_members(TextBuffer& out, const Tape& t, const TapeEntry* entries, size_t count,
                      std::vector<TapeEntry>& scratch) {
  out.push_back('{');
  bool comma = false;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && entries[i + 1].key == entries[i].key) continue;  // a later one follows
    if (comma) out.push_back(',');
    comma = true;
    put_key(out, entries[i].key);
    put_tape_value(out, t, entries[i].value, scratch);
  }
  out.push_back('}');
}

// An object: its members in byte order of their keys, each key once with
// its later value. Up to eight members are sorted on the stack by
// insertion (which keeps equal keys in their order); more in `scratch`,
// shared with the nested objects as put_tape_object shares it.
[[gnu::noinline]] void put_tape_container(TextBuffer& out, const Tape& t, Tape::Index at,
                                          std::vector<TapeEntry>& scratch) {
  const Tape::Index end = t.after(at) - 1;  // the closing word
  if (t.type(at) == '[') {
    out.push_back('[');
    for (Tape::Index i = at + 1; i < end; i = t.after(i)) {
      if (i != at + 1) out.push_back(',');
      put_tape_value(out, t, i, scratch);
    }
    out.push_back(']');
    return;
  }
  TapeEntry small[kSmallObject];
  size_t count = 0;
  Tape::Index k = at + 1;
  for (; k < end && count < kSmallObject; k = t.after(k + 1)) {
    const TapeEntry e{t.string(k), k + 1, static_cast<Tape::Index>(count)};
    size_t i = count++;
    for (; i > 0 && key_less(e.key, small[i - 1].key); --i) small[i] = small[i - 1];
    small[i] = e;
  }
  if (k >= end) {
    put_tape_members(out, t, small, count, scratch);
    return;
  }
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
    put_tape_value(out, t, scratch[i].value, scratch);
    scratch.resize(last);
  }
  out.push_back('}');
  scratch.resize(base);
}

inline void put_tape_value(TextBuffer& out, const Tape& t, Tape::Index i, std::vector<TapeEntry>& scratch) {
  switch (t.type(i)) {
    case '"': {
      const std::string_view s = t.string(i);
      out.commit(put_string(out.reserve(string_room(s)), s));
      return;
    }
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
    case '{':
    case '[':
      put_tape_container(out, t, i, scratch);
      return;
    default:
      out.append("null");
      return;
  }
}

}  // namespace

uint64_t Tape::find(Index object, const KeySet& set, Index* out) const {
  if (type(object) != '{') return 0;
  uint64_t found = 0;
  const Index end = after(object) - 1;
  for (Index k = object + 1; k < end; k = after(k + 1)) {
    const std::string_view name = string(k);
    for (uint8_t i = set.head_[KeySet::slot(name.data(), name.size())]; i != KeySet::kNone; i = set.next_[i]) {
      // A later member of the same key replaces an earlier one.
      const std::string_view key = set.keys_[i];
      if (key.size() == name.size() && same_bytes(key.data(), name.data(), name.size())) {
        out[i] = k + 1;
        if (i < 64) found |= uint64_t{1} << i;
      }
    }
  }
  return found;
}

void Tape::put_other(TextBuffer& out, Index i) const {
  // Shared by the writes of this thread, as in View::put.
  thread_local std::vector<TapeEntry> scratch;
  scratch.clear();
  put_tape_value(out, *this, i, scratch);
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

KeySet::KeySet(const std::string_view* keys, size_t n) : keys_(keys), n_(n) {
  assert(n < kNone);
  std::memset(head_, kNone, sizeof head_);
  std::memset(next_, kNone, sizeof next_);
  for (size_t i = n_; i-- > 0;) {
    const size_t at = slot(keys[i].data(), keys[i].size());
    next_[i] = head_[at];
    head_[at] = static_cast<uint8_t>(i);
  }
}

uint64_t View::find(const KeySet& set, View* out) const {
  uint64_t found = 0;
  auto mark = [&found](size_t i) {
    if (i < 64) found |= uint64_t{1} << i;
  };
  if (kind_ != Backing::Tape) {
    for (size_t i = 0; i < set.n_; ++i) {
      out[i] = member(set.keys_[i]);
      if (out[i]) mark(i);
    }
    return found;
  }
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
  if (ref_.document != nullptr) {
    // A whole document: written from its tape, without an element per value.
    Tape(*ref_.document).put(out, Tape::kRoot);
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
    if (parser_.parse(padded_.data(), text.size(), false).get(root) == SUCCESS) return View(root, &parser_.doc);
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
    if (parser_.parse(text.data(), text.size(), false).get(root) == SUCCESS) return View(root, &parser_.doc);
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
