// receive::Core: what the receive area sees of the client.
//
// The receive area (message info, decryption, the decrypted-event buffer,
// receipts and acks, calls) is a component of its own that owns its state
// and locks; it reaches the rest of the client only through this narrow
// view. The client implements it (client_glue.cpp); tests may implement it
// directly.
//
// Library: chatlane_receive (linked as part of chatlane_core).
//
// Thread safety: every method may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "kit/keyed_locks.h"
#include "chatlane/types/events/events.h"
#include "chatlane/store/device.h"
#include "chatlane/types/message.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"

namespace chatlane::receive {

// The client settings that the receive area reads.
struct Options {
  bool EnableDecryptedEventBuffer = false;
  bool AutoTrustIdentity = true;
  bool SynchronousAck = false;
  // False until the client announced itself "available": delivery
  // receipts then say "inactive".
  bool SendActiveReceipts = false;
  bool MessengerConfig = false;
  // History sync left to the application, and its receipt withheld.
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
};

class Core {
 public:
  virtual ~Core() = default;

  virtual kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) = 0;
  // Delivers `evt` to the handlers; true when a handler failed.
  virtual bool DispatchEvent(const events::Event& evt) = 0;
  // Starts short work (acks, receipts, event dispatches) on a task of the
  // client.
  virtual void Go(std::function<void()> task) = 0;
  // Like Go, after the earlier work of the same key (one at a time, in
  // order). Keyed work must not wait for later work of its key.
  virtual void GoKeyed(std::string /*key*/, std::function<void()> task) { Go(std::move(task)); }
  virtual kit::Clock& Clock() = 0;
  virtual kit::RandomSource& Random() = 0;
  virtual std::shared_ptr<store::Device> Store() = 0;
  virtual waLog::Logger& Log() = 0;
  virtual Options Settings() = 0;
  // Session steps per Signal address text; sender-key steps per
  // "group / sender address".
  virtual kit::KeyedLocks& SessionLocks() = 0;
  virtual kit::KeyedLocks& SenderKeyLocks() = 0;
  virtual types::JID OwnID() = 0;
  virtual types::JID OwnLID() = 0;
  // Entries of other areas that incoming messages hand work to. Until an
  // area is built, its entry does nothing (or, for the bot cipher, reports
  // that it cannot decrypt).
  // Retries: the retry receipt for an undecryptable message, and the
  // re-requests of a message from the own phone.
  virtual void SendRetryReceipt(const kit::Context& ctx, const std::shared_ptr<const binary::Node>& node,
                                const types::MessageInfo& info, bool forceIncludeIdentity) = 0;
  virtual void ImmediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) = 0;
  virtual void CancelDelayedRequestFromPhone(const std::string& id) = 0;
  // Retries: the answer to a peer's retry receipt for a message this client
  // sent; `ack` is the stanza's ack step, which the handling calls once.
  // Until retries are wired in, the receipt is only acknowledged.
  virtual void HandleRetryReceipt(const kit::Context& /*ctx*/, const events::Receipt& /*receipt*/,
                                  std::shared_ptr<const binary::Node> /*node*/, std::function<void(bool)> ack) {
    ack(false);
  }
  // Message secrets: the payload of a bot ("msmsg").
  virtual kit::Result<std::string> DecryptBotMessage(const kit::Context& ctx, const std::string& secret,
                                                     const std::string& encrypted, const std::string& id,
                                                     const types::JID& targetSender,
                                                     const types::MessageInfo& info) = 0;
  // Names: push and business names carried by a message.
  virtual void UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& userAlt,
                              std::shared_ptr<const types::MessageInfo> info, const std::string& name) = 0;
  virtual void UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& userAlt,
                                  std::shared_ptr<const types::MessageInfo> info, const std::string& name) = 0;
  // History: a history-sync notification from the own phone (bytes of the
  // encoded HistorySyncNotification).
  virtual void HandleHistorySyncNotification(const kit::Context& ctx, const std::string& notification) = 0;
  // App state: a key share (encoded AppStateSyncKeyShare) from the own phone.
  virtual void HandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) = 0;
  // App state: the primary phone's answer to a fatal-recovery request; false
  // when a handler of an event it produced failed.
  virtual bool HandleAppStateRecovery(const kit::Context& ctx,
                                      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) = 0;

  // The source attributes of a message, receipt or chat state stanza.
  virtual types::MessageSource ParseMessageSource(const binary::Node& node, bool requireParticipant,
                                                  kit::Error* err) = 0;
};

}  // namespace chatlane::receive
