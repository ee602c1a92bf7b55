// The Client's glue to the send area: the core interface over the Client,
// and the Client operations that hand over to the area's components.
#include "chatlane/client/client.h"
#include "chatlane/queries/client_queries.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/group.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/user.h"
#include "chatlane/send/client_area.h"
#include "chatlane/send/send.h"

namespace chatlane {

namespace send {

// Connects the Client and the send area in both directions. The ClientArea overrides pass the
// components' requests on to the Client or to its queries area, while the Client methods further
// down hand prekey and message work to the components, reached through sendArea(). Most of these
// functions only forward; the token issuing and the lazy creation of the area hold logic of their
// own. Locks and caches stay with the Client, so the send area works on the same ones as the
// Client's other users.
kit::Error ClientArea::SendNode(const kit::Context& ctx, const binary::Node& node) { return cli_.sendNode(ctx, node); }
kit::Result<NodePtr> ClientArea::SendIQ(const kit::Context& ctx, InfoQuery query) {
  return cli_.sendIQ(ctx, std::move(query));
}
kit::Time ClientArea::Now() { return cli_.getClock()->Now(); }
// The Client's random source is dereferenced without a check, as is the logger below, so both must
// be set before the send area is used.
kit::RandomSource& ClientArea::Random() { return *cli_.random; }
std::shared_ptr<store::Device> ClientArea::Device() { return cli_.Store; }
waLog::Logger& ClientArea::Log() { return *cli_.Log; }
void ClientArea::PreKeysUploaded() { cli_.PreKeysUploaded.Set(); }

// Returns a snapshot, so a later change on the Client shows only in the next call. The values are
// positional and must follow the field order of Settings; three neighbouring booleans swapped
// would still compile. The messenger configuration is reduced to whether there is one.
Settings ClientArea::SendSettings() {
  return Settings{cli_.AutoTrustIdentity, cli_.MessengerConfig != nullptr, cli_.SendReportingTokens,
                  cli_.UseRetryMessageStore};
}
kit::Result<std::string> ClientArea::SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) {
  return cli_.sendNodeAndGetData(ctx, node);
}
std::shared_ptr<ResponseSlot> ClientArea::WaitResponse(const std::string& id) { return cli_.waitResponse(id); }
void ClientArea::CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) {
  cli_.cancelResponse(id, slot);
}
kit::Result<NodePtr> ClientArea::WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                              kit::Duration timeout) {
  return cli_.waitForReply(ctx, slot, timeout);
}
kit::Result<NodePtr> ClientArea::RetryFrame(const kit::Context& ctx, const std::string& reqType, const std::string& id,
                                            const NodePtr& disconnectNode, kit::Duration timeout,
                                            const std::string& data) {
  return cli_.retryFrame(ctx, reqType, id, disconnectNode, timeout, data);
}
kit::Result<std::vector<types::JID>> ClientArea::GetUserDevices(const kit::Context& ctx,
                                                                const std::vector<types::JID>& users) {
  return cli_.GetUserDevices(ctx, users);
}
kit::Result<std::shared_ptr<const queries::groupMetaCache>> ClientArea::GetCachedGroupData(const kit::Context& ctx,
                                                                                           const types::JID& group) {
  return cli_.getCachedGroupData(ctx, group);
}
kit::Result<std::vector<types::JID>> ClientArea::GetBroadcastListParticipants(const kit::Context& ctx,
                                                                              const types::JID& list) {
  return cli_.getBroadcastListParticipants(ctx, list);
}
// Asks for a single user. A failed lookup returns its error through TRY, while a user absent from
// the answer is no error and gives an empty JID.
kit::Result<types::JID> ClientArea::FetchUserLID(const kit::Context& ctx, const types::JID& user) {
  auto info = TRY(cli_.GetUserInfo(ctx, {user}));
  auto it = info.find(user);
  return it == info.end() ? types::JID() : it->second.LID;
}
void ClientArea::DropCachedGroup(const types::JID& group) { cli_.queriesArea().groups.Drop(group); }
void ClientArea::DropCachedDevices(const types::JID& user) { cli_.queriesArea().devices.Drop(user); }
// Handed out by reference because exclusion works only if everyone locks the same object; a
// separate set of locks here would let two session steps for one address overlap.
kit::KeyedLocks& ClientArea::SessionLocks() { return cli_.sessionLocks; }
kit::KeyedLocks& ClientArea::SenderKeyLocks() { return cli_.senderKeyLocks; }
kit::Error ClientArea::ClearUntrustedIdentity(const kit::Context& ctx, const types::JID& device) {
  return cli_.clearUntrustedIdentity(ctx, device);
}
void ClientArea::MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) {
  cli_.migrateSessionStore(ctx, pn, lid);
}
kit::Result<std::string> ClientArea::EnsureTCToken(const kit::Context& ctx, const types::JID& jid) {
  return cli_.queriesArea().tokens.ensureTCToken(ctx, jid);
}
// Issues a token only if the destination qualifies and the last one sent is old enough by the
// token rules; otherwise it returns silently. The timestamp is looked up under the resolved
// storage address, but eligibility is judged on the destination as given.
void ClientArea::MaybeIssueTCToken(const kit::Context& ctx, const types::JID& destination) {
  queries::ContactTokens& tokens = cli_.queriesArea().tokens;
  types::JID storage = tokens.resolveTCTokenStorageLID(ctx, destination);
  // The first test short-circuits, so the stored timestamp is read only for destinations that
  // qualify.
  if (!queries::shouldSendTCTokenInChatAction(destination) ||
      !tokens.shouldSendNewTCToken(tokens.getTCTokenSenderTS(storage))) {
    return;
  }
  // Taken before the task is queued, so the time passed on is that of the send, however late the
  // task runs.
  kit::Time now = cli_.getClock()->Now();
  // Issuing runs as a background task, so the send does not wait for it. The address and time are
  // captured by value because this call's locals are gone by then; the tokens are captured by
  // pointer and must outlive the task. The caller's context is not passed along.
  cli_.tasks.Go("tctoken-issue",
                [t = &tokens, storage, now](const kit::Context&) { t->issuePrivacyTokenAndSave(storage, now); });
}

}  // namespace send

// call_once makes concurrent first callers agree on one area and wait until it is built. Should
// construction throw, the flag stays unset and the next call tries again. The reference is valid
// while the Client holds `sendArea_`.
send::ClientArea& Client::sendArea() {
  std::call_once(sendAreaOnce_, [this] { sendArea_ = std::make_shared<send::ClientArea>(*this); });
  return *sendArea_;
}

kit::Result<int> Client::getServerPreKeyCount(const kit::Context& ctx) {
  return sendArea().preKeys.getServerPreKeyCount(ctx);
}

// Returns nothing, so a caller cannot learn from this call whether the upload succeeded.
void Client::uploadPreKeys(const kit::Context& ctx, bool initialUpload) {
  sendArea().preKeys.uploadPreKeys(ctx, initialUpload);
}

kit::Result<std::unordered_map<types::JID, preKeyResp>> Client::fetchPreKeys(const kit::Context& ctx,
                                                                             const std::vector<types::JID>& jids) {
  return sendArea().preKeys.fetchPreKeys(ctx, jids);
}

// `message` is passed on as a mutable raw pointer, not a copy, so it has to stay valid for the
// whole call.
std::pair<SendResult, kit::Error> Client::SendMessage(const kit::Context& ctx, const types::JID& to,
                                                      WAWebProtobufsE2E::Message* message,
                                                      const std::vector<SendOptions>& extra) {
  return sendArea().sender.SendMessage(ctx, to, message, extra);
}

std::pair<SendResult, kit::Error> Client::SendPeerMessage(const kit::Context& ctx,
                                                          WAWebProtobufsE2E::Message* message) {
  return sendArea().sender.SendPeerMessage(ctx, message);
}

// A messenger configuration selects the numeric ID format, returned as decimal text; otherwise the
// ID is generated from the time, the own address and random data. Each call draws on the clock and
// random source, so keep the result if the ID is needed again.
std::string Client::GenerateMessageID() const {
  if (MessengerConfig) return std::to_string(send::GenerateFacebookMessageID(clock->Now(), *random));
  return send::GenerateMessageID(clock->Now(), getOwnID(), *random);
}

// Supplies both own addresses, the ordinary ID and the LID, to the shared builder, so callers need
// only name the chat, the sender and the message.
WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                             const std::string& id) const {
  return send::BuildMessageKey(chat, sender, id, getOwnID(), getOwnLID());
}

// `id` and `sender` name the message being reacted to, not the reaction itself, which is stamped
// with the current time.
WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  return send::BuildReaction(BuildMessageKey(chat, sender, id), reaction, clock->Now());
}

// Only builds the request for the named message; nothing is sent until the caller passes the
// result to a send method.
WAWebProtobufsE2E::Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                  const std::string& id) const {
  return send::BuildUnavailableMessageRequest(BuildMessageKey(chat, sender, id));
}

}  // namespace chatlane
