// The Client's configuration records (client.h): where the service is and
// what the client trusts, the Messenger endpoints, and the sources of time
// and randomness NewClient takes.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>

#include "chatlane/types/service.h"
#include "kit/clock.h"
#include "kit/random.h"
#include "kit/time.h"

namespace chatlane {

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

// What NewClient takes besides the device and the logger: the sources of
// time and randomness. Null fields take the process-wide defaults.
struct ClientOptions {
  std::shared_ptr<kit::Clock> Clock;          // default: kit::RealClock()
  std::shared_ptr<kit::RandomSource> Random;  // default: kit::SecureRandom()
  std::shared_ptr<kit::Rng> Rng;              // default: kit::GlobalRng()
};

}  // namespace chatlane
