// NoiseSocket: the encrypted frame socket that follows a Noise handshake.
//
// Every outgoing frame is AES-256-GCM under the write key, every incoming
// one under the read key, each direction with its own counter from 0 as the
// nonce (see noise_format.md). One consumer task per socket takes frames
// from the frame socket, decrypts them and calls the frame handler, one at
// a time in arrival order. A frame that fails to decrypt is logged and
// dropped; the connection stays open.
//
// A counter never wraps: once a direction has used all 2^32 nonces, the
// connection is dropped (the disconnect handler hears remote = true) rather
// than reuse one.
//
// Thread-safety: SendFrame may be called from any task; it is serialised so
// frames leave in counter order, also when a caller stops waiting. Stop
// acts once, from any task. The frame handler runs on the consumer task.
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

#include "chatlane/socket/framesocket.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/task_group.h"

namespace chatlane::socket {

class NoiseSocket;

// The client core's handler of one decrypted frame.
using FrameHandler = std::function<void(const kit::Context& ctx, std::string frame)>;
// The client core's handler of a closed connection.
using DisconnectHandler =
    std::function<void(const kit::Context& ctx, std::shared_ptr<NoiseSocket> socket, bool remote)>;

// A direction that has used every nonce of its key.
inline const kit::Error ErrNonceExhausted = kit::NewError("noise socket nonce counter exhausted");

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Encrypts and sends one frame; waits for the write or for `ctx`. Errors:
  // ctx.Err() (an ended context before anything happens leaves the counter
  // alone; one ending during the write does not take the frame back, it
  // still leaves in order), ErrNonceExhausted, or the frame socket's error.
  // A frame of 32 KiB or more is sealed in pieces of 16 KiB, each written
  // out while the next is sealed; should sealing fail half-way, the part
  // already written cannot be taken back and the connection is dropped.
  kit::Error SendFrame(const kit::Context& ctx, std::string_view plaintext);

  // Only the first call acts: ends the consumer, clears the frame socket's
  // disconnect callback unless `keepDisconnectHandler`, and closes the
  // websocket with code 1000 when `disconnect`.
  void Stop(bool disconnect, bool keepDisconnectHandler);

  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& frame_socket() const { return fs_; }

 private:
  friend class NoiseHandshake;
  friend struct NoiseSocketTestAccess;
  static constexpr uint64_t kMaxCounter = UINT32_MAX;

  NoiseSocket(std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::AESGCM> writeKey,
              std::unique_ptr<gcmutil::AESGCM> readKey, FrameHandler frame_handler);
  static std::shared_ptr<NoiseSocket> newNoiseSocket(std::shared_ptr<FrameSocket> fs,
                                                     std::unique_ptr<gcmutil::AESGCM> writeKey,
                                                     std::unique_ptr<gcmutil::AESGCM> readKey,
                                                     FrameHandler frame_handler, DisconnectHandler disconnect_handler);
  void consumeFrames(kit::Context ctx, kit::Context stop);
  // False when the connection must end (the read counter is used up).
  bool receiveEncryptedFrame(const kit::Context& ctx, std::string frame);
  kit::Error SendInPieces(const kit::Context& ctx, std::string_view plaintext, std::string buf);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  std::unique_ptr<gcmutil::AESGCM> writeKey_;
  std::unique_ptr<gcmutil::AESGCM> readKey_;
  // Counters run to 2^32 - 1; they are 64 bits wide only so that "used up"
  // is representable.
  uint64_t writeCounter_ = 0;  // guarded by writeLock_
  // The buffer of the last frame written, reused for the next one so a
  // large frame is neither allocated nor zero-filled again (writeLock_).
  std::string spare_;
  uint64_t readCounter_ = 0;  // the consumer task's alone
  std::mutex writeLock_;
  std::atomic<bool> destroyed_{false};
  kit::CancelFunc stopConsumer_;
  kit::TaskGroup tasks_;
};

}  // namespace chatlane::socket
