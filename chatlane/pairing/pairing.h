// Pairing: the pairing area of a client. It links an unpaired device to the
// account, by QR code, by phone-number code or by passkey.
//
// QR pairing (pair.cpp; the checks and the QR text are in pair.h): the
// service's "iq" stanzas "pair-device" (the references, shown as QR texts)
// and "pair-success" (the phone's signed identity, checked, countersigned,
// stored and confirmed with "pair-device-sign"), and the QR channel that
// turns their events into timed codes (qrchan.h). Phone-code and passkey
// pairing, the ADV secret and the pending linkings are the linking part
// (linking.h, its own library chatlane_linking), made before the receive
// area, whose notification handlers are given it too.
//
// The component is built with the core's services, the client's settings,
// the application's event handlers, the connection state (the paired
// flag, the server time offset, the expected disconnect), the connection
// component and the linking part; the Client keeps GetQRChannel and SendPasskeyConfirmation as
// delegations and registers handleIQ for the "iq" tag in its stanza router.
//
// Thread safety: every operation may be called from any task. The
// component's own state is the linking part's (see linking.h) and each QR
// channel's (qrchan.h); handlePairSuccess's work runs on a task of the
// client's group, which the client joins before it destroys the component.
// No lock is held across a send, a query, a dispatch or an application
// callback.
//
// Library: chatlane_pairing (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "chatlane/connection/state.h"
#include "chatlane/core/event_handlers.h"
#include "chatlane/core/services.h"
#include "chatlane/pairing/linking.h"
#include "chatlane/pairing/pair.h"
#include "chatlane/pairing/qrchan.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/jid.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::connection {
class Connection;
}  // namespace chatlane::connection

namespace chatlane::pairing {

class Pairing {
 public:
  // `services`, `settings` (the QR client type, read at each QR text, and
  // the PrePairCallback, asked before a pairing is accepted), `handlers`
  // (the application's event handlers, with which the QR channel
  // registers), `conn`, `connection` (whether a socket is open, the end of
  // the connection for good, the telemetry of a new session) and `linking`
  // outlive the component. The linking part is made before the receive
  // area, whose notification handlers it serves as well.
  Pairing(core::Services& services, const ClientSettings& settings, EventHandlerList& handlers, connection::State& conn,
          connection::Connection& connection, Linking& linking)
      : services_(services),
        settings_(settings),
        handlers_(handlers),
        conn_(conn),
        connection_(connection),
        linking_(linking) {}
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // The phone-code and passkey steps, the ADV secret and the pending
  // linkings.
  Linking& linking() { return linking_; }

  // ---- QR pairing (pair.cpp).
  // The handler of the "iq" stanzas: the service's "pair-device" and
  // "pair-success" queries; any other is ignored.
  void handleIQ(const kit::Context& ctx, const NodePtr& node);
  void handlePairDevice(const kit::Context& ctx, const NodePtr& node);
  // Checks the request, then pairs on a task of the client and dispatches
  // PairSuccess or PairError.
  void handlePairSuccess(const kit::Context& ctx, const NodePtr& node);
  // The pairing itself: checks the identity, countersigns it, stores the
  // device and confirms. On failure the device record is an unpaired one
  // again and the service was answered with a pair error.
  kit::Error handlePair(const kit::Context& ctx, const std::string& device_identity_bytes, const std::string& req_id,
                        const PairDetails& details);
  // The QR text of one reference, with the device's keys and ADV secret.
  std::string makeQRData(std::string_view ref);
  std::string getQRClientType();
  void sendPairError(const kit::Context& ctx, const std::string& id, int code, const std::string& text);

  // ---- The QR channel (qrchan.cpp): Client::GetQRChannel.
  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context& ctx);

  // Client::SendPasskeyConfirmation (linking.h).
  kit::Error SendPasskeyConfirmation(const kit::Context& ctx) { return linking_.SendPasskeyConfirmation(ctx); }

 private:
  // ---- The steps of handlePair; none is called with a lock held, and the
  // Device record's lock is held only while its fields are written.
  // The phone's identity, checked and countersigned, and its details.
  struct VerifiedIdentity {
    WAAdv::ADVSignedDeviceIdentity signed_identity;
    WAAdv::ADVDeviceIdentity details;
  };
  // The device fields a pairing writes, as they were before it (pair.cpp).
  struct IdentitySnapshot;
  // Checks the container's HMAC and the account signature and adds the
  // device signature; a refusal answers the phone with a pair error.
  kit::Result<VerifiedIdentity> VerifyPairIdentity(const kit::Context& ctx, const std::string& device_identity_bytes,
                                                   const std::string& req_id);
  // Stores the paired device, its LID mapping and the main device's
  // identity; returns the self-signed identity to confirm with. A failure
  // restores `before` and answers the phone with a pair error.
  kit::Result<std::string> StorePairedDevice(const kit::Context& ctx, const std::string& req_id,
                                             const PairDetails& details, WAAdv::ADVSignedDeviceIdentity signed_identity,
                                             const IdentitySnapshot& before);
  // Marks the connection paired and sends the confirmation; a failed send
  // deletes the device and restores `before`.
  kit::Error ConfirmPairing(const kit::Context& ctx, const std::string& req_id, uint32_t key_index,
                            const std::string& self_signed, const IdentitySnapshot& before);

  core::Services& services_;
  const ClientSettings& settings_;
  EventHandlerList& handlers_;
  connection::State& conn_;
  connection::Connection& connection_;
  Linking& linking_;
};

}  // namespace chatlane::pairing
