// QR pairing: the "iq" stanza handler with its two pairing queries and the
// device-identity checks.
#include "chatlane/pairing/pair.h"

#include <cmath>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <openssl/crypto.h>

#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/connection/connection.h"
#include "chatlane/core/errors.h"
#include "chatlane/pairing/pairing.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/store/device.h"
#include "kit/encoding.h"
#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"
#include "signal/kdf/kdf.h"

namespace chatlane::pairing {

namespace {

std::string KeyText(const keys::Key& k) {
  return kit::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// The returned pointer belongs to the node and is valid only while the node lives.
const binary::Node* child(const binary::Node& n, std::string_view tag) {
  auto [c, ok] = n.GetOptionalChildByTag(tag);
  return ok ? c : nullptr;
}

// A missing child and one whose content is not bytes both give an empty string, so callers cannot
// tell them apart from empty content.
std::string ChildBytes(const binary::Node& n, std::string_view tag) {
  const binary::Node* c = child(n, tag);
  if (c == nullptr) return {};
  const binary::Bytes* b = c->Content.ByteContent();
  return b ? std::string(b->data.view()) : std::string();
}

std::string ChildAttrText(const binary::Node& n, std::string_view tag, std::string_view attr) {
  const binary::Node* c = child(n, tag);
  if (c == nullptr) return {};
  return c->AttrGetter().OptionalString(attr);
}

types::JID ChildAttrJID(const binary::Node& n, std::string_view tag, std::string_view attr) {
  const binary::Node* c = child(n, tag);
  if (c == nullptr) return {};
  return c->AttrGetter().OptionalJIDOrEmpty(attr);
}

// A fresh copy of the four fields of a signed identity: a message decoded
// from the wire keeps unknown fields, which must not reach what is stored
// or re-encoded.
WAAdv::ADVSignedDeviceIdentity CleanIdentity(const WAAdv::ADVSignedDeviceIdentity& in) {
  WAAdv::ADVSignedDeviceIdentity out;
  // The has_ tests keep an absent field absent. Setting it to an empty string instead would mark
  // it present and add it to the encoded bytes.
  if (in.has_details()) out.set_details(in.details());
  if (in.has_accountsignaturekey()) out.set_accountsignaturekey(in.accountsignaturekey());
  if (in.has_accountsignature()) out.set_accountsignature(in.accountsignature());
  if (in.has_devicesignature()) out.set_devicesignature(in.devicesignature());
  return out;
}

}  // namespace

// The device fields a pairing writes, as they were before it; put back
// when the pairing fails so that the record is again an unpaired one.
struct Pairing::IdentitySnapshot {
  // No value means that the record had no ID, which is different from an empty JID.
  std::optional<types::JID> ID;
  types::JID LID;
  std::optional<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string BusinessName;
  std::string Platform;
  bool Initialized = false;

  static IdentitySnapshot Take(store::Device& d) {
    // All fields are copied under one lock, so the snapshot cannot mix values from before and
    // after another task's write.
    std::shared_lock<std::shared_mutex> lk(d.mu);
    return IdentitySnapshot{d.ID, d.LID, d.Account, d.BusinessName, d.Platform, d.Initialized};
  }

  // A record that had never been stored is made unbound again, even after
  // a Delete marked it deleted, so that the next pairing can save it.
  void Restore(store::Device& d) const {
    // Only a record that was not Initialized before the pairing loses its stores; one that was
    // already saved keeps them.
    if (!Initialized) d.SetAllStores(nullptr);
    std::unique_lock<std::shared_mutex> lk(d.mu);
    d.ID = ID;
    d.LID = LID;
    d.Account = Account;
    d.BusinessName = BusinessName;
    d.Platform = Platform;
    if (!Initialized) {
      d.Initialized = false;
      d.Deleted = false;
    }
  }
};

std::string makeQRData(std::string_view ref, const keys::Key& noise_pub, const keys::Key& identity_pub,
                       std::string_view adv_secret, std::string_view client_type) {
  std::string out;
  // A 32-byte value takes 44 Base64 characters, so 45 for each of the three and 4 for the commas
  // is slightly more than needed and avoids growth.
  out.reserve(kQRLinkPrefix.size() + kQRLinkPath.size() + ref.size() + 3 * 45 + 4 + client_type.size());
  out.append(kQRLinkPrefix).append(kQRLinkPath).append(ref);
  // The fields have no names, only positions: ref, noise key, identity key, ADV secret, client
  // type. Changing the order changes what a scanner reads.
  out.append(",").append(KeyText(noise_pub));
  out.append(",").append(KeyText(identity_pub));
  out.append(",").append(kit::Base64Encode(adv_secret));
  out.append(",").append(client_type);
  return out;
}

// For a hosted account the MAC covers the prefix followed by the details, otherwise the details
// alone. The same input therefore gives different MACs for the two account types.
std::string AdvIdentityHMAC(std::string_view adv_secret, std::string_view details, bool hosted) {
  signal_protocol::ecc::KeyBytes mac =
      hosted ? signal_protocol::kdf::HmacSha256(adv_secret, {kAdvHostedPrefixDeviceIdentityAccountSignature, details})
             : signal_protocol::kdf::HmacSha256(adv_secret, {details});
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& own_identity,
                            bool is_hosted) {
  // The sizes are tested first, so the key and signature calls below get exactly 32 and 64 bytes.
  // A missing field has size 0 and fails here.
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  std::string msg(is_hosted ? kAdvHostedPrefixDeviceIdentityAccountSignature : kAdvPrefixAccountSignature);
  msg += identity.details();
  // This device's own public key is part of the signed message, so a signature made for another
  // device's key does not verify here.
  msg += keys::KeyBytes(own_identity.Pub);
  auto key =
      signal_protocol::ecc::NewDjbECPublicKey(signal_protocol::ecc::KeyFromBytes(identity.accountsignaturekey()));
  return signal_protocol::ecc::VerifySignature(*key, msg, std::string_view(identity.accountsignature()));
}

std::string generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& own_identity,
                                    kit::RandomSource& rand) {
  std::string msg(kAdvPrefixDeviceSignature);
  msg += identity.details();
  msg += keys::KeyBytes(own_identity.Pub);
  // The account signature key is signed as well, so it must still be in the identity at this
  // point. StorePairedDevice clears it only from its own copy, later.
  msg += identity.accountsignaturekey();
  signal_protocol::ecc::KeyBytes priv;
  std::copy(own_identity.Priv.begin(), own_identity.Priv.end(), priv.begin());
  auto key = signal_protocol::ecc::NewDjbECPrivateKey(priv);
  signal_protocol::ecc::Signature sig = signal_protocol::ecc::CalculateSignature(*key, msg, rand);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

std::string Pairing::getQRClientType() {
  // The choice falls through three levels: the configured value, then the companion platform type,
  // then the user agent platform. CHROME gives "1" whatever the user agent says, while a type not
  // listed here combined with MACOS gives "c".
  if (std::string set = settings_.QRClientType; !set.empty()) return set;
  using WACompanionReg::DeviceProps;
  switch (store::CompanionProps().platformtype()) {
    case WACompanionReg::DeviceProps_PlatformType_CHROME:
      return "1";
    case WACompanionReg::DeviceProps_PlatformType_EDGE:
      return "2";
    case WACompanionReg::DeviceProps_PlatformType_FIREFOX:
      return "3";
    case WACompanionReg::DeviceProps_PlatformType_IE:
      return "4";
    case WACompanionReg::DeviceProps_PlatformType_OPERA:
      return "5";
    case WACompanionReg::DeviceProps_PlatformType_SAFARI:
      return "6";
    case WACompanionReg::DeviceProps_PlatformType_UWP:
      return "8";
    case WACompanionReg::DeviceProps_PlatformType_ANDROID_PHONE:
      return "e";
    default:
      break;
  }
  switch (store::PayloadTemplate().useragent().platform()) {
    case WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_WEB:
      return "9";
    case WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS:
      return "c";
    default:
      return "0";
  }
}

std::string Pairing::makeQRData(std::string_view ref) {
  const std::shared_ptr<store::Device>& device = services_.Store();
  // The code carries the ADV secret as it is now. VerifyPairIdentity reads the secret again when
  // the answer comes, so a rotation in between makes answers to older codes fail the HMAC check.
  return pairing::makeQRData(ref, device->NoiseKey.Pub, device->IdentityKey.Pub, linking_.GetAdvSecret(),
                             getQRClientType());
}

// Acts only on a stanza with exactly one child whose "from" is a JID equal to ServerJID. Anything
// else is ignored without a log line, as is an unknown child tag.
void Pairing::handleIQ(const kit::Context& ctx, const NodePtr& node) {
  const binary::Nodes& children = node->GetChildren();
  if (children.size() != 1) return;
  const binary::Value* from = node->Attrs.Find("from");
  if (from == nullptr || from->JID() == nullptr || *from->JID() != ServerJID) return;
  std::string_view tag = children[0].Tag.view();
  if (tag == "pair-device") {
    handlePairDevice(ctx, node);
  } else if (tag == "pair-success") {
    handlePairSuccess(ctx, node);
  }
}

void Pairing::handlePairDevice(const kit::Context& ctx, const NodePtr& node) {
  // A linking is now under way, so the connection counts as unpaired until ConfirmPairing sets the
  // flag again.
  conn_.paired = false;
  const binary::Node& pair_device = node->GetChildByTag("pair-device");
  binary::Node ack{"iq", {{"type", "result"}}, {}};
  // The address and id are copied from the request as they came; one that is absent stays absent
  // in the acknowledgement.
  if (const binary::Value* to = node->Attrs.Find("from")) ack.Attrs.Set("to", *to);
  if (const binary::Value* id = node->Attrs.Find("id")) ack.Attrs.Set("id", *id);
  waLog::Logger& log = services_.Log();
  // A failed acknowledgement is only logged, and the codes are still built and reported.
  if (kit::Error err = services_.SendNode(ctx, ack)) {
    log.Warnf("Failed to send acknowledgement for pair-device request: %v", err);
  }

  std::vector<std::string> codes;
  const binary::Nodes& refs = pair_device.GetChildren();
  // A malformed entry is skipped and the others keep their order: with three refs of which the
  // second has no bytes, the event holds the first and third codes. It is dispatched even if no
  // code is left.
  for (size_t i = 0; i < refs.size(); i++) {
    const binary::Node& ref = refs[i];
    if (ref.Tag.view() != "ref") {
      log.Warnf("pair-device node contains unexpected child tag %s at index %d", ref.Tag.view(), i);
      continue;
    }
    const binary::Bytes* b = ref.Content.ByteContent();
    if (b == nullptr) {
      // The content's dynamic type name stands where the format's %T would.
      log.Warnf("pair-device node contains unexpected child content type %s at index %d", ref.Content.TypeName(), i);
      continue;
    }
    codes.push_back(makeQRData(b->data.view()));
  }
  // A report: nothing here depends on whether a handler took it.
  (void)services_.DispatchEvent(events::MakeEvent(events::QR{std::move(codes)}));
}

void Pairing::handlePairSuccess(const kit::Context& ctx, const NodePtr& node) {
  const binary::Value* id_value = node->Attrs.Find("id");
  if (id_value == nullptr || id_value->Text() == nullptr) {
    // Without an id there is no request to answer; a confirmation or pair
    // error with an empty id would answer nothing the service asked.
    services_.Log().Warnf("Ignoring pair-success without a request ID");
    return;
  }
  auto ag = node->AttrGetter();
  kit::Time t = ag.OptionalUnixTime("t");
  // A zero time means that the attribute gave no usable time, and the previous offset is kept.
  if (!t.IsZero()) {
    // Local time is rounded to the nearest second before the subtraction. With a local clock of
    // 10,600 ms and a server time of 15 s, local_sec is 11 and the offset is 4, the amount to add
    // to local time.
    const int64_t local_sec =
        static_cast<int64_t>(std::llround(static_cast<double>(services_.Clock()->Now().UnixMilli()) / 1000.0));
    conn_.serverTimeOffset = t.Unix() - local_sec;
  }
  std::string req_id(id_value->Text()->view());
  const binary::Node& ps = node->GetChildByTag("pair-success");
  std::string device_identity = ChildBytes(ps, "device-identity");
  PairDetails details;
  details.BusinessName = ChildAttrText(ps, "biz", "name");
  // Missing children give empty JIDs and names here instead of an error. StorePairedDevice skips
  // the LID mapping when either JID is empty.
  details.DeviceJID = ChildAttrJID(ps, "device", "jid");
  details.LID = ChildAttrJID(ps, "device", "lid");
  details.Platform = ChildAttrText(ps, "platform", "name");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  // The props are only passed on in the success and error events, so a parse failure does not stop
  // the pairing.
  if (kit::Error err = proto::Unmarshal(ChildBytes(ps, "client-props"), props.get())) {
    services_.Log().Warnf("Failed to parse client pairing props: %v", err);
  }

  // The pairing runs in its own task, which owns the extracted values and so does not need the
  // stanza. It uses the context captured here and ignores the one the task is given.
  services_.Go("pair", [this, ctx, device_identity = std::move(device_identity), req_id = std::move(req_id),
                        details = std::move(details),
                        props = std::shared_ptr<const WACompanionReg::ClientPairingProps>(std::move(props))](
                           const kit::Context&) {
    kit::Error err = handlePair(ctx, device_identity, req_id, details);
    if (err) {
      services_.Log().Errorf("Failed to pair device: %v", err);
      // The connection is dropped before the event goes out, so a PairError handler runs after the
      // disconnect request. This branch serves every failure of handlePair, including a local
      // rejection.
      connection_.Disconnect();
      // A report: nothing here depends on whether a handler took it.
      (void)services_.DispatchEvent(events::MakeEvent(
          events::PairError{details.DeviceJID, details.LID, details.BusinessName, details.Platform, props, err}));
      return;
    }
    services_.Log().Infof("Successfully paired %s", details.DeviceJID);
    // The telemetry of a new session, not bound by the post-login
    // interval.
    services_.Go("unified session", [this](const kit::Context&) { connection_.sendUnifiedSession(false); });
    // A report: nothing here depends on whether a handler took it.
    (void)services_.DispatchEvent(events::MakeEvent(
        events::PairSuccess{details.DeviceJID, details.LID, details.BusinessName, details.Platform, props}));
  });
}

// A send failure is only logged, so callers can return their own error, the actual cause, without
// checking this step.
void Pairing::sendPairError(const kit::Context& ctx, const std::string& id, int code, const std::string& text) {
  binary::Node n{"iq",
                 {{"to", ServerJID}, {"type", "error"}, {"id", id}},
                 binary::Nodes{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
  if (kit::Error err = services_.SendNode(ctx, n)) services_.Log().Errorf("Failed to send pair error node: %v", err);
}

// Checks the answer from the outside in: container, HMAC under the ADV secret, signed identity,
// details, account signature. Only then does it add this device's signature. It writes nothing to
// the device record, so a failure here needs no restore, and each failure is reported to the
// service before the error is returned.
kit::Result<Pairing::VerifiedIdentity> Pairing::VerifyPairIdentity(const kit::Context& ctx,
                                                                   const std::string& device_identity_bytes,
                                                                   const std::string& req_id) {
  const std::shared_ptr<store::Device> device = services_.Store();
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (kit::Error err = proto::Unmarshal(device_identity_bytes, &container)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairProtoError("failed to parse device identity container in pair success message", err);
  }
  const bool hosted_account = container.accounttype() == WAAdv::HOSTED;
  const std::string expected = AdvIdentityHMAC(linking_.GetAdvSecret(), container.details(), hosted_account);
  // The lengths must match first, because the comparison reads expected.size() bytes from both
  // sides. CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not
  // show how many bytes matched.
  if (container.hmac().size() != expected.size() ||
      CRYPTO_memcmp(container.hmac().data(), expected.data(), expected.size()) != 0) {
    services_.Log().Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, req_id, 401, "hmac-mismatch");
    return ErrPairInvalidDeviceIdentityHMAC;
  }

  WAAdv::ADVSignedDeviceIdentity decoded;
  if (kit::Error err = proto::Unmarshal(container.details(), &decoded)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairProtoError("failed to parse signed device identity in pair success message", err);
  }
  VerifiedIdentity out;
  // From here on only the cleaned copy is used, both for verifying and for what is signed, stored
  // and sent back.
  out.signed_identity = CleanIdentity(decoded);
  if (kit::Error err = proto::Unmarshal(out.signed_identity.details(), &out.details)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairProtoError("failed to parse device identity details in pair success message", err);
  }

  // Separate from hosted_account: that flag comes from the container and selects the HMAC input,
  // while this one comes from the inner details and selects the signature prefix.
  const bool hosted_device = out.details.devicetype() == WAAdv::HOSTED;
  if (!verifyAccountSignature(out.signed_identity, device->IdentityKey, hosted_device)) {
    sendPairError(ctx, req_id, 401, "signature-mismatch");
    return ErrPairInvalidDeviceSignature;
  }
  // Replaces any device signature that came with the message. It is made only after the account
  // signature has verified, so the device never signs an identity that failed the check.
  out.signed_identity.set_devicesignature(
      generateDeviceSignature(out.signed_identity, device->IdentityKey, services_.Random()));
  return out;
}

// Writes the identity into the record, saves it, and returns the encoded identity that
// ConfirmPairing sends. Each error path puts the record back from `before` and sends a pair error,
// so the caller only passes the error on.
kit::Result<std::string> Pairing::StorePairedDevice(const kit::Context& ctx, const std::string& req_id,
                                                    const PairDetails& details,
                                                    WAAdv::ADVSignedDeviceIdentity signed_identity,
                                                    const IdentitySnapshot& before) {
  const std::shared_ptr<store::Device> device = services_.Store();
  {
    std::unique_lock<std::shared_mutex> lk(device->mu);
    // The record keeps the full identity, including the account signature key that is removed from
    // the local copy below.
    device->Account = signed_identity;
  }

  // Copied before the clear, since the key is needed again below as the main device's identity,
  // while the encoded form goes out without it.
  const std::string main_device_identity = signed_identity.accountsignaturekey();
  signed_identity.clear_accountsignaturekey();
  auto self_signed = proto::Marshal(signed_identity);
  if (!self_signed.ok()) {
    before.Restore(*device);
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairProtoError("failed to marshal self-signed device identity", self_signed.error());
  }

  {
    // The lock covers just the four writes and is released before the database call.
    std::unique_lock<std::shared_mutex> lk(device->mu);
    device->ID = details.DeviceJID;
    device->LID = details.LID;
    device->BusinessName = details.BusinessName;
    device->Platform = details.Platform;
  }
  if (kit::Error err = device->Save(ctx)) {
    before.Restore(*device);
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairDatabaseError("failed to save device store", err);
  }

  if (!details.LID.IsEmpty() && !details.DeviceJID.IsEmpty()) {
    // A missing mapping does not undo the pairing; the failure is logged and the steps go on.
    if (kit::Error err = device->LIDs()->PutLIDMapping(ctx, details.LID.ToNonAD(), details.DeviceJID.ToNonAD())) {
      services_.Log().Errorf("Failed to store LID-PN mapping for %s -> %s: %v", details.LID.ToNonAD(),
                             details.DeviceJID.ToNonAD(), err);
    }
  }

  types::JID main_device = details.LID;
  // The identity key belongs to the account's main device, number 0, not to this one. A LID with
  // device 5 is therefore stored under device 0.
  main_device.Device = 0;
  if (kit::Error err =
          device->Identities()->PutIdentity(ctx, main_device.SignalAddress().String(), main_device_identity)) {
    // The record has already been saved, so undoing takes a Delete as well. It must come before
    // Restore, which detaches the stores of a never-saved record and clears the Deleted mark. If
    // the Delete fails, that is logged and the restore still happens.
    if (kit::Error del_err = device->Delete(ctx)) {
      services_.Log().Errorf("Failed to delete device after failed pairing: %v", del_err);
    }
    before.Restore(*device);
    sendPairError(ctx, req_id, 500, "internal-error");
    return NewPairDatabaseError("failed to store main device identity", err);
  }
  return std::move(*self_signed);
}

kit::Error Pairing::ConfirmPairing(const kit::Context& ctx, const std::string& req_id, uint32_t key_index,
                                   const std::string& self_signed, const IdentitySnapshot& before) {
  const std::shared_ptr<store::Device> device = services_.Store();
  // Both calls come before the send, so that a disconnect right after the confirmation already
  // finds the connection marked as paired and the disconnect as expected.
  conn_.ExpectDisconnect();
  conn_.paired = true;

  binary::Node confirm{
      "iq",
      {{"to", ServerJID}, {"type", "result"}, {"id", req_id}},
      binary::Nodes{
          binary::Node{"pair-device-sign",
                       {},
                       binary::Nodes{binary::Node{
                           "device-identity", {{"key-index", key_index}}, binary::Bytes{binary::Str(self_signed)}}}}}};
  // The service has no confirmation, so the saved record is deleted, the old fields are put back
  // and the connection is unpaired again. No pair error is sent here, unlike in the earlier steps,
  // because sending is what just failed.
  if (kit::Error err = services_.SendNode(ctx, confirm)) {
    if (kit::Error del_err = device->Delete(ctx)) {
      services_.Log().Errorf("Failed to delete device after failed pairing: %v", del_err);
    }
    before.Restore(*device);
    conn_.paired = false;
    return kit::Errorf("failed to send pairing confirmation: %w", err);
  }
  return {};
}

// Runs the steps in a fixed order: verify, ask the application, take the snapshot, store, confirm.
// The first failure ends the sequence and its error reaches the PairError event.
kit::Error Pairing::handlePair(const kit::Context& ctx, const std::string& device_identity_bytes,
                               const std::string& req_id, const PairDetails& details) {
  auto verified = VerifyPairIdentity(ctx, device_identity_bytes, req_id);
  if (!verified.ok()) return verified.error();
  // The callback runs after the identity has been verified but before anything is written, so a
  // refusal leaves the record untouched. Without a callback the pairing goes ahead.
  if (settings_.PrePairCallback &&
      !settings_.PrePairCallback(details.DeviceJID, details.Platform, details.BusinessName)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return ErrPairRejectedLocally;
  }
  // Must be taken before StorePairedDevice, the first step that changes the record; a later
  // snapshot would restore values of the failed pairing.
  const IdentitySnapshot before = IdentitySnapshot::Take(*services_.Store());
  // Only the signed identity is moved out; verified->details stays intact and supplies the key
  // index for the confirmation.
  auto self_signed = StorePairedDevice(ctx, req_id, details, std::move(verified->signed_identity), before);
  if (!self_signed.ok()) return self_signed.error();
  return ConfirmPairing(ctx, req_id, static_cast<uint32_t>(verified->details.keyindex()), *self_signed, before);
}

}  // namespace chatlane::pairing
