// The source of an incoming stanza: who sent it, in which chat, from which
// of the own devices, and the sender's and recipient's other identities
// (phone number or LID). Message stanzas, receipts and chat states name
// these in the same attributes; parseMessageSource reads them into a
// types::MessageSource.
//
// Library: chatlane_receive (linked as part of chatlane).
//
// Thread safety: pure functions of their arguments; any task may call them.
#pragma once

#include "chatlane/binary/node.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "kit/error.h"

namespace chatlane::receive {

// Whether `jid` names the own account: its user text equals that of the own
// JID or of the own LID. Agent, device and server are not compared. An own
// identity that is not known yet (empty) matches nothing, and neither does
// an empty user.
bool IsOwnUser(const types::JID& jid, const types::JID& own_id, const types::JID& own_lid);

// The source of an incoming message, receipt or chat state, for the device
// with the own IDs `own_id` and `own_lid` (the device's JID and LID, read
// by the caller). The source holds what could be read also when *err is
// set: ErrNoDeviceJID before login (an empty `own_id`), else the attribute
// failures.
types::MessageSource parseMessageSource(const binary::Node& node, const types::JID& own_id, const types::JID& own_lid,
                                        bool require_participant, kit::Error* err);

}  // namespace chatlane::receive
