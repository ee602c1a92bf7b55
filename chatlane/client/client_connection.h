// The connection component's peers over a Client (connection/peers.h): the
// client's configuration fields, the login's bookkeeping fields, and the
// core's socket and request steps (core::Core's, and the Client's
// installation of a socket over the core's handler queue). The Client makes
// one in NewClient, before the component.
//
// Thread safety: as connection::Peers.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include "chatlane/client/client.h"
#include "chatlane/connection/peers.h"

namespace chatlane::connection {

class ClientConnectionPeers final : public Peers {
 public:
  ClientConnectionPeers(Client& cli, Client::State& st) : cli_(cli), st_(st) {}

  Options Settings() override;
  const HTTPClient& ChatHTTP(bool paired) override;
  std::optional<WAWebProtobufsWa6::ClientPayload> ClientPayload() override;
  kit::Error RefreshCAT(const kit::Context& ctx) override;
  bool AskAutoReconnect(const kit::Error& err) override;
  kit::SharedTime& LastSuccessfulConnect() override;
  std::atomic<int>& AutoReconnectErrors() override;
  kit::Rng& Rng() override;
  std::weak_ptr<const void> Lifetime() override;
  socket::FrameHandler MakeFrameHandler(std::shared_ptr<HandlerQueue> queue) override;
  void InstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                     std::shared_ptr<HandlerQueue> queue, SocketFields& held) override;
  void ClearResponseWaiters(const NodePtr& node) override;
  kit::Result<std::shared_ptr<ResponseSlot>> SendIQAsync(const kit::Context& ctx, InfoQuery query) override;

 private:
  Client& cli_;
  Client::State& st_;
};

}  // namespace chatlane::connection
