// Decoding of the sub-protocol members of a MessageApplication.
//
// A MessageApplication's `subProtocol` payload holds one of several
// SubProtocol members; three of them decode to content (version 1 each):
// `consumerMessage`, `armadillo` and `multiDevice`. The others are kept
// undecoded in the Unsupported_ wrappers of armadillo.h.
//
// Thread-safe: keeps no state.
#pragma once

#include <memory>

#include "chatlane/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/proto/waMultiDevice/WAMultiDevice.pb.h"
#include "kit/result.h"

namespace WAMsgApplication {

// Decodes the `consumerMessage` member as a ConsumerApplication (version 1).
// When another member is set the member counts as absent (version 0), so the
// call fails with the version error; errors are those of armadilloutil::Unmarshal.
kit::Result<std::shared_ptr<WAConsumerApplication::ConsumerApplication>> DecodeConsumerMessage(
    const MessageApplication_SubProtocolPayload& payload);

// Decodes the `armadillo` member as an Armadillo (version 1).
kit::Result<std::shared_ptr<WAArmadilloApplication::Armadillo>> DecodeArmadillo(
    const MessageApplication_SubProtocolPayload& payload);

// Decodes the `multiDevice` member as a MultiDevice (version 1).
kit::Result<std::shared_ptr<WAMultiDevice::MultiDevice>> DecodeMultiDevice(
    const MessageApplication_SubProtocolPayload& payload);

}  // namespace WAMsgApplication
