// The client's node log: how a received node is written to it.
//
// Library: chatlane_core (chatlane/core/).
//
// Thread safety: a LoggedNode is a short-lived view of its caller's node.
#pragma once

#include <string>

#include "chatlane/binary/node.h"

namespace chatlane::core {

// A received node as the client's node log prints it: the text form, with
// the auth token of a media connection answer replaced by "[redacted]".
// Formats lazily (only when the line is written); `node` must outlive it.
struct LoggedNode {
  const binary::Node& node;
  std::string String() const;
};

}  // namespace chatlane::core
