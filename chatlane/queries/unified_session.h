// queries::UnifiedSession: the connection area's unified-session telemetry,
// as the query area's presence sends it with each "available". The
// connection component implements it (connection::Connection), and
// NewClient hands it to the presence component once both are made.
//
// Thread safety: may be called from any task.
//
// Library: chatlane_queries (linked as part of chatlane), header only.
#pragma once

namespace chatlane::queries {

class UnifiedSession {
 public:
  virtual ~UnifiedSession() = default;

  // Sends the unified-session telemetry now, whatever its interval; its
  // failure is its own log line.
  virtual void SendUnifiedSession() = 0;
};

}  // namespace chatlane::queries
