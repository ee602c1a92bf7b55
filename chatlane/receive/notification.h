// Notifications: the "notification" stanza handler and the handlers it
// routes to by the stanza's "type" (key stock and identity changes, device
// lists, pictures, the own account, privacy tokens, newsletters, mex
// updates, about texts, app-state pushes, media retries and the pairing
// steps), as a component built with the core's services, the Receiver (its
// ack step and the LID/phone-number map) and the other areas' components
// it hands work to. This header also holds the pure parsers the
// handlers use, which tests and the fuzz target call directly.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: the parsers are pure functions. A Notifications may be
// used from any task. The handlers run on the stanza task, or on a task of
// their own for "encrypt", "server_sync" (without SynchronousAck),
// "account_sync", "crsc_continuation" and "link_code_companion_reg"; the
// device handlers hold the device cache's lock (queries::DeviceCache) for
// their whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/newsletter.h"
#include "chatlane/types/patch_name.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::queries {
class DeviceCache;
class Groups;
class Privacy;
class Tokens;
}  // namespace chatlane::queries
namespace chatlane::media {
class Media;
}  // namespace chatlane::media
namespace chatlane::send {
class PreKeys;
}  // namespace chatlane::send
namespace chatlane::appstate {
class Sync;
}  // namespace chatlane::appstate
namespace chatlane::pairing {
class Linking;
}  // namespace chatlane::pairing

namespace chatlane::receive {

class Receiver;

// Below this many one-time prekeys left on the server, an "encrypt"
// notification starts an upload.
inline constexpr int64_t kMinPreKeyCountBeforeUpload = 5;
inline bool WantsPreKeyUpload(int64_t server_count) { return server_count < kMinPreKeyCountBeforeUpload; }

// The "message" children of `node` as newsletter messages, in order. A
// plaintext that does not decode is logged on `log` (may be null) and the
// message is kept without it.
std::vector<std::shared_ptr<const types::NewsletterMessage>> parseNewsletterMessages(const binary::Node& node,
                                                                                     waLog::Logger* log);

// The event of one mex "update" body (JSON {"data": {...}}): the first
// member present of join, leave, mute change, milestone and reach-out time
// lock, with `mex` as its Mex member; none when the body names none. An
// error when the body is not such JSON.
kit::Result<std::optional<events::Event>> ParseMexUpdate(std::string_view body, const events::MexNotificationData& mex);

// The query area's components that the handlers use: the device lists,
// the contact tokens, the groups (the parsing of a "w:gp2" notification)
// and an account's privacy settings.
struct NotificationQueries {
  queries::DeviceCache& devices;
  queries::Tokens& tokens;
  queries::Groups& groups;
  queries::Privacy& privacy;
};

// Built with the core's services, the client's settings (read at each
// use), the Receiver, the query area's components, the send area's prekeys
// (uploaded when the server runs low), the media component (its media
// retry notifications, "mediaretry"), app-state sync (the collections a
// "server_sync" names) and the pairing area's linking component (the ADV
// secret, phone-code and passkey pairing); all outlive it.
class Notifications {
 public:
  Notifications(core::Services& services, const ClientSettings& settings, Receiver& receiver,
                NotificationQueries queries, send::PreKeys& pre_keys, media::Media& media, appstate::Sync& app_state,
                pairing::Linking& linking)
      : services_(services),
        settings_(settings),
        receiver_(receiver),
        queries_(queries),
        pre_keys_(pre_keys),
        media_(media),
        app_state_(app_state),
        linking_(linking) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The stanza handler: takes the ack step (NotificationAck),
  // dispatches on "type" and acks when it returns. With SynchronousAck a
  // failed "w:gp2" dispatch or a "server_sync" stopped by the connection's
  // loss withholds the ack.
  void handleNotification(const kit::Context& ctx, const NodePtr& node);

  // The handlers by type.
  void handleEncryptNotification(const kit::Context& ctx, const NodePtr& node);
  // The error that stopped syncing when the connection was lost; success
  // otherwise (other failures are logged and the next collection fetched).
  kit::Error handleAppStateNotification(const kit::Context& ctx, const NodePtr& node);
  void handlePictureNotification(const kit::Context& ctx, const NodePtr& node);
  void handleDeviceNotification(const kit::Context& ctx, const NodePtr& node);
  void handleFBDeviceNotification(const kit::Context& ctx, const NodePtr& node);
  void handleOwnDevicesNotification(const kit::Context& ctx, const types::JID& from, const binary::Node& devices);
  void handleAccountSyncNotification(const kit::Context& ctx, const NodePtr& node);
  void handleBlocklist(const kit::Context& ctx, const binary::Node& blocklist);
  void handlePrivacyTokenNotification(const kit::Context& ctx, const NodePtr& node);
  void handleNewsletterNotification(const kit::Context& ctx, const NodePtr& node);
  void handleMexNotification(const kit::Context& ctx, const NodePtr& node);
  void handleStatusNotification(const kit::Context& ctx, const NodePtr& node);

 private:
  // The handler of a "w:gp2" notification: its LID mappings and redacted
  // phones stored, its event dispatched; the dispatch's error.
  kit::Error HandleGroupNotification(const kit::Context& ctx, const NodePtr& node);
  // Starts `fn` on the core's pool, beside the stanza task. The one way
  // this component leaves the stanza task. Unkeyed: the handlers started
  // here may wait on the network, and nothing relies on their order.
  void GoTask(std::string name, std::function<void()> fn);
  // The ack step of a notification. By default the ack (Receiver::sendAck)
  // leaves at once from a task of its own and the step does nothing; with
  // SynchronousAck the step sends it on the caller's task unless the
  // handling failed or ctx ended.
  std::function<void(const kit::Error& failure)> NotificationAck(const kit::Context& ctx, const NodePtr& node);
  // Delivers `evt` to the application's handlers; their failure is logged
  // by the dispatch and changes nothing else.
  void Dispatch(const events::Event& evt);

  core::Services& services_;
  const ClientSettings& settings_;
  Receiver& receiver_;
  NotificationQueries queries_;
  send::PreKeys& pre_keys_;
  media::Media& media_;
  appstate::Sync& app_state_;
  pairing::Linking& linking_;
};

}  // namespace chatlane::receive
