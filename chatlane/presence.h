// Presence and chat state: SendPresence and SendChatPresence for the own
// account, and the stanza handler of incoming "presence" stanzas. The
// Client operations are declared in client.h and defined in presence.cpp.
//
// Library: chatlane_core.
#pragma once

namespace chatlane {}  // namespace chatlane
