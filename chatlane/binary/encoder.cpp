#include "chatlane/binary/encoder.h"

#include "chatlane/binary/errors.h"
#include "chatlane/binary/token/token.h"
#include "kit/format.h"

namespace chatlane::binary {

namespace {

constexpr size_t kMaxListSize = 65535;
constexpr size_t kMaxByteLength = 2147483646;  // 2^31 - 2
constexpr size_t kMaxPackedLength = 127;

int NibbleCode(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '-') return 10;
  if (c == '.') return 11;
  return -1;
}

int HexCode(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return 10 + (c - 'A');
  return -1;
}

// The error for a node the wire form cannot carry: the text says what, and
// ErrCannotEncode is the cause callers test for.
kit::Error Refuse(std::string text) { return kit::WrapErrors(std::move(text), {ErrCannotEncode}); }

class Encoder {
 public:
  Encoder() { out_.push_back('\0'); }

  kit::Error WriteNode(const Node& n) {
    if (n.Tag == "0") {
      PushByte(token::List8);
      PushByte(0);
      return {};
    }
    size_t count = 0;
    for (const auto& [key, value] : n.Attrs) {
      if (Written(value)) count++;
    }
    size_t size = 1 + 2 * count + (n.Content.IsNothing() ? 0 : 1);
    if (size > kMaxListSize) {
      return Refuse(
          kit::Sprintf("node <%s> has %d attributes, more than a list header can count", n.Tag.view(), count));
    }
    WriteListStart(size);
    TRY(WriteString(n.Tag));
    for (const auto& [key, value] : n.Attrs) {
      if (!Written(value)) continue;
      TRY(WriteString(key));
      TRY(Write(value));
    }
    if (!n.Content.IsNothing()) TRY(Write(n.Content));
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  static bool Written(const Value& v) {
    if (v.IsNothing()) return false;
    const Str* text = v.Text();
    return text == nullptr || !text->empty();
  }

  void PushByte(uint8_t b) { out_.push_back(static_cast<char>(b)); }

  void PushInt16(uint16_t v) {
    PushByte(static_cast<uint8_t>(v >> 8));
    PushByte(static_cast<uint8_t>(v));
  }

  void WriteListStart(size_t size) {
    if (size == 0) {
      PushByte(token::ListEmpty);
    } else if (size < 256) {
      PushByte(token::List8);
      PushByte(static_cast<uint8_t>(size));
    } else {
      PushByte(token::List16);
      PushInt16(static_cast<uint16_t>(size));
    }
  }

  kit::Error Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        PushByte(token::ListEmpty);
        return {};
      case Value::Kind::kText:
        return WriteString(*v.Text());
      case Value::Kind::kInt:
        return WriteString(std::to_string(*v.Int()));
      case Value::Kind::kUint:
        return WriteString(std::to_string(*v.Uint()));
      case Value::Kind::kBool:
        return WriteString(*v.Bool() ? "true" : "false");
      case Value::Kind::kJID:
        return WriteJID(*v.JID());
      case Value::Kind::kBytes:
        return WriteBytes(v.ByteContent()->data);
      case Value::Kind::kNodes: {
        const Nodes& nodes = *v.Children();
        if (nodes.size() > kMaxListSize) {
          return Refuse(kit::Sprintf("a list of %d nodes is longer than a list header can count", nodes.size()));
        }
        WriteListStart(nodes.size());
        for (const Node& n : nodes) TRY(WriteNode(n));
        return {};
      }
    }
    return {};
  }

  kit::Error WriteBytes(std::string_view data) {
    TRY(WriteByteLength(data.size()));
    out_.append(data);
    return {};
  }

  kit::Error WriteByteLength(size_t length) {
    if (length < 256) {
      PushByte(token::Binary8);
      PushByte(static_cast<uint8_t>(length));
    } else if (length < (1u << 20)) {
      PushByte(token::Binary20);
      PushByte(static_cast<uint8_t>((length >> 16) & 0x0F));
      PushByte(static_cast<uint8_t>(length >> 8));
      PushByte(static_cast<uint8_t>(length));
    } else if (length <= kMaxByteLength) {
      PushByte(token::Binary32);
      PushByte(static_cast<uint8_t>(length >> 24));
      PushByte(static_cast<uint8_t>(length >> 16));
      PushByte(static_cast<uint8_t>(length >> 8));
      PushByte(static_cast<uint8_t>(length));
    } else {
      return Refuse(kit::Sprintf("length is too large: %d", length));
    }
    return {};
  }

  kit::Error WriteString(std::string_view s) {
    if (auto single = token::IndexOfSingleToken(s)) {
      PushByte(*single);
      return {};
    }
    if (auto dbl = token::IndexOfDoubleByteToken(s)) {
      PushByte(static_cast<uint8_t>(token::Dictionary0 + dbl->dictionary));
      PushByte(dbl->index);
      return {};
    }
    if (s.size() <= kMaxPackedLength) {
      bool nibble = true;
      bool hex = true;
      for (char c : s) {
        if (NibbleCode(c) < 0) nibble = false;
        if (HexCode(c) < 0) hex = false;
        if (!nibble && !hex) break;
      }
      if (nibble) {
        WritePacked(s, token::Nibble8, NibbleCode);
        return {};
      }
      if (hex) {
        WritePacked(s, token::Hex8, HexCode);
        return {};
      }
    }
    return WriteBytes(s);
  }

  void WritePacked(std::string_view s, uint8_t form, int (*code)(char)) {
    PushByte(form);
    uint8_t start = static_cast<uint8_t>((s.size() + 1) / 2);
    if (s.size() % 2 == 1) start |= 0x80;
    PushByte(start);
    size_t i = 0;
    for (; i + 1 < s.size(); i += 2) PushByte(static_cast<uint8_t>((code(s[i]) << 4) | code(s[i + 1])));
    if (i < s.size()) PushByte(static_cast<uint8_t>((code(s[i]) << 4) | 15));
  }

  kit::Error WriteJID(const types::JID& jid) {
    const std::string& server = jid.Server;
    bool userServer = server == types::DefaultUserServer || server == types::HiddenUserServer;
    bool hosted = server == types::HostedServer || server == types::HostedLIDServer;
    if ((userServer && jid.Device != 0) || hosted) {
      if (jid.Device > 255) {
        // The agent-device form has one byte for the device; a larger
        // number would reach the peer as a different device.
        return Refuse(kit::Sprintf("device %d of %s does not fit in one byte", jid.Device, jid.String()));
      }
      PushByte(token::ADJID);
      uint8_t agent = 0;
      if (server == types::HiddenUserServer) {
        agent = 1;
      } else if (server == types::HostedServer) {
        agent = 128;
      } else if (server == types::HostedLIDServer) {
        agent = 129;
      }
      PushByte(agent);
      PushByte(static_cast<uint8_t>(jid.Device));
      return WriteString(jid.User);
    }
    if (server == types::MessengerServer) {
      PushByte(token::FBJID);
      TRY(WriteString(jid.User));
      PushInt16(jid.Device);
      return WriteString(server);
    }
    if (server == types::InteropServer) {
      PushByte(token::InteropJID);
      TRY(WriteString(jid.User));
      PushInt16(jid.Device);
      PushInt16(jid.Integrator);
      return WriteString(server);
    }
    PushByte(token::JIDPair);
    if (jid.User.empty()) {
      PushByte(token::ListEmpty);
    } else {
      TRY(WriteString(jid.User));
    }
    return WriteString(server);
  }

  std::string out_;
};

}  // namespace

kit::Result<std::string> Marshal(const Node& node) {
  Encoder e;
  if (kit::Error err = e.WriteNode(node)) return err;
  return e.Take();
}

}  // namespace chatlane::binary
