/*
 * Builds a client out of its core and the areas' components, routes incoming stanzas to them and
 * takes the whole apart again. The constructor makes just the core; NewClient then creates each
 * component from references to ones made before it and finally registers a handler per stanza tag.
 * Incoming stanzas go from the router into a component, while an application's call goes through a
 * forwarding method into the component held in State. Close works in a fixed order: expect the
 * disconnect, settle callbacks, cancel a connect, stop the socket, release waiters, close the
 * core.
 */
#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "chatlane/appstate/processor.h"
#include "chatlane/client/client_receive.h"
#include "chatlane/connection/connection.h"
#include "chatlane/core/core.h"
#include "chatlane/history/component_peers.h"
#include "chatlane/pairing/pairing.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "kit/format.h"

namespace chatlane {

// Makes the core and none of the area components; NewClient fills those in later, so code that can
// run before it has finished must expect null pointers.
Client::State::State(Client& cli, core::Options options)
    : client(cli), core(std::make_unique<core::Core>(std::move(options), conn, cli)) {}

// The core is made first; `service` is moved into Service after its trust
// anchors built the one transport of the three HTTP clients, which share
// its trust set-up.
Client::Client(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log, ClientOptions options,
               ServiceSettings service)
    : state_(std::make_unique<State>(
          *this,
          core::Options{std::move(device), std::move(log), options.Clock ? std::move(options.Clock) : kit::RealClock(),
                        options.Random ? std::move(options.Random) : kit::SecureRandom(),
                        options.Rng ? std::move(options.Rng) : kit::GlobalRng(),
                        NewHTTPTransport(service.ChatRootCAsPEM, service.MediaRootCAsPEM)})),
      Store(state_->core->Store()),
      Log(state_->core->log()) {
  Service = std::move(service);
}

// Construction has two phases because SetOwner needs the shared_ptr, which does not exist while
// the constructor runs. If a later step throws, `cli` goes out of scope and its deleter still
// runs, so Close has to cope with a half-built State.
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                  ClientOptions options, ServiceSettings service) {
  // A client that a stanza handler of its own drops goes once that handler
  // has returned (core::Core::DestroyOwner); anywhere else at once.
  std::shared_ptr<Client> cli(new Client(std::move(device), std::move(log), std::move(options), std::move(service)),
                              [](Client* c) { c->state_->core->DestroyOwner([c] { delete c; }); });
  Client::State& st = *cli->state_;
  st.core->SetOwner(cli);
  core::Core& core = *st.core;
  // The order from here on follows the references passed: users needs tokens, sending needs users,
  // groups and tokens, history needs media and users, receiving needs nearly everything before it,
  // and the connection needs receiving. Moving a line above something it uses would dereference a
  // null pointer.
  st.tokens = std::make_unique<queries::Tokens>(core);
  st.users = std::make_unique<queries::Users>(core, *st.tokens);
  st.groups = std::make_unique<queries::Groups>(core);
  st.presence = std::make_unique<queries::Presence>(core, *cli);
  st.privacy = std::make_unique<queries::Privacy>(core);
  const std::shared_ptr<const HTTPClient>& media_http = core.mediaHTTP();
  // Media takes over the TLS settings of the core's media HTTP client, or a default configuration
  // when there is no such client.
  st.media = std::make_unique<media::Media>(core, *cli, media_http ? media_http->TLS() : socket::HTTPClientConfig{});
  st.send = std::make_unique<send::ClientSend>(core, *cli, st.signal_locks, *st.users, *st.groups, *st.tokens,
                                               cli->PreKeysUploaded);
  st.history_peers = std::make_unique<history::ComponentPeers>(core, *st.media, *st.users);
  st.history = std::make_unique<history::Syncer>(core, *st.history_peers);
  st.app_state_proc = appstate::NewProcessor(core.Store(), core.Log().Sub("AppState"));
  // App-state sync borrows the sender that lives inside st.send, so st.send has to exist first and
  // must stay in place while the sync uses it.
  st.app_state_sync = std::make_unique<appstate::Sync>(core, *st.media, st.send->sender, *cli, st.app_state_proc);
  st.linking = std::make_unique<pairing::Linking>(core, st.conn);
  st.receive = std::make_shared<receive::ClientReceive>(
      core, *cli, st.signal_locks, st.send->sessions, st.send->sender,
      receive::ReceiverAreas{*st.presence, *st.users, *st.history, *st.app_state_sync},
      receive::NotificationQueries{st.users->devices(), *st.tokens, *st.groups, *st.privacy}, st.send->pre_keys,
      *st.media, *st.linking);
  st.connection = std::make_unique<connection::Connection>(
      core, core, st.conn, *cli, *cli, *st.tokens, st.receive->receiver, st.receive->retrier, st.send->pre_keys);
  // Set afterwards because the dependency is circular: the connection needs the receiver, the
  // receiver needs presence, and presence needs the connection. Passing it to the constructor of
  // Presence is therefore impossible.
  st.presence->SetUnifiedSession(*st.connection);
  st.pairing =
      std::make_unique<pairing::Pairing>(core, *cli, core.eventHandlers(), st.conn, *st.connection, *st.linking);

  // A device counts as paired once its record carries a JID. With no record or an empty JID this
  // is false. It is set before the client is handed out, so a caller cannot connect before it is
  // known.
  st.conn.paired = cli->Store && !cli->Store->GetJID().IsEmpty();

  core::StanzaRouter& router = core.router();
  // The receive area: messages, receipts, calls, chat states, presence,
  // notifications.
  receive::Receiver* receiver = &st.receive->receiver;
  // Turns a Receiver member function into a router handler. It captures a raw pointer into
  // st.receive, so the handler must not run once the State has been destroyed.
  auto bind = [receiver](void (receive::Receiver::*fn)(const kit::Context&, const NodePtr&)) {
    return nodeHandler([receiver, fn](const kit::Context& ctx, const NodePtr& node) { (receiver->*fn)(ctx, node); });
  };
  // "message" and "appdata" share the handler for encrypted messages, while "status" goes to the
  // one for unencrypted messages.
  router.Handle("message", bind(&receive::Receiver::handleEncryptedMessage));
  router.Handle("status", bind(&receive::Receiver::handleUnencryptedMessage));
  router.Handle("appdata", bind(&receive::Receiver::handleEncryptedMessage));
  router.Handle("receipt", bind(&receive::Receiver::handleReceipt));
  router.Handle("call", bind(&receive::Receiver::handleCallEvent));
  queries::Presence* presence = st.presence.get();
  router.Handle("chatstate", nodeHandler([presence](const kit::Context& ctx, const NodePtr& node) {
                  presence->handleChatState(ctx, node);
                }));
  router.Handle("presence", nodeHandler([presence](const kit::Context& ctx, const NodePtr& node) {
                  presence->handlePresence(ctx, node);
                }));
  // `n` points at a member of st.receive, not at an object of its own, so it lives exactly as long
  // as st.receive does.
  router.Handle("notification", [n = &st.receive->notifications](const kit::Context& ctx, const NodePtr& node) {
    n->handleNotification(ctx, node);
  });
  // The connection area: the login's outcome, stream errors, info
  // bulletins.
  st.connection->RegisterHandlers(router);
  // The pairing area: the service's pairing requests ("pair-device",
  // "pair-success").
  router.Handle("iq", [p = st.pairing.get()](const kit::Context& ctx, const NodePtr& node) { p->handleIQ(ctx, node); });
  return cli;
}

// Runs Close in the destructor's body, while state_ and its components still exist; members are
// destroyed after the body. When the owner has closed the client already, this is a second call,
// which Close must tolerate.
Client::~Client() { Close(); }

void Client::Close() {
  // Nothing may reconnect or wait for a reconnect from here on.
  state_->conn.ExpectDisconnect();
  // A client whose making failed part-way (NewClient threw) goes through
  // here too, without the components it never got.
  // A callback under way ends soon: the disconnect is expected now.
  if (state_->connection) state_->connection->CloseCallbacks();
  std::shared_ptr<ClientSocket> sock;
  kit::CancelFunc cancel_connect;
  {
    // The socket and the cancel function are taken out under the lock but used after this scope,
    // so neither cancelling nor stopping runs with the lock held, and code they set off may take
    // it.
    auto held = state_->conn.LockExclusive();
    // Counts as a Disconnect: a reconnect under way (a 515's) that has not
    // dialled yet gives up instead of opening a connection after the close.
    ++held->disconnects;
    // Moving leaves the shared field null, so a later Close finds no socket to stop.
    sock = std::move(held->socket);
    cancel_connect = std::move(held->connect_cancel);
  }
  if (cancel_connect) cancel_connect();
  if (sock) sock->Stop(true, false);
  if (!state_->core) return;
  // Waiters are released with the stream-end node before the core closes: closing joins the tasks,
  // and one still waiting for a response would hold that up.
  state_->core->clearResponseWaiters(xmlStreamEndNode());
  state_->core->Close();
}

uint32_t Client::AddEventHandler(EventHandler handler) {
  // The wrapper owns the handler and returns true after it returns, which fits a handler without a
  // result to the interface that expects one.
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& evt) {
    h(evt);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  // The handler's type picks the overload in the core, here and in the receipt-ticket variant
  // below. Ids from each of the three registration methods go to the same RemoveEventHandler.
  return state_->core->AddEventHandler(std::move(handler));
}

uint32_t Client::AddEventHandlerWithReceiptTicket(EventHandlerWithReceiptTicket handler) {
  return state_->core->AddEventHandler(std::move(handler));
}

bool Client::RemoveEventHandler(uint32_t id) { return state_->core->RemoveEventHandler(id); }

// ---- Pairing: the pairing component's public entries.

kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> Client::GetQRChannel(const kit::Context& ctx) {
  return state_->pairing->GetQRChannel(ctx);
}

kit::Error Client::SendPasskeyConfirmation(const kit::Context& ctx) {
  return state_->pairing->SendPasskeyConfirmation(ctx);
}

// ---- BEGIN media façade ----------------------------------------------------

std::pair<media::UploadResponse, kit::Error> Client::Upload(const kit::Context& ctx, std::string_view plaintext,
                                                            const media::MediaType& app_info) {
  media::UploadResponse resp;
  // The component writes into `resp` through a pointer, so fields filled before a failure travel
  // back beside the error. That is why this returns a pair, where UploadOwned returns a Result.
  kit::Error err = state_->media->upload(ctx, plaintext, app_info, &resp);
  return {std::move(resp), std::move(err)};
}

kit::Result<media::UploadResponse> Client::UploadOwned(const kit::Context& ctx, std::string plaintext,
                                                       const media::MediaType& app_info) {
  // `plaintext` is taken by value and moved on. A caller who moves a buffer in avoids a copy; one
  // who passes a named string without std::move pays for one.
  return state_->media->UploadOwned(ctx, std::move(plaintext), app_info);
}

kit::Error Client::DeleteMedia(const kit::Context& ctx, const media::MediaType& app_info, std::string_view direct_path,
                               std::string_view enc_handle, std::string_view file_enc_sha256) {
  return state_->media->DeleteMedia(ctx, app_info, direct_path, enc_handle, file_enc_sha256);
}

kit::Error Client::Download(const kit::Context& ctx, const media::DownloadableMessage& msg, std::string* data) {
  return state_->media->Download(ctx, msg, data);
}

kit::Error Client::DownloadMediaWithPath(const kit::Context& ctx, std::string_view direct_path,
                                         std::optional<std::string_view> enc_file_hash, bool keep_missing_hash,
                                         std::optional<std::string_view> file_hash, std::string_view media_key,
                                         const media::MediaType& media_type, std::string_view mms_type,
                                         std::string* data) {
  // The two hashes stay optionals all the way down, so the component can tell an absent hash
  // (nullopt) from an empty one.
  return state_->media->DownloadMediaWithPath(ctx, direct_path, enc_file_hash, keep_missing_hash, file_hash, media_key,
                                              media_type, mms_type, data);
}

// ---- END media façade ------------------------------------------------------

// ---- BEGIN queries façade: each call delegates to its component
// (chatlane/queries/).

kit::Result<std::unordered_map<types::JID, types::UserInfo>> Client::GetUserInfo(const kit::Context& ctx,
                                                                                 const std::vector<types::JID>& jids) {
  // The same Users object was given to sending, receiving and history in NewClient, so the
  // application's lookups and the client's own go through one component.
  return state_->users->GetUserInfo(ctx, jids);
}

kit::Result<std::vector<types::JID>> Client::GetUserDevices(const kit::Context& ctx,
                                                            const std::vector<types::JID>& jids) {
  return state_->users->GetUserDevices(ctx, jids);
}

kit::Result<std::vector<types::GroupInfo>> Client::GetJoinedGroups(const kit::Context& ctx) {
  return state_->groups->GetJoinedGroups(ctx);
}

kit::Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const kit::Context& ctx) {
  // Served by the groups component, not by the privacy component that answers
  // TryFetchPrivacySettings.
  return state_->groups->GetStatusPrivacy(ctx);
}

kit::Error Client::SendPresence(const kit::Context& ctx, const std::string& state) {
  return state_->presence->SendPresence(ctx, state);
}

kit::Error Client::SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                                    const std::string& media) {
  return state_->presence->SendChatPresence(ctx, jid, state, media);
}

kit::Result<std::shared_ptr<const types::PrivacySettings>> Client::TryFetchPrivacySettings(const kit::Context& ctx,
                                                                                           bool ignore_cache) {
  // The settings come back as a shared pointer to const: a caller may keep them but cannot change
  // them through it.
  return state_->privacy->TryFetch(ctx, ignore_cache);
}

// ---- END queries façade ----------------------------------------------------

}  // namespace chatlane
