/*
 * Both entry points share one template and differ only in the message type and the version they
 * pass; the template finds the sub-protocol and unmarshals it into a new message.
 */
#include "chatlane/proto/waMsgTransport/decode.h"

#include "chatlane/proto/armadilloutil/armadilloutil.h"

namespace WAMsgTransport {
namespace {

// Folds a null payload and an unset member into one null result. Otherwise the pointer aims into
// `payload`, so it is valid only while that lives.
const WACommon::SubProtocol* ApplicationPayload(const MessageTransport_Payload* payload) {
  if (payload == nullptr || !payload->has_applicationpayload()) return nullptr;
  return &payload->applicationpayload();
}

template <class T>
kit::Result<std::shared_ptr<T>> Decode(const MessageTransport_Payload* payload, int32_t version) {
  auto msg = std::make_shared<T>();
  if (kit::Error err = armadilloutil::Unmarshal(msg.get(), ApplicationPayload(payload), version)) return err;
  return msg;
}

}  // namespace

kit::Result<std::shared_ptr<WAMsgApplication::MessageApplication>> DecodeFB(const MessageTransport_Payload* payload) {
  return Decode<WAMsgApplication::MessageApplication>(payload, 2);
}

kit::Result<std::shared_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const MessageTransport_Payload* payload) {
  return Decode<InstamadilloTransportPayload::TransportPayload>(payload, 3);
}

}  // namespace WAMsgTransport
