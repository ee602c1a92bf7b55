/*
 * Manages the memory behind nodes, keeps their attributes in key order, and builds nodes from
 * JSON. An arena is counted by reference: attribute storage placed in it holds one reference and
 * records the arena's address just before the entries, so that it can be given back later. When an
 * arena is destroyed, the thread may park it for the next Create. Attribute lookup is a binary
 * search and relies on sorted keys, which Set keeps at each insertion and Sort restores after a
 * run of plain appends. JSON is parsed whole, converted recursively, and assigned to the target
 * node once everything has succeeded.
 */
#include "chatlane/binary/node.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <nlohmann/json.hpp>

#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::binary {

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNothing:
      return "<nil>";
    case Kind::kText:
      return "string";
    case Kind::kJID:
      return "types.JID";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kNodes:
      return "[]binary.Node";
  }
  return "<nil>";
}

// Each case dereferences the accessor of its own kind, which is non-null exactly for that kind.
// Child nodes are joined with no separator.
std::string Value::String() const {
  switch (kind()) {
    case Kind::kNothing:
      return "";
    case Kind::kText:
      return Text()->str();
    case Kind::kJID:
      return JID()->String();
    case Kind::kBool:
      return *Bool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(*Int());
    case Kind::kUint:
      return std::to_string(*Uint());
    case Kind::kBytes:
      return kit::HexEncode(ByteContent()->data);
    case Kind::kNodes: {
      std::string out;
      for (const Node& n : *Children()) out += n.String();
      return out;
    }
  }
  return "";
}

namespace {

// The characters of the packed forms: bit 0 for the nibble form ("0"-"9",
// "-", "."), bit 1 for the hex form ("0"-"9", "A"-"F").
struct PackForms {
  // A character's entry is the set of forms that can carry it: '7' has 3, '-' has 1, 'B' has 2,
  // and a lower-case 'b' has 0.
  uint8_t forms[256] = {};
  constexpr PackForms() {
    for (int c = '0'; c <= '9'; c++) forms[c] = 3;
    forms[static_cast<uint8_t>('-')] = 1;
    forms[static_cast<uint8_t>('.')] = 1;
    for (int c = 'A'; c <= 'F'; c++) forms[c] = 2;
  }
};
constexpr PackForms kPackForms;
// The longest text the packed forms carry.
constexpr size_t kMaxPacked = 127;

}  // namespace

// Intersects the forms of all characters: "12-3" leaves 1 (nibble), "1A" leaves 2 (hex), "A-"
// leaves 0 (neither). Digits alone leave 3 and count as nibble, because that bit is tested first.
// Empty text and text of 128 bytes or more fit neither form.
uint16_t Str::NoTokenCode(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxPacked) return kNoToken;
  unsigned forms = 3;
  for (char c : text) forms &= kPackForms.forms[static_cast<uint8_t>(c)];
  if (forms & 1) return kNoTokenNibble;
  if (forms & 2) return kNoTokenHex;
  return kNoToken;
}

namespace {
constexpr size_t kArenaAlign = alignof(std::max_align_t);
// Rounds up to a multiple of the alignment; the mask works because alignments are powers of two.
// With an alignment of 16, 16 stays 16 and 17 becomes 32.
constexpr size_t AlignUp(size_t n) { return (n + kArenaAlign - 1) & ~(kArenaAlign - 1); }
}  // namespace

namespace {

// Each thread keeps the arena of its last decoded stanza once that is gone,
// so that decoding a stream of stanzas allocates nothing for its arenas.
// Only the arena with the larger first block is kept (at most kBlockLimit).
// The two plain thread-locals stay usable while the thread's objects are
// destroyed; the guard frees the spare arena then and closes the spare
// slot, so an arena that goes later is freed at once.
thread_local NodeArena* spare_arena = nullptr;
thread_local bool spare_closed = false;
struct SpareGuard {
  bool armed = false;
  ~SpareGuard() {
    spare_closed = true;
    if (spare_arena != nullptr) std::exchange(spare_arena, nullptr)->Free();
  }
};
thread_local SpareGuard spare_guard;

}  // namespace

// Reuses this thread's spare arena when its first block is large enough; a smaller spare stays in
// its slot and a new arena is allocated.
NodeArena* NodeArena::Create(size_t first_block) {
  first_block = AlignUp(first_block);
  if (NodeArena* a = spare_arena; a != nullptr && static_cast<size_t>(a->first_end_ - a->first_) >= first_block) {
    // Emptying the slot hands the arena to the caller; otherwise a second Create could return it
    // while it is in use.
    spare_arena = nullptr;
    // Relaxed order is enough, as a spare arena is reachable from this thread alone. The list of
    // later blocks needs no reset here: Destroy freed them and cleared it.
    a->refs_.store(1, std::memory_order_relaxed);
    a->sealed_ = false;
    a->pos_ = a->first_;
    a->end_ = a->first_end_;
    a->next_block_ = std::min(2 * static_cast<size_t>(a->first_end_ - a->first_), kBlockLimit);
    return a;
  }
  // One allocation for the arena and its first block.
  char* raw = static_cast<char*>(::operator new(AlignUp(sizeof(NodeArena)) + first_block));
  // The header is rounded up so that the first block starts aligned.
  return new (raw) NodeArena(raw + AlignUp(sizeof(NodeArena)), first_block);
}

// Starts a new block and serves the request from its front; what was left of the previous block is
// not used again. A sealed arena gives null, and the caller must then store elsewhere, as
// ReserveIn does on the heap.
void* NodeArena::AllocateSlow(size_t bytes) {
  if (sealed_) return nullptr;
  // Blocks double up to kBlockLimit, so a stanza with many lists needs few
  // of them; a larger request gets a block of its own size.
  size_t size = std::max(bytes, next_block_);
  constexpr size_t kHeader = AlignUp(sizeof(Block));
  char* raw = static_cast<char*>(::operator new(kHeader + size));
  Block* block = new (raw) Block{blocks_, raw + kHeader, raw + kHeader + size};
  blocks_ = block;
  pos_ = block->begin;
  end_ = block->end;
  next_block_ = std::min(2 * size, kBlockLimit);
  void* p = pos_;
  pos_ += bytes;
  return p;
}

// Searches the blocks added after the first one, which is not in this list. Ranges are half-open,
// so a block's end address does not belong to it.
bool NodeArena::OwnsLater(uintptr_t at) const noexcept {
  for (const Block* b = blocks_; b != nullptr; b = b->next) {
    if (at >= reinterpret_cast<uintptr_t>(b->begin) && at < reinterpret_cast<uintptr_t>(b->end)) return true;
  }
  return false;
}

void NodeArena::Destroy() noexcept {
  for (Block* b = blocks_; b != nullptr;) {
    // The link lies inside the block, so it is read before the block is freed.
    Block* next = b->next;
    ::operator delete(static_cast<void*>(b));
    b = next;
  }
  blocks_ = nullptr;
  NodeArena* kept = spare_arena;
  // On a tie the arena already parked stays and this one is freed. Once the slot is closed,
  // nothing may be parked, since the guard has already run.
  if (spare_closed || (kept != nullptr && kept->first_end_ - kept->first_ >= first_end_ - first_)) {
    Free();
    return;
  }
  spare_guard.armed = true;  // registers the guard with this thread
  spare_arena = this;
  if (kept != nullptr) kept->Free();
}

// Header and first block are one raw allocation, so the destructor is called by hand and the
// memory returned as a whole. The arena must not be touched afterwards.
void NodeArena::Free() noexcept {
  this->~NodeArena();
  ::operator delete(static_cast<void*>(this));
}

AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) Set(e.first, e.second);
}

// The source is sorted without repeats, so its entries are built in place with no lookups. The
// copy's storage is inline or on the heap, even when the source lies in an arena.
AttrMap::AttrMap(const AttrMap& other) {
  reserve(other.size_);
  for (const Entry& e : other) {
    new (data_ + size_) Entry(e);
    size_++;
  }
}

AttrMap::AttrMap(AttrMap&& other) noexcept { Take(other); }

// Storage that is large enough is reused. The self-assignment test matters because Clear would
// destroy the source; size_ grows entry by entry, so it counts just the entries that exist if a
// copy throws.
AttrMap& AttrMap::operator=(const AttrMap& other) {
  if (this == &other) return *this;
  Clear();
  reserve(other.size_);
  for (const Entry& e : other) {
    new (data_ + size_) Entry(e);
    size_++;
  }
  return *this;
}

AttrMap& AttrMap::operator=(AttrMap&& other) noexcept {
  if (this == &other) return *this;
  // Take expects an empty map on its inline storage, which Release provides.
  Release();
  Take(other);
  return *this;
}

void AttrMap::Clear() {
  std::destroy(data_, data_ + size_);
  size_ = 0;
}

void AttrMap::Release() {
  Clear();
  if (OnHeap()) {
    FreeStorage();
    data_ = InlineData();
    // This also clears the kInArena bit, so the map no longer counts as arena-backed.
    capacity_ = kInline;
  }
}

void AttrMap::FreeStorage() noexcept {
  if ((capacity_ & kInArena) != 0) {
    // ReserveIn stored the arena's address kArenaHeader bytes before the entries. The Unref may
    // end the arena, and this storage with it.
    char* block = reinterpret_cast<char*>(data_) - kArenaHeader;
    NodeArena* arena;
    std::memcpy(&arena, block, sizeof(arena));
    arena->Unref();
  } else {
    ::operator delete(data_);
  }
}

// Arena storage is used just for an empty map that is still inline and needs more room than that;
// in other cases, or when the arena gives null, the ordinary reserve decides.
void AttrMap::ReserveIn(NodeArena* arena, size_t n) {
  if (n <= Capacity() || size_ != 0 || OnHeap()) {
    reserve(n);
    return;
  }
  char* block = static_cast<char*>(arena->Allocate(kArenaHeader + n * sizeof(Entry)));
  if (block == nullptr) {
    reserve(n);
    return;
  }
  // Keeps the arena alive for as long as this map's storage lies in it; FreeStorage gives the
  // reference back.
  arena->Ref();
  std::memcpy(block, &arena, sizeof(arena));
  data_ = reinterpret_cast<Entry*>(block + kArenaHeader);
  // The flag takes the top bit, so n must stay below 2^31. Capacity() masks it out again.
  capacity_ = static_cast<uint32_t>(n) | kInArena;
}

void AttrMap::Take(AttrMap& other) {
  // Expects this map empty, on its inline storage.
  if (other.OnHeap()) {
    // The storage changes hands without touching an entry. Any arena reference goes along with it,
    // as the flag is part of capacity_.
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = other.InlineData();
    other.size_ = 0;
    other.capacity_ = kInline;
    return;
  }
  // Inline entries lie inside `other` and have to be moved one by one. There are at most kInline
  // of them, so they fit without reserving.
  for (Entry& e : std::span(other.data_, other.size_)) {
    new (data_ + size_) Entry(std::move(e));
    size_++;
  }
  other.Clear();
}

// Moves the entries to heap storage of at least n and at least twice the old capacity: growing
// from 2 for a third entry gives 4. Pointers and references to entries are invalid afterwards.
void AttrMap::Grow(size_t n) {
  // The decoder reserves at most what its input can hold, and a node has at
  // most 32767 attributes on the wire; hand-built maps stay far below 2^32.
  size_t capacity = std::max(n, 2 * static_cast<size_t>(Capacity()));
  Entry* fresh = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
  for (size_t i = 0; i < size_; i++) new (fresh + i) Entry(std::move(data_[i]));
  std::destroy(data_, data_ + size_);
  // Must follow the moves and the destruction above, because for arena storage it may release the
  // memory the old entries lie in.
  if (OnHeap()) FreeStorage();
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(capacity);
}

// Binary search, valid only while the entries are sorted; after Append, Normalize has to run
// first.
size_t AttrMap::LowerBound(std::string_view key) const {
  const Entry* it =
      std::lower_bound(begin(), end(), key, [](const Entry& e, std::string_view k) { return e.first.view() < k; });
  return static_cast<size_t>(it - begin());
}

const Value* AttrMap::Find(std::string_view key) const {
  size_t at = LowerBound(key);
  if (at == size_ || data_[at].first.view() != key) return nullptr;
  return &data_[at].second;
}

// A key above the last one is simply appended. Otherwise an equal key has its value replaced, and
// a new key is inserted at its sorted place.
void AttrMap::Set(Str key, Value value) {
  if (size_ == 0 || data_[size_ - 1].first.view() < key.view()) {
    Append(std::move(key)) = std::move(value);
    return;
  }
  size_t at = LowerBound(key);
  if (at != size_ && data_[at].first.view() == key.view()) {
    data_[at].second = std::move(value);
    return;
  }
  Append(std::move(key)) = std::move(value);
  // Turns the appended last entry into position `at` and shifts the rest up by one: setting b in
  // a, c, d gives a, c, d, b and then a, b, c, d.
  std::rotate(data_ + at, data_ + size_ - 1, data_ + size_);
}

// A missing key is inserted with a value holding nothing. The returned reference lasts until the
// next change that moves entries.
Value& AttrMap::operator[](std::string_view key) {
  // Decoded stanzas mostly arrive in key order already; appending is the
  // common case.
  if (size_ == 0 || data_[size_ - 1].first.view() < key) return Append(Str(key));
  size_t at = LowerBound(key);
  if (at != size_ && data_[at].first.view() == key) return data_[at].second;
  // The key is copied before Append: it may view an entry that Grow moves.
  Append(Str(key));
  std::rotate(data_ + at, data_ + size_ - 1, data_ + size_);
  return data_[at].second;
}

namespace {

// Byte order of keys, deciding on the first byte where it can: keys of one
// node mostly differ there, and a call to memcmp costs more than the test.
bool KeyLess(std::string_view a, std::string_view b) {
  // The casts matter where char is signed: bytes from 0x80 up would otherwise sort before ASCII,
  // against the order of string_view that LowerBound uses.
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]);
  return a < b;
}

}  // namespace

void AttrMap::Sort() {
  auto less = [](const Entry& a, const Entry& b) { return KeyLess(a.first.view(), b.first.view()); };
  // True for equal neighbours too, so the early return below needs strictly increasing keys, hence
  // no repeats.
  auto not_increasing = [](const Entry& a, const Entry& b) { return !KeyLess(a.first.view(), b.first.view()); };
  Entry* first = data_;
  Entry* last = data_ + size_;
  if (std::adjacent_find(first, last, not_increasing) == last) return;
  // Stability keeps equal keys in the order they were read, which the pass below depends on.
  std::stable_sort(first, last, less);
  // Of equal keys, the last one read wins.
  size_t kept = 0;
  // Skips each entry whose successor has the same key, and closes the gaps. Reading a=1, b=2, a=3
  // sorts to a=1, a=3, b=2; a=3 moves to slot 0, b=2 to slot 1, and slot 2 is destroyed.
  for (size_t i = 0; i < size_; i++) {
    if (i + 1 < size_ && data_[i + 1].first.view() == data_[i].first.view()) continue;
    if (kept != i) data_[kept] = std::move(data_[i]);
    kept++;
  }
  std::destroy(data_ + kept, data_ + size_);
  size_ = static_cast<uint32_t>(kept);
}

const Nodes& Node::GetChildren() const {
  // Shared by all nodes without children, so a reference can be returned in that case too.
  static const Nodes kNone;
  const Nodes* children = Content.Children();
  return children != nullptr ? *children : kNone;
}

Nodes Node::GetChildrenByTag(std::string_view tag) const {
  Nodes out;
  for (const Node& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

// Follows the first match at each step and does not backtrack: for the path a, b, a second child a
// that holds b is not tried when the first a lacks it. An empty path matches this node.
std::pair<const Node*, bool> Node::GetOptionalChildByTagPath(std::span<const std::string_view> tags) const {
  const Node* current = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : current->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {current, false};
    current = next;
  }
  return {current, true};
}

// The JSON reader.

namespace {

using Json = nlohmann::ordered_json;

// The root is depth 0, so 65 nested nodes are accepted and the 66th is refused.
constexpr int kMaxJSONDepth = 64;

// `want` must be lower case, since only `name` is folded. The cast is needed because tolower is
// undefined for negative char values.
bool NameIs(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
  }
  return true;
}

std::string_view JSONTypeName(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  return "object";
}

// A string that parses as a JID on another server stays text.
bool IsJIDServerForJSON(std::string_view server) {
  return server == types::DefaultUserServer || server == types::GroupServer || server == types::NewsletterServer ||
         server == types::BroadcastServer;
}

kit::Result<Value> AttrFromJSON(const std::string& key, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // The parser reports non-negative integers as unsigned. They are stored as int64 like the
    // negative ones, so 5 and -5 get the same kind, and 2^63 or more is refused.
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return kit::Errorf("attribute %q: number %d is out of range", key, u);
      }
      return Value(static_cast<int64_t>(u));
    }
    // Fractions are cut toward zero: 1.9 becomes 1 and -1.9 becomes -1. Integers too large for 64
    // bits also arrive here as floats and fail the range test.
    case Json::value_t::number_float: {
      double d = std::trunc(j.get<double>());
      // Exclusive upper bound: 2^63 itself does not fit.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return kit::Errorf("attribute %q: number %v is out of range", key, j.get<double>());
      }
      return Value(static_cast<int64_t>(d));
    }
    case Json::value_t::string: {
      const std::string& text = j.get_ref<const std::string&>();
      auto jid = types::ParseJID(text);
      if (jid.ok() && IsJIDServerForJSON(jid->Server)) return Value(std::move(jid).value());
      return Value(text);
    }
    default:
      // The encoder cannot write arrays or objects.
      return kit::Errorf("attribute %q: a JSON %s cannot be a node attribute", key, JSONTypeName(j));
  }
}

// Converts one object and, through its content, its children. Unknown members are ignored; a null
// tag or attrs counts as absent, whereas a null content is an error.
kit::Result<Node> NodeFromJSON(const Json& j, int depth) {
  if (depth > kMaxJSONDepth) return kit::Errorf("node JSON nested deeper than %d levels", kMaxJSONDepth);
  if (!j.is_object()) return kit::Errorf("node JSON must be an object, not %s", JSONTypeName(j));
  const Json* tag = nullptr;
  const Json* attrs = nullptr;
  const Json* content = nullptr;
  // Later members win over earlier ones whose names differ only in case.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (NameIs(it.key(), "tag")) tag = &it.value();
    if (NameIs(it.key(), "attrs")) attrs = &it.value();
    if (NameIs(it.key(), "content")) content = &it.value();
  }
  Node n;
  if (tag != nullptr && !tag->is_null()) {
    if (!tag->is_string()) return kit::Errorf("node JSON member \"Tag\" must be a string, not %s", JSONTypeName(*tag));
    n.Tag = tag->get<std::string>();
  }
  if (attrs != nullptr && !attrs->is_null()) {
    if (!attrs->is_object()) {
      return kit::Errorf("node JSON member \"Attrs\" must be an object, not %s", JSONTypeName(*attrs));
    }
    for (auto it = attrs->begin(); it != attrs->end(); ++it) {
      Value v = TRY(AttrFromJSON(it.key(), it.value()));
      n.Attrs.Set(it.key(), std::move(v));
    }
  }
  if (content != nullptr) {
    if (content->is_array()) {
      Nodes children;
      children.reserve(content->size());
      // The first child that fails ends the whole conversion with its error.
      for (const Json& c : *content) children.push_back(TRY(NodeFromJSON(c, depth + 1)));
      n.Content = Value(std::move(children));
    } else if (content->is_string()) {
      // A JSON string is base64 and becomes byte content, not text.
      std::string bytes = TRY(kit::Base64Decode(content->get_ref<const std::string&>(), kit::Base64::kStd));
      n.Content = Value(Bytes{Str(bytes)});
    } else {
      return kit::NewError("node content must be an array of nodes or a base64 string");
    }
  }
  return n;
}

}  // namespace

kit::Error Node::UnmarshalJSON(std::string_view json) {
  Json doc;
  // The parser reports bad input by throwing; it is turned into an error value here.
  try {
    doc = Json::parse(json.begin(), json.end());
  } catch (const Json::exception& e) {
    return kit::Errorf("invalid node JSON: %s", e.what());
  }
  auto n = NodeFromJSON(doc, 0);
  if (!n.ok()) return n.error();
  *this = std::move(n).value();
  return {};
}

}  // namespace chatlane::binary
