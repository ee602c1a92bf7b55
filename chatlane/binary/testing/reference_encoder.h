// A plain encoder of the binary node format, for tests and fuzz targets to
// hold Marshal to: one byte at a time, every text looked up in maps built
// straight from the dictionaries, every rule written as the format states
// it. Slow on purpose; never used outside tests.
//
// Thread safety: a pure function; the maps are built once, on first use.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "chatlane/binary/token/token.h"
#include "chatlane/types/jid.h"

namespace chatlane::binary::testing {

// The write methods append to one buffer and return false when a value has no encoding. Bytes
// written before a failure stay in the buffer, so a false result must be passed up to Marshal,
// which then drops the whole output.
class ReferenceEncoder {
 public:
  // The frame payload of `node`, or nothing when the format cannot carry
  // it (a list of more than 65535 entries, a device above 255 in the
  // agent-device form, a length of 2^31-1 or more).
  static std::optional<std::string> Marshal(const Node& node) {
    ReferenceEncoder e;
    // The frame opens with its flag byte; zero leaves the compression bit clear, so Unpack hands
    // back the rest as it stands.
    e.out_.push_back('\0');
    if (!e.WriteNode(node)) return std::nullopt;
    return e.out_;
  }

 private:
  // The transparent comparator lets a string_view be looked up without building a string first.
  struct Maps {
    std::map<std::string, uint8_t, std::less<>> single;
    std::map<std::string, std::pair<uint8_t, uint8_t>, std::less<>> dbl;
    Maps() {
      // Index 0 is the empty text and is left out, so an empty string is never written as a token.
      for (size_t i = 1; i < token::SingleByteTokenTable.size(); i++) {
        single.emplace(std::string(token::SingleByteTokenTable[i]), static_cast<uint8_t>(i));
      }
      for (size_t d = 0; d < token::DoubleByteTokenTables.size(); d++) {
        for (size_t i = 0; i < token::DoubleByteTokenTables[d].size(); i++) {
          dbl.emplace(std::string(token::DoubleByteTokenTables[d][i]),
                      std::pair<uint8_t, uint8_t>(static_cast<uint8_t>(d), static_cast<uint8_t>(i)));
        }
      }
    }
  };
  static const Maps& GetMaps() {
    static const Maps kMaps;
    return kMaps;
  }

  void Byte(int b) { out_.push_back(static_cast<char>(b)); }

  bool ListStart(size_t n) {
    // Counts use the shortest form, high byte first in the wide one: 5 gives 248 5, and 300 gives
    // 249 1 44.
    if (n == 0) {
      Byte(0);
    } else if (n < 256) {
      Byte(248);
      Byte(static_cast<int>(n));
    } else if (n <= 65535) {
      Byte(249);
      Byte(static_cast<int>(n >> 8));
      Byte(static_cast<int>(n & 0xFF));
    } else {
      return false;
    }
    return true;
  }

  bool WriteNode(const Node& n) {
    // The tag 0 stands for an empty list in the one-byte length form; its attributes and content
    // are not written.
    if (n.Tag.view() == "0") {
      Byte(248);
      Byte(0);
      return true;
    }
    // The list size goes out before the entries, so this test must stay the exact opposite of the
    // skip in the loop below. Attributes that are nothing or empty text are left out. Text gives
    // null for other kinds, so an empty byte value still counts.
    size_t count = 0;
    for (const auto& [key, value] : n.Attrs) {
      const Str* text = value.Text();
      if (!value.IsNothing() && (text == nullptr || !text->empty())) count++;
    }
    // One entry for the tag, two for each attribute written and one for content: two attributes
    // without content make 5.
    if (!ListStart(1 + 2 * count + (n.Content.IsNothing() ? 0 : 1))) return false;
    if (!WriteString(n.Tag.view())) return false;
    for (const auto& [key, value] : n.Attrs) {
      const Str* text = value.Text();
      if (value.IsNothing() || (text != nullptr && text->empty())) continue;
      if (!WriteString(key.view()) || !Write(value)) return false;
    }
    if (!n.Content.IsNothing()) return Write(n.Content);
    return true;
  }

  bool Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        Byte(0);
        return true;
      case Value::Kind::kText:
        return WriteString(v.Text()->view());
      // Numbers and booleans travel as their text, so they get the same tokens and packing as a
      // string with those characters.
      case Value::Kind::kInt:
        return WriteString(std::to_string(*v.Int()));
      case Value::Kind::kUint:
        return WriteString(std::to_string(*v.Uint()));
      case Value::Kind::kBool:
        return WriteString(*v.Bool() ? "true" : "false");
      case Value::Kind::kJID:
        return WriteJID(*v.JID());
      // Bytes skip the dictionaries and packing, so their content is always written raw behind a
      // length.
      case Value::Kind::kBytes:
        return WriteLength(v.ByteContent()->data.view());
      case Value::Kind::kNodes: {
        const Nodes& nodes = *v.Children();
        if (!ListStart(nodes.size())) return false;
        for (const Node& n : nodes) {
          if (!WriteNode(n)) return false;
        }
        return true;
      }
    }
    return false;
  }

  bool WriteLength(std::string_view data) {
    size_t n = data.size();
    // The smallest length form that fits is used. For example, 70000 bytes are 0x11170 and give
    // 253 1 17 112 before the data.
    if (n < 256) {
      Byte(252);
      Byte(static_cast<int>(n));
    } else if (n < (1u << 20)) {
      Byte(253);
      Byte(static_cast<int>((n >> 16) & 0x0F));
      Byte(static_cast<int>((n >> 8) & 0xFF));
      Byte(static_cast<int>(n & 0xFF));
    } else if (n < 2147483647) {
      Byte(254);
      for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<int>((n >> shift) & 0xFF));
    } else {
      return false;
    }
    out_.append(data);
    return true;
  }

  // A negative result means the character does not fit the alphabet. Code 15 is never produced
  // here, which leaves it free as the filler for odd lengths.
  static int NibbleCode(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '-') return 10;
    if (c == '.') return 11;
    return -1;
  }
  static int HexCode(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return 10 + (c - 'A');
    return -1;
  }

  // The order decides the output: single-byte token, double-byte token, nibble packing, hex
  // packing, then raw. Digits alone fit both alphabets and take the nibble form because it is
  // tried first.
  bool WriteString(std::string_view s) {
    const Maps& maps = GetMaps();
    if (auto it = maps.single.find(s); it != maps.single.end()) {
      Byte(it->second);
      return true;
    }
    if (auto it = maps.dbl.find(s); it != maps.dbl.end()) {
      Byte(236 + it->second.first);
      Byte(it->second.second);
      return true;
    }
    // The count byte keeps its high bit for odd lengths, so only seven bits hold the number of
    // packed bytes. An empty text passes the nibble test and is written as 255 0.
    if (s.size() <= 127) {
      for (auto [form, code] : {std::pair<int, int (*)(char)>{255, NibbleCode}, {251, HexCode}}) {
        bool all = true;
        for (char c : s) all = all && code(c) >= 0;
        if (!all) continue;
        Byte(form);
        // For 12345 the count is 3 with the odd bit set, 0x83, and the packed bytes are 0x12 0x34
        // 0x5F, the last half being filler.
        Byte(static_cast<int>((s.size() + 1) / 2 | (s.size() % 2 == 1 ? 0x80 : 0)));
        for (size_t i = 0; i < s.size(); i += 2) {
          int second = i + 1 < s.size() ? code(s[i + 1]) : 15;
          Byte(code(s[i]) << 4 | second);
        }
        return true;
      }
    }
    return WriteLength(s);
  }

  bool WriteJID(const types::JID& jid) {
    std::string_view server = jid.Server;
    bool user = server == types::DefaultUserServer || server == types::HiddenUserServer;
    bool hosted = server == types::HostedServer || server == types::HostedLIDServer;
    // In this form the agent byte stands for the server, which is not written. Hosted servers use
    // it even for device 0, while the two user servers use it only for a non-zero device and
    // otherwise fall to the pair form at the end.
    if ((user && jid.Device != 0) || hosted) {
      // The device has a single byte here, so a larger one is refused rather than cut.
      if (jid.Device > 255) return false;
      int agent = server == types::HiddenUserServer  ? 1
                  : server == types::HostedServer    ? 128
                  : server == types::HostedLIDServer ? 129
                                                     : 0;
      Byte(247);
      Byte(agent);
      Byte(jid.Device);
      return WriteString(jid.User);
    }
    if (server == types::MessengerServer) {
      Byte(246);
      if (!WriteString(jid.User)) return false;
      // This form has two bytes for the device, high byte first, so 300 becomes 1 44.
      Byte(jid.Device >> 8);
      Byte(jid.Device & 0xFF);
      return WriteString(server);
    }
    if (server == types::InteropServer) {
      Byte(245);
      if (!WriteString(jid.User)) return false;
      Byte(jid.Device >> 8);
      Byte(jid.Device & 0xFF);
      Byte(jid.Integrator >> 8);
      Byte(jid.Integrator & 0xFF);
      return WriteString(server);
    }
    Byte(250);
    // A missing user is a plain zero byte; WriteString would give 255 0 instead.
    if (jid.User.empty()) {
      Byte(0);
    } else if (!WriteString(jid.User)) {
      return false;
    }
    return WriteString(server);
  }

  std::string out_;
};

}  // namespace chatlane::binary::testing
