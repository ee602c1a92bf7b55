// ClientTestPeer: the one way tests (and the test helpers) reach a Client's
// private state. Each accessor returns the member itself (the test takes
// the member's lock where the client would), except the connection's
// socket fields (socket(), socketWait(), handlerQueueWait()), which are
// copies read under the socket lock.
//
// Header only; tests only.
#pragma once

#include <utility>

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/client/client.h"
#include "chatlane/client/client_receive.h"
#include "chatlane/client/client_send.h"
#include "chatlane/client/client_state.h"
#include "chatlane/connection/connection.h"
#include "chatlane/core/core.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/media.h"
#include "chatlane/pairing/pairing.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/user.h"
#include "chatlane/queries/users.h"
#include "chatlane/receive/message.h"

namespace chatlane::testsupport {

class ClientTestPeer {
 public:
  explicit ClientTestPeer(Client& cli) : c_(cli) {}
  explicit ClientTestPeer(const std::shared_ptr<Client>& cli) : c_(*cli) {}

  // Core.
  core::Core& core() { return *c_.state_->core; }
  std::shared_ptr<kit::Clock>& clock() { return c_.state_->core->clock(); }
  std::shared_ptr<const HTTPClient>& mediaHTTP() { return c_.state_->core->mediaHTTP(); }
  std::shared_ptr<const HTTPClient>& websocketHTTP() { return c_.state_->core->websocketHTTP(); }
  std::shared_ptr<const HTTPClient>& preLoginHTTP() { return c_.state_->core->preLoginHTTP(); }
  std::shared_ptr<appstate::Processor>& appStateProc() { return c_.state_->app_state_proc; }
  core::StanzaRouter::Table& nodeHandlers() { return c_.state_->core->router().table(); }
  RequestTable& requests() { return c_.state_->core->requests(); }
  EventHandlerList& eventHandlers() { return c_.state_->core->eventHandlers(); }
  kit::TaskGroup& tasks() { return c_.state_->core->tasks(); }
  core::SignalLocks& signal_locks() { return c_.state_->signal_locks; }

  // Receive.
  receive::Receiver& receiver() { return c_.state_->Receiver(); }
  receive::Notifications& notifications() { return c_.state_->receive->notifications; }
  // The answer of a stanza whose payload `enc` failed with `err`.
  void FailDecryption(const kit::Context& ctx, const std::shared_ptr<types::MessageInfo>& info,
                      const std::shared_ptr<const binary::Node>& node, const binary::Node& enc,
                      const std::string& enc_type, const kit::Error& err) {
    c_.state_->Receiver().FailDecryption(ctx, info, node, enc, enc_type, false, err);
  }

  // Send.
  send::Sender& sender() { return c_.state_->send->sender; }
  send::PreKeys& pre_keys() { return c_.state_->send->pre_keys; }
  send::Sessions& sessions() { return c_.state_->send->sessions; }

  // Connection: the component, and the state it shares with the frame
  // path and pairing.
  connection::Connection& connection() { return *c_.state_->connection; }
  connection::State& connection_state() { return c_.state_->conn; }
  // The socket fields, each read under the socket lock.
  std::shared_ptr<ClientSocket> socket() { return c_.state_->conn.LockShared()->socket; }
  std::shared_ptr<kit::Event> socketWait() { return c_.state_->conn.LockShared()->socketWait; }
  std::shared_ptr<kit::Event> handlerQueueWait() { return c_.state_->conn.LockShared()->handlerQueueWait; }
  std::atomic<bool>& isLoggedIn() { return c_.state_->conn.isLoggedIn; }
  std::atomic<bool>& paired() { return c_.state_->conn.paired; }
  const kit::Event& expectedDisconnect() { return c_.state_->conn.ExpectedDisconnect(); }
  std::atomic<int64_t>& serverTimeOffset() { return c_.state_->conn.serverTimeOffset; }

  // Pairing.
  pairing::Pairing& pairing() { return *c_.state_->pairing; }
  pairing::Linking& linking() { return *c_.state_->linking; }

  // Queries.
  queries::Users& users() { return *c_.state_->users; }
  queries::Groups& groups() { return *c_.state_->groups; }
  queries::Presence& presence() { return *c_.state_->presence; }
  queries::Privacy& privacy() { return *c_.state_->privacy; }
  queries::Tokens& tokens() { return *c_.state_->tokens; }
  // The caches of two of them.
  queries::DeviceCache& deviceCache() { return c_.state_->users->devices(); }
  queries::GroupCache& groupCache() { return c_.state_->groups->cache(); }

  // Media, history sync and app-state sync: the components.
  media::Media& media() { return *c_.state_->media; }
  history::Syncer& history() { return *c_.state_->history; }
  appstate::Sync& app_state_sync() { return *c_.state_->app_state_sync; }

  // The components' operations that tests drive directly, by the names the
  // client's entries had.
#define CHATLANE_PEER_FORWARD(name, component)          \
  template <class... Args>                              \
  decltype(auto) name(Args&&... args) {                 \
    return component.name(std::forward<Args>(args)...); \
  }
  CHATLANE_PEER_FORWARD(fetchPreKeys, pre_keys())
  CHATLANE_PEER_FORWARD(getServerPreKeyCount, pre_keys())
  CHATLANE_PEER_FORWARD(uploadPreKeys, pre_keys())
  CHATLANE_PEER_FORWARD(handleCallEvent, receiver())
  CHATLANE_PEER_FORWARD(handleEncryptedMessage, receiver())
  CHATLANE_PEER_FORWARD(handleReceipt, receiver())
  CHATLANE_PEER_FORWARD(refreshMediaConn, media())
#undef CHATLANE_PEER_FORWARD
  // The handler of notifications of type "mediaretry", as the receive
  // area's notifications reach it.
  void handleMediaRetryNotification(const kit::Context& ctx, const NodePtr& node) {
    if (node) media().handleMediaRetryNotification(ctx, *node);
  }
  // The connection's expected disconnect.
  void expectDisconnect() { c_.state_->conn.ExpectDisconnect(); }
  bool isExpectedDisconnect() const { return c_.state_->conn.IsExpectedDisconnect(); }
  // Installs `sock` as the current connection and starts its handler-queue
  // task with `queue`, as the connection component does; the caller holds
  // the socket lock for writing (`held`).
  void install_socket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                      std::shared_ptr<HandlerQueue> queue, connection::SocketFields& held) {
    connection().InstallSocket(handler_ctx, std::move(sock), std::move(queue), held);
  }
  // Those that tests call with braced lists, spelled out.
  bool handleAppStateRecovery(
      const kit::Context& ctx, const std::string& stanza_id,
      const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
          results) {
    return app_state_sync().handleAppStateRecovery(ctx, stanza_id, results);
  }

 private:
  Client& c_;
};

}  // namespace chatlane::testsupport
