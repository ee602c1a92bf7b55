// FrameSocket: one websocket connection to the chat endpoint that carries
// length-prefixed frames (format in frame_format.md).
//
// The client core makes a new frame socket for every connection attempt:
// Connect, then the plaintext handshake over SendFrame and Frames, then the
// encrypted socket takes over Frames, SendFrame and the disconnect callback.
// A frame socket serves one connection and is never reconnected.
//
// Tasks: one read pump per connection reassembles frames and hands each
// complete one over on `Frames`, an unbuffered channel: the pump waits for
// a consumer to take it (or for the socket's context to end), so frames are
// consumed one at a time, in arrival order.
// Writes go through one ordered queue on the connection's io thread, so
// frames leave in the order they were queued and two writes are never in
// flight at once.
//
// Thread-safety: every method may be called from any task. `Connect` and
// `Close` are serialised by the socket's lock; the settings (`URL`,
// `HTTPHeaders`, `HTTPClient`) are written only before `Connect`. Callers
// send one frame at a time; the first frame sent consumes `Header`.
//
// Library target: chatlane_socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chatlane/util/log/log.h"
#include "chatlane/socket/wsconn.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatlane::socket {

inline const kit::Error errFrameSocketClosed = kit::NewError("frame socket is closed");
inline const kit::Error errFrameSocketOpen = kit::NewError("frame socket is already open");
inline const kit::Error errDialFailed = kit::NewError("failed to dial whatsapp web websocket");
inline const kit::Error errFrameTooLarge = kit::NewError("frame too large");

// A dial refused with an HTTP response: the dial error and the status. Its
// text is the dial error's text; kit::Is reaches the dial error through it.
struct ErrWithStatusCode {
  static constexpr std::string_view kTypeName = "socket.ErrWithStatusCode";
  kit::Error Err;
  int StatusCode = 0;
  std::string Text() const { return Err.text(); }
};

// Sent in front of the first frame of every connection.
inline constexpr std::string_view ConnectionHeader{"WA\x06\x03", 4};

inline constexpr size_t FrameLengthSize = 3;
// Outgoing payloads must be shorter than this (the 3-byte length's range).
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
// The most bytes one incoming websocket message may hold, after inflation.
inline constexpr uint64_t WebsocketReadLimit = uint64_t{1} << 24;

// How the socket trusts the server. The default trusts the system store.
struct HTTPClientConfig {
  std::string RootCAsPEM;  // PEM certificates to trust instead of the system store
};

// Called on a new task with the context given to Connect; `remote` is true
// when the connection ended on its own (close code 0), false when the
// client closed it with a code.
using DisconnectFunc = std::function<void(const kit::Context& ctx, bool remote)>;

class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Settings; change them only before Connect.
  std::string URL;         // default: the chat endpoint
  HTTPHeader HTTPHeaders;  // Origin, Cache-Control and Pragma by default
  HTTPClientConfig HTTPClient;

  // Dials URL and starts the read pump. Errors: errFrameSocketOpen, or
  // "%w: %w" of errDialFailed and the dial error (an ErrWithStatusCode when
  // the server refused the upgrade with an HTTP response).
  kit::Error Connect(const kit::Context& ctx);
  // The same, with the dial (TCP, TLS and the websocket upgrade) bounded by
  // `dial_ctx` as well: its end fails the dial. The connection itself lives
  // in `ctx` as above.
  kit::Error Connect(const kit::Context& ctx, const kit::Context& dial_ctx);

  // Frames and writes one payload and waits for the write. Errors:
  // errFrameSocketClosed, errFrameTooLarge ("%w (got %d bytes, max %d
  // bytes)"), or the write's error.
  kit::Error SendFrame(std::string_view payload);

  // Like SendFrame, but returns once the frame is queued; the write's
  // outcome arrives in the returned WriteOp. Frames queued one after another
  // are written in that order.
  kit::Result<std::shared_ptr<WriteOp>> QueueFrame(std::string_view payload);
  // QueueFrame without a copy: `buf` holds FrameLengthSize bytes of room
  // (their value does not matter) followed by the payload.
  kit::Result<std::shared_ptr<WriteOp>> QueueFrameBuffer(std::string buf);

  // A frame queued before its payload is made, so that the start of a
  // large frame can be on the wire while the rest is made (see
  // MessageInPieces): write the payload at payload() from the front and
  // Release it as it goes; releasing all of it completes the frame, and
  // msg->op() then reports its write. Nothing queued later leaves before
  // it is complete, so complete it promptly.
  struct FrameInPieces {
    std::unique_ptr<MessageInPieces> msg;
    size_t offset = 0;  // where the payload starts in msg->data()
    char* payload() { return msg->data() + offset; }
    // The first `n` bytes of the payload are final.
    void Release(size_t n) { msg->Release(offset + n); }
  };
  // Queues a frame of `size` payload bytes in pieces. `buf` lends its
  // storage (a buffer kept from an earlier frame saves allocating and
  // clearing one); its contents do not matter. Errors as QueueFrame.
  kit::Result<FrameInPieces> QueueFrameInPieces(size_t size, std::string buf);

  // Closes the connection: with a close frame of `code` when it is above 0,
  // at once otherwise. Idempotent; only the first call reaches the
  // disconnect callback.
  void Close(int code);

  bool IsConnected() const;

  // Ends when the socket closes (or the context given to Connect ends).
  // Before Connect it has already ended.
  kit::Context Context() const;

  // Complete incoming frames, in order; each waits for its consumer.
  kit::Chan<std::string>& Frames() { return frames_; }

  void SetOnDisconnect(DisconnectFunc fn);

  // Bytes written in front of the next frame (ConnectionHeader at first).
  std::string Header() const;
  void SetHeader(std::string header);

  waLog::Logger& log() const { return *log_; }

 private:
  friend std::shared_ptr<FrameSocket> NewFrameSocket(std::shared_ptr<waLog::Logger> log, HTTPClientConfig http);
  FrameSocket(std::shared_ptr<waLog::Logger> log, HTTPClientConfig http);

  std::shared_ptr<WebsocketConn> conn() const;
  void readPump(std::shared_ptr<WebsocketConn> conn, kit::Context parent, kit::Context own);
  // False once a frame could not be handed over (the socket closed).
  bool processData(std::string data, const kit::Context& own);
  bool frameComplete(std::string frame, const kit::Context& own);

  std::shared_ptr<waLog::Logger> log_;
  std::mutex lock_;              // serialises Connect and Close; guards onDisconnect_
  mutable std::mutex state_mu_;  // guards conn_, parentCtx_, cancelCtx_
  std::shared_ptr<WebsocketConn> conn_;
  kit::Context parentCtx_;
  kit::Context cancelCtx_;
  kit::CancelFunc cancel_;
  DisconnectFunc onDisconnect_;
  std::atomic<bool> closed_{false};

  mutable std::mutex write_mu_;  // guards header_ and the order of queued frames
  std::string header_;

  kit::Chan<std::string> frames_;  // unbuffered

  // Reassembly state: the read pump's alone.
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  std::string incoming_;
  std::string partialHeader_;

  kit::TaskGroup tasks_;
};

// A frame socket for the chat endpoint with the web client's headers. The
// client core passes its logger's child "Socket"; null logs nothing.
std::shared_ptr<FrameSocket> NewFrameSocket(std::shared_ptr<waLog::Logger> log, HTTPClientConfig http = {});

}  // namespace chatlane::socket
