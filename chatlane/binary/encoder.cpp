#include "chatlane/binary/encoder.h"

#include <algorithm>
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
// Room for a text besides its characters: a raw form's tag and four length
// bytes, and the bytes that packing writes past its end.
constexpr size_t kTextSlack = 8;
// Room made at once for one attribute or one list header: two token codes
// of two bytes, or a header of three.
constexpr size_t kItemRoom = 4;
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

// Writes one node into the thread's scratch buffer through a cursor, with
// room made once per item (an attribute, a list header, a text), not per
// byte. A node the wire form cannot carry leaves its error in err_; writing
// goes on (the bytes are then thrown away), so the common path carries no
// failure checks.
class Encoder {
 public:
  Encoder() : tokens_(token::TokenIndex::Get()) {
    if (scratch.data == nullptr) {
      scratch.data = static_cast<char*>(std::malloc(kFirstBuffer));
      if (scratch.data == nullptr) std::abort();
      scratch.size = kFirstBuffer;
    }
    pos_ = scratch.data;
    end_ = pos_ + scratch.size;
    *pos_++ = '\0';
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    if (scratch.size > kKeptBuffer) {
      std::free(scratch.data);
      scratch.data = nullptr;
      scratch.size = 0;
    }
  }

  // The list header is written after the attributes, which are counted as
  // they are written: room for a one-byte size is left before the tag, and
  // the rare node that needs a two-byte size moves its tag and attributes
  // up by one.
  void WriteNode(const Node& n) {
    if (IsZeroTag(n.Tag)) {
      Reserve(2);
      PutByte(token::List8);
      PutByte(0);
      return;
    }
    Reserve(2 + kItemRoom);
    size_t header = Used();
    pos_ += 2;
    WriteStr(n.Tag);
    size_t count = 0;
    for (const auto& [key, value] : n.Attrs) count += WriteAttr(key, value);
    size_t size = 1 + 2 * count + (n.Content.IsNothing() ? 0 : 1);
    if (size < 256) [[likely]] {
      scratch.data[header] = static_cast<char>(token::List8);
      scratch.data[header + 1] = static_cast<char>(size);
    } else {
      WideHeader(header, size, n.Tag.view(), count);
    }
    if (!n.Content.IsNothing()) WriteContent(n.Content);
  }

  kit::Error TakeError() { return std::move(err_); }

  std::string Take() { return std::string(scratch.data, Used()); }

 private:
  size_t Used() const { return static_cast<size_t>(pos_ - scratch.data); }

  static bool IsZeroTag(const Str& tag) {
    uint16_t code = tag.TokenCode();
    if (code == kZeroCode) return true;
    return code == 0 && tag.view() == "0";
  }

  // A token code that the Str keeps: neither unknown (0) nor "no token".
  static bool IsCode(uint16_t code) { return static_cast<uint16_t>(code - 1) < Str::kNoToken - 1; }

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
  // stand after a two-byte room at `header`.
  [[gnu::noinline]] void WideHeader(size_t header, size_t size, std::string_view tag, size_t count) {
    if (size > kMaxListSize) {
      Fail(Refuse(kit::Sprintf("node <%s> has %d attributes, more than a list header can count", tag, count)));
      return;
    }
    Reserve(1);
    char* at = scratch.data + header;
    std::memmove(at + 3, at + 2, static_cast<size_t>(pos_ - at) - 2);
    pos_++;
    at[0] = static_cast<char>(token::List16);
    at[1] = static_cast<char>(size >> 8);
    at[2] = static_cast<char>(size);
  }

  // Makes room for `n` more bytes.
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) [[unlikely]]
      Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t used = Used();
    size_t size = std::max(2 * scratch.size, used + n);
    char* data = static_cast<char*>(std::realloc(scratch.data, size));
    if (data == nullptr) std::abort();
    scratch.data = data;
    scratch.size = size;
    pos_ = data + used;
    end_ = data + size;
  }

  // The Put functions write into room already made.
  void PutByte(uint8_t b) { *pos_++ = static_cast<char>(b); }
  void PutInt16(uint16_t v) {
    PutByte(static_cast<uint8_t>(v >> 8));
    PutByte(static_cast<uint8_t>(v));
  }
  // A token code: one byte, or a dictionary byte and an index. Two bytes
  // of room.
  void PutCode(uint16_t code) {
    bool wide = code > 0xFF;
    uint16_t bytes = wide ? static_cast<uint16_t>(code >> 8 | code << 8) : code;
    std::memcpy(pos_, &bytes, 2);  // little-endian: the first byte to write is the low one
    pos_ += wide ? 2 : 1;
  }

  void WriteListStart(size_t size) {
    Reserve(kItemRoom);
    if (size == 0) {
      PutByte(token::ListEmpty);
    } else if (size < 256) {
      PutByte(token::List8);
      PutByte(static_cast<uint8_t>(size));
    } else {
      PutByte(token::List16);
      PutInt16(static_cast<uint16_t>(size));
    }
  }

  // Writes one attribute unless its value is nothing or the empty text;
  // returns how many were written (0 or 1).
  [[gnu::always_inline]] size_t WriteAttr(const Str& key, const Value& value) {
    Reserve(kItemRoom);
    if (const Str* text = value.Text()) {
      uint16_t code = text->TokenCode();
      if (IsCode(code)) [[likely]] {
        WriteStr(key);
        PutCode(code);
        return 1;
      }
      if (text->empty()) return 0;
      WriteStr(key);
      WriteOtherStr(*text, code);
      return 1;
    }
    if (value.IsNothing()) return 0;
    WriteStr(key);
    Write(value);
    return 1;
  }

  // A node's content: a child list or text inline, the rest through Write.
  void WriteContent(const Value& v) {
    if (const Nodes* nodes = v.Children()) {
      WriteNodes(*nodes);
    } else if (const Bytes* bytes = v.ByteContent()) {
      WriteBytes(bytes->data.view());
    } else if (const Str* text = v.Text()) {
      Reserve(2);
      WriteStr(*text);
    } else {
      Write(v);
    }
  }

  void WriteNodes(const Nodes& nodes) {
    if (nodes.size() > kMaxListSize) [[unlikely]] {
      FailList(nodes.size());
      return;
    }
    WriteListStart(nodes.size());
    for (const Node& n : nodes) WriteNode(n);
  }

  [[gnu::noinline]] void Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        Reserve(1);
        PutByte(token::ListEmpty);
        return;
      case Value::Kind::kText:
        Reserve(2);
        WriteStr(*v.Text());
        return;
      case Value::Kind::kInt:
        WriteNumber(*v.Int());
        return;
      case Value::Kind::kUint:
        WriteNumber(*v.Uint());
        return;
      case Value::Kind::kBool:
        WriteString(*v.Bool() ? "true" : "false");
        return;
      case Value::Kind::kJID:
        WriteJID(*v.JID());
        return;
      case Value::Kind::kBytes:
        WriteBytes(v.ByteContent()->data.view());
        return;
      case Value::Kind::kNodes:
        WriteNodes(*v.Children());
        return;
    }
  }

  // A number is written as its decimal text.
  template <class T>
  void WriteNumber(T n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
    (void)ec;  // 24 bytes hold every 64-bit number
    WriteString(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  void WriteBytes(std::string_view data) {
    if (data.size() > kMaxByteLength) [[unlikely]] {
      FailLength(data.size());
      return;
    }
    Reserve(kTextSlack + data.size());
    PutRaw(data);
  }

  // A raw form with its length; room made, length within the limit.
  void PutRaw(std::string_view data) {
    size_t length = data.size();
    if (length < 256) {
      PutByte(token::Binary8);
      PutByte(static_cast<uint8_t>(length));
    } else if (length < (1u << 20)) {
      PutByte(token::Binary20);
      PutByte(static_cast<uint8_t>((length >> 16) & 0x0F));
      PutByte(static_cast<uint8_t>(length >> 8));
      PutByte(static_cast<uint8_t>(length));
    } else {
      PutByte(token::Binary32);
      PutByte(static_cast<uint8_t>(length >> 24));
      PutByte(static_cast<uint8_t>(length >> 16));
      PutByte(static_cast<uint8_t>(length >> 8));
      PutByte(static_cast<uint8_t>(length));
    }
    if (length != 0) std::memcpy(pos_, data.data(), length);
    pos_ += length;
  }

  // A text looked up in the token index.
  void WriteString(std::string_view s) {
    if (uint16_t code = tokens_.Find(s)) {
      Reserve(2);
      PutCode(code);
      return;
    }
    PutOther(s);
  }

  // A Str: through the token code it keeps, when it keeps one. Two bytes
  // of room.
  [[gnu::always_inline]] void WriteStr(const Str& s) {
    uint16_t code = s.TokenCode();
    if (IsCode(code)) [[likely]] {
      PutCode(code);
      return;
    }
    WriteOtherStr(s, code);
  }

  // A Str that keeps no token code: looked up, or known to be no token.
  [[gnu::noinline]] void WriteOtherStr(const Str& s, uint16_t code) {
    if (code == 0) {
      WriteString(s.view());
      return;
    }
    PutOther(s.view());
  }

  // A text that is no token: packed when it can be, else raw.
  void PutOther(std::string_view s) {
    if (s.size() > kMaxByteLength) [[unlikely]] {
      FailLength(s.size());
      return;
    }
    Reserve(kTextSlack + s.size());
    if (s.size() <= kMaxPackedLength && PutPacked(s)) return;
    PutRaw(s);
  }

  // Writes `s` (at most kMaxPackedLength characters, kTextSlack + its
  // size of room) in nibble-packed form, else in hex-packed form; false
  // when neither form can carry it. One pass packs and checks: the two
  // forms code digits alike, and each has its own other characters ("-"
  // and "." against "A"-"F"), so the packed bytes are the same whichever
  // form the whole text takes.
  bool PutPacked(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    auto* out = reinterpret_cast<uint8_t*>(pos_) + 2;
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
        forms &= PackBlock16(p + i, out + i / 2);
        if (forms == 0) return false;
      }
      if (i < paired) {
        forms &= PackBlock16(p + paired - 16, out + (paired - 16) / 2);
        if (forms == 0) return false;
      }
      i = paired;
    }
#endif
    for (; i < paired; i += 2) {
      uint8_t a = kPack.codes[p[i]];
      uint8_t b = kPack.codes[p[i + 1]];
      forms &= a & b;
      if (forms == 0) return false;
      out[i / 2] = static_cast<uint8_t>(a << 4 | (b & 0x0F));
    }
    if (paired < n) {
      uint8_t a = kPack.codes[p[paired]];
      forms &= a;
      if (forms == 0) return false;
      out[paired / 2] = static_cast<uint8_t>(a << 4 | 0x0F);
    }
    uint8_t start = static_cast<uint8_t>((n + 1) / 2);
    PutByte((forms & kPack.kNibble) ? token::Nibble8 : token::Hex8);
    PutByte(n % 2 == 1 ? start | 0x80 : start);
    pos_ += start;
    return true;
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

  void WriteJID(const types::JID& jid) {
    std::string_view server = jid.Server;
    bool userServer = server == types::DefaultUserServer || server == types::HiddenUserServer;
    bool hosted = server == types::HostedServer || server == types::HostedLIDServer;
    if ((userServer && jid.Device != 0) || hosted) {
      if (jid.Device > 255) {
        FailDevice(jid);
        return;
      }
      uint8_t agent = 0;
      if (server == types::HiddenUserServer) {
        agent = 1;
      } else if (server == types::HostedServer) {
        agent = 128;
      } else if (server == types::HostedLIDServer) {
        agent = 129;
      }
      Reserve(3);
      PutByte(token::ADJID);
      PutByte(agent);
      PutByte(static_cast<uint8_t>(jid.Device));
      WriteString(jid.User);
      return;
    }
    if (server == types::MessengerServer) {
      Reserve(1);
      PutByte(token::FBJID);
      WriteString(jid.User);
      Reserve(2);
      PutInt16(jid.Device);
      WriteString(server);
      return;
    }
    if (server == types::InteropServer) {
      Reserve(1);
      PutByte(token::InteropJID);
      WriteString(jid.User);
      Reserve(4);
      PutInt16(jid.Device);
      PutInt16(jid.Integrator);
      WriteString(server);
      return;
    }
    Reserve(2);
    PutByte(token::JIDPair);
    if (jid.User.empty()) {
      PutByte(token::ListEmpty);
    } else {
      WriteString(jid.User);
    }
    WriteString(server);
  }

  const token::TokenIndex& tokens_;
  // The next byte to write and the end of the scratch buffer.
  char* pos_;
  char* end_;
  kit::Error err_;
};

}  // namespace

kit::Result<std::string> Marshal(const Node& node) {
  Encoder e;
  e.WriteNode(node);
  if (kit::Error err = e.TakeError()) return err;
  return e.Take();
}

}  // namespace chatlane::binary
