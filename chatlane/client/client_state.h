// Client::State: the Client's private state behind its one pointer, the
// connection's state, the core and one part per area. The State's
// constructor makes the connection's state and then the core over it and
// the Client's settings (in its member initialisers: the core's
// constructor must call neither, as the Client's fields declared after
// `state_` and the State's later members are not made yet); NewClient then
// makes the query, media, send, history, app-state sync, linking, receive,
// connection and pairing parts in that order, each given the components
// made before it; a part that calls one made after it is handed that one
// by NewClient before any task runs (presence the connection's unified
// session). The fields are declared in that order and destroyed in its
// reverse: the areas before the core, and each before the parts it was
// given (`conn` last of all). The client's Close has ended every task
// before any part goes.
//
// Thread safety: each component keeps its own locks. Every part is set by
// NewClient before it returns the client, so before any task of the client
// can run, and is not changed afterwards.
//
// Library: chatlane_client (linked as part of chatlane); read by the
// client's own files and testsupport::ClientTestPeer only.
#pragma once

#include <memory>

#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_receive.h"
#include "chatlane/client/client_send.h"
#include "chatlane/connection/connection.h"
#include "chatlane/connection/state.h"
#include "chatlane/core/core.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/media.h"
#include "chatlane/pairing/pairing.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"

namespace chatlane {

struct Client::State {
  // Makes the core over `options` (client.cpp); NewClient makes the areas.
  State(Client& cli, core::Options options);

  // The Client whose state this is: its configuration fields.
  Client& client;

  // The receive area's Receiver, which the Client's receive operations
  // (client_receive.cpp) and the tests (testsupport::ClientTestPeer) reach.
  receive::Receiver& Receiver();

  // ---- The connection's state: the core's view of the connection
  // (core::Peers), the frame path and pairing (the current socket and the
  // waits around it, the connect in flight, the login flags, the expected
  // disconnect; connection/state.h). It needs nothing, and every part may
  // reach it through the State, so it is made first and goes last.
  connection::State conn;

  // ---- Core (chatlane/core/core.h): time, randomness, logs, transports,
  // routing, requests, event handlers, tasks; the core::Services the areas'
  // components are built with. Made by NewClient before the areas, over
  // `conn` (the connection as the core sees it) and the Client's settings;
  // destroyed after them (declared before them).
  std::unique_ptr<core::Core> core;

  // ---- Queries: the query area's components (chatlane/queries/), made
  // by NewClient: the contact tokens, users and devices, groups and
  // broadcast lists, presence, the privacy settings. Presence is given the
  // connection component's unified session once that is made.
  std::unique_ptr<queries::Tokens> tokens;
  std::unique_ptr<queries::Users> users;
  std::unique_ptr<queries::Groups> groups;
  std::unique_ptr<queries::Presence> presence;
  std::unique_ptr<queries::Privacy> privacy;

  // ---- Media: the media component (media/media.h), which reads the
  // Client's settings at each call, made by NewClient after the query
  // area. Making it starts nothing: the media connection is asked for on
  // the first upload or download.
  std::unique_ptr<media::Media> media;

  // Signal work's order (core/signal_locks.h), shared by send and receive;
  // the Receiver, the Retrier and the Sender are given them. Declared
  // before the send and receive parts, so that it outlives them.
  core::SignalLocks signal_locks;

  // ---- Send area (client_send.h): the session steps shared with the
  // receive area, the prekeys and the sender, made by NewClient after the
  // media part and before the receive part, which is given them.
  std::unique_ptr<send::ClientSend> send;

  // ---- History sync: the history component (history/historysync.h) and
  // its peers over the media and query components
  // (history/component_peers.h), made by NewClient after the send part.
  // Making it starts nothing: its loop starts with the first notification
  // queued, on the core's tasks.
  std::unique_ptr<history::Peers> history_peers;
  std::unique_ptr<history::Syncer> history;

  // ---- App state: decoding, and the sync component (appstate/sync/appsync.h)
  // with the media and send parts and the Client's settings, made by
  // NewClient after the history part. Making it starts nothing: a fetch
  // runs when a notification, a key share or the application asks.
  std::shared_ptr<appstate::Processor> app_state_proc;
  std::unique_ptr<appstate::Sync> app_state_sync;

  // ---- Pairing's linking part (pairing/linking.h: the ADV secret, phone
  // code and passkey pairing), over the core and `conn` only, made by
  // NewClient before the receive area, whose notification handlers are
  // given it, as is the pairing component.
  std::unique_ptr<pairing::Linking> linking;

  // ---- Receive: the receive area (client_receive.h), made by NewClient
  // after the components it is given (the query area's, the prekeys, media,
  // history and app-state sync, the linking part).
  std::shared_ptr<receive::ClientReceive> receive;

  // ---- Connection: the component, made by NewClient over the core's
  // services and transport, `conn` (declared first, above) and the
  // Client's settings and status.
  std::unique_ptr<connection::Connection> connection;

  // ---- Pairing: the pairing component (pairing/pairing.h: QR pairing
  // over the linking part), with the Client's settings and the core's
  // event handlers, made last by NewClient.
  std::unique_ptr<pairing::Pairing> pairing;
};

}  // namespace chatlane
