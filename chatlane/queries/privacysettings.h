// Privacy settings: the query, the client's cache of the last known
// settings, and the changes that an "account_sync" notification announces.
// The Client operations (TryFetchPrivacySettings,
// handlePrivacySettingsNotification) are declared in client.h and defined
// in privacysettings.cpp.
//
// Library: chatlane_queries (linked as part of chatlane_core).
#pragma once

#include "chatlane/binary/node.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/user.h"
#include "kit/error.h"

namespace chatlane {

// Applies the "category" children of `node` to `settings` and returns the
// event that names the categories it set. A category child without a
// "name" or "value" is an error naming the child; `settings` is then left
// partly updated and must be dropped.
kit::Result<events::PrivacySettings> parsePrivacySettings(const binary::Node& node, types::PrivacySettings& settings);

}  // namespace chatlane
