#include "chatlane/binary/encoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "chatlane/binary/errors.h"
#include "chatlane/binary/token/token.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

constexpr size_t kMaxListSize = 65535;
constexpr size_t kMaxByteLength = 2147483646;  // 2^31 - 2
constexpr size_t kMaxPackedLength = 127;
// The most bytes a text's leading form takes besides its content: a raw
// form's tag and four length bytes.
constexpr size_t kMaxTextOverhead = 5;
// The output starts this large and doubles as it fills.
constexpr size_t kFirstBuffer = 512;

// Per character: whether it can be nibble-packed (1) or hex-packed (2), and
// its codes in both forms.
struct PackTables {
  uint8_t forms[256] = {};
  uint8_t nibble[256] = {};
  uint8_t hex[256] = {};
  constexpr PackTables() {
    for (int c = '0'; c <= '9'; c++) {
      forms[c] = 3;
      nibble[c] = static_cast<uint8_t>(c - '0');
      hex[c] = static_cast<uint8_t>(c - '0');
    }
    forms[static_cast<uint8_t>('-')] = 1;
    nibble[static_cast<uint8_t>('-')] = 10;
    forms[static_cast<uint8_t>('.')] = 1;
    nibble[static_cast<uint8_t>('.')] = 11;
    for (int c = 'A'; c <= 'F'; c++) {
      forms[c] = 2;
      hex[c] = static_cast<uint8_t>(10 + (c - 'A'));
    }
  }
};
constexpr PackTables kPack;

// The error for a node the wire form cannot carry: the text says what, and
// ErrCannotEncode is the cause callers test for.
kit::Error Refuse(std::string text) { return kit::WrapErrors(std::move(text), {ErrCannotEncode}); }

// Writes one node into a growing buffer. The buffer is kept at its full
// size and written through a cursor, with room checked once per item (a
// list header, a text, a JID's fixed bytes), not per byte. A write that
// fails leaves its error in err_ and returns false all the way up.
class Encoder {
 public:
  Encoder() : tokens_(token::TokenIndex::Get()) {
    out_.resize(kFirstBuffer);
    pos_ = out_.data();
    end_ = pos_ + out_.size();
    *pos_++ = '\0';
  }

  bool WriteNode(const Node& n) {
    if (n.Tag == "0") {
      Reserve(2);
      PutByte(token::List8);
      PutByte(0);
      return true;
    }
    size_t count = 0;
    for (const auto& [key, value] : n.Attrs) {
      if (Written(value)) count++;
    }
    size_t size = 1 + 2 * count + (n.Content.IsNothing() ? 0 : 1);
    if (size > kMaxListSize) {
      return FailAttributes(n.Tag.view(), count);
    }
    WriteListStart(size);
    if (!WriteStr(n.Tag)) return false;
    for (const auto& [key, value] : n.Attrs) {
      if (!Written(value)) continue;
      if (!WriteStr(key) || !Write(value)) return false;
    }
    if (!n.Content.IsNothing()) return Write(n.Content);
    return true;
  }

  kit::Error TakeError() { return std::move(err_); }

  std::string Take() {
    out_.resize(static_cast<size_t>(pos_ - out_.data()));
    return std::move(out_);
  }

 private:
  static bool Written(const Value& v) {
    if (v.IsNothing()) return false;
    const Str* text = v.Text();
    return text == nullptr || !text->empty();
  }

  // The refusals, out of the way of the writing code.
  [[gnu::cold, gnu::noinline]] bool FailAttributes(std::string_view tag, size_t count) {
    err_ = Refuse(kit::Sprintf("node <%s> has %d attributes, more than a list header can count", tag, count));
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool FailList(size_t size) {
    err_ = Refuse(kit::Sprintf("a list of %d nodes is longer than a list header can count", size));
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool FailLength(size_t length) {
    err_ = Refuse(kit::Sprintf("length is too large: %d", length));
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool FailDevice(const types::JID& jid) {
    // The agent-device form has one byte for the device; a larger number
    // would reach the peer as a different device.
    err_ = Refuse(kit::Sprintf("device %d of %s does not fit in one byte", jid.Device, jid.String()));
    return false;
  }

  // Makes room for `n` more bytes.
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t used = static_cast<size_t>(pos_ - out_.data());
    out_.resize(std::max(2 * out_.size(), used + n));
    pos_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  // The Put functions write into room already reserved.
  void PutByte(uint8_t b) { *pos_++ = static_cast<char>(b); }
  void PutInt16(uint16_t v) {
    PutByte(static_cast<uint8_t>(v >> 8));
    PutByte(static_cast<uint8_t>(v));
  }

  void WriteListStart(size_t size) {
    Reserve(3);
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

  bool Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        Reserve(1);
        PutByte(token::ListEmpty);
        return true;
      case Value::Kind::kText:
        return WriteStr(*v.Text());
      case Value::Kind::kInt:
        return WriteNumber(*v.Int());
      case Value::Kind::kUint:
        return WriteNumber(*v.Uint());
      case Value::Kind::kBool:
        return WriteString(*v.Bool() ? "true" : "false");
      case Value::Kind::kJID:
        return WriteJID(*v.JID());
      case Value::Kind::kBytes:
        return WriteBytes(v.ByteContent()->data);
      case Value::Kind::kNodes: {
        const Nodes& nodes = *v.Children();
        if (nodes.size() > kMaxListSize) {
          return FailList(nodes.size());
        }
        WriteListStart(nodes.size());
        for (const Node& n : nodes) {
          if (!WriteNode(n)) return false;
        }
        return true;
      }
    }
    return true;
  }

  // A number is written as its decimal text.
  template <class T>
  bool WriteNumber(T n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
    (void)ec;  // 24 bytes hold every 64-bit number
    return WriteString(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  bool WriteBytes(std::string_view data) {
    if (data.size() > kMaxByteLength) return FailLength(data.size());
    Reserve(kMaxTextOverhead + data.size());
    PutRaw(data);
    return true;
  }

  // A raw form with its length; room reserved, length within the limit.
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

  // Inlined at every caller: most texts are tokens, and their path is
  // short.
  [[gnu::always_inline]] bool WriteString(std::string_view s) {
    if (s.size() > kMaxByteLength) return FailLength(s.size());
    // Every form of a text fits in its length and a raw form's header.
    Reserve(kMaxTextOverhead + s.size());
    if (uint16_t code = tokens_.Find(s)) {
      if (code > 0xFF) PutByte(static_cast<uint8_t>(code >> 8));
      PutByte(static_cast<uint8_t>(code));
      return true;
    }
    PutOther(s);
    return true;
  }

  // A Str: through the token code it keeps, when it keeps one.
  [[gnu::always_inline]] bool WriteStr(const Str& s) {
    uint16_t code = s.TokenCode();
    if (code == 0) return WriteString(s.view());
    if (code == Str::kNoToken) {
      std::string_view text = s.view();
      if (text.size() > kMaxByteLength) return FailLength(text.size());
      Reserve(kMaxTextOverhead + text.size());
      PutOther(text);
      return true;
    }
    Reserve(2);
    if (code > 0xFF) PutByte(static_cast<uint8_t>(code >> 8));
    PutByte(static_cast<uint8_t>(code));
    return true;
  }

  // A text that is no token, room reserved.
  [[gnu::noinline]] void PutOther(std::string_view s) {
    if (s.size() <= kMaxPackedLength && PutPacked(s)) return;
    PutRaw(s);
  }

  // Writes `s` (at most kMaxPackedLength characters, room reserved) in
  // nibble-packed form, else in hex-packed form; false, with nothing
  // written, when neither form can carry it. One pass packs and checks: the
  // two forms code digits alike, so the bytes packed before the first hex
  // letter stand in either form, and the pass goes on with hex codes from
  // there. Runs of eight digits or hex digits are checked and packed eight
  // at a time.
  bool PutPacked(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    uint8_t* out = reinterpret_cast<uint8_t*>(pos_) + 2;
    uint8_t forms = 3;
    size_t i = 0;
    auto pair = [&](uint8_t first, uint8_t second) {
      forms &= kPack.forms[first] & kPack.forms[second];
      const uint8_t* code = (forms & 1) ? kPack.nibble : kPack.hex;
      *out++ = static_cast<uint8_t>(code[first] << 4 | code[second]);
      return forms != 0;
    };
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (AllDigits(v)) {
        uint32_t packed = Pack(v);
        std::memcpy(out, &packed, 4);
        out += 4;
        continue;
      }
      if (AllHexDigits(v)) {
        // A hex letter: only the hex form is left.
        forms &= 2;
        if (forms == 0) return false;
        uint32_t packed = Pack(HexCodes(v));
        std::memcpy(out, &packed, 4);
        out += 4;
        continue;
      }
      for (size_t j = i; j < i + 8; j += 2) {
        if (!pair(p[j], p[j + 1])) return false;
      }
    }
    for (; i + 1 < n; i += 2) {
      if (!pair(p[i], p[i + 1])) return false;
    }
    if (i < n) {
      forms &= kPack.forms[p[i]];
      if (forms == 0) return false;
      const uint8_t* code = (forms & 1) ? kPack.nibble : kPack.hex;
      *out++ = static_cast<uint8_t>(code[p[i]] << 4 | 15);
    }
    uint8_t start = static_cast<uint8_t>((n + 1) / 2);
    if (n % 2 == 1) start |= 0x80;
    PutByte((forms & 1) ? token::Nibble8 : token::Hex8);
    PutByte(start);
    pos_ += start & 0x7F;
    return true;
  }

  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHigh = 0x8080808080808080ULL;

  // The high bit of each byte of `v` (all below 0x80) that lies in
  // [lo, hi]: no byte overflows, so no carry crosses into the next.
  static constexpr uint64_t InRange(uint64_t v, uint8_t lo, uint8_t hi) {
    return (v + kOnes * (0x80 - lo)) & ~(v + kOnes * (0x7F - hi)) & kHigh;
  }
  // Whether all eight bytes of `v` are ASCII digits.
  static bool AllDigits(uint64_t v) { return (v & kHigh) == 0 && InRange(v, '0', '9') == kHigh; }
  // Whether all eight bytes of `v` are digits or the letters A-F.
  static bool AllHexDigits(uint64_t v) {
    return (v & kHigh) == 0 && (InRange(v, '0', '9') | InRange(v, 'A', 'F')) == kHigh;
  }
  // The hex codes of eight hex digits: the low nibble, plus 9 for a letter
  // (whose 0x40 bit is set).
  static uint64_t HexCodes(uint64_t v) { return (v & 0x0F0F0F0F0F0F0F0FULL) + 9 * ((v >> 6) & kOnes); }

  // Eight codes of at most 15 (first in the lowest byte) packed two to a
  // byte, first code in the high nibble, in memory order.
  static uint32_t Pack(uint64_t v) {
    static_assert(std::endian::native == std::endian::little, "loads assume little-endian order");
    v &= 0x0F0F0F0F0F0F0F0FULL;
    // Each 16-bit lane: low byte = first code << 4 | second code.
    v = ((v & 0x00FF00FF00FF00FFULL) << 4 | (v & 0xFF00FF00FF00FF00ULL) >> 8) & 0x00FF00FF00FF00FFULL;
    v = (v | v >> 8) & 0x0000FFFF0000FFFFULL;
    v = (v | v >> 16) & 0x00000000FFFFFFFFULL;
    return static_cast<uint32_t>(v);
  }

  bool WriteJID(const types::JID& jid) {
    std::string_view server = jid.Server;
    bool userServer = server == types::DefaultUserServer || server == types::HiddenUserServer;
    bool hosted = server == types::HostedServer || server == types::HostedLIDServer;
    if ((userServer && jid.Device != 0) || hosted) {
      if (jid.Device > 255) {
        return FailDevice(jid);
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
      return WriteString(jid.User);
    }
    if (server == types::MessengerServer) {
      Reserve(1);
      PutByte(token::FBJID);
      if (!WriteString(jid.User)) return false;
      Reserve(2);
      PutInt16(jid.Device);
      return WriteString(server);
    }
    if (server == types::InteropServer) {
      Reserve(1);
      PutByte(token::InteropJID);
      if (!WriteString(jid.User)) return false;
      Reserve(4);
      PutInt16(jid.Device);
      PutInt16(jid.Integrator);
      return WriteString(server);
    }
    Reserve(2);
    PutByte(token::JIDPair);
    if (jid.User.empty()) {
      PutByte(token::ListEmpty);
    } else if (!WriteString(jid.User)) {
      return false;
    }
    return WriteString(server);
  }

  const token::TokenIndex& tokens_;
  std::string out_;
  // The next byte to write and the end of the buffer, inside out_.
  char* pos_;
  char* end_;
  kit::Error err_;
};

}  // namespace

kit::Result<std::string> Marshal(const Node& node) {
  Encoder e;
  if (!e.WriteNode(node)) return e.TakeError();
  return e.Take();
}

}  // namespace chatlane::binary
