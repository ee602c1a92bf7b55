// The retry component's peers over the send and query areas' components.
#include "chatlane/receive/retry_peers.h"

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/groups.h"
#include "chatlane/send/msgsecret.h"

namespace chatlane::receive {

// The send area's peer send to the own devices.
kit::Error RetryComponents::SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
  // The sender takes a mutable message, so it works on a local copy and the caller's `msg` cannot
  // change.
  WAWebProtobufsE2E::Message copy = msg;
  // Only the error half of the returned pair is passed on.
  return sender_.SendPeerMessage(ctx, &copy).second;
}

// ---- Incoming retry receipts: the send area's ring and encryption.
RecentMessage RetryComponents::GetRecentMessage(const types::JID& chat, const std::string& id) {
  auto found = sender_.recent_messages().Lookup(chat, id);
  RecentMessage out;
  // When both `msg` and `fb` come back null, the result's empty() is true, which is how a miss
  // shows.
  out.wa = std::move(found.msg);
  out.fb = std::move(found.fb);
  out.recipients = std::move(found.recipients);
  return out;
}
kit::Result<std::vector<types::JID>> RetryComponents::GetChatMembers(const kit::Context& ctx, const types::JID& chat) {
  // Broadcast lists have their own lookup; a chat on another server is treated as a group.
  if (chat.Server == types::BroadcastServer) return groups_.getBroadcastListParticipants(ctx, chat);
  auto group = groups_.getCachedGroupData(ctx, chat);
  if (!group.ok()) return group.error();
  // No error but no group data either: the answer is an empty list, so a failed lookup and an
  // unknown group stay distinct for the caller.
  if (!*group) return std::vector<types::JID>{};
  return (*group)->Members;
}
kit::Result<std::string> RetryComponents::EncryptForAssistantBot(const kit::Context& ctx, const std::string& id,
                                                                 const WAWebProtobufsE2E::Message& msg,
                                                                 const types::JID& bot) {
  return send::encryptWASAMessage(ctx, services_.Store().get(), services_.OwnLID(), services_.Random(), id, msg, bot);
}
kit::Result<std::unordered_map<types::JID, preKeyResp>> RetryComponents::FetchPreKeys(
    const kit::Context& ctx, const std::vector<types::JID>& jids) {
  return pre_keys_.fetchPreKeys(ctx, jids);
}
// Returns nothing, so a failure to lock shows only in the log and the caller goes on with the
// sessions unmoved.
void RetryComponents::MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  // Both addresses of the device stay locked while its sessions move.
  auto guard = locks_.Sessions().LockMany(ctx, {send::SignalAddressText(pn), send::SignalAddressText(lid)});
  if (!guard.ok()) {
    services_.Log().Warnf("Failed to lock sessions of %s to move them to %s: %v", pn, lid, guard.error());
    return;
  }
  // `guard` lives until the function returns, so both addresses stay locked for the whole move.
  sessions_.migrateSessionStore(ctx, pn, lid);
}
kit::Result<std::pair<binary::Node, bool>> RetryComponents::EncryptMessageForDevice(
    const kit::Context& ctx, const std::string& plaintext,
    const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle, const binary::AttrMap& encAttrs,
    const types::JID& to) {
  // A null `bundle` means the stored session is used. The flag in the result tells the caller
  // whether the stanza needs the device identity.
  return sender_.encryptMessageForDevice(ctx, plaintext, bundle, &encAttrs, to);
}
kit::Result<binary::Node> RetryComponents::EncryptMessageForDeviceV3(
    const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
    const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to) {
  // Unlike version 2, this goes through the shared session steps, takes the bundle as a raw
  // pointer that the caller keeps alive during the call, and returns the node without a prekey
  // flag.
  return sessions_.encryptMessageForDeviceV3(ctx, payload, skdm, dsm, bundle, encAttrs, to);
}
binary::Node RetryComponents::DeviceIdentityNode() { return sender_.makeDeviceIdentityNode(); }

}  // namespace chatlane::receive
