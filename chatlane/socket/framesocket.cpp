/*
 * Carries frames over one websocket, each behind a 3-byte big-endian length. Connect dials and
 * starts a read pump, which cuts incoming messages into frames and hands them to the Frames
 * channel. Outgoing frames get their length, and the first one the connection header, under
 * write_mu_, then enter the connection's write queue. Close takes the connection out of the shared
 * state, cancels the socket's context to free waiters and starts the disconnect callback; the pump
 * also ends by starting a Close.
 */
#include "chatlane/socket/framesocket.h"

#include <cstring>

#include "chatlane/types/service.h"
#include "kit/format.h"

namespace chatlane::socket {

namespace {

// Cancelled before it is returned, so a wait on Context() before Connect ends at once instead of
// hanging.
kit::Context EndedContext() {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  return ctx;
}

}  // namespace

std::shared_ptr<FrameSocket> NewFrameSocket(std::shared_ptr<waLog::Logger> log, HTTPClientConfig http) {
  // Replaces a null logger so that log_ can be dereferenced everywhere without a check.
  if (!log) log = waLog::DiscardLogger();
  // The constructor is private, which rules out make_shared. The socket must be owned by a
  // shared_ptr because Connect and readPump call shared_from_this.
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log), std::move(http)));
}

FrameSocket::FrameSocket(std::shared_ptr<waLog::Logger> log, HTTPClientConfig http)
    : URL(kChatEndpoint),
      HTTPClient(std::move(http)),
      log_(std::move(log)),
      cancelCtx_(EndedContext()),
      header_(ConnectionHeader) {
  HTTPHeaders["Origin"] = std::string(kWebOrigin);
  HTTPHeaders["Cache-Control"] = "no-cache";
  HTTPHeaders["Pragma"] = "no-cache";
}

FrameSocket::~FrameSocket() = default;

// Returns a copy of the pointer, so a caller can go on using the connection after the lock is
// released, even if Close clears conn_ meanwhile.
std::shared_ptr<WebsocketConn> FrameSocket::conn() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return conn_;
}

bool FrameSocket::IsConnected() const { return conn() != nullptr; }

kit::Context FrameSocket::Context() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return cancelCtx_;
}

std::string FrameSocket::Header() const {
  std::lock_guard<std::mutex> lk(write_mu_);
  return header_;
}

void FrameSocket::SetHeader(std::string header) {
  std::lock_guard<std::mutex> lk(write_mu_);
  header_ = std::move(header);
}

void FrameSocket::SetOnDisconnect(DisconnectFunc fn) {
  std::lock_guard<std::mutex> lk(lock_);
  onDisconnect_ = std::move(fn);
}

kit::Error FrameSocket::Connect(const kit::Context& ctx) { return Connect(ctx, ctx); }

kit::Error FrameSocket::Connect(const kit::Context& ctx, const kit::Context& dial_ctx) {
  std::lock_guard<std::mutex> lk(lock_);
  if (conn()) return errFrameSocketOpen;
  // A child of the caller's context: Close can end the socket's own context without ending the
  // caller's, while the end of the caller's still reaches it.
  auto pair = kit::WithCancel(ctx);
  kit::Context own = pair.first;
  {
    std::lock_guard<std::mutex> sl(state_mu_);
    parentCtx_ = ctx;
    cancelCtx_ = own;
  }
  cancel_ = pair.second;

  log_->Debugf("Dialing %s", URL);
  DialRequest req;
  req.url = URL;
  req.headers = HTTPHeaders;
  req.root_cas_pem = HTTPClient.RootCAsPEM;
  req.read_limit = WebsocketReadLimit;
  req.deflate = true;
  int status = 0;
  // Ends with ctx or dial_ctx, whichever ends first.
  auto [dial, cancelDial] = kit::WithCancel(ctx);
  // Ties dial_ctx to the dial for the length of this call. The one-argument Connect passes the
  // same context twice, so the dial then has a single bound.
  kit::Subscription dial_gone = dial_ctx.OnDone(cancelDial);
  auto dialed = DialWebsocket(dial, req, &status);
  cancelDial();
  if (!dialed.ok()) {
    kit::Error err = dialed.error();
    // A status still at 0 means the server sent no HTTP response, so the plain dial error is kept.
    // Otherwise the status is attached, with the dial error still reachable through the wrapper.
    if (status != 0) err = kit::MakeError(ErrWithStatusCode{err, status}, {err});
    cancel_();
    return kit::Errorf("%w: %w", errDialFailed, err);
  }
  // conn_ is set only after a successful dial, so a non-null conn() means open, and a failed
  // Connect leaves nothing for Close to do.
  std::shared_ptr<WebsocketConn> c = *dialed;
  {
    std::lock_guard<std::mutex> sl(state_mu_);
    conn_ = c;
  }
  // The task holds a shared pointer to the socket, which keeps the reassembly state alive as long
  // as the pump runs.
  tasks_.Go("frame socket read pump",
            [self = shared_from_this(), c, ctx, own](const kit::Context&) { self->readPump(c, ctx, own); });
  return {};
}

// Copies the payload behind three blank bytes that QueueFrameBuffer fills in: a 5-byte payload
// makes an 8-byte buffer, from which the length 5 is worked out again.
kit::Result<std::shared_ptr<WriteOp>> FrameSocket::QueueFrame(std::string_view payload) {
  std::string buf;
  buf.reserve(FrameLengthSize + payload.size());
  buf.resize(FrameLengthSize);
  buf.append(payload);
  return QueueFrameBuffer(std::move(buf));
}

namespace {

// The limit itself is refused: 16777215 bytes still fit in three length bytes, 16777216 do not.
kit::Error CheckFrameSize(size_t n) {
  if (n >= FrameMaxSize) {
    return kit::Errorf("%w (got %d bytes, max %d bytes)", errFrameTooLarge, n, FrameMaxSize);
  }
  return {};
}

// Highest byte first, each cast keeping the low 8 bits: 70000 becomes 1, 17, 112, since 65536 + 17
// * 256 + 112 = 70000. Sizes must have passed CheckFrameSize, or the top bits would be lost.
void PutFrameLength(char* at, size_t n) {
  at[0] = static_cast<char>(n >> 16);
  at[1] = static_cast<char>(n >> 8);
  at[2] = static_cast<char>(n);
}

}  // namespace

// The closed and size checks come before the header is touched, so a refused frame does not use it
// up and the next frame still carries it.
kit::Result<std::shared_ptr<WriteOp>> FrameSocket::QueueFrameBuffer(std::string buf) {
  auto c = conn();
  if (!c) return errFrameSocketClosed;
  if (buf.size() < FrameLengthSize) return kit::NewError("frame buffer without room for the length");
  size_t n = buf.size() - FrameLengthSize;
  if (kit::Error err = CheckFrameSize(n)) return err;
  PutFrameLength(buf.data(), n);
  // Under the lock: the header goes with the first frame only, and frames
  // enter the write queue in the order their senders got here.
  std::lock_guard<std::mutex> lk(write_mu_);
  if (!header_.empty()) {
    buf.insert(0, header_);
    header_.clear();
  }
  return c->Write(std::move(buf));
}

kit::Result<FrameSocket::FrameInPieces> FrameSocket::QueueFrameInPieces(size_t size, std::string buf) {
  auto c = conn();
  if (!c) return errFrameSocketClosed;
  if (kit::Error err = CheckFrameSize(size)) return err;
  // Under the lock, as QueueFrameBuffer.
  std::lock_guard<std::mutex> lk(write_mu_);
  FrameInPieces f;
  // With the 4-byte ConnectionHeader the payload starts at 7, and at 3 once the header has gone
  // out. Release adds this offset, so the prefix is released along with the first payload bytes.
  f.offset = header_.size() + FrameLengthSize;
  // Only growth past the lent buffer's old size is zero-filled.
  buf.resize(f.offset + size);
  std::memcpy(buf.data(), header_.data(), header_.size());
  PutFrameLength(buf.data() + header_.size(), size);
  header_.clear();
  f.msg = c->WriteInPieces(std::move(buf));
  return f;
}

kit::Error FrameSocket::SendFrame(std::string_view payload) {
  auto op = TRY(QueueFrame(payload));
  // If Close runs between queueing and this wait, Context() has already ended and the wait returns
  // instead of hanging.
  if (op->Wait(Context())) {
    // The socket closed while the frame waited; whatever became of it, the
    // connection is gone.
    return errFrameSocketClosed;
  }
  return op->err;
}

void FrameSocket::Close(int code) {
  std::lock_guard<std::mutex> lk(lock_);
  std::shared_ptr<WebsocketConn> c;
  kit::Context parent;
  {
    std::lock_guard<std::mutex> sl(state_mu_);
    // Taking the pointer out under state_mu_ makes later calls return below, so the callback
    // starts only once, and makes new frames fail with errFrameSocketClosed.
    c = std::move(conn_);
    conn_ = nullptr;
    parent = parentCtx_;
  }
  if (!c) return;
  // Set before the connection is closed, so the read error this causes in the pump is not logged
  // as a failure.
  closed_ = true;
  if (code > 0) {
    if (kit::Error err = c->Close(static_cast<uint16_t>(code))) {
      log_->Warnf("Error sending close to websocket: %v", err);
    }
  } else if (kit::Error err = c->Drop()) {
    log_->Debugf("Error force closing websocket: %v", err);
  }
  // Ends the socket's own context, which frees SendFrame calls waiting for their write and a pump
  // waiting for a consumer.
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  // Runs as a task because lock_ is held here: a callback calling Close or SetOnDisconnect
  // directly would deadlock. It gets the caller's context, as the socket's own is already
  // cancelled.
  if (onDisconnect_) {
    tasks_.Go("frame socket disconnect callback",
              [fn = onDisconnect_, parent, remote = code == 0](const kit::Context&) { fn(parent, remote); });
  }
}

void FrameSocket::readPump(std::shared_ptr<WebsocketConn> c, kit::Context parent, kit::Context own) {
  log_->Debugf("Frame websocket read pump starting %p", this);
  kit::Error err;
  {
    // Reads run under the parent context: when it ends, the connection does.
    kit::Subscription sub = parent.OnDone([c] { c->Abort(); });
    for (;;) {
      auto msg = c->Read();
      if (!msg.ok()) {
        err = msg.error();
        break;
      }
      // A message that is not binary is skipped without ending the connection or touching a
      // half-received frame.
      if (!msg->binary) {
        log_->Warnf("Got unexpected websocket message type %d", 1);
        continue;
      }
      if (!processData(std::move(msg->data), own)) break;
    }
  }
  // Logs only an unexpected end. After Close, or once the parent context has ended, a failed read
  // is normal; when processData stopped the loop, err is empty.
  if (err && !closed_ && !parent.IsDone()) log_->Errorf("Error reading from websocket: %v", err);
  log_->Debugf("Frame websocket read pump exiting %p", this);
  // Code 0 reports the end as remote. If Close already ran, conn_ is null and this call returns
  // without a second callback.
  tasks_.Go("frame socket close", [self = shared_from_this()](const kit::Context&) { self->Close(0); });
}

// Frames need not match message borders: one message may hold several, and a frame or even its
// length may be split over several. What is left over waits in incoming_ or partialHeader_ for the
// next call.
bool FrameSocket::processData(std::string data, const kit::Context& own) {
  // The usual message holds exactly one whole frame: hand over the message's
  // own buffer without its length, so the frame is not copied.
  if (partialHeader_.empty() && incoming_.empty() && data.size() >= FrameLengthSize) {
    // Read as unsigned bytes, because a plain char may be signed and a byte above 127 would then
    // widen to a negative number.
    auto b = reinterpret_cast<const uint8_t*>(data.data());
    size_t length = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | size_t{b[2]};
    if (data.size() == FrameLengthSize + length) {
      data.erase(0, FrameLengthSize);
      return frameComplete(std::move(data), own);
    }
  }
  std::string_view msg = data;
  std::string joined;
  while (!msg.empty()) {
    // Puts a length split over two messages back together: with 2 bytes kept, the first byte of
    // the new message completes it. joined is declared outside the loop because msg points into it
    // from here on.
    if (!partialHeader_.empty()) {
      joined = partialHeader_;
      joined.append(msg);
      partialHeader_.clear();
      msg = joined;
    }
    if (incoming_.empty()) {
      if (msg.size() < FrameLengthSize) {
        log_->Warnf("Received partial header (report if this happens often)");
        partialHeader_.assign(msg);
        return true;
      }
      auto b = reinterpret_cast<const uint8_t*>(msg.data());
      size_t length = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | size_t{b[2]};
      msg.remove_prefix(FrameLengthSize);
      if (msg.size() >= length) {
        if (!frameComplete(std::string(msg.substr(0, length)), own)) return false;
        msg.remove_prefix(length);
        continue;
      }
      // The frame is longer than what has arrived, so length is at least 1 and incoming_ is not
      // empty. That makes incoming_.empty() a reliable test for no frame in progress, even when no
      // payload byte has come yet.
      incomingLength_ = length;
      incoming_.resize(length);
      std::memcpy(incoming_.data(), msg.data(), msg.size());
      receivedLength_ = msg.size();
      return true;
    }
    // For a 10-byte frame of which 4 bytes came first, 6 are missing. A message of 9 bytes fills
    // those, and its last 3 go round the loop as the next frame's length.
    size_t missing = incomingLength_ - receivedLength_;
    if (msg.size() >= missing) {
      std::memcpy(incoming_.data() + receivedLength_, msg.data(), missing);
      msg.remove_prefix(missing);
      if (!frameComplete(std::move(incoming_), own)) return false;
      continue;
    }
    std::memcpy(incoming_.data() + receivedLength_, msg.data(), msg.size());
    receivedLength_ += msg.size();
    return true;
  }
  return true;
}

// Clears the state before the hand-over. incoming_ is assigned afresh because the caller may have
// moved from it, and a moved-from string need not be empty. An empty frame is handed over like any
// other.
bool FrameSocket::frameComplete(std::string frame, const kit::Context& own) {
  incoming_ = std::string();
  partialHeader_.clear();
  incomingLength_ = 0;
  receivedLength_ = 0;
  // Waits for a consumer, but not past the socket's end: a stopped consumer
  // must not hold the pump forever.
  return !frames_.Send(own, std::move(frame));
}

}  // namespace chatlane::socket
