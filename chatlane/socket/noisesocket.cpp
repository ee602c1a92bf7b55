#include "chatlane/socket/noisesocket.h"

#include <algorithm>

#include "chatlane/socket/noisehandshake.h"
#include "kit/format.h"

namespace chatlane::socket {

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::AESGCM> writeKey,
                         std::unique_ptr<gcmutil::AESGCM> readKey, FrameHandler frame_handler)
    : fs_(std::move(fs)),
      onFrame_(std::move(frame_handler)),
      writeKey_(std::move(writeKey)),
      readKey_(std::move(readKey)) {}

NoiseSocket::~NoiseSocket() {
  if (stopConsumer_) stopConsumer_();
}

std::shared_ptr<NoiseSocket> NoiseSocket::newNoiseSocket(std::shared_ptr<FrameSocket> fs,
                                                         std::unique_ptr<gcmutil::AESGCM> writeKey,
                                                         std::unique_ptr<gcmutil::AESGCM> readKey,
                                                         FrameHandler frame_handler,
                                                         DisconnectHandler disconnect_handler) {
  std::shared_ptr<NoiseSocket> ns(
      new NoiseSocket(fs, std::move(writeKey), std::move(readKey), std::move(frame_handler)));
  // The frame socket must not keep its encrypted socket alive: the client
  // owns it, and a cycle through the callback would outlive both.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, handler = std::move(disconnect_handler)](const kit::Context& ctx, bool remote) {
    auto self = weak.lock();
    if (self && handler) handler(ctx, self, remote);
  });
  kit::Context ctx = fs->Context();
  auto [stop, cancel] = kit::WithCancel(ctx);
  ns->stopConsumer_ = cancel;
  kit::Context stop_ctx = stop;
  ns->tasks_.Go("noise socket frame consumer",
                [ns, ctx, stop_ctx](const kit::Context&) { ns->consumeFrames(ctx, stop_ctx); });
  return ns;
}

void NoiseSocket::consumeFrames(kit::Context ctx, kit::Context stop) {
  if (ctx.IsDone()) return;  // the frame socket was never connected, or is gone
  for (;;) {
    auto frame = fs_->Frames().Recv(stop);
    if (!frame.ok()) return;
    if (!receiveEncryptedFrame(ctx, std::move(*frame))) {
      fs_->Close(0);
      return;
    }
  }
}

bool NoiseSocket::receiveEncryptedFrame(const kit::Context& ctx, std::string frame) {
  if (readCounter_ > kMaxCounter) {
    fs_->log().Warnf("Closing connection: %v", ErrNonceExhausted);
    return false;
  }
  kit::Error err = readKey_->OpenInPlace(generateIV(static_cast<uint32_t>(readCounter_)), frame, "");
  readCounter_++;
  if (err) {
    fs_->log().Warnf("Failed to decrypt frame: %v", err);
    return true;
  }
  if (onFrame_) onFrame_(ctx, std::move(frame));
  return true;
}

namespace {
// The largest frame buffer an encrypted socket keeps between frames.
constexpr size_t kSpareMax = 256 * 1024;
// Frames of at least this size are sealed in pieces of kSealPiece bytes,
// each written out while the next is sealed.
constexpr size_t kPiecesFrom = 32 * 1024;
constexpr size_t kSealPiece = 16 * 1024;
}  // namespace

kit::Error NoiseSocket::SendFrame(const kit::Context& ctx, std::string_view plaintext) {
  std::unique_lock<std::mutex> lk(writeLock_);
  if (kit::Error err = ctx.Err()) return err;
  if (writeCounter_ > kMaxCounter) {
    // Every nonce of the write key has been used: end the connection rather
    // than reuse one. The frame socket's lock must not be taken under ours.
    lk.unlock();
    fs_->Close(0);
    return ErrNonceExhausted;
  }
  // The buffer of the last frame, when there is one: no allocation, and
  // only what this frame has beyond that one's size is zero-filled.
  std::string buf = std::move(spare_);
  spare_ = std::string();
  if (plaintext.size() >= kPiecesFrom) return SendInPieces(ctx, plaintext, std::move(buf));
  // The ciphertext is made behind room for the frame length, in the buffer
  // that is written, straight from the caller's plaintext (no copy of it).
  const size_t need = FrameLengthSize + plaintext.size() + gcmutil::kTagSize;
  if (buf.capacity() < need) {
    buf = std::string();
    buf.reserve(need);
  }
  if (buf.size() < FrameLengthSize) buf.resize(FrameLengthSize);
  kit::Error err =
      writeKey_->SealAt(generateIV(static_cast<uint32_t>(writeCounter_)), plaintext, buf, FrameLengthSize, "");
  writeCounter_++;
  if (err) return err;
  // Queued under the lock, so frames are written in counter order even when
  // this caller stops waiting below.
  auto op = TRY(fs_->QueueFrameBuffer(std::move(buf)));
  if (kit::Error done = op->Wait(ctx)) return done;
  // Kept for the next frame unless it is unusually large.
  if (op->spent.capacity() <= kSpareMax) spare_ = std::move(op->spent);
  return op->err;
}

// writeLock_ held. A large frame is queued first and sealed piece by piece
// into its place; each piece is released to the io thread as soon as it is
// sealed, so the write of one piece and the seal of the next overlap, and
// the frame is on the wire soon after its last piece is sealed.
kit::Error NoiseSocket::SendInPieces(const kit::Context& ctx, std::string_view plaintext, std::string buf) {
  // A frame the socket refuses (too large, or the socket closed) is never
  // sealed and takes no counter value: the server's read counter only
  // moves with frames it receives, so using one up here would leave every
  // later frame undecryptable to it.
  auto frame = TRY(fs_->QueueFrameInPieces(plaintext.size() + gcmutil::kTagSize, std::move(buf)));
  kit::Error err = writeKey_->SealBegin(generateIV(static_cast<uint32_t>(writeCounter_)), "");
  writeCounter_++;
  char* out = frame.payload();
  size_t sealed = 0;
  while (!err && sealed < plaintext.size()) {
    size_t n = std::min(kSealPiece, plaintext.size() - sealed);
    err = writeKey_->SealPiece(plaintext.substr(sealed, n), out + sealed);
    sealed += n;
    // The last piece leaves with the tag.
    if (!err && sealed < plaintext.size()) frame.Release(sealed);
  }
  if (!err) err = writeKey_->SealEnd(out + sealed);
  // A frame left unfinished (its start may be out) drops the connection.
  if (err) return err;
  frame.Release(plaintext.size() + gcmutil::kTagSize);
  const auto& op = frame.msg->op();
  if (kit::Error done = op->Wait(ctx)) return done;
  std::string spent = frame.msg->TakeBuffer();
  if (spent.capacity() <= kSpareMax) spare_ = std::move(spent);
  return op->err;
}

void NoiseSocket::Stop(bool disconnect, bool keepDisconnectHandler) {
  if (destroyed_.exchange(true)) return;
  if (stopConsumer_) stopConsumer_();
  if (!keepDisconnectHandler) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

}  // namespace chatlane::socket
