// A bare client of the fake chat service, for tests of the service itself
// and of anything that needs a peer on the other side: it connects, runs
// the Noise handshake inside the service's envelope (trusting the server
// without checking its certificate chain), logs in as one device and then
// sends and reads raw nodes. It answers nothing by itself.
//
// Library target: chatlane_fakechat (tests only).
//
// Thread-safety: Send and the reads may be called from different threads;
// reads from one thread at a time.
#pragma once

#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/testsupport/loopback_server.h"
#include "chatlane/types/jid.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/result.h"

namespace chatlane::testsupport {

class RawPeer {
 public:
  // Connects to `url` and logs in as `device` (user digits on the default
  // user server) with the noise key `noise`. Returns once the payload is
  // sent; the login outcome is the first node read. With `stall`, the peer
  // reads nothing after the handshake (a client that stopped reading: the
  // service's writes to it back up).
  static kit::Result<std::unique_ptr<RawPeer>> Connect(const kit::Context& ctx, const std::string& url,
                                                       const types::JID& device, const KeyPair& noise,
                                                       bool stall = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const types::JID& device() const { return device_; }
  kit::Error Send(const kit::Context& ctx, const binary::Node& node);
  // Sends `data` as one encrypted frame as it is (for undecodable frames).
  kit::Error SendRaw(const kit::Context& ctx, std::string_view data);
  // Sends `data` as one frame without encrypting it (a frame the service
  // cannot decrypt).
  kit::Error SendUnencrypted(std::string_view data) { return fs_->SendFrame(data); }
  // The next node not read yet.
  kit::Result<binary::Node> Next(const kit::Context& ctx);
  // The next unread node that `match` accepts; the others stay unread.
  kit::Result<binary::Node> WaitFor(const kit::Context& ctx, const std::function<bool(const binary::Node&)>& match);
  // Frames that arrived but did not decode.
  int Undecodable() const { return undecodable_->load(); }
  bool Disconnected() const { return disconnected_->IsSet(); }
  void Close();

 private:
  RawPeer() = default;

  types::JID device_;
  std::shared_ptr<socket::FrameSocket> fs_;
  std::shared_ptr<socket::NoiseSocket> ns_;
  std::shared_ptr<kit::Chan<binary::Node>> nodes_ = std::make_shared<kit::Chan<binary::Node>>(4096);
  std::shared_ptr<std::atomic<int>> undecodable_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<kit::Event> disconnected_ = std::make_shared<kit::Event>();
  std::vector<binary::Node> unread_;  // read from the channel, not matched yet
};

}  // namespace chatlane::testsupport
