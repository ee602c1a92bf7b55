// The count query, the upload, the bundle fetch and the prekey codecs.
#include "chatlane/send/prekeys.h"

#include <cstring>
#include <string>
#include <utility>

#include "chatlane/binary/attrs.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/ecc/keys.h"
#include "signal/keys/identity/identity.h"
#include "signal/util/optional/uint32.h"

namespace chatlane {

using binary::Bytes;
using binary::Node;
using binary::Nodes;

namespace {

// The first child with `tag`, or null.
const Node* child(const Node& node, std::string_view tag) {
  auto [found, ok] = node.GetOptionalChildByTag(tag);
  return ok ? found : nullptr;
}

// The byte content of the child `tag` when it has exactly `n` bytes.
const Bytes* FixedBytesChild(const Node& node, std::string_view tag, size_t n) {
  // A missing child, content that is not bytes and a wrong length all end as null, so a caller
  // reports one error for the three. Text content fails too, even when it has `n` characters.
  const Node* c = child(node, tag);
  if (c == nullptr) return nullptr;
  const Bytes* b = c->Content.ByteContent();
  if (b == nullptr || b->data.view().size() != n) return nullptr;
  return b;
}

// The size of `raw` sets how much is copied, so keys::Key has to hold at least that many bytes.
signal_protocol::ecc::ECPublicKeyPtr publicKey(const keys::Key& key) {
  signal_protocol::ecc::KeyBytes raw{};
  std::memcpy(raw.data(), key.data(), raw.size());
  return signal_protocol::ecc::NewDjbECPublicKey(raw);
}

}  // namespace

// The signature alone picks the form: with one the node is an `skey` of three children, without
// one a `key` of two. nodeToPreKey relies on that tag when it reads the node back. An ID of
// 0x01000005 goes out as 00 00 05 and comes back as 5.
Node preKeyToNode(const keys::PreKey& key) {
  // The wire carries 3 bytes: the top byte of the ID is dropped.
  std::string id = kit::BigEndian32(key.KeyID).substr(1);
  std::string value(reinterpret_cast<const char*>(key.KeyPair.Pub.data()), key.KeyPair.Pub.size());
  Nodes children{Node{"id", {}, Bytes{id}}, Node{"value", {}, Bytes{value}}};
  if (key.Signature.has_value()) {
    std::string sig(reinterpret_cast<const char*>(key.Signature->data()), key.Signature->size());
    children.push_back(Node{"signature", {}, Bytes{sig}});
    return Node{"skey", {}, std::move(children)};
  }
  return Node{"key", {}, std::move(children)};
}

std::vector<Node> preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  std::vector<Node> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

// Reads the ID, the public key and then the signature, and stops at the first part that is missing
// or malformed. The message names only that part; nodeToPreKeyBundle puts in front which of its
// two prekeys it was.
kit::Result<keys::PreKey> nodeToPreKey(const Node& node) {
  keys::PreKey key;
  const Node* id = child(node, "id");
  if (id == nullptr) return kit::NewError("prekey node doesn't contain ID tag");
  const Bytes* id_bytes = id->Content.ByteContent();
  if (id_bytes == nullptr) return kit::Errorf("prekey ID has unexpected content (%s)", id->Content.TypeName());
  std::string_view id_view = id_bytes->data.view();
  if (id_view.size() != 3) {
    return kit::Errorf("prekey ID has unexpected number of bytes (%d, expected 3)", id_view.size());
  }
  // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed, which would set the higher bits as well. Bytes 01 02 03 give 0x010203.
  key.KeyID =
      (uint32_t(uint8_t(id_view[0])) << 16) | (uint32_t(uint8_t(id_view[1])) << 8) | uint32_t(uint8_t(id_view[2]));

  const Node* value = child(node, "value");
  if (value == nullptr) return kit::NewError("prekey node doesn't contain value tag");
  const Bytes* value_bytes = value->Content.ByteContent();
  if (value_bytes == nullptr) {
    return kit::Errorf("prekey value has unexpected content (%s)", value->Content.TypeName());
  }
  std::string_view pub = value_bytes->data.view();
  // Has to come before the copy, which reads 32 bytes whatever the node holds.
  if (pub.size() != 32) return kit::Errorf("prekey value has unexpected number of bytes (%d, expected 32)", pub.size());
  std::memcpy(key.KeyPair.Pub.data(), pub.data(), 32);

  // The tag decides, not the children: a `signature` under a `key` node is ignored, while an
  // `skey` node without one is refused.
  if (node.Tag.view() == "skey") {
    const Node* sig = child(node, "signature");
    if (sig == nullptr) return kit::NewError("prekey node doesn't contain signature tag");
    const Bytes* sig_bytes = sig->Content.ByteContent();
    if (sig_bytes == nullptr) {
      return kit::Errorf("prekey signature has unexpected content (%s)", sig->Content.TypeName());
    }
    std::string_view s = sig_bytes->data.view();
    if (s.size() != 64) {
      return kit::Errorf("prekey signature has unexpected number of bytes (%d, expected 64)", s.size());
    }
    keys::Signature out{};
    std::memcpy(out.data(), s.data(), 64);
    key.Signature = out;
  }
  return key;
}

// One bad part fails the whole bundle; there is no partial result. The signature is checked for
// its length only, not against the identity key.
kit::Result<std::shared_ptr<const Bundle>> nodeToPreKeyBundle(uint32_t deviceID, const Node& node) {
  // Looked at before anything else, so an `error` child wins even when the rest of the bundle is
  // complete.
  if (const Node* err_node = child(node, "error")) {
    return kit::Errorf("got error getting prekeys: %s", err_node->String());
  }
  const Bytes* reg = FixedBytesChild(node, "registration", 4);
  if (reg == nullptr) return kit::NewError("invalid registration ID in prekey response");
  std::string_view r = reg->data.view();
  // Big endian: bytes 00 00 30 39 give 12345.
  uint32_t registrationID = (uint32_t(uint8_t(r[0])) << 24) | (uint32_t(uint8_t(r[1])) << 16) |
                            (uint32_t(uint8_t(r[2])) << 8) | uint32_t(uint8_t(r[3]));

  // The registration ID is read from `node` itself, but the identity and both prekeys may sit in a
  // `keys` wrapper. Without the wrapper they are looked for directly under `node`.
  const Node* keys_node = child(node, "keys");
  if (keys_node == nullptr) keys_node = &node;

  const Bytes* identity = FixedBytesChild(*keys_node, "identity", 32);
  if (identity == nullptr) return kit::NewError("invalid identity key in prekey response");
  keys::Key identityKey{};
  std::memcpy(identityKey.data(), identity->data.view().data(), 32);

  std::optional<keys::PreKey> one_time;
  // A bundle without a one-time prekey is valid, but one that is present and malformed is an
  // error, not treated as absent.
  if (const Node* key_node = child(*keys_node, "key")) {
    auto k = nodeToPreKey(*key_node);
    if (!k.ok()) return kit::Errorf("invalid prekey in prekey response: %w", k.error());
    one_time = *k;
  }

  // A missing `skey` node gets the same error text as one without an ID, so the two cases can't be
  // told apart by the message.
  const Node* skey_node = child(*keys_node, "skey");
  kit::Result<keys::PreKey> signed_key =
      skey_node != nullptr ? nodeToPreKey(*skey_node)
                           : kit::Result<keys::PreKey>(kit::NewError("prekey node doesn't contain ID tag"));
  if (!signed_key.ok()) return kit::Errorf("invalid signed prekey in prekey response: %w", signed_key.error());
  if (!signed_key->Signature.has_value()) {
    // Only an `skey` node carries a signature; a missing one was refused above.
    return kit::NewError("invalid signed prekey in prekey response");
  }

  std::array<uint8_t, 64> signature{};
  std::memcpy(signature.data(), signed_key->Signature->data(), 64);
  // The ID and the public key both hang on `one_time`, so they are present or absent together. The
  // empty optional keeps "no prekey" apart from a prekey whose ID is 0.
  auto preKeyID = one_time ? signal_protocol::optional::NewOptionalUint32(one_time->KeyID)
                           : signal_protocol::optional::NewEmptyUint32();
  signal_protocol::ecc::ECPublicKeyPtr preKeyPublic = one_time ? publicKey(one_time->KeyPair.Pub) : nullptr;
  return std::make_shared<const Bundle>(registrationID, deviceID, preKeyID, std::move(preKeyPublic), signed_key->KeyID,
                                        publicKey(signed_key->KeyPair.Pub), signature,
                                        signal_protocol::identity::NewKey(publicKey(identityKey)));
}

namespace send {

kit::Result<int> PreKeys::getServerPreKeyCount(const kit::Context& ctx) {
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = Nodes{Node{"count", {}, {}}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) return kit::Errorf("failed to get prekey count on server: %w", resp.error());
  const Node& count_node = (*resp)->GetChildByTag("count");
  auto ag = count_node.AttrGetter();
  // The getter keeps the error of a missing or non-numeric value, so `val` means nothing until
  // ag.Error() has been checked. An answer without a `count` child ends in the same error.
  int64_t val = ag.Int("value");
  if (kit::Error err = ag.Error()) return err;
  return static_cast<int>(val);
}

kit::Time PreKeys::lastPreKeyUpload() {
  // An upload holds this lock while it waits for the server, so the call can block for as long as
  // that upload runs.
  std::lock_guard<std::mutex> lk(uploadPreKeysLock_);
  return lastPreKeyUpload_;
}

// Works in a fixed order: race guard, keys from the store, request, marking, then the time and the
// event. Each failure returns before the last two, so a broken upload neither starts the guard
// window nor signals completion.
void PreKeys::uploadPreKeys(const kit::Context& ctx, bool initialUpload) {
  std::lock_guard<std::mutex> lk(uploadPreKeysLock_);
  waLog::Logger& log = services_.Log();
  // With a last upload at 12:00 the guard applies up to, but not at, 12:10. The time is read
  // directly because lastPreKeyUpload() would lock the same non-recursive mutex again.
  if (!lastPreKeyUpload_.IsZero() && lastPreKeyUpload_.Add(kPreKeyRaceGuardWindow).After(services_.Clock()->Now())) {
    auto count = getServerPreKeyCount(ctx);
    // A failed count query counts as 0: the upload goes on.
    if (count.ok() && *count >= kPreKeyRaceGuardCount) {
      log.Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  // Held to the end of the upload: `pub` below refers into the device.
  std::shared_ptr<store::Device> device = services_.Store();
  if (!device) {
    log.Errorf("Failed to get prekeys to upload: %v", kit::NewError("no device store"));
    return;
  }
  std::string registration = kit::BigEndian32(device->RegistrationID);
  uint32_t wanted = initialUpload ? kWantedPreKeyCount : kMinPreKeyUploadCount;
  // Keys that were never marked as uploaded are offered again, so a retry after a failed request
  // sends the same IDs.
  auto pre_keys = device->PreKeys()->GetOrGenPreKeys(ctx, wanted);
  if (!pre_keys.ok()) {
    log.Errorf("Failed to get prekeys to upload: %v", pre_keys.error());
    return;
  }
  if (pre_keys->empty()) {
    // The marking needs a last key; the store always returns what was asked.
    log.Errorf("Failed to get prekeys to upload: %v", kit::NewError("the prekey store returned no keys"));
    return;
  }
  log.Infof("Uploading %d new prekeys to server", pre_keys->size());

  std::vector<Node> key_nodes = preKeysToNodes(*pre_keys);
  // Only the nodes are moved from; `pre_keys` stays intact because its last ID is needed for the
  // marking.
  Nodes list(std::make_move_iterator(key_nodes.begin()), std::make_move_iterator(key_nodes.end()));
  const auto& pub = device->IdentityKey.Pub;
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = kIQSet;
  q.To = ServerJID;
  // Built in place: an initializer list would copy every key node.
  Nodes content;
  content.reserve(5);
  content.push_back(Node{"registration", {}, Bytes{registration}});
  content.push_back(Node{"type", {}, Bytes{std::string(1, static_cast<char>(kDjbKeyType))}});
  content.push_back(Node{"identity", {}, Bytes{std::string(reinterpret_cast<const char*>(pub.data()), pub.size())}});
  content.push_back(Node{"list", {}, std::move(list)});
  // Goes out as `skey` only because the device's signed prekey carries a signature; without one
  // preKeyToNode would make it a `key`.
  content.push_back(preKeyToNode(device->SignedPreKey));
  q.Content = std::move(content);
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) {
    log.Errorf("Failed to send request to upload prekeys: %v", resp.error());
    return;
  }
  log.Debugf("Got response to uploading prekeys");
  // Done only after the server has accepted the request. The last ID stands for the whole batch,
  // so this depends on the order in which the store returned the keys.
  if (kit::Error err = device->PreKeys()->MarkPreKeysAsUploaded(ctx, pre_keys->back().KeyID)) {
    log.Warnf("Failed to mark prekeys as uploaded: %v", err);
    return;
  }
  // Taken after the reply, so the guard window starts at the end of the upload, not at its start.
  lastPreKeyUpload_ = services_.Clock()->Now();
  uploaded_.Set();
}

// Fails as a whole only when the request fails or the answer has no children. A bad bundle becomes
// the error of its own device and leaves the others usable.
kit::Result<std::unordered_map<types::JID, preKeyResp>> PreKeys::fetchPreKeys(const kit::Context& ctx,
                                                                              const std::vector<types::JID>& jids) {
  Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) users.push_back(Node{"user", {{"jid", jid}, {"reason", "identity"}}, {}});
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = kIQGet;
  q.To = ServerJID;
  q.Content = Nodes{Node{"key", {}, std::move(users)}};
  auto resp = services_.SendIQ(ctx, std::move(q));
  if (!resp.ok()) return kit::Errorf("failed to send prekey request: %w", resp.error());
  const Node& answer = **resp;
  if (answer.GetChildren().empty()) return kit::NewError("got empty response to prekey request");
  std::unordered_map<types::JID, preKeyResp> out;
  const Node& list = answer.GetChildByTag("list");
  // An answer with children but no `list` gives an empty map, not an error.
  for (const Node& user : list.GetChildren()) {
    if (user.Tag.view() != "user") continue;
    types::JID jid = user.AttrGetter().OptionalJIDOrEmpty("jid");
    auto bundle = nodeToPreKeyBundle(jid.Device, user);
    // Exactly one of the two fields gets filled: the bundle on success, the error otherwise.
    preKeyResp r;
    if (bundle.ok()) {
      r.bundle = *bundle;
    } else {
      r.err = bundle.error();
    }
    // If the answer names a device twice, the later entry replaces the earlier one.
    out[jid] = std::move(r);
  }
  return out;
}

std::unordered_map<types::JID, std::shared_ptr<const Bundle>> PreKeys::fetchPreKeysNoError(
    const kit::Context& ctx, const std::vector<types::JID>& jids) {
  std::unordered_map<types::JID, std::shared_ptr<const Bundle>> out;
  // Without this an empty list would still cost a query to the server.
  if (jids.empty()) return out;
  auto resp = fetchPreKeys(ctx, jids);
  if (!resp.ok()) {
    // Gives the form "[a b]", with a space between the devices and none before the first.
    std::string list = "[";
    for (size_t i = 0; i < jids.size(); i++) list += (i ? " " : "") + jids[i].String();
    list += "]";
    services_.Log().Warnf("Failed to fetch prekeys for %s with no existing session: %v", list, resp.error());
    return out;
  }
  // Goes over the devices that were asked for, not over the answer, so an entry for some other
  // device never reaches the caller.
  for (const auto& jid : jids) {
    auto it = resp->find(jid);
    if (it != resp->end() && it->second.err) {
      services_.Log().Warnf("Failed to fetch prekey for %s: %v", jid, it->second.err);
      continue;
    }
    // A device the answer didn't mention gets an entry with a null bundle, unlike one with an
    // error, which gets no entry. Callers have to check the pointer as well as the key.
    out[jid] = it != resp->end() ? it->second.bundle : nullptr;
  }
  return out;
}

}  // namespace send
}  // namespace chatlane
