// History sync: the blobs of past conversations that the primary phone
// hands a newly linked device, and what the client keeps of them.
//
// The phone sends history-sync notifications (protocol messages from the
// account's own device) that point at a compressed HistorySync blob on the
// media hosts or carry a small one inline. The receive path queues each
// notification (Enqueue); one loop task downloads, inflates and decodes the
// blobs in queue order, dispatches a HistorySync event per blob, deletes the
// blob from the media hosts and stores what the client needs of it (message
// secrets, privacy tokens, push names, the LID migration time, the companion
// meta nonce, phone-number/LID pairs, the NCT salt). The loop ends after 60 s
// without a notification, on the client's clock; the next one starts it
// again. The blob format is in history_format.md.
//
// The component sees the core through core::Services and the areas beside
// it through `Peers` (the client's are ComponentPeers, component_peers.h);
// the Client keeps one, gives it to the receive area, which queues the own
// phone's notifications, and exposes DownloadHistorySync as a thin façade
// (chatlane/client/client_history.cpp).
//
// Thread safety: every public method may be called from any task. The
// queue and the loop's running flag are guarded by the component's own
// mutex, which is never held across a download, a dispatch or a store
// call. At most one loop task runs at a time. The storage of one blob runs
// on a task of its own and may overlap the download of the next; the store
// serialises its writes, and the two Device fields written here are written
// under the device's lock.
//
// Library: chatlane_history.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/core/services.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsHistorySync {
class HistorySync;
class Conversation;
class GlobalSettings;
class PhoneNumberToLIDMapping;
class Pushname;
}  // namespace WAWebProtobufsHistorySync
namespace google::protobuf {
template <class T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace chatlane::history {

using Notification = WAWebProtobufsE2E::HistorySyncNotification;
using Blob = WAWebProtobufsHistorySync::HistorySync;

// The most bytes one history blob may inflate to. The phone cuts history
// into chunks far below this; the bound keeps a small compressed blob from
// claiming unbounded memory.
inline constexpr size_t MaxHistorySyncSize = size_t{256} << 20;
// The notifications that may wait for the loop; a full queue holds the
// producer back.
inline constexpr size_t HistorySyncQueueSize = 32;
// The loop ends after this long without a notification.
inline constexpr kit::Duration HistorySyncIdleTimeout = 60 * kit::kSecond;

// A blob that inflates beyond its bound (wrapped by "failed to decompress").
inline const kit::Error ErrHistorySyncTooLarge = kit::NewError("history sync blob inflates beyond its limit");

// Inflates a zlib stream (no preset dictionary) of at most `limit` bytes.
// A bad header fails with "failed to prepare to decompress: %w", a failure
// while reading (corrupt data, a bad checksum, a cut stream, more than
// `limit` bytes) with "failed to decompress: %w".
kit::Result<std::string> InflateHistorySync(std::string_view compressed, size_t limit = MaxHistorySyncSize);

// The history-blob reader: inflates `compressed` and decodes it as a
// HistorySync ("failed to unmarshal: %w" when it is not one).
kit::Result<std::shared_ptr<Blob>> ReadHistorySync(std::string_view compressed, size_t limit = MaxHistorySyncSize);

// What the storage keeps of a blob's conversations, before the store is
// called: the message secrets and the privacy tokens.
struct HistoricalSecrets {
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
};
// The LID of a phone-number JID, or the empty JID when unknown.
using LIDLookup = std::function<types::JID(const types::JID& pn)>;
// Collects the secrets and tokens of `conversations` for the account `own`
// (without agent and device). Pure but for `lid_of`.
HistoricalSecrets CollectHistoricalSecrets(
    const types::JID& own, const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Conversation>& convs,
    const LIDLookup& lid_of);

// What the history component asks of the areas beside it: the media
// area's download and deletion of a blob, the send area's NCT salt store
// and the query area's push names. The core's own services (events, tasks,
// the clock, the store, the logger) come through core::Services.
class Peers {
 public:
  virtual ~Peers() = default;
  // The media download of a history notification (the history media type).
  // Any error leaves *data empty.
  virtual kit::Error Download(const kit::Context& ctx, const Notification& notif, std::string* data) = 0;
  // Deletes a blob from the media hosts; nothing for an empty direct path.
  virtual kit::Error DeleteMedia(const kit::Context& ctx, std::string_view directPath, std::string_view encHandle,
                                 std::string_view fileEncSHA256) = 0;
  // Stores the blob's NCT salt with the send area's storeNCTSalt (an empty
  // salt stores nothing).
  virtual kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) = 0;
  // Stores the push names of a PUSH_NAME blob.
  virtual void HandleHistoricalPushNames(
      const kit::Context& ctx,
      const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) = 0;
};

class Syncer {
 public:
  // `services` and `peers` outlive the component. The loop's idle timer
  // runs on the services' clock (read once, here); the loop and the
  // storage run on its tasks (Go) under its BackgroundContext, and log to
  // its logger.
  Syncer(core::Services& services, Peers& peers);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The most bytes a blob may inflate to. Set before use.
  size_t MaxInflatedSize = MaxHistorySyncSize;

  // Queues `notif` for the loop, waiting while the queue is full (ctx.Err()
  // when ctx ends first; the notification is then dropped), and starts the
  // loop when none runs.
  kit::Error Enqueue(const kit::Context& ctx, std::shared_ptr<const Notification> notif);

  // Downloads (or takes inline), inflates and decodes the blob of `notif`,
  // then runs the storage steps: before returning when
  // `synchronous_storage`, else on a task of their own under a context that
  // is not cancelled with `ctx`.
  kit::Result<std::shared_ptr<const Blob>> DownloadHistorySync(const kit::Context& ctx, const Notification& notif,
                                                               bool synchronous_storage);

  // The storage steps of one blob, in order.
  void StoreHistory(const kit::Context& ctx, const Blob& blob);
  void storeHistoricalMessageSecrets(
      const kit::Context& ctx,
      const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Conversation>& conversations);
  void storeGlobalSettings(const kit::Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const kit::Context& ctx, const std::string& nonce);
  void storeHistoricalPNLIDMappings(
      const kit::Context& ctx,
      const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::PhoneNumberToLIDMapping>& mappings);

  // Whether a loop task runs, and the notifications waiting for it.
  bool LoopRunning() const { return started_.load(); }
  size_t Queued();
  // Whether the loop waits for a notification with its idle timer armed:
  // from then on the idle time counts.
  bool LoopWaiting() const { return waiting_.load(); }

 private:
  struct Queue;
  // Starts the loop task; the caller has switched `started_` to true.
  void StartLoop();
  void handleHistorySyncNotificationLoop(const kit::Context& task_ctx);
  // The next notification, or null after the idle time-out or when
  // `task_ctx` ends.
  std::shared_ptr<const Notification> next(const kit::Context& task_ctx);

  core::Services& services_;
  Peers& peers_;
  std::shared_ptr<kit::Clock> clock_;
  waLog::Logger& log_;
  // Shared with the timers of the loop's waits, which may fire late.
  std::shared_ptr<Queue> queue_;
  std::atomic<bool> started_{false};
  std::atomic<bool> waiting_{false};
};

}  // namespace chatlane::history
