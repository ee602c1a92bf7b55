// appstate::Sync: fetches, pages, backoff, key requests and shares, recovery.

#include "chatlane/appstate/sync/appsync.h"

#include <utility>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/recovery.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/media/media.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/download.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/cstoken.h"
#include "chatlane/send/sender.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

namespace e2e = ::WAWebProtobufsE2E;
namespace ev = ::chatlane::events;

// The backoff in seconds that a 429 answer asks for; 0 when the error is
// no such answer or names no positive whole number.
int64_t RateLimitBackoff(const kit::Error& err) {
  // A null result means the error carries no IQError, such as a failed parse of the answer; it
  // then sets no backoff, and neither does a 429 without an error node.
  const IQError* iq = kit::As<IQError>(err);
  if (iq == nullptr || iq->Code != 429 || iq->ErrorNode == nullptr) return 0;
  // Read as every integer attribute is: decimal, signed, a sign allowed.
  binary::AttrUtility attrs = iq->ErrorNode->AttrGetter();
  // Worked values: "30" and "+30" give 30, while "0", "soon" and a missing attribute give 0, which
  // the caller takes as no backoff to record.
  auto [seconds, found] = attrs.GetInt64("backoff", false);
  if (!found || seconds <= 0) return 0;
  // Bounded so that the time stays representable; a server asking for more
  // than a year is asking for a year.
  return std::min<int64_t>(seconds, 365LL * 24 * 3600);
}

// Key IDs are raw bytes and may hold NUL or unprintable characters, so they are turned into hex
// before they reach a log line. Order and duplicates are kept.
std::vector<std::string> HexIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(kit::HexEncode(id));
  return out;
}

}  // namespace

Sync::Sync(core::Services& services, media::Media& media, send::Sender& sender, const ClientSettings& settings,
           std::shared_ptr<Processor> proc)
    : services_(services), media_(media), sender_(sender), settings_(settings), proc_(std::move(proc)) {}

// Builds a fresh collector for one use from the current device and settings, so a change of either
// setting takes effect at the next page or recovery. Both the fetch path and the recovery path go
// through here, which keeps their store updates alike.
MutationEvents Sync::MakeMutationEvents() {
  MutationEvents m;
  std::shared_ptr<store::Device> device = services_.Store();
  // The services' logger, not owned: the services outlive every fetch.
  std::shared_ptr<waLog::Logger> log(std::shared_ptr<void>(), &services_.Log());
  m.Store = device;
  m.Log = log;
  m.EmitAppStateEventsOnFullSync = settings_.EmitAppStateEventsOnFullSync;
  m.AppStateDebugLogs = settings_.AppStateDebugLogs;
  // The callbacks hold their own shared pointer to the device, so it stays alive for as long as
  // the collector does, whatever the services hold by then.
  m.StoreNCTSalt = [device, log](const kit::Context& ctx, std::string_view salt) {
    return send::storeNCTSalt(ctx, *device, *log, salt);
  };
  m.ClearNCTSalt = [device, log](const kit::Context& ctx) { return send::clearNCTSalt(ctx, *device, *log); };
  return m;
}

// Read by the key share handler while another task may be fetching, hence a small lock of its own:
// taking sync_lock_ here would wait for a whole fetch.
bool Sync::WaitsForKeys(const WAPatchName& name) {
  std::lock_guard<std::mutex> lock(blocked_lock_);
  return blocked_.contains(name);
}

// ---- fetching

kit::Error Sync::FetchAppState(const kit::Context& ctx, const WAPatchName& name, bool full_sync,
                               bool only_if_not_synced) {
  // Kept apart from the result because an error result carries no events, and a failed fetch still
  // has to report its AppStateSyncError.
  std::vector<events::Event> failure_events;
  auto collected = fetchAppState(ctx, name, full_sync, only_if_not_synced, &failure_events);
  // The sync lock is released here: a handler of these events may start
  // another fetch.
  for (const auto& evt : failure_events) (void)services_.DispatchEvent(evt);
  // The failure events are already out at this point. What a handler reports back is ignored on
  // this path, unlike in a recovery.
  if (!collected.ok()) return collected.error();
  for (const auto& evt : *collected) (void)services_.DispatchEvent(evt);
  return {};
}

kit::Result<std::vector<events::Event>> Sync::fetchAppState(const kit::Context& ctx, const WAPatchName& name,
                                                            bool full_sync, bool only_if_not_synced,
                                                            std::vector<events::Event>* failure_events) {
  // Held until return, so the version read below stays the base of every page of this fetch; two
  // fetches of one collection would otherwise apply the same patches twice.
  std::lock_guard<std::mutex> lock(sync_lock_);
  kit::Clock& clock = *services_.Clock();
  // The backoff is kept per collection, so one limited collection does not stop the others. The
  // comparison is strict: with a backoff of 30 seconds a fetch at 29 seconds is refused, and one
  // at exactly 30 seconds goes out.
  if (auto it = backoff_.find(name); it != backoff_.end() && it->second.After(clock.Now())) {
    return kit::Errorf("%w: not fetching %s until %s", ErrAppStateRateLimited, name, it->second.RFC3339());
  }
  auto app_state = services_.Store()->AppState();
  // Dropping the stored version first makes the read below find none, which gives the empty state
  // a snapshot needs. It also means that a full sync broken off before its first page is stored is
  // taken up as a full sync by the next fetch.
  if (full_sync) {
    if (kit::Error err = app_state->DeleteAppStateVersion(ctx, name.str())) {
      return kit::Errorf("failed to reset app state %s version: %w", name, err);
    }
  }
  uint64_t version = 0;
  std::string hash;
  if (kit::Error err = app_state->GetAppStateVersion(ctx, name.str(), &version, &hash)) {
    return kit::Errorf("failed to get app state %s version: %w", name, err);
  }
  HashState state;
  state.Version = version;
  // Copies no more than the array holds, so a stored hash of another length cannot write past its
  // end.
  std::copy_n(hash.begin(), std::min(hash.size(), state.Hash.size()), state.Hash.begin());
  // A collection without a version is treated as a full sync even if the caller did not ask for
  // one. This decides three things below: the snapshot request, whether mutation events are
  // collected, and whether a failed request is reported as an event.
  if (version == 0) {
    full_sync = true;
  } else if (only_if_not_synced) {
    // Already synced: an empty list is a success with nothing to dispatch. No query is sent and
    // the collection's place in blocked_ is left alone.
    return std::vector<events::Event>();
  }

  std::vector<events::Event> collected;
  // Evaluated after full_sync has been settled above, so a first sync started by a plain fetch
  // also keeps its mutation events back unless the setting asks for them.
  const bool collect = !full_sync || settings_.EmitAppStateEventsOnFullSync;
  bool want_snapshot = full_sync;
  bool has_more = true;
  while (has_more) {
    auto list = fetchAppStatePatches(ctx, name, state.Version, want_snapshot);
    if (!list.ok()) {
      // The time is stored on the client's clock and checked at the top of the next fetch. Other
      // errors leave backoff_ as it is, so the caller may retry at once.
      if (int64_t seconds = RateLimitBackoff(list.error()); seconds > 0) {
        backoff_[name] = clock.Now().Add(seconds * kit::kSecond);
      }
      // A request that failed because the caller gave up or the client is shutting down is not
      // reported as a sync error. A failed incremental request gives no event either; its caller
      // only gets the returned error.
      if (full_sync && !ctx.IsDone() && !services_.BackgroundContext().IsDone()) {
        failure_events->push_back(ev::MakeEvent(ev::AppStateSyncError{name, list.error(), true}));
      }
      return kit::Errorf("failed to fetch app state %s patches: %w", name, list.error());
    }
    // Applying an unrequested snapshot would replace state that this fetch means to build on, so
    // it is refused before anything is decoded or stored.
    if (list->Snapshot && !want_snapshot) {
      return kit::Errorf("server unexpectedly returned snapshot for %s without asking", name);
    }
    // A snapshot describes a collection from nothing, so both version and hash must still be
    // empty. A leftover hash beside version 0 is refused too, because later patch hashes would be
    // computed on top of it.
    if (list->Snapshot && (state.Version != 0 || !state.HashIsZero())) {
      return kit::Errorf("unexpected non-empty input state (v%d) for %s when applying snapshot", state.Version, name);
    }
    // Remembered before state is overwritten, for the progress check after the page.
    const uint64_t before = state.Version;
    auto next =
        applyAppStatePatches(ctx, name, state, *list, full_sync, collect ? &collected : nullptr, failure_events);
    if (!next.ok()) return next.error();
    state = *next;
    has_more = list->HasMorePatches;
    // A page that announces more but moves the collection nowhere would ask
    // for the same page for ever.
    if (has_more && state.Version == before) {
      return kit::Errorf("server announced more patches for %s but returned none past v%d", name, state.Version);
    }
    // Only the first page may be a snapshot. The following ones ask for patches after
    // state.Version, for example version 1 after a snapshot at v1.
    want_snapshot = false;
  }
  {
    std::lock_guard<std::mutex> blocked(blocked_lock_);
    // Reached only once the last page has been applied. Every earlier return leaves the mark in
    // place, so a collection still lacking its key is fetched again at the next key share.
    blocked_.erase(name);
  }
  if (full_sync) {
    services_.Log().Debugf("Full sync of app state %s completed. Current version: %d", name, state.Version);
    // Pushed last, so that handlers see the completion after the events of the mutations it
    // covers.
    collected.push_back(ev::MakeEvent(ev::AppStateSyncComplete{name, state.Version, false}));
  } else {
    services_.Log().Debugf("Synced app state %s from version %d to %d", name, version, state.Version);
  }
  return collected;
}

// Asks for one page and parses it; it stores nothing and does not touch the fetch state, so the
// caller decides whether the page is acceptable.
kit::Result<PatchList> Sync::fetchAppStatePatches(const kit::Context& ctx, const WAPatchName& name,
                                                  uint64_t from_version, bool snapshot) {
  binary::Node collection;
  collection.Tag = "collection";
  collection.Attrs.Set("name", name.str());
  collection.Attrs.Set("return_snapshot", snapshot);
  // A version would tell the service where to resume, which has no meaning when the collection is
  // asked for whole.
  if (!snapshot) collection.Attrs.Set("version", from_version);
  InfoQuery query;
  query.Namespace = std::string(kAppStateNamespace);
  query.Type = kIQSet;
  query.To = types::UserServerJID;
  query.Content = binary::Nodes{binary::Node{"sync", {}, binary::Nodes{std::move(collection)}}};
  auto resp = services_.SendIQ(ctx, std::move(query));
  if (!resp.ok()) return resp.error();
  auto [sync, has_sync] = (*resp)->GetOptionalChildByTag("sync");
  const binary::Node* found = nullptr;
  if (has_sync) {
    auto [node, has_collection] = sync->GetOptionalChildByTag("collection");
    if (has_collection) found = node;
  }
  // An answer without the sync element and one without the collection inside it end in the same
  // error.
  if (found == nullptr) return NewElementMissingError("collection", "app state patch response");
  PatchList list;
  // Handed to the parser, which calls it for content the service keeps as an external blob and
  // names only by reference. It runs with the parser's context, so ending the fetch ends the
  // download.
  DownloadExternalFunc download = [this](const kit::Context& c, const serversync::ExternalBlobReference& ref) {
    return downloadExternalAppStateBlob(c, ref);
  };
  if (kit::Error err = ParsePatchList(ctx, *found, download, &list)) return err;
  return list;
}

kit::Result<std::string> Sync::downloadExternalAppStateBlob(const kit::Context& ctx,
                                                            const serversync::ExternalBlobReference& reference) {
  std::string data;
  media::ProtoDownloadable downloadable(reference);
  if (kit::Error err = media_.Download(ctx, downloadable, &data)) return err;
  return data;
}

kit::Result<HashState> Sync::applyAppStatePatches(const kit::Context& ctx, const WAPatchName& name,
                                                  const HashState& current, const PatchList& list, bool full_sync,
                                                  std::vector<events::Event>* events,
                                                  std::vector<events::Event>* failure_events) {
  // Filled even when decoding fails: after an error it holds the mutations of the steps that
  // succeeded, and next holds the version they reached.
  std::vector<Mutation> mutations;
  HashState next;
  kit::Error err = proc_->DecodePatches(ctx, list, current, true, &mutations, &next);
  if (err) {
    // The steps before the failing one are stored (their version, hash and
    // MACs); their mutations still update the store, or the next fetch,
    // which resumes after them, would never apply them. Their events are
    // not dispatched: the fetch failed.
    if (next.Version != current.Version && !mutations.empty()) {
      (void)MakeMutationEvents().collectEventsToDispatch(ctx, name, std::move(mutations), full_sync, nullptr);
    }
    // A missing key is expected to be cured by a key share, so it is no sync error event: the
    // collection is marked as waiting and the key is asked for in the background.
    if (kit::Is(err, ErrAppStateKeyNotFound)) {
      {
        std::lock_guard<std::mutex> blocked(blocked_lock_);
        blocked_.insert(name);
      }
      // The request must outlive this fetch, whose context may end as soon as the error is
      // returned. The page is captured by value for the same reason.
      kit::Context background = kit::WithoutCancel(ctx);
      services_.Go("appstate-key-request",
                   [this, background, list](const kit::Context&) { requestMissingAppStateKeys(background, list); });
    } else {
      failure_events->push_back(ev::MakeEvent(ev::AppStateSyncError{name, err, full_sync}));
    }
    return kit::Errorf("failed to decode app state %s patches: %w", name, err);
  }
  // With a null events pointer the mutations still update the store; only the events are left out.
  kit::Error collect_err =
      MakeMutationEvents().collectEventsToDispatch(ctx, name, std::move(mutations), full_sync, events);
  if (collect_err) return collect_err;
  return next;
}

// ---- keys

void Sync::requestMissingAppStateKeys(const kit::Context& ctx, const PatchList& list) {
  std::vector<std::string> wanted;
  {
    // Held exclusively over both the lookup and the recording, so two tasks that miss the same key
    // cannot both find it unrequested and ask twice.
    std::unique_lock<std::shared_mutex> lock(key_requests_lock_);
    std::vector<std::string> missing = proc_->GetMissingKeyIDs(ctx, list);
    kit::Time now = services_.Clock()->Now();
    for (auto& id : missing) {
      std::string hex = kit::HexEncode(id);
      auto it = key_requests_.find(hex);
      // The interval must be exceeded, not just reached: a key asked for at 12:00 is skipped up to
      // and including 12:00 the next day and asked for one second later.
      if (it != key_requests_.end() && now.Sub(it->second) <= kKeyRequestInterval) continue;
      key_requests_[hex] = now;
      wanted.push_back(std::move(id));
    }
  }
  // Sent after the lock is released, because a send may take long and a key share needs the same
  // lock. When every key was asked for recently the list is empty and nothing is sent.
  requestAppStateKeys(ctx, wanted);
}

e2e::Message Sync::BuildKeyRequest(const std::vector<std::string>& key_ids) {
  e2e::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  auto* request = pm->mutable_appstatesynckeyrequest();
  for (const auto& id : key_ids) request->add_keyids()->set_keyid(id);
  return msg;
}

void Sync::requestAppStateKeys(const kit::Context& ctx, const std::vector<std::string>& key_ids) {
  if (key_ids.empty()) return;
  services_.Log().Infof("Sending key request for app state keys %+v", HexIDs(key_ids));
  e2e::Message request = BuildKeyRequest(key_ids);
  // A failed send is only logged. The caller is a background task with nobody to return the error
  // to.
  if (kit::Error err = sender_.SendPeerMessage(ctx, &request).second) {
    services_.Log().Warnf("Failed to send app state key request: %v", err);
  }
}

void Sync::handleAppStateSyncKeyShare(const kit::Context& ctx, const e2e::AppStateSyncKeyShare& share) {
  services_.Log().Debugf("Got %d new app state keys", share.keys_size());
  // Turns false as soon as one key of the share answers a request, and then holds for every
  // collection below, since the share does not say which collection a key belongs to.
  bool only_if_not_synced = true;
  {
    // Shared is enough, as the requests are only read here. It keeps a lookup of missing keys from
    // running in the middle of the share and asking for a key that is about to be stored.
    std::shared_lock<std::shared_mutex> lock(key_requests_lock_);
    auto keys = services_.Store()->AppStateKeys();
    for (const auto& key : share.keys()) {
      const std::string& id = key.keyid().keyid();
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        services_.Log().Errorf("Failed to marshal fingerprint of app state sync key %X", id);
        continue;
      }
      const bool requested = key_requests_.contains(kit::HexEncode(id));
      const std::string& data = key.keydata().keydata();
      const int64_t ts = key.keydata().timestamp();
      auto existing = keys->GetAppStateSyncKey(ctx, id);
      if (!existing.ok()) {
        services_.Log().Warnf("Failed to check for existing app state sync key %X: %v", id, existing.error());
      } else if (existing->has_value() && (*existing)->Data != data) {
        services_.Log().Warnf(
            "Received app state sync key %X with different data than the stored key (stored ts: %d, new ts: %d, "
            "requested: %t)",
            id, (*existing)->Timestamp, ts, requested);
      }
      if (kit::Error err = keys->PutAppStateSyncKey(ctx, id, store::AppStateSyncKey{data, fingerprint, ts})) {
        services_.Log().Errorf("Failed to store app state sync key %X: %v", id, err);
      } else {
        services_.Log().Debugf("Received app state sync key %X (ts: %d, requested: %t)", id, ts, requested);
      }
      // The stored key may now hold other data under the same ID: the next
      // lookup reads it again.
      proc_->ForgetAppStateKey(id);
      if (requested) only_if_not_synced = false;
    }
  }
  // The lock is released by now, so a fetch that again lacks a key can have its request recorded
  // while the other collections go on.
  for (const auto& name : PatchNameOrder) {
    // A collection that stopped for a missing key resumes whatever the
    // share answered.
    bool only = only_if_not_synced && !WaitsForKeys(name);
    // One failing collection does not stop the rest; its error is logged and the loop moves to the
    // next name.
    if (kit::Error err = FetchAppState(ctx, name, false, only)) {
      services_.Log().Errorf("Failed to do initial fetch of app state %s: %v", name, err);
    }
  }
}

// ---- recovery

bool Sync::handleAppStateRecovery(const kit::Context& ctx, const std::string& stanza_id,
                                  const std::vector<const PeerDataOperationResult*>& results) {
  // Every outcome other than a handler's failure returns true, so a response without usable data
  // counts as dealt with.
  if (results.empty() || results[0] == nullptr || !results[0]->has_syncdsnapshotfatalrecoveryresponse()) {
    services_.Log().Warnf("No app state recovery data received for %s", stanza_id);
    return true;
  }
  if (results.size() > 1) {
    services_.Log().Warnf("Unexpected number of app state recovery results for %s: %d", stanza_id, results.size());
  }
  auto recovery = ParseRecovery(results[0]->syncdsnapshotfatalrecoveryresponse());
  if (!recovery.ok()) {
    services_.Log().Warnf("Failed to parse app state recovery blob for %s: %v", stanza_id, recovery.error());
    return true;
  }
  // Collection and version come from the blob itself, not from the stanza, and decide below
  // whether it is applied at all.
  const WAPatchName name(recovery->collectionname());
  const uint64_t version = recovery->version().version();
  uint64_t current = 0;
  std::string hash;
  if (kit::Error err = services_.Store()->AppState()->GetAppStateVersion(ctx, name.str(), &current, &hash)) {
    services_.Log().Errorf("Failed to get current app state %s version for %s: %v", name, stanza_id, err);
    return true;
  }
  // An equal version is ignored as well: with v10 stored, a recovery at v10 changes nothing and
  // one at v11 is applied.
  if (current >= version) {
    services_.Log().Infof(
        "Ignoring app state recovery response for %s as current version %d is newer than or equal to recovery "
        "version %d",
        stanza_id, current, version);
    return true;
  }
  services_.Log().Debugf("Handling app state recovery response for %s", stanza_id);
  auto mutations = proc_->ProcessRecovery(ctx, *recovery);
  if (!mutations.ok()) {
    services_.Log().Warnf("Failed to parse app state recovery blob for %s: %v", stanza_id, mutations.error());
    return true;
  }
  std::vector<events::Event> collected;
  MutationEvents m = MakeMutationEvents();
  // Passed as a full sync, so the events are marked as such and follow the same setting. A null
  // pointer still updates the settings in the store.
  if (kit::Error err = m.collectEventsToDispatch(ctx, name, std::move(*mutations), true,
                                                 m.EmitAppStateEventsOnFullSync ? &collected : nullptr)) {
    services_.Log().Warnf("Failed to collect app state events for %s: %v", stanza_id, err);
    return true;
  }
  collected.push_back(ev::MakeEvent(ev::AppStateSyncComplete{name, version, true}));
  for (const auto& evt : collected) {
    // The first handler that reports failure ends the dispatch, so the events after it, the
    // completion among them, are not delivered.
    if (services_.DispatchEvent(evt)) return false;
  }
  services_.Log().Debugf("Finished handling app state recovery response for %s (%s to v%d)", stanza_id, name, version);
  return true;
}

}  // namespace chatlane::appstate
