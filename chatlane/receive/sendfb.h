// Version-3 (messenger-format) encryption, for resends of messages that
// were sent in that format.
//
// The payload travels in a `MessageTransport` whose protocol section
// carries fresh random padding (1 to 15 bytes, each holding the count), the
// device-sent details and the sender-key distribution; the encoded
// transport is encrypted with the device's Signal session without further
// padding and becomes an `enc` node with "v" 3. The attributes of the
// message node come from the sub-protocol message (getAttrsFromFBMessage).
//
// The encryption itself is send::Sessions::encryptMessageForDeviceV3
// (send/sessions.h), which the retries use: it runs under the device
// address's session lock and in one store transaction, so a failed
// encryption (or bundle) leaves the stored session and identity as they
// were.
//
// Thread safety: the functions here keep no state.
//
// Library: chatlane_receive (linked as part of chatlane).
#pragma once

#include <string>

#include "chatlane/proto/armadillo.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"

namespace chatlane {

// The stanza attributes of a version-3 message; each empty unless set.
struct v3MessageAttrs {
  std::string Type{};         // "type" of the message node
  std::string MediaType{};    // "mediatype" of the enc node
  std::string Edit{};         // "edit"
  std::string DecryptFail{};  // "decrypt-fail"
  std::string PollType{};     // "polltype"

  friend bool operator==(const v3MessageAttrs&, const v3MessageAttrs&) = default;
};

v3MessageAttrs getAttrsFromFBMessage(const armadillo::MessageApplicationSub& msg);
// `msg` may be null.
v3MessageAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication* msg);

}  // namespace chatlane
