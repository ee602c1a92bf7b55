// Linking: the pairing area's state (pairing.h) and the steps of
// phone-code and passkey pairing. It owns the pending linkings (set by an
// initiator), the passkey hand-off key and its UX flag, and reads and
// replaces the device's ADV secret. QR pairing's stanza handlers
// (Pairing, pair.cpp) read the ADV secret here; the receive area's
// notification handlers hand it the pairing notifications. It needs only
// the core's services and the connection state, so the client makes it
// before the receive area and gives it to both.
//
// Thread safety: every operation may be called from any task. The pending
// linkings and the hand-off key are AtomicRefs (loaded and replaced whole);
// the ADV secret is read and replaced under the device's lock
// (`Store->mu`), taken alone. No lock is held across a query or a
// dispatch.
//
// Library: chatlane_linking (linked as part of chatlane).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/connection/state.h"
#include "chatlane/core/services.h"
#include "kit/atomic_ref.h"
#include "chatlane/pairing/pair_code.h"
#include "chatlane/pairing/pair_passkey.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/passkey.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::pairing {

class Linking {
 public:
  // `services` and `conn` outlive the component; a linking under way marks
  // the connection as not paired.
  Linking(core::Services& services, connection::State& conn) : services_(services), conn_(conn) {}
  Linking(const Linking&) = delete;
  Linking& operator=(const Linking&) = delete;

  // The device's ADV secret, read and replaced under the device's lock.
  std::string GetAdvSecret() const;
  std::string SwapAdvSecret(std::string next);
  // Replaces the ADV secret with a new random one and reports both.
  void rotateADVSecret(const kit::Context& ctx);

  // Phone-code pairing (pair_code.cpp): the "link_code_companion_reg"
  // notification; the try form logs its failure.
  void tryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node);
  kit::Error handleCodePairNotification(const kit::Context& ctx, const NodePtr& node);

  // Passkey pairing (pair_passkey.cpp).
  void handlePasskeyNotification(const kit::Context& ctx, const NodePtr& node);
  void tryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node);
  kit::Error handlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node);
  kit::Result<std::shared_ptr<types::WebAuthnPublicKey>> getPasskeyRequestOptions(const kit::Context& ctx);
  kit::Error SendPasskeyConfirmation(const kit::Context& ctx);

  // Pending linkings and the passkey hand-off state; empty until an
  // initiator sets them.
  kit::AtomicRef<phoneLinkingCache> phone_linking;
  kit::AtomicRef<passkeyLinkingCache> passkey_linking;
  kit::AtomicRef<passkeyHandoffKey> passkey_handoff;
  std::atomic<bool> passkeySkipHandoffUX{false};

 private:
  core::Services& services_;
  connection::State& conn_;
};

}  // namespace chatlane::pairing
