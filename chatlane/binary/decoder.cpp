#include "chatlane/binary/decoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "chatlane/binary/errors.h"
#include "chatlane/binary/token/token.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

// The smallest encoded node: a list header of two bytes and a one-byte tag.
constexpr size_t kMinNodeSize = 3;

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

// Writes the characters of `packed` to `dst`, two per byte, but only the
// first of the last byte when `odd` (its second is the padding code);
// returns whether a byte holds a code the form does not have. Two bytes per
// round: most packed texts are ids and timestamps of 5 to 16 bytes.
[[gnu::always_inline]] inline bool Unpack(const PackedTable& table, std::string_view packed, bool odd, char* dst) {
  const auto* src = reinterpret_cast<const uint8_t*>(packed.data());
  size_t whole = packed.size() - (odd ? 1 : 0);
  bool bad = false;
  size_t i = 0;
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

  bool ReadNode(Node& out) {
    if (++depth_ > MaxNodeDepth) return FailTooDeep();
    uint8_t tag;
    if (!ReadByte(tag)) return false;
    size_t size;
    if (tag == token::List8 && pos_ < data_.size()) {
      size = static_cast<uint8_t>(data_[pos_++]);
    } else if (!ReadListSize(tag, size)) {
      return false;
    }
    bool isText;
    if (!ReadStr(out.Tag, isText)) return false;
    // A value that is not text is read whole first: its own error comes
    // before ours.
    if (!isText) return ReadThenFail(ErrInvalidNode);
    if (size == 0 || out.Tag.empty()) return Fail(ErrInvalidNode);
    size_t attrCount = (size - 1) / 2;
    if (attrCount > AttrMap::kInline) out.Attrs.ReserveIn(Arena(), std::min(attrCount, Remaining() / 2));
    for (size_t i = 0; i < attrCount; i++) {
      Value* value;
      uint8_t first = Peek();
      if (first != token::ListEmpty && first < token::Dictionary0) {
        pos_++;
        value = &out.Attrs.AppendStatic(token::SingleByteTokenTable[first]);
      } else {
        Str key;
        if (!ReadStr(key, isText)) return false;
        if (!isText) return FailNonStringKey();
        value = &out.Attrs.Append(std::move(key));
      }
      if (!ReadAttrValue(*value)) return false;
    }
    // One sort per node: a hostile order of many keys costs n log n, not n².
    out.Attrs.Normalize();
    if (size % 2 == 0) {
      // Child lists, the common content, are read here: one call per level
      // instead of two.
      uint8_t first = Peek();
      if (first == token::List8 || first == token::List16) {
        pos_++;
        if (!ReadList(first, out.Content)) return false;
      } else if (!Read(out.Content)) {
        return false;
      }
    }
    depth_--;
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

  bool ReadList(uint8_t tag, Value& out) {
    size_t size;
    if (tag == token::List8 && pos_ < data_.size()) {
      size = static_cast<uint8_t>(data_[pos_++]);
    } else if (!ReadListSize(tag, size)) {
      return false;
    }
    Nodes& nodes = out.Emplace<Nodes>(NodeAllocator<Node>(Arena()));
    // Never reserve more than the input could possibly hold.
    nodes.reserve(std::min(size, Remaining() / kMinNodeSize));
    for (size_t i = 0; i < size; i++) {
      nodes.emplace_back();
      if (!ReadNode(nodes.back())) return false;
    }
    return true;
  }

  // A packed text into a Str or a std::string.
  template <class Out>
  bool ReadPacked(uint8_t form, Out& out) {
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
    // A std::string is filled from a buffer: resizing it first would
    // zero-fill the characters about to be written.
    char buffer[2 * 0x7F];
    char* dst;
    if constexpr (std::is_same_v<Out, Str>) {
      dst = out.Overwrite(length, Arena());
    } else {
      dst = buffer;
    }
    bool bad = form == token::Hex8 ? (Unpack(kHexTable, packed, odd, dst), false)
                                   : Unpack(kNibbleTable, packed, odd, dst);
    // Built whole and moved in: cheaper than assign, which must allow for
    // overlapping text.
    if constexpr (!std::is_same_v<Out, Str>) out = std::string(buffer, length);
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

  // The Str for a text that ReadText just read: a reference to the
  // dictionary for a token, else a copy.
  Str Keep(std::string_view text) {
    if (fromDictionary_) return Str::Static(text);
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
    }
    return arena_;
  }

  // Reads a tag or key into `out`: a single-byte token (the common case,
  // read here) or any other form as ReadText reads it. `out` is set only
  // when `isText` comes back true.
  [[gnu::always_inline]] bool ReadStr(Str& out, bool& isText) {
    uint8_t tag = Peek();
    if (tag != token::ListEmpty && tag < token::Dictionary0) {
      pos_++;
      out.SetStatic(token::SingleByteTokenTable[tag]);
      isText = true;
      return true;
    }
    return ReadStrSlow(out, isText);
  }
  [[gnu::noinline]] bool ReadStrSlow(Str& out, bool& isText) {
    uint8_t tag = Peek();
    if (tag >= token::Dictionary0 && tag <= token::Dictionary3 && Remaining() >= 2) {
      out.SetStatic(token::DoubleByteTokenTables[tag - token::Dictionary0][static_cast<uint8_t>(data_[pos_ + 1])]);
      pos_ += 2;
      isText = true;
      return true;
    }
    std::string_view text;
    if (!ReadText(text, isText)) return false;
    if (isText) out = Keep(text);
    return true;
  }

  // Reads a value where text is expected (tags, keys, JID parts). Text forms
  // set `text`, valid until the next packed text is read, and whether it is
  // a dictionary word. Other forms set `isText` to false and are left unread,
  // for the caller to Read.
  bool ReadText(std::string_view& text, bool& isText) {
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    uint8_t tag = static_cast<uint8_t>(data_[pos_]);
    isText = true;
    fromDictionary_ = false;
    if (tag != token::ListEmpty && tag < token::Dictionary0) {
      pos_++;
      text = token::SingleByteTokenTable[tag];
      fromDictionary_ = true;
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
        fromDictionary_ = true;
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
        if (!ReadPacked(tag, scratch_)) return false;
        text = scratch_;
        return true;
    }
    isText = false;
    return true;
  }

  // Reads an attribute value straight into its place: raw forms give text,
  // everything else reads as in Read.
  bool ReadAttrValue(Value& out) {
    if (pos_ < data_.size()) {
      uint8_t tag = static_cast<uint8_t>(data_[pos_]);
      if (tag != token::ListEmpty && tag < token::Dictionary0) {
        pos_++;
        out.Emplace<Str>(Str::Static(token::SingleByteTokenTable[tag]));
        return true;
      }
      if (tag == token::Nibble8 || tag == token::Hex8) {
        pos_++;
        return ReadPacked(tag, out.Emplace<Str>());
      }
      if (tag >= token::Dictionary0 && tag <= token::Dictionary3 && Remaining() >= 2) {
        uint8_t index = static_cast<uint8_t>(data_[pos_ + 1]);
        out.Emplace<Str>(Str::Static(token::DoubleByteTokenTables[tag - token::Dictionary0][index]));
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
  bool ReadJIDPart(std::string& out, bool allowNothing, bool& nothing) {
    nothing = false;
    if (pos_ < data_.size()) {
      uint8_t tag = static_cast<uint8_t>(data_[pos_]);
      if (tag >= token::InteropJID && tag <= token::JIDPair) {
        pos_++;
        return Fail(ErrInvalidJIDType);
      }
      if (tag == token::ListEmpty) {
        pos_++;
        nothing = true;
        return allowNothing ? true : Fail(ErrInvalidJIDType);
      }
      if (tag == token::Nibble8 || tag == token::Hex8) {
        // Users are mostly packed numbers: straight into place.
        pos_++;
        return ReadPacked(tag, out);
      }
      if (tag < token::Dictionary0) {
        // Servers are mostly single-byte tokens.
        pos_++;
        out.assign(token::SingleByteTokenTable[tag]);
        return true;
      }
    }
    std::string_view text;
    bool isText;
    if (!ReadText(text, isText)) return false;
    if (!isText) {
      Value other;
      if (!Read(other)) return false;
      return Fail(ErrInvalidJIDType);
    }
    out.assign(text);
    return true;
  }

  bool ReadFixedServerJID(std::string_view want, bool interop, Value& out) {
    types::JID jid;
    bool nothing;
    if (!ReadJIDPart(jid.User, false, nothing)) return false;
    uint32_t device;
    if (!ReadIntN(2, device)) return false;
    jid.Device = static_cast<uint16_t>(device);
    if (interop) {
      uint32_t integrator;
      if (!ReadIntN(2, integrator)) return false;
      jid.Integrator = static_cast<uint16_t>(integrator);
    }
    std::string server;
    if (!ReadJIDPart(server, true, nothing)) return false;
    if (nothing || server != want) {
      return Fail(kit::Errorf("%w: expected %q, got %q", ErrInvalidJIDType, want, server));
    }
    jid.Server = std::move(server);
    out.EmplaceJID(Arena()) = std::move(jid);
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
      out.Emplace<Str>(Str::Static(token::SingleByteTokenTable[tag]));
      return true;
    }
    switch (tag) {
      case token::Dictionary0:
      case token::Dictionary1:
      case token::Dictionary2:
      case token::Dictionary3: {
        uint8_t index;
        if (!ReadByte(index)) return false;
        out.Emplace<Str>(Str::Static(token::DoubleByteTokenTables[tag - token::Dictionary0][index]));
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
      case token::JIDPair: {
        types::JID& jid = out.EmplaceJID(Arena());
        bool userNothing;
        bool serverNothing;
        if (!ReadJIDPart(jid.User, true, userNothing)) return false;
        if (!ReadJIDPart(jid.Server, true, serverNothing)) return false;
        if (serverNothing) return Fail(ErrInvalidJIDType);
        return true;
      }
      case token::ADJID: {
        uint8_t agent;
        uint8_t device;
        if (!ReadByte(agent) || !ReadByte(device)) return false;
        std::string user;
        bool nothing;
        if (!ReadJIDPart(user, false, nothing)) return false;
        out.EmplaceJID(Arena()) = types::NewADJID(user, agent, device);
        return true;
      }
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
  std::string scratch_;
  bool fromDictionary_ = false;
  NodeArena* arena_ = nullptr;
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
