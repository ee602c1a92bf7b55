// What the query area's components use of the client beside
// core::Services: a request ID of the client's table (the user sync's
// "sid"), the connection area's unified-session telemetry and the receive area's source of an incoming
// stanza. The Client answers it (queries::ClientQueryPeers, client.cpp);
// tests of the components give their own.
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/types/message.h"
#include "kit/error.h"

namespace chatlane::queries {

class Peers {
 public:
  virtual ~Peers() = default;

  // A new ID of the client's request table, from the same counter as the
  // info queries' own.
  virtual std::string NewRequestID() = 0;
  // Sends the unified-session telemetry now, whatever its interval; its
  // failure is its own log line.
  virtual void SendUnifiedSession() = 0;
  // The source of an incoming stanza. It holds what could be read also
  // when *err is set.
  virtual types::MessageSource ParseMessageSource(const binary::Node& node, bool require_participant,
                                                  kit::Error* err) = 0;
};

}  // namespace chatlane::queries
