/*
 * Each public function hands its own member of the payload, or null when that member is not set,
 * to one shared template, which unmarshals it into a new message as version 1 and returns either
 * that message or the error.
 */
#include "chatlane/proto/waMsgApplication/decode.h"

#include "chatlane/proto/armadilloutil/armadilloutil.h"

namespace WAMsgApplication {
namespace {

template <class T>
kit::Result<std::shared_ptr<T>> Decode(const WACommon::SubProtocol* sub) {
  auto msg = std::make_shared<T>();
  if (kit::Error err = armadilloutil::Unmarshal(msg.get(), sub, 1)) return err;
  return msg;
}

}  // namespace

kit::Result<std::shared_ptr<WAConsumerApplication::ConsumerApplication>> DecodeConsumerMessage(
    const MessageApplication_SubProtocolPayload& payload) {
  // A protobuf getter returns a default instance for an unset member, so its address is never
  // null; the has_ check is what lets Unmarshal see the member as absent.
  return Decode<WAConsumerApplication::ConsumerApplication>(payload.has_consumermessage() ? &payload.consumermessage()
                                                                                          : nullptr);
}

kit::Result<std::shared_ptr<WAArmadilloApplication::Armadillo>> DecodeArmadillo(
    const MessageApplication_SubProtocolPayload& payload) {
  return Decode<WAArmadilloApplication::Armadillo>(payload.has_armadillo() ? &payload.armadillo() : nullptr);
}

kit::Result<std::shared_ptr<WAMultiDevice::MultiDevice>> DecodeMultiDevice(
    const MessageApplication_SubProtocolPayload& payload) {
  return Decode<WAMultiDevice::MultiDevice>(payload.has_multidevice() ? &payload.multidevice() : nullptr);
}

}  // namespace WAMsgApplication
