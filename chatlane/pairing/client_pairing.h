// The pairing area's part of a Client: the linking component, built with
// the core's services and the connection state. NewClient makes one; the
// Client keeps it as long as it lives.
//
// Thread safety: as the linking component's (linking.h): every operation
// may be called from any task.
//
// Library: chatlane_pairing (linked as part of chatlane).
#pragma once

#include "chatlane/pairing/linking.h"

namespace chatlane::pairing {

class ClientPairing {
 public:
  ClientPairing(core::Services& services, connection::State& conn) : linking(services, conn) {}

  Linking linking;
};

}  // namespace chatlane::pairing
