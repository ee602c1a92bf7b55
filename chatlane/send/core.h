// What the send area sees of the client core: sending a node or an info
// query, the clock, the random source, the device store and the logger;
// for sending messages also the reply slots of acks, the device, group and
// user lookups with their caches, the keyed locks of Signal records, the
// receive area's identity and session steps, and the contact tokens.
// The send area's components hold a reference to one Core and keep their
// own state and locks; the Client implements it (client_send.cpp).
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_send (linked as part of chatlane_core).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chatlane/binary/node.h"
#include "kit/keyed_locks.h"
#include "chatlane/core/request.h"
#include "chatlane/store/device.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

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

class Core {
 public:
  virtual ~Core() = default;
  // Sends one node on the current connection.
  virtual kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) = 0;
  // Sends an info query and waits for its "result" reply (an IQError for
  // any other reply).
  virtual kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) = 0;
  virtual kit::Time Now() = 0;
  virtual kit::RandomSource& Random() = 0;
  // The device record; null on a client without a store.
  virtual std::shared_ptr<store::Device> Device() = 0;
  virtual waLog::Logger& Log() = 0;
  // Called after each completed prekey upload.
  virtual void PreKeysUploaded() = 0;

  // ---- Sending messages.
  virtual Settings SendSettings() = 0;
  // Sends one node and returns the encoded bytes (for a resend).
  virtual kit::Result<std::string> SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) = 0;
  // The reply slot of an ack (by message ID), its removal, the wait for it
  // (ErrIQTimedOut after `timeout` when above 0) and the resend of a frame
  // after a disconnect.
  virtual std::shared_ptr<ResponseSlot> WaitResponse(const std::string& id) = 0;
  virtual void CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) = 0;
  virtual kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                            kit::Duration timeout) = 0;
  virtual kit::Result<NodePtr> RetryFrame(const kit::Context& ctx, const std::string& reqType, const std::string& id,
                                          const NodePtr& disconnectNode, kit::Duration timeout,
                                          const std::string& data) = 0;
  // The devices of users (cached), a group's cached data, a broadcast
  // list's members, and a user's LID as the server knows it (empty: none).
  virtual kit::Result<std::vector<types::JID>> GetUserDevices(const kit::Context& ctx,
                                                              const std::vector<types::JID>& users) = 0;
  virtual kit::Result<std::shared_ptr<const queries::groupMetaCache>> GetCachedGroupData(const kit::Context& ctx,
                                                                                         const types::JID& group) = 0;
  virtual kit::Result<std::vector<types::JID>> GetBroadcastListParticipants(const kit::Context& ctx,
                                                                            const types::JID& list) = 0;
  virtual kit::Result<types::JID> FetchUserLID(const kit::Context& ctx, const types::JID& user) = 0;
  // Drops the cached entry of a group, or of a user's devices.
  virtual void DropCachedGroup(const types::JID& group) = 0;
  virtual void DropCachedDevices(const types::JID& user) = 0;
  // Session steps per Signal address text; sender-key steps per
  // "group / sender address" (the receive area uses the same keys).
  virtual kit::KeyedLocks& SessionLocks() = 0;
  virtual kit::KeyedLocks& SenderKeyLocks() = 0;
  // The receive area's steps: forget a device's identity and session
  // (reporting the change), and move a phone number's sessions to its LID.
  virtual kit::Error ClearUntrustedIdentity(const kit::Context& ctx, const types::JID& device) = 0;
  virtual void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) = 0;
  // Trusted-contact tokens: the stored token of a chat (empty: none), and
  // the issuing of a new one after a direct send when it is due.
  virtual kit::Result<std::string> EnsureTCToken(const kit::Context& ctx, const types::JID& jid) = 0;
  virtual void MaybeIssueTCToken(const kit::Context& ctx, const types::JID& destination) = 0;
};

}  // namespace chatlane::send
