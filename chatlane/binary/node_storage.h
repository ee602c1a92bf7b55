// The storage behind nodes: where a Node's texts, child lists and JIDs live.
//
// A node built by hand keeps its parts inline or on the heap. A decoded
// node keeps them in its stanza's NodeArena (see node_format.md), each part
// holding a counted reference to it. The types here are the machinery for
// that: the arena, the allocator of child lists, the text type Str and the
// boxed JID. Code that reads or builds nodes needs only node.h; Str is the
// one type here that it meets (as a node's tag and attribute keys).
//
// Thread safety: as stated for each type. Arena references are counted
// atomically; everything else is a plain value.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "chatlane/binary/token/token.h"
#include "chatlane/types/jid.h"

namespace chatlane::binary {

// The storage of one decoded stanza: its child lists, long texts and JIDs
// in a few large blocks instead of one allocation each. The decoder fills it
// and then seals it; everything it placed there holds a counted reference,
// so the blocks live until the last such part is gone, wherever it was
// moved. Space is given back only when the whole arena goes: a list that
// grows after decoding, and every copy, takes new memory from the heap.
//
// Thread safety: Allocate is called only by the decoder, before the arena is
// sealed and before any node made from it is shared. References are counted
// atomically, so parts of one stanza may be destroyed on different threads.
class NodeArena {
 public:
  // Blocks above 64 KiB cost more to free: the C library then sweeps all
  // its small free blocks.
  static constexpr size_t kBlockLimit = 60 << 10;

  // A new arena with one reference, for its creator to drop with Unref.
  // The first block holds `first_block` bytes.
  static NodeArena* Create(size_t first_block);
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Ref(uint32_t n) noexcept { refs_.fetch_add(n, std::memory_order_relaxed); }
  // Drops `n` references of which the caller holds another: never the last.
  void Release(uint32_t n) noexcept { refs_.fetch_sub(n, std::memory_order_relaxed); }
  // The references held now; exact only while one thread uses the arena
  // (the decoder, before it seals the arena).
  uint32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }
  void Unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  // `bytes` of storage aligned for any node; null once sealed.
  void* Allocate(size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (sealed_ || static_cast<size_t>(end_ - pos_) < bytes) return AllocateSlow(bytes);
    void* p = pos_;
    pos_ += bytes;
    return p;
  }
  void Seal() noexcept { sealed_ = true; }
  // Whether `p` lies in one of the arena's blocks.
  bool Owns(const void* p) const noexcept {
    auto at = reinterpret_cast<uintptr_t>(p);
    if (at >= reinterpret_cast<uintptr_t>(first_) && at < reinterpret_cast<uintptr_t>(first_end_)) return true;
    return blocks_ != nullptr && OwnsLater(at);
  }
  // Frees an arena that nothing refers to, with its first block; for the
  // arena that a thread keeps for reuse.
  void Free() noexcept;

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  struct Block {
    Block* next;
    char* begin;
    char* end;
  };
  // Allocate when the current block is full (or the arena sealed).
  void* AllocateSlow(size_t bytes);
  // Whether `at` lies in one of the blocks after the first.
  bool OwnsLater(uintptr_t at) const noexcept;
  NodeArena(char* first, size_t size)
      : pos_(first), end_(first + size), first_(first), next_block_(std::min(2 * size, kBlockLimit)) {}
  ~NodeArena() = default;
  // Frees the blocks after the first, then keeps the arena for reuse by
  // this thread or frees it.
  void Destroy() noexcept;

  std::atomic<uint32_t> refs_{1};
  bool sealed_ = false;
  char* pos_;
  char* end_;
  // The first block shares the arena's own allocation; later blocks are
  // listed in blocks_.
  char* first_;
  char* first_end_ = end_;
  Block* blocks_ = nullptr;
  size_t next_block_;
};

// The allocator of child lists: from a NodeArena while the decoder builds
// them, else from the heap. A copy of a list (select_on_container_copy_
// construction) always lives on the heap; a moved list keeps its arena
// reference.
template <class T>
class NodeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  NodeAllocator() noexcept = default;
  explicit NodeAllocator(NodeArena* arena) noexcept : arena_(arena) {
    if (arena_ != nullptr) arena_->Ref();
  }
  template <class U>
  NodeAllocator(const NodeAllocator<U>& other) noexcept : NodeAllocator(other.arena()) {}  // NOLINT
  NodeAllocator(const NodeAllocator& other) noexcept : NodeAllocator(other.arena_) {}
  NodeAllocator(NodeAllocator&& other) noexcept : arena_(std::exchange(other.arena_, nullptr)) {}
  NodeAllocator& operator=(const NodeAllocator& other) noexcept {
    if (this != &other) {
      Drop();
      arena_ = other.arena_;
      if (arena_ != nullptr) arena_->Ref();
    }
    return *this;
  }
  NodeAllocator& operator=(NodeAllocator&& other) noexcept {
    if (this != &other) {
      Drop();
      arena_ = std::exchange(other.arena_, nullptr);
    }
    return *this;
  }
  ~NodeAllocator() { Drop(); }

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (arena_ != nullptr) {
      if (void* p = arena_->Allocate(n * sizeof(T))) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (arena_ != nullptr && arena_->Owns(p)) return;
    ::operator delete(p);
  }
  NodeAllocator select_on_container_copy_construction() const noexcept { return NodeAllocator(); }
  // Elements made without arguments are default-initialised, not
  // value-initialised: a new node is not zero-filled before its members
  // set themselves up.
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    if constexpr (sizeof...(A) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
  }

  NodeArena* arena() const noexcept { return arena_; }
  template <class U>
  friend bool operator==(const NodeAllocator& a, const NodeAllocator<U>& b) noexcept {
    return a.arena_ == b.arena();
  }

 private:
  void Drop() noexcept {
    if (arena_ != nullptr) std::exchange(arena_, nullptr)->Unref();
  }
  NodeArena* arena_ = nullptr;
};

// A text of a node: its tag, an attribute key, a text value or byte content.
//
// Most tags and keys, and many values, are words of the token dictionaries;
// a decoded Str refers to such a word in the dictionary itself instead of
// copying it. Every other Str owns its characters: inside the object up to
// kInlineCapacity bytes, else on the heap or, when the decoder made it, in
// its stanza's NodeArena, of which it then holds a counted reference. Only
// Static makes a referring Str, and only for text that lives as long as the
// program, so a Str never points at storage that may go away. A copy owns
// its own characters (inline or on the heap); a move takes them over.
// A Str compares (and converts) like the std::string_view of its bytes.
//
// A Str made from a text (or copied from one) also keeps the text's token
// code, looked up once when it is made, for the encoder: most texts are
// encoded more often than they are built, and a node is often encoded again
// (retries, several recipients). A text of kInlineCapacity bytes inline,
// whose last byte takes half the code's room, keeps only whether it is no
// token and how it packs (a token of that length is looked up); texts
// whose bytes are filled in after Overwrite keep nothing, and the encoder
// looks them up.
class Str {
 public:
  static constexpr size_t kInlineCapacity = 22;
  // The longest inline text that also keeps its token code.
  static constexpr size_t kCodedInline = 21;
  // TokenCode() of a text that is known to be no token.
  static constexpr uint16_t kNoToken = 0xFFFF;
  // KeptCode() of a text known to be no token that packs (see the packed
  // forms in node_format.md): in the nibble form, or else in the hex form.
  // A text of kNoToken then packs in neither.
  static constexpr uint16_t kNoTokenNibble = 0xFFFD;
  static constexpr uint16_t kNoTokenHex = 0xFFFE;

  Str() noexcept { SetEmpty(); }
  // Implicit by design, so that nodes can be written as brace lists.
  Str(const char* text) : Str(std::string_view(text)) {}         // NOLINT
  Str(const std::string& text) : Str(std::string_view(text)) {}  // NOLINT
  Str(std::string_view text) { Fill(text); }                     // NOLINT
  // A Str that refers to `text`, which must never change or go away: a
  // string literal or a word of the token dictionaries.
  static Str Static(std::string_view text) noexcept { return Str(StaticTag{}, text); }
  // The same, built in place: Str(Str::StaticTag{}, text).
  struct StaticTag {};
  Str(StaticTag, std::string_view text) noexcept { SetOut(text.data(), text.size(), kStatic, kUnknown); }
  // The same for a word of the token dictionaries whose code (as
  // token::TokenIndex::Find gives it) the caller knows.
  Str(StaticTag, std::string_view text, uint16_t code) noexcept { SetOut(text.data(), text.size(), kStatic, code); }

  // Makes this Str refer to static `text`, as Static does.
  void SetStatic(std::string_view text) noexcept {
    Release();
    SetOut(text.data(), text.size(), kStatic, kUnknown);
  }
  // The same for a dictionary word with its token code.
  void SetStatic(std::string_view text, uint16_t code) noexcept {
    Release();
    SetOut(text.data(), text.size(), kStatic, code);
  }

  Str(const Str& other) {
    if (static_cast<uint8_t>(other.b_[kModeByte]) >= kHeap) {
      Copy(other.view());
      std::memcpy(b_ + kCodeByte, other.b_ + kCodeByte, sizeof(uint16_t));
    } else {
      std::memcpy(b_, other.b_, sizeof(b_));
    }
  }
  Str(Str&& other) noexcept {
    std::memcpy(b_, other.b_, sizeof(b_));
    other.SetEmpty();
  }
  Str& operator=(const Str& other) {
    if (this != &other) *this = Str(other);
    return *this;
  }
  Str& operator=(Str&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(b_, other.b_, sizeof(b_));
      other.SetEmpty();
    }
    return *this;
  }
  ~Str() {
    uint8_t mode = static_cast<uint8_t>(b_[kModeByte]);
    if (mode >= kHeap) ReleaseOut(mode);
  }

  std::string_view view() const noexcept {
    uint8_t mode = static_cast<uint8_t>(b_[kModeByte]);
    if (mode <= kInlineCapacity) return {b_, mode};
    return {OutData(), OutSize()};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  // Whether this Str refers to static text instead of owning its bytes.
  bool IsStatic() const noexcept { return static_cast<uint8_t>(b_[kModeByte]) == kStatic; }
  // The text's token code as token::TokenIndex::Find gives it, kNoToken
  // when the text is known to be no token, 0 when it was not looked up.
  uint16_t TokenCode() const noexcept {
    uint16_t code = KeptCode();
    return code >= kNoTokenNibble ? kNoToken : code;
  }
  // The same, except that a text known to be no token tells also whether
  // it packs, and in which form: kNoTokenNibble, kNoTokenHex or kNoToken.
  // For the encoder.
  uint16_t KeptCode() const noexcept {
    // An empty text keeps no code: its code bytes are 0 or kUncoded.
    uint16_t code = CodeBits();
    if (code > kLastTokenCode && code < kNoTokenNibble) [[unlikely]] {
      // An inline text that keeps no code, or one of kInlineCapacity bytes
      // that keeps its form in the form byte.
      uint8_t form = static_cast<uint8_t>(b_[kFormByte]);
      return form > kFormUnknown ? static_cast<uint16_t>(kNoTokenNibble - 1 + (form - kFormUnknown)) : kUnknown;
    }
    return code;
  }
  // The largest token code (a dictionary byte and an index).
  static constexpr uint16_t kLastTokenCode = 0xEFFF;
  // For the encoder's common path: the kept token code when the text keeps
  // one, else 0 or a value above kLastTokenCode; one load, whatever the
  // form. KeptCode() tells the rest.
  uint16_t CodeBits() const noexcept {
    uint16_t code;
    std::memcpy(&code, b_ + kCodeByte, sizeof(code));
    return code;
  }
  // The KeptCode of a text that is no token: whether it packs, and how.
  static uint16_t NoTokenCode(std::string_view text) noexcept;

  // Replaces the text with `n` owned bytes of unspecified value, for the
  // caller to fill before any other use; returns them. Texts too long to
  // keep inline go to `arena` when given (the decoder's), else the heap.
  char* Overwrite(size_t n, NodeArena* arena = nullptr) {
    Release();
    if (n <= kInlineCapacity) {
      SetMode(n, kUncoded);
      return b_;
    }
    if (arena != nullptr) {
      if (char* p = static_cast<char*>(arena->Allocate(kArenaHeader + n))) {
        arena->Ref();
        std::memcpy(p, &arena, sizeof(arena));
        SetOut(p + kArenaHeader, n, kArena, kUnknown);
        return p + kArenaHeader;
      }
    }
    char* p = new char[n];
    SetOut(p, n, kHeap, kUnknown);
    return p;
  }
  // Replaces the text with a copy of `text`, placed as Overwrite places it.
  void Assign(std::string_view text, NodeArena* arena = nullptr) {
    char* p = Overwrite(text.size(), arena);
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
  }
  friend bool operator==(const Str& a, const Str& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Str& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Str& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Str& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const Str& s) { return os << s.view(); }

 private:
  // The last byte tells the form: an inline length up to kInlineCapacity,
  // or kStatic / kHeap / kArena with a pointer and a size in the first 16
  // bytes. Arena text is preceded by the arena's address.
  static constexpr size_t kModeByte = 23;
  static constexpr uint8_t kStatic = 0x40;
  static constexpr uint8_t kHeap = 0x80;
  static constexpr uint8_t kArena = 0xC0;
  static constexpr size_t kArenaHeader = sizeof(NodeArena*);
  // The token code sits in bytes 21-22: after an inline text of at most
  // kCodedInline bytes, and in the unused bytes of the other forms.
  static constexpr size_t kCodeByte = 21;
  static constexpr uint16_t kUnknown = 0;
  // An inline text of kInlineCapacity bytes covers byte 21; byte 22 then
  // holds kFormUnknown, or kFormUnknown + 1, + 2, + 3 for kNoTokenNibble,
  // kNoTokenHex, kNoToken. Inline texts are first given the code
  // kUncoded, whose first byte such a text overwrites; the codes of every
  // form byte are above kLastTokenCode whatever byte 21 holds, so CodeBits
  // never takes them for a token.
  static constexpr size_t kFormByte = 22;
  static constexpr uint8_t kFormUnknown = 0xF0;
  static constexpr uint16_t kUncoded = uint16_t{kFormUnknown} << 8;
  static_assert(kUncoded > kLastTokenCode && ((uint16_t{kFormUnknown} + 3) << 8 | 0xFF) < kNoTokenNibble);
  static_assert(kCodeByte + 1 == kFormByte && kInlineCapacity == kFormByte);

  const char* OutData() const noexcept {
    const char* p;
    std::memcpy(&p, b_, sizeof(p));
    return p;
  }
  size_t OutSize() const noexcept {
    size_t n;
    std::memcpy(&n, b_ + sizeof(char*), sizeof(n));
    return n;
  }
  // The empty inline text, with its code bytes 0 (no code), as TokenCode
  // expects of an empty text; one store.
  void SetEmpty() noexcept {
    static_assert(kCodeByte + sizeof(uint16_t) == kModeByte && kModeByte == sizeof(b_) - 1);
    uint32_t zero = 0;
    std::memcpy(b_ + sizeof(b_) - sizeof(zero), &zero, sizeof(zero));
  }
  // Sets the mode byte and the code; before an inline text is written, as
  // a text of kInlineCapacity bytes overwrites the code's first byte.
  void SetMode(size_t mode, uint16_t code) noexcept {
    std::memcpy(b_ + kCodeByte, &code, sizeof(code));
    b_[kModeByte] = static_cast<char>(mode);
  }
  void SetOut(const char* p, size_t n, uint8_t mode, uint16_t code) noexcept {
    std::memcpy(b_, &p, sizeof(p));
    std::memcpy(b_ + sizeof(char*), &n, sizeof(n));
    SetMode(mode, code);
  }
  // Copies `text` in, with its token code looked up.
  void Fill(std::string_view text) {
    Copy(text);
    if (text.empty()) return;
    uint16_t code = token::TokenIndex::Get().Find(text);
    if (text.size() == kInlineCapacity) {
      // Only the form of a text that is no token fits.
      if (code == 0) b_[kFormByte] = static_cast<char>(kFormUnknown + 1 + (NoTokenCode(text) - kNoTokenNibble));
      return;
    }
    if (code == 0) code = NoTokenCode(text);
    std::memcpy(b_ + kCodeByte, &code, sizeof(code));
  }
  // Copies `text` in, its token code unknown.
  void Copy(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      SetMode(text.size(), kUncoded);
      if (!text.empty()) std::memcpy(b_, text.data(), text.size());
      return;
    }
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    SetOut(p, text.size(), kHeap, kUnknown);
  }
  void Release() noexcept {
    uint8_t mode = static_cast<uint8_t>(b_[kModeByte]);
    if (mode >= kHeap) ReleaseOut(mode);
    SetEmpty();
  }
  void ReleaseOut(uint8_t mode) noexcept {
    if (mode == kHeap) {
      delete[] OutData();
      return;
    }
    NodeArena* arena;
    std::memcpy(&arena, OutData() - kArenaHeader, sizeof(arena));
    arena->Unref();
  }

  alignas(8) char b_[24];
};

// A JID kept outside the Value that holds it: most values are texts, and a
// JID inside would triple the size of every value. The decoder places it in
// its stanza's NodeArena (holding a counted reference), anything else on the
// heap. Copies are on the heap; a move takes the JID over.
class BoxedJID {
 public:
  BoxedJID() : jid_(new types::JID()) {}
  explicit BoxedJID(types::JID jid) : jid_(new types::JID(std::move(jid))) {}
  // An empty JID in `arena`, or on the heap once the arena is sealed.
  explicit BoxedJID(NodeArena* arena) : BoxedJID(arena, {}, {}) {}
  // The same with the user and server set, built in place.
  BoxedJID(NodeArena* arena, std::string_view user, std::string_view server) {
    if (void* p = arena->Allocate(sizeof(types::JID))) {
      jid_ = new (p) types::JID{std::string(user), 0, 0, 0, std::string(server)};
      arena_ = arena;
      arena_->Ref();
    } else {
      jid_ = new types::JID{std::string(user), 0, 0, 0, std::string(server)};
    }
  }
  BoxedJID(const BoxedJID& other) : jid_(other.jid_ != nullptr ? new types::JID(*other.jid_) : nullptr) {}
  BoxedJID(BoxedJID&& other) noexcept
      : jid_(std::exchange(other.jid_, nullptr)), arena_(std::exchange(other.arena_, nullptr)) {}
  BoxedJID& operator=(const BoxedJID& other) {
    if (this != &other) *this = BoxedJID(other);
    return *this;
  }
  BoxedJID& operator=(BoxedJID&& other) noexcept {
    if (this != &other) {
      Release();
      jid_ = std::exchange(other.jid_, nullptr);
      arena_ = std::exchange(other.arena_, nullptr);
    }
    return *this;
  }
  ~BoxedJID() { Release(); }

  // Null only in a moved-from box.
  types::JID* get() const { return jid_; }

  friend bool operator==(const BoxedJID& a, const BoxedJID& b) {
    if (a.jid_ == nullptr || b.jid_ == nullptr) return a.jid_ == b.jid_;
    return *a.jid_ == *b.jid_;
  }

 private:
  void Release() noexcept {
    if (jid_ == nullptr) return;
    if (arena_ != nullptr) {
      jid_->~JID();
      std::exchange(arena_, nullptr)->Unref();
    } else {
      delete jid_;
    }
    jid_ = nullptr;
  }

  types::JID* jid_ = nullptr;
  NodeArena* arena_ = nullptr;
};

}  // namespace chatlane::binary
