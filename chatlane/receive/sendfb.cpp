// Version-3 encryption of one payload for one device, and the attributes
// of a version-3 message.
#include "chatlane/receive/sendfb.h"

#include <utility>

#include "chatlane/core/errors.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/util/padding/padding.h"
#include "kit/format.h"
#include "signal/errors.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"

namespace chatlane {

namespace sp = signal_protocol;
using WAConsumerApplication::ConsumerApplication;

// Derives the stanza attributes of a version-3 message and encrypts one payload for one device
// into an `enc` node. The attribute functions depend on their argument alone: the variant overload
// hands consumer messages to the pointer overload and settles the other kinds itself. The
// encryption takes the device address's session lock, builds the transport, then processes a given
// bundle (or requires a stored session) and encrypts inside one store transaction. The lock is
// released before the identity change is reported and the node is assembled, so neither happens
// for a transaction that failed.
v3MessageAttrs getAttrsFromFBMessage(const armadillo::MessageApplicationSub& msg) {
  if (auto* consumer = std::get_if<std::shared_ptr<const ConsumerApplication>>(&msg)) {
    return getAttrsFromFBConsumerMessage(consumer->get());
  }
  v3MessageAttrs attrs;
  // This looks only at which alternative is held and never reads the pointer, so the pointed-to
  // message has no influence on the result.
  if (std::holds_alternative<std::shared_ptr<const WAArmadilloApplication::Armadillo>>(msg)) {
    attrs.Type = "media";
    attrs.MediaType = "document";
  } else {
    attrs.Type = "text";
  }
  return attrs;
}

v3MessageAttrs getAttrsFromFBConsumerMessage(const ConsumerApplication* msg) {
  v3MessageAttrs attrs;
  // Both arms are references to existing objects, so nothing is copied. A null `msg` reads as an
  // empty payload, takes neither branch below and ends as plain "text".
  const ConsumerApplication::Payload& payload =
      msg != nullptr ? msg->payload() : ConsumerApplication::Payload::default_instance();
  if (payload.has_content()) {
    using C = ConsumerApplication::Content;
    const C& content = payload.content();
    // Media cases set only MediaType and leave Type empty on purpose; the check after the switch
    // fills it in. A new media case needs no Type of its own.
    switch (content.content_case()) {
      case C::kMessageText:
      case C::kExtendedTextMessage:
        attrs.Type = "text";
        break;
      case C::kImageMessage:
        attrs.MediaType = "image";
        break;
      case C::kStickerMessage:
        attrs.MediaType = "sticker";
        break;
      case C::kDocumentMessage:
        attrs.MediaType = "document";
        break;
      case C::kAudioMessage:
        attrs.MediaType = content.audiomessage().ptt() ? "ptt" : "audio";
        break;
      case C::kVideoMessage:
        attrs.MediaType = "video";
        break;
      case C::kContactMessage:
        attrs.MediaType = "vcard";
        break;
      case C::kContactsArrayMessage:
        attrs.MediaType = "contact_array";
        break;
      case C::kLocationMessage:
      case C::kLiveLocationMessage:
        attrs.MediaType = "location";
        break;
      // The attributes describe the wrapped media, so a view-once image looks like an ordinary one
      // here. With neither an image nor a video inside, MediaType stays empty and the message ends
      // as "text".
      case C::kViewOnceMessage:
        if (content.viewoncemessage().has_imagemessage()) {
          attrs.MediaType = "image";
        } else if (content.viewoncemessage().has_videomessage()) {
          attrs.MediaType = "video";
        }
        break;
      case C::kReactionMessage:
        attrs.Type = "reaction";
        attrs.DecryptFail = "hide";
        break;
      // Type is left empty here, so the last fallback completes it: an edit yields Type "text",
      // Edit "1" and DecryptFail "hide".
      case C::kEditMessage:
        attrs.Edit = "1";
        attrs.DecryptFail = "hide";
        break;
      case C::kPollCreationMessage:
        attrs.Type = "poll";
        attrs.PollType = "creation";
        break;
      case C::kPollUpdateMessage:
        attrs.Type = "poll";
        attrs.PollType = "vote";
        attrs.DecryptFail = "hide";
        break;
      default:
        break;
    }
    // The Type test keeps a value chosen by a case from being overwritten. For example, a voice
    // note arrives here with MediaType "ptt" and no Type, and leaves with Type "media".
    if (!attrs.MediaType.empty() && attrs.Type.empty()) attrs.Type = "media";
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    // The flag belongs to the key of the message being revoked: "7" when that key is marked as the
    // sender's own, "8" otherwise. Type then falls through to "text".
    attrs.Edit = payload.applicationdata().revoke().key().fromme() ? "7" : "8";
    attrs.DecryptFail = "hide";
  }
  if (attrs.Type.empty()) attrs.Type = "text";
  return attrs;
}

namespace receive {

// Returns the `enc` node, or an error if locking, marshalling or the transaction fails. `payload`,
// `skdm`, `dsm` and `bundle` may each be null; without a bundle the device must already have a
// session.
kit::Result<binary::Node> Receiver::encryptMessageForDeviceV3(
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
  // A null payload leaves the field unset rather than present and empty, so a transport can carry
  // its protocol section alone.
  if (payload != nullptr) *transport.mutable_payload() = *payload;
  auto* integral = transport.mutable_protocol()->mutable_integral();
  // Padding an empty string gives just the padding bytes, for example four bytes of value 4. They
  // sit in a field of the transport because the marshalled bytes are encrypted as they are.
  integral->set_padding(padding::padMessage(std::string(), services_.Random()));
  if (dsm != nullptr) *integral->mutable_dsm() = *dsm;
  // The mutable accessors create the sections they pass through, so the ancillary section appears
  // only when there is a distribution message to put in it.
  if (skdm != nullptr) *transport.mutable_protocol()->mutable_ancillary()->mutable_skdm() = *skdm;
  auto plaintext = proto::Marshal(transport);
  if (!plaintext.ok()) return kit::Errorf("failed to marshal message transport: %w", plaintext.error());

  // These two carry results out of the transaction callback. They are read only after the error
  // check, since a failed transaction may already have set `cleared`.
  bool cleared = false;
  std::shared_ptr<sp::protocol::CiphertextMessage> ciphertext;
  // The bundle, the untrusted identity's removal and the encryption's
  // session step land together or not at all.
  kit::Error err = device->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
    if (bundle != nullptr) {
      services_.Log().Debugf("Processing prekey bundle for %s", addr.String());
      kit::Error perr = builder->ProcessBundle(tx, *bundle);
      if (perr && kit::Is(perr, sp::ErrUntrustedIdentity) && settings_.AutoTrustIdentity) {
        services_.Log().Warnf(
            "Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying", perr,
            addr.String());
        // The deletion uses `tx`, so it is undone if the second attempt or the encryption fails.
        // Without it the retry would meet the same stored identity again.
        if (kit::Error cerr = DeleteIdentityAndSession(tx, to)) {
          return kit::Errorf("failed to clear untrusted identity: %w", cerr);
        }
        cleared = true;
        // Overwriting `perr` makes the check below judge the second attempt. There is no third
        // one: another untrusted-identity error is returned like any other failure.
        perr = builder->ProcessBundle(tx, *bundle);
      }
      if (perr) return kit::Errorf("failed to process prekey bundle: %w", perr);
    } else {
      // With no bundle there is nothing to start a session from, so a missing one ends the
      // transaction with ErrNoSession before the cipher is used.
      auto has = device->ContainsSession(tx, addr);
      if (!has.ok()) return has.error();
      if (!*has) return ErrNoSession;
    }
    // Encrypting advances the session's ratchet, so it has to run on `tx`; the new session state
    // is then stored together with the bundle's changes.
    auto encrypted = cipher->Encrypt(tx, *plaintext);
    if (!encrypted.ok()) return kit::Errorf("cipher encryption failed: %w", encrypted.error());
    ciphertext = std::move(*encrypted);
    return {};
  });
  // Released before the identity change is emitted, so whatever that call sets off does not run
  // under this address's lock.
  guard->Release();
  if (err) return err;
  if (cleared) EmitImplicitIdentityChange(to);

  binary::Node enc;
  enc.Tag = "enc";
  enc.Attrs.Set("v", 3);
  // Type 3 is Signal's prekey message, which also carries what the recipient needs to set up the
  // session; a message of another type goes out as "msg".
  enc.Attrs.Set("type", ciphertext->Type() == 3 ? "pkmsg" : "msg");
  for (const auto& [key, value] : encAttrs) enc.Attrs.Set(key, value);
  enc.Content = binary::Bytes{ciphertext->Serialize()};
  return enc;
}

}  // namespace receive
}  // namespace chatlane
