// Feeds arbitrary bytes to the version-3 payload decoder, as a decrypted
// "enc" payload of version 3 arrives, and derives the message attributes a
// resend of the decoded content would get.
//
// Invariants checked besides the absence of crashes: a decoded event always
// keeps its transport; an FB application is set exactly when the
// application payload has version 2, an IG transport exactly when it has
// version 3; a decode failure leaves no event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/receive/armadillomessage.h"
#include "chatlane/receive/sendfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto evt = chatlane::decodeArmadillo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!evt.ok()) return 0;
  if (!evt->Transport) std::abort();
  const auto& payload = evt->Transport->payload();
  const int32_t version = payload.has_applicationpayload() ? payload.applicationpayload().version() : 0;
  if (evt->Transport->has_payload()) {
    if ((evt->FBApplication != nullptr) != (version == 2)) std::abort();
    if ((evt->IGTransport != nullptr) != (version == 3)) std::abort();
  } else if (evt->FBApplication || evt->IGTransport) {
    std::abort();
  }
  const chatlane::v3MessageAttrs attrs = chatlane::getAttrsFromFBMessage(evt->Message);
  if (attrs.Type.empty()) std::abort();
  return 0;
}
