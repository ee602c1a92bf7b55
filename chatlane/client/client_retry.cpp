// The retry component's peers over the client: its settings and the
// application's hooks, the send area's ring, encryption and prekeys, the
// receive area's session moves, and the query area's chat members.
#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/client/client_receive.h"
#include "chatlane/client/client_send.h"
#include "chatlane/core/core.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/groups.h"
#include "chatlane/send/msgsecret.h"

namespace chatlane {

namespace receive {

// The send area's peer send to the own devices.
kit::Error ClientRetryPeers::SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
  // The Client's SendPeerMessage takes a pointer to a message it may change, while this one is
  // lent as const. Sending a copy keeps the caller's message as it was, whatever the send writes
  // into it.
  WAWebProtobufsE2E::Message copy = msg;
  // Only the error goes back to the retry code; the SendResult half of the pair is dropped.
  return cli_.SendPeerMessage(ctx, &copy).second;
}

// ---- Incoming retry receipts: the send area's ring and encryption.
RecentMessage ClientRetryPeers::GetRecentMessage(const types::JID& chat, const std::string& id) {
  // `found` is a local value, so the moves below take its parts without another copy and leave the
  // ring's entry alone. The caller gets all three parts as found, and has to check which of them
  // are set.
  auto found = st_.send->sender.recent_messages().Lookup(chat, id);
  RecentMessage out;
  out.wa = std::move(found.msg);
  out.fb = std::move(found.fb);
  out.recipients = std::move(found.recipients);
  return out;
}
std::shared_ptr<WAWebProtobufsE2E::Message> ClientRetryPeers::GetMessageForRetry(const types::JID& requester,
                                                                                 const types::JID& chat,
                                                                                 const std::string& id) {
  // An application may clear this hook, so it is tested before the call. An unset hook gives null,
  // the same answer as the default hook that NewClient installs.
  if (!cli_.GetMessageForRetry) return nullptr;
  return cli_.GetMessageForRetry(requester, chat, id);
}
bool ClientRetryPeers::PreRetryCallback(const events::Receipt& receipt, const std::string& id, int retry_count,
                                        const std::shared_ptr<WAWebProtobufsE2E::Message>& msg) {
  // Without a hook the answer is true, so the application has a say in a retry only once it has
  // set one.
  if (!cli_.PreRetryCallback) return true;
  return cli_.PreRetryCallback(receipt, id, retry_count, msg);
}
kit::Result<std::vector<types::JID>> ClientRetryPeers::GetChatMembers(const kit::Context& ctx, const types::JID& chat) {
  // A JID on the broadcast server names a broadcast list, whose participants are asked for
  // separately. Every other chat is looked up as a group.
  if (chat.Server == types::BroadcastServer) return st_.groups->getBroadcastListParticipants(ctx, chat);
  auto group = st_.groups->getCachedGroupData(ctx, chat);
  if (!group.ok()) return group.error();
  // A lookup that succeeds with a null group gives an empty member list, not an error. The caller
  // therefore sees three outcomes: a failed lookup, no members known, or the group's members.
  if (!*group) return std::vector<types::JID>{};
  return (*group)->Members;
}
kit::Result<std::string> ClientRetryPeers::EncryptForAssistantBot(const kit::Context& ctx, const std::string& id,
                                                                  const WAWebProtobufsE2E::Message& msg,
                                                                  const types::JID& bot) {
  // This goes through a free function of the send area, not a component, so the device store, the
  // own LID and the random source are passed in at each call.
  return send::encryptWASAMessage(ctx, cli_.Store.get(), st_.core->OwnLID(), st_.core->Random(), id, msg, bot);
}
kit::Result<std::unordered_map<types::JID, preKeyResp>> ClientRetryPeers::FetchPreKeys(
    const kit::Context& ctx, const std::vector<types::JID>& jids) {
  return st_.send->pre_keys.fetchPreKeys(ctx, jids);
}
void ClientRetryPeers::MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  // Both addresses of the device stay locked while its sessions move.
  auto guard = st_.signal_locks.Sessions().LockMany(ctx, {send::SignalAddressText(pn), send::SignalAddressText(lid)});
  // Without both locks the sessions must not be touched, so the move is skipped. The method
  // returns nothing, so the warning is the only sign the caller or a maintainer gets.
  if (!guard.ok()) {
    cli_.Log->Warnf("Failed to lock sessions of %s to move them to %s: %v", pn, lid, guard.error());
    return;
  }
  // The guard lives until the method returns, so the whole move runs under both locks.
  st_.send->sessions.migrateSessionStore(ctx, pn, lid);
}
kit::Result<std::pair<binary::Node, bool>> ClientRetryPeers::EncryptMessageForDevice(
    const kit::Context& ctx, const std::string& plaintext,
    const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle, const binary::AttrMap& encAttrs,
    const types::JID& to) {
  // The sender takes the attributes by pointer. Here they come as a reference, so the pointer is
  // never null and stays valid for the call.
  return st_.send->sender.encryptMessageForDevice(ctx, plaintext, bundle, &encAttrs, to);
}
kit::Result<binary::Node> ClientRetryPeers::EncryptMessageForDeviceV3(
    const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
    const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs, const types::JID& to) {
  // Unlike the method above, this goes to the shared session steps and not to the sender. The
  // pointers are handed on as they came, null ones included.
  return st_.send->sessions.encryptMessageForDeviceV3(ctx, payload, skdm, dsm, bundle, encAttrs, to);
}
binary::Node ClientRetryPeers::DeviceIdentityNode() { return st_.send->sender.makeDeviceIdentityNode(); }

}  // namespace receive

}  // namespace chatlane
