// The client's side of the receive area: the Core view over the client and
// the stanza handlers and public operations that delegate to the Receiver.
#include "chatlane/receive/client_glue.h"

#include "chatlane/client/client.h"

namespace chatlane {

namespace receive {

kit::Error ClientCore::SendNode(const kit::Context& ctx, const binary::Node& node) { return cli_.sendNode(ctx, node); }
bool ClientCore::DispatchEvent(const events::Event& evt) { return cli_.dispatchEvent(evt); }
// The one place where the receive area starts short work; a bounded
// executor takes it over by changing this line.
void ClientCore::Go(std::function<void()> task) {
  cli_.tasks.Go("receive", [task = std::move(task)](const kit::Context&) { task(); });
}
kit::Clock& ClientCore::Clock() { return *cli_.clock; }
kit::RandomSource& ClientCore::Random() { return *cli_.random; }
std::shared_ptr<store::Device> ClientCore::Store() { return cli_.Store; }
waLog::Logger& ClientCore::Log() { return *cli_.Log; }
Options ClientCore::Settings() {
  return Options{cli_.EnableDecryptedEventBuffer, cli_.AutoTrustIdentity, cli_.SynchronousAck,
                 cli_.sendActiveReceipts.load() != 0, cli_.MessengerConfig != nullptr};
}
KeyedLocks& ClientCore::SessionLocks() { return cli_.sessionLocks; }
KeyedLocks& ClientCore::SenderKeyLocks() { return cli_.senderKeyLocks; }
types::JID ClientCore::OwnID() { return cli_.getOwnID(); }
types::JID ClientCore::OwnLID() { return cli_.getOwnLID(); }
types::MessageSource ClientCore::ParseMessageSource(const binary::Node& node, bool requireParticipant,
                                                    kit::Error* err) {
  return cli_.parseMessageSource(node, requireParticipant, err);
}

// ---- Entries of areas built later. Each does nothing until its area fills
// it in; the receive area already calls them at the right place.

// Retries: the retry receipt for a message that failed to decrypt.
void ClientCore::SendRetryReceipt(const kit::Context&, const std::shared_ptr<const binary::Node>&,
                                  const types::MessageInfo&, bool) {}
// Retries: asking the own phone for a message that arrived without payload.
void ClientCore::ImmediateRequestMessageFromPhone(const kit::Context&, const types::MessageInfo&) {}
void ClientCore::CancelDelayedRequestFromPhone(const std::string&) {}
// Message secrets: the bot cipher.
kit::Result<std::string> ClientCore::DecryptBotMessage(const kit::Context&, const std::string&, const std::string&,
                                                       const std::string&, const types::JID&,
                                                       const types::MessageInfo&) {
  return kit::NewError("bot message decryption is not available");
}
// History: queue a history-sync notification for the history loop.
void ClientCore::HandleHistorySyncNotification(const kit::Context&, const std::string&) {}
// App state: store the shared app-state keys and fetch the collections.
void ClientCore::HandleAppStateSyncKeyShare(const kit::Context&, const std::string&) {}

void ClientCore::UpdatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& userAlt,
                                std::shared_ptr<const types::MessageInfo> info, const std::string& name) {
  cli_.updatePushName(ctx, user, userAlt, std::move(info), name);
}
void ClientCore::UpdateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& userAlt,
                                    std::shared_ptr<const types::MessageInfo> info, const std::string& name) {
  cli_.updateBusinessName(ctx, user, userAlt, std::move(info), name);
}

}  // namespace receive

receive::Receiver& Client::receiver() { return receiveArea->receiver; }

// The stanza handlers of the table.
void Client::handleEncryptedMessage(const kit::Context& ctx, const NodePtr& node) {
  receiver().handleEncryptedMessage(ctx, node);
}
void Client::handleUnencryptedMessage(const kit::Context& ctx, const NodePtr& node) {
  receiver().handleUnencryptedMessage(ctx, node);
}
void Client::handleReceipt(const kit::Context& ctx, const NodePtr& node) { receiver().handleReceipt(ctx, node); }
void Client::handleCallEvent(const kit::Context& ctx, const NodePtr& node) { receiver().handleCallEvent(ctx, node); }

kit::Error Client::clearUntrustedIdentity(const kit::Context& ctx, const types::JID& device) {
  return receiver().clearUntrustedIdentity(ctx, device);
}
void Client::migrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  receiver().migrateSessionStore(ctx, pn, lid);
}

void Client::StoreLIDPNMapping(const kit::Context& ctx, const types::JID& first, const types::JID& second) {
  receiver().StoreLIDPNMapping(ctx, first, second);
}

}  // namespace chatlane
