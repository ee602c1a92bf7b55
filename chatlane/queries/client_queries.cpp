// The Client's side of the query area: the core view the components see.
#include "chatlane/queries/client_queries.h"

#include "chatlane/client/client.h"

namespace chatlane::queries {

kit::Result<NodePtr> ClientQueries::SendIQ(const kit::Context& ctx, InfoQuery query) {
  return cli_.sendIQ(ctx, std::move(query));
}

kit::Time ClientQueries::Now() { return cli_.clock->Now(); }

std::shared_ptr<store::Device> ClientQueries::Device() { return cli_.Store; }

waLog::Logger& ClientQueries::Log() { return *cli_.Log; }

void ClientQueries::DispatchEvent(const events::Event& evt) { cli_.dispatchEvent(evt); }

bool ClientQueries::Go(std::string name, std::function<void(const kit::Context&)> fn) {
  return cli_.tasks.Go(std::move(name), std::move(fn));
}

kit::Context ClientQueries::BackgroundEventCtx() { return cli_.BackgroundEventCtx; }

}  // namespace chatlane::queries

namespace chatlane {

kit::Result<std::shared_ptr<const types::PrivacySettings>> Client::TryFetchPrivacySettings(const kit::Context& ctx,
                                                                                           bool ignore_cache) {
  return queries_->privacy.TryFetch(ctx, ignore_cache);
}

void Client::handlePrivacySettingsNotification(const kit::Context& ctx, const binary::Node& privacy_node) {
  queries_->privacy.HandleNotification(ctx, privacy_node);
}

}  // namespace chatlane
