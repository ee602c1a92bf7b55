/*
 * Plays the chat service in memory for client tests. It keeps a registry of accounts, devices,
 * groups and newsletters, routes the stanzas a connected client sends, and writes what happens to
 * a journal that tests read or wait on. Accounts are registered before their devices, and Attach
 * ties a connection to a device before Handle will route its stanzas. From Handle a message goes
 * through RouteMessage to one of the Route methods, which hand copies to Deliver, and Deliver
 * posts them or queues them until the next Attach. The registry, queues and journal share the
 * mutex mu_: public methods lock it, and the private ones expect it to be held already.
 */
#include "chatlane/testsupport/fakeservice.h"

#include <openssl/sha.h>

#include <algorithm>

#include "chatlane/store/device.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/fakechat.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::testsupport {

using binary::Node;
using binary::Nodes;
using binary::Value;
using Kind = JournalEntry::Kind;

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kLogin:
      return "login";
    case Kind::kQueued:
      return "queued";
    case Kind::kDelivered:
      return "delivered";
    case Kind::kAck:
      return "ack";
    case Kind::kReceipt:
      return "receipt";
    case Kind::kClientAck:
      return "client_ack";
    case Kind::kHeld:
      return "held";
    case Kind::kAnswered:
      return "answered";
    case Kind::kFailure:
      return "failure";
  }
  // Reached for a value that has no case above, so a journal dump still prints a word instead of
  // running off the end of the function.
  return "unknown";
}

// The texts are sorted first, so two sides that list the same devices in different orders get the
// same hash, while a device listed twice changes it. They are joined without a separator, and the
// first 6 of the 32 digest bytes are kept. Six bytes make 8 characters of unpadded base64, so the
// result has 10 characters; an empty list gives "2:47DEQpj8".
std::string ParticipantListHash(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  return "2:" + kit::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 6), kit::Base64::kRawStd);
}

namespace {

// The "from" of the journal entries for message acks. The ack stanza itself names the chat as its
// sender, not this address.
const types::JID kServerJID{"", 0, 0, 0, std::string(types::DefaultUserServer)};

// A missing attribute and one held as something other than text both give the empty string, so
// callers cannot tell them apart from an empty text. Read address attributes with AttrJID: one
// stored as a JID yields nothing here.
std::string AttrText(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  if (v == nullptr || v->Text() == nullptr) return {};
  return std::string(v->Text()->view());
}

// The attribute must already be held as a JID. Text that merely looks like an address is not
// parsed and counts as missing, which the routing code then reports as malformed.
std::optional<types::JID> AttrJID(const Node& n, std::string_view key) {
  const Value* v = n.Attrs.Find(key);
  if (v == nullptr || v->JID() == nullptr) return std::nullopt;
  return *v->JID();
}

const Node* Child(const Node& n, std::string_view tag) {
  auto [c, ok] = n.GetOptionalChildByTag(tag);
  return ok ? c : nullptr;
}

// Accepts null so that a Child lookup can be passed straight in. A missing child and a child
// without bytes both come back empty, and the callers' length checks then reject them.
std::string ByteContent(const Node* n) {
  if (n == nullptr || n->Content.ByteContent() == nullptr) return {};
  return std::string(n->Content.ByteContent()->data.view());
}

Node BytesNode(std::string_view tag, std::string_view data) {
  return Node{binary::Str(std::string(tag)), {}, binary::Bytes{binary::Str(std::string(data))}};
}

// Fills from the last byte backwards and drops the high bytes that do not fit: BigEndian(0x010203,
// 3) is 01 02 03, and 0x01020304 at width 3 gives 02 03 04.
std::string BigEndian(uint32_t v, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// The bytes are read as unsigned char; as a signed char, 0x80 would be extended to 0xffffff80 and
// overwrite the higher bytes. Input longer than four bytes keeps its last four, and empty input
// gives 0, so callers check the length first.
uint32_t ReadBigEndian(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Whether the key has a signature decides the tag: with one it becomes an `skey` of three
// children, without one a `key` of two. The id is cut to 24 bits to fit its three bytes, the size
// ReadPreKey demands on the way in.
Node PreKeyNode(const keys::PreKey& k) {
  Nodes kids{BytesNode("id", BigEndian(k.KeyID & 0xffffff, 3)), BytesNode("value", KeyBytes(k.KeyPair.Pub))};
  if (k.Signature) {
    kids.push_back(BytesNode(
        "signature", std::string_view(reinterpret_cast<const char*>(k.Signature->data()), k.Signature->size())));
    return Node{"skey", {}, std::move(kids)};
  }
  return Node{"key", {}, std::move(kids)};
}

// A prekey node as the client uploads it; none when it is malformed.
std::optional<keys::PreKey> ReadPreKey(const Node& n, bool with_signature) {
  std::string id = ByteContent(Child(n, "id"));
  std::string value = ByteContent(Child(n, "value"));
  // The lengths must be checked before the copies, because std::copy writes into the fixed-size
  // key without looking at its bounds. The private half stays at its default, as an upload carries
  // public keys.
  if (id.size() != 3 || value.size() != 32) return std::nullopt;
  keys::PreKey k;
  k.KeyID = ReadBigEndian(id);
  std::copy(value.begin(), value.end(), k.KeyPair.Pub.begin());
  if (with_signature) {
    std::string sig = ByteContent(Child(n, "signature"));
    if (sig.size() != 64) return std::nullopt;
    keys::Signature s;
    std::copy(sig.begin(), sig.end(), s.begin());
    k.Signature = s;
  }
  return k;
}

bool IsHosted(const types::JID& j) { return j.Server == types::HostedServer || j.Server == types::HostedLIDServer; }

// The registry's key of a device: its phone-number form with the device.
std::string DeviceKey(const types::JID& pn) {
  // The server is replaced by the phone-number one, but the user is taken as it is. A LID must
  // therefore be turned into its account's phone number first, as FindDevice and AddDevice do, or
  // the key matches no registered device.
  return types::JID{pn.User, 0, pn.Device, 0, std::string(types::DefaultUserServer)}.String();
}

Node ErrorReply(const Node& query, int code, std::string_view text) { return IQErrorNode(query, code, text); }

}  // namespace

FakeService::FakeService(std::shared_ptr<kit::Clock> clock) : clock_(std::move(clock)) {}

// ---- the registry ----

kit::Error FakeService::AddAccount(const types::JID& user, const keys::KeyPair& account_key, const types::JID& lid) {
  if (user.Server != types::DefaultUserServer || user.User.empty()) {
    return kit::Errorf("account %s is not a user on %s", user.String(), types::DefaultUserServer);
  }
  if (!lid.IsEmpty() && lid.Server != types::HiddenUserServer) return kit::Errorf("LID %s is not on lid", lid.String());
  std::lock_guard<std::mutex> lk(mu_);
  // Adding a user again replaces the key and the LID but keeps the devices, the bot flag and the
  // status privacy. Devices registered earlier keep the identity signed with the former account
  // key until AddDevice is called for them again.
  Account& a = accounts_[user.ToNonAD().String()];
  a.user = user.ToNonAD();
  a.key = account_key;
  a.lid = lid.IsEmpty() ? types::JID{} : lid.ToNonAD();
  return {};
}

// A bot is stored as an ordinary account on the phone-number server, so its devices use the same
// registry keys as everyone's, and the flag makes DevicesOf show them under the bot server.
// AddAccount takes mu_ itself and the mutex is not recursive, hence the lock is taken after it
// returns.
kit::Error FakeService::AddBot(const types::JID& bot, const keys::KeyPair& account_key) {
  if (bot.Server != types::BotServer || bot.User.empty()) return kit::Errorf("%s is not a bot", bot.String());
  const types::JID user{bot.User, 0, 0, 0, std::string(types::DefaultUserServer)};
  if (kit::Error err = AddAccount(user, account_key)) return err;
  std::lock_guard<std::mutex> lk(mu_);
  FindAccount(user)->bot = true;
  return {};
}

kit::Error FakeService::AddDevice(const types::JID& device, DeviceKeys keys) {
  if (keys.identity_pub.size() != 32) return kit::Errorf("identity key of %s is not 32 bytes", device.String());
  std::lock_guard<std::mutex> lk(mu_);
  Account* a = FindAccount(device);
  if (a == nullptr) return kit::Errorf("no account for device %s", device.String());
  // The address is rebuilt from the account, so registering a device by its LID or by its phone
  // number reaches the same entry. An entry that exists gets new keys and a new one-time stock but
  // keeps its connection and its offline queue.
  const std::string key = DeviceKey(types::JID{a->user.User, 0, device.Device, 0, a->user.Server});
  Device& d = devices_[key];
  d.jid = types::JID{a->user.User, 0, device.Device, 0, a->user.Server};
  // The identity and the one-time stock must be taken from `keys` before it is moved into the
  // device two lines down.
  d.identity = SignDeviceIdentity(a->key, keys.identity_pub, keys.identity ? &*keys.identity : nullptr);
  d.one_time.assign(keys.one_time_pre_keys.begin(), keys.one_time_pre_keys.end());
  d.keys = std::move(keys);
  // The device joins the list before the notification is built, because the announced hashes must
  // include it. An account's first device is not announced, and registering a known device again
  // announces nothing.
  if (std::find(a->devices.begin(), a->devices.end(), key) == a->devices.end()) {
    a->devices.push_back(key);
    if (a->devices.size() > 1) NotifyDeviceAdded(*a, d.jid);
  }
  return {};
}

// The peers are collected in a set, so an account that shares two groups with this one is told
// once. The account's own devices are not told. Caller holds mu_.
void FakeService::NotifyDeviceAdded(const Account& a, const types::JID& device) {
  // Whoever shares a group with the account and is connected now hears of
  // the new device, with the hashes of the account's lists after it.
  std::set<const Account*> peers;
  for (const auto& [_, g] : groups_) {
    bool in = false;
    for (const auto& m : g.members) in = in || FindAccount(m) == &a;
    if (!in) continue;
    for (const auto& m : g.members) {
      const Account* other = FindAccount(m);
      if (other != nullptr && other != &a) peers.insert(other);
    }
  }
  if (peers.empty()) return;
  Node dev{"device", {{"jid", device}}, {}};
  binary::AttrMap change{{"device_hash", ParticipantListHash(DevicesOf(a, types::DefaultUserServer))}};
  binary::AttrMap attrs{{"from", a.user}, {"type", "devices"}, {"t", clock_->Now().Unix()}};
  if (!a.lid.IsEmpty()) {
    dev.Attrs.Set("lid", types::JID{a.lid.User, 0, device.Device, 0, a.lid.Server});
    change.Set("device_lid_hash", ParticipantListHash(DevicesOf(a, types::HiddenUserServer)));
    attrs.Set("lid", a.lid);
  }
  const std::string id = kit::Sprintf("devices-%s", device.String());
  attrs.Set("id", id);
  const Node notification{"notification", attrs, Nodes{Node{"add", change, Nodes{dev}}}};
  for (const Account* other : peers) {
    for (const auto& key : other->devices) {
      // Each key in an account's device list was put into devices_ by AddDevice just before, and
      // entries are not erased, so at() finds it. This also holds for the other loops that go from
      // account keys to devices.
      Device& to = devices_.at(key);
      auto conn = to.conn.lock();
      // Notifications bypass Deliver on purpose of its queue: a device that is offline now gets
      // nothing later and has to ask for the device list.
      if (!conn || conn->Ended()) continue;
      Send(*conn, notification);
      Append(JournalEntry{0, Kind::kDelivered, a.user, to.jid, id, "devices", notification});
    }
  }
}

kit::Error FakeService::AddStoreDevice(const store::Device& device) {
  if (!device.ID) return kit::NewError("store device has no JID");
  const types::JID jid = *device.ID;
  // The lookup has its own scope, so mu_ is free again when AddAccount and AddDevice lock it. An
  // account that exists already keeps its key and LID; a new one gets a fresh key pair and the LID
  // of the store device.
  bool known;
  {
    std::lock_guard<std::mutex> lk(mu_);
    known = FindAccount(jid) != nullptr;
  }
  if (!known) {
    if (kit::Error err = AddAccount(jid.ToNonAD(), keys::NewKeyPair(), device.LID)) return err;
  }
  return AddDevice(jid, DeviceKeysOf(device, true));
}

DeviceKeys DeviceKeysOf(const store::Device& device, bool noise) {
  DeviceKeys k;
  k.identity_pub = KeyBytes(device.IdentityKey.Pub);
  k.identity = device.IdentityKey;
  k.registrationID = device.RegistrationID;
  k.signed_pre_key = device.SignedPreKey;
  // Drops the private half of the signed prekey, so the registry holds what an upload would have
  // given it. The identity pair is kept whole, since AddDevice passes it on for signing. No
  // one-time prekeys are set, so the stock is empty until the client uploads some.
  if (k.signed_pre_key) k.signed_pre_key->KeyPair.Priv = {};
  // Without this key the field stays empty, and CheckLogin then accepts any noise key for the
  // device.
  if (noise) k.noise_pub = KeyBytes(device.NoiseKey.Pub);
  return k;
}

kit::Result<WAAdv::ADVSignedDeviceIdentity> FakeService::DeviceIdentity(const types::JID& device) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Device* d = FindDevice(device);
  if (d == nullptr) return kit::Errorf("unknown device %s", device.String());
  return d->identity;
}

std::vector<types::JID> FakeService::Devices(const types::JID& user) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Account* a = FindAccount(user);
  if (a == nullptr) return {};
  // The answer uses the form of the question: asked by LID it lists LID devices, otherwise
  // phone-number ones. Accounts without a LID and bots follow the rules of DevicesOf.
  return DevicesOf(*a, user.Server == types::HiddenUserServer ? types::HiddenUserServer : types::DefaultUserServer);
}

int FakeService::PreKeyCount(const types::JID& device) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Device* d = FindDevice(device);
  // An unknown device gives -1, which tells it apart from a known one whose stock has run out.
  // OfflineCount makes no such difference and gives 0 for both.
  return d == nullptr ? -1 : static_cast<int>(d->one_time.size());
}

size_t FakeService::OfflineCount(const types::JID& device) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Device* d = FindDevice(device);
  return d == nullptr ? 0 : d->offline.size();
}

FakeService::Account* FakeService::FindAccount(const types::JID& user) {
  // Shares one lookup with the const overload. Casting the const away is allowed because `this` is
  // not const here.
  return const_cast<Account*>(static_cast<const FakeService*>(this)->FindAccount(user));
}

// Resolves any address of an account, ignoring the device number. A LID is searched through all
// accounts, a phone number is looked up directly, and a bot address matches only an account
// flagged as a bot. Other servers, such as groups, give null. Caller holds mu_.
const FakeService::Account* FakeService::FindAccount(const types::JID& user) const {
  if (user.Server == types::HiddenUserServer) {
    for (const auto& [_, a] : accounts_) {
      if (!a.lid.IsEmpty() && a.lid.User == user.User) return &a;
    }
    return nullptr;
  }
  const bool bot = user.Server == types::BotServer;
  if (user.Server != types::DefaultUserServer && !bot) return nullptr;
  auto it = accounts_.find(types::JID{user.User, 0, 0, 0, std::string(types::DefaultUserServer)}.String());
  if (it == accounts_.end() || (bot && !it->second.bot)) return nullptr;
  return &it->second;
}

FakeService::Device* FakeService::FindDevice(const types::JID& jid) {
  return const_cast<Device*>(static_cast<const FakeService*>(this)->FindDevice(jid));
}

// The account is resolved first, so each form of an address leads to one entry. If 5511999990000
// has the LID 98765432101234, then device 12 of that LID is looked up as device 12 of
// 5511999990000. Null means that the account or the device number is unknown.
const FakeService::Device* FakeService::FindDevice(const types::JID& jid) const {
  const Account* a = FindAccount(jid);
  if (a == nullptr) return nullptr;
  auto it = devices_.find(DeviceKey(types::JID{a->user.User, 0, jid.Device, 0, a->user.Server}));
  return it == devices_.end() ? nullptr : &it->second;
}

// Lists the devices in the order they were registered. A bot's come out under the bot server
// whatever was asked for, and a LID request falls back to phone numbers when the account has no
// LID.
std::vector<types::JID> FakeService::DevicesOf(const Account& a, std::string_view server) const {
  std::vector<types::JID> out;
  const bool lid = server == types::HiddenUserServer && !a.lid.IsEmpty();
  for (const auto& key : a.devices) {
    const Device& d = devices_.at(key);
    if (a.bot) {
      out.push_back(types::JID{a.user.User, 0, d.jid.Device, 0, std::string(types::BotServer)});
    } else {
      out.push_back(lid ? types::JID{a.lid.User, 0, d.jid.Device, 0, a.lid.Server} : d.jid);
    }
  }
  return out;
}

// ---- groups ----

kit::Error FakeService::CreateGroup(const types::JID& group, std::string subject, std::vector<types::JID> members,
                                    std::vector<types::JID> admins, std::string addressingMode) {
  if (group.Server != types::GroupServer || group.User.empty()) {
    return kit::Errorf("%s is not a group JID", group.String());
  }
  // An empty list must be refused here, because the creator falls back to the first member when no
  // admins are given.
  if (members.empty()) return kit::NewError("a group needs members");
  if (!addressingMode.empty() && addressingMode != "lid") {
    return kit::Errorf("unknown addressing mode %q", addressingMode);
  }
  FakeGroup g;
  g.addressingMode = std::move(addressingMode);
  g.jid = group.ToNonAD();
  g.subject = std::move(subject);
  // Members and admins are stored without a device number, so they compare as users. A member
  // needs no account: GroupDevices passes over it, though GroupNode still lists it. Creating a
  // group under an existing JID replaces the old one.
  for (auto& m : members) g.members.push_back(m.ToNonAD());
  for (auto& m : admins) g.admins.insert(m.ToNonAD().String());
  g.creator = admins.empty() ? g.members.front() : admins.front().ToNonAD();
  std::lock_guard<std::mutex> lk(mu_);
  groups_[g.jid.String()] = std::move(g);
  return {};
}

// Both the group hash and the delivery of group messages use this list, so the hash describes
// exactly the devices considered for a copy, the sending one included. In a "lid" group the
// devices are named by LID where the account has one.
std::vector<types::JID> FakeService::GroupDevices(const FakeGroup& g) const {
  std::vector<types::JID> out;
  for (const auto& m : g.members) {
    const Account* a = FindAccount(m);
    if (a == nullptr) continue;
    for (auto& d : DevicesOf(*a, g.addressingMode == "lid" ? types::HiddenUserServer : m.Server)) {
      if (!IsHosted(d)) out.push_back(d);
    }
  }
  return out;
}

kit::Result<std::string> FakeService::GroupHash(const types::JID& group) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = groups_.find(group.ToNonAD().String());
  if (it == groups_.end()) return kit::Errorf("no group %s", group.String());
  return ParticipantListHash(GroupDevices(it->second));
}

// Names the sender in the chat's addressing form and puts the other form beside it: with `lid`
// set, "participant" is the LID device and "participant_pn" the phone-number one, and the other
// way round without it. An account without a LID gets the phone number alone, whatever `lid` says.
// The sender must be in phone-number form, as Attach stores it on the connection.
binary::AttrMap FakeService::SenderAttrs(const types::JID& sender, bool lid) const {
  binary::AttrMap attrs;
  const Account* a = FindAccount(sender);
  if (a == nullptr || a->lid.IsEmpty()) {
    attrs.Set("participant", sender);
    return attrs;
  }
  const types::JID lid_device{a->lid.User, 0, sender.Device, 0, a->lid.Server};
  attrs.Set("participant", lid ? lid_device : sender);
  attrs.Set(lid ? "participant_pn" : "participant_lid", lid ? sender : lid_device);
  return attrs;
}

// ---- status updates and newsletters ----

kit::Error FakeService::SetStatusPrivacy(const types::JID& user, std::string type, std::vector<types::JID> list) {
  if (type != "contacts" && type != "whitelist" && type != "blacklist") {
    return kit::Errorf("unknown status privacy type %q", type);
  }
  std::lock_guard<std::mutex> lk(mu_);
  Account* a = FindAccount(user);
  if (a == nullptr) return kit::Errorf("no account %s", user.String());
  // Until this is set the type is empty: StatusAllowed then lets everyone through, and
  // AnswerStatus leaves the client's privacy query unanswered.
  a->status_type = std::move(type);
  a->status_list.clear();
  for (const auto& u : list) a->status_list.push_back(u.ToNonAD());
  return {};
}

// Compares accounts, not addresses, so a list entry may name a user by LID or by phone number.
// With B on the list, "whitelist" allows B and refuses C, and "blacklist" does the reverse. The
// owner's own devices pass whatever the list says. Null is refused first, since a list entry
// without an account also resolves to null and would match it.
bool FakeService::StatusAllowed(const Account& owner, const Account* to) const {
  if (to == nullptr) return false;
  if (to == &owner || owner.status_type.empty() || owner.status_type == "contacts") return true;
  bool listed = false;
  for (const auto& u : owner.status_list) listed = listed || FindAccount(u) == to;
  return owner.status_type == "whitelist" ? listed : !listed;
}

kit::Error FakeService::CreateNewsletter(const types::JID& newsletter, std::vector<types::JID> followers) {
  if (newsletter.Server != types::NewsletterServer || newsletter.User.empty()) {
    return kit::Errorf("%s is not a newsletter JID", newsletter.String());
  }
  Newsletter n;
  n.jid = newsletter.ToNonAD();
  for (const auto& f : followers) n.followers.push_back(f.ToNonAD());
  std::lock_guard<std::mutex> lk(mu_);
  // Creating a newsletter under an existing JID replaces it, and its post counter starts afresh.
  newsletters_[n.jid.String()] = std::move(n);
  return {};
}

// ---- receipts ----

void FakeService::GroupReceipts(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  group_receipts_ = on;
}

void FakeService::FlushGroupedReceipts() {
  std::lock_guard<std::mutex> lk(mu_);
  // The held receipts are taken out of the member before any are sent; the clear() is needed
  // because a moved-from vector has no guaranteed content.
  std::vector<HeldReceipt> held = std::move(held_receipts_);
  held_receipts_.clear();
  // Marks receipts that already went out with an earlier group. If A and B read message M1 and A
  // also read M2, with the same type and group, the first pass sends one receipt with M1 listing A
  // and B and M2 listing A, and the later positions are skipped.
  std::vector<bool> sent(held.size());
  for (size_t i = 0; i < held.size(); i++) {
    if (sent[i]) continue;
    const HeldReceipt& first = held[i];
    // Every held receipt of the same sender account, group and type joins
    // this one: a `participants` per message, in the order they came.
    std::vector<std::string> ids;
    std::map<std::string, Nodes> users;
    std::set<std::string> readers;
    for (size_t j = i; j < held.size(); j++) {
      const HeldReceipt& r = held[j];
      if (sent[j] || FindAccount(r.origin) != FindAccount(first.origin) || r.group != first.group ||
          r.type != first.type) {
        continue;
      }
      sent[j] = true;
      // `users` is a map and sorts by message id, so the order of arrival is kept apart in `ids`.
      // An id enters that list once, which also makes it fine to move its user nodes out below.
      if (users.find(r.id) == users.end()) ids.push_back(r.id);
      users[r.id].push_back(Node{"user", {{"jid", r.reader}, {"t", r.t}}, {}});
      readers.insert(DeviceKey(r.reader));
    }
    Nodes kids;
    for (const auto& id : ids) kids.push_back(Node{"participants", {{"key", id}}, std::move(users[id])});
    binary::AttrMap attrs{{"from", first.group}, {"id", first.id}, {"t", clock_->Now().Unix()}};
    if (!first.type.empty()) attrs.Set("type", first.type);
    const Account* a = FindAccount(first.origin);
    if (a == nullptr) continue;
    for (const auto& key : std::vector<std::string>(a->devices)) {
      Device& d = devices_.at(key);
      // A device whose own receipt is part of this batch does not get the batch back. The others
      // do, through the offline queue if they are not connected.
      if (readers.count(key) != 0) continue;
      Deliver(d, first.reader, first.id, first.type, Node{"receipt", attrs, kids});
    }
  }
}

// ---- faults of one message ----

void FakeService::FaultMessage(const std::string& id, MessageFault fault, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  // One fault is held per message id, and a later call replaces it. Set it before the client
  // sends: TakeFault removes it at the first message with that id, so a second attempt goes
  // through normally. The code matters to kRefuse alone.
  faults_[id] = {fault, code};
}

// ---- the journal ----

void FakeService::Append(JournalEntry e) {
  // Sequence numbers start at 1 and follow the journal position, replacing the 0 that callers pass
  // in. Every new entry wakes the threads in WaitFor, which look for their match again.
  e.seq = journal_.size() + 1;
  journal_.push_back(std::move(e));
  cv_.notify_all();
  NoteChange();
}

std::vector<JournalEntry> FakeService::Journal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return journal_;
}

std::vector<JournalEntry> FakeService::Failures() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<JournalEntry> out;
  for (const auto& e : journal_) {
    if (e.kind == Kind::kFailure) out.push_back(e);
  }
  return out;
}

kit::Result<JournalEntry> FakeService::WaitFor(const kit::Context& ctx,
                                               const std::function<bool(const JournalEntry&)>& match) {
  // The callback locks mu_ before it notifies. Otherwise a context ending between the Err() check
  // and the wait would signal too early and the waiter could sleep on. `lk` is declared after
  // `sub`, so it is released first on return and a callback still waiting for mu_ can finish.
  kit::Subscription sub = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  // The search begins at the start of the journal, so an event from before the call is found too,
  // and the position survives each wait so that an entry is tested once. Entries are tested before
  // the context, so a match that is already there wins over a cancelled context. `match` runs with
  // mu_ held and must not call a method that locks it, such as Journal.
  size_t from = 0;
  for (;;) {
    for (; from < journal_.size(); from++) {
      if (match(journal_[from])) return journal_[from];
    }
    if (kit::Error e = ctx.Err()) return e;
    cv_.wait(lk);
  }
}

kit::Result<JournalEntry> FakeService::WaitDelivered(const kit::Context& ctx, const types::JID& to,
                                                     std::string_view id) {
  // The address is compared whole, device number included, and the journal holds the device's
  // phone-number form, so a LID does not match here. A message still in the offline queue is
  // logged as kQueued and matches once Attach has sent it.
  return WaitFor(ctx, [&](const JournalEntry& e) { return e.kind == Kind::kDelivered && e.to == to && e.id == id; });
}

kit::Result<JournalEntry> FakeService::WaitAck(const kit::Context& ctx, const types::JID& to, std::string_view id) {
  // A refusal matches as well: the error code is then in the entry's detail, which is empty for an
  // accepted message.
  return WaitFor(ctx, [&](const JournalEntry& e) { return e.kind == Kind::kAck && e.to == to && e.id == id; });
}

kit::Result<JournalEntry> FakeService::WaitReceipt(const kit::Context& ctx, const types::JID& to, std::string_view id,
                                                   std::string_view type) {
  return WaitFor(ctx, [&](const JournalEntry& e) {
    return e.kind == Kind::kReceipt && e.to == to && e.id == id && (type.empty() || e.detail == type);
  });
}

// ---- connections ----

kit::Error FakeService::CheckLogin(const types::JID& device, std::string_view noise_pub) {
  std::lock_guard<std::mutex> lk(mu_);
  const Device* d = FindDevice(device);
  // A device that is not registered, or one registered without a noise key, passes this check;
  // Attach is what turns the unknown device away. A mismatch is also journaled, so the test sees
  // it in Failures even if the client just reports a lost connection.
  if (d == nullptr || d->keys.noise_pub.empty() || d->keys.noise_pub == noise_pub) return {};
  kit::Error err = kit::Errorf("login of %s with a noise key the registry does not hold", device.String());
  Append(JournalEntry{0, Kind::kFailure, device, {}, {}, err.text(), {}});
  return err;
}

bool FakeService::Attach(const std::shared_ptr<FakeChatConn>& conn, const types::JID& device) {
  std::lock_guard<std::mutex> lk(mu_);
  Device* d = FindDevice(device);
  if (d == nullptr) return false;
  d->conn = conn;
  // The connection gets the registry's phone-number form, whichever form the login used. Handle
  // takes the sender from there, so routing can rely on it.
  conn->SetDevice(d->jid);
  Append(JournalEntry{0, Kind::kLogin, d->jid, {}, {}, kit::Sprintf("connection %d", conn->index()), {}});
  // Messages an earlier connection got and never answered come first.
  while (!d->unanswered.empty()) {
    d->offline.push_front(std::move(d->unanswered.back()));
    d->unanswered.pop_back();
  }
  while (!d->offline.empty()) {
    Node n = std::move(d->offline.front());
    d->offline.pop_front();
    Send(*conn, n);
    // While redelivery is on, the message goes onto the unanswered list again, so it comes back at
    // each login until the client answers it.
    Sent(*d, n);
    JournalEntry e{0,
                   n.Tag.view() == "receipt" ? Kind::kReceipt : Kind::kDelivered,
                   {},
                   d->jid,
                   AttrText(n, "id"),
                   AttrText(n, "type"),
                   n};
    // The journal's sender is read back from the stanza, so for a queued copy in a LID chat it is
    // the LID, where a direct delivery records the phone-number device. Tests that match on "from"
    // must allow for that.
    const Value* from = n.Attrs.Find(n.Attrs.Find("participant") != nullptr ? "participant" : "from");
    if (from != nullptr && from->JID() != nullptr) e.from = *from->JID();
    Append(std::move(e));
  }
  return true;
}

void FakeService::Detach(const FakeChatConn& conn) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [_, d] : devices_) {
    // Compares the connection itself, so the late end of an old connection does not cut off a
    // device that has logged in again on a new one.
    if (auto c = d.conn.lock(); c && c.get() == &conn) d.conn.reset();
  }
}

// A failed post becomes a kFailure entry and is not reported to the caller, so one broken
// connection does not stop the copies meant for other devices.
void FakeService::Send(FakeChatConn& conn, const Node& node) {
  if (kit::Error err = conn.Post(node)) {
    Append(JournalEntry{0,
                        Kind::kFailure,
                        {},
                        conn.Device().value_or(types::JID{}),
                        AttrText(node, "id"),
                        kit::Sprintf("could not queue %s: %v", node.Tag.view(), err),
                        node});
  }
}

// A connection that is gone or has ended counts as offline: the stanza is queued in order and
// journaled as kQueued, and Attach logs the real delivery later. Caller holds mu_.
void FakeService::Deliver(Device& to, const types::JID& from, std::string_view id, std::string_view type, Node node) {
  auto conn = to.conn.lock();
  if (conn && !conn->Ended()) {
    Send(*conn, node);
    Sent(to, node);
    Append(JournalEntry{0, node.Tag.view() == "receipt" ? Kind::kReceipt : Kind::kDelivered, from, to.jid,
                        std::string(id), std::string(type), std::move(node)});
    return;
  }
  Append(JournalEntry{0, Kind::kQueued, from, to.jid, std::string(id), std::string(type), node});
  to.offline.push_back(std::move(node));
}

void FakeService::RedeliverUnanswered(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  // Affects messages sent from now on. Switching it off does not forget those already noted as
  // unanswered; the next Attach still sends them again.
  redeliver_ = on;
}

kit::Error FakeService::DeliverAgain(const types::JID& device, std::string_view id) {
  std::lock_guard<std::mutex> lk(mu_);
  Device* d = FindDevice(device);
  if (d == nullptr) return kit::Errorf("unknown device %s", device.String());
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if ((it->kind != Kind::kDelivered && it->kind != Kind::kQueued) || it->to != d->jid || it->id != id ||
        it->node.Tag.view() != "message") {
      continue;
    }
    // The values are copied out before Deliver, because Deliver appends to the journal, which may
    // move its storage and leave `it` dangling. The search runs from the newest entry, so the
    // latest copy is the one repeated.
    const types::JID from = it->from;
    const std::string type = it->detail;
    Node node = it->node;
    Deliver(*d, from, id, type, std::move(node));
    return {};
  }
  return kit::Errorf("no message %s was delivered to %s", std::string(id), device.String());
}

void FakeService::Sent(Device& to, const Node& node) {
  if (redeliver_ && node.Tag.view() == "message") to.unanswered.push_back(node);
}

void FakeService::Answered(const types::JID& device, const Node& answer) {
  Device* d = FindDevice(device);
  if (d == nullptr || d->unanswered.empty()) return;
  // One receipt can answer several messages: its own id counts, and so do the ids in its `list`. A
  // receipt with id A that lists B and C clears all three, whatever its type.
  std::set<std::string> ids{AttrText(answer, "id")};
  if (answer.Tag.view() == "receipt") {
    if (const Node* list = Child(answer, "list")) {
      for (const Node& item : list->GetChildren()) ids.insert(AttrText(item, "id"));
    }
  }
  std::erase_if(d->unanswered, [&](const Node& n) { return ids.count(AttrText(n, "id")) != 0; });
}

void FakeService::RecordUndecodable(const FakeChatConn& conn, std::string_view why) {
  std::lock_guard<std::mutex> lk(mu_);
  Append(JournalEntry{0,
                      Kind::kFailure,
                      conn.Device().value_or(types::JID{}),
                      {},
                      {},
                      kit::Sprintf("undecodable frame on connection %d: %s", conn.index(), why),
                      {}});
}

// False means that the stanza was not taken: the connection has no device yet, the tag is unknown,
// or AnswerIQ has no answer for the query. The lock is held for the whole routing, so the stanzas
// of all connections are handled one after another.
bool FakeService::Handle(FakeChatConn& conn, const Node& node) {
  const std::optional<types::JID> sender = conn.Device();
  if (!sender) return false;
  std::lock_guard<std::mutex> lk(mu_);
  const std::string_view tag = node.Tag.view();
  if (tag == "message") {
    RouteMessage(conn, *sender, node);
    return true;
  }
  if (tag == "receipt") {
    Answered(*sender, node);
    RouteReceipt(conn, *sender, node);
    return true;
  }
  if (tag == "ack") {
    // Acks of another class, such as those for notifications, are journaled but clear no message.
    if (AttrText(node, "class") == "message") Answered(*sender, node);
    Append(JournalEntry{0, Kind::kClientAck, *sender, {}, AttrText(node, "id"), AttrText(node, "class"), node});
    return true;
  }
  if (tag == "iq") return AnswerIQ(conn, *sender, node);
  if (tag == "chatstate") {
    RouteChatState(*sender, node);
    return true;
  }
  return false;
}

// ---- messages ----

namespace {

// The service's copy of a message for one recipient: the sender's
// attributes that travel, a fresh "t", and `children`.
Node Outgoing(const Node& msg, binary::AttrMap attrs, Nodes children) {
  // Attributes outside this list stay behind, among them "to", "phash" and "device_fanout"; the
  // caller supplies "from" and whatever else the recipient needs.
  for (const char* k : {"id", "type", "edit", "category", "addressing_mode", "push_priority"}) {
    if (const Value* v = msg.Attrs.Find(k)) attrs.Set(k, *v);
  }
  return Node{"message", std::move(attrs), std::move(children)};
}

// The children that go to every recipient: all but `participants`,
// `device-identity` (which goes only with a prekey message) and an inline
// bot's copy (`bot`, which goes to the bot alone).
Nodes SharedChildren(const Node& msg) {
  Nodes out;
  for (const Node& c : msg.GetChildren()) {
    const std::string_view t = c.Tag.view();
    // An `enc` of type "skmsg" is one ciphertext for the whole group and is shared. Any other
    // `enc` is meant for a single device, and WithEnc adds it to that device's copy.
    if (t == "participants" || t == "device-identity" || t == "bot" || (t == "enc" && AttrText(c, "type") != "skmsg")) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// One message on its way through the service: what the steps of its
// routing read.
struct FakeService::Outbound {
  // The connection, sender and message are references and `identity` points into the message, so
  // an Outbound must not outlive the RouteMessage call that made it.
  FakeChatConn& conn;
  const types::JID& sender;
  const Node& msg;
  std::string id;
  std::optional<types::JID> to;
  int64_t now = 0;
  bool corrupt = false;            // every copy with the last byte of its `enc` flipped
  const Node* identity = nullptr;  // the sender's `device-identity`
  Nodes shared{};                  // the children every recipient gets
  // The `enc` each device gets, from the `to` children of `participants`.
  std::vector<std::pair<types::JID, Node>> per_device{};
};

void FakeService::RouteMessage(FakeChatConn& conn, const types::JID& sender, const Node& msg) {
  Outbound out{conn, sender, msg, AttrText(msg, "id"), AttrJID(msg, "to"), clock_->Now().Unix()};
  // Must come before TakeFault and the Route methods, which read `to` without checking it.
  // AckMessage copes with a missing one.
  if (out.id.empty() || !out.to) return AckMessage(out, {400, "no id or no to"});
  if (TakeFault(out)) return;
  const Node* participants = Child(msg, "participants");
  if (participants != nullptr) {
    for (const Node& t : participants->GetChildren()) {
      std::optional<types::JID> dev = AttrJID(t, "jid");
      const Node* enc = Child(t, "enc");
      // One bad entry refuses the whole message, and this happens before any device has been given
      // a copy.
      if (t.Tag.view() != "to" || !dev || enc == nullptr) return AckMessage(out, {400, "malformed participants"});
      out.per_device.emplace_back(*dev, *enc);
    }
  }
  out.identity = Child(msg, "device-identity");
  out.shared = SharedChildren(msg);
  // The inline bot's copy goes out in addition to the normal routing and does not depend on how
  // that ends.
  if (const Node* bot = Child(msg, "bot")) RouteBotCopy(sender, msg, *bot);

  const types::JID& to = *out.to;
  // Has to be tested before the group branch: a resend to one group member is also addressed to
  // the group and would otherwise be treated as a message to all of it.
  if (const Node* enc = ResendEnc(out, participants)) return AckMessage(out, RouteResend(out, *enc));
  if (to.Server == types::BroadcastServer) return AckMessage(out, RouteStatus(sender, msg));
  if (to.Server == types::NewsletterServer) return AckMessage(out, RouteNewsletter(sender, msg));
  if (to.Server == types::GroupServer) return AckMessage(out, RouteGroup(out));
  if (to.Server != types::DefaultUserServer && to.Server != types::HiddenUserServer && to.Server != types::BotServer) {
    return AckMessage(out, {400, kit::Sprintf("cannot route to server %s", to.Server)});
  }
  if (participants == nullptr) return AckMessage(out, RoutePeer(out));
  // A direct message is acked without an error even if some listed devices do not exist; those
  // show up in the journal as failures.
  RouteDirect(out);
  AckMessage(out, {});
}

void FakeService::AckMessage(const Outbound& out, const Routed& r) {
  binary::AttrMap attrs{{"class", "message"}, {"id", out.id}, {"t", out.now}};
  if (out.to) attrs.Set("from", *out.to);
  // These are the values a route computed itself: the "phash" of a group or status message, or the
  // "server_id" of a newsletter post.
  for (const auto& [k, v] : r.ack_attrs) attrs.Set(k, v);
  if (r.code != 0) {
    attrs.Set("error", int64_t{r.code});
    Append(JournalEntry{0, Kind::kFailure, out.sender, out.to.value_or(types::JID{}), out.id,
                        kit::Sprintf("message refused (%d): %s", r.code, r.why), out.msg});
  }
  Node a{"ack", attrs, {}};
  // The ack goes straight to the sending connection and not through Deliver, so it is not kept for
  // a later login if that connection has ended.
  Send(out.conn, a);
  Append(
      JournalEntry{0, Kind::kAck, kServerJID, out.sender, out.id, r.code ? std::to_string(r.code) : std::string(), a});
}

// True means that the message is finished and must not be routed. kCorrupt returns false, since
// its copies still go out, only altered by DeliverCopy. For kNoAck and kDropConnection the sender
// gets no ack and no device gets a copy.
bool FakeService::TakeFault(Outbound& out) {
  auto f = faults_.find(out.id);
  if (f == faults_.end()) return false;
  const auto [fault, code] = f->second;
  faults_.erase(f);
  switch (fault) {
    case MessageFault::kCorrupt:
      out.corrupt = true;
      return false;
    case MessageFault::kRefuse:
      AckMessage(out, {code, "refused on request"});
      return true;
    case MessageFault::kNoAck:
      Append(JournalEntry{0, Kind::kFailure, out.sender, *out.to, out.id, "message swallowed on request", out.msg});
      return true;
    case MessageFault::kDropConnection:
      Append(JournalEntry{0, Kind::kFailure, out.sender, *out.to, out.id, "connection dropped on request", out.msg});
      (void)out.conn.Drop();
      return true;
  }
  return false;
}

void FakeService::DeliverCopy(const Outbound& out, Device& d, Node node) {
  if (out.corrupt) {
    for (Node& c : *node.Content.MutableChildren()) {
      const binary::Bytes* b = c.Tag.view() == "enc" ? c.Content.ByteContent() : nullptr;
      if (b == nullptr || b->data.view().empty()) continue;
      std::string data(b->data.view());
      // Flips the lowest bit, for example 0x41 to 0x40. The length stays the same, so the stanza
      // still decodes and the damage shows when the client decrypts. Copies sent through Deliver
      // directly (status, newsletter, inline bot) are not altered.
      data.back() ^= 1;
      c.Content = binary::Bytes{std::move(data)};
    }
  }
  Deliver(d, out.sender, out.id, AttrText(out.msg, "type"), std::move(node));
}

// Puts the device's own ciphertext first, and the sender's identity right after it if it is a
// prekey message. With a shared "skmsg", a "pkmsg" gives pkmsg, device-identity, skmsg.
Nodes FakeService::WithEnc(const Outbound& out, Nodes kids, const Node& enc) {
  kids.insert(kids.begin(), enc);
  if (out.identity != nullptr && AttrText(enc, "type") == "pkmsg") kids.insert(kids.begin() + 1, *out.identity);
  return kids;
}

// Returns the `enc` of a message sent again to a single device, or null for a normal one. A group
// resend names the device in "participant"; a direct one has "device_fanout" set to "false" and
// goes to another account. Within one account the same shape is a peer message, left to RoutePeer.
// An "skmsg" is an ordinary group message.
const Node* FakeService::ResendEnc(const Outbound& out, const Node* participants) const {
  const Node* bare_enc = participants == nullptr ? Child(out.msg, "enc") : nullptr;
  if (bare_enc == nullptr || AttrText(*bare_enc, "type") == "skmsg") return nullptr;
  const types::JID& to = *out.to;
  const bool resend = to.Server == types::GroupServer
                          ? AttrJID(out.msg, "participant").has_value()
                          : AttrText(out.msg, "device_fanout") == "false" && FindAccount(to) != FindAccount(out.sender);
  return resend ? bare_enc : nullptr;
}

FakeService::Routed FakeService::RouteResend(const Outbound& out, const Node& enc) {
  const types::JID& to = *out.to;
  const types::JID& sender = out.sender;
  types::JID target = to;
  binary::AttrMap attrs{{"from", sender}, {"t", out.now}};
  if (to.Server == types::GroupServer) {
    auto git = groups_.find(to.ToNonAD().String());
    if (git == groups_.end()) return {404, "no such group"};
    bool member = false;
    for (const auto& m : git->second.members) member = member || FindAccount(m) == FindAccount(sender);
    if (!member) return {403, "sender is not a member of the group"};
    // ResendEnc has already made sure that this attribute is present for a group.
    target = *AttrJID(out.msg, "participant");
    attrs = binary::AttrMap{{"from", git->second.jid}, {"participant", sender}, {"t", out.now}};
  } else if (const Account* own = FindAccount(sender);
             to.Server == types::HiddenUserServer && own != nullptr && !own->lid.IsEmpty()) {
    // In a LID chat the recipient must see the sender's LID as well, with the phone number beside
    // it, just as in RouteDirect.
    attrs.Set("from", types::JID{own->lid.User, 0, sender.Device, 0, own->lid.Server});
    attrs.Set("sender_pn", sender);
  }
  Device* d = FindDevice(target);
  if (d == nullptr) return {404, "no such device"};
  DeliverCopy(out, *d, Outgoing(out.msg, std::move(attrs), WithEnc(out, out.shared, enc)));
  return {};
}

FakeService::Routed FakeService::RouteGroup(const Outbound& out) {
  const types::JID& to = *out.to;
  auto git = groups_.find(to.ToNonAD().String());
  if (git == groups_.end()) return {404, "no such group"};
  const FakeGroup& g = git->second;
  const Account* own = FindAccount(out.sender);
  bool member = false;
  // The check for a null `own` matters: a member without an account also resolves to null, and the
  // two would count as equal.
  for (const auto& m : g.members) member = member || (own != nullptr && FindAccount(m) == own);
  if (!member) return {403, "sender is not a member of the group"};
  const std::vector<types::JID> devices = GroupDevices(g);
  const std::string phash = ParticipantListHash(devices);
  // A wrong or missing hash is journaled but the message still goes out. The ack returns the
  // service's hash, from which a client can tell that its device list is stale.
  if (AttrText(out.msg, "phash") != phash) {
    Append(JournalEntry{0, Kind::kFailure, out.sender, to, out.id,
                        kit::Sprintf("participant hash %s, the service's is %s", AttrText(out.msg, "phash"), phash),
                        out.msg});
  }
  for (const auto& dev : devices) {
    Device* d = FindDevice(dev);
    if (d == nullptr || d->jid == FindDevice(out.sender)->jid) continue;
    Nodes kids = out.shared;
    for (const auto& [pd, enc] : out.per_device) {
      // Addresses are compared exactly, so in a "lid" group the client must name its devices by
      // LID for their `enc` to be attached.
      if (pd == dev) kids = WithEnc(out, std::move(kids), enc);
    }
    // Without a shared child or an `enc` of its own there is nothing for this device to read, so
    // it gets no copy.
    if (kids.empty()) continue;
    binary::AttrMap attrs = SenderAttrs(out.sender, g.addressingMode == "lid");
    attrs.Set("from", g.jid);
    attrs.Set("t", out.now);
    Node copy = Outgoing(out.msg, std::move(attrs), std::move(kids));
    // Set after Outgoing, so the group's own mode wins over the one the sender wrote.
    if (!g.addressingMode.empty()) copy.Attrs.Set("addressing_mode", g.addressingMode);
    DeliverCopy(out, *d, std::move(copy));
  }
  return {0, {}, binary::AttrMap{{"phash", phash}}};
}

FakeService::Routed FakeService::RoutePeer(const Outbound& out) {
  const Node* enc = Child(out.msg, "enc");
  Device* d = FindDevice(*out.to);
  if (enc == nullptr) return {400, "no participants and no enc"};
  if (d == nullptr) return {404, "no such device"};
  const Account* own = FindAccount(out.sender);
  if (FindAccount(*out.to) != own) return {403, "a peer message to another account"};
  // Between the devices of an account with a LID, peer messages travel
  // between LID addresses.
  binary::AttrMap attrs{{"from", out.sender}, {"t", out.now}};
  if (own != nullptr && !own->lid.IsEmpty()) {
    attrs.Set("from", types::JID{own->lid.User, 0, out.sender.Device, 0, own->lid.Server});
    attrs.Set("sender_pn", out.sender);
  }
  DeliverCopy(out, *d, Outgoing(out.msg, std::move(attrs), WithEnc(out, out.shared, *enc)));
  return {};
}

void FakeService::RouteDirect(const Outbound& out) {
  const types::JID& to = *out.to;
  const types::JID& sender = out.sender;
  const Account* own = FindAccount(sender);
  // A message addressed to a LID (or to a bot) comes from the sender's
  // LID, with its phone number beside it; a bot's from the bot.
  types::JID from = sender;
  if ((to.Server == types::HiddenUserServer || to.Server == types::BotServer) && own != nullptr &&
      !own->lid.IsEmpty()) {
    from = types::JID{own->lid.User, 0, sender.Device, 0, own->lid.Server};
  }
  if (own != nullptr && own->bot) from = types::JID{own->user.User, 0, sender.Device, 0, std::string(types::BotServer)};
  // The copies follow the client's list and not the registry, so a device the client left out gets
  // nothing and no failure is recorded for it.
  for (const auto& [dev, enc] : out.per_device) {
    Device* d = FindDevice(dev);
    if (d == nullptr) {
      Append(JournalEntry{0, Kind::kFailure, sender, dev, out.id, "no such device", {}});
      continue;
    }
    binary::AttrMap attrs{{"from", from}, {"t", out.now}};
    if (from != sender && (own == nullptr || !own->bot)) attrs.Set("sender_pn", sender);
    // Copies for the sender's own account come from that same account, so "recipient" is what
    // tells them which chat the message belongs to.
    if (FindAccount(dev) == own) attrs.Set("recipient", to.ToNonAD());
    DeliverCopy(out, *d, Outgoing(out.msg, std::move(attrs), WithEnc(out, out.shared, enc)));
  }
}

void FakeService::RouteChatState(const types::JID& sender, const Node& node) {
  const std::optional<types::JID> to = AttrJID(node, "to");
  const Nodes& kids = node.GetChildren();
  // A chat state has exactly one child, whose tag is the state. That tag becomes the journal
  // detail and the id stays empty, so tests find these entries by detail and not through
  // WaitDelivered with an id.
  if (!to || kids.size() != 1) {
    Append(JournalEntry{0, Kind::kFailure, sender, to.value_or(types::JID{}), {}, "malformed chat state", node});
    return;
  }
  const std::string state(kids[0].Tag.view());
  std::vector<types::JID> devices;
  binary::AttrMap attrs;
  if (to->Server == types::GroupServer) {
    auto git = groups_.find(to->ToNonAD().String());
    if (git == groups_.end()) {
      Append(JournalEntry{0, Kind::kFailure, sender, *to, {}, "chat state for an unknown group", node});
      return;
    }
    devices = GroupDevices(git->second);
    attrs = binary::AttrMap{{"from", git->second.jid}, {"participant", sender.ToNonAD()}};
  } else {
    if (const Account* a = FindAccount(*to)) {
      devices =
          DevicesOf(*a, to->Server == types::HiddenUserServer ? types::HiddenUserServer : types::DefaultUserServer);
    }
    attrs = binary::AttrMap{{"from", sender.ToNonAD()}};
  }
  const Device* self = FindDevice(sender);
  for (const auto& dev : devices) {
    Device* d = FindDevice(dev);
    if (d == nullptr || d == self) continue;
    // Chat states are not kept for devices that are offline.
    auto conn = d->conn.lock();
    if (!conn || conn->Ended()) continue;
    Node out{"chatstate", attrs, kids};
    Send(*conn, out);
    Append(JournalEntry{0, Kind::kDelivered, sender, d->jid, {}, state, std::move(out)});
  }
}

void FakeService::RouteBotCopy(const types::JID& sender, const Node& msg, const Node& bot) {
  const std::string id = AttrText(msg, "id");
  const Account* own = FindAccount(sender);
  binary::AttrMap attrs{{"from", sender}, {"t", clock_->Now().Unix()}};
  if (own != nullptr && !own->lid.IsEmpty()) {
    attrs.Set("from", types::JID{own->lid.User, 0, sender.Device, 0, own->lid.Server});
    attrs.Set("sender_pn", sender);
  }
  for (const Node& t : bot.GetChildren()) {
    std::optional<types::JID> dev = AttrJID(t, "jid");
    const Node* enc = Child(t, "enc");
    // Only a device under the bot server qualifies. A bad entry is journaled and passed over, and
    // the remaining bots still get their copies, which hold the `enc` alone.
    Device* d = dev && dev->Server == types::BotServer ? FindDevice(*dev) : nullptr;
    if (t.Tag.view() != "to" || d == nullptr || enc == nullptr) {
      Append(
          JournalEntry{0, Kind::kFailure, sender, dev.value_or(types::JID{}), id, "an inline bot copy for no bot", t});
      continue;
    }
    Deliver(*d, sender, id, AttrText(msg, "type"), Outgoing(msg, attrs, Nodes{*enc}));
  }
}

FakeService::Routed FakeService::RouteStatus(const types::JID& sender, const Node& msg) {
  const std::optional<types::JID> to = AttrJID(msg, "to");
  const std::string id = AttrText(msg, "id");
  if (*to != types::StatusBroadcastListJID) return {400, "only the status broadcast list is routed", {}};
  const Account* owner = FindAccount(sender);
  const Device* self = FindDevice(sender);
  if (owner == nullptr || self == nullptr) return {403, "unknown sender", {}};
  const Node* participants = Child(msg, "participants");
  const Node* identity = Child(msg, "device-identity");
  if (participants == nullptr) return {400, "a status update without participants", {}};

  // The users the update names, in the form it names them, the sender's
  // own account among them: every device of theirs should get it.
  std::vector<std::pair<const Account*, std::string>> users;
  // An account is added once, in the form of its first entry, so the hash names it one way even if
  // the list mixes LID and phone number.
  auto add_user = [&](const Account* a, std::string_view server) {
    for (const auto& [u, _] : users) {
      if (u == a) return;
    }
    users.emplace_back(a, std::string(server));
  };
  std::vector<std::pair<types::JID, Node>> per_device;
  for (const Node& t : participants->GetChildren()) {
    std::optional<types::JID> dev = AttrJID(t, "jid");
    const Node* enc = Child(t, "enc");
    if (t.Tag.view() != "to" || !dev || enc == nullptr) return {400, "malformed participants", {}};
    per_device.emplace_back(*dev, *enc);
    if (const Account* a = FindAccount(*dev)) add_user(a, dev->Server);
  }
  // Adds the owner unless the list already named one of its devices. With B:1 and the sender's own
  // device 2 in the list, the expected devices are all of B's and all of the sender's, the sending
  // one included; a client that left out B:2 gets a different hash.
  add_user(owner, sender.Server);
  std::vector<types::JID> expected;
  for (const auto& [a, server] : users) {
    for (auto& d : DevicesOf(*a, server)) expected.push_back(d);
  }
  const std::string phash = ParticipantListHash(expected);
  if (AttrText(msg, "phash") != phash) {
    Append(JournalEntry{0, Kind::kFailure, sender, *to, id,
                        kit::Sprintf("participant hash %s, the service's is %s", AttrText(msg, "phash"), phash), msg});
  }

  // The sender's other devices learn whom the update went to, with both
  // identities of each.
  Nodes recipients;
  for (const auto& [a, server] : users) {
    // Accounts that the privacy list leaves out are not shown as recipients, just as the loop
    // below gives them no copy.
    if (a == owner || !StatusAllowed(*owner, a)) continue;
    const bool lid = server == types::HiddenUserServer;
    Node r{"to", {{"jid", lid ? a->lid : a->user}}, {}};
    if (lid) r.Attrs.Set("peer_recipient_pn", a->user);
    if (!lid && !a->lid.IsEmpty()) r.Attrs.Set("peer_recipient_lid", a->lid);
    recipients.push_back(std::move(r));
  }

  const int64_t now = clock_->Now().Unix();
  const Nodes shared = SharedChildren(msg);
  for (const auto& [dev, enc] : per_device) {
    Device* d = FindDevice(dev);
    if (d == nullptr) {
      Append(JournalEntry{0, Kind::kFailure, sender, dev, id, "no such device", {}});
      continue;
    }
    if (d == self) continue;
    const Account* a = FindAccount(dev);
    if (!StatusAllowed(*owner, a)) {
      Append(JournalEntry{0, Kind::kFailure, sender, dev, id, "a status update to a device its list leaves out", {}});
      continue;
    }
    Nodes kids = shared;
    kids.insert(kids.begin(), enc);
    if (identity != nullptr && AttrText(enc, "type") == "pkmsg") kids.insert(kids.begin() + 1, *identity);
    // Inserted last and at the front, so an own device's copy reads participants, enc,
    // device-identity if needed, then the shared children.
    if (a == owner) kids.insert(kids.begin(), Node{"participants", {}, recipients});
    binary::AttrMap attrs = SenderAttrs(sender, dev.Server == types::HiddenUserServer);
    attrs.Set("from", *to);
    attrs.Set("t", now);
    Deliver(*d, sender, id, AttrText(msg, "type"), Outgoing(msg, std::move(attrs), std::move(kids)));
  }
  return {0, {}, binary::AttrMap{{"phash", phash}}};
}

FakeService::Routed FakeService::RouteNewsletter(const types::JID& sender, const Node& msg) {
  const std::optional<types::JID> to = AttrJID(msg, "to");
  auto it = newsletters_.find(to->ToNonAD().String());
  if (it == newsletters_.end()) return {404, "no such newsletter", {}};
  const Node* plaintext = Child(msg, "plaintext");
  if (plaintext == nullptr) return {400, "a newsletter post without plaintext", {}};
  Newsletter& n = it->second;
  // Counted up after the checks, so a refused post uses no number. The followers' copies and the
  // ack carry the same value: after a post numbered 4, this one is 5.
  const int64_t server_id = ++n.last_server_id;
  const Device* self = FindDevice(sender);
  binary::AttrMap attrs{{"from", n.jid}, {"server_id", server_id}, {"t", clock_->Now().Unix()}};
  for (const auto& f : n.followers) {
    const Account* a = FindAccount(f);
    if (a == nullptr) continue;
    for (const auto& key : std::vector<std::string>(a->devices)) {
      Device& d = devices_.at(key);
      if (&d == self) continue;
      Deliver(d, sender, AttrText(msg, "id"), AttrText(msg, "type"), Outgoing(msg, attrs, Nodes{*plaintext}));
    }
  }
  return {0, {}, binary::AttrMap{{"server_id", server_id}}};
}

void FakeService::RouteReceipt(FakeChatConn& conn, const types::JID& sender, const Node& r) {
  const std::string id = AttrText(r, "id");
  const std::string type = AttrText(r, "type");
  const std::optional<types::JID> to = AttrJID(r, "to");
  // The service acks every receipt.
  binary::AttrMap ack_attrs{{"class", "receipt"}, {"id", id}};
  if (to) ack_attrs.Set("from", *to);
  if (!type.empty()) ack_attrs.Set("type", type);
  // Sent before the receipt is checked, so the client is not left waiting over a malformed one. It
  // is not journaled, and WaitAck therefore does not see it.
  Send(conn, Node{"ack", std::move(ack_attrs), {}});
  if (id.empty() || !to) {
    Append(JournalEntry{0, Kind::kFailure, sender, {}, id, "receipt without id or to", r});
    return;
  }
  // Receipts of group and status messages name the message's sender in
  // "participant".
  const bool group = to->Server == types::GroupServer || to->Server == types::BroadcastServer;
  // In a direct chat the address the receipt goes to is itself the author of the message.
  const std::optional<types::JID> origin = group ? AttrJID(r, "participant") : to;
  const Account* a = origin ? FindAccount(*origin) : nullptr;
  if (a == nullptr) {
    Append(JournalEntry{0, Kind::kFailure, sender, to.value_or(types::JID{}), id, "receipt for an unknown sender", r});
    return;
  }
  // A held receipt stores one message id, so those with a `list` go out at once, and so do retry
  // requests. The rest wait for FlushGroupedReceipts.
  if (group_receipts_ && to->Server == types::GroupServer && type != "retry" && Child(r, "list") == nullptr) {
    held_receipts_.push_back(HeldReceipt{a->user, to->ToNonAD(), type, id, sender, clock_->Now().Unix()});
    Append(JournalEntry{0, Kind::kHeld, sender, a->user, id, type, r});
    return;
  }
  const Device* self = FindDevice(sender);
  binary::AttrMap attrs{{"id", id}, {"t", clock_->Now().Unix()}};
  if (group) {
    attrs.Set("from", *to);
    attrs.Set("participant", sender);
  } else {
    attrs.Set("from", sender);
  }
  if (!type.empty()) attrs.Set("type", type);
  if (FindAccount(sender) == a && !group) attrs.Set("recipient", *origin);
  for (const auto& key : std::vector<std::string>(a->devices)) {
    Device& d = devices_.at(key);
    if (&d == self) continue;
    // The content is passed on as it came, so further message ids in a `list` reach the author
    // too.
    Deliver(d, sender, id, type, Node{"receipt", attrs, r.Content});
  }
}

// ---- queries ----

bool FakeService::AnswerIQ(FakeChatConn& conn, const types::JID& sender, const Node& iq) {
  const std::string type = AttrText(iq, "type");
  if (type != "get" && type != "set") return false;
  const std::string ns = IQNamespace(iq);
  std::optional<Node> reply;
  if (ns == "encrypt") reply = AnswerEncrypt(sender, iq);
  if (ns == "usync") reply = AnswerUsync(iq);
  if (ns == "w:g2") reply = AnswerGroups(sender, iq);
  if (ns == "status") reply = AnswerStatus(sender, iq);
  // Without an answer nothing is sent or journaled, and the false lets the caller of Handle deal
  // with the query.
  if (!reply) return false;
  Send(conn, *reply);
  Append(JournalEntry{0, Kind::kAnswered, sender, {}, AttrText(iq, "id"), ns, *reply});
  return true;
}

// Serves three queries: the size of the sender's one-time stock, an upload of its prekeys, and a
// fetch of other devices' key bundles. Anything else gives no reply.
std::optional<Node> FakeService::AnswerEncrypt(const types::JID& sender, const Node& iq) {
  Device* self = FindDevice(sender);
  if (Child(iq, "count") != nullptr) {
    return IQResultNode(iq, Nodes{Node{"count", {{"value", static_cast<int64_t>(self->one_time.size())}}, {}}});
  }
  if (Child(iq, "registration") != nullptr) {
    // An upload of this device's prekeys.
    const std::string reg = ByteContent(Child(iq, "registration"));
    const std::string identity = ByteContent(Child(iq, "identity"));
    const Node* list = Child(iq, "list");
    const Node* skey = Child(iq, "skey");
    std::optional<keys::PreKey> signed_key = skey ? ReadPreKey(*skey, true) : std::nullopt;
    std::string why;
    // All checks, those on the one-time keys included, come before the first change to the device,
    // so a refused upload leaves its keys and stock as they were.
    if (reg.size() != 4 || identity.size() != 32 || list == nullptr || !signed_key) {
      why = "malformed prekey upload";
    } else if (identity != self->keys.identity_pub) {
      why = "prekey upload with another identity key";
    } else if (!VerifyWith(identity, "\x05" + KeyBytes(signed_key->KeyPair.Pub),
                           std::string_view(reinterpret_cast<const char*>(signed_key->Signature->data()), 64))) {
      why = "signed prekey with a bad signature";
    }
    std::vector<keys::PreKey> keys;
    if (why.empty()) {
      for (const Node& k : list->GetChildren()) {
        std::optional<keys::PreKey> pk = ReadPreKey(k, false);
        if (!pk) {
          why = "malformed one-time prekey";
          break;
        }
        keys.push_back(*pk);
      }
    }
    if (!why.empty()) {
      Append(JournalEntry{0, Kind::kFailure, sender, {}, AttrText(iq, "id"), why, iq});
      return ErrorReply(iq, 400, "bad-request");
    }
    self->keys.registrationID = ReadBigEndian(reg);
    self->keys.signed_pre_key = signed_key;
    for (auto& k : keys) {
      bool dup = false;
      // An id already in stock keeps its old key. With 1 and 2 held, an upload of 2 and 3 leaves
      // 1, 2, 3, so repeating an upload does not inflate the count.
      for (const auto& have : self->one_time) dup = dup || have.KeyID == k.KeyID;
      if (!dup) self->one_time.push_back(k);
    }
    NoteChange();  // the service holds the upload (PreKeyCount)
    return IQResultNode(iq);
  }
  if (const Node* key = Child(iq, "key")) {
    // A bundle fetch: one `user` per device; one-time prekeys are consumed.
    Nodes users;
    for (const Node& u : key->GetChildren()) {
      std::optional<types::JID> jid = AttrJID(u, "jid");
      if (u.Tag.view() != "user" || !jid) continue;
      Device* d = FindDevice(*jid);
      // A device that is unknown or has no signed prekey gets an error inside its own `user` node,
      // and the other devices in the query are still answered.
      if (d == nullptr || !d->keys.signed_pre_key) {
        users.push_back(Node{
            "user", {{"jid", *jid}}, Nodes{Node{"error", {{"code", int64_t{404}}, {"text", "item-not-found"}}, {}}}});
        continue;
      }
      Nodes key_kids{BytesNode("identity", d->keys.identity_pub)};
      // The oldest one-time key is handed out and removed, so no two fetches get the same one.
      // With the stock empty, the bundle has just the signed prekey.
      if (!d->one_time.empty()) {
        key_kids.push_back(PreKeyNode(d->one_time.front()));
        d->one_time.pop_front();
      }
      key_kids.push_back(PreKeyNode(*d->keys.signed_pre_key));
      users.push_back(Node{"user",
                           {{"jid", *jid}},
                           Nodes{BytesNode("registration", BigEndian(d->keys.registrationID, 4)),
                                 Node{"keys", {}, std::move(key_kids)}}});
    }
    return IQResultNode(iq, Nodes{Node{"list", {}, std::move(users)}});
  }
  return std::nullopt;
}

std::optional<Node> FakeService::AnswerUsync(const Node& iq) {
  const Node* usync = Child(iq, "usync");
  const Node* query = usync ? Child(*usync, "query") : nullptr;
  const Node* list = usync ? Child(*usync, "list") : nullptr;
  if (query == nullptr || list == nullptr) return std::nullopt;
  const bool devices = Child(*query, "devices") != nullptr;
  const bool lid = Child(*query, "lid") != nullptr;
  Nodes users;
  for (const Node& u : list->GetChildren()) {
    std::optional<types::JID> jid = AttrJID(u, "jid");
    if (u.Tag.view() != "user" || !jid) continue;
    const Account* a = FindAccount(*jid);
    Nodes kids;
    // A user without an account still gets a `user` node, with an empty device list if devices
    // were asked for, so the reply has an entry for each valid one in the query.
    if (devices) {
      Nodes dev_list;
      if (a != nullptr) {
        for (const auto& d : DevicesOf(*a, jid->Server)) {
          Node dev{"device", {{"id", int64_t{d.Device}}}, {}};
          if (IsHosted(d)) dev.Attrs.Set("is_hosted", true);
          dev_list.push_back(std::move(dev));
        }
      }
      kids.push_back(Node{"devices", {}, Nodes{Node{"device-list", {}, std::move(dev_list)}}});
    }
    if (lid && a != nullptr && !a->lid.IsEmpty()) kids.push_back(Node{"lid", {{"val", a->lid}}, {}});
    users.push_back(Node{"user", {{"jid", *jid}}, std::move(kids)});
  }
  binary::AttrMap attrs;
  // Echoes the query's own attributes, which lets the client match the reply to what it asked.
  for (const char* k : {"sid", "mode", "last", "index", "context"}) {
    if (const Value* v = usync->Attrs.Find(k)) attrs.Set(k, *v);
  }
  return IQResultNode(iq, Nodes{Node{"usync", std::move(attrs), Nodes{Node{"list", {}, std::move(users)}}}});
}

std::optional<Node> FakeService::AnswerStatus(const types::JID& sender, const Node& iq) {
  const Account* own = FindAccount(sender);
  if (own == nullptr || own->status_type.empty() || Child(iq, "privacy") == nullptr) return std::nullopt;
  Nodes users;
  for (const auto& u : own->status_list) users.push_back(Node{"user", {{"jid", u}}, {}});
  Node list{"list", {{"type", own->status_type}, {"default", "true"}}, std::move(users)};
  return IQResultNode(iq, Nodes{Node{"privacy", {}, Nodes{std::move(list)}}});
}

Node FakeService::GroupNode(const FakeGroup& g) const {
  Nodes kids;
  for (const auto& m : g.members) {
    Node p{"participant", {{"jid", m}}, {}};
    const Account* a = FindAccount(m);
    if (g.addressingMode == "lid" && a != nullptr && !a->lid.IsEmpty()) {
      // A LID-addressed group names its members by LID, their phone numbers
      // beside.
      p.Attrs.Set("jid", a->lid);
      p.Attrs.Set("phone_number", a->user);
    }
    // The creator is "superadmin" only if it is also among the admins. In a group created without
    // admins the first member is the creator, yet nobody has a role.
    if (g.admins.count(m.String()) != 0) p.Attrs.Set("type", m == g.creator ? "superadmin" : "admin");
    kids.push_back(std::move(p));
  }
  Node group{"group",
             {{"id", g.jid.User},
              {"subject", g.subject},
              {"creator", g.creator},
              {"creation", int64_t{1700000000}},
              {"size", static_cast<int64_t>(g.members.size())}},
             std::move(kids)};
  if (!g.addressingMode.empty()) group.Attrs.Set("addressing_mode", g.addressingMode);
  return group;
}

std::optional<Node> FakeService::AnswerGroups(const types::JID& sender, const Node& iq) {
  const Account* own = FindAccount(sender);
  auto is_member = [&](const FakeGroup& g) {
    for (const auto& m : g.members) {
      // Without the null check, a sender that has no account would match a member that has none.
      if (own != nullptr && FindAccount(m) == own) return true;
    }
    return false;
  };
  if (Child(iq, "participating") != nullptr) {
    Nodes groups;
    for (const auto& [_, g] : groups_) {
      if (is_member(g)) groups.push_back(GroupNode(g));
    }
    return IQResultNode(iq, Nodes{Node{"groups", {}, std::move(groups)}});
  }
  if (Child(iq, "query") != nullptr) {
    std::optional<types::JID> target = AttrJID(iq, "to");
    // The group is normally the address of the query; if that is not a group, "target" names it.
    // An unknown group gives 404 and one the sender does not belong to 403, as for messages.
    if (!target || target->Server != types::GroupServer) target = AttrJID(iq, "target");
    auto it = target ? groups_.find(target->ToNonAD().String()) : groups_.end();
    if (it == groups_.end()) return ErrorReply(iq, 404, "item-not-found");
    if (!is_member(it->second)) return ErrorReply(iq, 403, "forbidden");
    return IQResultNode(iq, Nodes{GroupNode(it->second)});
  }
  return std::nullopt;
}

}  // namespace chatlane::testsupport
