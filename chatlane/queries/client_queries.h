// The query area's part of a Client: the components that own the area's
// state (the device and group caches, the privacy settings, the contact
// tokens), built with the core's services. NewClient makes one; the Client
// keeps it as long as it lives.
//
// Thread safety: as the components'.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once

#include "chatlane/core/services.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"

namespace chatlane::queries {

class ClientQueries {
 public:
  explicit ClientQueries(core::Services& services) : privacy(services), tokens(services) {}

  DeviceCache devices;
  GroupCache groups;
  PrivacySettings privacy;
  ContactTokens tokens;
};

}  // namespace chatlane::queries
