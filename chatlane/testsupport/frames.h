// Frames as they travel inside the chat endpoint's websocket messages: a
// 3-byte big-endian length, then the payload. For tests, fakes and
// benchmarks that build the wire bytes themselves.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "chatlane/socket/framesocket.h"

namespace chatlane::testsupport {

// Writes the length `n` (below socket::FrameMaxSize) into out[0..2].
inline void PutFrameLength(char* out, size_t n) {
  out[0] = static_cast<char>(n >> 16);
  out[1] = static_cast<char>(n >> 8);
  out[2] = static_cast<char>(n);
}

// `payload` behind its length.
inline std::string Frame(std::string_view payload) {
  std::string out(socket::FrameLengthSize, '\0');
  PutFrameLength(out.data(), payload.size());
  out.append(payload);
  return out;
}

}  // namespace chatlane::testsupport
