// Status-broadcast recipients: the account's status privacy lists and the
// recipients of a status update. The operations (GetStatusPrivacy,
// getStatusBroadcastRecipients, getBroadcastListParticipants) are
// queries::Groups' (groups.h), defined in broadcast.cpp.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include <vector>

#include "chatlane/types/user.h"

namespace chatlane::queries {

// The privacy list that applies when the service names none: all contacts.
const std::vector<types::StatusPrivacy>& DefaultStatusPrivacy();

}  // namespace chatlane::queries
