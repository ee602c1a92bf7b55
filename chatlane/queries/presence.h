// queries::Presence: the own account's presence (SendPresence) and chat
// state (SendChatPresence), and the stanza handlers of incoming "presence"
// and "chatstate" stanzas, which become Presence and ChatPresence events.
//
// Thread safety: the handlers run on the stanza task; the senders may be
// called from any task and take no lock (the receipt flag is atomic).
// SendPresence("available") starts the unified-session telemetry on a task
// of the client.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "chatlane/core/services.h"
#include "chatlane/queries/peers.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::queries {

// Built with the core's services, the client's settings (only
// MessengerConfig, its Messenger mode, read at each send) and the area's peers (the unified session, the
// stanza's source).
class Presence {
 public:
  // All three outlive the component.
  Presence(core::Services& services, const ClientSettings& settings, Peers& peers)
      : services_(services), settings_(settings), peers_(peers) {}
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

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
  Peers& peers_;
  std::atomic<uint32_t> send_active_receipts_{0};
};

}  // namespace chatlane::queries
