// Node: the in-memory form of one stanza of the service's XML-like protocol.
//
// A Node has a tag, attributes and content. Attribute values and content are
// `Value`s of a closed set of kinds: nothing, text, JID, boolean, signed or
// unsigned integer, bytes, or a list of child nodes. The binary codec
// (encoder.h, decoder.h) turns nodes into frame payloads and back; `String`
// prints the deterministic, credential-redacted text form used in logs.
//
// Library: chatlane_binary (nodes, attribute reader, text form, JSON reader,
// codec); it links chatlane_jid and chatlane_token.
//
// Storage: a Node owns (or shares, for decoded nodes, through counted
// references) everything it holds; the machinery (Str, BoxedJID, NodeArena)
// is in node_storage.h, and node_format.md tells how a decoded node is laid
// out. Copying a node or any part of it yields an independent value on the
// heap.
//
// Thread safety: a Node is a plain value. It is not changed after it has been
// decoded or handed to the encoder, so several threads may read one at once.
// Every reading accessor, Value::Children() included, reads whether the node
// is const or not; the one accessor that changes a decoded child list while
// seeming to read it is named for it (Value::MutableChildren()).
// The redaction tables, HexPrintLimit and IndentNodeText are fixed before any
// thread starts and only read afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "chatlane/binary/node_storage.h"
#include "chatlane/types/jid.h"
#include "kit/error.h"

namespace chatlane::binary {

struct Node;
class AttrUtility;

// A node's children. A decoded list lives in its stanza's NodeArena; any
// other list (built by hand, or a copy) on the heap. Either way it is an
// ordinary vector to its users.
using Nodes = std::vector<Node, NodeAllocator<Node>>;

// Byte content, as opposed to text.
struct Bytes {
  Str data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One attribute value or one node content.
class Value {
 public:
  enum class Kind : uint8_t { kNothing, kText, kJID, kBool, kInt, kUint, kBytes, kNodes };

  // Implicit by design, so that nodes read like their text form. The
  // constructors are defined below Node, which they need complete.
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}  // NOLINT
  Value(const char* text);           // NOLINT
  Value(const std::string& text);    // NOLINT
  Value(std::string_view text);      // NOLINT
  Value(Str text) noexcept;          // NOLINT
  // Text in static storage, as Str::Static takes it.
  Value(Str::StaticTag tag, std::string_view text) noexcept : kind_(Kind::kText) { new (&u_.text) Str(tag, text); }
  // The same for a dictionary word with its token code.
  Value(Str::StaticTag tag, std::string_view text, uint16_t code) noexcept : kind_(Kind::kText) {
    new (&u_.text) Str(tag, text, code);
  }
  Value(types::JID jid);   // NOLINT
  Value(bool b) noexcept;  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
  noexcept;                     // NOLINT
  Value(Bytes b) noexcept;      // NOLINT
  Value(Nodes nodes) noexcept;  // NOLINT
  Value(const Value& other);
  // A moved-from value holds nothing.
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool IsNothing() const { return kind_ == Kind::kNothing; }

  // The held value, or null when the value is of another kind.
  const Str* Text() const { return kind_ == Kind::kText ? &u_.text : nullptr; }
  Str* Text() { return kind_ == Kind::kText ? &u_.text : nullptr; }
  const types::JID* JID() const { return kind_ == Kind::kJID ? u_.jid.get() : nullptr; }
  const bool* Bool() const { return kind_ == Kind::kBool ? &u_.b : nullptr; }
  const int64_t* Int() const { return kind_ == Kind::kInt ? &u_.i : nullptr; }
  const uint64_t* Uint() const { return kind_ == Kind::kUint ? &u_.u : nullptr; }
  const Bytes* ByteContent() const { return kind_ == Kind::kBytes ? &u_.bytes : nullptr; }
  // Reading a child list never changes it, through a const or a non-const
  // value alike.
  const Nodes* Children() const { return kind_ == Kind::kNodes ? &u_.nodes : nullptr; }
  // The child list to change (or move from), or null. This is a change of
  // the value even when nothing is then written: on a decoded list it first
  // gives the elements their own arena references back (see MarkArenaTree),
  // which costs a pass over the list and must not race with readers. Call
  // it only on a node this thread owns; to read, use Children().
  Nodes* MutableChildren() {
    if (kind_ != Kind::kNodes) return nullptr;
    if (arena_tree_) OwnTree();
    return &u_.nodes;
  }

  // For the decoder, on a list it has just filled: every part of its
  // elements, to any depth, lives inside them, in static storage or in the
  // list's NodeArena, and the `refs` references to that arena those parts
  // held have already been given back. The list's own reference now covers
  // them all: destroying the list visits none of its elements.
  // MutableChildren() retakes the `refs` references first, after which the
  // elements are ordinary parts again. Copies are never arena trees; a moved
  // list stays one.
  void MarkArenaTree(uint32_t refs) noexcept {
    arena_tree_ = true;
    tree_refs_ = refs;
  }

  // Replaces the value with a T (Str, BoxedJID, bool, int64_t, uint64_t,
  // Bytes or Nodes) built from `args`, and returns it.
  template <class T, class... A>
  T& Emplace(A&&... args);
  // Replaces the value with an empty JID, placed in `arena` (see BoxedJID),
  // and returns it to be filled.
  types::JID& EmplaceJID(NodeArena* arena);
  // The same with the user and server set (and every number 0).
  types::JID& EmplaceJID(NodeArena* arena, std::string_view user, std::string_view server);

  // The name of the kind, as error texts print it: "string", "types.JID",
  // "bool", "int64", "uint64", "[]uint8", "[]binary.Node" or "<nil>".
  std::string_view TypeName() const;
  // A plain text form: text as is, JIDs in their text form, numbers in
  // decimal, booleans as true/false, bytes in hex, nodes in their text form.
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Destroys the held value; leaves nothing.
  void Reset() noexcept;
  // Copies `other` into this value, or moves from it when it is an rvalue.
  // Expects this value to hold nothing.
  template <class V>
  void ConstructFrom(V&& other);
  // Takes the value of `other`, which is left holding nothing. Expects this
  // value to hold nothing.
  void TakeFrom(Value& other) noexcept;
  // Gives the elements of an arena tree their references back.
  void OwnTree() noexcept;
  // Destroys an arena tree: drops the list's reference, nothing else.
  void DropTree() noexcept;

  union Payload {
    Payload() noexcept {}
    ~Payload() {}
    Str text;
    BoxedJID jid;
    bool b;
    int64_t i;
    uint64_t u;
    Bytes bytes;
    Nodes nodes;
  } u_;
  Kind kind_ = Kind::kNothing;
  // A decoded list whose elements hold no references (MarkArenaTree), and
  // the references they held.
  bool arena_tree_ = false;
  uint32_t tree_refs_;
};

// The attributes of a node, kept sorted by key with one value per key. Up to
// kInline entries live inside the map itself, so the many small nodes of a
// stanza (items, devices, participants) need no allocation for them.
class AttrMap {
 public:
  using Entry = std::pair<Str, Value>;
  using const_iterator = const Entry*;
  // Entries kept inside the map itself.
  static constexpr uint32_t kInline = 2;

  AttrMap() noexcept {}
  // Later entries replace earlier ones with the same key.
  AttrMap(std::initializer_list<Entry> entries);
  AttrMap(const AttrMap& other);
  AttrMap(AttrMap&& other) noexcept;
  AttrMap& operator=(const AttrMap& other);
  AttrMap& operator=(AttrMap&& other) noexcept;
  ~AttrMap() {
    if (OnHeap()) {
      Release();
      return;
    }
    for (uint32_t i = 0; i < size_; i++) data_[i].~Entry();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  // The value under `key`, or null.
  const Value* Find(std::string_view key) const;
  void reserve(size_t n);
  // Makes room for `n` entries in `arena` (see NodeArena); for the decoder,
  // on an empty map. A map that outgrows it moves to the heap.
  void ReserveIn(NodeArena* arena, size_t n);
  // For readers that take many entries at once: Append adds an entry
  // without keeping the order, and Normalize then sorts the entries once,
  // keeping the last value of a repeated key. Between the two, Find and
  // operator[] must not be used.
  // Append with a key in static storage, as Str::Static takes it.
  Value& AppendStatic(std::string_view key) {
    if (size_ == Capacity()) Grow(size_ + 1);
    Entry* e = new (data_ + size_)
        Entry(std::piecewise_construct, std::forward_as_tuple(Str::StaticTag{}, key), std::tuple<>());
    size_++;
    return e->second;
  }
  // Append with both the key and a text value in static storage, into
  // room the map already has (inline, or made by reserve or ReserveIn).
  void AppendStaticInPlace(std::string_view key, std::string_view value) {
    new (data_ + size_) Entry(std::piecewise_construct, std::forward_as_tuple(Str::StaticTag{}, key),
                              std::forward_as_tuple(Str::StaticTag{}, value));
    size_++;
  }
  // The same for dictionary words with their token codes.
  Value& AppendStatic(std::string_view key, uint16_t key_code) {
    if (size_ == Capacity()) Grow(size_ + 1);
    Entry* e = new (data_ + size_)
        Entry(std::piecewise_construct, std::forward_as_tuple(Str::StaticTag{}, key, key_code), std::tuple<>());
    size_++;
    return e->second;
  }
  void AppendStaticInPlace(std::string_view key, uint16_t key_code, std::string_view value, uint16_t value_code) {
    new (data_ + size_) Entry(std::piecewise_construct, std::forward_as_tuple(Str::StaticTag{}, key, key_code),
                              std::forward_as_tuple(Str::StaticTag{}, value, value_code));
    size_++;
  }
  Value& Append(Str key) {
    if (size_ == Capacity()) Grow(size_ + 1);
    new (data_ + size_) Entry(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::tuple<>());
    return data_[size_++].second;
  }
  void Normalize() {
    if (size_ == 2) {
      // The common small case: one comparison.
      std::string_view a = data_[0].first.view();
      std::string_view b = data_[1].first.view();
      if (!a.empty() && !b.empty() && static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0])) return;
    }
    if (size_ > 1) Sort();
  }
  // Sets `key` to `value`, replacing any value it had.
  void Set(Str key, Value value);
  Value& operator[](std::string_view key);

  // Defined below Node, which comparing values needs complete.
  friend bool operator==(const AttrMap& a, const AttrMap& b);

 private:
  // capacity_ carries kInArena when the entries live in a NodeArena, whose
  // address then precedes them.
  static constexpr uint32_t kInArena = 1u << 31;
  static constexpr size_t kArenaHeader = alignof(std::max_align_t);
  uint32_t Capacity() const { return capacity_ & ~kInArena; }
  // Gives back the storage of the entries, which are already destroyed.
  void FreeStorage() noexcept;
  Entry* InlineData() { return reinterpret_cast<Entry*>(inline_); }
  bool OnHeap() const { return data_ != reinterpret_cast<const Entry*>(inline_); }
  // Destroys every entry; keeps the storage.
  void Clear();
  // Destroys every entry and returns to the inline storage.
  void Release();
  // Takes the entries of `other`, which is left empty.
  void Take(AttrMap& other);
  void Grow(size_t n);
  void Sort();
  // Index of the first entry whose key is not less than `key`.
  size_t LowerBound(std::string_view key) const;

  Entry* data_ = InlineData();
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  alignas(Entry) unsigned char inline_[kInline * sizeof(Entry)];
};

struct Node {
  Str Tag;
  AttrMap Attrs;
  Value Content;

  static constexpr std::string_view kTypeName = "binary.Node";

  friend bool operator==(const Node&, const Node&) = default;

  // A reader of this node's attributes. The node must outlive it.
  AttrUtility AttrGetter() const;

  // The content when it is a node list, else an empty list.
  const Nodes& GetChildren() const;
  // Copies of the children whose tag is `tag`, in order.
  Nodes GetChildrenByTag(std::string_view tag) const;
  // Walks down one child per tag, each time taking the first child with that
  // tag. Returns the node reached and whether every step matched; a missing
  // child yields the deepest node reached (this node when the first tag is
  // already missing). The result points into this node.
  std::pair<const Node*, bool> GetOptionalChildByTagPath(std::span<const std::string_view> tags) const;
  const Node& GetChildByTagPath(std::span<const std::string_view> tags) const {
    return *GetOptionalChildByTagPath(tags).first;
  }
  template <class... T>
  std::pair<const Node*, bool> GetOptionalChildByTag(const T&... tags) const {
    if constexpr (sizeof...(T) == 0) {
      return {this, true};
    } else {
      const std::string_view path[] = {std::string_view(tags)...};
      return GetOptionalChildByTagPath(path);
    }
  }
  template <class... T>
  const Node& GetChildByTag(const T&... tags) const {
    return *GetOptionalChildByTag(tags...).first;
  }

  // The text form: "<tag a="1" b="2">content</tag>", attributes sorted,
  // credentials redacted, long binary content shown by its length.
  std::string String() const;

  // Fills the node from its JSON form {"Tag": ..., "Attrs": {...}, "Content":
  // [nodes] or "base64"}. Member names match regardless of case. Attribute
  // values that a stanza cannot carry (arrays, objects, numbers outside the
  // 64-bit range) are refused. On failure the node is left unchanged.
  kit::Error UnmarshalJSON(std::string_view json);
};

inline Value::Value(const char* text) : Value(Str(text)) {}
inline Value::Value(const std::string& text) : Value(Str(text)) {}
inline Value::Value(std::string_view text) : Value(Str(text)) {}
inline Value::Value(Str text) noexcept : kind_(Kind::kText) { new (&u_.text) Str(std::move(text)); }
inline Value::Value(types::JID jid) : kind_(Kind::kJID) { new (&u_.jid) BoxedJID(std::move(jid)); }
inline Value::Value(bool b) noexcept : kind_(Kind::kBool) { u_.b = b; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) inline Value::Value(T n) noexcept {
  if constexpr (std::is_signed_v<T>) {
    u_.i = static_cast<int64_t>(n);
    kind_ = Kind::kInt;
  } else {
    u_.u = static_cast<uint64_t>(n);
    kind_ = Kind::kUint;
  }
}
inline Value::Value(Bytes b) noexcept : kind_(Kind::kBytes) { new (&u_.bytes) Bytes(std::move(b)); }
inline Value::Value(Nodes nodes) noexcept : kind_(Kind::kNodes) { new (&u_.nodes) Nodes(std::move(nodes)); }

template <class V>
inline void Value::ConstructFrom(V&& other) {
  kind_ = other.kind_;
  switch (other.kind_) {
    case Kind::kNothing:
      break;
    case Kind::kText:
      new (&u_.text) Str(std::forward<V>(other).u_.text);
      break;
    case Kind::kJID:
      new (&u_.jid) BoxedJID(std::forward<V>(other).u_.jid);
      break;
    case Kind::kBool:
      u_.b = other.u_.b;
      break;
    case Kind::kInt:
      u_.i = other.u_.i;
      break;
    case Kind::kUint:
      u_.u = other.u_.u;
      break;
    case Kind::kBytes:
      new (&u_.bytes) Bytes(std::forward<V>(other).u_.bytes);
      break;
    case Kind::kNodes:
      new (&u_.nodes) Nodes(std::forward<V>(other).u_.nodes);
      if constexpr (!std::is_lvalue_reference_v<V>) {
        // An arena tree moves with its list.
        if (other.arena_tree_) {
          arena_tree_ = true;
          tree_refs_ = other.tree_refs_;
          other.arena_tree_ = false;
        }
      }
      break;
  }
}

inline Value::Value(const Value& other) { ConstructFrom(other); }

inline Value::Value(Value&& other) noexcept { TakeFrom(other); }

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    Reset();
    TakeFrom(copy);
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Reset();
    TakeFrom(other);
  }
  return *this;
}

inline Value::~Value() {
  if (kind_ == Kind::kNothing) return;
  if (kind_ == Kind::kText) {
    u_.text.~Str();
    return;
  }
  Reset();
}

inline void Value::Reset() noexcept {
  switch (kind_) {
    case Kind::kText:
      u_.text.~Str();
      break;
    case Kind::kJID:
      u_.jid.~BoxedJID();
      break;
    case Kind::kBytes:
      u_.bytes.~Bytes();
      break;
    case Kind::kNodes:
      if (arena_tree_) {
        DropTree();
        arena_tree_ = false;
      } else {
        u_.nodes.~Nodes();
      }
      break;
    default:
      break;
  }
  kind_ = Kind::kNothing;
}

inline void Value::OwnTree() noexcept {
  u_.nodes.get_allocator().arena()->Ref(tree_refs_);
  arena_tree_ = false;
}

inline void Value::DropTree() noexcept {
  // The elements own nothing outside the arena and hold no references, and
  // the list's storage lies in the arena too: the list's own reference is
  // all there is to give back, and the vector is not destroyed.
  NodeArena* arena = u_.nodes.get_allocator().arena();
  arena->Unref();
}

inline void Value::TakeFrom(Value& other) noexcept {
  ConstructFrom(std::move(other));
  other.Reset();
}

template <class T, class... A>
T& Value::Emplace(A&&... args) {
  if (kind_ != Kind::kNothing) Reset();
  if constexpr (std::is_same_v<T, Str>) {
    T* p = new (&u_.text) Str(std::forward<A>(args)...);
    kind_ = Kind::kText;
    return *p;
  } else if constexpr (std::is_same_v<T, BoxedJID>) {
    T* p = new (&u_.jid) BoxedJID(std::forward<A>(args)...);
    kind_ = Kind::kJID;
    return *p;
  } else if constexpr (std::is_same_v<T, bool>) {
    u_.b = bool(std::forward<A>(args)...);
    kind_ = Kind::kBool;
    return u_.b;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    u_.i = int64_t(std::forward<A>(args)...);
    kind_ = Kind::kInt;
    return u_.i;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    u_.u = uint64_t(std::forward<A>(args)...);
    kind_ = Kind::kUint;
    return u_.u;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    T* p = new (&u_.bytes) Bytes{std::forward<A>(args)...};
    kind_ = Kind::kBytes;
    return *p;
  } else {
    static_assert(std::is_same_v<T, Nodes>, "not a kind of Value");
    T* p = new (&u_.nodes) Nodes(std::forward<A>(args)...);
    kind_ = Kind::kNodes;
    return *p;
  }
}

inline types::JID& Value::EmplaceJID(NodeArena* arena) { return *Emplace<BoxedJID>(arena).get(); }
inline types::JID& Value::EmplaceJID(NodeArena* arena, std::string_view user, std::string_view server) {
  return *Emplace<BoxedJID>(arena, user, server).get();
}

inline bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNothing:
      return true;
    case Value::Kind::kText:
      return a.u_.text == b.u_.text;
    case Value::Kind::kJID:
      return a.u_.jid == b.u_.jid;
    case Value::Kind::kBool:
      return a.u_.b == b.u_.b;
    case Value::Kind::kInt:
      return a.u_.i == b.u_.i;
    case Value::Kind::kUint:
      return a.u_.u == b.u_.u;
    case Value::Kind::kBytes:
      return a.u_.bytes == b.u_.bytes;
    case Value::Kind::kNodes:
      return a.u_.nodes == b.u_.nodes;
  }
  return false;
}
inline bool operator==(const AttrMap& a, const AttrMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
inline void AttrMap::reserve(size_t n) {
  if (n > Capacity()) Grow(n);
}

// Tables and settings of the text form.
extern const std::map<std::string, std::set<std::string>, std::less<>> RedactedAttributes;
extern const std::map<std::string, std::set<std::string>, std::less<>> RedactedChildren;
inline constexpr size_t HexPrintLimit = 128;
// Off: nodes print on one line. Set only before any thread starts.
inline bool IndentNodeText = false;

}  // namespace chatlane::binary
