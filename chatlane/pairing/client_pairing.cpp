// The Client's side of the pairing area: the core view of linking and the
// Client's entries that delegate to it.
#include "chatlane/pairing/client_pairing.h"

#include "chatlane/client/client.h"

namespace chatlane::pairing {

kit::Result<NodePtr> ClientPairing::SendIQ(const kit::Context& ctx, InfoQuery query) {
  return cli_.sendIQ(ctx, std::move(query));
}

kit::Time ClientPairing::Now() { return cli_.clock->Now(); }

kit::RandomSource& ClientPairing::Random() { return *cli_.random; }

std::shared_ptr<store::Device> ClientPairing::Device() { return cli_.Store; }

waLog::Logger& ClientPairing::Log() { return *cli_.Log; }

void ClientPairing::DispatchEvent(const events::Event& evt) { cli_.dispatchEvent(evt); }

void ClientPairing::SetUnpaired() { cli_.conn.paired = false; }

}  // namespace chatlane::pairing

namespace chatlane {

kit::Error Client::SendPasskeyConfirmation(const kit::Context& ctx) {
  return pairing_->linking.SendPasskeyConfirmation(ctx);
}

std::string Client::getAdvSecret() const { return pairing_->linking.getAdvSecret(); }

void Client::rotateADVSecret(const kit::Context& ctx) { pairing_->linking.rotateADVSecret(ctx); }

void Client::tryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node) {
  pairing_->linking.tryHandleCodePairNotification(ctx, node);
}

void Client::handlePasskeyNotification(const kit::Context& ctx, const NodePtr& node) {
  pairing_->linking.handlePasskeyNotification(ctx, node);
}

void Client::tryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node) {
  pairing_->linking.tryHandlePasskeyContinuationNotification(ctx, node);
}

}  // namespace chatlane
