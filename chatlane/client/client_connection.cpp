// The Client's connection operations, each a delegation to the connection
// component (connection/connection.h), and the component's peers over the
// Client.
#include "chatlane/client/client_connection.h"

#include <utility>

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/connection/connection.h"
#include "chatlane/core/core.h"

namespace chatlane {

kit::Error Client::Connect() { return ConnectContext(BackgroundEventCtx); }
kit::Error Client::ConnectContext(const kit::Context& ctx) { return state_->connection->ConnectContext(ctx); }
void Client::Disconnect() { state_->connection->Disconnect(); }
bool Client::IsConnected() { return state_->connection->IsConnected(); }
bool Client::IsLoggedIn() const { return state_->connection->IsLoggedIn(); }
bool Client::WaitForConnection(kit::Duration timeout) { return state_->connection->WaitForConnection(timeout); }
kit::Error Client::SetPassive(const kit::Context& ctx, bool passive) {
  return state_->connection->SetPassive(ctx, passive);
}
kit::Error Client::Logout(const kit::Context& ctx) { return state_->connection->Logout(ctx); }

}  // namespace chatlane

namespace chatlane::connection {

Options ClientConnectionPeers::Settings() {
  Options o;
  o.EnableAutoReconnect = cli_.EnableAutoReconnect;
  o.InitialAutoReconnect = cli_.InitialAutoReconnect;
  o.DisableLoginAutoReconnect = cli_.DisableLoginAutoReconnect;
  o.UnifiedSessionInterval = cli_.UnifiedSessionInterval;
  o.Messenger = cli_.MessengerConfig != nullptr;
  o.RefreshesCAT = static_cast<bool>(cli_.RefreshCAT);
  return o;
}

const HTTPClient& ClientConnectionPeers::ChatHTTP(bool paired) {
  return paired ? *st_.core->websocketHTTP() : *st_.core->preLoginHTTP();
}

std::optional<WAWebProtobufsWa6::ClientPayload> ClientConnectionPeers::ClientPayload() {
  if (cli_.GetClientPayload) {
    auto p = cli_.GetClientPayload();
    if (!p) return std::nullopt;
    return *p;
  }
  return cli_.Store->GetClientPayload();
}

kit::Error ClientConnectionPeers::RefreshCAT(const kit::Context& ctx) { return cli_.RefreshCAT(ctx); }

bool ClientConnectionPeers::AskAutoReconnect(const kit::Error& err) {
  return !cli_.AutoReconnectHook || cli_.AutoReconnectHook(err);
}

kit::SharedTime& ClientConnectionPeers::LastSuccessfulConnect() { return cli_.LastSuccessfulConnect; }

std::atomic<int>& ClientConnectionPeers::AutoReconnectErrors() { return cli_.AutoReconnectErrors; }

kit::Rng& ClientConnectionPeers::Rng() { return st_.core->Rng(); }

std::weak_ptr<const void> ClientConnectionPeers::Lifetime() { return cli_.weak_from_this(); }

socket::FrameHandler ClientConnectionPeers::MakeFrameHandler(std::shared_ptr<HandlerQueue> queue) {
  return st_.core->makeFrameHandler(std::move(queue));
}

void ClientConnectionPeers::InstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                                          std::shared_ptr<HandlerQueue> queue, SocketFields& held) {
  kit::Context conn_ctx = sock->Context();
  held.socket = std::move(sock);
  held.handlerQueueWait = st_.core->StartHandlerQueue(handler_ctx, conn_ctx, std::move(queue));
}

void ClientConnectionPeers::ClearResponseWaiters(const NodePtr& node) { st_.core->clearResponseWaiters(node); }

kit::Result<std::shared_ptr<ResponseSlot>> ClientConnectionPeers::SendIQAsync(const kit::Context& ctx,
                                                                              InfoQuery query) {
  return st_.core->sendIQAsync(ctx, std::move(query));
}

}  // namespace chatlane::connection
