// The Client's connection operations, each a delegation to the connection
// component (connection/connection.h).
#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/connection/connection.h"

namespace chatlane {

// Runs under the client's own background context, which NewClient makes without a deadline, so the
// attempt started here is not bounded by a context of the caller's. A caller that wants to limit
// or cancel the attempt passes its own context to ConnectContext instead.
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
