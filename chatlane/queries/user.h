// User and device lookups over the service's user-sync ("usync") query, the
// per-user device cache, and the parsers of device lists and verified
// business names that the receive path reuses. The component that runs
// the lookups (queries::Users, users.h) is defined in user.cpp; this header
// holds its records and free parsers.
//
// Library: chatlane_queries (linked as part of chatlane).
//
// Thread safety: a deviceCache is immutable once stored in the client's
// cache; an update stores a new one. The parsers are pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "kit/result.h"

namespace chatlane {

struct BotListEntry {
  types::JID BotJID;
  std::string PersonaID;
};

// The optional extra argument of usync.
struct UsyncQueryExtras {
  std::vector<BotListEntry> BotListInfo;
  bool IncludeTCTokens = false;
};

}  // namespace chatlane

namespace chatlane::queries {

// The known devices of one user and the hash of that list. An entry whose
// list is empty counts as absent.
struct deviceCache {
  std::vector<types::JID> devices;
  std::string dhash;
};

// The service's hash of a device list: "2:" and the unpadded standard
// base64 of the first six bytes of SHA-256 over the sorted agent-device
// texts.
std::string participantListHashV2(const std::vector<types::JID>& devices);

// The device JIDs of a "devices" element; nothing when the element does not
// have the expected form.
std::optional<std::vector<types::JID>> parseDeviceList(const types::JID& user, const binary::Node* device_node);
// The verified name of a "business" element: none without an error when it
// has none.
kit::Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedName(const binary::Node& business_node);
// The verified name of a "verified_name" element: none without an error
// when its content is not bytes.
kit::Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(
    const binary::Node& verified_name_node);
// The devices of a Messenger device-list element and its "dhash".
std::pair<std::vector<types::JID>, std::string> parseFBDeviceList(const types::JID& user, const binary::Node& list);

}  // namespace chatlane::queries
