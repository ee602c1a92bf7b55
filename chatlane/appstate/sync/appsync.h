// appstate::Sync: the client's app-state sync. It keeps the device's copy of
// the five app-state collections up to date: FetchAppState asks the service
// for one collection (a snapshot on a full sync, then pages of patches until
// the service has no more), decodes them with the Processor (processor.h),
// stores them and dispatches the events that MutationEvents (events.h)
// collects. Key shares from the primary phone are stored here and restart
// the fetches; keys that a collection needs and the device lacks are asked
// for with a peer message, at most once a day per key. Recovery snapshots
// from the primary phone replace a collection whole.
//
// It reaches the core through core::Services, the media area's component
// for external blobs, the send area's sender for its key requests (peer
// messages) and reads two of the Client's settings (ClientSettings). The
// Client makes one when it is made, before the receive area, and keeps it
// for its whole life; the receive area's notification handlers and
// Receiver (key shares, recovery snapshots) are given it, and the
// application calls in through the Client's FetchAppState
// (chatlane/client/client_appstate.cpp).
//
// Thread safety: every operation may be called from any task. sync_lock_ is
// held across the whole fetch of one collection (version read, every page
// request and its wait, decoding and store writes), so fetches run one after
// another; it guards backoff_. No event is dispatched while it is held: the
// AppStateSyncError of a failed fetch goes to the handlers after it is
// released, so a handler may start another fetch without waiting for
// itself. key_requests_lock_ guards key_requests_ (written while missing keys
// are looked up and recorded, read while a key share is stored); blocked_lock_
// guards blocked_. Neither is held across a fetch or a send. A recovery
// takes no lock: it may overlap a fetch of the same collection, and the
// store serialises their writes.
//
// Library: chatlane_appsync (linked as part of chatlane).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chatlane/appstate/decode.h"
#include "chatlane/appstate/events.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/core/services.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/patch_name.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class AppStateSyncKeyShare;
class Message;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E

namespace chatlane::media {
class Media;
}  // namespace chatlane::media
namespace chatlane::send {
class Sender;
}  // namespace chatlane::send

namespace chatlane::appstate {

// The order in which a key share fetches the collections.
inline const std::array<WAPatchName, 5> PatchNameOrder = {WAPatchCriticalBlock, WAPatchCriticalUnblockLow,
                                                          WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

// The namespace of the app-state request.
inline constexpr std::string_view kAppStateNamespace = "w:sync:app:state";

// A key is asked for again only when its last request is older than this.
inline constexpr kit::Duration kKeyRequestInterval = 24 * kit::kHour;

using PeerDataOperationResult = ::WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult;

class Sync {
 public:
  // `services`, `media`, `sender` (which sends the key requests to the own
  // phone as peer messages) and `settings` outlive the component. Of the
  // settings it reads, at each fetch, EmitAppStateEventsOnFullSync (whether
  // a full sync dispatches the events of its mutations) and
  // AppStateDebugLogs (whether decoding logs every mutation).
  Sync(core::Services& services, media::Media& media, send::Sender& sender, const ClientSettings& settings,
       std::shared_ptr<Processor> proc);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Fetches and applies one collection, then dispatches its events in
  // order (after the sync lock is released). `full_sync` starts over from
  // a snapshot; `only_if_not_synced` does nothing for a collection that
  // has a stored version. ErrAppStateRateLimited stays testable in the
  // error of a collection under a server backoff.
  kit::Error FetchAppState(const kit::Context& ctx, const WAPatchName& name, bool full_sync, bool only_if_not_synced);

  // Stores the shared keys, then fetches every collection: all of them
  // when the share answers a request of this device or a collection waits
  // for a key, else only those never synced.
  void handleAppStateSyncKeyShare(const kit::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);

  // Applies a recovery snapshot from the primary phone. False only when an
  // event handler reported failure.
  bool handleAppStateRecovery(const kit::Context& ctx, const std::string& stanza_id,
                              const std::vector<const PeerDataOperationResult*>& results);

  // ---- steps, exposed for tests

  // The fetch under the sync lock: the events to dispatch on success. The
  // AppStateSyncError events of a failure go to `failure_events`.
  kit::Result<std::vector<events::Event>> fetchAppState(const kit::Context& ctx, const WAPatchName& name,
                                                        bool full_sync, bool only_if_not_synced,
                                                        std::vector<events::Event>* failure_events);
  kit::Result<PatchList> fetchAppStatePatches(const kit::Context& ctx, const WAPatchName& name, uint64_t from_version,
                                              bool snapshot);
  kit::Result<HashState> applyAppStatePatches(const kit::Context& ctx, const WAPatchName& name,
                                              const HashState& current, const PatchList& list, bool full_sync,
                                              std::vector<events::Event>* events,
                                              std::vector<events::Event>* failure_events);
  void requestMissingAppStateKeys(const kit::Context& ctx, const PatchList& list);
  void requestAppStateKeys(const kit::Context& ctx, const std::vector<std::string>& key_ids);

  // The key request message for `key_ids`, in order.
  static WAWebProtobufsE2E::Message BuildKeyRequest(const std::vector<std::string>& key_ids);

  // Whether `name` last failed for a missing key and has not synced since.
  bool WaitsForKeys(const WAPatchName& name);

 private:
  MutationEvents MakeMutationEvents();
  kit::Result<std::string> downloadExternalAppStateBlob(const kit::Context& ctx,
                                                        const serversync::ExternalBlobReference& reference);

  core::Services& services_;
  media::Media& media_;
  send::Sender& sender_;
  const ClientSettings& settings_;
  const std::shared_ptr<Processor> proc_;

  std::mutex sync_lock_;
  std::map<WAPatchName, kit::Time> backoff_;  // under sync_lock_; never removed

  std::shared_mutex key_requests_lock_;
  std::map<std::string, kit::Time> key_requests_;  // lower-case hex key ID -> last request

  std::mutex blocked_lock_;
  std::set<WAPatchName> blocked_;  // collections whose last fetch lacked a key
};

}  // namespace chatlane::appstate
