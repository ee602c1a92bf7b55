// User and device lookups (usync), the device cache, and push and business
// names.
#include "chatlane/queries/user.h"

#include <openssl/sha.h>

#include <algorithm>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/queries/users.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "chatlane/proto/protoutil.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane {

using binary::Node;
using binary::Nodes;
using queries::deviceCache;
using queries::parseDeviceList;
using queries::parseFBDeviceList;
using queries::parseVerifiedName;
using queries::participantListHashV2;
using types::JID;

namespace {

// How many users one Messenger device query names at most.
constexpr size_t kFBIDDeviceChunk = 15;

// An owned copy of the node's content when that content is bytes. A node with child elements or no
// content gives nullopt, so a caller can tell "no bytes here" from "bytes of length zero".
std::optional<std::string> ContentBytes(const Node& node) {
  if (const binary::Bytes* b = node.Content.ByteContent()) return b->data.str();
  return std::nullopt;
}

// The "jid" of an answer's user element; none when the attribute is missing
// or is not a JID. Such an element is skipped: one odd entry must not fail
// the lookup of the other users in the same answer.
std::optional<JID> AnswerUserJID(const Node& child) {
  auto ag = child.AttrGetter();
  return ag.OptionalJID("jid");
}

}  // namespace

// Sorting the texts first makes the hash depend on the set of devices and not on their order in
// the argument. The vector taken by reference stays as it was, because the sort works on the
// texts. An empty list is valid input: it hashes zero bytes and yields "2:47DEQpj8".
std::string queries::participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const JID& d : devices) texts.push_back(d.ADString());
  // The order is by the characters of the text, not by device number. The hash changes if the
  // comparison does.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Six bytes are 48 bits, which is exactly eight base64 characters, so the result has ten
  // characters including the "2:" prefix.
  std::string b64 = kit::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 6), kit::Base64::kStd);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "2:" + b64;
}

// Accepts null so that callers can pass on a child they did not find. A present but empty
// "device-list" gives an empty vector, not nullopt; the lookups below fold both into "no devices"
// with value_or. Each result starts as a copy of `user`, with its device number and, for hosted
// devices, its server replaced.
std::optional<std::vector<JID>> queries::parseDeviceList(const JID& user, const Node* device_node) {
  if (device_node == nullptr || device_node->Tag != "devices") return std::nullopt;
  auto [list, ok] = device_node->GetOptionalChildByTag("device-list");
  if (!ok) return std::nullopt;
  std::vector<JID> devices;
  for (const Node& child : list->GetChildren()) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    // A device without a numeric "id" is passed over by itself; the rest of the list still counts.
    auto [id, found] = ag.GetInt64("id", true);
    if (!found) continue;
    JID dev = user;
    // The cast keeps the low 16 bits: an id of 65537 becomes device 1.
    dev.Device = static_cast<uint16_t>(id);
    if (ag.GetBool("is_hosted", false).first) {
      dev.Server = std::string(user.Server == types::HiddenUserServer ? types::HostedLIDServer : types::HostedServer);
    }
    devices.push_back(std::move(dev));
  }
  return devices;
}

// Success can carry a null pointer, for another tag or a missing "verified_name" child, so callers
// have to test the pointer as well as the result. An error can arise only once there is content to
// decode.
kit::Result<std::shared_ptr<const types::VerifiedName>> queries::parseVerifiedName(const Node& business_node) {
  if (business_node.Tag != "business") return std::shared_ptr<const types::VerifiedName>();
  auto [vn, ok] = business_node.GetOptionalChildByTag("verified_name");
  if (!ok) return std::shared_ptr<const types::VerifiedName>();
  return parseVerifiedNameContent(*vn);
}

// Decodes in two steps, the certificate and then the details inside it, and returns an error if
// either fails, so a non-null result has both Certificate and Details set. The level, version and
// host fields do not come from the certificate but from the attributes of the element around it.
kit::Result<std::shared_ptr<const types::VerifiedName>> queries::parseVerifiedNameContent(
    const Node& verified_name_node) {
  auto raw = ContentBytes(verified_name_node);
  if (!raw) return std::shared_ptr<const types::VerifiedName>();
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (kit::Error err = proto::Unmarshal(*raw, cert.get())) return err;
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  // The certificate holds its details as serialized bytes, hence the second decode into a separate
  // message.
  if (kit::Error err = proto::Unmarshal(cert->details(), details.get())) return err;
  auto out = std::make_shared<types::VerifiedName>();
  out->Certificate = cert;
  out->Details = details;
  auto ag = verified_name_node.AttrGetter();
  out->VerifiedLevel = ag.OptionalString("verified_level");
  out->Version = ag.OptionalInt("v");
  out->HostStorage = ag.OptionalInt("host_storage");
  out->ActualActors = ag.OptionalInt("actual_actors");
  out->PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::shared_ptr<const types::VerifiedName>(std::move(out));
}

// Here the "device" elements are direct children of `list`, with no "device-list" between, and
// "is_hosted" is not read. The hash is taken as the service sent it instead of being computed from
// the devices.
std::pair<std::vector<JID>, std::string> queries::parseFBDeviceList(const JID& user, const Node& list) {
  std::vector<JID> devices;
  for (const Node& child : list.GetChildren()) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    auto [id, found] = ag.GetInt64("id", true);
    if (!found) continue;
    JID dev = user;
    dev.Device = static_cast<uint16_t>(id);
    devices.push_back(std::move(dev));
  }
  auto ag = list.AttrGetter();
  return {std::move(devices), ag.OptionalString("dhash")};
}

// Builds one "user" element for each JID, in the given order and without merging duplicates, sends
// them in a single IQ and returns the "list" element of the answer. What to ask is up to the
// caller through `query`; reading the answer is too. One JID on an unsupported server fails the
// whole call.
kit::Result<Node> queries::Users::usync(const kit::Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                                        const std::string& context, const std::vector<Node>& query,
                                        const std::vector<UsyncQueryExtras>& extras) {
  if (extras.size() > 1) return kit::NewError("only one extra parameter may be provided to usync()");
  // A named default object, because `extra` is a reference and needs something that lives as long
  // as it does.
  const UsyncQueryExtras no_extras;
  const UsyncQueryExtras& extra = extras.empty() ? no_extras : extras.front();

  Nodes users;
  users.reserve(jids.size());
  for (const JID& requested : jids) {
    // The service is asked about users, not devices: 5511999999999:4 goes out as 5511999999999.
    JID jid = requested.ToNonAD();
    // These users are named by text in a "contact" child and carry no "jid" attribute.
    if (jid.Server == types::LegacyUserServer) {
      users.push_back(Node{"user", {}, Nodes{Node{"contact", {}, jid.String()}}});
    } else if (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) {
      Node user{"user", {{"jid", jid}}, {}};
      if (jid.IsBot()) {
        std::string persona;
        // Compares the user part alone, so an entry on the bot server also matches the same number
        // on the default server. The loop does not stop at a match, so the last of several entries
        // wins; with no match the persona is empty and the "bot" element is sent all the same.
        for (const BotListEntry& b : extra.BotListInfo) {
          if (b.BotJID.User == jid.User) persona = b.PersonaID;
        }
        user.Content = Nodes{Node{"bot", {}, Nodes{Node{"profile", {{"persona_id", persona}}, {}}}}};
      } else if (extra.IncludeTCTokens) {
        // A token is an addition, not a condition: if it can't be had or is empty, the user is
        // still queried, just without a "tctoken" child. Bots took the branch above and get none.
        auto token = tokens_.ensureTCToken(ctx, jid);
        if (!token.ok()) {
          services_.Log().Warnf("Failed to get privacy token for usync status query to %s: %v", jid, token.error());
        } else if (!token->empty()) {
          user.Content = Nodes{Node{"tctoken", {}, binary::Bytes{*token}}};
        }
      }
      users.push_back(std::move(user));
    } else {
      // Returns while the usync query is still being built, so none of the other users is queried
      // either.
      return kit::Errorf("unknown user server '%s'", jid.Server);
    }
  }

  InfoQuery q;
  q.Namespace = "usync";
  q.Type = kIQGet;
  q.To = ServerJID;
  // The session ID is drawn from the request ID generator here, before SendIQ runs, so it is a
  // different ID from that of the IQ itself.
  q.Content = Nodes{Node{
      "usync",
      {{"sid", services_.generateRequestID()}, {"mode", mode}, {"last", "true"}, {"index", "0"}, {"context", context}},
      Nodes{Node{"query", {}, Nodes(query.begin(), query.end())}, Node{"list", {}, std::move(users)}}}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) return kit::Errorf("failed to send usync query: %w", resp.error());
  auto [list, ok] = (*resp)->GetOptionalChildByTag("usync", "list");
  if (!ok) return NewElementMissingError("list", "response to usync query");
  // Returned by value, since `list` points into the response, which ends with this function.
  return *list;
}

// Asks for everything in one usync query and fills one UserInfo per answered user. The map is
// keyed by the JID in the answer, so a user the service leaves out is absent, and a repeated one
// keeps its last element. Besides returning the data it stores LID mappings and business names;
// the device lists it reads do not go into the device cache.
kit::Result<std::unordered_map<JID, types::UserInfo>> queries::Users::GetUserInfo(const kit::Context& ctx,
                                                                                  const std::vector<JID>& jids) {
  std::vector<Node> query = {
      Node{"business", {}, Nodes{Node{"verified_name", {}, {}}}},
      Node{"status", {}, {}},
      Node{"picture", {}, {}},
      Node{"devices", {{"version", "2"}}, {}},
      Node{"lid", {}, {}},
  };
  UsyncQueryExtras extras;
  // Makes usync attach privacy tokens to the users it has them for; the device lookup leaves this
  // off.
  extras.IncludeTCTokens = true;
  Node list = TRY(usync(ctx, jids, "full", "background", query, {extras}));

  std::unordered_map<JID, types::UserInfo> result;
  std::vector<store::LIDMapping> mappings;
  for (const Node& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    std::optional<JID> key = AnswerUserJID(child);
    if (!key) continue;
    const JID& jid = *key;
    types::UserInfo info;
    auto [business, hasBusiness] = child.GetOptionalChildByTag("business");
    if (hasBusiness) {
      // A certificate that can't be decoded costs this user the verified name and nothing else.
      auto vn = parseVerifiedName(*business);
      if (!vn.ok()) {
        services_.Log().Warnf("Failed to parse %s's verified name details: %v", jid, vn.error());
      } else {
        info.VerifiedName = *vn;
      }
    }
    auto [status, hasStatus] = child.GetOptionalChildByTag("status");
    if (hasStatus) info.Status = ContentBytes(*status).value_or("");
    auto [picture, hasPicture] = child.GetOptionalChildByTag("picture");
    if (hasPicture) {
      // The id must be present and be text; otherwise PictureID keeps its default.
      if (const binary::Value* id = picture->Attrs.Find("id"); id != nullptr && id->Text() != nullptr) {
        info.PictureID = id->Text()->str();
      }
    }
    auto [devices, hasDevices] = child.GetOptionalChildByTag("devices");
    info.Devices = parseDeviceList(jid, hasDevices ? devices : nullptr).value_or(std::vector<JID>{});
    auto [lid, hasLID] = child.GetOptionalChildByTag("lid");
    if (hasLID) {
      // Optional: a "val" that is not a JID gives no LID and no mapping.
      info.LID = lid->AttrGetter().OptionalJIDOrEmpty("val");
      if (!info.LID.IsEmpty()) mappings.push_back(store::LIDMapping{info.LID, jid});
    }
    // This has to follow the "lid" step, because info.LID serves as the other identity. The
    // mappings of this answer are not stored until after the loop, so a lookup in the store might
    // not find it yet.
    if (info.VerifiedName) {
      std::string name;
      if (info.VerifiedName->Details) name = info.VerifiedName->Details->verifiedname();
      updateBusinessName(ctx, jid, info.LID, nullptr, name);
    }
    result[jid] = std::move(info);
  }
  // All mappings are written in one call. Without a store or LID map the step is skipped, and a
  // failed write is logged while the caller still gets the result.
  if (auto lids = services_.Store() ? services_.Store()->LIDs() : nullptr) {
    if (kit::Error err = lids->PutManyLIDMappings(ctx, mappings)) {
      services_.Log().Errorf("Failed to place LID mappings from USync call");
    }
  }
  return result;
}

// Sorts the JIDs into cache hits, bots, usync users and Messenger users, then queries the last two
// groups. The result therefore holds hits and bots first, then usync answers, then Messenger
// answers, not the order of `jids`. The cache lock is held until return, network waits included,
// so a second caller waits and then finds the entries this one stored.
kit::Result<std::vector<JID>> queries::Users::GetUserDevices(const kit::Context& ctx, const std::vector<JID>& jids) {
  auto cache = devices_.Lock();
  auto& user_devices_cache = cache.entries();
  std::vector<JID> devices, to_usync, to_fb;
  for (const JID& jid : jids) {
    auto it = user_devices_cache.find(jid);
    // The key is the JID as given, so one with a device part misses the entry of its user. An
    // entry with an empty list is a miss too and leads to a new query.
    if (it != user_devices_cache.end() && it->second && !it->second->devices.empty()) {
      devices.insert(devices.end(), it->second->devices.begin(), it->second->devices.end());
    } else if (jid.Server == types::MessengerServer) {
      to_fb.push_back(jid);
    } else if (jid.IsBot()) {
      // A bot stands for its own single device: no query and no cache entry.
      devices.push_back(jid);
    } else {
      to_usync.push_back(jid);
    }
  }
  if (!to_usync.empty()) {
    // On failure TRY leaves the function here, before any entry is written, and the hits gathered
    // so far are dropped.
    Node list = TRY(usync(ctx, to_usync, "query", "message", {Node{"devices", {{"version", "2"}}, {}}}));
    for (const Node& child : list.GetChildren()) {
      if (child.Tag != "user") continue;
      std::optional<JID> jid = AnswerUserJID(child);
      if (!jid) continue;
      auto [dn, has] = child.GetOptionalChildByTag("devices");
      std::vector<JID> answered = parseDeviceList(*jid, has ? dn : nullptr).value_or(std::vector<JID>{});
      // A new entry replaces the old one instead of changing it, as readers may still hold the
      // shared pointer. It is stored even when the answer had no device list.
      auto entry = std::make_shared<deviceCache>();
      entry->devices = answered;
      // Computed locally, because nothing in this answer is read as a hash; Messenger entries get
      // theirs from the service.
      entry->dhash = participantListHashV2(answered);
      user_devices_cache[*jid] = std::move(entry);
      devices.insert(devices.end(), answered.begin(), answered.end());
    }
  }
  if (!to_fb.empty()) {
    // If this fails, the call returns an error although the usync part succeeded. Those entries
    // remain cached, so a retry finds the non-empty ones there.
    auto fb = TRY(getFBIDDevices(ctx, to_fb, user_devices_cache));
    devices.insert(devices.end(), fb.begin(), fb.end());
  }
  return devices;
}

// One query for one batch. The JIDs are sent as given, device part included, and the caller keeps
// the batch within the size limit.
kit::Result<Node> queries::Users::getFBIDDevicesInternal(const kit::Context& ctx, const std::vector<JID>& jids) {
  Nodes users;
  for (const JID& jid : jids) users.push_back(Node{"user", {{"jid", jid}}, {}});
  InfoQuery q;
  q.Namespace = "fbid:devices";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = Nodes{Node{"users", {}, std::move(users)}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) return kit::Errorf("failed to send usync query: %w", resp.error());
  auto [list, ok] = (*resp)->GetOptionalChildByTag("users");
  if (!ok) return NewElementMissingError("users", "response to fbid devices query");
  return *list;
}

// `user_devices_cache` is the device cache with its lock held.
kit::Result<std::vector<JID>> queries::Users::getFBIDDevices(const kit::Context& ctx, const std::vector<JID>& jids,
                                                             DeviceCache::Map& user_devices_cache) {
  std::vector<JID> devices;
  // Steps through the list in batches: 32 JIDs make the ranges 0-15, 15-30 and 30-32, end
  // excluded. When a later batch fails, the devices collected are lost, but the cache entries of
  // earlier batches stay.
  for (size_t start = 0; start < jids.size(); start += kFBIDDeviceChunk) {
    size_t end = std::min(jids.size(), start + kFBIDDeviceChunk);
    std::vector<JID> chunk(jids.begin() + static_cast<ptrdiff_t>(start), jids.begin() + static_cast<ptrdiff_t>(end));
    Node list = TRY(getFBIDDevicesInternal(ctx, chunk));
    for (const Node& child : list.GetChildren()) {
      if (child.Tag != "user") continue;
      std::optional<JID> key = AnswerUserJID(child);
      if (!key) continue;
      const JID& jid = *key;
      auto [dn, has] = child.GetOptionalChildByTag("devices");
      // Without a "devices" child the user gets an empty list and an empty hash, which the cache
      // lookup treats as absent.
      auto [parsed, dhash] = has ? parseFBDeviceList(jid, *dn) : std::pair<std::vector<JID>, std::string>{};
      auto entry = std::make_shared<deviceCache>();
      entry->devices = parsed;
      entry->dhash = dhash;
      user_devices_cache[jid] = std::move(entry);
      devices.insert(devices.end(), parsed.begin(), parsed.end());
    }
  }
  return devices;
}

// ---- Push and business names ---------------------------------------------

namespace {

// The other identity of `user` from the device's LID map; empty when there
// is none or the lookup failed.
JID AltIdentity(store::Device& device, const kit::Context& ctx, const JID& given, const JID& user) {
  // A given identity wins, and the store is asked only when there is none. A failed lookup is not
  // logged; to the caller it looks the same as no other identity.
  JID alt = given.ToNonAD();
  if (!alt.IsEmpty() || !device.LIDs()) return alt;
  auto looked = device.GetAltJID(ctx, user);
  return looked.ok() ? looked->ToNonAD() : JID();
}

}  // namespace

// The write under `user` decides everything that follows: if it fails or changes nothing, there is
// no second write and no event. A failed write under the other identity is only logged, and the
// event still goes out.
void queries::Users::updatePushName(const kit::Context& ctx, const JID& user_given, const JID& user_alt,
                                    std::shared_ptr<const types::MessageInfo> message_info, const std::string& name) {
  const auto& device = services_.Store();
  auto contacts = device ? device->Contacts() : nullptr;
  if (!contacts) return;
  // Drops the device part, so all devices of a user share one contact entry.
  JID user = user_given.ToNonAD();
  auto change = contacts->PutPushName(ctx, user, name);
  if (!change.ok()) {
    services_.Log().Errorf("Failed to save push name of %s in device store: %v", user, change.error());
    return;
  }
  // A repeated name ends here, before the lookup of the other identity, which is then not
  // rewritten either.
  if (!change->changed) return;
  JID alt = AltIdentity(*device, ctx, user_alt, user);
  if (!alt.IsEmpty()) {
    auto alt_change = contacts->PutPushName(ctx, alt, name);
    if (!alt_change.ok())
      services_.Log().Errorf("Failed to save push name of %s in device store: %v", alt, alt_change.error());
  }
  services_.Log().Debugf("Push name of %s changed from %s to %s, dispatching event", user, change->previous, name);
  (void)services_.DispatchEvent(
      events::MakeEvent(events::PushName{user, alt, std::move(message_info), change->previous, name}));
}

// Follows the same steps as updatePushName, with two differences: the name is stored under `user`
// as given, with the device part removed just for the identity lookup, and the event does not
// carry the other identity. `message_info` may be null, as it is when GetUserInfo calls.
void queries::Users::updateBusinessName(const kit::Context& ctx, const JID& user, const JID& user_alt,
                                        std::shared_ptr<const types::MessageInfo> message_info,
                                        const std::string& name) {
  const auto& device = services_.Store();
  auto contacts = device ? device->Contacts() : nullptr;
  if (!contacts) return;
  auto change = contacts->PutBusinessName(ctx, user, name);
  if (!change.ok()) {
    services_.Log().Errorf("Failed to save business name of %s in device store: %v", user, change.error());
    return;
  }
  if (!change->changed) return;
  JID alt = AltIdentity(*device, ctx, user_alt, user.ToNonAD());
  if (!alt.IsEmpty()) {
    auto alt_change = contacts->PutBusinessName(ctx, alt, name);
    if (!alt_change.ok()) {
      services_.Log().Errorf("Failed to save business name of %s in device store: %v", alt, alt_change.error());
    }
  }
  services_.Log().Debugf("Business name of %s changed from %s to %s, dispatching event", user, change->previous, name);
  (void)services_.DispatchEvent(
      events::MakeEvent(events::BusinessName{user, std::move(message_info), change->previous, name}));
}

// Stores names in bulk with no events and without looking up the other identity, unlike
// updatePushName. A bad entry is skipped and the rest go on.
void queries::Users::handleHistoricalPushNames(
    const kit::Context& ctx, const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names) {
  const auto& device = services_.Store();
  auto contacts = device ? device->Contacts() : nullptr;
  if (!contacts) return;
  services_.Log().Infof("Updating contact store with %d push names from history sync", names.size());
  for (const auto& entry : names) {
    if (!entry) continue;
    // A lone "-" is not taken as a name, so it can't overwrite one already stored.
    if (entry->pushname() == "-") continue;
    auto jid = types::ParseJID(entry->id());
    if (!jid.ok()) {
      services_.Log().Warnf("Failed to parse user ID '%s' in push name history sync: %v", entry->id(), jid.error());
      continue;
    }
    auto change = contacts->PutPushName(ctx, *jid, entry->pushname());
    if (!change.ok()) {
      services_.Log().Warnf("Failed to store push name of %s from history sync: %v", *jid, change.error());
    } else if (change->changed) {
      services_.Log().Debugf("Got push name %s for %s in history sync", entry->pushname(), *jid);
    }
  }
}

}  // namespace chatlane
