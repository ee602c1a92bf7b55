// Status-broadcast recipients.
#include "chatlane/queries/broadcast.h"

#include <algorithm>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/queries/groups.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;
using queries::DefaultStatusPrivacy;
using types::JID;

// The list is built once, on the first call, and holds exactly one entry, so callers may take
// front() of a copy.
const std::vector<types::StatusPrivacy>& queries::DefaultStatusPrivacy() {
  static const std::vector<types::StatusPrivacy> kList = {
      types::StatusPrivacy{types::StatusPrivacyType("contacts"), {}, true}};
  return kList;
}

kit::Result<std::vector<types::StatusPrivacy>> queries::Groups::GetStatusPrivacy(const kit::Context& ctx) {
  InfoQuery q;
  q.Namespace = "status";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = Nodes{Node{"privacy", {}, {}}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) {
    // An item-not-found answer means no list is set, which is a normal state, so the default
    // applies. Other failures go back to the caller.
    if (kit::Is(resp.error(), ErrIQItemNotFound)) return DefaultStatusPrivacy();
    return resp.error();
  }
  std::vector<types::StatusPrivacy> result;
  auto [privacy, ok] = (*resp)->GetOptionalChildByTag("privacy");
  if (ok) {
    for (const Node& list : privacy->GetChildren()) {
      if (list.Tag != "list") continue;
      auto ag = list.AttrGetter();
      types::StatusPrivacy entry;
      entry.IsDefault = ag.OptionalBool("default");
      entry.Type = types::StatusPrivacyType(ag.String("type"));
      for (const Node& user : list.GetChildren()) {
        if (user.Tag != "user") continue;
        auto uag = user.AttrGetter();
        auto [jid, found] = uag.GetJID("jid", true);
        if (found) entry.List.push_back(std::move(jid));
      }
      result.push_back(std::move(entry));
      // Keeps the default list at the front, where getStatusBroadcastRecipients reads it. Contacts
      // followed by a whitelist marked default becomes whitelist, contacts. If several lists are
      // marked, the last one ends up in front.
      if (result.back().IsDefault) std::swap(result.front(), result.back());
      // A bad attribute, such as a missing type, fails the whole call and discards the lists read
      // before it.
      if (!ag.OK()) return ag.Error();
    }
  }
  // Also covers an answer without a privacy node. A successful result therefore has at least one
  // entry.
  if (result.empty()) return DefaultStatusPrivacy();
  return result;
}

kit::Result<std::vector<JID>> queries::Groups::getStatusBroadcastRecipients(const kit::Context& ctx) {
  auto lists = GetStatusPrivacy(ctx);
  if (!lists.ok()) return kit::Errorf("failed to get status privacy: %w", lists.error());
  const types::StatusPrivacy& list = lists->front();
  // A whitelist names its recipients itself, so it returns before the contact store is needed.
  if (list.Type.String() == "whitelist") return list.List;
  auto contacts = services_.Store() ? services_.Store()->Contacts() : nullptr;
  // Without a device record there are no contacts to read; that is not the
  // missing device JID, which the caller reports on its own.
  if (!contacts) return kit::Errorf("failed to get contact list from db: %w", kit::NewError("no contact store"));
  std::unordered_map<JID, types::ContactInfo> all;
  if (kit::Error err = contacts->GetAllContacts(ctx, &all)) {
    return kit::Errorf("failed to get contact list from db: %w", err);
  }
  const bool blacklist = list.Type.String() == "blacklist";
  std::vector<JID> result;
  for (const auto& [jid, info] : all) {
    // Contacts known only by a push name have no full name and get no status updates.
    if (info.FullName.empty()) continue;
    if (blacklist && std::find(list.List.begin(), list.List.end(), jid) != list.List.end()) continue;
    result.push_back(jid);
  }
  return result;
}

kit::Result<std::vector<JID>> queries::Groups::getBroadcastListParticipants(const kit::Context& ctx, const JID& jid) {
  // Other broadcast lists are refused before a query is sent.
  if (jid != types::StatusBroadcastListJID) return ErrBroadcastListUnsupported;
  std::vector<JID> list = TRY(getStatusBroadcastRecipients(ctx));
  JID own = services_.OwnID().ToNonAD();
  if (own.IsEmpty()) return ErrNoDeviceJID;
  bool self_included = std::any_of(list.begin(), list.end(), [&](const JID& j) { return j.User == own.User; });
  if (!self_included) list.push_back(own);
  return list;
}

}  // namespace chatlane
