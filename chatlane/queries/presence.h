// queries::Presence: the own account's presence (SendPresence) and chat
// state (SendChatPresence), and the stanza handlers of incoming "presence"
// and "chatstate" stanzas, which become Presence and ChatPresence events.
//
// Thread safety: the handlers run on the stanza task; the senders may be
// called from any task and take no lock (the receipt flag is atomic).
// SendPresence("available") starts the unified-session telemetry on a task
// of the client. The connection that sends it is set by NewClient
// (SetUnifiedSession) before any task runs, and not changed afterwards.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "chatlane/core/services.h"
#include "chatlane/queries/unified_session.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::queries {

// Built with the core's services (also the own IDs a chat state's source
// is read against) and the client's settings (only MessengerConfig, its
// Messenger mode, read at each send); the connection area's unified
// session, made after the query area, is set afterwards.
class Presence {
 public:
  // Both outlive the component.
  Presence(core::Services& services, const ClientSettings& settings) : services_(services), settings_(settings) {}
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // The unified-session telemetry that an "available" sends; set by
  // NewClient before any task runs. `session` outlives the tasks of the
  // client.
  void SetUnifiedSession(UnifiedSession& session) { unified_session_ = &session; }

  // Sends the own presence `state` ("available" or "unavailable") with the
  // push name; ErrNoPushName without one (outside Messenger mode).
  kit::Error SendPresence(const kit::Context& ctx, const std::string& state);
  // Sends the chat state `state` in `jid` ("composing" with its `media`, or
  // "paused").
  kit::Error SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                              const std::string& media);

  // The stanza handlers of "presence" and "chatstate".
  void handlePresence(const kit::Context& ctx, const NodePtr& node);
  void handleChatState(const kit::Context& ctx, const NodePtr& node);

  // Whether read receipts go out as active ones: set by the last
  // SendPresence, "available" or not.
  bool SendActiveReceipts() const { return send_active_receipts_.load() != 0; }

 private:
  core::Services& services_;
  const ClientSettings& settings_;
  UnifiedSession* unified_session_ = nullptr;
  std::atomic<uint32_t> send_active_receipts_{0};
};

}  // namespace chatlane::queries
