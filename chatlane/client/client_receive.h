// The receive area's part of a Client: its components (the retries, the
// Receiver and the notification handlers), which the client's stanza
// handlers delegate to.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/receive/message.h"
#include "chatlane/receive/notification.h"
#include "chatlane/receive/retry.h"
#include "chatlane/receive/retry_peers.h"

namespace chatlane::receive {

// The receive area's components, owned by the client and living as long as
// it. Made after the components they are given: the query area's, the send
// area's (the session steps, the sender and the prekeys, which the
// Receiver, the retries and the notification handlers are given), the media
// component, history and app-state sync and the linking component.
struct ClientReceive {
  ClientReceive(core::Services& services, const ClientSettings& settings, core::SignalLocks& locks,
                send::Sessions& sessions, send::Sender& sender, ReceiverAreas areas, NotificationQueries queries,
                send::PreKeys& pre_keys, media::Media& media, pairing::Linking& linking)
      : retry_peers(services, sender, pre_keys, sessions, queries.groups, locks),
        retrier(services, settings, retry_peers, locks),
        receiver(services, settings, areas, locks, sessions, retrier),
        notifications(services, settings, receiver, queries, pre_keys, media, areas.app_state, linking) {}
  RetryComponents retry_peers;
  Retrier retrier;
  Receiver receiver;
  Notifications notifications;
};

}  // namespace chatlane::receive
