// The HTTP clients of a Client and the one transport they share.
//
// NewClient builds one HTTPTransport and three HTTPClients on it:
// `mediaHTTP` (media upload, download and deletion), `websocketHTTP` (the
// chat websocket of a paired device) and `preLoginHTTP` (the chat websocket
// before pairing). In this build the transport is the TLS trust that every
// connection of the client dials with: the chat endpoint's trust anchors
// and the media hosts', each as PEM certificates or, when empty, the
// platform's trust store. A client picks the anchors of the hosts it talks
// to. No client has a time-out of its own: every request and every dial
// ends with its caller's context.
//
// Thread safety: both types are immutable once built; any task may read
// them without a lock.
//
// Library: chatlane_core (chatlane/core/).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "chatlane/socket/framesocket.h"

namespace chatlane {

struct HTTPTransport {
  socket::HTTPClientConfig Chat;   // trust of the chat endpoint
  socket::HTTPClientConfig Media;  // trust of the media hosts
};

// The hosts an HTTP client talks to, and so the trust it dials with.
enum class HTTPHosts { kChat, kMedia };

class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<const HTTPTransport> transport, HTTPHosts hosts)
      : transport_(std::move(transport)), hosts_(hosts) {}

  const std::shared_ptr<const HTTPTransport>& Transport() const { return transport_; }
  HTTPHosts Hosts() const { return hosts_; }
  // The TLS trust of this client's connections.
  const socket::HTTPClientConfig& TLS() const {
    return hosts_ == HTTPHosts::kMedia ? transport_->Media : transport_->Chat;
  }

 private:
  std::shared_ptr<const HTTPTransport> transport_;
  HTTPHosts hosts_;
};

// A transport trusting `chat_root_cas_pem` for the chat endpoint and
// `media_root_cas_pem` for the media hosts (each empty: the platform's store).
inline std::shared_ptr<const HTTPTransport> NewHTTPTransport(std::string chat_root_cas_pem,
                                                             std::string media_root_cas_pem) {
  return std::make_shared<const HTTPTransport>(HTTPTransport{socket::HTTPClientConfig{std::move(chat_root_cas_pem)},
                                                             socket::HTTPClientConfig{std::move(media_root_cas_pem)}});
}

}  // namespace chatlane
