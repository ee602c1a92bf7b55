// Notification stanzas: dispatch by "type" and the handlers of key stock,
// identity changes, device lists, pictures, the own account, privacy tokens,
// newsletters, mex updates and about texts.
#include "chatlane/receive/notification.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "chatlane/pairing/linking.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/group.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/user.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"

namespace chatlane::receive {

using binary::Node;
using queries::deviceCache;
using queries::parseFBDeviceList;
using queries::participantListHashV2;
using types::JID;

namespace {

// Runs the ack step on every way out of handleNotification.
class AckOnExit {
 public:
  // Takes over the step by move and leaves failed empty, which the step reads as success, so a
  // handler that reports nothing still gets its stanza acknowledged.
  explicit AckOnExit(Receiver::AckStep step) : step_(std::move(step)) {}
  // Runs when handleNotification's scope ends, whether by the early return for a missing type or
  // after the chosen handler is done. The step reads failed at that moment, so a handler's error
  // has to be assigned before then to have an effect.
  ~AckOnExit() { step_(failed); }
  AckOnExit(const AckOnExit&) = delete;
  AckOnExit& operator=(const AckOnExit&) = delete;
  kit::Error failed;

 private:
  Receiver::AckStep step_;
};

// Moves or copies the record into a shared const object and wraps the pointer in an Event. The
// decay strips references and const from T, so lvalues and rvalues alike produce a shared_ptr to
// the plain record type.
template <class T>
events::Event EventOf(T&& record) {
  return events::Event(std::make_shared<const std::decay_t<T>>(std::forward<T>(record)));
}

// Returns false and leaves out untouched when the node's content is not bytes, for instance when
// it holds child nodes. Zero-length byte content counts as success and yields an empty string, so
// callers must not treat an empty result as failure.
bool ContentBytes(const Node& node, std::string* out) {
  const binary::Bytes* b = node.Content.ByteContent();
  if (b == nullptr) return false;
  *out = std::string(b->data.view());
  return true;
}

// Erases every equal entry, not just the first, so a device listed twice is gone after one call. A
// JID that is not in the list leaves it unchanged.
void RemoveAll(std::vector<JID>& list, const JID& jid) {
  list.erase(std::remove(list.begin(), list.end(), jid), list.end());
}

}  // namespace

// ---- Dispatch ----------------------------------------------------------------

void Notifications::GoTask(std::string name, std::function<void()> fn) {
  services_.GoShort(std::move(name), std::move(fn));
}

// Without SynchronousAck the ack is queued here, before any handler has run, and the returned step
// does nothing. With it, nothing is sent yet: the returned step sends the ack once the handler is
// done. The closures copy ctx and node because they can run after the caller's references are
// gone.
std::function<void(const kit::Error&)> Notifications::NotificationAck(const kit::Context& ctx, const NodePtr& node) {
  if (!settings_.SynchronousAck) {
    GoTask("notification-ack", [this, ctx, node] { receiver_.sendAck(ctx, *node, 0); });
    return [](const kit::Error&) {};
  }
  return [this, ctx, node](const kit::Error& failure) {
    const bool cancelled = static_cast<bool>(failure);
    // Either condition is enough to withhold the ack: a context that has ended, or an error left
    // by the handler. An empty error converts to false, so the normal case falls through to
    // sendAck.
    if (ctx.Err() || cancelled) {
      services_.Log().Debugf("Not sending ack for node (ctx_err: %v, cancelled: %v, node_tag: %s)", ctx.Err(),
                             cancelled, std::string(node->Tag.view()));
      return;
    }
    receiver_.sendAck(ctx, *node, 0);
  };
}

void Notifications::Dispatch(const events::Event& evt) {
  // The dispatch logs a handler's failure; only a group notification's
  // withholds the ack (HandleGroupNotification).
  (void)services_.DispatchEvent(evt);
}

void Notifications::handleNotification(const kit::Context& ctx, const NodePtr& node) {
  // Must be constructed before the type is read, so that a stanza with no type attribute is still
  // acknowledged on the early return below.
  AckOnExit ack(NotificationAck(ctx, node));
  auto ag = node->AttrGetter();
  auto [notifType, ok] = ag.GetString("type", true);
  if (!ok) return;

  // The outer lambda may capture by reference because it is only called within this function. The
  // task it creates can outlive the call, so it copies ctx, node and the member pointer instead;
  // capturing those by reference would leave them dangling.
  auto on_task = [&](const char* name, void (Notifications::*handler)(const kit::Context&, const NodePtr&)) {
    GoTask(name, [this, ctx, node, handler] { (this->*handler)(ctx, node); });
  };
  auto on_linking_task = [&](const char* name, void (pairing::Linking::*step)(const kit::Context&, const NodePtr&)) {
    GoTask(name, [l = &linking_, ctx, node, step] { (l->*step)(ctx, node); });
  };

  if (notifType == "mex") {
    handleMexNotification(ctx, node);
  } else if (notifType == "w:gp2") {
    // A non-empty error here stops the ack only with SynchronousAck on. Otherwise the ack is
    // already queued and the step that receives this value ignores it.
    ack.failed = HandleGroupNotification(ctx, node);
  } else if (notifType == "status") {
    handleStatusNotification(ctx, node);
  } else if (notifType == "devices") {
    handleDeviceNotification(ctx, node);
  } else if (notifType == "encrypt") {
    on_task("notification-encrypt", &Notifications::handleEncryptNotification);
  } else if (notifType == "picture") {
    handlePictureNotification(ctx, node);
  } else if (notifType == "mediaretry") {
    if (node) media_.handleMediaRetryNotification(ctx, *node);
  } else if (notifType == "newsletter") {
    handleNewsletterNotification(ctx, node);
  } else if (notifType == "server_sync") {
    // The synchronous branch fetches inline, since the ack step needs the outcome before this
    // function returns. A fetch cut short by a lost connection then leaves the notification
    // unacknowledged.
    if (settings_.SynchronousAck) {
      ack.failed = handleAppStateNotification(ctx, node);
    } else {
      // Nothing waits for the outcome: the ack has left already.
      GoTask("notification-server-sync", [this, ctx, node] { (void)handleAppStateNotification(ctx, node); });
    }
  } else if (notifType == "account_sync") {
    on_task("notification-account-sync", &Notifications::handleAccountSyncNotification);
  } else if (notifType == "fbid:devices") {
    handleFBDeviceNotification(ctx, node);
  } else if (notifType == "privacy_token") {
    handlePrivacyTokenNotification(ctx, node);
  } else if (notifType == "crsc_continuation") {
    on_linking_task("notification-crsc", &pairing::Linking::tryHandlePasskeyContinuationNotification);
  } else if (notifType == "companion_reg_refresh") {
    // Either child is enough to rotate the secret; a stanza of this type with neither is only
    // logged.
    if (node->GetOptionalChildByTag("companion_reg_refresh").second ||
        node->GetOptionalChildByTag("pair-device-rotate-qr").second) {
      linking_.rotateADVSecret(ctx);
    } else {
      services_.Log().Debugf("Unrecognized companion reg refresh notification: %s", *node);
    }
  } else if (notifType == "link_code_companion_reg") {
    on_linking_task("notification-link-code", &pairing::Linking::tryHandleCodePairNotification);
  } else if (notifType == "passkey_prologue_request") {
    linking_.handlePasskeyNotification(ctx, node);
  } else {
    services_.Log().Debugf("Unhandled notification with type %s", notifType);
  }
}

// Stores what the notification teaches about addresses, then dispatches its event. A stanza that
// can't be parsed is logged and reported as success, so it is still acknowledged. Failures of the
// two stores are logged as well and do not hold back the event.
kit::Error Notifications::HandleGroupNotification(const kit::Context& ctx, const NodePtr& node) {
  auto parsed = queries_.groups.parseGroupNotification(*node);
  if (!parsed.ok()) {
    services_.Log().Errorf("Failed to parse group notification: %v", parsed.error());
    return {};
  }
  if (auto lids = services_.Store()->LIDs()) {
    if (kit::Error err = lids->PutManyLIDMappings(ctx, parsed->LIDMappings)) {
      services_.Log().Errorf("Failed to store LID mappings from group notification: %v", err);
    }
  }
  if (auto contacts = services_.Store()->Contacts()) {
    if (kit::Error err = contacts->PutManyRedactedPhones(ctx, parsed->RedactedPhones)) {
      services_.Log().Warnf("Failed to store redacted phones from group notification: %v", err);
    }
  }
  // This is the only error the caller ever sees. It comes after the store writes, so when those
  // succeed, the mappings and redacted phones are in place by the time event handlers run.
  return services_.DispatchEvent(parsed->Event);
}

// ---- Key stock and identity changes ---------------------------------------------

void Notifications::handleEncryptNotification(const kit::Context& ctx, const NodePtr& node) {
  JID from = node->AttrGetter().JID("from");
  if (from == ServerJID) {
    auto cag = node->GetChildByTag("count").AttrGetter();
    auto [count, ok] = cag.GetInt64("value", true);
    if (!ok) {
      services_.Log().Warnf("Didn't get number of OTKs left in encryption notification %s", *node);
      return;
    }
    services_.Log().Infof("Got prekey count from server: %s", *node);
    // The upload depends on WantsPreKeyUpload's verdict on the reported count. A count that is
    // missing or unreadable has already returned above, so it can never be taken for zero and
    // start an upload.
    if (WantsPreKeyUpload(count)) pre_keys_.uploadPreKeys(ctx, false);
    return;
  }
  if (!node->GetOptionalChildByTag("identity").second) {
    services_.Log().Debugf("Got unknown encryption notification from server: %s", *node);
    return;
  }
  services_.Log().Debugf("Got identity change for %s: %s, deleting all identities/sessions for that number", from,
                         *node);
  // Stored addresses carry the agent in their user part ("123_1" for a
  // LID), so the devices of the user are matched by that.
  // Both deletes run in one store transaction, ordered with the write-back
  // of a send under way to this user: what such a send writes of the user
  // is removed again (store::Device::DeleteUserIdentitiesAndSessions), and a
  // decryption's transaction falls wholly before or after them.
  const std::string user = from.SignalAddressUser();
  // The identity and session deletes report separate errors. Both are checked and logged, and
  // neither ends the handler, so the token re-issue and the IdentityChange event below still
  // happen after a failed delete.
  store::UserRecordsDeletion deleted = services_.Store()->DeleteUserIdentitiesAndSessions(ctx, user);
  if (deleted.identities) {
    services_.Log().Warnf("Failed to delete all identities of %s from store after identity change: %v", from,
                          deleted.identities);
  }
  if (deleted.sessions) {
    services_.Log().Warnf("Failed to delete all sessions of %s from store after identity change: %v", from,
                          deleted.sessions);
  }
  kit::Time ts = node->AttrGetter().UnixTime("t");

  queries::Tokens& contact_tokens = queries_.tokens;
  JID address = contact_tokens.resolveTCTokenStorageLID(ctx, from);
  // Stays zero when there is no token store, when the lookup fails and when no token is stored for
  // the address. The check below gets the zero time in all three cases.
  kit::Time stored_sender_ts;
  if (auto tokens = services_.Store()->PrivacyTokens()) {
    auto stored = tokens->GetPrivacyToken(ctx, address);
    if (!stored.ok()) {
      services_.Log().Debugf("Failed to load tctoken for identity change re-issue %s: %v", address, stored.error());
    } else if (stored->has_value()) {
      stored_sender_ts = (*stored)->SenderTimestamp;
    }
  }
  // The call both decides whether a re-issue is due and may update the recorded sender time, so
  // the time is read back afterwards instead of using stored_sender_ts. A zero time means there is
  // nothing to re-issue. The task gets copies of the address and time, since it can run after this
  // handler has returned.
  if (contact_tokens.validateAndSetTCTokenSenderTS(address, stored_sender_ts)) {
    kit::Time sender_ts = contact_tokens.getTCTokenSenderTS(address);
    if (!sender_ts.IsZero()) {
      services_.Log().Debugf("Identity changed for %s, re-issuing tctoken", from);
      GoTask("tctoken-reissue",
             [t = &contact_tokens, address, sender_ts] { t->issuePrivacyTokenAndSave(address, sender_ts); });
    }
  }
  events::IdentityChange evt;
  evt.JID = from;
  evt.Timestamp = ts;
  evt.Implicit = false;
  Dispatch(EventOf(std::move(evt)));
}

// ---- App-state pushes ---------------------------------------------------------

kit::Error Notifications::handleAppStateNotification(const kit::Context& ctx, const NodePtr& node) {
  for (const Node& collection : node->GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    appstate::WAPatchName name(ag.String("name"));
    // The announced version is used for the log line alone. FetchAppState is not given it, so a
    // fetch is made whatever number the server names.
    uint64_t version = ag.Uint64("version");
    services_.Log().Debugf("Got server sync notification that app state %s has updated to version %d", name, version);
    kit::Error err = app_state_.FetchAppState(ctx, name, false, false);
    if (!err) continue;
    if (kit::Is(err, ErrInfoQueryDisconnected) || kit::Is(err, ErrWebsocketNotConnected)) {
      services_.Log().Debugf("Failed to sync app state after notification: %v, not trying to sync other states", err);
      return err;
    }
    if (kit::Is(err, ErrAppStateRateLimited)) {
      services_.Log().Debugf("Not syncing app state after notification: %v", err);
      continue;
    }
    services_.Log().Errorf("Failed to sync app state after notification: %v", err);
  }
  return {};
}

// ---- Pictures ---------------------------------------------------------------

void Notifications::handlePictureNotification(const kit::Context&, const NodePtr& node) {
  kit::Time ts = node->AttrGetter().UnixTime("t");
  for (const Node& child : node->GetChildren()) {
    auto ag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = ag.JID("jid");
    evt.Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      evt.PictureID = ag.String("id");
    } else {
      continue;
    }
    // The getter collects errors from the reads above, so one check after the last read covers
    // them all. The id is read only for add and set, which is why a delete without an id passes.
    if (!ag.OK()) {
      services_.Log().Debugf("Ignoring picture change notification with unexpected attributes: %v", ag.Error());
      continue;
    }
    Dispatch(EventOf(std::move(evt)));
  }
}

// ---- Device lists -------------------------------------------------------------

namespace {

// Stores `devices` under `user` when their hash is `want`, keeping the
// entry's dhash text; drops the entry otherwise. Called with the device
// cache's lock held.
void CheckDeviceListHash(waLog::Logger& log, std::unordered_map<JID, std::shared_ptr<const deviceCache>>& cache,
                         const JID& user, const std::vector<JID>& devices, const std::string& dhash,
                         const std::string& old_hash, const std::string& want, std::string_view tag) {
  // The hash is taken over the list after the change. The want value comes from the notification,
  // so a mismatch shows that the local list and the server's have drifted apart.
  std::string new_hash = participantListHashV2(devices);
  if (new_hash == want) {
    log.Debugf("%s's device list hash changed from %s to %s (%s). New hash matches", user, old_hash, want, tag);
    auto entry = std::make_shared<deviceCache>();
    entry->devices = devices;
    entry->dhash = dhash;
    cache[user] = std::move(entry);
  } else {
    log.Warnf("%s's device list hash changed from %s to %s (%s). New hash doesn't match (%s)", user, old_hash, want,
              tag, new_hash);
    // With the entry gone, handleDeviceNotification treats the user as not cached and ignores
    // later changes until an entry is stored again. That keeps further changes from being applied
    // to a list known to be wrong.
    cache.erase(user);
  }
}

}  // namespace

// Applies add and remove changes to the cached device lists of the sender and, if given, its LID,
// checking the result against the hashes in the stanza. The cache lock is held until return, so no
// other holder sees a half-applied change.
void Notifications::handleDeviceNotification(const kit::Context& ctx, const NodePtr& node) {
  auto cache = queries_.devices.Lock();
  auto& userDevicesCache = cache.entries();
  auto ag = node->AttrGetter();
  JID from = ag.JID("from");
  std::optional<JID> lid = ag.OptionalJID("lid");
  // Done before the cache lookup, so the LID mapping is recorded even when no device list is
  // cached and the handler returns early.
  if (lid) receiver_.StoreLIDPNMapping(ctx, *lid, from);

  auto it = userDevicesCache.find(from);
  if (it == userDevicesCache.end() || !it->second) {
    services_.Log().Debugf("No device list cached for %s, ignoring device list notification", from);
    return;
  }
  // Work on copies: the cached entries are const, and the loop below may replace or erase them,
  // which would leave the iterator and anything reached through it unusable.
  std::vector<JID> sender_devices = it->second->devices;
  const std::string sender_dhash = it->second->dhash;
  std::vector<JID> lid_devices;
  std::string lid_dhash;
  if (lid) {
    auto lit = userDevicesCache.find(*lid);
    if (lit != userDevicesCache.end() && lit->second) {
      lid_devices = lit->second->devices;
      lid_dhash = lit->second->dhash;
    }
  }
  // Both old hashes are taken before the loop and serve only the log text. Every change in the
  // stanza is therefore logged against the list as it was at the start.
  const std::string lid_old_hash = lid ? participantListHashV2(lid_devices) : std::string();
  const std::string sender_old_hash = participantListHashV2(sender_devices);

  // Changes accumulate in the local lists, and each is checked against its own hash. From a cached
  // A, B, an add of C is checked as A, B, C, and a following remove of B as A, C. If the first
  // check fails and drops the entry, a later match stores it again.
  for (const Node& change : node->GetChildren()) {
    auto cag = change.AttrGetter();
    std::string device_hash = cag.String("device_hash");
    std::string device_lid_hash = cag.OptionalString("device_lid_hash");
    auto dag = change.GetChildByTag("device").AttrGetter();
    JID device_jid = dag.JID("jid");
    std::optional<JID> device_lid = dag.OptionalJID("lid");
    std::string_view tag = change.Tag.view();
    if (tag == "add") {
      sender_devices.push_back(device_jid);
      if (device_lid) lid_devices.push_back(*device_lid);
    } else if (tag == "remove") {
      RemoveAll(sender_devices, device_jid);
      if (device_lid) RemoveAll(lid_devices, *device_lid);
    } else if (tag == "update") {
      services_.Log().Debugf("%s's device list updated, dropping cached devices", from);
      userDevicesCache.erase(from);
      continue;
    } else {
      services_.Log().Debugf("Unknown device list change tag %s", tag);
      continue;
    }
    CheckDeviceListHash(services_.Log(), userDevicesCache, from, sender_devices, sender_dhash, sender_old_hash,
                        device_hash, tag);
    // The LID list is checked only if the stanza names the LID, the device has a LID address and a
    // LID hash was sent. Without that hash there would be nothing to compare with, and the
    // comparison would drop a good entry.
    if (lid && device_lid && !device_lid_hash.empty()) {
      CheckDeviceListHash(services_.Log(), userDevicesCache, *lid, lid_devices, lid_dhash, lid_old_hash,
                          device_lid_hash, tag);
    }
  }
}

// Replaces the sender's whole entry with the list in the stanza. Unlike handleDeviceNotification
// it needs no cached list to start from and compares no hash.
void Notifications::handleFBDeviceNotification(const kit::Context&, const NodePtr& node) {
  auto cache = queries_.devices.Lock();
  auto& userDevicesCache = cache.entries();
  JID from = node->AttrGetter().JID("from");
  auto [devices, dhash] = parseFBDeviceList(from, node->GetChildByTag("devices"));
  auto entry = std::make_shared<deviceCache>();
  entry->devices = std::move(devices);
  entry->dhash = std::move(dhash);
  userDevicesCache[from] = std::move(entry);
}

// The stanza lists the devices under one of the account's two addresses, phone number or LID. The
// handler derives the matching list for the other address and updates both cache entries together,
// or drops both.
void Notifications::handleOwnDevicesNotification(const kit::Context&, const JID& from, const Node& devices) {
  auto cache = queries_.devices.Lock();
  auto& userDevicesCache = cache.entries();
  const JID own_lid = services_.OwnLID().ToNonAD();
  const JID own_id = services_.OwnID().ToNonAD();
  // Has to come before the sender comparison: with no session the own ID is empty, and an empty
  // sender would otherwise compare equal to it.
  if (own_id.IsEmpty()) {
    services_.Log().Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const JID sender = from.ToNonAD();
  JID counterpart;
  if (sender == own_id) {
    counterpart = own_lid;
  } else if (sender == own_lid) {
    counterpart = own_id;
  } else {
    services_.Log().Warnf("Unexpected own device notification sender %s", from);
    return;
  }
  std::string old_hash;
  if (auto it = userDevicesCache.find(sender); it != userDevicesCache.end() && it->second) {
    old_hash = participantListHashV2(it->second->devices);
  }
  std::string dhash = devices.AttrGetter().String("dhash");
  std::vector<JID> new_list, counterpart_list;
  for (const Node& child : devices.GetChildren()) {
    JID jid = child.AttrGetter().JID("jid");
    if (child.Tag == "device" && !jid.IsEmpty()) {
      new_list.push_back(jid);
      // The same device has the same number under both addresses, so the counterpart keeps its own
      // user and takes only the device number. Device 3 listed under the phone number becomes
      // device 3 under the LID.
      JID other = counterpart;
      other.Device = jid.Device;
      counterpart_list.push_back(other);
    }
  }
  std::string new_hash = participantListHashV2(new_list);
  if (new_hash == dhash) {
    services_.Log().Debugf("Received own device list change notification %s -> %s from %s", old_hash, new_hash, from);
    auto entry = std::make_shared<deviceCache>();
    entry->devices = std::move(new_list);
    entry->dhash = dhash;
    userDevicesCache[sender] = std::move(entry);
    auto other = std::make_shared<deviceCache>();
    // The server's dhash covers only the sender's list, so the counterpart's is computed here. It
    // must be computed before the next line moves the list away, or it would be the hash of an
    // emptied list.
    other->dhash = participantListHashV2(counterpart_list);
    other->devices = std::move(counterpart_list);
    userDevicesCache[counterpart] = std::move(other);
  } else {
    services_.Log().Debugf("Received own device list change notification %s -> %s from %s, but expected hash was %s",
                           old_hash, new_hash, from, dhash);
    // The counterpart list was built from the list that failed the check, so neither entry can be
    // kept.
    userDevicesCache.erase(own_id);
    userDevicesCache.erase(own_lid);
  }
}

// ---- The own account ------------------------------------------------------------

void Notifications::handleAccountSyncNotification(const kit::Context& ctx, const NodePtr& node) {
  for (const Node& child : node->GetChildren()) {
    std::string_view tag = child.Tag.view();
    if (tag == "devices") {
      handleOwnDevicesNotification(ctx, node->AttrGetter().JID("from"), child);
    } else if (tag == "picture") {
      // Carries only the own address and the time. PictureID and Author are not set here, so a
      // listener learns that the own picture changed but not to what.
      events::Picture evt;
      evt.JID = services_.OwnID().ToNonAD();
      evt.Timestamp = node->AttrGetter().UnixTime("t");
      Dispatch(EventOf(std::move(evt)));
    } else if (tag == "privacy") {
      queries_.privacy.HandleNotification(ctx, child);
    } else if (tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      services_.Log().Debugf("Unhandled account sync item %s", tag);
    }
  }
}

// Turns the stanza into a single event. The event goes out even when no child gives a usable
// change, so listeners must cope with an empty Changes list and look at Action and the two hashes
// too.
void Notifications::handleBlocklist(const kit::Context&, const Node& blocklist) {
  auto ag = blocklist.AttrGetter();
  events::Blocklist evt;
  evt.Action = events::BlocklistAction(ag.OptionalString("action"));
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const Node& child : blocklist.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = events::BlocklistChangeAction(cag.String("action"));
    // Each child has its own getter, so an error in one entry drops that entry alone and the
    // remaining changes are still reported.
    if (!cag.OK()) {
      services_.Log().Warnf("Unexpected data in blocklist event child %s: %v", child, cag.Error());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  Dispatch(EventOf(std::move(evt)));
}

// ---- Privacy tokens ---------------------------------------------------------------

void Notifications::handlePrivacyTokenNotification(const kit::Context& ctx, const NodePtr& node) {
  if (services_.OwnID().IsEmpty()) {
    services_.Log().Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokens, ok] = node->GetOptionalChildByTag("tokens");
  if (!ok) {
    services_.Log().Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node->AttrGetter();
  JID sender = ag.JID("from").ToNonAD();
  JID address = ag.OptionalJIDOrEmpty("sender_lid").ToNonAD();
  if (!ag.OK()) {
    services_.Log().Warnf("privacy_token notification didn't have a sender (%v)", ag.Error());
    return;
  }
  // The LID sent with the stanza wins; the lookup by sender is only a fallback. It uses the same
  // resolver as the identity-change handler, so that handler looks for the token under the address
  // the resolver gives.
  if (address.IsEmpty()) address = queries_.tokens.resolveTCTokenStorageLID(ctx, sender);
  auto store = services_.Store()->PrivacyTokens();
  for (const Node& child : tokens->GetChildren()) {
    auto cag = child.AttrGetter();
    if (child.Tag != "token") {
      services_.Log().Warnf("privacy_token notification contained unexpected <%s> tag", child.Tag.view());
      continue;
    }
    std::string token_type = cag.String("type");
    if (token_type != "trusted_contact") {
      services_.Log().Warnf("privacy_token notification contained unexpected token type %s", token_type);
      continue;
    }
    std::string bytes;
    if (!ContentBytes(child, &bytes)) {
      services_.Log().Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    auto [ts, tsOK] = cag.GetUnixTime("t", true);
    // A missing time is only logged; the token is still saved, with whatever time the getter
    // returned.
    if (!tsOK) services_.Log().Warnf("privacy_token notification is missing some fields: %v", cag.Error());
    // A missing store is turned into an ordinary error, so it takes the same logging path as a
    // failed write and the loop goes on.
    kit::Error err = store ? store->PutPrivacyTokens(ctx, {store::PrivacyToken{address, bytes, ts, kit::Time()}})
                           : kit::NewError("no privacy token store");
    if (err) {
      services_.Log().Errorf("Failed to save privacy token from %s: %v", address, err);
    } else {
      services_.Log().Debugf("Received privacy token from %s (ts: %v)", address, ts);
    }
  }
}

// ---- Newsletters, mex updates, about texts ----------------------------------------

std::vector<std::shared_ptr<const types::NewsletterMessage>> parseNewsletterMessages(const Node& node,
                                                                                     waLog::Logger* log) {
  // Collects message children in document order and ignores other tags. The logger may be null, in
  // which case a payload that fails to decode is dropped without a trace.
  std::vector<std::shared_ptr<const types::NewsletterMessage>> out;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    auto ag = child.AttrGetter();
    auto msg = std::make_shared<types::NewsletterMessage>();
    msg->MessageServerID = ag.Int("server_id");
    msg->MessageID = ag.String("id");
    msg->Type = ag.String("type");
    msg->Timestamp = ag.UnixTime("t");
    for (const Node& sub : child.GetChildren()) {
      std::string_view tag = sub.Tag.view();
      if (tag == "plaintext") {
        std::string bytes;
        // This skips only the plaintext child, as does the decode failure below. The message
        // itself is still returned, with its ids and counts but with Message unset, so readers
        // must check that pointer.
        if (!ContentBytes(sub, &bytes)) continue;
        auto decoded = proto::Unmarshal<WAWebProtobufsE2E::Message>(bytes);
        if (!decoded.ok()) {
          if (log != nullptr) log->Warnf("Failed to unmarshal newsletter message: %v", decoded.error());
          continue;
        }
        msg->Message = std::shared_ptr<const WAWebProtobufsE2E::Message>(std::move(*decoded));
      } else if (tag == "reactions") {
        // A second reactions child replaces the first instead of adding to it. Within one child, a
        // repeated code keeps the last count: 3 followed by 5 gives 5, not 8.
        msg->ReactionCounts.clear();
        for (const Node& reaction : sub.GetChildren()) {
          auto rag = reaction.AttrGetter();
          std::string code = rag.String("code");
          msg->ReactionCounts[code] = rag.Int("count");
        }
      } else if (tag == "views_count") {
        msg->ViewsCount = sub.AttrGetter().Int("count");
      } else if (tag == "forwards_count") {
        msg->ForwardsCount = sub.AttrGetter().Int("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// All messages of the stanza go out in one event, in their original order, and not as one event
// per message.
void Notifications::handleNewsletterNotification(const kit::Context&, const NodePtr& node) {
  const Node& live_updates = node->GetChildByTag("live_updates");
  auto ag = node->AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  evt.Messages = parseNewsletterMessages(live_updates.GetChildByTag("messages"), &services_.Log());
  Dispatch(EventOf(std::move(evt)));
}

namespace {

// Reads member `key` of `data` into a record of type T when it is present
// and not null.
template <class T>
std::optional<T> MexMember(const nlohmann::json& data, std::string_view key) {
  // An absent key and an explicit null both give an empty optional. A member of the wrong shape
  // makes get throw, and ParseMexUpdate turns that exception into its error result.
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

template <class T>
std::optional<events::Event> WithMex(std::optional<T>& rec, const events::MexNotificationData& mex) {
  // Stamps the shared metadata on the record and then moves it into an event. The optional still
  // holds a value afterwards, but a moved-from one, so each record may be passed in only once.
  if (!rec) return std::nullopt;
  rec->Mex = mex;
  return EventOf(std::move(*rec));
}

}  // namespace

kit::Result<std::optional<events::Event>> ParseMexUpdate(std::string_view body,
                                                         const events::MexNotificationData& mex) {
  // There are three outcomes: an error, success without an event, and success with one. An array
  // as body is an error, while an empty object or a null data member is success without an event.
  // The catch keeps parser and conversion exceptions from reaching the caller.
  try {
    nlohmann::json j = nlohmann::json::parse(body.begin(), body.end());
    if (!j.is_object()) return kit::NewError("mex body is not a JSON object");
    auto dit = j.find("data");
    if (dit == j.end() || dit->is_null()) return std::optional<events::Event>();
    if (!dit->is_object()) return kit::NewError("mex body's data is not a JSON object");
    const nlohmann::json& data = *dit;
    // Every member is read before one is chosen, so a malformed later member
    // fails the whole body.
    auto join = MexMember<events::NewsletterJoin>(data, "xwa2_notify_newsletter_on_join");
    auto leave = MexMember<events::NewsletterLeave>(data, "xwa2_notify_newsletter_on_leave");
    auto mute = MexMember<events::NewsletterMuteChange>(data, "xwa2_notify_newsletter_on_mute_change");
    auto milestone = MexMember<events::NewsletterMilestone>(data, "xwa2_notify_newsletter_milestone");
    auto timelock = MexMember<events::NotifyAccountReachoutTimelock>(data, "xwa2_notify_account_reachout_timelock");
    // The list order is the priority, and at most one event comes out of a body. If leave and mute
    // are both present, only leave is returned. All five are built before the loop starts, so mex
    // is copied into each present record.
    for (auto evt : {WithMex(join, mex), WithMex(leave, mex), WithMex(mute, mex), WithMex(milestone, mex),
                     WithMex(timelock, mex)}) {
      if (evt) return evt;
    }
    return std::optional<events::Event>();
  } catch (const std::exception& e) {
    return kit::NewError(e.what());
  }
}

void Notifications::handleMexNotification(const kit::Context&, const NodePtr& node) {
  for (const Node& child : node->GetChildren()) {
    if (child.Tag != "update") continue;
    events::MexNotificationData mex;
    mex.Timestamp = node->AttrGetter().OptionalUnixTime("t");
    mex.OpName = child.AttrGetter().OptionalString("op_name");
    std::string body;
    // An update without byte content is skipped silently, whereas a body that fails to parse is
    // logged. In both cases the remaining updates are still handled.
    if (!ContentBytes(child, &body)) continue;
    auto evt = ParseMexUpdate(body, mex);
    if (!evt.ok()) {
      services_.Log().Errorf("Failed to unmarshal JSON in mex event: %v", evt.error());
      continue;
    }
    // The outer result is known to be good here, but its optional may be empty for a body with no
    // recognised member, and then nothing is dispatched.
    if (*evt) Dispatch(**evt);
  }
}

void Notifications::handleStatusNotification(const kit::Context&, const NodePtr& node) {
  auto [set, ok] = node->GetOptionalChildByTag("set");
  if (!ok) {
    services_.Log().Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  std::string text;
  // Only non-byte content is refused. An empty text still produces an event with an empty Status.
  // The warning names the content's type, not the content.
  if (!ContentBytes(*set, &text)) {
    services_.Log().Warnf("Set status notification has unexpected content (%s)", set->Content.TypeName());
    return;
  }
  auto ag = node->AttrGetter();
  events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Status = std::move(text);
  evt.Timestamp = ag.UnixTime("t");
  Dispatch(EventOf(std::move(evt)));
}

}  // namespace chatlane::receive
