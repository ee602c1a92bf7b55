// The send area's part of a Client: its components (the prekeys and the
// message sender), built with the core's services, the client's peers
// (peers.h), the Signal locks and the query area's components. NewClient
// makes one after the query and media parts and the Client keeps it as long
// as it lives.
//
// Thread safety: as the components'.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/peers.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "kit/event.h"

namespace chatlane::send {

class ClientSend {
 public:
  ClientSend(core::Services& services, Peers& peers, core::SignalLocks& locks, queries::Users& users,
             queries::Groups& groups, queries::Tokens& tokens, kit::Event& pre_keys_uploaded)
      : pre_keys(services, pre_keys_uploaded),
        sender(services, peers, pre_keys, locks, users.devices(), groups.cache(), tokens) {}

  PreKeys pre_keys;
  Sender sender;
};

}  // namespace chatlane::send
