// Values fixed by the chat service, in one place.
//
// Production code uses these defaults; the few that tests must replace (the
// chat endpoint, the TLS trust anchor, the server certificate root key) are
// fields of the settings of the object that uses them, defaulting to these
// constants, so a test can point the client at a loopback server of its own.
#pragma once

#include <string_view>

namespace chatlane {

// The chat websocket endpoint and the origin the web client presents.
inline constexpr std::string_view kChatEndpoint = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kWebOrigin = "https://web.whatsapp.com";

// Domain-shaped server words of JIDs.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kLegacyUserServer = "c.us";
inline constexpr std::string_view kGroupServer = "g.us";

}  // namespace chatlane
