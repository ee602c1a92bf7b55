// The protobuf wire format's base-128 varint, for the encodings the send
// area writes by hand (the device-sent copy, the reporting content).
//
// Thread safety: a pure function.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <string>

namespace chatlane::send {

// Appends `v` as a varint: seven bits a byte, the lowest first, the high
// bit set on every byte but the last.
inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace chatlane::send
