// Presence and chat state: SendPresence and SendChatPresence for the own
// account, and the stanza handlers of incoming "presence" and "chatstate"
// stanzas. The Client operations are declared in client.h and defined in
// presence.cpp.
//
// Thread safety: the handlers run on the stanza task; the senders may be
// called from any task and take no lock of their own (the receipt flag
// `sendActiveReceipts` is atomic). SendPresence("available") starts the
// unified-session telemetry on a task of the client.
//
// Library: chatlane_queries (linked as part of chatlane).
#pragma once
