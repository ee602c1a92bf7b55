/*
 * Plays the client's side of the Noise handshake by hand, then exchanges raw nodes over the
 * encrypted socket. `Connect` does all the setup; afterwards the socket's callback decodes
 * incoming frames into a channel, from which `WaitFor` and `Next` read. Nodes a caller skipped
 * wait in `unread_`, which is searched before the channel.
 */
#include "chatlane/testsupport/rawpeer.h"

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/socket/noisehandshake.h"
#include "chatlane/testsupport/log_capture.h"

namespace chatlane::testsupport {

// Any failing step returns early through `TRY`, and the half-built peer is then destroyed, which
// closes whatever was opened.
kit::Result<std::unique_ptr<RawPeer>> RawPeer::Connect(const kit::Context& ctx, const std::string& url,
                                                       const types::JID& device, const KeyPair& noise, bool stall) {
  std::unique_ptr<RawPeer> p(new RawPeer());
  p->device_ = device;
  p->fs_ = socket::NewFrameSocket(LogCapture::New());
  p->fs_->URL = url;
  TRY(p->fs_->Connect(ctx));

  socket::NoiseHandshake nh;
  nh.Start(socket::NoisePatternName, p->fs_->Header());
  KeyPair eph = NewKeyPair();
  nh.Authenticate(eph.pub);
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(eph.pub);
  TRY(p->fs_->SendFrame(hello.SerializeAsString()));

  WAWebProtobufsWa6::HandshakeMessage sh;
  TRY(proto::Unmarshal(TRY(p->fs_->Frames().Recv(ctx)), &sh));
  const auto& h = sh.serverhello();
  // Both sides must feed the handshake the same values in the same order, since each step changes
  // the hash and keys the next one uses. Moving one of these calls makes a later decryption fail.
  nh.Authenticate(h.ephemeral());
  TRY(nh.MixSharedSecretIntoKey(eph.priv, h.ephemeral()));
  std::string server_static = TRY(nh.Decrypt(h.static_()));
  TRY(nh.MixSharedSecretIntoKey(eph.priv, server_static));
  TRY(nh.Decrypt(h.payload()));  // the certificate chain, trusted here

  WAWebProtobufsWa6::ClientPayload payload;
  payload.set_username(device.UserInt());
  payload.set_device(device.Device);
  payload.set_passive(false);
  WAWebProtobufsWa6::HandshakeMessage finish;
  // The static key is encrypted before the secret derived from it is mixed in: the service has to
  // read that key first to compute the same secret. The payload comes after the mix and so is
  // protected by it.
  finish.mutable_clientfinish()->set_static_(TRY(nh.Encrypt(noise.pub)));
  TRY(nh.MixSharedSecretIntoKey(noise.priv, h.ephemeral()));
  finish.mutable_clientfinish()->set_payload(TRY(nh.Encrypt(payload.SerializeAsString())));
  TRY(p->fs_->SendFrame(finish.SerializeAsString()));
  // `ns_` stays null on this path, which is how `Send` and `SendRaw` recognise a stalled peer.
  if (stall) return p;  // nobody takes the frames: the socket stops reading

  // The callbacks hold these shared objects and not the peer itself, so a frame arriving while the
  // peer is being destroyed touches nothing freed.
  auto nodes = p->nodes_;
  auto undecodable = p->undecodable_;
  auto disconnected = p->disconnected_;
  p->ns_ = TRY(nh.Finish(
      p->fs_,
      [nodes, undecodable](const kit::Context&, std::string frame) {
        // A frame that fails to unpack or to parse is only counted, and the connection goes on. A
        // node the channel does not take is dropped, as the result of `TrySend` is ignored.
        auto data = binary::Unpack(frame);
        auto node = data.ok() ? binary::Unmarshal(*data) : kit::Result<binary::Node>(data.error());
        if (!node.ok()) {
          (*undecodable)++;
          return;
        }
        (void)nodes->TrySend(std::move(*node));
      },
      [disconnected](const kit::Context&, std::shared_ptr<socket::NoiseSocket>, bool) { disconnected->Set(); }));
  return p;
}

RawPeer::~RawPeer() { Close(); }

// Also run by the destructor, so it can run twice, and on a peer whose `Connect` failed before
// either socket existed; hence the null checks.
void RawPeer::Close() {
  if (ns_) ns_->Stop(true, false);
  if (fs_) fs_->Close(0);
}

kit::Error RawPeer::Send(const kit::Context& ctx, const binary::Node& node) {
  if (!ns_) return kit::NewError("a stalled peer sends nothing");
  std::string data = TRY(binary::Marshal(node));
  return ns_->SendFrame(ctx, data);
}

kit::Error RawPeer::SendRaw(const kit::Context& ctx, std::string_view data) {
  if (!ns_) return kit::NewError("a stalled peer sends nothing");
  return ns_->SendFrame(ctx, data);
}

kit::Result<binary::Node> RawPeer::Next(const kit::Context& ctx) {
  return WaitFor(ctx, [](const binary::Node&) { return true; });
}

kit::Result<binary::Node> RawPeer::WaitFor(const kit::Context& ctx,
                                           const std::function<bool(const binary::Node&)>& match) {
  // Skipped nodes are older than anything in the channel, so looking here first keeps arrival
  // order. If A, B and C arrive and a caller waits for C, A and B are parked and the following
  // `Next` returns A.
  for (auto it = unread_.begin(); it != unread_.end(); ++it) {
    if (match(*it)) {
      binary::Node n = std::move(*it);
      unread_.erase(it);
      return n;
    }
  }
  for (;;) {
    // When `ctx` ends the error is returned, and nodes parked so far stay available to later
    // reads.
    binary::Node n = TRY(nodes_->Recv(ctx));
    if (match(n)) return n;
    unread_.push_back(std::move(n));
  }
}

}  // namespace chatlane::testsupport
