// MemorySocket: an in-memory connection for tests of the client core.
//
// It stands where the Noise socket stands in production: Attach installs it
// as a client's current connection the way the connect step installs the
// socket that the handshake returns (a handler queue bound into the frame
// callback, the handler-queue task started). The test then plays the
// server: Deliver hands a frame to the client's frame handler on the
// calling thread, as the socket's frame-consumer task would; NextFrame and
// NextNode take what the client sent; CloseRemote ends the connection from
// the server's side and runs the client's onDisconnect.
//
// Library target: chatlane_core_testing (tests only).
//
// Each frame the client sends and each end of the connection is announced
// to the test's waits (changes.h).
//
// Thread safety: the ClientSocket side may be used from any task. Deliver
// and CloseRemote act as the one frame-consumer task: call them from one
// test thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/client/client.h"
#include "chatlane/core/clientsocket.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::testsupport {

class MemorySocket : public ClientSocket, public std::enable_shared_from_this<MemorySocket> {
 public:
  MemorySocket() = default;

  // Makes a socket and installs it as `cli`'s connection; stanza handlers
  // then receive `handler_ctx`.
  static std::shared_ptr<MemorySocket> Attach(const std::shared_ptr<Client>& cli,
                                              kit::Context handler_ctx = kit::Background());

  // ClientSocket: what the client does with its connection.
  kit::Error SendFrame(const kit::Context& ctx, std::string_view frame) override;
  bool IsConnected() const override;
  void Stop(bool disconnect, bool keepDisconnectHandler) override;
  kit::Context Context() const override { return ctx_; }

  // The server's side.
  // Hands one frame to the client; ignored once the socket is stopped.
  void Deliver(std::string frame);
  // Encodes `node` (flag byte 0) and delivers it.
  void DeliverNode(const binary::Node& node);
  // The next frame the client sent; waits for it or for `ctx`.
  kit::Result<std::string> NextFrame(const kit::Context& ctx);
  // The next frame the client sent, decoded.
  kit::Result<binary::Node> NextNode(const kit::Context& ctx);
  // Every frame sent so far, in order.
  std::vector<std::string> Sent();
  // Makes every later SendFrame fail with `err` (success again with none).
  void FailSends(kit::Error err);
  // The server closes the connection: frames stop, and the client's
  // onDisconnect runs with remote = true on this thread (unless the client
  // already stopped the socket and dropped its disconnect callback).
  void CloseRemote();

  bool Stopped();
  // Whether the client closed the connection normally (code 1000).
  bool ClosedByClient();

 private:
  std::weak_ptr<Client> client_;
  kit::Context handler_ctx_;
  socket::FrameHandler onFrame_;
  kit::Context ctx_;
  kit::CancelFunc cancel_;

  mutable std::mutex m_;  // guards the fields below
  bool stopped_ = false;
  bool closed_by_client_ = false;
  bool keep_disconnect_ = true;
  kit::Error send_error_;
  std::vector<std::string> sent_;
  kit::Chan<std::string> outbox_{1 << 16};
};

// A decoded node's "id" attribute, or empty.
std::string NodeID(const binary::Node& node);

}  // namespace chatlane::testsupport
