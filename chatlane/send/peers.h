// What the send area uses of the client beside core::Services: the client
// settings it reads at each send, the core's send of a message node and the
// wait for its ack (not on core::Services yet), the query area's device,
// group, list and user lookups, and the receive area's identity and session
// steps. The Client answers it (send::ClientSendPeers, client_send.cpp);
// tests and benchmarks of the components give their own.
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/request.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::queries {
struct groupMetaCache;
}  // namespace chatlane::queries

namespace chatlane::send {

// The client settings that sending reads.
struct Settings {
  bool AutoTrustIdentity = true;
  bool MessengerConfig = false;
  bool SendReportingTokens = false;
  // Sent messages are also kept in the store's retry buffer.
  bool UseRetryMessageStore = false;
};

class Peers {
 public:
  virtual ~Peers() = default;

  // The settings as they are now.
  virtual Settings SendSettings() = 0;

  // ---- The core: a message node and its ack.
  // Sends one node and returns the encoded bytes (for a resend).
  virtual kit::Result<std::string> SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) = 0;
  // The reply slot of an ack (by message ID), its removal, the wait for it
  // (ErrIQTimedOut after `timeout` when above 0) and the resend of a frame
  // after a disconnect.
  virtual std::shared_ptr<ResponseSlot> WaitResponse(const std::string& id) = 0;
  virtual void CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) = 0;
  virtual kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                            kit::Duration timeout) = 0;
  virtual kit::Result<NodePtr> RetryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                          const NodePtr& disconnect_node, kit::Duration timeout,
                                          const std::string& data) = 0;

  // ---- The query area: the devices of users (cached), a group's cached
  // data, a broadcast list's members, and a user's LID as the server knows
  // it (empty: none).
  virtual kit::Result<std::vector<types::JID>> GetUserDevices(const kit::Context& ctx,
                                                              const std::vector<types::JID>& users) = 0;
  virtual kit::Result<std::shared_ptr<const queries::groupMetaCache>> GetCachedGroupData(const kit::Context& ctx,
                                                                                         const types::JID& group) = 0;
  virtual kit::Result<std::vector<types::JID>> GetBroadcastListParticipants(const kit::Context& ctx,
                                                                            const types::JID& list) = 0;
  virtual kit::Result<types::JID> FetchUserLID(const kit::Context& ctx, const types::JID& user) = 0;

  // ---- The receive area: forget a device's identity and session
  // (reporting the change), and move a phone number's sessions to its LID.
  virtual kit::Error ClearUntrustedIdentity(const kit::Context& ctx, const types::JID& device) = 0;
  virtual void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) = 0;
};

}  // namespace chatlane::send
