// Sending end-to-end messages: SendMessage and its send paths.
//
// SendMessage checks the request, settles the address (a phone-number user
// is switched to its LID; a group's members and addressing mode are looked
// up), takes the one-message-send lock, registers the ack waiter and hands
// the message to a send path:
//   - direct (sendDM): the message encrypted for every device of the
//     recipient, and a device-sent copy for every other device of the
//     account, each with its own Signal session (bundles fetched for the
//     devices that have none);
//   - peer (sendPeerMessage): one protocol message to one own device;
//   - group and status (sendGroup): the message encrypted once with the
//     account's sender key, the sender-key distribution message encrypted
//     for every member device, and the participant hash ("phash");
//   - newsletter (sendNewsletter): the encoded message in the clear.
// It then waits, still under the lock, for the server's ack (resending once
// after a disconnect) and returns the result, filled as far as the send got,
// beside any error.
//
// Stanza layout (a direct message; a group message carries "phash" and a
// last `enc` of type "skmsg"):
//   <message id to type [edit] [addressing_mode] [peer_recipient_pn]>
//     <participants><to jid=DEVICE><enc v="2" type="pkmsg|msg">...</enc></to>...</participants>
//     [<device-identity>ADVSignedDeviceIdentity</device-identity>]
//     [<meta polltype/>] [<bot/>] [<meta .../>] [extra children] [<biz/>]
//     [<reporting/>] [<tctoken/> | <cstoken/>]
//   </message>
//
// Locks: messageSendLock (one send at a time, its wait honouring the
// caller's context) before the device and group cache locks; a send that
// encrypts for devices takes the session locks of all their addresses at
// once (kit::KeyedLocks::LockMany) from loading its session cache until the
// changed sessions are written back; a group send holds the sender-key lock
// of (chat, own address) across creating the distribution message and
// encrypting. See chatlane/client/concurrency.md.
//
// Thread safety: every operation may be called from any task.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/recent_messages.h"
#include "chatlane/send/sendtypes.h"
#include "chatlane/send/sessions.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::queries {
class Tokens;
class Users;
class Groups;
}  // namespace chatlane::queries

namespace chatlane::send {

// The spacing of retry-buffer purges.
inline constexpr kit::Duration kRetryStoreClearInterval = 12 * kit::kHour;
// The default time SendMessage waits for the server's ack.
inline constexpr kit::Duration kDefaultAckTimeout = 75 * kit::kSecond;
// The bot of the assistant, and the persona IDs of bot messages.
inline constexpr std::string_view kAssistantBotPersonaID = "1807055946647697$1";
inline constexpr std::string_view kDefaultBotPersonaID = "867051314767696$760019659443059";

// What SendMessage prepared for the message node.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  std::shared_ptr<const std::vector<binary::Node>> extraNodes;
  std::string addressingMode;
  types::JID peerRecipientPN;
};

// The message encoded, and its device-sent copy for the account's other
// devices (none for groups and newsletters; none either for an absent
// newsletter message, which encodes to nothing).
struct MarshaledMessage {
  std::string plaintext;
  std::optional<std::string> device_sent_copy;
};
kit::Result<MarshaledMessage> marshalMessage(const types::JID& to, const WAWebProtobufsE2E::Message* msg);

// Hosted devices get no copy of a group message.
bool IsHostedDevice(const types::JID& device);
// The Signal address text of a device: "user:device".
std::string SignalAddressText(const types::JID& device);

// What SendMessage reads from the server's ack of a message: "server_id",
// "t", "error" and "phash" (absent or unreadable ones read as zero or empty).
struct AckInfo {
  int64_t server_id = 0;
  kit::Time timestamp;
  int64_t error_code = 0;
  std::string phash;
};
AckInfo ParseMessageAck(const binary::Node& ack);

// Built with the core's services (the node send, the ack wait and the
// resend after a disconnect among them), the client's settings (read at
// each send) and the components it shares: the prekeys (bundle fetches),
// the session steps and the Signal locks (with the receive area), the
// query area's users (devices, LIDs) and groups (members, broadcast lists;
// their caches dropped on a participant-hash mismatch) and its contact
// tokens.
class Sender {
 public:
  Sender(core::Services& services, const ClientSettings& settings, PreKeys& pre_keys, Sessions& sessions,
         core::SignalLocks& locks, queries::Users& users, queries::Groups& groups, queries::Tokens& tokens)
      : services_(services),
        settings_(settings),
        pre_keys_(pre_keys),
        sessions_(sessions),
        locks_(locks),
        users_(users),
        groups_(groups),
        tokens_(tokens) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends `msg` (changed in place: message secret, bot metadata) to `to`.
  std::pair<SendResult, kit::Error> SendMessage(const kit::Context& ctx, const types::JID& to,
                                                WAWebProtobufsE2E::Message* msg,
                                                const std::vector<SendOptions>& extra = {});
  // Sends `msg` as a peer message to the account's own devices.
  std::pair<SendResult, kit::Error> SendPeerMessage(const kit::Context& ctx, WAWebProtobufsE2E::Message* msg);

  // The send paths: each returns the participant hash (empty for peer and
  // newsletter sends) and the sent bytes.
  struct Sent {
    std::string phash;
    std::string data;
  };
  kit::Result<Sent> sendDM(const kit::Context& ctx, const std::string& id, WAWebProtobufsE2E::Message& msg,
                           SendTimings& timings, const types::JID& own_id, const types::JID& to,
                           const nodeExtraParams& extra);
  kit::Result<Sent> sendPeerMessage(const kit::Context& ctx, const std::string& id,
                                    const WAWebProtobufsE2E::Message& msg, SendTimings& timings, const types::JID& to);
  kit::Result<Sent> sendGroup(const kit::Context& ctx, const std::vector<types::JID>& members, const std::string& id,
                              WAWebProtobufsE2E::Message& msg, const types::JID& own_id, const types::JID& to,
                              SendTimings& timings, const nodeExtraParams& extra);
  kit::Result<Sent> sendNewsletter(const kit::Context& ctx, const types::JID& to, const std::string& id,
                                   const WAWebProtobufsE2E::Message& msg, const std::string& media_id,
                                   SendTimings& timings);

  // The message node of a direct, group or status send, and the targeted
  // devices (hosted devices of a group left out).
  struct PreparedNode {
    binary::Node node;
    std::vector<types::JID> devices;
  };
  kit::Result<PreparedNode> prepareMessageNode(const kit::Context& ctx, const std::string& id,
                                               const WAWebProtobufsE2E::Message& msg,
                                               const std::vector<types::JID>& users, const types::JID& to,
                                               const std::string& plaintext, const std::optional<std::string>& dsm,
                                               SendTimings& timings, const nodeExtraParams& extra);
  kit::Result<binary::Node> preparePeerMessageNode(const kit::Context& ctx, const std::string& id,
                                                   const WAWebProtobufsE2E::Message& msg, SendTimings& timings,
                                                   const types::JID& to);

  // Per-device encryption: the `to` nodes in device order and whether any
  // is a prekey message.
  struct Encrypted {
    binary::Nodes nodes;
    bool include_identity = false;
  };
  kit::Result<Encrypted> encryptMessageForDevices(const kit::Context& ctx, const std::vector<types::JID>& devices,
                                                  const std::string& id, const binary::AttrMap& encAttrs,
                                                  const std::string& plaintext, const std::optional<std::string>& dsm);
  // One `enc` node for `enc_jid`, under the session lock of its address;
  // the flag says the node carries a prekey message and needs the device
  // identity. Used by peer messages and resends for retry receipts. Stores
  // directly through the device store, inside one store transaction.
  kit::Result<std::pair<binary::Node, bool>> encryptMessageForDevice(const kit::Context& ctx,
                                                                     const std::string& plaintext,
                                                                     const std::shared_ptr<const Bundle>& bundle,
                                                                     const binary::AttrMap* encAttrs,
                                                                     const types::JID& enc_jid);
  binary::Node makeDeviceIdentityNode();

  // The ring of sent messages that retry receipts look in.
  RecentMessages& recent_messages() { return recent_messages_; }
  // Records a sent message for retry receipts, in one of its two forms (the
  // end-to-end `msg`, else the version-3 `fb`): in the ring, and with
  // UseRetryMessageStore in the store's retry buffer. Takes the send lock;
  // SendMessage records its messages itself while it holds that lock.
  kit::Error addRecentMessage(const kit::Context& ctx, const types::JID& to, const std::string& id,
                              const WAWebProtobufsE2E::Message* msg,
                              std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                              Recipients recipients = nullptr);

  // The participant hash of a device list (participantListHashV2). The
  // last few lists hashed are kept with their hash: a send to the same
  // devices as a recent one (the same chat again) compares the lists
  // instead of sorting their texts and hashing them again.
  std::string ParticipantHash(const std::vector<types::JID>& devices) EXCLUDES(phash_mu_);

 private:
  // encryptMessageForDevice with the caller holding the address's lock.
  // An untrusted identity removed on the way is reported at once, or,
  // given `cleared`, added to it for the caller to report once its
  // transaction (or the send's writes, when `ctx` carries the send's
  // session cache, which then holds the removal) committed.
  kit::Result<std::pair<binary::Node, bool>> EncryptLocked(const kit::Context& ctx, const std::string& plaintext,
                                                           const std::shared_ptr<const Bundle>& bundle,
                                                           const binary::AttrMap* encAttrs,
                                                           const store::SessionFoundMap* found,
                                                           const types::JID& enc_jid,
                                                           std::vector<types::JID>* cleared = nullptr);
  // addRecentMessage under messageSendLock_: the ring, and with
  // UseRetryMessageStore the store's retry buffer (purging its old rows at
  // most every 12 hours). With neither form nothing is recorded.
  kit::Error AddRecentMessageLocked(const kit::Context& ctx, const types::JID& to, const std::string& id,
                                    const WAWebProtobufsE2E::Message* msg,
                                    std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                                    Recipients recipients);

  // The steps of SendMessage, in order. One send on its way: the request,
  // the destination (the LID after a switch), the own identity used for
  // it, the send path with a group's or list's members, and the node's
  // extra parts.
  enum class Path { kGroup, kDM, kPeer, kNewsletter, kUnknown };
  struct Outgoing {
    SendOptions req;
    types::JID to;
    std::shared_ptr<store::Device> device;
    types::JID own_jid, own_lid;
    types::JID own_id;
    Path path = Path::kUnknown;
    std::vector<types::JID> members;
    nodeExtraParams extra;
  };
  // The checks of the request, the device's IDs, the ack time-out and the
  // message ID (a newsletter edit or revoke keeps its target's).
  kit::Error BeginSend(const types::JID& to, const WAWebProtobufsE2E::Message* msg,
                       const std::vector<SendOptions>& extra, Outgoing& out, SendResult& resp);
  // The message secret (bots, reporting tokens) and the bot metadata; for
  // an inline bot the wrapped message and the `bot` child.
  kit::Error PrepareForBot(const kit::Context& ctx, WAWebProtobufsE2E::Message& msg, Outgoing& out,
                           const SendResult& resp);
  // The send path by the destination's server: the group's or list's
  // members and addressing mode, the peer recipient's phone number, the
  // LID switch of a phone-number user.
  kit::Error SettleAddress(const kit::Context& ctx, Outgoing& out, SendResult& resp);
  // The caller's `meta` and extra children.
  static void AddRequestedNodes(Outgoing& out);
  // Under messageSendLock_: the ring of recent messages (with the
  // recipients), the message secret, the group's send permission.
  kit::Error RecordLocked(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg, const Outgoing& out,
                          const SendResult& resp);
  kit::Result<Sent> SendOnPath(const kit::Context& ctx, WAWebProtobufsE2E::Message& msg, const Outgoing& out,
                               SendResult& resp);
  // The wait for the server's ack (resending once after a disconnect), its
  // fields in `resp`, its error code, and on a participant-hash mismatch
  // the cached group or devices dropped.
  kit::Error AwaitAck(const kit::Context& ctx, const Outgoing& out, const std::shared_ptr<ResponseSlot>& slot,
                      const Sent& sent, SendResult& resp);

  // After a direct send: issues a new trusted-contact token for the chat on
  // a task of the client when one is due.
  void MaybeIssueTCToken(const kit::Context& ctx, const types::JID& destination);

  // A user's LID as the server knows it (empty: none).
  kit::Result<types::JID> FetchUserLID(const kit::Context& ctx, const types::JID& user);

  core::Services& services_;
  const ClientSettings& settings_;
  PreKeys& pre_keys_;
  Sessions& sessions_;
  core::SignalLocks& locks_;
  queries::Users& users_;
  queries::Groups& groups_;
  queries::Tokens& tokens_;
  // One message between taking the lock and its return at a time; a
  // kit::KeyedLocks of one key, so the wait ends with the caller's context.
  kit::KeyedLocks messageSendLock_;
  RecentMessages recent_messages_;
  // When the retry buffer was last purged; zero before the first purge.
  // Under messageSendLock_.
  kit::Time lastRetryStoreClear_;

  // The participant hash of the last few device lists hashed, kept with
  // the lists (ParticipantHash).
  struct HashedDevices {
    std::vector<types::JID> devices;
    std::string phash;
  };
  static constexpr size_t kHashedDeviceLists = 4;
  kit::Mutex phash_mu_;
  std::vector<HashedDevices> hashed_ GUARDED_BY(phash_mu_);  // the most recent last
};

namespace detail {

// Step timings are measured on the steady clock: they report how long the
// work took, and no timer depends on them.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  kit::Duration Elapsed() const { return kit::Duration(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace detail

}  // namespace chatlane::send
