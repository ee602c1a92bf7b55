// The Client's entries of the pairing area that delegate to its linking
// component.
#include "chatlane/pairing/client_pairing.h"

#include "chatlane/client/client.h"

namespace chatlane {

// Hands the linking component's error back unchanged, while the notification handlers below return
// nothing.
kit::Error Client::SendPasskeyConfirmation(const kit::Context& ctx) {
  return pairing_->linking.SendPasskeyConfirmation(ctx);
}

// Returns a copy taken under the device's lock, which a later rotateADVSecret makes stale.
std::string Client::getAdvSecret() const { return pairing_->linking.getAdvSecret(); }

void Client::rotateADVSecret(const kit::Context& ctx) { pairing_->linking.rotateADVSecret(ctx); }

// A failure ends up in the log, so the receiving side cannot react to it.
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
