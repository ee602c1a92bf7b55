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
// Thread safety: a Node is a plain value. It is not changed after it has been
// decoded or handed to the encoder, so several threads may read one at once.
// The redaction tables, HexPrintLimit and IndentNodeText are fixed before any
// thread starts and only read afterwards.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chatlane/types/jid.h"
#include "kit/error.h"

namespace chatlane::binary {

struct Node;
class AttrUtility;
using Nodes = std::vector<Node>;

// Byte content, as opposed to text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One attribute value or one node content.
class Value {
 public:
  enum class Kind : uint8_t { kNothing, kText, kJID, kBool, kInt, kUint, kBytes, kNodes };

  // Implicit by design, so that nodes read like their text form. The
  // constructors are defined below Node, which they need complete.
  Value() = default;
  Value(std::nullptr_t);           // NOLINT
  Value(const char* text);         // NOLINT
  Value(std::string text);         // NOLINT
  Value(std::string_view text);    // NOLINT
  Value(types::JID jid);           // NOLINT
  Value(bool b);                   // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n);                      // NOLINT
  Value(Bytes b);                  // NOLINT
  Value(Nodes nodes);              // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNothing() const { return kind() == Kind::kNothing; }

  // The held value, or null when the value is of another kind.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  std::string* Text() { return std::get_if<std::string>(&v_); }
  const types::JID* JID() const { return std::get_if<types::JID>(&v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* Uint() const { return std::get_if<uint64_t>(&v_); }
  const Bytes* ByteContent() const { return std::get_if<Bytes>(&v_); }
  const Nodes* Children() const { return std::get_if<Nodes>(&v_); }

  // Replaces the value with a T built from `args`, and returns it.
  template <class T, class... A>
  T& Emplace(A&&... args) {
    return v_.template emplace<T>(std::forward<A>(args)...);
  }

  // The name of the kind, as error texts print it: "string", "types.JID",
  // "bool", "int64", "uint64", "[]uint8", "[]binary.Node" or "<nil>".
  std::string_view TypeName() const;
  // A plain text form: text as is, JIDs in their text form, numbers in
  // decimal, booleans as true/false, bytes in hex, nodes in their text form.
  std::string String() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::string, types::JID, bool, int64_t, uint64_t, Bytes, Nodes> v_;
};

// The attributes of a node, kept sorted by key with one value per key. Up to
// kInline entries live inside the map itself, so the many small nodes of a
// stanza (items, devices, participants) need no allocation for them.
class AttrMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = const Entry*;

  AttrMap() = default;
  // Later entries replace earlier ones with the same key.
  AttrMap(std::initializer_list<Entry> entries);
  AttrMap(const AttrMap& other);
  AttrMap(AttrMap&& other) noexcept;
  AttrMap& operator=(const AttrMap& other);
  AttrMap& operator=(AttrMap&& other) noexcept;
  ~AttrMap();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  // The value under `key`, or null.
  const Value* Find(std::string_view key) const;
  void reserve(size_t n);
  // For readers that take many entries at once: Append adds an entry
  // without keeping the order, and Normalize then sorts the entries once,
  // keeping the last value of a repeated key. Between the two, Find and
  // operator[] must not be used.
  Value& Append(std::string_view key);
  void Normalize();
  // Sets `key` to `value`, replacing any value it had.
  void Set(std::string key, Value value);
  Value& operator[](std::string_view key);

  // Defined below Node, which comparing values needs complete.
  friend bool operator==(const AttrMap& a, const AttrMap& b);

 private:
  static constexpr size_t kInline = 2;

  Entry* InlineData() { return reinterpret_cast<Entry*>(inline_); }
  bool OnHeap() const { return data_ != reinterpret_cast<const Entry*>(inline_); }
  // Destroys every entry; keeps the storage.
  void Clear();
  // Destroys every entry and returns to the inline storage.
  void Release();
  // Takes the entries of `other`, which is left empty.
  void Take(AttrMap& other);
  void Grow(size_t n);

  Entry* data_ = InlineData();
  size_t size_ = 0;
  size_t capacity_ = kInline;
  alignas(Entry) unsigned char inline_[kInline * sizeof(Entry)];
};

struct Node {
  std::string Tag;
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

inline Value::Value(std::nullptr_t) {}
inline Value::Value(const char* text) : v_(std::string(text)) {}
inline Value::Value(std::string text) : v_(std::move(text)) {}
inline Value::Value(std::string_view text) : v_(std::string(text)) {}
inline Value::Value(types::JID jid) : v_(std::move(jid)) {}
inline Value::Value(bool b) : v_(b) {}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
inline Value::Value(T n) {
  if constexpr (std::is_signed_v<T>) {
    v_ = static_cast<int64_t>(n);
  } else {
    v_ = static_cast<uint64_t>(n);
  }
}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(Nodes nodes) : v_(std::move(nodes)) {}
inline bool operator==(const AttrMap& a, const AttrMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
inline void AttrMap::reserve(size_t n) {
  if (n > capacity_) Grow(n);
}

// Tables and settings of the text form.
extern const std::map<std::string, std::set<std::string>, std::less<>> RedactedAttributes;
extern const std::map<std::string, std::set<std::string>, std::less<>> RedactedChildren;
inline constexpr size_t HexPrintLimit = 128;
// Off: nodes print on one line. Set only before any thread starts.
inline bool IndentNodeText = false;

}  // namespace chatlane::binary
