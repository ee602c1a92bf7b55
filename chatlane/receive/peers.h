// receive::Peers: what the receive area's Receiver needs beside the core's
// services (core::Services), the Signal locks and the retry steps it is
// given: the client settings it reads, and the entries of the other areas
// that incoming messages hand work to (names, history and app-state sync).
// The client implements it over its own areas
// (chatlane/client/client_receive.cpp); tests may implement it.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: every method may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/message.h"
#include "kit/context.h"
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

class Peers {
 public:
  virtual ~Peers() = default;

  // Read at each use: the application may change them while connected.
  virtual Options Settings() = 0;
  // Names: push and business names carried by a message.
  virtual void UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                              std::shared_ptr<const types::MessageInfo> info, const std::string& name) = 0;
  virtual void UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                                  std::shared_ptr<const types::MessageInfo> info, const std::string& name) = 0;
  // History: a history-sync notification from the own phone (bytes of the
  // encoded HistorySyncNotification).
  virtual void HandleHistorySyncNotification(const kit::Context& ctx, const std::string& notification) = 0;
  // App state: a key share (encoded AppStateSyncKeyShare) from the own phone.
  virtual void HandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share) = 0;
  // App state: the primary phone's answer to a fatal-recovery request;
  // ErrEventHandlerFailed when a handler of an event it produced failed.
  virtual kit::Error HandleAppStateRecovery(
      const kit::Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) = 0;
};

}  // namespace chatlane::receive
