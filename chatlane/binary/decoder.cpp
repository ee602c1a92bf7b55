#include "chatlane/binary/decoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chatlane/binary/errors.h"
#include "chatlane/binary/token/token.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

// The smallest encoded node: a list header of two bytes and a one-byte tag.
constexpr size_t kMinNodeSize = 3;
// The longest packed text: 127 bytes of two characters each.
constexpr size_t kPackedMax = 2 * 0x7F;

// The two characters of each packed byte, high nibble first, and whether the
// byte holds a code the form does not have.
struct PackedTable {
  char pair[256][2];
  bool bad[256];
};

constexpr PackedTable MakePackedTable(bool hex) {
  PackedTable t{};
  for (int b = 0; b < 256; b++) {
    for (int half = 0; half < 2; half++) {
      int code = half == 0 ? b >> 4 : b & 0x0F;
      char c = 0;
      if (hex) {
        c = static_cast<char>(code < 10 ? '0' + code : 'A' + (code - 10));
      } else if (code < 10) {
        c = static_cast<char>('0' + code);
      } else if (code == 10) {
        c = '-';
      } else if (code == 11) {
        c = '.';
      } else if (code == 15) {
        c = '\0';
      } else {
        t.bad[b] = true;
      }
      t.pair[b][half] = c;
    }
  }
  return t;
}

constexpr PackedTable kNibbleTable = MakePackedTable(false);
constexpr PackedTable kHexTable = MakePackedTable(true);

#if defined(__SSE2__)
// Writes the sixteen characters of the eight packed bytes at `src` to `dst`;
// returns whether a byte holds a code the form (hex when `hex`, else
// nibble) does not have.
[[gnu::always_inline]] inline bool Unpack8(bool hex, const uint8_t* src, char* dst) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
  __m128i low = _mm_set1_epi8(0x0F);
  // The codes in order, the high nibble of each byte first.
  __m128i codes = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low), _mm_and_si128(bytes, low));
  __m128i chars = _mm_add_epi8(codes, _mm_set1_epi8('0'));
  bool bad = false;
  if (hex) {
    // 10-15: "A"-"F", seven past "9" + 1.
    chars = _mm_add_epi8(chars, _mm_and_si128(_mm_cmpgt_epi8(codes, _mm_set1_epi8(9)), _mm_set1_epi8(7)));
  } else {
    // 10 and 11: "-" and "."; 15: the padding, a zero byte; 12-14: none.
    __m128i signs = _mm_or_si128(_mm_cmpeq_epi8(codes, _mm_set1_epi8(10)), _mm_cmpeq_epi8(codes, _mm_set1_epi8(11)));
    __m128i padding = _mm_cmpeq_epi8(codes, low);
    chars = _mm_sub_epi8(chars, _mm_and_si128(signs, _mm_set1_epi8(':' - '-')));
    chars = _mm_andnot_si128(padding, chars);
    __m128i none = _mm_andnot_si128(padding, _mm_cmpgt_epi8(codes, _mm_set1_epi8(11)));
    bad = _mm_movemask_epi8(none) != 0;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
  return bad;
}
#endif

// Writes the characters of `packed` to `dst`, two per byte, but only the
// first of the last byte when `odd` (its second is the padding code);
// returns whether a byte holds a code the form does not have. Two bytes per
// round: most packed texts are ids and timestamps of 5 to 16 bytes.
[[gnu::always_inline]] inline bool Unpack(const PackedTable& table, std::string_view packed, bool odd, char* dst) {
  const auto* src = reinterpret_cast<const uint8_t*>(packed.data());
  size_t whole = packed.size() - (odd ? 1 : 0);
  bool bad = false;
  size_t i = 0;
#if defined(__SSE2__)
  // Eight bytes (sixteen characters) at a time.
  for (; i + 8 <= whole; i += 8) bad |= Unpack8(&table == &kHexTable, src + i, dst + 2 * i);
#endif
  for (; i + 2 <= whole; i += 2) {
    std::memcpy(dst + 2 * i, table.pair[src[i]], 2);
    std::memcpy(dst + 2 * i + 2, table.pair[src[i + 1]], 2);
    bad |= table.bad[src[i]] | table.bad[src[i + 1]];
  }
  if (i < whole) {
    std::memcpy(dst + 2 * i, table.pair[src[i]], 2);
    bad |= table.bad[src[i]];
    i++;
  }
  if (odd) {
    dst[2 * i] = table.pair[src[i]][0];
    bad |= table.bad[src[i]];
  }
  return bad;
}

// Texts are read as views (into the token tables, the input, or a scratch
// buffer for packed text). Dictionary words are kept as references to the
// dictionary (Str::Static); other texts are copied once, into their final
// place.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (arena_ != nullptr) {
      arena_->Seal();
      arena_->Unref();
    }
  }

  static bool IsWord(uint8_t b) { return b != token::ListEmpty && b < token::Dictionary0; }
  static bool IsDictionary(uint8_t b) { return b >= token::Dictionary0 && b <= token::Dictionary3; }
  // The token code of a double-byte word, as token::TokenIndex::Find gives
  // it (no word occurs twice across the dictionaries).
  static uint16_t DoubleCode(uint8_t dictionary, uint8_t index) {
    return static_cast<uint16_t>(dictionary << 8 | index);
  }

  // Reads a node with everything below it. Child lists are followed with
  // the explicit stack levels_ instead of a call per node; lists in other
  // places (attribute values) come back here through ReadList. The common
  // shapes (a short list with a one-byte tag, attributes that are
  // dictionary words, a short child list) are read from a local cursor with
  // one length check per item.
  bool ReadNode(Node& root) {
    const int base = depth_;
    Node* node = &root;
    const auto* in = reinterpret_cast<const uint8_t*>(data_.data());
    const size_t end = data_.size();
    for (;;) {
      if (++depth_ > MaxNodeDepth) return FailTooDeep();
      size_t pos = pos_;
      size_t size;
      if (end - pos >= 3 && in[pos] == token::List8 && IsWord(in[pos + 2])) {
        size = in[pos + 1];
        std::string_view tag = token::SingleByteTokenTable[in[pos + 2]];
        pos_ = pos + 3;
        node->Tag.SetStatic(tag, in[pos + 2]);
        if (size == 0 || tag.empty()) return Fail(ErrInvalidNode);
      } else if (!ReadHeadSlow(*node, size)) {
        return false;
      }
      size_t attr_count = (size - 1) / 2;
      if (attr_count != 0 && !ReadAttrs(*node, attr_count)) return false;
      if (size % 2 == 0) {
        pos = pos_;
        size_t length;
        if (end - pos >= 2 && in[pos] == token::List8) {
          length = in[pos + 1];
          pos_ = pos + 2;
        } else if (pos < end && in[pos] == token::List16) {
          pos_ = pos + 1;
          if (!ReadListSize(token::List16, length)) return false;
        } else {
          if (!Read(node->Content)) return false;
          goto complete;
        }
        {
          Value& content = node->Content;
          Level& level = levels_[depth_];
          level.left = length;
          if (length <= Remaining() / kMinNodeSize) {
            // All elements made at once, then filled in order.
            level.nodes = &content.Emplace<Nodes>(length, Lists());
            level.next = level.nodes->data();
          } else {
            // The input ends before the list can: never reserve more than
            // it could possibly hold.
            level.nodes = &content.Emplace<Nodes>(Lists());
            level.nodes->reserve(Remaining() / kMinNodeSize);
            level.next = nullptr;
          }
          level.owner = &content;
          level.refs = arena_->RefCount();
          level.heap_parts = heap_parts_;
          if (length != 0) {
            node = NextElement(level);
            continue;
          }
          EndList(level);
        }
      }
    complete:
      // The node is complete: on to the next element of the innermost list
      // that still has one, closing the lists that are full.
      for (;;) {
        if (--depth_ == base) return true;
        Level& level = levels_[depth_];
        if (level.left != 0) {
          node = NextElement(level);
          break;
        }
        EndList(level);
      }
    }
  }

  // Reads a node's list header and tag, any forms.
  [[gnu::noinline]] bool ReadHeadSlow(Node& out, size_t& size) {
    uint8_t tag;
    if (!ReadByte(tag)) return false;
    if (!ReadListLength(tag, size)) return false;
    bool is_text;
    if (!ReadStr(out.Tag, is_text)) return false;
    // A value that is not text is read whole first: its own error comes
    // before ours.
    if (!is_text) return ReadThenFail(ErrInvalidNode);
    if (size == 0 || out.Tag.empty()) return Fail(ErrInvalidNode);
    return true;
  }

  // Reads `count` attributes into the empty map of `out`.
  [[gnu::always_inline]] bool ReadAttrs(Node& out, size_t count) {
    if (count > AttrMap::kInline) {
      size_t room = std::min(count, Remaining() / 2);
      // Entries beyond the room reserved (only in input that ends early)
      // would go to the heap.
      if (room < count) {
        heap_parts_++;
        out.Attrs.ReserveIn(Arena(), room);
        return ReadAttrsSlow(out, count) && (out.Attrs.Normalize(), true);
      }
      out.Attrs.ReserveIn(Arena(), room);
    }
    // Keys and values that are dictionary words, the common case, read
    // without a check per byte while the input holds the longest such pair.
    // Keys whose first bytes rise need no sorting.
    const auto* in = reinterpret_cast<const uint8_t*>(data_.data());
    const size_t end = data_.size();
    size_t pos = pos_;
    size_t i = 0;
    bool sorted = true;
    int last_first = -1;
    for (; i < count && end - pos >= 3; i++) {
      uint8_t k = in[pos];
      uint8_t v = in[pos + 1];
      if (!IsWord(k)) break;
      std::string_view key = token::SingleByteTokenTable[k];
      if (IsWord(v)) {
        // Room for every entry is there: inline or reserved above.
        out.Attrs.AppendStaticInPlace(key, k, token::SingleByteTokenTable[v], v);
        pos += 2;
      } else if (IsDictionary(v)) {
        out.Attrs.AppendStaticInPlace(key, token::DoubleByteTokenTables[v - token::Dictionary0][in[pos + 2]]);
        pos += 3;
      } else {
        break;
      }
      int first = key.empty() ? 256 : static_cast<uint8_t>(key[0]);
      sorted &= first > last_first && first < 256;
      last_first = first;
    }
    pos_ = pos;
    if (i < count && !ReadAttrsSlow(out, count - i)) return false;
    // One sort per node: a hostile order of many keys costs n log n, not n².
    if (i < count || !sorted) out.Attrs.Normalize();
    return true;
  }

  // Reads `count` attributes of any forms.
  [[gnu::noinline]] bool ReadAttrsSlow(Node& out, size_t count) {
    for (size_t i = 0; i < count; i++) {
      Value* value;
      uint8_t first = Peek();
      if (IsWord(first)) {
        pos_++;
        value = &out.Attrs.AppendStatic(token::SingleByteTokenTable[first], first);
      } else {
        Str key;
        bool is_text;
        if (!ReadStr(key, is_text)) return false;
        if (!is_text) return FailNonStringKey();
        value = &out.Attrs.Append(std::move(key));
      }
      if (!ReadAttrValue(*value)) return false;
    }
    return true;
  }

  bool Done(Node& out) {
    if (!ReadNode(out)) return false;
    if (pos_ < data_.size()) return Fail(kit::Errorf("%d leftover bytes after decoding", data_.size() - pos_));
    return true;
  }

  kit::Error error() const { return err_; }

 private:
  bool Fail(kit::Error err) {
    err_ = std::move(err);
    return false;
  }

  size_t Remaining() const { return data_.size() - pos_; }
  // The next byte, or ListEmpty at the end (which every caller handles by
  // its slow path, where the end is detected).
  uint8_t Peek() const { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_]) : token::ListEmpty; }

  [[gnu::noinline]] bool FailTooDeep() {
    return Fail(kit::Errorf("%w: more than %d levels at position %d", ErrTooDeep, MaxNodeDepth, pos_));
  }
  // Reads the value at the current position, then fails with `err` unless
  // that read failed first.
  [[gnu::noinline]] bool ReadThenFail(const kit::Error& err) {
    Value other;
    if (!Read(other)) return false;
    return Fail(err);
  }
  [[gnu::noinline]] bool FailNonStringKey() {
    Value other;
    if (!Read(other)) return false;
    return Fail(kit::Errorf("%w at position %d (%s): %s", ErrNonStringKey, pos_, other.TypeName(), other.String()));
  }

  bool ReadByte(uint8_t& b) {
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    b = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }

  bool ReadIntN(size_t n, uint32_t& v) {
    if (Remaining() < n) return Fail(ErrEOF);
    v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return true;
  }

  bool ReadRaw(size_t n, std::string_view& out) {
    if (Remaining() < n) return Fail(ErrEOF);
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  bool ReadListSize(uint8_t tag, size_t& size) {
    uint32_t v = 0;
    switch (tag) {
      case token::ListEmpty:
        size = 0;
        return true;
      case token::List8:
        if (!ReadIntN(1, v)) return false;
        size = v;
        return true;
      case token::List16:
        if (!ReadIntN(2, v)) return false;
        size = v;
        return true;
    }
    return Fail(kit::Errorf("readListSize with unknown tag %d at position %d", tag, pos_));
  }

  // The length of a list whose first byte, `tag`, has been read.
  bool ReadListLength(uint8_t tag, size_t& size) {
    if (tag == token::List8 && pos_ < data_.size()) {
      size = static_cast<uint8_t>(data_[pos_++]);
      return true;
    }
    return ReadListSize(tag, size);
  }

  // A list being filled, with what EndList needs to know of it.
  struct Level {
    Nodes* nodes;
    // The next element when all were made at once, else null.
    Node* next;
    size_t left;  // elements still to read
    Value* owner;
    // Arena references held and parts owning heap memory before its
    // elements were read.
    uint32_t refs;
    size_t heap_parts;
  };

  static Node* NextElement(Level& level) {
    level.left--;
    if (level.next != nullptr) return level.next++;
    return &level.nodes->emplace_back();
  }

  // Closes a list whose elements are all read.
  void EndList(const Level& level) {
    if (heap_parts_ == level.heap_parts) {
      // Nothing below owns memory outside the arena, and every arena
      // reference taken since the list began is held by a part of its
      // elements: the list can be dropped whole.
      uint32_t held = arena_->RefCount() - level.refs;
      arena_->Release(held);
      level.owner->MarkArenaTree(held);
    }
  }

  // A list where a value is read (not a child list, which ReadNode reads).
  bool ReadList(uint8_t tag, Value& out) {
    size_t size;
    if (!ReadListLength(tag, size)) return false;
    Nodes& nodes = out.Emplace<Nodes>(Lists());
    nodes.reserve(std::min(size, Remaining() / kMinNodeSize));
    const Level level{&nodes, nullptr, size, &out, arena_->RefCount(), heap_parts_};
    for (size_t i = 0; i < size; i++) {
      if (!ReadNode(nodes.emplace_back())) return false;
    }
    EndList(level);
    return true;
  }

  // Counts a JID whose texts are too long to be kept inside it.
  void NoteJID(const types::JID& jid) {
    if (!InsideObject(jid.User) || !InsideObject(jid.Server)) heap_parts_++;
  }
  static bool InsideObject(const std::string& s) {
    auto at = reinterpret_cast<uintptr_t>(s.data());
    return at >= reinterpret_cast<uintptr_t>(&s) && at < reinterpret_cast<uintptr_t>(&s + 1);
  }

  // Reads a packed text into the bytes that `place(length)` returns.
  template <class Place>
  bool ReadPacked(uint8_t form, Place&& place) {
    uint8_t start;
    if (!ReadByte(start)) return false;
    size_t count = start & 0x7F;
    bool odd = (start & 0x80) != 0;
    if (odd && count == 0) {
      return Fail(kit::Errorf("%w: odd length flag with no bytes at position %d", ErrInvalidPackedText, pos_));
    }
    std::string_view packed;
    if (!ReadRaw(count, packed)) return false;
    // An odd text drops the padding of its last byte.
    size_t length = count * 2 - (odd ? 1 : 0);
    char* dst = place(length);
    bool bad =
        form == token::Hex8 ? (Unpack(kHexTable, packed, odd, dst), false) : Unpack(kNibbleTable, packed, odd, dst);
    if (bad) {
      // Name the first code the form does not have, high nibble first.
      const PackedTable& table = form == token::Hex8 ? kHexTable : kNibbleTable;
      for (char c : packed) {
        uint8_t b = static_cast<uint8_t>(c);
        if (!table.bad[b]) continue;
        uint8_t code = (b >> 4) >= 12 && (b >> 4) <= 14 ? b >> 4 : b & 0x0F;
        return Fail(kit::Errorf("unpackNibble with value %d", code));
      }
    }
    return true;
  }
  bool ReadPacked(uint8_t form, Str& out) {
    return ReadPacked(form, [&](size_t n) { return out.Overwrite(n, Arena()); });
  }
  // Into `buffer`, of kPackedMax bytes, which `text` then views.
  bool ReadPacked(uint8_t form, char* buffer, std::string_view& text) {
    return ReadPacked(form, [&](size_t n) {
      text = std::string_view(buffer, n);
      return buffer;
    });
  }

  // The Str for a text that ReadText just read: a reference to the
  // dictionary for a token, else a copy.
  Str Keep(std::string_view text) {
    if (dictionary_code_ != 0) return Str(Str::StaticTag{}, text, dictionary_code_);
    Str s;
    s.Assign(text, Arena());
    return s;
  }

  // The arena of this stanza, made on first use.
  NodeArena* Arena() {
    if (arena_ == nullptr) {
      // About 24 bytes of nodes per input byte covers the stanzas the
      // service sends in one block.
      arena_ = NodeArena::Create(std::clamp<size_t>(data_.size() * 24, 1024, NodeArena::kBlockLimit));
      lists_ = NodeAllocator<Node>(arena_);
    }
    return arena_;
  }
  // The allocator of child lists, in the arena.
  const NodeAllocator<Node>& Lists() {
    Arena();
    return lists_;
  }

  // Reads a tag or key into `out`: a single-byte token (the common case,
  // read here) or any other form as ReadText reads it. `out` is set only
  // when `is_text` comes back true.
  [[gnu::always_inline]] bool ReadStr(Str& out, bool& is_text) {
    uint8_t tag = Peek();
    if (tag != token::ListEmpty && tag < token::Dictionary0) {
      pos_++;
      out.SetStatic(token::SingleByteTokenTable[tag], tag);
      is_text = true;
      return true;
    }
    return ReadStrSlow(out, is_text);
  }
  [[gnu::noinline]] bool ReadStrSlow(Str& out, bool& is_text) {
    uint8_t tag = Peek();
    if (tag >= token::Dictionary0 && tag <= token::Dictionary3 && Remaining() >= 2) {
      uint8_t index = static_cast<uint8_t>(data_[pos_ + 1]);
      out.SetStatic(token::DoubleByteTokenTables[tag - token::Dictionary0][index], DoubleCode(tag, index));
      pos_ += 2;
      is_text = true;
      return true;
    }
    std::string_view text;
    if (!ReadText(text, is_text)) return false;
    if (is_text) out = Keep(text);
    return true;
  }

  // Reads a value where text is expected (tags, keys, JID parts). Text forms
  // set `text`, valid until the next packed text is read, and whether it is
  // a dictionary word. Other forms set `is_text` to false and are left unread,
  // for the caller to Read.
  bool ReadText(std::string_view& text, bool& is_text) {
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    uint8_t tag = static_cast<uint8_t>(data_[pos_]);
    is_text = true;
    dictionary_code_ = 0;
    if (tag != token::ListEmpty && tag < token::Dictionary0) {
      pos_++;
      text = token::SingleByteTokenTable[tag];
      dictionary_code_ = tag;
      return true;
    }
    uint32_t n = 0;
    switch (tag) {
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        pos_++;
        uint8_t index;
        if (!ReadByte(index)) return false;
        text = token::DoubleByteTokenTables[tag - token::Dictionary0][index];
        dictionary_code_ = DoubleCode(tag, index);
        return true;
      }
      case token::Binary8:
      case token::Binary20:
      case token::Binary32: {
        pos_++;
        if (!ReadByteLength(tag, n)) return false;
        return ReadRaw(n, text);
      }
      case token::Nibble8:
      case token::Hex8:
        pos_++;
        return ReadPacked(tag, scratch_, text);
    }
    is_text = false;
    return true;
  }

  // Reads an attribute value straight into its place: raw forms give text,
  // everything else reads as in Read.
  bool ReadAttrValue(Value& out) {
    if (pos_ < data_.size()) {
      uint8_t tag = static_cast<uint8_t>(data_[pos_]);
      if (tag != token::ListEmpty && tag < token::Dictionary0) {
        pos_++;
        out.Emplace<Str>(Str::StaticTag{}, token::SingleByteTokenTable[tag], tag);
        return true;
      }
      if (tag == token::Nibble8 || tag == token::Hex8) {
        pos_++;
        return ReadPacked(tag, out.Emplace<Str>());
      }
      if (tag >= token::Dictionary0 && tag <= token::Dictionary3 && Remaining() >= 2) {
        uint8_t index = static_cast<uint8_t>(data_[pos_ + 1]);
        out.Emplace<Str>(Str::StaticTag{}, token::DoubleByteTokenTables[tag - token::Dictionary0][index],
                         DoubleCode(tag, index));
        pos_ += 2;
        return true;
      }
      if (tag == token::Binary8 || tag == token::Binary20 || tag == token::Binary32) {
        pos_++;
        uint32_t n;
        std::string_view raw;
        if (!ReadByteLength(tag, n) || !ReadRaw(n, raw)) return false;
        out.Emplace<Str>().Assign(raw, Arena());
        return true;
      }
    }
    return Read(out);
  }

  bool ReadByteLength(uint8_t tag, uint32_t& n) {
    switch (tag) {
      case token::Binary8:
        return ReadIntN(1, n);
      case token::Binary20:
        if (!ReadIntN(3, n)) return false;
        n &= 0xFFFFF;
        return true;
      default:
        return ReadIntN(4, n);
    }
  }

  // Reads a JID part, which must be text. A JID or list there fails at once
  // instead of recursing, so JIDs nested in JIDs cannot exhaust the stack.
  // The part is left in `out`, which may view `buffer` (kPackedMax bytes).
  bool ReadJIDPart(std::string_view& out, char* buffer, bool allow_nothing, bool& nothing) {
    nothing = false;
    out = {};
    if (pos_ < data_.size()) {
      uint8_t tag = static_cast<uint8_t>(data_[pos_]);
      if (tag >= token::InteropJID && tag <= token::JIDPair) {
        pos_++;
        return Fail(ErrInvalidJIDType);
      }
      if (tag == token::ListEmpty) {
        pos_++;
        nothing = true;
        return allow_nothing ? true : Fail(ErrInvalidJIDType);
      }
      if (tag == token::Nibble8 || tag == token::Hex8) {
        // Users are mostly packed numbers.
        pos_++;
        return ReadPacked(tag, buffer, out);
      }
      if (tag < token::Dictionary0) {
        // Servers are mostly single-byte tokens.
        pos_++;
        out = token::SingleByteTokenTable[tag];
        return true;
      }
    }
    std::string_view text;
    bool is_text;
    if (!ReadText(text, is_text)) return false;
    if (!is_text) {
      Value other;
      if (!Read(other)) return false;
      return Fail(ErrInvalidJIDType);
    }
    out = text;
    return true;
  }

  // The common JID pair, a packed number and a one-byte server word, read
  // with one length check into `out`; false (nothing read) for any other
  // pair, which the general path then reads.
  [[gnu::always_inline]] bool ReadCommonJIDPair(char* user_buffer, Value& out) {
    const auto* in = reinterpret_cast<const uint8_t*>(data_.data());
    size_t pos = pos_;
    if (data_.size() - pos < 3 || in[pos] != token::Nibble8) return false;
    size_t count = in[pos + 1] & 0x7F;
    bool odd = (in[pos + 1] & 0x80) != 0;
    size_t server_at = pos + 2 + count;
    if (count == 0 || server_at >= data_.size() || !IsWord(in[server_at])) return false;
    std::string_view packed(data_.data() + pos + 2, count);
    if (Unpack(kNibbleTable, packed, odd, user_buffer)) return false;
    pos_ = server_at + 1;
    std::string_view user(user_buffer, count * 2 - (odd ? 1 : 0));
    NoteJID(out.EmplaceJID(Arena(), user, token::SingleByteTokenTable[in[server_at]]));
    return true;
  }

  bool ReadJIDPair(Value& out) {
    // Both parts are read first, then the JID is built once in place.
    if (ReadCommonJIDPair(jid_user_, out)) return true;
    std::string_view user;
    std::string_view server;
    bool user_nothing;
    bool server_nothing;
    if (!ReadJIDPart(user, jid_user_, true, user_nothing)) return false;
    if (!ReadJIDPart(server, jid_server_, true, server_nothing)) return false;
    if (server_nothing) return Fail(ErrInvalidJIDType);
    NoteJID(out.EmplaceJID(Arena(), user, server));
    return true;
  }

  bool ReadADJID(Value& out) {
    uint8_t agent;
    uint8_t device;
    if (!ReadByte(agent) || !ReadByte(device)) return false;
    std::string_view user;
    bool nothing;
    if (!ReadJIDPart(user, jid_user_, false, nothing)) return false;
    NoteJID(out.EmplaceJID(Arena()) = types::NewADJID(user, agent, device));
    return true;
  }

  bool ReadFixedServerJID(std::string_view want, bool interop, Value& out) {
    std::string_view user;
    bool nothing;
    if (!ReadJIDPart(user, jid_user_, false, nothing)) return false;
    uint32_t device;
    if (!ReadIntN(2, device)) return false;
    uint32_t integrator = 0;
    if (interop && !ReadIntN(2, integrator)) return false;
    std::string_view server;
    if (!ReadJIDPart(server, jid_server_, true, nothing)) return false;
    if (nothing || server != want) {
      return Fail(kit::Errorf("%w: expected %q, got %q", ErrInvalidJIDType, want, server));
    }
    types::JID& jid = out.EmplaceJID(Arena(), user, server);
    jid.Device = static_cast<uint16_t>(device);
    jid.Integrator = static_cast<uint16_t>(integrator);
    NoteJID(jid);
    return true;
  }

  // Reads any value; raw forms give bytes (node content).
  bool Read(Value& out) {
    uint8_t tag;
    if (!ReadByte(tag)) return false;
    if (tag == token::ListEmpty) {
      out = Value();
      return true;
    }
    if (tag < token::Dictionary0) {
      out.Emplace<Str>(Str::StaticTag{}, token::SingleByteTokenTable[tag], tag);
      return true;
    }
    switch (tag) {
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        uint8_t index;
        if (!ReadByte(index)) return false;
        out.Emplace<Str>(Str::StaticTag{}, token::DoubleByteTokenTables[tag - token::Dictionary0][index],
                         DoubleCode(tag, index));
        return true;
      }
      case token::List8:
      case token::List16:
        return ReadList(tag, out);
      case token::Binary8:
      case token::Binary20:
      case token::Binary32: {
        uint32_t n;
        std::string_view raw;
        if (!ReadByteLength(tag, n) || !ReadRaw(n, raw)) return false;
        out.Emplace<Bytes>().data.Assign(raw, Arena());
        return true;
      }
      case token::JIDPair:
        return ReadJIDPair(out);
      case token::ADJID:
        return ReadADJID(out);
      case token::FBJID:
        return ReadFixedServerJID(types::MessengerServer, false, out);
      case token::InteropJID:
        return ReadFixedServerJID(types::InteropServer, true, out);
      case token::Nibble8:
      case token::Hex8:
        return ReadPacked(tag, out.Emplace<Str>());
    }
    return Fail(kit::Errorf("%w %d at position %d", ErrInvalidToken, tag, pos_));
  }

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
  char scratch_[kPackedMax];
  // The texts of the JID being read: a JID part is never read while another
  // JID's parts are still needed (a JID or list in a part fails the read).
  char jid_user_[kPackedMax];
  char jid_server_[kPackedMax];
  // The token code of the dictionary word ReadText last read, else 0.
  uint16_t dictionary_code_ = 0;
  NodeArena* arena_ = nullptr;
  NodeAllocator<Node> lists_;
  // The lists ReadNode is filling, by depth.
  Level levels_[MaxNodeDepth + 1];
  // Parts made so far that own memory outside the arena.
  size_t heap_parts_ = 0;
  kit::Error err_;
};

}  // namespace

kit::Result<Node> Unmarshal(std::string_view data) {
  Decoder d(data);
  // Decoded in its final place, the one result returned: moving a decoded
  // node costs more than moving an empty one.
  kit::Result<Node> out{Node{}};
  if (!d.Done(*out)) out = d.error();
  return out;
}

}  // namespace chatlane::binary
