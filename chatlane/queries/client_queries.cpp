// The Client's operations of the query area's privacy settings.
#include "chatlane/client/client.h"
#include "chatlane/queries/client_queries.h"

namespace chatlane {

// The call adds nothing of its own: context and cache choice go unchanged to the privacy component
// held by queries_, and that component's Result, value or error, comes back as is.
kit::Result<std::shared_ptr<const types::PrivacySettings>> Client::TryFetchPrivacySettings(const kit::Context& ctx,
                                                                                           bool ignore_cache) {
  return queries_->privacy.TryFetch(ctx, ignore_cache);
}

void Client::handlePrivacySettingsNotification(const kit::Context& ctx, const binary::Node& privacy_node) {
  queries_->privacy.HandleNotification(ctx, privacy_node);
}

}  // namespace chatlane
