// The state behind the fake chat service, and what it does with it: a
// registry of accounts and devices, their prekeys, groups, the routing of
// messages and receipts between connections, and one ordered journal.
//
// Every `FakeChat` owns one `FakeService`. A connection whose login names a
// registered device is bound to that device (its noise key checked when the
// registry holds one); the service then:
//   - answers its info queries from the state when the connection's script
//     has no rule for the namespace (a rule stays an override): "encrypt"
//     (prekey count, upload, bundle fetch, one-time prekeys consumed),
//     "usync" (device lists and LIDs), "w:g2" (group metadata, joined
//     groups) and "status" (the account's status privacy list, when a test
//     set one); queries of other namespaces are left to the test;
//   - routes its `message` stanzas: one-to-one and own-device messages per
//     `to`/`enc` child of `participants` to the named devices, peer messages
//     (a bare `enc`) to the named own device, group messages to every
//     member device (hosted devices aside) with its `enc` from
//     `participants` and the group's `skmsg`, resends for a retry receipt
//     (a bare `enc`) to the one device named by "participant" in a group (a
//     member's) or by "to" (another account's device), status updates
//     ("status@broadcast") to the devices `participants` names that the
//     sender's status list allows, newsletter posts (a `plaintext`) to the
//     newsletter's followers, and an inline bot's copy (the `bot` child) to
//     the bot alone; a device with no connection gets it when it next logs
//     in (the offline queue);
//   - names the sender of group and status messages in the form the
//     recipient was addressed in: in a LID-addressed group (or to a LID
//     device) "participant" is the sender's LID device with
//     "participant_pn" beside it, otherwise its phone-number device with
//     "participant_lid" when the account has a LID; the sender's own other
//     devices get a status update with the `participants` it went to;
//   - acks every routed message to the sender ("class", "id", "from", "t",
//     for groups and status updates the service's "phash" of the devices
//     they should reach, for newsletter posts the post's "server_id", the
//     "error" code of a refused message);
//   - acks every receipt and forwards it to the other devices of the
//     message's sender; receipts of group messages, when grouped receipts
//     are on, wait for `FlushGroupedReceipts` and then leave as one
//     receipt per sender and group with a `participants` child per message;
//   - tells the connected devices of the accounts that share a group with
//     an account of a device added to it later (a "devices" notification
//     with the new lists' hashes);
//   - records the acks of delivered stanzas.
// Connections of unregistered devices see none of this: they follow their
// script alone, as before.
//
// Nothing waits on another connection's write: every stanza the service
// sends is queued on its connection's ordered send queue (`FakeChatConn::
// Post`), under the service lock, so the journal's order is the order in
// which each connection's stanzas leave.
//
// The journal holds every delivery, offline hold, server ack, forwarded
// receipt, client ack, answered query, login and failure in one sequence;
// tests wait on it with a deadline (`WaitDelivered`, `WaitAck`,
// `WaitReceipt`, `WaitFor`). Undecodable frames and stanzas the service
// refuses are journal failures, so an encoding fault shows as a failure, not
// as a time-out. Each journal entry and each prekey upload is announced to
// the test's waits (changes.h).
//
// Library target: chatlane_fakechat (tests only).
//
// Thread-safety: every method may be called from any thread; one mutex
// guards the state and the journal. Lock order: the service's mutex before
// a connection's send lock; nothing is called back under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::store {
struct Device;
}

namespace chatlane::testsupport {

class FakeChatConn;

// One entry of the service's journal.
struct JournalEntry {
  enum class Kind {
    kLogin,      // a connection bound to device `from`
    kQueued,     // a stanza for `to` held until it logs in
    kDelivered,  // a message (or a device notification) from `from` handed to `to`'s connection
    kAck,        // the service's ack of message `id` to its sender `to`
    kReceipt,    // a receipt of `from` for message `id` forwarded to `to`
    kClientAck,  // device `from` acknowledged stanza `id`
    kHeld,       // a receipt of `from` for group message `id` held for a grouped receipt
    kAnswered,   // a query of `from` answered from the state (`detail`: namespace)
    kFailure,    // something refused or undecodable (`detail`: why)
  };
  uint64_t seq = 0;  // from 1, in journal order
  Kind kind = Kind::kFailure;
  types::JID from;
  types::JID to;
  std::string id;
  // kDelivered, kReceipt, kHeld: the stanza's "type"; kAck: the "error" code or
  // empty; kAnswered: the namespace; kFailure: the reason.
  std::string detail;
  binary::Node node;  // the stanza sent (kQueued, kDelivered, kAck, kReceipt) or received
};

std::string_view KindName(JournalEntry::Kind kind);

// What the registry knows of a device's keys. Prekeys come from its own
// upload when not given here.
struct DeviceKeys {
  std::string identity_pub;  // 32 bytes
  // Its own identity key pair, when known: the service then adds the device
  // signature to the signed identity.
  std::optional<keys::KeyPair> identity;
  uint32_t registrationID = 0;
  std::optional<keys::PreKey> signed_pre_key;   // public half and signature
  std::vector<keys::PreKey> one_time_pre_keys;  // public halves
  // When set, a login of this device must come with this noise key.
  std::string noise_pub;
};

// The public keys of a store's device as its client would upload them: the
// identity (with its pair, so the service can sign as the device), the
// registration ID, the signed prekey's public half and, with `noise`, the
// noise key its logins must use. No one-time prekeys.
DeviceKeys DeviceKeysOf(const store::Device& device, bool noise);

// A group as the service keeps it.
struct FakeGroup {
  types::JID jid;  // on the group server
  std::string subject;
  types::JID creator;
  std::vector<types::JID> members;  // user JIDs, in order
  std::set<std::string> admins;     // user JIDs' text forms
  // "lid": members, devices and senders go by their LIDs; empty: by phone
  // number.
  std::string addressingMode;
};

// "2:" and the base64 of the first 6 bytes of SHA-256 over the sorted
// agent-and-device texts of `devices`.
std::string ParticipantListHash(const std::vector<types::JID>& devices);

class FakeService {
 public:
  explicit FakeService(std::shared_ptr<kit::Clock> clock);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // ---- the registry ----

  // An account: `user` without device (on the default user server), its
  // LID when it has one, and the key that signs its devices' identities (a
  // FakePhone's `AccountKey`). Adding an account again replaces its key and
  // LID and keeps its devices.
  kit::Error AddAccount(const types::JID& user, const keys::KeyPair& account_key, const types::JID& lid = {});
  // A bot (a JID on the "bot" server): an account whose devices log in
  // under the bot's number on the default user server and are addressed on
  // "bot"; messages to the bot go to them, and theirs leave "from" the bot.
  kit::Error AddBot(const types::JID& bot, const keys::KeyPair& account_key);
  // A device of a registered account (the account of `device`'s user); its
  // identity is signed with the account key. Adding it again replaces it.
  kit::Error AddDevice(const types::JID& device, DeviceKeys keys);
  // A device from a store: its identity, registration ID, signed prekey,
  // noise key and LID; its account is added when missing (with a new key).
  kit::Error AddStoreDevice(const store::Device& device);
  // The signed identity of a registered device.
  kit::Result<WAAdv::ADVSignedDeviceIdentity> DeviceIdentity(const types::JID& device) const;
  // The registered devices of `user` (any device part ignored), in order.
  std::vector<types::JID> Devices(const types::JID& user) const;
  // One-time prekeys the service holds for `device`; -1 for an unknown one.
  int PreKeyCount(const types::JID& device) const;
  // Stanzas held for `device` until it logs in.
  size_t OfflineCount(const types::JID& device) const;
  // When on, a message handed to a connection that never answered it (an
  // ack of class "message" or a receipt naming its id) is delivered again,
  // ahead of the offline queue, at the device's next login, as the real
  // service does after a client dies mid-burst. Off by default.
  void RedeliverUnanswered(bool on);
  // Hands message `id` to `device` once more, as the service does when a
  // receipt did not reach it before the connection ended: the stanza of
  // its last delivery (or queued copy), to the live connection or the
  // offline queue. An error when the journal holds no such message.
  kit::Error DeliverAgain(const types::JID& device, std::string_view id);

  // ---- groups ----

  // A group with `members` (user JIDs; registered accounts or not) and
  // `admins` among them; the first admin, or else the first member, is its
  // creator. Creating it again replaces it.
  kit::Error CreateGroup(const types::JID& group, std::string subject, std::vector<types::JID> members,
                         std::vector<types::JID> admins = {}, std::string addressingMode = {});
  // The participant hash the service expects for `group`: over every
  // registered device of every member, hosted devices aside.
  kit::Result<std::string> GroupHash(const types::JID& group) const;

  // ---- status updates and newsletters ----

  // The status privacy list of `user`'s account: "contacts", "whitelist"
  // or "blacklist" with its users (phone numbers). The service answers the
  // account's status privacy query with it and refuses to hand a status
  // update to a device the list leaves out (whitelist: not listed;
  // blacklist: listed; the account's own devices always).
  kit::Error SetStatusPrivacy(const types::JID& user, std::string type, std::vector<types::JID> list);
  // A newsletter and the accounts that follow it; its posts are numbered
  // from 1 ("server_id").
  kit::Error CreateNewsletter(const types::JID& newsletter, std::vector<types::JID> followers);

  // ---- receipts ----

  // When on, receipts of group messages are held until
  // `FlushGroupedReceipts`. Off by default.
  void GroupReceipts(bool on);
  // Sends the held receipts: for each sender account, group and receipt
  // type one `receipt` (its "id" the first message's) with a
  // `participants` child ("key": the message ID) per message holding a
  // `user` ("jid", "t") per reader, to each device of the sender account
  // but the reader's.
  void FlushGroupedReceipts();

  // ---- faults of one message ----

  // What the service does, once, with the next message `id` in place of
  // routing it: refuse it with an ack carrying error `code`, swallow it
  // without an ack, or drop the sender's connection before any ack; or, in
  // routing it, corrupt it: the last byte of every `enc` it delivers is
  // flipped, so that no recipient can decrypt it.
  enum class MessageFault { kRefuse, kNoAck, kDropConnection, kCorrupt };
  void FaultMessage(const std::string& id, MessageFault fault, int code = 0);

  // ---- the journal ----

  std::vector<JournalEntry> Journal() const;
  std::vector<JournalEntry> Failures() const;
  // The first entry (from the start of the journal) that `match` accepts;
  // the context's error when it ends first.
  kit::Result<JournalEntry> WaitFor(const kit::Context& ctx, const std::function<bool(const JournalEntry&)>& match);
  // Message `id` handed to device `to`'s connection.
  kit::Result<JournalEntry> WaitDelivered(const kit::Context& ctx, const types::JID& to, std::string_view id);
  // The service's ack of message `id` to its sender `to`.
  kit::Result<JournalEntry> WaitAck(const kit::Context& ctx, const types::JID& to, std::string_view id);
  // A receipt for message `id` forwarded to device `to`; `type` empty: any.
  kit::Result<JournalEntry> WaitReceipt(const kit::Context& ctx, const types::JID& to, std::string_view id,
                                        std::string_view type = {});

  // ---- used by FakeChat ----

  // Checks a login of `device` with noise key `noise_pub`: none for a
  // device the registry does not know or one whose key matches; an error
  // (also journalled) when the registry holds another key.
  kit::Error CheckLogin(const types::JID& device, std::string_view noise_pub);
  // Binds `conn` to `device` (after its login outcome was queued) and
  // flushes the device's offline queue to it. False when the device is not
  // registered.
  bool Attach(const std::shared_ptr<FakeChatConn>& conn, const types::JID& device);
  void Detach(const FakeChatConn& conn);
  // A stanza from a bound connection; true when the service handled it.
  bool Handle(FakeChatConn& conn, const binary::Node& node);
  // A frame of `conn` that did not decode.
  void RecordUndecodable(const FakeChatConn& conn, std::string_view why);

 private:
  struct Device {
    types::JID jid;
    DeviceKeys keys;
    WAAdv::ADVSignedDeviceIdentity identity;
    std::deque<keys::PreKey> one_time;
    std::weak_ptr<FakeChatConn> conn;  // the live connection, or none
    std::deque<binary::Node> offline;
    // Messages handed to a connection and not yet answered (only while
    // redeliver_ is on), in delivery order.
    std::deque<binary::Node> unanswered;
  };
  struct Account {
    types::JID user;
    types::JID lid;
    keys::KeyPair key;
    std::vector<std::string> devices;  // keys of devices_, in order
    bool bot = false;                  // addressed on the "bot" server
    std::string status_type;           // empty: no status list set
    std::vector<types::JID> status_list;
  };
  struct Newsletter {
    types::JID jid;
    std::vector<types::JID> followers;
    int64_t last_server_id = 0;
  };
  // A receipt of a group message held for `FlushGroupedReceipts`.
  struct HeldReceipt {
    types::JID origin;  // the message's sender (user)
    types::JID group;
    std::string type;
    std::string id;
    types::JID reader;
    int64_t t = 0;
  };

  // All under mu_.
  Device* FindDevice(const types::JID& jid);
  const Device* FindDevice(const types::JID& jid) const;
  Account* FindAccount(const types::JID& user);
  const Account* FindAccount(const types::JID& user) const;
  std::vector<types::JID> DevicesOf(const Account& a, std::string_view server) const;
  std::vector<types::JID> GroupDevices(const FakeGroup& g) const;
  // The sender of a group or status message as a recipient addressed
  // `lid` sees it: "participant" and its other identity.
  binary::AttrMap SenderAttrs(const types::JID& sender, bool lid) const;
  bool StatusAllowed(const Account& owner, const Account* to) const;
  // A "devices" notification of `device`, new to `a`, to the connected
  // devices of the accounts that share a group with it.
  void NotifyDeviceAdded(const Account& a, const types::JID& device);
  void Append(JournalEntry e);
  void Deliver(Device& to, const types::JID& from, std::string_view id, std::string_view type, binary::Node node);
  void Send(FakeChatConn& conn, const binary::Node& node);
  // Bookkeeping of unanswered messages (RedeliverUnanswered).
  void Sent(Device& to, const binary::Node& node);
  void Answered(const types::JID& device, const binary::Node& answer);

  // A message from `sender`: its copies to the devices it reaches, then the
  // sender's ack.
  void RouteMessage(FakeChatConn& conn, const types::JID& sender, const binary::Node& node);
  // How a message was routed: the ack's extra attributes ("phash",
  // "server_id"), or an error code and why.
  struct Routed {
    int code = 0;
    std::string why{};
    binary::AttrMap ack_attrs{};
  };
  struct Outbound;  // a message on its way (fakeservice.cpp)
  // The sender's ack; a refusal is journalled as a failure.
  void AckMessage(const Outbound& out, const Routed& r);
  // Takes the fault set for the message; true when it ends the routing.
  bool TakeFault(Outbound& out);
  // Delivers one copy (corrupted when the message's fault asks for it).
  void DeliverCopy(const Outbound& out, Device& d, binary::Node node);
  // `kids` with a device's own `enc` first, and the sender's identity
  // after a prekey message.
  static binary::Nodes WithEnc(const Outbound& out, binary::Nodes kids, const binary::Node& enc);
  // The one bare `enc` of a resend for a retry receipt, named by
  // "participant" in a group and by "to" (with "device_fanout" false)
  // otherwise; null when the message is no resend.
  const binary::Node* ResendEnc(const Outbound& out, const binary::Node* participants) const;
  Routed RouteResend(const Outbound& out, const binary::Node& enc);
  // A group message to every member device but the sender's.
  Routed RouteGroup(const Outbound& out);
  // A peer message: one `enc` for one own device.
  Routed RoutePeer(const Outbound& out);
  // A message to users: each device of `participants` its own `enc`.
  void RouteDirect(const Outbound& out);
  // Status updates and newsletter posts.
  Routed RouteStatus(const types::JID& sender, const binary::Node& msg);
  // The copy of a message for the inline bot it names (`bot`).
  void RouteBotCopy(const types::JID& sender, const binary::Node& msg, const binary::Node& bot);
  Routed RouteNewsletter(const types::JID& sender, const binary::Node& msg);
  void RouteReceipt(FakeChatConn& conn, const types::JID& sender, const binary::Node& node);
  // A chat state ("composing", "paused") to the connected devices of a
  // group's members or of a user; never held for an offline device.
  void RouteChatState(const types::JID& sender, const binary::Node& node);
  bool AnswerIQ(FakeChatConn& conn, const types::JID& sender, const binary::Node& node);
  std::optional<binary::Node> AnswerEncrypt(const types::JID& sender, const binary::Node& iq);
  std::optional<binary::Node> AnswerUsync(const binary::Node& iq);
  std::optional<binary::Node> AnswerGroups(const types::JID& sender, const binary::Node& iq);
  std::optional<binary::Node> AnswerStatus(const types::JID& sender, const binary::Node& iq);
  binary::Node GroupNode(const FakeGroup& g) const;

  const std::shared_ptr<kit::Clock> clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Account> accounts_;        // by user JID text
  std::map<std::string, Device> devices_;          // by device JID text
  std::map<std::string, FakeGroup> groups_;        // by group JID text
  std::map<std::string, Newsletter> newsletters_;  // by newsletter JID text
  bool group_receipts_ = false;
  std::vector<HeldReceipt> held_receipts_;                      // in arrival order
  std::map<std::string, std::pair<MessageFault, int>> faults_;  // by message ID
  std::vector<JournalEntry> journal_;
  bool redeliver_ = false;
};

}  // namespace chatlane::testsupport
