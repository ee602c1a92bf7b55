// The source of an incoming stanza: who sent it, in which chat, from which
// of the own devices, and the sender's and recipient's other identities
// (phone number or LID). Message stanzas, receipts and chat states name
// these in the same attributes; `Client::parseMessageSource` (declared in
// client.h, defined in message_source.cpp) reads them into a
// types::MessageSource.
//
// Library: chatlane_queries (linked as part of chatlane).
//
// Thread safety: the parser only reads the node and the device's own JID
// and LID; it takes no lock of the client and changes no shared state, so
// any task may call it.
#pragma once

#include "chatlane/types/jid.h"

namespace chatlane::queries {

// Whether `jid` names the own account: its user text equals that of the own
// JID or of the own LID. Agent, device and server are not compared. An own
// identity that is not known yet (empty) matches nothing, and neither does
// an empty user.
bool isOwnUser(const types::JID& jid, const types::JID& own_id, const types::JID& own_lid);

}  // namespace chatlane::queries
