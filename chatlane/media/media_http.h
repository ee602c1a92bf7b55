// One HTTPS request to a media host over Boost.Beast, run on the calling
// task: resolve, connect, TLS with the media trust anchors, write the
// request, read the answer. Nothing is pooled; every request has its own
// connection and ends with its caller's context.
//
// Streaming: a request body is sent from the caller's buffer without a
// copy, and an answer body is read straight into the string handed back,
// at most `max_body` bytes of it (the status line and headers are read
// first, so an answer that announces more is refused before its body).
//
// Safety: the URL never appears in an error text (it may carry the media
// auth token), and a URL holding a blank, CR, LF or any other control
// character is refused before anything is sent.
//
// Thread safety: DoHTTP may be called from any number of tasks at once; it
// shares no state between calls.
//
// Library: chatlane_media.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/wsconn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::media {

inline const kit::Error ErrInvalidURLCharacters = kit::NewError("media URL holds a blank or a control character");
inline const kit::Error ErrMalformedURL = kit::NewError("malformed media URL");
inline const kit::Error ErrBodyTooLarge = kit::NewError("media response body too large");

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path?query
  socket::HTTPHeader headers;
  // Sent with its Content-Length when `send_body` is set; the caller keeps
  // the bytes alive for the call.
  std::string_view body;
  bool send_body = false;
  // The most body bytes read from an answer.
  uint64_t max_body = 1 << 20;
  // Whether the body of an answer other than 200 is read too (else the
  // connection is closed after its headers).
  bool read_body_on_error = false;
};

struct HTTPResponse {
  int status = 0;
  socket::HTTPHeader headers;
  std::string body;
};

// Whether `s` holds a byte that must never reach a request line: a blank,
// a control character (below 0x20) or DEL.
bool HasUnsafeURLBytes(std::string_view s);

// Sends `req` under `ctx`, trusting `tls` (empty: the platform's store).
// Errors: ErrInvalidURLCharacters and ErrMalformedURL before any network
// work; a socket::NetError for a failure of the network or TLS layer (op
// "resolve", "connect", "tls handshake", "write" or "read"); ErrBodyTooLarge;
// ctx.Err() when the context ended first.
kit::Result<HTTPResponse> DoHTTP(const kit::Context& ctx, const socket::HTTPClientConfig& tls, const HTTPRequest& req);

}  // namespace chatlane::media
