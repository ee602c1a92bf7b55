// One websocket connection, driven by Boost.Beast on an io thread of its own.
//
// This is the layer under the frame socket, shared with the loopback test
// server: it turns Beast's asynchronous operations into blocking calls for
// ordinary tasks, so no caller ever runs on (or blocks) an io thread.
//
//   - `Read` waits for one whole message. One reader at a time.
//   - `Write` queues one binary message and returns at once; the queue is
//     written in order, one write in flight at a time, so messages never
//     interleave and leave in the order they were queued, even when the
//     caller stops waiting for its own write.
//   - `WriteInPieces` queues a binary message whose bytes are released
//     later, piece by piece; each released piece may leave at once, as a
//     fragment of the message, while the caller makes the next.
//   - `Close` runs the close handshake (bounded by `kCloseTimeout`), `Drop`
//     tears the connection down without one. Both wait for the io thread.
//
// Thread-safety: `Write`, `Close`, `Drop` and `PeerCloseCode` may be called
// from any task except the io thread; `Read` from one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/event.h"
#include "kit/http_header.h"
#include "kit/result.h"

namespace chatlane::socket {

inline constexpr kit::Duration kCloseTimeout = 5 * kit::kSecond;

// A failure of the network layer. `Errno` is the system error number when
// the failure has one (connection refused, reset, ...), else 0 (TLS,
// resolver and protocol failures).
struct NetError {
  static constexpr std::string_view kTypeName = "*socket.NetError";
  std::string Op;
  int Errno = 0;
  std::string Message;
  std::string Text() const { return Op + ": " + Message; }
};

// HTTP header names compare without regard to case (kit/http_header.h).
using HeaderNameLess = kit::HeaderNameLess;
using HTTPHeader = kit::HTTPHeader;

struct WsMessage {
  std::string data;
  bool binary = true;
};

// The outcome of one queued write: `err` is final once `done` is set.
// `spent` then holds the written message's buffer (its contents
// unspecified), which a sender that waited may reuse for its next message.
struct WriteOp {
  kit::Event done;
  kit::Error err;
  std::string spent;
  // Set just before `done`, once `err` and `spent` are final; Wait polls it.
  std::atomic<bool> finished{false};

  // Waits for `done` or for `ctx` to end (then ctx.Err(); the write goes on
  // and its outcome is dropped). A write of one frame to the socket takes
  // tens of microseconds, about what putting the waiting thread to sleep and
  // waking it again costs on a virtual machine, so Wait first watches
  // `finished` for at most kWriteSpin (pausing the processor between looks,
  // and now and then yielding it and looking at `ctx`), and only then
  // sleeps on `done`.
  kit::Error Wait(const kit::Context& ctx) const;
  // Marks the write finished: sets `finished`, then `done`.
  void Finish();
};

// The longest a sender watches for its write before it sleeps.
inline constexpr kit::Duration kWriteSpin = 200 * kit::kMicrosecond;

// A binary message queued before all its bytes are final, so that its
// start can be on the wire while its end is still being made. The caller
// writes the bytes in data() from the front and releases them as it goes;
// released bytes leave as fragments of the one websocket message (the peer
// reads it whole), and nothing queued after it leaves before its last
// fragment.
//
// Destroying it before every byte is released abandons the message: it can
// never be finished, so the connection is dropped and op() fails.
//
// Thread-safety: one caller at a time; the writing happens on the io thread.
class MessageInPieces {
 public:
  virtual ~MessageInPieces() = default;
  // The message's bytes (a fixed size). Bytes not yet released are the
  // caller's to write; released ones must not change any more.
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  // The first `n` bytes are final and may be written (a smaller `n` than
  // before changes nothing). Releasing size() bytes completes the message.
  virtual void Release(size_t n) = 0;
  // The outcome of writing the whole message.
  virtual const std::shared_ptr<WriteOp>& op() const = 0;
  // Once the message is complete and op() finished: its buffer, for reuse.
  virtual std::string TakeBuffer() = 0;
};

// The error of a message destroyed before it was complete.
inline const kit::Error ErrMessageAbandoned = kit::NewError("websocket message abandoned unfinished");

class WebsocketConn {
 public:
  virtual ~WebsocketConn() = default;
  virtual kit::Result<WsMessage> Read() = 0;
  virtual std::shared_ptr<WriteOp> Write(std::string data) = 0;
  // Like Write, as a text message (test servers only; the chat protocol is
  // binary).
  virtual std::shared_ptr<WriteOp> WriteText(std::string data) = 0;
  // Queues a binary message of buf.size() bytes (at least one) that is
  // released in pieces; `buf` is the message's buffer (its contents are
  // the caller's until released).
  virtual std::unique_ptr<MessageInPieces> WriteInPieces(std::string buf) = 0;
  virtual kit::Error Close(uint16_t code) = 0;
  virtual kit::Error Drop() = 0;
  // Like Drop, without waiting: for callbacks that must not block.
  virtual void Abort() = 0;
  // The code of the close frame the peer sent; 0 while none arrived.
  virtual int PeerCloseCode() const = 0;
  // Whether the last Read failed because the connection was closed by a
  // close frame (from either side), as opposed to a broken connection.
  virtual bool ClosedCleanly() const = 0;
};

// What the client asks for when it dials.
struct DialRequest {
  std::string url;           // ws:// or wss://, with host, optional port, path
  HTTPHeader headers;        // extra headers of the upgrade request
  std::string root_cas_pem;  // empty: the system trust store
  uint64_t read_limit = 0;   // bytes per message after inflation; 0: none
  bool deflate = true;       // offer permessage-deflate with context takeover
  // Whether outgoing messages are compressed once deflate is agreed. The
  // transport's payloads are ciphertext, which does not compress, so by
  // default every message goes out uncompressed (RSV1 clear, which the
  // extension allows); incoming messages are inflated either way.
  bool compress = false;
};

// Dials under `ctx`. When the server answers the upgrade with an HTTP
// response other than 101, `*http_status` receives its status (it is left
// alone otherwise).
kit::Result<std::shared_ptr<WebsocketConn>> DialWebsocket(const kit::Context& ctx, const DialRequest& req,
                                                          int* http_status);

}  // namespace chatlane::socket
