// Decoding of version-3 payloads into FBMessage events, and their handling
// on receive (the sender-key distribution that rides in the transport, the
// event dispatch).
#include "chatlane/receive/armadillomessage.h"

#include <utility>

#include "chatlane/proto/armadilloutil/armadilloutil.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waMsgApplication/decode.h"
#include "chatlane/proto/waMsgTransport/decode.h"
#include "chatlane/receive/message.h"
#include "kit/format.h"

namespace chatlane {

using WAMsgApplication::MessageApplication;
using WAMsgTransport::MessageTransport;

namespace {

// What %T prints for a value of no kind.
constexpr std::string_view kNoType = "<nil>";

// The type names of the oneof members, as %T prints them.
std::string_view PayloadContentType(const MessageApplication::Payload& payload) {
  // The const char results are literals, so the returned view stays valid after the call. A
  // payload whose oneof is unset falls to the default and prints as "<nil>".
  switch (payload.content_case()) {
    case MessageApplication::Payload::kCoreContent:
      return "*waMsgApplication.MessageApplication_Payload_CoreContent";
    case MessageApplication::Payload::kSignal:
      return "*waMsgApplication.MessageApplication_Payload_Signal";
    case MessageApplication::Payload::kApplicationData:
      return "*waMsgApplication.MessageApplication_Payload_ApplicationData";
    case MessageApplication::Payload::kSubProtocol:
      return "*waMsgApplication.MessageApplication_Payload_SubProtocol";
    default:
      return kNoType;
  }
}

}  // namespace

// Parses the outer transport first, then lets the application payload's version pick the decoder
// for the inner bytes. A parse failure at either level returns an error and no event.
kit::Result<events::FBMessage> decodeArmadillo(std::string_view data) {
  auto transport = std::make_shared<MessageTransport>();
  if (kit::Error err = proto::Unmarshal(data, transport.get())) {
    return kit::Errorf("failed to unmarshal transport: %w", err);
  }
  events::FBMessage evt;
  evt.Transport = transport;
  // A transport without a payload is a success, not an error: it can still carry a sender key in
  // its protocol part, which handleDecryptedArmadillo reads from Transport.
  if (!transport->has_payload()) return evt;
  // A payload that lacks an application payload counts as version 0, so it ends in the default
  // case below and is refused with "0" in the error text.
  const int32_t version =
      transport->payload().has_applicationpayload() ? transport->payload().applicationpayload().version() : 0;
  // Placeholder for the result: the cases below either overwrite it or return, so this error does
  // not reach a caller.
  kit::Result<events::FBMessage> decoded = kit::NewError("unreachable");
  switch (version) {
    case 2:
      decoded = decodeFBArmadillo(transport);
      break;
    case 3:
      decoded = decodeIGArmadillo(transport);
      break;
    default:
      return kit::Errorf("%w %d in MessageTransport", armadilloutil::ErrUnsupportedSubprotocolVersion, version);
  }
  if (!decoded.ok()) return decoded.error();
  // Both decoders build a fresh event without Transport, so it has to be set again here.
  // handleDecryptedArmadillo dereferences it without a null check.
  decoded->Transport = transport;
  return decoded;
}

kit::Result<events::FBMessage> decodeFBArmadillo(std::shared_ptr<const MessageTransport> transport) {
  // A null pointer keeps an absent payload distinct from an empty one, which the protobuf getter
  // alone would not show. decodeArmadillo has already returned in that case, so this matters to
  // direct callers.
  auto app = WAMsgTransport::DecodeFB(transport->has_payload() ? &transport->payload() : nullptr);
  if (!app.ok()) return kit::Errorf("failed to unmarshal application: %w", app.error());
  return DecodeFBApplication(std::move(*app));
}

kit::Result<events::FBMessage> DecodeFBApplication(std::shared_ptr<const MessageApplication> app) {
  events::FBMessage evt;
  evt.FBApplication = app;
  // An application without a payload still succeeds, with FBApplication set and Message empty. The
  // receiver dispatches such an event because FBApplication is set.
  if (!app->has_payload()) return evt;
  const MessageApplication::Payload& payload = app->payload();
  switch (payload.content_case()) {
    case MessageApplication::Payload::kCoreContent:
      return kit::NewError("unsupported core content payload");
    case MessageApplication::Payload::kSignal:
      return kit::NewError("unsupported signal payload");
    case MessageApplication::Payload::kApplicationData:
      return kit::NewError("unsupported application data payload");
    case MessageApplication::Payload::kSubProtocol:
      break;
    default:
      // The four named kinds are handled above, so what arrives here is typically an unset oneof,
      // reported as "<nil>".
      return kit::Errorf("unsupported application payload content type: %s", PayloadContentType(payload));
  }
  // Refers into `app`, which the parameter and evt.FBApplication both keep alive while the cases
  // below use it.
  const MessageApplication::SubProtocolPayload& sub = payload.subprotocol();
  using Sub = MessageApplication::SubProtocolPayload;
  switch (sub.subProtocol_case()) {
    case Sub::kConsumerMessage: {
      auto decoded = WAMsgApplication::DecodeConsumerMessage(sub);
      if (!decoded.ok()) return decoded.error();
      // Naming the exact shared_ptr type selects the alternative of Message that handlers will
      // find. The decoded object is separate from `app`, unlike the three unsupported kinds below.
      evt.Message = std::shared_ptr<const WAConsumerApplication::ConsumerApplication>(std::move(*decoded));
      return evt;
    }
    case Sub::kArmadillo: {
      auto decoded = WAMsgApplication::DecodeArmadillo(sub);
      if (!decoded.ok()) return decoded.error();
      evt.Message = std::shared_ptr<const WAArmadilloApplication::Armadillo>(std::move(*decoded));
      return evt;
    }
    case Sub::kMultiDevice: {
      auto decoded = WAMsgApplication::DecodeMultiDevice(sub);
      if (!decoded.ok()) return decoded.error();
      evt.Message = std::shared_ptr<const WAMultiDevice::MultiDevice>(std::move(*decoded));
      return evt;
    }
    case Sub::kBusinessMessage:
      // The aliasing shared_ptr points at the sub-message but shares ownership of the whole
      // application, so the still encoded sub-protocol stays valid as long as Message is held,
      // without a copy.
      evt.Message = armadillo::Unsupported_BusinessApplication(
          std::shared_ptr<const WACommon::SubProtocol>(app, &sub.businessmessage()));
      return evt;
    case Sub::kPaymentMessage:
      evt.Message = armadillo::Unsupported_PaymentApplication(
          std::shared_ptr<const WACommon::SubProtocol>(app, &sub.paymentmessage()));
      return evt;
    case Sub::kVoip:
      evt.Message = armadillo::Unsupported_Voip(std::shared_ptr<const WACommon::SubProtocol>(app, &sub.voip()));
      return evt;
    default:
      // A sub-protocol payload with no member set is an error, whereas an application with no
      // payload at all was accepted above.
      return kit::Errorf("unsupported subprotocol type: %s", kNoType);
  }
}

kit::Result<events::FBMessage> decodeIGArmadillo(std::shared_ptr<const MessageTransport> transport) {
  auto ig = WAMsgTransport::DecodeIG(transport->has_payload() ? &transport->payload() : nullptr);
  if (!ig.ok()) return kit::Errorf("failed to unmarshal IG transport: %w", ig.error());
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> payload = std::move(*ig);
  events::FBMessage evt;
  evt.IGTransport = payload;
  using TP = InstamadilloTransportPayload::TransportPayload;
  switch (payload->transportPayload_case()) {
    case TP::kAdd:
      // Points into the decoded payload and shares its ownership, as do the two cases below, so
      // Message stays valid even if IGTransport is dropped from the event.
      evt.Message = std::shared_ptr<const InstamadilloAddMessage::AddMessagePayload>(payload, &payload->add());
      break;
    case TP::kDelete:
      evt.Message =
          std::shared_ptr<const InstamadilloDeleteMessage::DeleteMessagePayload>(payload, &payload->delete_());
      break;
    case TP::kSupplement:
      evt.Message = std::shared_ptr<const InstamadilloSupplementMessage::SupplementMessagePayload>(
          payload, &payload->supplement());
      break;
    // An unset or unlisted kind leaves Message empty and still succeeds. With FBApplication null
    // as well, the receiver then dispatches nothing for it.
    default:
      break;
  }
  return evt;
}

namespace receive {

// Decodes the plaintext, handles a sender key carried in the transport, then dispatches the event.
// The key step comes first and does not depend on there being an event to dispatch. The returned
// error is either a decode failure or the result of dispatchEvent.
kit::Error Receiver::handleDecryptedArmadillo(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                                              const std::string& plaintext, int64_t retry_count) {
  auto decoded = decodeArmadillo(plaintext);
  if (!decoded.ok()) {
    services_.Log().Warnf("Failed to decode armadillo message from %s: %v", info->SourceString(), decoded.error());
    // ErrUndecodablePayload marks a payload that could not be decoded, which sets it apart from an
    // error returned by dispatchEvent below.
    return kit::Errorf("%w: %w", ErrUndecodablePayload, decoded.error());
  }
  events::FBMessage& evt = *decoded;
  evt.Info = *info;
  evt.RetryCount = retry_count;
  // Bound to the transport object itself, not to the event's pointer, and last used before the
  // event is moved away below.
  const MessageTransport& transport = *evt.Transport;
  // Protobuf getters return default instances for absent sub-messages, so this chain needs no
  // checks when the protocol or ancillary part is missing.
  if (transport.protocol().ancillary().has_skdm()) {
    if (info->IsGroup) {
      // Stored under the address the group's messages are decrypted with.
      types::JID sender = info->Sender;
      // The alternate address replaces the sender just when the sender is on DefaultUserServer and
      // the alternate on HiddenUserServer. With an alternate on another server, or a sender
      // already on HiddenUserServer, info->Sender is used unchanged.
      if (sender.Server == types::DefaultUserServer && info->SenderAlt.Server == types::HiddenUserServer) {
        sender = info->SenderAlt;
      }
      handleSenderKeyDistributionMessage(ctx, info->Chat, sender,
                                         transport.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage());
    } else {
      // The key is ignored outside groups, but the message itself goes on to the dispatch below.
      services_.Log().Warnf("Got sender key distribution message in non-group chat from %s", info->Sender);
    }
  }
  // A transport that brought just a sender key has neither Message nor FBApplication, so it raises
  // no event and the function returns success.
  if (!std::holds_alternative<std::monostate>(evt.Message) || evt.FBApplication) {
    return dispatchEvent(std::make_shared<const events::FBMessage>(std::move(evt)));
  }
  return {};
}

}  // namespace receive
}  // namespace chatlane
