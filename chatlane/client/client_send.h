// The send area's part of a Client: its components (the shared session
// steps, the prekeys and the message sender), built with the core's
// services, the client's settings, the Signal locks and the query area's
// components. NewClient makes one after the query and
// media parts, before the receive part (which is given the session steps),
// and the Client keeps it as long as it lives.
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
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/sessions.h"
#include "chatlane/types/client_settings.h"
#include "kit/event.h"

namespace chatlane::send {

class ClientSend {
 public:
  ClientSend(core::Services& services, const ClientSettings& settings, core::SignalLocks& locks, queries::Users& users,
             queries::Groups& groups, queries::Tokens& tokens, kit::Event& pre_keys_uploaded)
      : sessions(services, settings, locks),
        pre_keys(services, pre_keys_uploaded),
        sender(services, settings, pre_keys, sessions, locks, users, groups, tokens) {}

  Sessions sessions;
  PreKeys pre_keys;
  Sender sender;
};

}  // namespace chatlane::send
