// The send paths (direct, peer, group and status), stanza building and the
// per-device and sender-key encryption they share.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <chrono>
#include <unordered_map>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/user.h"
#include "chatlane/queries/users.h"
#include "chatlane/send/protowire.h"
#include "chatlane/send/reportingtoken.h"
#include "chatlane/send/send.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/token_seams.h"
#include "chatlane/util/padding/padding.h"
#include "kit/format.h"
#include "signal/errors.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"

namespace chatlane::send {

namespace sp = signal_protocol;
using binary::Node;
using binary::Nodes;
using detail::Stopwatch;
using queries::participantListHashV2;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

// The own sender key of one group send: its step is held back from the
// store and written in the transaction that writes the send's sessions, so
// the send costs one commit. It is written before the message leaves
// (WriteHeld at the latest): a chain step that went out on the wire is
// always stored, and a step of a send that failed before its node left
// may be lost, which only lets the next send use it instead.
//
// The record is read from the store once per send: the distribution
// message and the encryption that follows it (under the sender-key lock)
// are handed the same record. The engine never changes a loaded record in
// place (it stores a changed copy), so the record read stays as stored
// until a step is held.
class HeldSenderKeyStore : public sp::groups::state::store::SenderKey {
 public:
  explicit HeldSenderKeyStore(std::shared_ptr<store::Device> device) : device_(std::move(device)) {}

  kit::Result<std::shared_ptr<sp::groups::state::record::SenderKey>> LoadSenderKey(
      const kit::Context& ctx, const sp::protocol::SenderKeyName& name) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (record_ && name_ && *name_ == name) return record_;
    auto loaded = device_->LoadSenderKey(ctx, name);
    if (loaded.ok() && *loaded && !record_) {
      name_ = name;
      record_ = *loaded;
      written_ = true;  // as stored: nothing to write
    }
    return loaded;
  }
  kit::Error StoreSenderKey(const kit::Context&, const sp::protocol::SenderKeyName& name,
                            std::shared_ptr<sp::groups::state::record::SenderKey> record) override {
    std::lock_guard<std::mutex> lk(mu_);
    name_ = name;
    record_ = std::move(record);
    written_ = false;
    return {};
  }
  // Writes the held step (inside the caller's transaction when `ctx`
  // carries one); nothing when none is held or it is written already.
  kit::Error WriteHeld(const kit::Context& ctx) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!record_ || written_) return {};
    TRY(device_->StoreSenderKey(ctx, *name_, record_));
    return {};
  }
  // The transaction that wrote it committed.
  void MarkWritten() {
    std::lock_guard<std::mutex> lk(mu_);
    written_ = true;
  }

 private:
  std::shared_ptr<store::Device> device_;
  std::mutex mu_;
  std::optional<sp::protocol::SenderKeyName> name_;
  std::shared_ptr<sp::groups::state::record::SenderKey> record_;
  bool written_ = false;
};

// Carries a group send's held sender-key step to the writing of its
// sessions.
struct HeldSenderKeyKey {
  using Type = std::shared_ptr<HeldSenderKeyStore>;
};

// Writes the sessions of a send (and its held sender-key step) inside the
// send's transaction, which `tx` carries.
kit::Error WriteSendRecords(const std::shared_ptr<store::Device>& device, const kit::Context& tx) {
  if (const auto* held = tx.Value<HeldSenderKeyKey>(); held != nullptr && *held) TRY((*held)->WriteHeld(tx));
  return device->PutCachedSessions(tx);
}

Node BytesNode(std::string_view tag, std::string data) {
  return Node{binary::Str(std::string(tag)), {}, binary::Bytes{binary::Str(std::move(data))}};
}

// The fields of the device-sent copy (WAWebProtobufsE2E.Message and
// DeviceSentMessage).
constexpr uint32_t kMessageDeviceSentField = 31;     // Message.deviceSentMessage
constexpr uint32_t kMessageContextInfoField = 35;    // Message.messageContextInfo
constexpr uint32_t kDeviceSentDestinationField = 1;  // DeviceSentMessage.destinationJID
constexpr uint32_t kDeviceSentMessageField = 2;      // DeviceSentMessage.message
// A field's key and a length, each a varint of at most 5 bytes.
constexpr size_t kMaxLengthPrefix = 10;

// One length-delimited field (wire type 2): its key, the length, the bytes.
void AppendLengthDelimited(std::string& out, uint32_t field, std::string_view bytes) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// A child list of one node, moved in (a braced list would copy it).
Nodes OneNode(Node node) {
  Nodes out;
  out.push_back(std::move(node));
  return out;
}

bool HasMessageSecret(const Message& msg) {
  return msg.has_messagecontextinfo() && !msg.messagecontextinfo().messagesecret().empty();
}

}  // namespace

bool IsHostedDevice(const JID& device) {
  return device.Server == types::HostedServer || device.Server == types::HostedLIDServer;
}

std::string SignalAddressText(const JID& device) {
  return device.SignalAddressUser() + ":" + std::to_string(device.Device);
}

kit::Result<MarshaledMessage> marshalMessage(const JID& to, const Message* msg) {
  MarshaledMessage out;
  if (msg == nullptr) {
    if (to.Server == types::NewsletterServer) return out;
    return kit::NewError("failed to marshal message: no message");
  }
  if (!msg->SerializeToString(&out.plaintext)) return kit::NewError("failed to marshal message: encoding failed");
  if (to.Server != types::GroupServer && to.Server != types::NewsletterServer) {
    // The encoding of a Message holding deviceSentMessage{destinationJID,
    // message} and the message's own messageContextInfo, made from the
    // message's bytes instead of copying the message and encoding it again:
    // the encoder writes the fields in their numbers' order, a nested
    // message as its own encoding behind its length.
    std::string context;
    if (msg->has_messagecontextinfo() && !msg->messagecontextinfo().SerializeToString(&context)) {
      return kit::NewError("failed to marshal message (for own devices): encoding failed");
    }
    const std::string destination = to.String();
    std::string inner;
    inner.reserve(destination.size() + out.plaintext.size() + 2 * kMaxLengthPrefix);
    AppendLengthDelimited(inner, kDeviceSentDestinationField, destination);
    AppendLengthDelimited(inner, kDeviceSentMessageField, out.plaintext);
    std::string bytes;
    bytes.reserve(inner.size() + context.size() + 2 * kMaxLengthPrefix);
    AppendLengthDelimited(bytes, kMessageDeviceSentField, inner);
    if (msg->has_messagecontextinfo()) AppendLengthDelimited(bytes, kMessageContextInfoField, context);
    out.device_sent_copy = std::move(bytes);
  }
  return out;
}

Node Sender::makeDeviceIdentityNode() {
  auto device = services_.Store();
  std::string bytes;
  {
    std::shared_lock<std::shared_mutex> lk(device->mu);
    if (!device->Account || !device->Account->SerializeToString(&bytes)) {
      services_.Log().Errorf("failed to marshal device identity: %v", kit::NewError("no signed device identity"));
      std::abort();
    }
  }
  return BytesNode("device-identity", std::move(bytes));
}

kit::Result<Sender::Sent> Sender::sendDM(const kit::Context& ctx, const std::string& id, Message& msg,
                                         SendTimings& timings, const JID& own_id, const JID& to,
                                         const nodeExtraParams& extra) {
  Stopwatch encode;
  auto encoded = marshalMessage(to, &msg);
  timings.MessageEncode = encode.Elapsed();
  if (!encoded.ok()) return encoded.error();
  // The reporting token covers the message's own encoding, also when the
  // assistant bot is sent its encrypted form.
  const std::string& plaintext = encoded->plaintext;
  std::optional<std::string> for_bot;
  if (to == types::AssistantBotJID) for_bot = TRY(EncryptForAssistantBot(services_, ctx, id, msg, to, plaintext));
  auto prepared = prepareMessageNode(ctx, id, msg, {to, own_id.ToNonAD()}, to, for_bot ? *for_bot : plaintext,
                                     encoded->device_sent_copy, timings, extra);
  if (!prepared.ok()) return prepared.error();
  Node node = std::move(prepared->node);
  std::string phash = ParticipantHash(prepared->devices);
  auto* children = node.Content.MutableChildren();
  if (shouldIncludeReportingToken(settings_.SendReportingTokens, msg) && HasMessageSecret(msg)) {
    auto reporting = AttachReportingToken(services_, ctx, plaintext, msg, id, own_id, to);
    if (!reporting.ok()) return reporting.error();
    if (*reporting) children->push_back(std::move(**reporting));
  }
  auto token = tokens_.ensureTCToken(ctx, to);
  if (!token.ok()) services_.Log().Warnf("Failed to get privacy token for %s: %v", to, token.error());
  if (token.ok() && !token->empty()) {
    children->push_back(BytesNode("tctoken", std::move(*token)));
  } else if (std::string cs = AttachCsToken(services_, ctx, to); !cs.empty()) {
    children->push_back(BytesNode("cstoken", std::move(cs)));
  }
  Stopwatch send;
  auto data = services_.sendNodeAndGetData(ctx, node);
  timings.NodeSend = send.Elapsed();
  if (!data.ok()) return kit::Errorf("failed to send message node: %w", data.error());
  MaybeIssueTCToken(ctx, to);
  return Sent{std::move(phash), std::move(*data)};
}

void Sender::MaybeIssueTCToken(const kit::Context& ctx, const JID& destination) {
  JID storage = tokens_.resolveTCTokenStorageLID(ctx, destination);
  if (!queries::shouldSendTCTokenInChatAction(destination) ||
      !tokens_.shouldSendNewTCToken(tokens_.getTCTokenSenderTS(storage))) {
    return;
  }
  kit::Time now = services_.Clock()->Now();
  services_.Go("tctoken-issue",
               [t = &tokens_, storage, now](const kit::Context&) { t->issuePrivacyTokenAndSave(storage, now); });
}

kit::Result<Sender::Sent> Sender::sendPeerMessage(const kit::Context& ctx, const std::string& id, const Message& msg,
                                                  SendTimings& timings, const JID& to) {
  Node node = TRY(preparePeerMessageNode(ctx, id, msg, timings, to));
  Stopwatch send;
  auto data = services_.sendNodeAndGetData(ctx, node);
  timings.NodeSend = send.Elapsed();
  if (!data.ok()) return kit::Errorf("failed to send message node: %w", data.error());
  return Sent{"", std::move(*data)};
}

kit::Result<Sender::Sent> Sender::sendGroup(const kit::Context& ctx, const std::vector<JID>& members,
                                            const std::string& id, Message& msg, const JID& own_id, const JID& to,
                                            SendTimings& timings, const nodeExtraParams& extra) {
  Stopwatch encode;
  auto encoded = marshalMessage(to, &msg);
  timings.MessageEncode = encode.Elapsed();
  if (!encoded.ok()) return encoded.error();

  Stopwatch group_encrypt;
  auto device = services_.Store();
  const auto& serializer = store::SignalSerializer();
  JID sender_jid = device->GetLID();
  if (sender_jid.IsEmpty()) sender_jid = device->GetJID();
  const std::string chat = to.String();
  const auto sender_addr = sp::protocol::NewSignalAddress(sender_jid.SignalAddressUser(), sender_jid.Device);
  const auto name = sp::protocol::NewSenderKeyName(chat, sender_addr);
  auto held = std::make_shared<HeldSenderKeyStore>(device);
  auto builder = sp::groups::NewGroupSessionBuilder(held, serializer);
  std::string distribution, ciphertext;
  {
    // Creating the key and advancing its chain are one step on the record.
    auto guard = locks_.SenderKeys().Lock(ctx, core::SenderKeyLockKey(chat, sender_addr.String()));
    if (!guard.ok()) return guard.error();
    auto skdm = builder->Create(ctx, name);
    if (!skdm.ok()) {
      return kit::Errorf("failed to create sender key distribution message to send %s to %s: %w", id, to, skdm.error());
    }
    Message carrier;
    carrier.mutable_senderkeydistributionmessage()->set_groupid(chat);
    carrier.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdm->Serialize());
    if (!carrier.SerializeToString(&distribution)) {
      return kit::Errorf("failed to marshal sender key distribution message to send %s to %s: %w", id, to,
                         kit::NewError("encoding failed"));
    }
    auto cipher = sp::groups::NewGroupCipher(builder, name, held);
    auto encrypted = cipher->Encrypt(ctx, padding::padMessage(encoded->plaintext, services_.Random()));
    if (!encrypted.ok()) {
      return kit::Errorf("failed to encrypt group message to send %s to %s: %w", id, to, encrypted.error());
    }
    ciphertext = (*encrypted)->SignedSerialize();
  }
  timings.GroupEncrypt = group_encrypt.Elapsed();

  auto prepared = prepareMessageNode(kit::WithValue<HeldSenderKeyKey>(ctx, held), id, msg, members, to, distribution,
                                     std::nullopt, timings, extra);
  if (!prepared.ok()) return prepared.error();
  // Written with the sessions, unless no session was written.
  if (kit::Error err = held->WriteHeld(ctx)) {
    return kit::Errorf("failed to encrypt group message to send %s to %s: %w", id, to, err);
  }
  held->MarkWritten();
  Node node = std::move(prepared->node);
  std::string phash = ParticipantHash(prepared->devices);
  node.Attrs.Set("phash", phash);
  Node skmsg = BytesNode("enc", std::move(ciphertext));
  skmsg.Attrs.Set("v", "2");
  skmsg.Attrs.Set("type", "skmsg");
  if (std::string media_type = getMediaTypeFromMessage(msg); !media_type.empty()) {
    skmsg.Attrs.Set("mediatype", media_type);
  }
  auto* children = node.Content.MutableChildren();
  children->push_back(std::move(skmsg));
  if (shouldIncludeReportingToken(settings_.SendReportingTokens, msg) && HasMessageSecret(msg)) {
    auto reporting = AttachReportingToken(services_, ctx, encoded->plaintext, msg, id, own_id, to);
    if (!reporting.ok()) return reporting.error();
    if (*reporting) children->push_back(std::move(**reporting));
  }
  Stopwatch send;
  auto data = services_.sendNodeAndGetData(ctx, node);
  timings.NodeSend = send.Elapsed();
  if (!data.ok()) return kit::Errorf("failed to send message node: %w", data.error());
  return Sent{std::move(phash), std::move(*data)};
}

std::string Sender::ParticipantHash(const std::vector<JID>& devices) {
  {
    kit::MutexLock lk(phash_mu_);
    for (auto it = hashed_.begin(); it != hashed_.end(); ++it) {
      if (it->devices != devices) continue;
      std::string phash = it->phash;
      std::rotate(it, it + 1, hashed_.end());  // now the most recent
      return phash;
    }
  }
  std::string phash = participantListHashV2(devices);
  kit::MutexLock lk(phash_mu_);
  if (hashed_.size() >= kHashedDeviceLists) hashed_.erase(hashed_.begin());
  hashed_.push_back(HashedDevices{devices, phash});
  return phash;
}

kit::Result<Sender::PreparedNode> Sender::prepareMessageNode(const kit::Context& ctx, const std::string& id,
                                                             const Message& msg, const std::vector<JID>& users,
                                                             const JID& to, const std::string& plaintext,
                                                             const std::optional<std::string>& dsm,
                                                             SendTimings& timings, const nodeExtraParams& extra) {
  Stopwatch lookup;
  auto devices = users_.GetUserDevices(ctx, users);
  timings.DeviceLookup = lookup.Elapsed();
  if (!devices.ok()) return kit::Errorf("failed to get device list: %w", devices.error());
  std::vector<JID> targets = std::move(*devices);
  // A message to the account's own chat names the account twice (as the
  // recipient and as the sender's own devices): each device gets one copy.
  std::unordered_set<JID> seen;
  targets.erase(std::remove_if(targets.begin(), targets.end(), [&](const JID& d) { return !seen.insert(d).second; }),
                targets.end());
  if (to.Server == types::GroupServer) {
    targets.erase(std::remove_if(targets.begin(), targets.end(), IsHostedDevice), targets.end());
  }
  MessageAttrs attrs = BuildMessageAttrs(id, msg, to, dsm.has_value(), extra.addressingMode, extra.peerRecipientPN);
  Stopwatch encrypt;
  auto encrypted = encryptMessageForDevices(ctx, targets, id, attrs.encAttrs, plaintext, dsm);
  timings.PeerEncrypt = encrypt.Elapsed();
  if (!encrypted.ok()) return encrypted.error();
  Node participants{"participants", {}, std::move(encrypted->nodes)};
  std::optional<Node> identity;
  if (encrypted->include_identity) identity = makeDeviceIdentityNode();
  Nodes content = getMessageContent(std::move(participants), attrs.msgAttrs, msg, identity ? &*identity : nullptr,
                                    extra.botNode ? &*extra.botNode : nullptr,
                                    extra.metaNode ? &*extra.metaNode : nullptr, extra.extraNodes.get());
  return PreparedNode{Node{"message", std::move(attrs.msgAttrs), std::move(content)}, std::move(targets)};
}

kit::Result<Node> Sender::preparePeerMessageNode(const kit::Context& ctx, const std::string& id, const Message& msg,
                                                 SendTimings& timings, const JID& to) {
  binary::AttrMap attrs = PeerMessageAttrs(id, msg, to);
  Stopwatch encode;
  std::string plaintext;
  bool ok = msg.SerializeToString(&plaintext);
  timings.MessageEncode = encode.Elapsed();
  if (!ok) return kit::Errorf("failed to marshal message: %w", kit::NewError("encoding failed"));
  JID enc_jid = to;
  if (to.Server == types::DefaultUserServer) {
    auto lid = services_.Store()->LIDs()->GetLIDForPN(ctx, to);
    if (!lid.ok()) return kit::Errorf("failed to get LID for PN %s: %w", to, lid.error());
    if (!lid->IsEmpty()) {
      enc_jid = *lid;
      enc_jid.Device = to.Device;
    }
  }
  Stopwatch encrypt;
  auto enc = encryptMessageForDevice(ctx, plaintext, nullptr, nullptr, enc_jid);
  timings.PeerEncrypt = encrypt.Elapsed();
  if (!enc.ok()) return kit::Errorf("failed to encrypt peer message for %s: %v", to, enc.error());
  Nodes children;
  children.reserve(3);
  children.push_back(Node{"meta", {{"appdata", "default"}}, {}});
  children.push_back(std::move(enc->first));
  if (enc->second) children.push_back(makeDeviceIdentityNode());
  return Node{"message", std::move(attrs), std::move(children)};
}

kit::Result<Sender::Encrypted> Sender::encryptMessageForDevices(const kit::Context& ctx,
                                                                const std::vector<JID>& devices, const std::string& id,
                                                                const binary::AttrMap& encAttrs,
                                                                const std::string& plaintext,
                                                                const std::optional<std::string>& dsm) {
  auto device = services_.Store();
  const JID own_jid = device->GetJID();
  const JID own_lid = device->GetLID();
  auto is_self = [&](const JID& d) { return d == own_jid || (!own_lid.IsEmpty() && d == own_lid); };

  // Every device on the default user server is asked for, this device's
  // own address too (its entry is not read: it is not encrypted for).
  std::vector<JID> pns;
  for (const JID& d : devices) {
    if (d.Server == types::DefaultUserServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pns.empty()) {
    if (kit::Error err = device->LIDs()->GetManyLIDsForPNs(ctx, pns, &lids)) {
      return kit::Errorf("failed to fetch LID mappings: %w", err);
    }
  }

  // Device → encryption address, and the address texts to lock and load.
  std::vector<JID> enc_jids(devices.size());
  std::vector<std::string> addresses, locked;
  std::vector<size_t> address_of(devices.size());  // the device's entry in `addresses`
  std::vector<std::pair<JID, JID>> migrations;
  for (size_t i = 0; i < devices.size(); i++) {
    const JID& d = devices[i];
    if (is_self(d)) continue;
    enc_jids[i] = d;
    if (d.Server == types::DefaultUserServer) {
      auto it = lids.find(d);
      if (it != lids.end() && !it->second.Server.empty()) {
        JID lid = it->second;
        lid.Device = d.Device;
        migrations.emplace_back(d, lid);
        locked.push_back(SignalAddressText(d));
        enc_jids[i] = lid;
      }
    }
    address_of[i] = addresses.size();
    addresses.push_back(SignalAddressText(enc_jids[i]));
  }
  locked.insert(locked.end(), addresses.begin(), addresses.end());

  // Every session of this send (and the phone-number sessions moved to a
  // LID) stays locked from its load to its write-back, so no decryption on
  // another task slips in between.
  auto guard = locks_.Sessions().LockMany(ctx, locked);
  if (!guard.ok()) return guard.error();
  for (const auto& [pn, lid] : migrations) sessions_.migrateSessionStore(ctx, pn, lid);
  store::SessionFoundMap found;
  kit::Context cached;
  if (kit::Error err = device->WithCachedSessions(ctx, addresses, &found, &cached)) return err;

  std::vector<JID> need_bundle;
  for (size_t i = 0; i < devices.size(); i++) {
    if (is_self(devices[i])) continue;
    auto it = found.find(addresses[address_of[i]]);
    if (it == found.end() || !it->second) need_bundle.push_back(devices[i]);
  }
  // Bundles are asked for under the device as listed; a phone-number device
  // moved to its LID still gets its session at the LID address.
  auto bundles = pre_keys_.fetchPreKeysNoError(cached, need_bundle);

  // The encryption works on the send's cache: the sessions, the identity
  // checks and saves and a removed untrusted identity stay in memory (the
  // session locks keep every other step of these addresses out meanwhile),
  // and then they and a group send's held sender-key step are written in
  // one transaction: one turn among the store's writers, held for the
  // writes alone, and one commit per send, before the node leaves. A send
  // that stops half-way (its context ended, a write failed) leaves none of
  // it behind. The bundles were fetched before.
  Encrypted out;
  const auto* held = cached.Value<HeldSenderKeyKey>();
  const bool carries_held = held != nullptr && *held;
  // Every target is this device and no group send's sender-key step is
  // carried: nothing to encrypt or store.
  if (addresses.empty() && !carries_held) return out;
  std::vector<JID> cleared;
  for (size_t i = 0; i < devices.size(); i++) {
    const JID& d = devices[i];
    if (is_self(d)) continue;
    const bool own = d.User == own_jid.User || (!own_lid.IsEmpty() && d.User == own_lid.User);
    const std::string& text = own && dsm ? *dsm : plaintext;
    std::shared_ptr<const Bundle> bundle;
    if (auto it = bundles.find(d); it != bundles.end()) bundle = it->second;
    auto enc = EncryptLocked(cached, text, bundle, &encAttrs, &found, enc_jids[i], &cleared);
    if (!enc.ok()) {
      services_.Log().Warnf("Failed to encrypt %s for %s: %v", id, d, enc.error());
      // The context ended: nothing of the send is written.
      if (cached.Err()) return enc.error();
      continue;
    }
    out.nodes.push_back(Node{"to", {{"jid", d}}, OneNode(std::move(enc->first))});
    out.include_identity = out.include_identity || enc->second;
  }
  kit::Error err = device->EventBuffer()->DoDecryptionTxn(
      cached, [&](const kit::Context& tx) -> kit::Error { return WriteSendRecords(device, tx); });
  // A transaction that never began (the context ended before it, BEGIN
  // failed) is a failed write-back too; the cause stays inside.
  if (err) return kit::Errorf("failed to save cached sessions: %w", err);
  if (carries_held) (*held)->MarkWritten();
  for (const JID& d : cleared) sessions_.EmitImplicitIdentityChange(d);
  return out;
}

kit::Result<std::pair<Node, bool>> Sender::encryptMessageForDevice(const kit::Context& ctx,
                                                                   const std::string& plaintext,
                                                                   const std::shared_ptr<const Bundle>& bundle,
                                                                   const binary::AttrMap* encAttrs,
                                                                   const JID& enc_jid) {
  auto guard = locks_.Sessions().Lock(ctx, SignalAddressText(enc_jid));
  if (!guard.ok()) return guard.error();
  // The reads and the direct writes (an untrusted identity's removal, the
  // new session) in one store transaction: an identity change of the
  // contact, one transaction too, comes wholly before or after it. What is
  // written commits whatever the encryption's result. An untrusted
  // identity removed on the way is reported once that committed.
  std::optional<kit::Result<std::pair<Node, bool>>> enc;
  std::vector<JID> cleared;
  kit::Error err = services_.Store()->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
    enc.emplace(EncryptLocked(tx, plaintext, bundle, encAttrs, nullptr, enc_jid, &cleared));
    return {};
  });
  if (err) return err;
  for (const JID& d : cleared) sessions_.EmitImplicitIdentityChange(d);
  return std::move(*enc);
}

kit::Result<std::pair<Node, bool>> Sender::EncryptLocked(const kit::Context& ctx, const std::string& plaintext,
                                                         const std::shared_ptr<const Bundle>& bundle,
                                                         const binary::AttrMap* encAttrs,
                                                         const store::SessionFoundMap* found, const JID& enc_jid,
                                                         std::vector<JID>* cleared) {
  auto device = services_.Store();
  const auto addr = sp::protocol::NewSignalAddress(enc_jid.SignalAddressUser(), enc_jid.Device);
  auto builder = sp::session::NewBuilderFromSignal(device, addr, store::SignalSerializer());
  if (bundle) {
    services_.Log().Debugf("Processing prekey bundle for %s", enc_jid);
    kit::Error err = builder->ProcessBundle(ctx, *bundle);
    if (err && kit::Is(err, sp::ErrUntrustedIdentity) && settings_.AutoTrustIdentity) {
      services_.Log().Warnf(
          "Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying", err,
          enc_jid);
      // Given `cleared`, reported by the caller after the commit (with a
      // send's session cache the removal is held with it); alone, at once.
      kit::Error clear = cleared != nullptr ? sessions_.DeleteIdentityAndSession(ctx, enc_jid)
                                            : sessions_.clearUntrustedIdentity(ctx, enc_jid);
      if (clear) return kit::Errorf("failed to clear untrusted identity: %w", clear);
      if (cleared != nullptr) cleared->push_back(enc_jid);
      err = builder->ProcessBundle(ctx, *bundle);
    }
    if (err) return kit::Errorf("failed to process prekey bundle: %w", err);
  } else {
    const std::string text = addr.String();
    bool has = false;
    auto it = found != nullptr ? found->find(text) : store::SessionFoundMap::const_iterator();
    if (found != nullptr && it != found->end()) {
      has = it->second;
    } else {
      has = TRY(device->ContainsSession(ctx, addr));
    }
    if (!has) return kit::Errorf("%w with %s", ErrNoSession, text);
  }
  auto cipher = sp::session::NewCipher(builder, addr);
  auto encrypted = cipher->Encrypt(ctx, padding::padMessage(plaintext, services_.Random()));
  if (!encrypted.ok()) return kit::Errorf("cipher encryption failed: %w", encrypted.error());
  const bool prekey = (*encrypted)->Type() == sp::protocol::kPreKeyType;
  Node enc = BytesNode("enc", (*encrypted)->Serialize());
  enc.Attrs.Set("v", "2");
  enc.Attrs.Set("type", prekey ? "pkmsg" : "msg");
  if (encAttrs != nullptr) {
    for (const auto& [k, v] : *encAttrs) enc.Attrs.Set(k, v);
  }
  return std::make_pair(std::move(enc), prekey && !IsMessenger(settings_));
}

}  // namespace chatlane::send
