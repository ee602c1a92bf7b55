// Notifications: the "notification" stanza handler and the handlers it
// routes to by the stanza's "type" (key stock and identity changes, device
// lists, pictures, the own account, privacy tokens, newsletters, mex
// updates, about texts, app-state pushes and the pairing steps). The Client
// operations are declared in client.h and defined in notification.cpp; this
// header holds the pure parsers they use, which tests and the fuzz target
// call directly.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: the parsers are pure functions. The handlers run on the
// stanza task, or on a task of their own for "encrypt", "server_sync"
// (without SynchronousAck), "account_sync", "crsc_continuation" and
// "link_code_companion_reg"; the device handlers hold the device cache's
// lock (queries::DeviceCache) for their whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/newsletter.h"
#include "chatlane/util/log/log.h"
#include "kit/result.h"

namespace chatlane {

// Below this many one-time prekeys left on the server, an "encrypt"
// notification starts an upload.
inline constexpr int64_t kMinPreKeyCountBeforeUpload = 5;
inline bool wantsPreKeyUpload(int64_t serverCount) { return serverCount < kMinPreKeyCountBeforeUpload; }

// The "message" children of `node` as newsletter messages, in order. A
// plaintext that does not decode is logged on `log` (may be null) and the
// message is kept without it.
std::vector<std::shared_ptr<const types::NewsletterMessage>> parseNewsletterMessages(const binary::Node& node,
                                                                                     waLog::Logger* log);

// The event of one mex "update" body (JSON {"data": {...}}): the first
// member present of join, leave, mute change, milestone and reach-out time
// lock, with `mex` as its Mex member; none when the body names none. An
// error when the body is not such JSON.
kit::Result<std::optional<events::Event>> parseMexUpdate(std::string_view body, const events::MexNotificationData& mex);

}  // namespace chatlane
