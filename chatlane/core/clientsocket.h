// ClientSocket: the encrypted connection as the client core sees it.
//
// The client holds its current connection as a ClientSocket (the `socket`
// field of its connection::State, guarded by the state's socket lock). In production it is the Noise socket
// that the handshake returns, wrapped by NewNoiseClientSocket; tests use
// an in-memory transport (chatlane/testsupport/memorysocket.h). Incoming frames
// do not pass through this interface: the socket's frame-consumer task
// calls the frame handler made by core::Core::makeFrameHandler, and its
// end calls connection::Connection::onDisconnect.
//
// Library: chatlane_core (chatlane/core/).
//
// Thread safety: implementations accept every call from any task; frames
// sent from several tasks leave one at a time.
#pragma once

#include <memory>
#include <string_view>

#include "chatlane/socket/noisesocket.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane {

class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  // Encrypts and writes one frame; waits for the write or for `ctx`.
  virtual kit::Error SendFrame(const kit::Context& ctx, std::string_view frame) = 0;
  // Whether the websocket under it is open.
  virtual bool IsConnected() const = 0;
  // Acts once: stops delivering frames, drops the disconnect callback
  // unless `keep_disconnect_handler`, and closes the connection normally
  // (code 1000) when `disconnect`.
  virtual void Stop(bool disconnect, bool keep_disconnect_handler) = 0;
  // The connection's context: it ends when the connection closes. The
  // connection's tasks (handler queue, keepalive) end with it.
  virtual kit::Context Context() const = 0;
};

// The production ClientSocket over a Noise socket.
class NoiseClientSocket : public ClientSocket {
 public:
  explicit NoiseClientSocket(std::shared_ptr<socket::NoiseSocket> noise) : noise_(std::move(noise)) {}

  kit::Error SendFrame(const kit::Context& ctx, std::string_view frame) override {
    return noise_->SendFrame(ctx, frame);
  }
  bool IsConnected() const override { return noise_->IsConnected(); }
  void Stop(bool disconnect, bool keep_disconnect_handler) override {
    noise_->Stop(disconnect, keep_disconnect_handler);
  }
  kit::Context Context() const override { return noise_->frame_socket()->Context(); }

  const std::shared_ptr<socket::NoiseSocket>& noise() const { return noise_; }

 private:
  std::shared_ptr<socket::NoiseSocket> noise_;
};

}  // namespace chatlane
