// The Signal session steps that the send area, the receive area and the
// retries share: the removal of a device's untrusted identity (with the
// IdentityChange it reports), the move of a phone number's sessions to its
// LID, and the version-3 encryption of one payload for one device. The
// client makes one before the send and receive areas and gives it to both.
//
// Thread safety: every operation may be called from any task. The session
// steps take no lock of their own except encryptMessageForDeviceV3, which
// takes the device address's session lock (core/signal_locks.h); the moved
// phone numbers are kept under a lock held only for their set.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <set>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/result.h"
#include "signal/keys/prekey/bundle.h"

namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace chatlane::send {

// Built with the core's services, the client's settings (AutoTrustIdentity,
// read at each encryption) and the Signal locks; all outlive it.
class Sessions {
 public:
  Sessions(core::Services& services, const ClientSettings& settings, core::SignalLocks& locks)
      : services_(services), settings_(settings), locks_(locks) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Deletes the identity and session of `device` (inside the caller's
  // transaction when `ctx` carries one; held with a send's session cache
  // until it is written when `ctx` carries that); reports nothing.
  kit::Error DeleteIdentityAndSession(const kit::Context& ctx, const types::JID& device);
  // Reports an implicit IdentityChange of `device` on the core's pool.
  void EmitImplicitIdentityChange(const types::JID& device);
  // Both: deletes the identity and session of `device` and reports it.
  kit::Error clearUntrustedIdentity(const kit::Context& ctx, const types::JID& device);

  // Moves the sessions of phone number `pn` to `lid` (the store moves each
  // once); a failure is logged. The caller holds the session locks it
  // needs.
  void migrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) EXCLUDES(migrated_mu_);
  // Whether the sessions of `pn`'s Signal address user were moved to its
  // LID by this client.
  bool MovedToLID(const types::JID& pn) EXCLUDES(migrated_mu_);

  // Version-3 encryption of `payload` for device `to` (receive/sendfb.h),
  // under its address's session lock and in one store transaction: from
  // `bundle` when given, else over the stored session (ErrNoSession without
  // one). `payload`, `skdm` and `dsm` may be null; `encAttrs` are copied
  // onto the enc node after "v" and "type".
  kit::Result<binary::Node> encryptMessageForDeviceV3(
      const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to);

 private:
  core::Services& services_;
  const ClientSettings& settings_;
  core::SignalLocks& locks_;
  // The phone numbers (Signal address users) whose sessions were moved to
  // their LID; the store moves each once, so a later stanza of theirs moves
  // nothing.
  kit::Mutex migrated_mu_;
  std::set<std::string> migrated_pns_ GUARDED_BY(migrated_mu_);
};

}  // namespace chatlane::send
