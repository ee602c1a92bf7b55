// Privacy settings and their cache.
#include "chatlane/queries/privacysettings.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;

// Changes `settings` in place and touches only the categories named in the node, so the caller's
// starting record decides the rest: a query starts from a default record, a notification from a
// copy of the cached one. A changed flag means the category was named, even if its value is the
// same as before.
events::PrivacySettings queries::parsePrivacySettings(const Node& node, types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "category") continue;
    // A failed read gives the empty text and is not reported.
    auto ag = child.AttrGetter();
    std::string name = ag.String("name");
    types::PrivacySetting value(ag.String("value"));
    // A name that matches no branch, the empty one included, changes neither a setting nor a flag.
    if (name == "groupadd") {
      settings.GroupAdd = value;
      evt.GroupAddChanged = true;
    } else if (name == "last") {
      settings.LastSeen = value;
      evt.LastSeenChanged = true;
    } else if (name == "status") {
      settings.Status = value;
      evt.StatusChanged = true;
    } else if (name == "profile") {
      settings.Profile = value;
      evt.ProfileChanged = true;
    } else if (name == "readreceipts") {
      settings.ReadReceipts = value;
      evt.ReadReceiptsChanged = true;
    } else if (name == "online") {
      settings.Online = value;
      evt.OnlineChanged = true;
    } else if (name == "calladd") {
      settings.CallAdd = value;
      evt.CallAddChanged = true;
    } else if (name == "messages") {
      settings.Messages = value;
      evt.MessagesChanged = true;
    } else if (name == "defense") {
      settings.Defense = value;
      evt.DefenseChanged = true;
    } else if (name == "stickers") {
      settings.Stickers = value;
      evt.StickersChanged = true;
    }
  }
  // Copied after the loop so that the event carries the full record. A node naming only "last" and
  // "online" sets two flags, yet NewSettings holds all the settings.
  evt.NewSettings = settings;
  return evt;
}

}  // namespace chatlane

namespace chatlane::queries {

using binary::Node;
using binary::Nodes;

// Null until a first fetch has succeeded. A caller's pointer stays valid after the cache moves on
// to a newer record.
std::shared_ptr<const types::PrivacySettings> Privacy::Cached() const {
  kit::MutexLock lk(mu_);
  return cached_;
}

kit::Result<std::shared_ptr<const types::PrivacySettings>> Privacy::TryFetch(const kit::Context& ctx,
                                                                             bool ignore_cache) {
  if (!ignore_cache) {
    // The lock covers only this look and the later store, not the query between them. Callers that
    // find the cache empty together may each send a query, and the last to finish is the one kept.
    kit::MutexLock lk(mu_);
    if (cached_) return cached_;
  }
  InfoQuery q;
  q.Namespace = "privacy";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = Nodes{Node{"privacy", {}, {}}};
  // A failed query returns here and leaves the cached record as it was.
  NodePtr resp = TRY(services_.SendIQ(ctx, std::move(q)));
  auto [privacy, ok] = resp->GetOptionalChildByTag("privacy");
  if (!ok) return NewElementMissingError("privacy", "response to privacy settings query");
  auto settings = std::make_shared<types::PrivacySettings>();
  (void)parsePrivacySettings(*privacy, *settings);  // a query announces nothing
  std::shared_ptr<const types::PrivacySettings> stored = settings;
  kit::MutexLock lk(mu_);
  cached_ = stored;
  return stored;
}

void Privacy::HandleNotification(const kit::Context& ctx, const Node& privacy_node) {
  waLog::Logger& log = services_.Log();
  log.Debugf("Parsing privacy settings change notification");
  // Uses the cached record or queries for one, since the notification may name only some
  // categories. If the fetched record already has the change, applying it again gives the same
  // values.
  auto current = TryFetch(ctx, false);
  if (!current.ok()) {
    log.Errorf("Failed to fetch privacy settings when handling change: %v", current.error());
    return;
  }
  std::shared_ptr<const types::PrivacySettings> base = *current;
  while (true) {
    // Works on a copy because readers may hold the cached record, which is never changed in place.
    auto next = std::make_shared<types::PrivacySettings>(*base);
    events::PrivacySettings evt = parsePrivacySettings(privacy_node, *next);
    {
      // Compare and swap: store only over the record this change was built
      // on; a newer record gets the change applied again.
      kit::MutexLock lk(mu_);
      // Compares pointers, not contents. `base` keeps its record alive, so a new record cannot
      // reuse that address and pass for the old one.
      if (cached_ == base || !cached_) {
        cached_ = next;
      } else {
        // The event built in this round is dropped. If the cache moved from A to B meanwhile, the
        // next round applies the change to B, and only the round that stores its record
        // dispatches.
        base = cached_;
        continue;
      }
    }
    // Nothing here depends on whether a handler took the change.
    (void)services_.DispatchEvent(events::MakeEvent(std::move(evt)));
    return;
  }
}

}  // namespace chatlane::queries
