// Privacy settings: the query, the cache of the last known settings, and
// the changes that an "account_sync" notification announces, as the
// component queries::Privacy. The Client's TryFetchPrivacySettings and the
// account-sync notification handler delegate to it.
//
// Thread safety: every operation may be called from any task; the cache's
// lock guards the pointer only (a stored record is never changed) and is
// never held across the query or a dispatch.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/user.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace chatlane::queries {

// Applies the "category" children of `node` to `settings` and returns the
// event that names the categories it set. A missing "name" or "value" reads
// as the empty text: a known name without a value sets that member to the
// empty setting, and a child without a name changes nothing.
events::PrivacySettings parsePrivacySettings(const binary::Node& node, types::PrivacySettings& settings);

class Privacy {
 public:
  // `services` outlives the component.
  explicit Privacy(core::Services& services) : services_(services) {}

  // The cached settings, or the service's answer (then cached) when there
  // are none or `ignore_cache`.
  kit::Result<std::shared_ptr<const types::PrivacySettings>> TryFetch(const kit::Context& ctx, bool ignore_cache)
      EXCLUDES(mu_);
  // Applies a change notification to the settings and dispatches the
  // PrivacySettings event.
  void HandleNotification(const kit::Context& ctx, const binary::Node& privacy_node) EXCLUDES(mu_);
  // The cached settings; null when none are known.
  std::shared_ptr<const types::PrivacySettings> Cached() const EXCLUDES(mu_);

 private:
  core::Services& services_;
  mutable kit::Mutex mu_;
  std::shared_ptr<const types::PrivacySettings> cached_ GUARDED_BY(mu_);
};

}  // namespace chatlane::queries
