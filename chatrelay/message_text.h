// Text helpers of the gateway's messages, shared by the intake, the sends
// and the debug ring. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/types/jid.h"

namespace chatrelay {

// `s` without the Unicode white space at either end.
std::string TrimSpace(std::string_view s);
// The first at most `n` bytes of `s`, ending on a UTF-8 character boundary
// (a character that would be split is left out whole).
std::string CutUTF8(std::string_view s, size_t n);
// The last at most `n` bytes of `s`, beginning on a character boundary.
std::string CutUTF8Tail(std::string_view s, size_t n);
// True when `jid` (agent and device dropped) is the account's own, given by
// its phone-number JID or its LID.
bool isOwnJID(const chatlane::types::JID& jid, const chatlane::types::JID& account, const chatlane::types::JID& lid);
// The text of a message: its conversation text or, when that is blank, its
// extended text; white space trimmed.
std::string messageContent(const WAWebProtobufsE2E::Message* message);

}  // namespace chatrelay
