/*
 * Keeps a device record's identity and store bindings consistent across threads, and builds the
 * payload the client presents when it connects. The accessors hand out shared pointers under `mu`,
 * falling back to a refusing store while nothing is bound, so callers need no null check for
 * stores or the LID map. Saving and deleting go through the bound container, and deletion then
 * turns the record into a dead one. The payload starts from a template built once and becomes a
 * registration or a login depending on whether an ID is set.
 */
#include "chatlane/store/device.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/store/noop.h"

namespace chatlane::store {

namespace {

const kit::Error ErrStoreNotBound = kit::NewError("device store is not initialized");

}  // namespace

types::JID Device::GetJID() const {
  std::shared_lock<std::shared_mutex> lk(mu);
  return ID.value_or(types::JID());
}

types::JID Device::GetLID() const {
  std::shared_lock<std::shared_mutex> lk(mu);
  return LID;
}

// The caller's shared pointer keeps a store alive even if Delete or SetAllStores swaps it
// meanwhile, so fetch it afresh instead of holding it across a deletion. The fallback is one
// static instance shared by all unbound records.
std::shared_ptr<AllSessionSpecificStores> Device::Stores() const {
  std::shared_lock<std::shared_mutex> lk(mu);
  if (stores_) return stores_;
  static const auto kUnbound = std::make_shared<NoopStore>(ErrStoreNotBound);
  return kUnbound;
}

std::shared_ptr<LIDStore> Device::LIDs() const {
  std::shared_lock<std::shared_mutex> lk(mu);
  if (lids_) return lids_;
  static const auto kUnbound = std::make_shared<NoopStore>(ErrStoreNotBound);
  return kUnbound;
}

std::shared_ptr<DeviceContainer> Device::Container() const {
  std::shared_lock<std::shared_mutex> lk(mu);
  return container_;
}

// Passing null makes the record unbound again, since Stores() then returns its fallback.
void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  std::unique_lock<std::shared_mutex> lk(mu);
  stores_ = std::move(stores);
}

void Device::SetShared(std::shared_ptr<LIDStore> lids, std::shared_ptr<DeviceContainer> container) {
  std::unique_lock<std::shared_mutex> lk(mu);
  lids_ = std::move(lids);
  container_ = std::move(container);
}

Error Device::Save(const Context& ctx) {
  std::shared_ptr<DeviceContainer> container;
  {
    std::shared_lock<std::shared_mutex> lk(mu);
    if (Deleted) return ErrDeletedDeviceUse;
    // The container is copied out so that `mu` is released before PutDevice receives this record.
    // std::shared_mutex is not recursive, so a container that locked `mu` during the call, for
    // example through SetAllStores, would deadlock otherwise.
    container = container_;
  }
  if (!container) return ErrStoreNotBound;
  return container->PutDevice(ctx, *this);
}

Error Device::Delete(const Context& ctx) {
  std::shared_ptr<DeviceContainer> container;
  {
    std::shared_lock<std::shared_mutex> lk(mu);
    if (Deleted) return {};
    container = container_;
  }
  if (!container) return ErrStoreNotBound;
  // The row goes first: on failure the error returns here and the record keeps its ID, stores and
  // usable state, so Delete can be tried again.
  TRY(container->DeleteDevice(ctx, *this));
  // ID, LID, the flag and the stores change under one exclusive lock, so no reader holding `mu`
  // sees a half-deleted record. The LID map and the container stay bound.
  std::unique_lock<std::shared_mutex> lk(mu);
  ID.reset();
  LID = types::JID();
  Deleted = true;
  stores_ = std::make_shared<NoopStore>(ErrDeletedDeviceUse);
  return {};
}

Result<types::JID> Device::GetAltJID(const Context& ctx, const types::JID& jid) {
  if (jid.Server == types::DefaultUserServer) return LIDs()->GetLIDForPN(ctx, jid);
  if (jid.Server == types::HiddenUserServer) return LIDs()->GetPNForLID(ctx, jid);
  return types::JID();
}

// ---- handshake payloads

const WAVersionContainer ClientVersion{2, 3000, 1052556849};

std::string WAVersionContainer::String() const {
  return std::to_string(primary) + "." + std::to_string(secondary) + "." + std::to_string(tertiary);
}

// Returns the 16 raw digest bytes, not hex text. For ClientVersion the hashed text is
// "2.3000.1052556849".
std::string WAVersionContainer::Hash() const {
  std::string text = String();
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion WAVersionContainer::ProtoAppVersion() const {
  WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion v;
  v.set_primary(primary);
  v.set_secondary(secondary);
  v.set_tertiary(tertiary);
  return v;
}

const std::string& ClientBuildHash() {
  static const std::string kHash = ClientVersion.Hash();
  return kHash;
}

const WAWebProtobufsWa6::ClientPayload& PayloadTemplate() {
  // A function-local static is initialized once, even with concurrent first callers;
  // GetClientPayload copies it before changing anything.
  static const WAWebProtobufsWa6::ClientPayload kTemplate = [] {
    using namespace WAWebProtobufsWa6;
    ClientPayload p;
    auto* ua = p.mutable_useragent();
    ua->set_platform(ClientPayload_UserAgent_Platform_WEB);
    *ua->mutable_appversion() = ClientVersion.ProtoAppVersion();
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(ClientPayload_UserAgent_ReleaseChannel_RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    p.mutable_webinfo()->set_websubplatform(ClientPayload_WebInfo_WebSubPlatform_WEB_BROWSER);
    p.set_connecttype(ClientPayload_ConnectType_WIFI_UNKNOWN);
    p.set_connectreason(ClientPayload_ConnectReason_USER_ACTIVATED);
    return p;
  }();
  return kTemplate;
}

const WACompanionReg::DeviceProps& CompanionProps() {
  static const WACompanionReg::DeviceProps kProps = [] {
    using namespace WACompanionReg;
    DeviceProps p;
    p.set_os("chatlane");
    auto* v = p.mutable_version();
    v->set_primary(0);
    v->set_secondary(1);
    v->set_tertiary(0);
    p.set_platformtype(DeviceProps_PlatformType_UNKNOWN);
    p.set_requirefullsync(false);
    auto* h = p.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_thumbnailsyncdayslimit(60);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
    return p;
  }();
  return kProps;
}

WAWebProtobufsWa6::ClientPayload Device::GetClientPayload() const {
  // ID is read directly below because GetJID would lock `mu` a second time on the same thread,
  // which std::shared_mutex does not permit.
  std::shared_lock<std::shared_mutex> lk(mu);
  WAWebProtobufsWa6::ClientPayload p = PayloadTemplate();
  if (!ID) {
    auto* reg = p.mutable_devicepairingdata();
    const uint32_t rid = RegistrationID;
    // Big-endian, whatever the host's byte order: 0x12345678 becomes 12 34 56 78.
    const char regid[4] = {static_cast<char>(rid >> 24), static_cast<char>(rid >> 16), static_cast<char>(rid >> 8),
                           static_cast<char>(rid)};
    // The explicit length matters because the bytes may include zeros, which would end a C string
    // early.
    reg->set_eregid(regid, 4);
    reg->set_ekeytype(std::string(1, '\x05'));
    reg->set_eident(IdentityKey.Pub.data(), IdentityKey.Pub.size());
    const uint32_t sid = SignedPreKey.KeyID;
    // Only the low 24 bits are sent, high byte first: key ID 258 becomes 00 01 02.
    const char skeyid[3] = {static_cast<char>(sid >> 16), static_cast<char>(sid >> 8), static_cast<char>(sid)};
    reg->set_eskeyid(skeyid, 3);
    reg->set_eskeyval(SignedPreKey.KeyPair.Pub.data(), SignedPreKey.KeyPair.Pub.size());
    if (SignedPreKey.Signature) reg->set_eskeysig(SignedPreKey.Signature->data(), SignedPreKey.Signature->size());
    reg->set_buildhash(ClientBuildHash());
    // The properties travel as a serialized message inside a bytes field, not as a nested message.
    reg->set_deviceprops(CompanionProps().SerializeAsString());
    p.set_passive(false);
    p.set_pull(false);
    return p;
  }
  // An ID that is present but empty is a broken invariant, distinct from being unpaired, so the
  // process stops before a login without a user is built.
  if (ID->IsEmpty()) {
    std::fputs("fatal: GetClientPayload called with empty JID\n", stderr);
    std::abort();
  }
  p.set_username(ID->UserInt());
  p.set_device(ID->Device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  if (!p.has_lc()) p.set_lc(1);
  return p;
}

}  // namespace chatlane::store
