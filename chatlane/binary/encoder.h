// Marshal: a Node to the payload of one frame (flag byte 0, then the node).
//
// Thread safety: a pure function of its argument; call it from any thread.
// Each calling thread keeps one scratch buffer (up to 1 MiB) between calls,
// which the encoder writes into before copying the result out.
#pragma once

#include <string>

#include "chatlane/binary/node.h"
#include "kit/result.h"

namespace chatlane::binary {

// Encodes `node`. Never compresses. A node that the wire form cannot carry
// (a byte length of 2^31-1 or more, a list of more than 65535 entries, a
// device above 255 in the agent-device JID form) is refused with an error
// wrapping ErrCannotEncode; nothing is written for it.
kit::Result<std::string> Marshal(const Node& node);

}  // namespace chatlane::binary
