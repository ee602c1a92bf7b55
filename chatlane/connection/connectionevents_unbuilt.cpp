// A step of the login whose area is not built yet.
//
// The post-login steps call it in its place; the message-parsing area
// removes it from this file when it adds it to its own (the LID/phone-number
// map). Until then the LID map gets the pair through the LID store.
#include "chatlane/client/client.h"

namespace chatlane {

void Client::StoreLIDPNMapping(const kit::Context& ctx, const types::JID& lid, const types::JID& pn) {
  if (lid.IsEmpty() || pn.IsEmpty()) return;
  auto lids = Store->LIDs();
  if (!lids) return;
  if (kit::Error err = lids->PutLIDMapping(ctx, lid.ToNonAD(), pn.ToNonAD())) {
    Log->Errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid, pn, err);
  }
}

}  // namespace chatlane
