// Decoding of a MessageTransport's application payload.
//
// The payload's `applicationPayload` is a SubProtocol whose version says
// what it holds: 2 a MessageApplication (DecodeFB), 3 an Instagram-style
// TransportPayload (DecodeIG). The caller reads the version and picks.
//
// Thread-safe: keeps no state.
#pragma once

#include <memory>

#include "chatlane/proto/instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "chatlane/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "kit/result.h"

namespace WAMsgTransport {

// Decodes `applicationPayload` as a MessageApplication, expecting version 2.
// A null payload counts as one without `applicationPayload` (version 0).
// Errors are those of armadilloutil::Unmarshal.
kit::Result<std::shared_ptr<WAMsgApplication::MessageApplication>> DecodeFB(const MessageTransport_Payload* payload);

// Decodes `applicationPayload` as a TransportPayload, expecting version 3.
kit::Result<std::shared_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const MessageTransport_Payload* payload);

}  // namespace WAMsgTransport
