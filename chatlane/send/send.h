// Outgoing messages: message IDs, the builders of message keys, reactions
// and resend requests, and the classifiers that give a message node its
// "type", media type, "edit" and button attributes.
//
// Message IDs: "3EB0" and 18 upper-case hexadecimal digits (the first 9
// bytes of SHA-256 over the Unix seconds as 8 bytes big-endian, the own
// user and "@" the legacy user server when known, and 16 random bytes); in
// Messenger mode the decimal text of (Unix milliseconds << 22 | 22 random bits).
//
// Thread safety: every function here is pure (apart from the clock and the
// random source it is given) and may run on any task at the same time.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/types/jid.h"
#include "kit/random.h"
#include "kit/time.h"

namespace WACommon {
class MessageKey;
}  // namespace WACommon
namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::send {

// The standard ID; `own_jid` empty leaves the own user out.
std::string GenerateMessageID(kit::Time now, const types::JID& own_jid, kit::RandomSource& random);
// The Messenger-form ID.
int64_t GenerateFacebookMessageID(kit::Time now, kit::RandomSource& random);
// A new ID of a message sent at `now`: the Messenger form for a Messenger
// account, else the standard one.
std::string NewMessageID(bool messenger, kit::Time now, const types::JID& own_jid, kit::RandomSource& random);

// The key of an existing message in `chat` written by `sender` (empty: the
// account itself); `own_jid` and `own_lid` name the account.
WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id,
                                     const types::JID& own_jid, const types::JID& own_lid);
// A reaction (an empty text withdraws an earlier one) sent at `now`.
WAWebProtobufsE2E::Message BuildReaction(WACommon::MessageKey key, const std::string& reaction, kit::Time now);
// The request to the account's phone to resend one message.
WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(WACommon::MessageKey key);

// The classifiers of a message node's attributes.
std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::vector<std::pair<std::string, std::string>> getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);

// The node's "id", "type", "to", "peer_recipient_pn", "addressing_mode" and
// "edit" attributes and the attributes every `enc` child gets, for a message
// to `to`; `has_own_devices_copy` is set when a copy goes to the account's other
// devices (direct sends).
struct MessageAttrs {
  binary::AttrMap msgAttrs;
  binary::AttrMap encAttrs;
};
MessageAttrs BuildMessageAttrs(const std::string& id, const WAWebProtobufsE2E::Message& msg, const types::JID& to,
                               bool has_own_devices_copy, const std::string& addressingMode,
                               const types::JID& peerRecipientPN);

// The children of a message node after its base node (the `participants`
// node, or one `enc` node for a resend): the device identity when given,
// the poll `meta`, the bot and meta children, the caller's extra children
// and the `biz` node, in that order.
binary::Nodes getMessageContent(binary::Node base, const binary::AttrMap& msgAttrs,
                                const WAWebProtobufsE2E::Message& msg, const binary::Node* device_identity,
                                const binary::Node* botNode, const binary::Node* metaNode,
                                const std::vector<binary::Node>* extraNodes);

// The attributes of a peer message to the account's own devices.
binary::AttrMap PeerMessageAttrs(const std::string& id, const WAWebProtobufsE2E::Message& msg, const types::JID& to);

}  // namespace chatlane::send
