// What SendMessage takes besides the message and what it returns: the
// optional extra parameter (SendOptions), the result (SendResult) and the
// time each step of the send took (SendTimings). The send area
// (chatlane/send/sendtypes.h) has them under the same names in namespace
// chatlane, as the Client's users know them.
//
// Thread safety: plain values, owned by their caller.
//
// Library: chatlane_types (header only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "kit/duration.h"
#include "kit/time.h"

namespace chatlane::binary {
struct Node;
}  // namespace chatlane::binary

namespace chatlane::types {

// The optional extra parameter of SendMessage; at most one may be given.
struct SendOptions {
  // The message ID to use; empty: a new one.
  std::string MessageID;
  // The bot the message is addressed to inline.
  JID InlineBot;
  // Send as a peer message to the account's own devices.
  bool AsPeer = false;
  // How long to wait for the server's ack: 0 means 75 seconds, a negative
  // value no limit.
  kit::Duration AckTimeout;
  // The media handle of a newsletter message.
  std::string MediaID;
  // Thread and LID-session details for a `meta` child.
  std::shared_ptr<const MsgMetaInfo> MetaInfo;
  // Extra children of the message node (chatlane/binary/node.h, which a
  // caller that builds them includes).
  std::shared_ptr<const std::vector<binary::Node>> ExtraNodes;
  // Refuse messages the group does not allow from us.
  bool CheckGroupPermission = false;
};

// The time each step of one send took; zero for a step that did not happen.
struct SendTimings {
  kit::Duration LIDLookup;
  kit::Duration LockWait;
  kit::Duration MessageEncode;
  kit::Duration MemberLookup;
  kit::Duration DeviceLookup;
  kit::Duration GroupEncrypt;
  kit::Duration PeerEncrypt;
  kit::Duration NodeSend;
  kit::Duration AckWait;
  kit::Duration Resend;
};

// The result of SendMessage, filled as far as the send got, also beside an
// error: the ID as soon as it is chosen, Sender and Destination once the
// address is settled, ServerID and Timestamp from the ack (also an ack
// carrying an error code).
struct SendResult {
  kit::Time Timestamp;
  std::string ID;
  int64_t ServerID = 0;
  SendTimings Timings;
  // The own identity used for this chat: the own JID, or the own LID.
  JID Sender;
  // The destination actually addressed (the LID after a switch).
  JID Destination;
};

}  // namespace chatlane::types
