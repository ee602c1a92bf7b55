// Client::State: the Client's private state behind its one pointer, the
// core and one part per area. NewClient makes the core, then the query,
// receive, connection and pairing parts in that order, each given the
// components made before it; the media, history, app-state sync and send
// parts are made on first use by its accessors. The fields
// are destroyed in the reverse of their order here: the areas before the
// core, which they use.
//
// Thread safety: each component keeps its own locks; the once flags guard
// the parts made on first use.
//
// Library: chatlane_client (linked as part of chatlane); read by the
// client's own files and testsupport::ClientTestPeer only.
#pragma once

#include <memory>
#include <mutex>

#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_connection.h"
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
#include "chatlane/queries/peers.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"

namespace chatlane {

struct Client::State {
  explicit State(Client& cli) : client(cli) {}

  // The Client whose state this is: its configuration fields.
  Client& client;

  // The areas' components that the peers over the Client and the tests
  // (testsupport::ClientTestPeer) reach; media, history sync, app-state sync
  // and sending are made on the first call.
  media::Media& MediaComponent();
  history::Syncer& HistoryComponent();
  appstate::Sync& AppStateSync();
  send::ClientSend& SendArea();
  receive::Receiver& Receiver();

  // ---- Core (chatlane/core/core.h): time, randomness, logs, transports,
  // routing, requests, event handlers, tasks; the core::Services the areas'
  // components are built with. Made by NewClient before the areas, over
  // the connection as core_peers shows it; destroyed after them
  // (declared before them).
  std::unique_ptr<core::Peers> core_peers;
  std::unique_ptr<core::Core> core;

  // The history component (chatlane/history/historysync.h), made on first
  // use by HistoryComponent(); its loop and storage run on the core's tasks.
  std::once_flag history_once;
  std::shared_ptr<history::Peers> history_peers;
  std::shared_ptr<history::Syncer> history;

  // The media component (media.h), made on first use by MediaComponent().
  std::once_flag media_once;
  std::unique_ptr<media::Settings> media_settings;
  std::unique_ptr<media::Media> media;

  // App-state decoding; lives as long as the client.
  std::shared_ptr<appstate::Processor> app_state_proc;
  // App-state sync: its component, made on first use (AppStateSync()).
  std::once_flag app_state_sync_once;
  std::shared_ptr<appstate::Sync> app_state_sync;

  // ---- Connection: the state shared with the frame path and pairing (the
  // current socket and the waits around it, the connect in flight, the
  // login flags, the expected disconnect; connection/state.h), and the
  // component with its peers over the Client, made by NewClient.
  connection::State conn;
  std::unique_ptr<connection::ClientConnectionPeers> connection_peers;
  std::unique_ptr<connection::Connection> connection;

  // ---- Pairing: the pairing component (pairing/pairing.h: QR pairing, the
  // linkings, the passkey hand-off state) and its peers over the Client
  // (client.cpp), made by NewClient.
  std::unique_ptr<pairing::Peers> pairing_peers;
  std::unique_ptr<pairing::Pairing> pairing;

  // ---- Queries: the query area's components (chatlane/queries/) and
  // their peers over the Client, made by NewClient: the contact tokens,
  // users and devices, groups and broadcast lists, presence, the privacy
  // settings.
  std::unique_ptr<queries::Peers> query_peers;
  std::unique_ptr<queries::Tokens> tokens;
  std::unique_ptr<queries::Users> users;
  std::unique_ptr<queries::Groups> groups;
  std::unique_ptr<queries::Presence> presence;
  std::unique_ptr<queries::Privacy> privacy;

  // Signal work's order (core/signal_locks.h), shared by send and receive;
  // the Receiver, the Retrier and the Sender are given them. Declared
  // before the receive and send parts, so that it outlives them.
  core::SignalLocks signal_locks;
  // ---- Receive: the receive area (client_receive.h), made by NewClient
  // after the query area's components.
  std::shared_ptr<receive::ClientReceive> receive;

  // ---- Send area (client_send.h): the prekeys, the sender and their
  // peers over the Client, made on first use (SendArea()).
  std::once_flag send_once;
  std::shared_ptr<send::Peers> send_peers;
  std::shared_ptr<send::ClientSend> send;
};

}  // namespace chatlane
