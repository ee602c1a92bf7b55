// Version-3 (messenger-format) message payloads.
//
// A decrypted version-3 payload is a `MessageTransport` whose application
// payload is a versioned sub-protocol: version 2 holds an FB
// `MessageApplication` (consumer, armadillo, multi-device and other
// sub-protocols inside), version 3 an IG `TransportPayload` (add, delete or
// supplement of a message). The decoders here turn one into an FBMessage
// event that carries the decoded protobufs; they do not interpret the
// application messages further. A sub-protocol of a version other than the
// expected one is refused with armadilloutil::ErrUnsupportedSubprotocolVersion,
// never misread.
//
// Thread safety: the functions keep no state.
//
// Library: chatlane_receive (linked as part of chatlane).
#pragma once

#include <memory>
#include <string_view>

#include "chatlane/types/events/events.h"
#include "kit/result.h"

namespace chatlane {

// Decodes the bytes of a version-3 payload; the event has Transport set,
// and FBApplication or IGTransport and Message by the application
// payload's version. Info and RetryCount are left for the caller.
kit::Result<events::FBMessage> decodeArmadillo(std::string_view data);
kit::Result<events::FBMessage> decodeFBArmadillo(std::shared_ptr<const WAMsgTransport::MessageTransport> transport);
kit::Result<events::FBMessage> decodeIGArmadillo(std::shared_ptr<const WAMsgTransport::MessageTransport> transport);

// Fills FBApplication with `app` and Message with its decoded content (see
// the table in armadillomessage.cpp); for applications that decode their
// own MessageApplication values.
kit::Result<events::FBMessage> DecodeFBApplication(std::shared_ptr<const WAMsgApplication::MessageApplication> app);

}  // namespace chatlane
