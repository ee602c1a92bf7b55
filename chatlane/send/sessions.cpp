// The shared session steps: an untrusted identity's removal, the move of a
// phone number's sessions to its LID, and version-3 encryption.
#include "chatlane/send/sessions.h"

#include <memory>
#include <utility>

#include "chatlane/core/errors.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/types/events/events.h"
#include "chatlane/util/padding/padding.h"
#include "kit/format.h"
#include "signal/errors.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"

namespace chatlane::send {

namespace sp = signal_protocol;
using types::JID;

// Builds the store key as user, colon, device number, so user 100 on device 1 gives "100:1";
// device 0 is written out as ":0" too. Emits no event, which lets a caller inside a transaction
// delete now and report after the commit.
kit::Error Sessions::DeleteIdentityAndSession(const kit::Context& ctx, const JID& device) {
  const std::string address = device.SignalAddressUser() + ":" + std::to_string(device.Device);
  return services_.Store()->DeleteIdentityAndSession(ctx, address);
}

// The event is a shared const object because the pooled task holds it after this call has
// returned. Its time is taken here, not when the handlers run, and the last field, true, marks the
// change as implicit.
void Sessions::EmitImplicitIdentityChange(const JID& device) {
  events::Event evt =
      std::make_shared<const events::IdentityChange>(events::IdentityChange{device, services_.Clock()->Now(), true});
  // Nothing waits for the outcome; a handler's failure is logged.
  services_.GoShort("receive", [this, evt] { (void)services_.DispatchEvent(evt); });
}

// TRY returns on a failed delete, so no change is reported for an identity that is still stored.
// encryptMessageForDeviceV3 calls the two halves separately, since its delete can still be rolled
// back.
kit::Error Sessions::clearUntrustedIdentity(const kit::Context& ctx, const JID& device) {
  TRY(DeleteIdentityAndSession(ctx, device));
  EmitImplicitIdentityChange(device);
  return {};
}

// The order matters: store rows first, then the records in memory, then the mark in migrated_pns_.
// A failed move returns before the last two, so MovedToLID does not turn true because of it and a
// later call can try again.
void Sessions::migrateSessionStore(const kit::Context& ctx, const JID& pn, const JID& lid) {
  if (kit::Error err = services_.Store()->Sessions()->MigratePNToLID(ctx, pn, lid)) {
    services_.Log().Errorf("Failed to migrate signal store from %s to %s: %v", pn, lid, err);
    return;
  }
  // The phone number's rows are gone: its records kept in memory go too.
  services_.Store()->ForgetKeptSessions(pn.SignalAddressUser());
  // Taken only now, so the store's work above does not hold up MovedToLID. Inserting a user that
  // is already in the set changes nothing.
  kit::MutexLock lk(migrated_mu_);
  migrated_pns_.insert(pn.SignalAddressUser());
}

// The key is the Signal address user without the device number, so the devices that share that
// user get one answer. The set lives in memory and starts empty with each Sessions object.
bool Sessions::MovedToLID(const JID& pn) {
  kit::MutexLock lk(migrated_mu_);
  return migrated_pns_.count(pn.SignalAddressUser()) > 0;
}

// Builds and marshals the transport, runs the session step in one transaction under the address
// lock, then wraps the ciphertext in an enc node. An error at any stage returns before a node is
// made.
kit::Result<binary::Node> Sessions::encryptMessageForDeviceV3(
    const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
    const sp::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to) {
  auto device = services_.Store();
  const auto& serializer = store::SignalSerializer();
  const auto addr = sp::protocol::NewSignalAddress(to.SignalAddressUser(), to.Device);
  auto builder = sp::session::NewBuilderFromSignal(device, addr, serializer);
  auto cipher = sp::session::NewCipher(builder, addr);

  // One session step per address at a time: receive, send and retries.
  auto guard = locks_.Sessions().Lock(ctx, addr.String());
  if (!guard.ok()) return guard.error();

  WAMsgTransport::MessageTransport transport;
  if (payload != nullptr) *transport.mutable_payload() = *payload;
  // The protocol part and its padding are set even when payload, dsm and skdm are all null; a null
  // one simply leaves its field unset.
  auto* integral = transport.mutable_protocol()->mutable_integral();
  integral->set_padding(padding::padMessage(std::string(), services_.Random()));
  if (dsm != nullptr) *integral->mutable_dsm() = *dsm;
  if (skdm != nullptr) *transport.mutable_protocol()->mutable_ancillary()->mutable_skdm() = *skdm;
  // Marshalled before the transaction starts, so a failure here leaves the stored session as it
  // was.
  auto plaintext = proto::Marshal(transport);
  if (!plaintext.ok()) return kit::Errorf("failed to marshal message transport: %w", plaintext.error());

  // Both are declared outside the lambda because they are needed after the transaction: the flag
  // decides on the event, the ciphertext fills the node.
  bool cleared = false;
  std::shared_ptr<sp::protocol::CiphertextMessage> ciphertext;
  // The bundle, the untrusted identity's removal and the encryption's
  // session step land together or not at all.
  kit::Error err = device->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
    if (bundle != nullptr) {
      services_.Log().Debugf("Processing prekey bundle for %s", addr);
      kit::Error perr = builder->ProcessBundle(tx, *bundle);
      // Only an untrusted identity with AutoTrustIdentity on gets a second try, and only one.
      // Other errors, or a second refusal, fail the transaction, which also undoes the removal.
      if (perr && kit::Is(perr, sp::ErrUntrustedIdentity) && settings_.AutoTrustIdentity) {
        services_.Log().Warnf(
            "Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying", perr,
            addr.String());
        if (kit::Error cerr = DeleteIdentityAndSession(tx, to)) {
          return kit::Errorf("failed to clear untrusted identity: %w", cerr);
        }
        cleared = true;
        perr = builder->ProcessBundle(tx, *bundle);
      }
      if (perr) return kit::Errorf("failed to process prekey bundle: %w", perr);
    } else {
      // Without a bundle there is nothing to start a session from, so a stored one must exist. The
      // lookup uses tx, as the encryption does, so both see the same state.
      auto has = device->ContainsSession(tx, addr);
      if (!has.ok()) return has.error();
      if (!*has) return ErrNoSession;
    }
    auto encrypted = cipher->Encrypt(tx, *plaintext);
    if (!encrypted.ok()) return kit::Errorf("cipher encryption failed: %w", encrypted.error());
    ciphertext = std::move(*encrypted);
    return {};
  });
  // Released on success and failure alike, before the event and the node, which touch no session
  // state.
  guard->Release();
  if (err) return err;
  // Comes after the error check, so the change is reported only once the removal has been
  // committed.
  if (cleared) EmitImplicitIdentityChange(to);

  binary::Node enc;
  enc.Tag = "enc";
  enc.Attrs.Set("v", 3);
  // Type 3 is Signal's prekey message, which carries what the receiver needs to set up the
  // session; any other type goes out as "msg".
  enc.Attrs.Set("type", ciphertext->Type() == 3 ? "pkmsg" : "msg");
  for (const auto& [key, value] : encAttrs) enc.Attrs.Set(key, value);
  enc.Content = binary::Bytes{ciphertext->Serialize()};
  return enc;
}

}  // namespace chatlane::send
