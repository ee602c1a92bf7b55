// J("5511999999999@s.whatsapp.net"): a JID from its text, for tests whose
// fixtures are written as text. The text must parse.
#pragma once

#include <string_view>

#include "chatlane/types/jid.h"

namespace chatlane::testsupport {

inline types::JID J(std::string_view text) { return *types::ParseJID(text); }

}  // namespace chatlane::testsupport
