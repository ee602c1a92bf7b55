// Steps of the login whose areas are not built yet.
//
// The post-login steps call them in their place; each area removes its
// function from this file when it adds it to its own (prekeys: the server's
// prekey count and the upload; message parsing: the LID/phone-number map).
//
// Until then: the server's prekey count is reported as not known, so the
// login goes straight to the active mode; the LID map gets the pair through
// the LID store.
#include "chatlane/client/client.h"

namespace chatlane {

namespace {
const kit::Error errPreKeysUnbuilt = kit::NewError("prekey count query is not available");
}  // namespace

kit::Result<int> Client::getServerPreKeyCount(const kit::Context&) { return errPreKeysUnbuilt; }

void Client::uploadPreKeys(const kit::Context&, bool) {}

void Client::StoreLIDPNMapping(const kit::Context& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.IsEmpty() || pn.IsEmpty()) return;
  auto lids = Store->LIDs();
  if (!lids) return;
  if (kit::Error err = lids->PutLIDMapping(ctx, lid.ToNonAD(), pn.ToNonAD())) {
    Log->Errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid, pn, err);
  }
}

}  // namespace chatlane
