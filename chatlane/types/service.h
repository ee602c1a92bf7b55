// Values fixed by the chat service, in one place.
//
// Production code uses these defaults; the few that tests must replace (the
// chat endpoint, the TLS trust anchor, the server certificate root key) are
// fields of the settings of the object that uses them, defaulting to these
// constants, so a test can point the client at a loopback server of its own.
// The client's ServiceSettings (chatlane/types/client_settings.h) hold its
// copies.
#pragma once

#include <string_view>

namespace chatlane {

// The chat websocket endpoint and the origin the web client presents.
inline constexpr std::string_view kChatEndpoint = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kWebOrigin = "https://web.whatsapp.com";

// The trust anchors of TLS to the chat endpoint and to the media hosts, as
// PEM certificates; empty means the platform's trust store.
inline constexpr std::string_view kChatTrustAnchorsPEM = "";
inline constexpr std::string_view kMediaTrustAnchorsPEM = "";

// The root of the server's certificate chain: a 32-byte Curve25519 public
// key (hex 142375574d0a587166aae71ebe516437c4a28b73e3695c6ce1f7f9545da8ee6b).
inline constexpr std::string_view kServerCertRootKey{
    "\x14\x23\x75\x57\x4d\x0a\x58\x71\x66\xaa\xe7\x1e\xbe\x51\x64\x37"
    "\xc4\xa2\x8b\x73\xe3\x69\x5c\x6c\xe1\xf7\xf9\x54\x5d\xa8\xee\x6b",
    32};

// Domain-shaped server words of JIDs.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kLegacyUserServer = "c.us";
inline constexpr std::string_view kGroupServer = "g.us";

}  // namespace chatlane
