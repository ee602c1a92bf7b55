// ClientTestPeer: the one way tests (and the test helpers) reach a Client's
// private state. Each accessor returns the member itself; the test takes
// the member's lock where the client would.
//
// Header only; tests only.
#pragma once

#include "chatlane/client/client.h"
#include "chatlane/pairing/client_pairing.h"
#include "chatlane/queries/client_queries.h"

namespace chatlane::testsupport {

class ClientTestPeer {
 public:
  explicit ClientTestPeer(Client& cli) : c_(cli) {}
  explicit ClientTestPeer(const std::shared_ptr<Client>& cli) : c_(*cli) {}

  // Core.
  std::shared_ptr<kit::Clock>& clock() { return c_.clock; }
  std::shared_ptr<const HTTPClient>& mediaHTTP() { return c_.mediaHTTP; }
  std::shared_ptr<const HTTPClient>& websocketHTTP() { return c_.websocketHTTP; }
  std::shared_ptr<const HTTPClient>& preLoginHTTP() { return c_.preLoginHTTP; }
  std::shared_ptr<appstate::Processor>& appStateProc() { return c_.appStateProc; }
  std::unordered_map<std::string, nodeHandler>& nodeHandlers() { return c_.nodeHandlers; }
  RequestTable& requests() { return c_.requests_; }
  EventHandlerList& eventHandlers() { return c_.eventHandlers_; }
  kit::TaskGroup& tasks() { return c_.tasks; }

  // Receive.
  receive::Receiver& receiver() { return c_.receiver(); }

  // Connection.
  connection::State& connection() { return c_.conn; }
  // The socket fields, each read under the socket lock.
  std::shared_ptr<ClientSocket> socket() { return c_.conn.LockShared()->socket; }
  std::shared_ptr<kit::Event> socketWait() { return c_.conn.LockShared()->socketWait; }
  std::shared_ptr<kit::Event> handlerQueueWait() { return c_.conn.LockShared()->handlerQueueWait; }
  std::atomic<bool>& isLoggedIn() { return c_.conn.isLoggedIn; }
  std::atomic<bool>& paired() { return c_.conn.paired; }
  const kit::Event& expectedDisconnect() { return c_.conn.ExpectedDisconnect(); }
  std::atomic<int64_t>& serverTimeOffset() { return c_.conn.serverTimeOffset; }

  // Pairing.
  pairing::Linking& linking() { return c_.pairing_->linking; }

  // Queries.
  std::atomic<uint32_t>& sendActiveReceipts() { return c_.sendActiveReceipts; }
  queries::DeviceCache& deviceCache() { return c_.queries_->devices; }
  queries::GroupCache& groupCache() { return c_.queries_->groups; }
  queries::PrivacySettings& privacySettings() { return c_.queries_->privacy; }
  queries::ContactTokens& contactTokens() { return c_.queries_->tokens; }

 private:
  Client& c_;
};

}  // namespace chatlane::testsupport
