// Group queries, the group cache and group notifications.
#include "chatlane/queries/group.h"

#include <algorithm>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/queries/groups.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;
using queries::GroupChangeResult;
using queries::groupMetaCache;
using queries::parseGroupLinkTargetNode;
using queries::parseParticipant;
using queries::parseParticipantList;
using types::JID;

namespace {

// Gives an empty string for content that isn't raw bytes, such as text, child nodes or nothing at
// all, so a caller can't tell these apart from an empty byte body.
std::string TextOfBytes(const Node& node) {
  if (const binary::Bytes* b = node.Content.ByteContent()) return b->data.str();
  return "";
}

}  // namespace

// Looks only at ReadOnly and Admins. Members is not consulted, so a sender who isn't in an open
// group still gets true.
bool queries::groupMetaCache::CanSend(const JID& sender, const WAWebProtobufsE2E::Message& msg) const {
  if (!ReadOnly) return true;
  // These kinds respond to something already posted, such as a reaction or a poll vote, and pass
  // for a non-admin even when the group is read-only. A new kind that should pass has to be added
  // here, or it falls through to the admin check.
  if (msg.has_reactionmessage() || msg.has_pollupdatemessage() || msg.has_encreactionmessage() ||
      msg.has_enccommentmessage() || msg.has_enceventresponsemessage() || msg.has_commentmessage() ||
      msg.has_questionresponsemessage()) {
    return true;
  }
  JID bare = sender.ToNonAD();
  return std::find(Admins.begin(), Admins.end(), bare) != Admins.end();
}

bool queries::CanSendTo(const std::shared_ptr<const groupMetaCache>& entry, const JID& sender,
                        const WAWebProtobufsE2E::Message& msg) {
  return !entry || entry->CanSend(sender, msg);
}

// `target` is the group server for a question about all groups and the group's own JID for one
// group. An error reply surfaces as the error of SendIQ, which QueryGroupInfo then translates.
kit::Result<NodePtr> queries::Groups::sendGroupIQ(const kit::Context& ctx, const std::string& type, const JID& target,
                                                  Node content) {
  InfoQuery q;
  q.Namespace = "w:g2";
  q.Type = type;
  q.To = target;
  q.Content = Nodes{std::move(content)};
  return services_.SendIQ(ctx, std::move(q));
}

// One query covers all joined groups. Each parsed group goes into the cache as it is read, while
// the members' LID mappings and redacted phones are gathered and stored in one batch each after
// the loop. Parse and store failures are only logged, so the call fails only when the query fails
// or the reply has no "groups" element.
kit::Result<std::vector<types::GroupInfo>> queries::Groups::GetJoinedGroups(const kit::Context& ctx) {
  NodePtr resp =
      TRY(sendGroupIQ(ctx, kIQGet, types::GroupServerJID,
                      Node{"participating", {}, Nodes{Node{"participants", {}, {}}, Node{"description", {}, {}}}}));
  auto [groups, ok] = resp->GetOptionalChildByTag("groups");
  if (!ok) return NewElementMissingError("groups", "response to group list query");
  std::vector<types::GroupInfo> infos;
  std::vector<store::LIDMapping> mappings;
  std::vector<store::RedactedPhoneEntry> redacted;
  for (const Node& child : groups->GetChildren()) {
    if (child.Tag != "group") {
      services_.Log().Debugf("Unexpected child in group list response: %s", child);
      continue;
    }
    // A group with bad attributes is logged but still cached and returned. One without an id, for
    // example, has a JID with an empty user, so callers can meet such an entry. QueryGroupInfo is
    // stricter and rejects it.
    kit::Error err;
    types::GroupInfo info = parseGroupNode(child, &err);
    if (err) services_.Log().Warnf("Error parsing group %s: %v", info.JID, err);
    // Put has to come before the move into `infos` below, which empties `info`. It hands back what
    // the device store should learn about the group's members.
    auto [m, r] = cache_.Put(info);
    mappings.insert(mappings.end(), m.begin(), m.end());
    redacted.insert(redacted.end(), r.begin(), r.end());
    infos.push_back(std::move(info));
  }
  // A client without a store, or a store that gives no LID table, skips this step; the groups are
  // returned all the same.
  if (auto lids = services_.Store() ? services_.Store()->LIDs() : nullptr) {
    if (kit::Error err = lids->PutManyLIDMappings(ctx, mappings)) {
      services_.Log().Warnf("Failed to store LID mappings from joined groups: %v", err);
    }
  }
  if (auto contacts = services_.Store() ? services_.Store()->Contacts() : nullptr) {
    if (kit::Error err = contacts->PutManyRedactedPhones(ctx, redacted)) {
      services_.Log().Warnf("Failed to store redacted phones from joined groups: %v", err);
    }
  }
  return infos;
}

// Asks the server on every call, even if the group is cached, and then puts the fresh answer in
// the cache. Use getCachedGroupData where a cached entry will do.
kit::Result<types::GroupInfo> queries::Groups::getGroupInfo(const kit::Context& ctx, const JID& jid) {
  kit::Result<types::GroupInfo> info = QueryGroupInfo(ctx, jid);
  // Put runs first, as the argument, and its result feeds the store. A store failure is only
  // logged, so the caller still gets the info.
  if (info.ok()) StoreGroupMembers(ctx, jid, cache_.Put(*info));
  return info;
}

// Touches neither the cache nor the store, because getCachedGroupData runs it from inside
// GetOrFill while the cache's lock is held. Each caller does its own caching and storing.
kit::Result<types::GroupInfo> queries::Groups::QueryGroupInfo(const kit::Context& ctx, const JID& jid) {
  auto resp = sendGroupIQ(ctx, kIQGet, jid, Node{"query", {{"request", "interactive"}}, {}});
  if (!resp.ok()) {
    // Two refusals become group errors that still wrap the IQ error, so after a 404 reply kit::Is
    // holds for both ErrGroupNotFound and ErrIQItemNotFound. Any other failure passes on
    // unchanged.
    if (kit::Is(resp.error(), ErrIQItemNotFound)) return NewWrappedIQError(ErrGroupNotFound, resp.error());
    if (kit::Is(resp.error(), ErrIQForbidden)) return NewWrappedIQError(ErrGroupNotParticipating, resp.error());
    return resp.error();
  }
  auto [groupNode, ok] = (*resp)->GetOptionalChildByTag("group");
  if (!ok) return NewElementMissingError("group", "response to group info query");
  kit::Error err;
  // Only the group element's own attributes can set `err`. Trouble in a child, such as a member
  // without a jid, is logged by parseGroupNode and doesn't fail the query.
  types::GroupInfo info = parseGroupNode(*groupNode, &err);
  if (err) return err;
  // An answer about another group than the one asked for must not be
  // cached or returned as if it were the asked group.
  if (info.JID != jid) {
    return kit::Errorf("group info response is about %s instead of the requested %s", info.JID, jid);
  }
  return info;
}

// Both writes are best effort and independent: if the mappings fail to store, the redacted phones
// are still tried. `jid` serves only the log text.
void queries::Groups::StoreGroupMembers(const kit::Context& ctx, const JID& jid, const GroupCache::Members& members) {
  const auto& [mappings, redacted] = members;
  if (auto lids = services_.Store() ? services_.Store()->LIDs() : nullptr) {
    if (kit::Error e = lids->PutManyLIDMappings(ctx, mappings)) {
      services_.Log().Warnf("Failed to store LID mappings for members of %s: %v", jid, e);
    }
  }
  if (auto contacts = services_.Store() ? services_.Store()->Contacts() : nullptr) {
    if (kit::Error e = contacts->PutManyRedactedPhones(ctx, redacted)) {
      services_.Log().Warnf("Failed to store redacted phones for members of %s: %v", jid, e);
    }
  }
}

// On a hit nothing is sent and the shared entry itself is returned, so two calls in a row give the
// same pointer. A failed query leaves no entry behind, and the next call asks again.
kit::Result<std::shared_ptr<const groupMetaCache>> queries::Groups::getCachedGroupData(const kit::Context& ctx,
                                                                                       const JID& jid) {
  // The lock is held across the query: sends to groups that miss the cache
  // ask one at a time.
  return cache_.GetOrFill(
      jid, [&] { return QueryGroupInfo(ctx, jid); },
      [&](const GroupCache::Members& members) { StoreGroupMembers(ctx, jid, members); });
}

// The getters note a failure and carry on, so the info is returned even when an attribute is bad,
// with whatever could be read. Failures of the group element go out through `attr_err`, which may
// be null; failures of its children end in the log.
types::GroupInfo queries::Groups::parseGroupNode(const Node& node, kit::Error* attr_err) {
  types::GroupInfo g;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::GroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = ag.OptionalInt("size");
  g.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));

  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    std::string_view tag = child.Tag.view();
    // For plain settings the element's presence is the value: "locked" sets the flag, and without
    // the element the field keeps its default.
    if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      // Without an expiration the timer stays 0 and the check at the end of the loop logs a
      // warning; the group still counts as ephemeral.
      g.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      g.IsJoinApprovalRequired = true;
    } else if (tag == "member_add_mode") {
      // The mode is the element's byte content, not an attribute. Content of another kind gives an
      // empty mode without a warning.
      g.MemberAddMode = types::GroupMemberAddMode(TextOfBytes(child));
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "description") {
      auto [body, hasBody] = child.GetOptionalChildByTag("body");
      // Without a body all topic fields stay at their defaults. With one, id and t are required,
      // but a missing t only brings the warning below: the topic text is kept.
      if (hasBody) {
        g.Topic = TextOfBytes(*body);
        g.TopicID = cag.String("id");
        g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = cag.UnixTime("t");
      }
    } else if (tag == "participant") {
      // The participant is read through `cag` itself, so that a missing jid shows up in the check
      // after the branches.
      g.Participants.push_back(parseParticipant(cag, child));
    } else {
      services_.Log().Debugf("Unknown element in group node %s: %s", g.JID, child);
    }
    if (!cag.OK()) services_.Log().Warnf("Possibly failed to parse %s element in group node: %+v", tag, cag.Error());
  }
  if (attr_err != nullptr) *attr_err = ag.Error();
  return g;
}

// Failures stay in `ag`; the caller has to check it after the call. `node` is needed only for the
// nested add request.
types::GroupParticipant queries::parseParticipant(binary::AttrUtility& ag, const Node& node) {
  types::GroupParticipant p;
  std::string type = ag.OptionalString("type");
  // "superadmin" sets both flags, "admin" only the first, and any other or missing type neither,
  // so testing IsAdmin is enough to cover both ranks.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  if (p.JID.Server == types::HiddenUserServer) {
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
    p.LID = p.JID;
  } else if (p.JID.Server == types::DefaultUserServer) {
    p.LID = ag.OptionalJIDOrEmpty("lid");
    p.PhoneNumber = p.JID;
  }
  // A missing code reads as 0, meaning no error. An add_request is looked for only beside a
  // non-zero code, so AddRequest stays null otherwise.
  if (int64_t code = ag.OptionalInt("error"); code != 0) {
    p.Error = code;
    auto [req, ok] = node.GetOptionalChildByTag("add_request");
    if (ok) {
      auto rag = req->AttrGetter();
      auto r = std::make_shared<types::GroupParticipantAddRequest>();
      r->Code = rag.OptionalString("code");
      r->Expiration = rag.OptionalUnixTime("expiration");
      p.AddRequest = std::move(r);
    }
  }
  return p;
}

// Lenient by design of the loop: children with another tag and participants whose jid can't be
// read are skipped, and failures noted in `ag` aren't reported. One bad member therefore doesn't
// fail the whole change.
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> queries::parseParticipantList(const Node& node) {
  std::vector<JID> jids;
  std::vector<store::LIDMapping> mappings;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto ag = child.AttrGetter();
    auto [jid, ok] = ag.GetJID("jid", true);
    if (!ok) continue;
    jids.push_back(jid);
    // A mapping is always built with the LID first and the phone number second, whichever of them
    // the jid attribute held. A participant that gives only one address is listed but adds no
    // mapping.
    if (jid.Server == types::HiddenUserServer) {
      JID pn = ag.OptionalJIDOrEmpty("phone_number");
      if (!pn.IsEmpty()) mappings.push_back(store::LIDMapping{jid, pn});
    } else if (jid.Server == types::DefaultUserServer) {
      JID lid = ag.OptionalJIDOrEmpty("lid");
      if (!lid.IsEmpty()) mappings.push_back(store::LIDMapping{lid, jid});
    }
  }
  return {std::move(jids), std::move(mappings)};
}

kit::Result<types::GroupLinkTarget> queries::parseGroupLinkTargetNode(const Node& node) {
  types::GroupLinkTarget t;
  auto ag = node.AttrGetter();
  t.JID = ag.OptionalJIDOrEmpty("jid");
  // The id is read only when there is no jid, because String notes a missing attribute as an
  // error: read earlier, it would reject a target that carries just a jid. With neither of the
  // two, the error check below fails the call.
  if (t.JID.IsEmpty()) t.JID = types::NewJID(ag.String("id"), types::GroupServer);
  t.Name = ag.OptionalString("subject");
  t.NameSetAt = ag.OptionalUnixTime("s_t");
  t.IsDefaultSubGroup = node.GetOptionalChildByTag("default_sub_group").second;
  if (kit::Error err = ag.Error()) return err;
  return t;
}

// ---- Group notifications -------------------------------------------------

namespace {

// `parse_group` parses the group element; `groups` caches the new group.
kit::Result<GroupChangeResult> parseGroupCreate(
    const std::function<types::GroupInfo(const Node&, kit::Error*)>& parse_group, queries::GroupCache& groups,
    const Node& node, const Node& create) {
  auto [groupNode, ok] = create.GetOptionalChildByTag("group");
  if (!ok) return kit::NewError("group create notification didn't contain group info");
  events::JoinedGroup evt;
  // Two elements feed the event: reason, key and type belong to the "create" element, while who
  // did it and the notify name belong to the enclosing notification.
  auto cag = create.AttrGetter();
  evt.Reason = cag.OptionalString("reason");
  evt.CreateKey = cag.OptionalString("key");
  evt.Type = cag.OptionalString("type");
  auto ag = node.AttrGetter();
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Notify = ag.OptionalString("notify");
  kit::Error err;
  types::GroupInfo info = parse_group(*groupNode, &err);
  if (err) return kit::Errorf("failed to parse group info in create notification: %w", err);
  // The group element's own addressing mode wins; the notification's is used only when that is
  // empty. This has to happen before the next two steps, so that the event and the cache entry
  // carry the same mode.
  if (info.AddressingMode.empty()) info.AddressingMode = types::AddressingMode(ag.OptionalString("addressing_mode"));
  // Assigning through the base reference fills the group's fields and leaves those set above, such
  // as Reason and Sender, as they are.
  static_cast<types::GroupInfo&>(evt) = info;
  auto [mappings, redacted] = groups.Put(info);
  return GroupChangeResult{events::MakeEvent(std::move(evt)), std::move(mappings), std::move(redacted)};
}

// Folds all children into one event, so one notification can carry several changes. It changes no
// shared state: the first bad child fails the whole notification, and the caller updates the cache
// only after a full success.
kit::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(const Node& node) {
  events::GroupInfo evt;
  std::vector<store::LIDMapping> mappings;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // from and t are required, the participant isn't. The check comes before the children because a
  // description takes its time from the event.
  if (!ag.OK()) return kit::Errorf("group change doesn't contain required attributes: %w", ag.Error());

  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    std::string_view tag = child.Tag.view();
    // These four share the version fields, and the last such child wins: "add" with v_id 3
    // followed by "promote" with v_id 4 leaves 4.
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    if (tag == "add") {
      evt.JoinReason = cag.OptionalString("reason");
      std::tie(evt.Join, mappings) = parseParticipantList(child);
    } else if (tag == "remove") {
      std::tie(evt.Leave, mappings) = parseParticipantList(child);
    } else if (tag == "promote") {
      std::tie(evt.Promote, mappings) = parseParticipantList(child);
    } else if (tag == "demote") {
      std::tie(evt.Demote, mappings) = parseParticipantList(child);
    } else if (tag == "subject") {
      // Settings that can change are held by pointer: null means that this notification didn't
      // touch them, which differs from a change to an empty or false value.
      auto name = std::make_shared<types::GroupName>();
      name->Name = cag.String("subject");
      name->NameSetAt = cag.UnixTime("s_t");
      name->NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name->NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "description") {
      auto topic = std::make_shared<types::GroupTopic>();
      // "delete" is tested first, so a body beside it is ignored and the topic text stays empty.
      if (child.GetOptionalChildByTag("delete").second) {
        topic->TopicDeleted = true;
      } else {
        auto [body, hasBody] = child.GetOptionalChildByTag("body");
        const binary::Bytes* bytes = hasBody ? body->Content.ByteContent() : nullptr;
        // Stricter than parseGroupNode: a text body or an empty one is an error here, where the
        // group parser would take it as an empty topic.
        if (bytes == nullptr) {
          // A missing body prints as the empty element.
          return kit::Errorf("group change description has unexpected body: %s",
                             hasBody ? body->String() : Node{}.String());
        }
        topic->Topic = bytes->data.str();
      }
      topic->TopicID = cag.String("id");
      // Unlike in a group element, the time and author come from the notification itself. Without
      // a participant the author is an empty JID.
      topic->TopicSetAt = evt.Timestamp;
      topic->TopicSetBy = evt.Sender.value_or(JID());
      evt.Topic = std::move(topic);
    } else if (tag == "locked" || tag == "unlocked") {
      // One field serves both tags: "locked" stores true and "unlocked" false, so a reader has to
      // check for null before looking at the value.
      evt.Locked = std::make_shared<types::GroupLocked>(types::GroupLocked{tag == "locked"});
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt.Announce =
          std::make_shared<types::GroupAnnounce>(types::GroupAnnounce{tag == "announcement", cag.String("v_id")});
    } else if (tag == "ephemeral") {
      evt.Ephemeral = std::make_shared<types::GroupEphemeral>(
          types::GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))});
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = std::make_shared<types::GroupEphemeral>(types::GroupEphemeral{false, 0});
    } else if (tag == "membership_approval_mode") {
      evt.MembershipApprovalMode =
          std::make_shared<types::GroupMembershipApprovalMode>(types::GroupMembershipApprovalMode{true});
    } else if (tag == "delete") {
      evt.Delete = std::make_shared<types::GroupDelete>(types::GroupDelete{true, cag.OptionalString("reason")});
    } else if (tag == "link" || tag == "unlink") {
      bool link = tag == "link";
      auto change = std::make_shared<types::GroupLinkChange>();
      // The type sits under a different attribute name for each direction, and only an unlink must
      // also give a reason.
      if (link) {
        change->Type = types::GroupLinkChangeType(cag.String("link_type"));
      } else {
        change->Type = types::GroupLinkChangeType(cag.String("unlink_type"));
        change->UnlinkReason = types::GroupUnlinkReason(cag.String("unlink_reason"));
      }
      auto [target, ok] = child.GetOptionalChildByTag("group");
      if (!ok) return NewElementMissingError("group", link ? "group link" : "group unlink");
      auto parsed = parseGroupLinkTargetNode(*target);
      if (!parsed.ok()) {
        return link ? kit::Errorf("failed to parse group link node in group change: %w", parsed.error())
                    : kit::Errorf("failed to parse group unlink node in group change: %w", parsed.error());
      }
      change->Group = std::move(*parsed);
      (link ? evt.Link : evt.Unlink) = std::move(change);
    } else if (tag == "invite") {
      evt.NewInviteLink = std::string(kGroupInviteLinkPrefix) + cag.String("code");
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // The event gets its own copy of the node, so it doesn't depend on how long the notification
      // lives.
      evt.UnknownChanges.push_back(std::make_shared<const Node>(child));
    }
    // Runs after each child because the getters above only note their failures. Returning here
    // drops the changes gathered so far, so a notification is never applied in part.
    if (!cag.OK()) {
      return kit::Errorf("group change %s element doesn't contain required attributes: %w", tag, cag.Error());
    }
  }
  return std::make_pair(std::move(evt), std::move(mappings));
}

}  // namespace

kit::Result<GroupChangeResult> queries::Groups::parseGroupNotification(const Node& node) {
  const Nodes& children = node.GetChildren();
  // Only a "create" that stands alone means a new group. Beside another child it goes the way of a
  // change, where it ends up in UnknownChanges.
  if (children.size() == 1 && children[0].Tag == "create") {
    return parseGroupCreate([this](const Node& n, kit::Error* e) { return parseGroupNode(n, e); }, cache_, node,
                            children[0]);
  }
  auto [evt, mappings] = TRY(parseGroupChange(node));
  // Sits between parsing and the move below: a failed parse has already returned and leaves the
  // cache alone, and after the move `evt` no longer holds the changes. A change reports no
  // redacted phones, hence the empty last field.
  cache_.Update(evt);
  return GroupChangeResult{events::MakeEvent(std::move(evt)), std::move(mappings), {}};
}

}  // namespace chatlane
