// Unpack and Unmarshal: the payload of one received frame to a Node.
//
// The decoder reads the input in place, checks every length against the
// remaining input before allocating, and refuses nodes nested deeper than
// MaxNodeDepth. Unpack inflates compressed frames up to MaxInflatedSize.
//
// Thread safety: pure functions of their arguments; call them from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "kit/result.h"

namespace chatlane::binary {

// Far deeper than any stanza the service sends.
inline constexpr int MaxNodeDepth = 64;
// An inflated frame may be at most this large. Frames arrive at most 16 MiB
// compressed; the bound keeps a small compressed frame from claiming
// unbounded memory.
inline constexpr size_t MaxInflatedSize = 64u << 20;

// The node bytes of a frame: the rest after the flag byte, inflated when bit
// 0x02 of the flag is set. An empty frame is refused (ErrEmptyFrame).
kit::Result<std::string> Unpack(std::string_view frame);
// Same, inflating at most `limit` bytes (ErrFrameTooLarge beyond).
kit::Result<std::string> UnpackWithLimit(std::string_view frame, size_t limit);

// Decodes one node; all bytes must be used. The node keeps nothing of
// `data`: its texts are dictionary words or copies, placed in the stanza's
// NodeArena (node.h).
kit::Result<Node> Unmarshal(std::string_view data);

}  // namespace chatlane::binary
