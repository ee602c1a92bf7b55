#include "chatlane/binary/encoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chatlane/binary/errors.h"
#include "chatlane/binary/token/token.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

constexpr size_t kMaxListSize = 65535;
constexpr size_t kMaxByteLength = 2147483646;  // 2^31 - 2
constexpr size_t kMaxPackedLength = 127;
// The longest text that PutDigits takes.
#if defined(__SSE2__)
constexpr size_t kLongestDigits = 32;
#else
constexpr size_t kLongestDigits = 16;
#endif
// Room for a text besides its characters: a raw form's tag and four length
// bytes, and the bytes that packing writes past its end.
constexpr size_t kTextSlack = 8;
// Room made at once for one list header (three bytes) or one text by its
// token code.
constexpr size_t kItemRoom = 4;
// Room made at once, with the node's, for each attribute: two token codes,
// a key's code and a packed text of up to kShortPacked characters, or a
// key's code and a JID of a user of up to kLongestDigits digits.
constexpr size_t kShortPacked = 32;
constexpr size_t kAttrRoom = 24;
// Two codes of two bytes; a code, the device form's three header bytes and
// a packed user of kLongestDigits digits (its tag, length and digits); a
// code and a packed text of kShortPacked characters.
static_assert(kAttrRoom >= 2 + 3 + 2 + (kLongestDigits + 1) / 2);
static_assert(kAttrRoom >= 2 + 2 + (kShortPacked + 1) / 2);
// The thread's scratch buffer starts this large and doubles as it fills;
// it is kept for the next stanza up to kKeptBuffer bytes.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kKeptBuffer = 1 << 20;
// The single-byte code of the text "0": a node with that tag is written as
// an empty list.
constexpr uint16_t kZeroCode = 45;

// Per character: its code in the packed forms (low four bits) and the forms
// that can carry it. Digits have the same code in both forms; "-" and "."
// are nibble characters only, "A"-"F" hex characters only.
struct PackTable {
  static constexpr uint8_t kNibble = 0x10;
  static constexpr uint8_t kHex = 0x20;
  uint8_t codes[256] = {};
  constexpr PackTable() {
    for (int c = '0'; c <= '9'; c++) codes[c] = static_cast<uint8_t>((c - '0') | kNibble | kHex);
    codes[static_cast<uint8_t>('-')] = 10 | kNibble;
    codes[static_cast<uint8_t>('.')] = 11 | kNibble;
    for (int c = 'A'; c <= 'F'; c++) codes[c] = static_cast<uint8_t>((10 + c - 'A') | kHex);
  }
};
constexpr PackTable kPack;

// The token codes of the commonest JID servers, looked up once. A code of 0
// (not yet set, or no token) sends the writer to the look-up.
struct ServerCodes {
  uint16_t user;
  uint16_t lid;
  uint16_t group;
};
const ServerCodes kServerCodes = [] {
  const token::TokenIndex& tokens = token::TokenIndex::Get();
  return ServerCodes{tokens.Find(types::DefaultUserServer), tokens.Find(types::HiddenUserServer),
                     tokens.Find(types::GroupServer)};
}();

// The error for a node the wire form cannot carry: the text says what, and
// ErrCannotEncode is the cause callers test for.
kit::Error Refuse(std::string text) { return kit::WrapErrors(std::move(text), {ErrCannotEncode}); }

// The output buffer of one thread. Marshal writes the stanza into it and
// copies the result out at its exact size, so neither growing nor the
// zero-filling of a std::string's resize is paid for every stanza.
struct Scratch {
  char* data = nullptr;
  size_t size = 0;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(data); }
};
thread_local Scratch scratch;

// Writes one node into the thread's scratch buffer, with room made once per
// item (an attribute, a list header, a text), not per byte. The write
// position travels as an argument and a result of every function rather
// than as a member: the compiler would otherwise have to reload it after
// every byte written, since a char store may change any object. A node the
// wire form cannot carry leaves its error in err_; writing goes on (the
// bytes are then thrown away), so the common path carries no failure
// checks.
class Encoder {
 public:
  Encoder() : tokens_(token::TokenIndex::Get()) {
    if (scratch.data == nullptr) {
      scratch.data = static_cast<char*>(std::malloc(kFirstBuffer));
      if (scratch.data == nullptr) std::abort();
      scratch.size = kFirstBuffer;
    }
    base_ = scratch.data;
    end_ = base_ + scratch.size;
    header_ = base_;
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    scratch.data = base_;
    scratch.size = static_cast<size_t>(end_ - base_);
    if (scratch.size > kKeptBuffer) {
      std::free(scratch.data);
      scratch.data = nullptr;
      scratch.size = 0;
    }
  }

  // The flag byte and the node; the end of what was written.
  char* WriteFrame(const Node& n) {
    char* p = base_;
    *p++ = '\0';
    return WriteNode(n, p);
  }

  kit::Error TakeError() { return std::move(err_); }

  std::string Take(const char* end) const { return std::string(base_, static_cast<size_t>(end - base_)); }

 private:
  // The list header is written after the attributes, which are counted as
  // they are written: room for a one-byte size is left before the tag, and
  // the rare node that needs a two-byte size moves its tag and attributes
  // up by one. A node with children recurses here; the children without
  // any are written inline by the loop of their parent (WriteLeaf), which
  // spares them a call and the saving of registers.
  [[gnu::noinline]] char* WriteNode(const Node& n, char* p) {
    uint16_t tag = n.Tag.CodeBits();
    if (!IsCode(tag) || tag == kZeroCode) [[unlikely]] {
      if (IsZeroTag(n.Tag)) return WriteZero(p);
    }
    p = WriteHead(n, tag, p);
    if (const Nodes* nodes = n.Content.Children()) return WriteChildren(*nodes, p);
    if (!n.Content.IsNothing()) return WriteContent(n.Content, p);
    return p;
  }
  [[gnu::always_inline]] char* WriteLeaf(const Node& n, char* p) {
    if (!n.Content.IsNothing()) [[unlikely]]
      return WriteNode(n, p);
    uint16_t tag = n.Tag.CodeBits();
    if (!IsCode(tag) || tag == kZeroCode) [[unlikely]] {
      if (IsZeroTag(n.Tag)) return WriteZero(p);
    }
    return WriteHead(n, tag, p);
  }
  // A node whose tag is "0": an empty list, whatever else it holds.
  [[gnu::noinline]] char* WriteZero(char* p) {
    p = Reserve(p, 2);
    p[0] = static_cast<char>(token::List8);
    p[1] = 0;
    return p + 2;
  }

  // A node's tag (whose kept code is `tag`), attributes and list header.
  // Room for the header, the tag and every attribute written by their kept
  // codes is made at once; the slower forms make their own room and then
  // make it again for the rest.
  [[gnu::always_inline]] char* WriteHead(const Node& n, uint16_t tag, char* p) {
    // The attributes are found before the first byte is written, which the
    // compiler must otherwise assume may change them.
    const AttrMap::Entry* attr = n.Attrs.begin();
    const AttrMap::Entry* last = n.Attrs.end();
    size_t count = n.Attrs.size();
    size_t room = kAttrRoom * count + 2 + kItemRoom;
    p = Reserve(p, room);
    header_ = p;
    p = IsCode(tag) ? PutCode(p + 2, tag) : WriteTag(n.Tag, p + 2, room);
    for (; attr != last; attr++) p = WriteAttr(attr->first, attr->second, p, count, room);
    size_t size = 1 + 2 * count + (n.Content.IsNothing() ? 0 : 1);
    if (size < 256) [[likely]] {
      char* at = header_;
      at[0] = static_cast<char>(token::List8);
      at[1] = static_cast<char>(size);
    } else {
      p = WideHeader(size, n.Tag.view(), count, p);
    }
    return p;
  }

  // A tag without a kept code; makes the node's room again.
  [[gnu::noinline]] char* WriteTag(const Str& tag, char* p, size_t room) {
    return Reserve(WriteOtherStr(tag, tag.KeptCode(), p), room);
  }

  static bool IsZeroTag(const Str& tag) {
    uint16_t code = tag.KeptCode();
    if (code == kZeroCode) return true;
    return code == 0 && tag.view() == "0";
  }

  // A token code that the Str keeps (by KeptCode or CodeBits): neither
  // unknown (0) nor one of the codes of a text that is no token.
  static bool IsCode(uint16_t code) { return static_cast<uint16_t>(code - 1) < Str::kLastTokenCode; }
  // Both are token codes, in one comparison: the bits of either one, less
  // one, stand in their union, so a union below the limit holds two codes.
  // Some pairs make a larger union although both are codes (a word of the
  // last dictionary with a single-byte word or another of its own; words
  // of the second and third dictionaries; the first word of a dictionary
  // with its neighbours'): they are then written by the slower forms, to
  // the same bytes.
  static bool AreCodes(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(static_cast<uint16_t>(a - 1) | static_cast<uint16_t>(b - 1)) < Str::kLastTokenCode;
  }

  // Records the first failure; the rest of the stanza is written but
  // thrown away.
  void Fail(kit::Error err) {
    if (err_.ok()) err_ = std::move(err);
  }
  [[gnu::cold, gnu::noinline]] void FailList(size_t size) {
    Fail(Refuse(kit::Sprintf("a list of %d nodes is longer than a list header can count", size)));
  }
  [[gnu::cold, gnu::noinline]] void FailLength(size_t length) {
    Fail(Refuse(kit::Sprintf("length is too large: %d", length)));
  }
  [[gnu::cold, gnu::noinline]] void FailDevice(const types::JID& jid) {
    // The agent-device form has one byte for the device; a larger number
    // would reach the peer as a different device.
    Fail(Refuse(kit::Sprintf("device %d of %s does not fit in one byte", jid.Device, jid.String())));
  }

  // The header of a node of 256 entries or more, whose tag and attributes
  // stand after a two-byte room at header_, up to `p`.
  [[gnu::noinline]] char* WideHeader(size_t size, std::string_view tag, size_t count, char* p) {
    if (size > kMaxListSize) {
      Fail(Refuse(kit::Sprintf("node <%s> has %d attributes, more than a list header can count", tag, count)));
      return p;
    }
    p = Reserve(p, 1);
    char* at = header_;
    std::memmove(at + 3, at + 2, static_cast<size_t>(p - at) - 2);
    at[0] = static_cast<char>(token::List16);
    at[1] = static_cast<char>(size >> 8);
    at[2] = static_cast<char>(size);
    return p + 1;
  }

  // Makes room for `n` more bytes after `p`; the position, moved when the
  // buffer moved.
  char* Reserve(char* p, size_t n) {
    if (static_cast<size_t>(end_ - p) < n) [[unlikely]]
      return Grow(p, n);
    return p;
  }
  [[gnu::noinline]] char* Grow(char* p, size_t n) {
    size_t used = static_cast<size_t>(p - base_);
    size_t header = static_cast<size_t>(header_ - base_);
    size_t size = std::max(2 * static_cast<size_t>(end_ - base_), used + n);
    char* data = static_cast<char*>(std::realloc(base_, size));
    if (data == nullptr) std::abort();
    header_ = data + header;
    base_ = data;
    end_ = data + size;
    return data + used;
  }

  // The Put functions write into room already made and return the
  // position after what they wrote.
  static char* PutInt16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
    return p + 2;
  }
  // A token code: one byte, or a dictionary byte and an index. Two bytes
  // of room.
  static char* PutCode(char* p, uint16_t code) {
    if (code > 0xFF) {
      p[0] = static_cast<char>(code >> 8);
      p[1] = static_cast<char>(code);
      return p + 2;
    }
    p[0] = static_cast<char>(code);
    return p + 1;
  }

  char* WriteListStart(size_t size, char* p) {
    p = Reserve(p, kItemRoom);
    if (size == 0) {
      *p = static_cast<char>(token::ListEmpty);
      return p + 1;
    }
    if (size < 256) {
      p[0] = static_cast<char>(token::List8);
      p[1] = static_cast<char>(size);
      return p + 2;
    }
    *p = static_cast<char>(token::List16);
    return PutInt16(p + 1, static_cast<uint16_t>(size));
  }

  // Writes one attribute unless its value is nothing or the empty text;
  // takes one off `count` for an attribute it leaves out. Room for one by kept codes is there; the slower forms
  // make `room` again after them.
  [[gnu::always_inline]] char* WriteAttr(const Str& key, const Value& value, char* p, size_t& count, size_t room) {
    if (const Str* text = value.Text()) [[likely]] {
      uint16_t code = text->CodeBits();
      uint16_t key_code = key.CodeBits();
      if (AreCodes(code, key_code)) [[likely]] {
        return PutCode(PutCode(p, key_code), code);
      }
      if (text->empty()) {
        count--;
        return p;
      }
      // The code bits of a text known to pack are its KeptCode, except for
      // a text of Str::kInlineCapacity bytes, which the slow form takes.
      if (code >= Str::kNoTokenNibble && code != Str::kNoToken && IsCode(key_code)) {
        // Message IDs and times, in the attribute's room.
        std::string_view packed = text->view();
        if (packed.size() <= kShortPacked) {
          return PutKnownPacked(packed, code == Str::kNoTokenNibble, PutCode(p, key_code));
        }
        return WritePackedAttr(key_code, packed, code == Str::kNoTokenNibble, p, room);
      }
      return WriteSlowAttr(key, *text, p, room);
    }
    if (value.IsNothing()) {
      count--;
      return p;
    }
    if (const types::JID* jid = value.JID()) {
      uint16_t key_code = key.CodeBits();
      if (IsCode(key_code)) return WriteJIDAttr(key_code, *jid, p, room);
    }
    return WriteOtherAttr(key, value, p, room);
  }
  // A JID attribute whose key keeps its code. The commonest JIDs (a user
  // of 8 to kLongestDigits digits at the user server, "lid" or the group
  // server) are written in the attribute's room; the others make the
  // node's room again after them.
  [[gnu::noinline]] char* WriteJIDAttr(uint16_t key_code, const types::JID& jid, char* p, size_t room) {
    p = PutCode(p, key_code);
    std::string_view user = jid.User;
    // (A user longer than every packable token is never a token itself.)
    if (user.size() >= 8 && user.size() <= kLongestDigits && user.size() > tokens_.LongestPackable()) {
      // The agent byte of the device form: 0 at the user server, 1 at
      // "lid"; a group JID has no device form.
      uint16_t server = 0;
      uint8_t agent = 0;
      bool group = false;
      std::string_view name = jid.Server;
      if (name == types::DefaultUserServer) {
        server = kServerCodes.user;
      } else if (name == types::HiddenUserServer) {
        server = kServerCodes.lid;
        agent = 1;
      } else if (name == types::GroupServer) {
        server = kServerCodes.group;
        group = true;
      }
      if (server != 0) {
        if (jid.Device == 0 || group) {
          if (char* end = PutDigits(user, p + 1)) {
            *p = static_cast<char>(token::JIDPair);
            return PutCode(end, server);
          }
        } else if (jid.Device <= 255) {
          if (char* end = PutDigits(user, p + 3)) {
            p[0] = static_cast<char>(token::ADJID);
            p[1] = static_cast<char>(agent);
            p[2] = static_cast<char>(jid.Device);
            return end;
          }
        }
      }
    }
    return Reserve(WriteJID(jid, p), room);
  }
  // An attribute whose key keeps its code and whose value is known to
  // pack (message IDs, times).
  [[gnu::noinline]] char* WritePackedAttr(uint16_t key_code, std::string_view text, bool nibble, char* p, size_t room) {
    p = Reserve(PutCode(p, key_code), kTextSlack + text.size());
    return Reserve(PutKnownPacked(text, nibble, p), room);
  }
  [[gnu::noinline]] char* WriteSlowAttr(const Str& key, const Str& text, char* p, size_t room) {
    uint16_t code = text.KeptCode();
    p = Reserve(WriteStr(key, p), 2);
    if (IsCode(code)) {
      p = PutCode(p, code);
    } else {
      p = WriteOtherStr(text, code, Reserve(p, 2));
    }
    return Reserve(p, room);
  }
  [[gnu::noinline]] char* WriteOtherAttr(const Str& key, const Value& value, char* p, size_t room) {
    // A value that is a child list writes headers of its own.
    size_t header = static_cast<size_t>(header_ - base_);
    p = Reserve(Write(value, WriteStr(key, p)), room);
    header_ = base_ + header;
    return p;
  }

  // A node's content: a child list or text inline, the rest through Write.
  char* WriteContent(const Value& v, char* p) {
    if (const Nodes* nodes = v.Children()) return WriteNodes(*nodes, p);
    if (const Bytes* bytes = v.ByteContent()) return WriteBytes(bytes->data.view(), p);
    if (const Str* text = v.Text()) return WriteStr(*text, Reserve(p, 2));
    return Write(v, p);
  }

  [[gnu::noinline]] char* WriteNodes(const Nodes& nodes, char* p) { return WriteChildren(nodes, p); }
  [[gnu::always_inline]] char* WriteChildren(const Nodes& nodes, char* p) {
    if (nodes.size() > kMaxListSize) [[unlikely]] {
      FailList(nodes.size());
      return p;
    }
    p = WriteListStart(nodes.size(), p);
    for (const Node& n : nodes) p = WriteLeaf(n, p);
    return p;
  }

  [[gnu::noinline]] char* Write(const Value& v, char* p) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        p = Reserve(p, 1);
        *p = static_cast<char>(token::ListEmpty);
        return p + 1;
      case Value::Kind::kText:
        return WriteStr(*v.Text(), Reserve(p, 2));
      case Value::Kind::kInt:
        return WriteNumber(*v.Int(), p);
      case Value::Kind::kUint:
        return WriteNumber(*v.Uint(), p);
      case Value::Kind::kBool:
        return WriteString(*v.Bool() ? "true" : "false", p);
      case Value::Kind::kJID:
        return WriteJID(*v.JID(), p);
      case Value::Kind::kBytes:
        return WriteBytes(v.ByteContent()->data.view(), p);
      case Value::Kind::kNodes:
        return WriteNodes(*v.Children(), p);
    }
    return p;
  }

  // A number is written as its decimal text.
  template <class T>
  char* WriteNumber(T n, char* p) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
    (void)ec;  // 24 bytes hold every 64-bit number
    return WriteString(std::string_view(buf, static_cast<size_t>(end - buf)), p);
  }

  char* WriteBytes(std::string_view data, char* p) {
    if (data.size() > kMaxByteLength) [[unlikely]] {
      FailLength(data.size());
      return p;
    }
    return PutRaw(data, Reserve(p, kTextSlack + data.size()));
  }

  // A raw form with its length; room made, length within the limit.
  static char* PutRaw(std::string_view data, char* p) {
    size_t length = data.size();
    if (length < 256) {
      p[0] = static_cast<char>(token::Binary8);
      p[1] = static_cast<char>(length);
      p += 2;
    } else if (length < (1u << 20)) {
      p[0] = static_cast<char>(token::Binary20);
      p[1] = static_cast<char>((length >> 16) & 0x0F);
      p[2] = static_cast<char>(length >> 8);
      p[3] = static_cast<char>(length);
      p += 4;
    } else {
      p[0] = static_cast<char>(token::Binary32);
      p[1] = static_cast<char>(length >> 24);
      p[2] = static_cast<char>(length >> 16);
      p[3] = static_cast<char>(length >> 8);
      p[4] = static_cast<char>(length);
      p += 5;
    }
    if (length >= 16 && length <= 64) {
      // Short byte content (keys, hashes) in blocks of sixteen, the last
      // one ending at the end, without a call.
      for (size_t i = 0; i + 16 < length; i += 16) std::memcpy(p + i, data.data() + i, 16);
      std::memcpy(p + length - 16, data.data() + length - 16, 16);
    } else if (length != 0) {
      std::memcpy(p, data.data(), length);
    }
    return p + length;
  }

  // A text looked up in the token index. A packable text longer than any
  // packable token is packed without the look-up.
  char* WriteString(std::string_view s, char* p) {
    if (s.size() > tokens_.LongestPackable() && s.size() <= kMaxPackedLength) {
      p = Reserve(p, kTextSlack + s.size());
      // Phone numbers and times first, without the general checks.
      if (s.size() >= 8 && s.size() <= kLongestDigits) {
        if (char* end = PutDigits(s, p)) return end;
      }
      if (char* end = PutPacked(s, p)) return end;
      if (uint16_t code = tokens_.Find(s)) return PutCode(p, code);
      return PutRaw(s, p);
    }
    if (uint16_t code = tokens_.Find(s)) return PutCode(Reserve(p, 2), code);
    return PutOther(s, p);
  }

  // A Str: through the token code it keeps, when it keeps one. Two bytes
  // of room.
  [[gnu::always_inline]] char* WriteStr(const Str& s, char* p) {
    uint16_t code = s.CodeBits();
    if (IsCode(code)) [[likely]]
      return PutCode(p, code);
    return WriteOtherStr(s, s.KeptCode(), p);
  }

  // A Str that keeps no token code: looked up, or known to be no token,
  // and then known to pack in one form or in neither.
  [[gnu::noinline]] char* WriteOtherStr(const Str& s, uint16_t code, char* p) {
    std::string_view text = s.view();
    if (code == 0) return WriteString(text, p);
    if (code == Str::kNoToken) {
      if (text.size() > kMaxByteLength) [[unlikely]] {
        FailLength(text.size());
        return p;
      }
      return PutRaw(text, Reserve(p, kTextSlack + text.size()));
    }
    return PutKnownPacked(text, code == Str::kNoTokenNibble, Reserve(p, kTextSlack + text.size()));
  }

  // A text that is no token: packed when it can be, else raw.
  char* PutOther(std::string_view s, char* p) {
    if (s.size() > kMaxByteLength) [[unlikely]] {
      FailLength(s.size());
      return p;
    }
    p = Reserve(p, kTextSlack + s.size());
    if (s.size() <= kMaxPackedLength) {
      if (char* end = PutPacked(s, p)) return end;
    }
    return PutRaw(s, p);
  }

  // Writes `s` (at most kMaxPackedLength characters, kTextSlack + its
  // size of room) at `p` in nibble-packed form, else in hex-packed form,
  // and returns the end; null when neither form can carry it. One pass
  // packs and checks: the two forms code digits alike, and each has its
  // own other characters ("-" and "." against "A"-"F"), so the packed
  // bytes are the same whichever form the whole text takes.
  static char* PutPacked(std::string_view s, char* p) {
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    auto* out = reinterpret_cast<uint8_t*>(p) + 2;
    unsigned forms = kPack.kNibble | kPack.kHex;
    // The characters that pair up; an odd text's last one is written with
    // the padding code.
    size_t paired = n & ~size_t{1};
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen characters at a time. The last block ends at the last pair,
    // packing again a few characters of the one before it: it starts on
    // an even character and writes the same bytes there.
    if (paired >= 16) {
      for (; i + 16 <= paired; i += 16) {
        forms &= PackBlock16(in + i, out + i / 2);
        if (forms == 0) return nullptr;
      }
      if (i < paired) {
        forms &= PackBlock16(in + paired - 16, out + (paired - 16) / 2);
        if (forms == 0) return nullptr;
      }
      i = paired;
    }
#endif
    // Eight digits at a time in a shorter text, the commonest packed
    // texts (phone numbers, times); the last block again ends at the last
    // pair.
    if (paired >= 8 && paired < 16) {
      uint64_t first, last;
      std::memcpy(&first, in, 8);
      std::memcpy(&last, in + paired - 8, 8);
      if (AllDigits(first) && AllDigits(last)) {
        uint32_t a = PackDigits(first);
        uint32_t b = PackDigits(last);
        std::memcpy(out, &a, 4);
        std::memcpy(out + (paired - 8) / 2, &b, 4);
        i = paired;
      }
    }
    for (; i < paired; i += 2) {
      uint8_t a = kPack.codes[in[i]];
      uint8_t b = kPack.codes[in[i + 1]];
      forms &= a & b;
      if (forms == 0) return nullptr;
      out[i / 2] = static_cast<uint8_t>(a << 4 | (b & 0x0F));
    }
    if (paired < n) {
      uint8_t a = kPack.codes[in[paired]];
      forms &= a;
      if (forms == 0) return nullptr;
      out[paired / 2] = static_cast<uint8_t>(a << 4 | 0x0F);
    }
    size_t start = (n + 1) / 2;
    p[0] = static_cast<char>((forms & kPack.kNibble) ? token::Nibble8 : token::Hex8);
    p[1] = static_cast<char>(n % 2 == 1 ? start | 0x80 : start);
    return p + 2 + start;
  }

  // Writes `s` (8 to kLongestDigits characters, kTextSlack + its size of
  // room) at `p` in the nibble form when it is all digits, as PutPacked
  // would; else null.
  [[gnu::always_inline]] static char* PutDigits(std::string_view s, char* p) {
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    size_t paired = n & ~size_t{1};
    auto* out = reinterpret_cast<uint8_t*>(p) + 2;
    if (paired < n) {
      uint8_t c = in[paired];
      if (static_cast<uint8_t>(c - '0') > 9) return nullptr;
      out[paired / 2] = static_cast<uint8_t>((c - '0') << 4 | 0x0F);
    }
#if defined(__SSE2__)
    // Two blocks of sixteen (or of two times eight) characters, the second
    // ending at the last pair; a digit minus "0" is its code.
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    if (paired >= 16) {
      __m128i a = _mm_sub_epi8(Load16(in), zero);
      __m128i b = _mm_sub_epi8(Load16(in + paired - 16), zero);
      __m128i over = _mm_or_si128(_mm_subs_epu8(a, nine), _mm_subs_epu8(b, nine));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) return nullptr;
      StorePairs8(out, a);
      StorePairs8(out + (paired - 16) / 2, b);
    } else {
      __m128i a = _mm_sub_epi8(Load8x2(in, in + paired - 8), zero);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(a, nine), _mm_setzero_si128())) != 0xFFFF) return nullptr;
      StorePairs4x2(out, out + (paired - 8) / 2, a);
    }
#else
    uint64_t first, last;
    std::memcpy(&first, in, 8);
    std::memcpy(&last, in + paired - 8, 8);
    if (!AllDigits(first) || !AllDigits(last)) return nullptr;
    uint32_t a = PackDigits(first);
    uint32_t b = PackDigits(last);
    std::memcpy(out, &a, 4);
    std::memcpy(out + (paired - 8) / 2, &b, 4);
#endif
    size_t start = (n + 1) / 2;
    p[0] = static_cast<char>(token::Nibble8);
    p[1] = static_cast<char>(n % 2 == 1 ? start | 0x80 : start);
    return p + 2 + start;
  }

  // Writes `s`, which is known to pack in the nibble form when `nibble`,
  // else in the hex form (1 to kMaxPackedLength characters, kTextSlack +
  // its size of room), at `p`; the end. As PutPacked, without the checks.
  [[gnu::always_inline]] static char* PutKnownPacked(std::string_view s, bool nibble, char* p) {
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    auto* out = reinterpret_cast<uint8_t*>(p) + 2;
    size_t paired = n & ~size_t{1};
    size_t i = 0;
#if defined(__SSE2__)
    // Blocks of sixteen, the last one ending at the last pair; a text of
    // 8-15 characters in one block of its first and last eight.
    if (paired >= 16) {
      for (; i + 16 < paired; i += 16) StorePairs8(out + i / 2, KnownCodes16(Load16(in + i)));
      StorePairs8(out + (paired - 16) / 2, KnownCodes16(Load16(in + paired - 16)));
      i = paired;
    } else if (paired >= 8) {
      StorePairs4x2(out, out + (paired - 8) / 2, KnownCodes16(Load8x2(in, in + paired - 8)));
      i = paired;
    }
#else
    if (paired >= 8 && paired < 16) {
      uint64_t first, last;
      std::memcpy(&first, in, 8);
      std::memcpy(&last, in + paired - 8, 8);
      uint32_t a = PackDigits(KnownCodes(first, nibble));
      uint32_t b = PackDigits(KnownCodes(last, nibble));
      std::memcpy(out, &a, 4);
      std::memcpy(out + (paired - 8) / 2, &b, 4);
      i = paired;
    }
#endif
    for (; i < paired; i += 2) {
      out[i / 2] = static_cast<uint8_t>(kPack.codes[in[i]] << 4 | (kPack.codes[in[i + 1]] & 0x0F));
    }
    if (paired < n) out[paired / 2] = static_cast<uint8_t>(kPack.codes[in[paired]] << 4 | 0x0F);
    size_t start = (n + 1) / 2;
    p[0] = static_cast<char>(nibble ? token::Nibble8 : token::Hex8);
    p[1] = static_cast<char>(n % 2 == 1 ? start | 0x80 : start);
    return p + 2 + start;
  }
#if defined(__SSE2__)
  static __m128i Load16(const uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
  // Eight bytes at `first` in the low half, eight at `last` in the high.
  static __m128i Load8x2(const uint8_t* first, const uint8_t* last) {
    __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(last));
    return _mm_unpacklo_epi64(a, b);
  }
  // The codes of sixteen characters of a text known to pack, in either
  // form: digits are their low four bits; "-" (0x2D) and "." (0x2E), the
  // only characters below "0", are 10 and 11; "A" (0x41) to "F", the only
  // ones above "9", are 10 to 15.
  static __m128i KnownCodes16(__m128i v) {
    __m128i codes = _mm_and_si128(v, _mm_set1_epi8(0x0F));
    codes = _mm_sub_epi8(codes, _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(3)));
    return _mm_add_epi8(codes, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('9')), _mm_set1_epi8(9)));
  }
  // Sixteen codes (below 16) paired two to a byte, the first in the high
  // nibble, in the low eight bytes.
  static __m128i PairUp(__m128i codes) {
    __m128i pairs = _mm_or_si128(_mm_slli_epi16(codes, 4), _mm_srli_epi16(codes, 8));
    pairs = _mm_and_si128(pairs, _mm_set1_epi16(0x00FF));
    return _mm_packus_epi16(pairs, pairs);
  }
  static void StorePairs8(uint8_t* out, __m128i codes) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), PairUp(codes));
  }
  // The first eight codes' four bytes at `first`, the last eight's at
  // `last`.
  static void StorePairs4x2(uint8_t* first, uint8_t* last, __m128i codes) {
    __m128i packed = PairUp(codes);
    uint32_t a = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
    uint32_t b = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
    std::memcpy(first, &a, 4);
    std::memcpy(last, &b, 4);
  }
#else
  // The codes (in the low four bits of each byte) of eight characters of
  // one packed form: digits are their low four bits; "-" (0x2D) and "."
  // are 10 and 11, the only nibble characters without bit 4; "A" (0x41) to
  // "F" are 10 to 15, the only hex characters with bit 6.
  static uint64_t KnownCodes(uint64_t v, bool nibble) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    if (nibble) return (v & 0x0F0F0F0F0F0F0F0FULL) - 3 * ((~v >> 4) & kOnes);
    return (v & 0x0F0F0F0F0F0F0F0FULL) + 9 * ((v >> 6) & kOnes);
  }
#endif

  // Whether all eight bytes of `v` are the digits "0"-"9": each byte is
  // 0x3N with N + 6 below 16 (no byte carries into the next when all are
  // 0x3N).
  static bool AllDigits(uint64_t v) {
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr uint64_t kThrees = 0x3030303030303030ULL;
    return (v & kHighNibbles) == kThrees && ((v + 0x0606060606060606ULL) & kHighNibbles) == kThrees;
  }
  // Eight digits (first in the lowest byte) packed two to a byte, first
  // digit in the high nibble, in memory order.
  static uint32_t PackDigits(uint64_t v) {
    static_assert(std::endian::native == std::endian::little, "loads assume little-endian order");
    v &= 0x0F0F0F0F0F0F0F0FULL;
    // Each 16-bit lane: low byte = first code << 4 | second code.
    v = ((v & 0x00FF00FF00FF00FFULL) << 4 | (v & 0xFF00FF00FF00FF00ULL) >> 8) & 0x00FF00FF00FF00FFULL;
    v = (v | v >> 8) & 0x0000FFFF0000FFFFULL;
    v = (v | v >> 16) & 0x00000000FFFFFFFFULL;
    return static_cast<uint32_t>(v);
  }

#if defined(__SSE2__)
  // Packs the sixteen characters at `in` into eight bytes at `out`; returns
  // the forms (kPack.kNibble, kPack.kHex) that can carry all of them. Bytes
  // of 0x80 and above are negative to the signed comparisons and fall
  // outside every range.
  static unsigned PackBlock16(const uint8_t* in, uint8_t* out) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    auto in_range = [v](char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    __m128i digit = in_range('0', '9');
    __m128i sign = in_range('-', '.');
    __m128i letter = in_range('A', 'F');
    unsigned forms = 0;
    if (_mm_movemask_epi8(_mm_or_si128(digit, sign)) == 0xFFFF) forms |= kPack.kNibble;
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xFFFF) forms |= kPack.kHex;
    // Digits are their low four bits; "-" (0x2D) and "." (0x2E) are 10 and
    // 11; "A" (0x41) to "F" are 10 to 15.
    __m128i codes = _mm_and_si128(v, _mm_set1_epi8(0x0F));
    codes = _mm_sub_epi8(codes, _mm_and_si128(sign, _mm_set1_epi8(3)));
    codes = _mm_add_epi8(codes, _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds a pair, the first character in its low byte.
    __m128i pairs = _mm_or_si128(_mm_slli_epi16(codes, 4), _mm_srli_epi16(codes, 8));
    pairs = _mm_and_si128(pairs, _mm_set1_epi16(0x00FF));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return forms;
  }
#endif

  char* WriteJID(const types::JID& jid, char* p) {
    std::string_view server = jid.Server;
    Server kind = Classify(server);
    if (((kind == Server::kUser || kind == Server::kLID) && jid.Device != 0) || kind == Server::kHosted ||
        kind == Server::kHostedLID) {
      if (jid.Device > 255) {
        FailDevice(jid);
        return p;
      }
      static constexpr uint8_t kAgents[] = {0, 1, 128, 129};
      p = Reserve(p, 3);
      p[0] = static_cast<char>(token::ADJID);
      p[1] = static_cast<char>(kAgents[static_cast<int>(kind)]);
      p[2] = static_cast<char>(jid.Device);
      return WriteString(jid.User, p + 3);
    }
    if (kind == Server::kMessenger) {
      p = Reserve(p, 1);
      *p = static_cast<char>(token::FBJID);
      p = WriteString(jid.User, p + 1);
      p = PutInt16(Reserve(p, 2), jid.Device);
      return WriteString(server, p);
    }
    if (kind == Server::kInterop) {
      p = Reserve(p, 1);
      *p = static_cast<char>(token::InteropJID);
      p = WriteString(jid.User, p + 1);
      p = Reserve(p, 4);
      p = PutInt16(p, jid.Device);
      p = PutInt16(p, jid.Integrator);
      return WriteString(server, p);
    }
    p = Reserve(p, 2);
    *p++ = static_cast<char>(token::JIDPair);
    if (jid.User.empty()) {
      *p++ = static_cast<char>(token::ListEmpty);
    } else {
      p = WriteString(jid.User, p);
    }
    // The commonest servers without a look-up.
    uint16_t code = 0;
    if (kind == Server::kUser) {
      code = kServerCodes.user;
    } else if (kind == Server::kLID) {
      code = kServerCodes.lid;
    } else if (kind == Server::kGroup) {
      code = kServerCodes.group;
    }
    if (code != 0) return PutCode(Reserve(p, 2), code);
    return WriteString(server, p);
  }

  // The servers that choose a JID form, and the commonest others. The
  // first four are in the order of their agent bytes.
  enum class Server { kUser, kLID, kHosted, kHostedLID, kMessenger, kInterop, kGroup, kOther };
  static Server Classify(std::string_view server) {
    switch (server.size()) {
      case types::DefaultUserServer.size():
        if (server == types::DefaultUserServer) return Server::kUser;
        break;
      case types::HiddenUserServer.size():
        if (server == types::HiddenUserServer) return Server::kLID;
        break;
      case types::HostedServer.size():
        if (server == types::HostedServer) return Server::kHosted;
        break;
      case types::HostedLIDServer.size():
        if (server == types::HostedLIDServer) return Server::kHostedLID;
        break;
      case types::MessengerServer.size():
        static_assert(types::MessengerServer.size() == types::GroupServer.size());
        if (server == types::GroupServer) return Server::kGroup;
        if (server == types::MessengerServer) return Server::kMessenger;
        break;
      case types::InteropServer.size():
        if (server == types::InteropServer) return Server::kInterop;
        break;
    }
    return Server::kOther;
  }

  const token::TokenIndex& tokens_;
  // The scratch buffer while this encoder writes into it.
  char* base_;
  char* end_;
  // The list header of the node whose attributes are being written, which
  // is filled in after them; moved with the buffer.
  char* header_;
  kit::Error err_;
};

}  // namespace

kit::Result<std::string> Marshal(const Node& node) {
  Encoder e;
  char* end = e.WriteFrame(node);
  if (kit::Error err = e.TakeError()) return err;
  return e.Take(end);
}

}  // namespace chatlane::binary
