// The Client's settings in one record below the areas: where the service is
// and what the client trusts, the Messenger endpoints, the switches the
// application sets and its hooks. The Client is one (it derives from
// ClientSettings, so the application sets them as the Client's fields,
// client/client.h); the areas' components that read them are given a const
// reference to it and read each field at its use. The settings that follow
// from others (Messenger mode, the User-Agent of requests) are computed
// here.
//
// Thread safety: the application sets the fields before connecting and
// only reads them afterwards; the components only read them, and call a
// hook (a std::function field) as it is at that call.
//
// Library: header only (chatlane_types).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chatlane/types/jid.h"
#include "chatlane/types/service.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/http_header.h"
#include "kit/semaphore.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWa6 {
class ClientPayload;
}  // namespace WAWebProtobufsWa6

namespace chatlane {
namespace events {
struct Receipt;
}  // namespace events

// Alternate endpoints for Messenger-mode accounts.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// The one-character client type of the QR text.
using PairClientType = std::string;

// Where the service is and what the client trusts. Every field defaults to
// the production value of chatlane/types/service.h; tests replace them to
// point the client at loopback servers of their own. The trust anchors are
// read once, by NewClient, into the client's HTTP transport: give them to
// NewClient. The endpoint, origin and root key are read at each connect.
struct ServiceSettings {
  // The chat websocket endpoint; "wss://" in production, "ws://" accepted
  // for loopback tests.
  std::string ChatURL{kChatEndpoint};
  // The "Origin" header of the websocket request.
  std::string Origin{kWebOrigin};
  // PEM certificates trusted for the chat endpoint and for the media hosts;
  // empty: the platform's trust store.
  std::string ChatRootCAsPEM{kChatTrustAnchorsPEM};
  std::string MediaRootCAsPEM{kMediaTrustAnchorsPEM};
  // The 32-byte root public key of the server certificate chain.
  std::string ServerCertRootKey{kServerCertRootKey};
  // The bound on dialling the chat endpoint: TCP, TLS and the websocket
  // upgrade, on the real clock. The handshake that follows has its own 20 s
  // bound on the server's hello, on the client's clock.
  kit::Duration DialTimeout = 20 * kit::kSecond;
};

struct ClientSettings {
  // Reconnect after an unexpected disconnect or a keepalive failure.
  bool EnableAutoReconnect = true;
  // A retryable failure of the first connect reports success and
  // reconnects in the background.
  bool InitialAutoReconnect = false;
  // Acks leave after a stanza was handled instead of at once.
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  // Minimum spacing of unified_session sends; 0: off.
  kit::Duration UnifiedSessionInterval;
  // On a stream error asking for a new login, emit an event instead of
  // reconnecting.
  bool DisableLoginAutoReconnect = false;
  bool EmitAppStateEventsOnFullSync = false;
  bool AppStateDebugLogs = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  bool UseRetryMessageStore = false;
  // Bounds concurrent retry-receipt handling, one unit per receipt; unset
  // (no bound) unless the application sets one before connecting.
  std::shared_ptr<kit::WeightedSemaphore> retrySema;
  PairClientType QRClientType;
  // On an untrusted identity, clear it and retry once.
  bool AutoTrustIdentity = true;
  bool SendReportingTokens = false;
  // Set: the account is a Messenger one, reached at these endpoints.
  std::shared_ptr<chatlane::MessengerConfig> MessengerConfig;
  // User-Agent of websocket and media requests when not empty.
  std::string UserAgent;
  // Extra websocket request headers.
  kit::HTTPHeader WebSocketHeaders;
  // Endpoints, trust anchors and the certificate root key, as given to
  // NewClient. Changing the trust anchors here afterwards changes nothing:
  // the HTTP transport was built from them.
  ServiceSettings Service;

  // ---- The application's hooks, each read at its call.

  // Asked after each failed reconnect; false stops reconnecting.
  std::function<bool(const kit::Error& err)> AutoReconnectHook;
  // Last-resort lookup of a sent message for a retry receipt (requester,
  // chat, message ID); the default answers none.
  std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(const types::JID& requester, const types::JID& chat,
                                                            const std::string& id)>
      GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
        return std::shared_ptr<WAWebProtobufsE2E::Message>();
      };
  // Asked before a resend; false cancels it.
  std::function<bool(const events::Receipt& receipt, const std::string& id, int retry_count,
                     const std::shared_ptr<WAWebProtobufsE2E::Message>& msg)>
      PreRetryCallback;
  // Asked before accepting a pairing (device, platform, business name).
  std::function<bool(const types::JID& device, const std::string& platform, const std::string& business_name)>
      PrePairCallback;
  // Replaces the store's login or registration payload.
  std::function<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  // The context of background work and of the gateway's connect.
  kit::Context BackgroundEventCtx;
  // Refreshes the client access token before a reconnect.
  std::function<kit::Error(const kit::Context& ctx)> RefreshCAT;
};

// Messenger mode: a MessengerConfig is set.
inline bool IsMessenger(const ClientSettings& settings) { return settings.MessengerConfig != nullptr; }

// The User-Agent of websocket and media requests: the Messenger
// endpoints' in Messenger mode, else UserAgent (empty: none is sent).
inline const std::string& RequestUserAgent(const ClientSettings& settings) {
  return settings.MessengerConfig ? settings.MessengerConfig->UserAgent : settings.UserAgent;
}

// The chat websocket endpoint a connect dials and the Origin of its
// request: the Messenger endpoints' in Messenger mode, else the service's
// (Service.ChatURL, Service.Origin).
inline const std::string& ChatDialURL(const ClientSettings& settings) {
  return settings.MessengerConfig ? settings.MessengerConfig->WebsocketURL : settings.Service.ChatURL;
}
inline const std::string& ChatOrigin(const ClientSettings& settings) {
  return settings.MessengerConfig ? settings.MessengerConfig->BaseURL : settings.Service.Origin;
}

}  // namespace chatlane
