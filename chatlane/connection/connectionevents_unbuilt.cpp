// Steps of the login whose areas are not built yet.
//
// The post-login steps call them in their place; each area removes its
// function from this file when it adds it to its own (prekeys: the server's
// prekey count and the upload).
//
// Until then: the server's prekey count is reported as not known, so the
// login goes straight to the active mode.
#include "chatlane/client/client.h"

namespace chatlane {

namespace {
const kit::Error errPreKeysUnbuilt = kit::NewError("prekey count query is not available");
}  // namespace

kit::Result<int> Client::getServerPreKeyCount(const kit::Context&) { return errPreKeysUnbuilt; }

void Client::uploadPreKeys(const kit::Context&, bool) {}

}  // namespace chatlane
