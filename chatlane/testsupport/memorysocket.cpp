/*
 * Plays the server end of a client's connection in memory, so that a test can exchange frames with
 * the client without a network. Frames from the client go into both a lasting list and a queue
 * that the test drains; frames from the test run the client's frame handler directly on the
 * calling thread. Either side can end the connection, which sets one shared stopped flag under the
 * mutex and cancels the socket's context.
 */
#include "chatlane/testsupport/memorysocket.h"

#include <utility>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/client_peer.h"

namespace chatlane::testsupport {

std::shared_ptr<MemorySocket> MemorySocket::Attach(const std::shared_ptr<Client>& cli, kit::Context handler_ctx) {
  auto sock = std::make_shared<MemorySocket>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  sock->ctx_ = ctx;
  sock->cancel_ = cancel;
  sock->client_ = cli;
  sock->handler_ctx_ = handler_ctx;
  // The frame handler and the installed connection must share this one queue, or delivered stanzas
  // would never reach the handler task.
  auto queue = std::make_shared<HandlerQueue>();
  sock->onFrame_ = testsupport::ClientTestPeer(*cli).core().makeFrameHandler(queue);
  auto held = testsupport::ClientTestPeer(*cli).connection_state().LockExclusive();
  testsupport::ClientTestPeer(*cli).install_socket(handler_ctx, sock, queue, held.fields());
  return sock;
}

kit::Error MemorySocket::SendFrame(const kit::Context& ctx, std::string_view frame) {
  if (kit::Error err = ctx.Err()) return err;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (stopped_) return socket::errFrameSocketClosed;
    if (send_error_) return send_error_;
    sent_.emplace_back(frame);
  }
  // Sent outside the lock, since a full outbox can block until `ctx` ends and Stop needs the mutex
  // meanwhile. If this send fails, the frame still stays in `sent_`.
  kit::Error err = outbox_.Send(ctx, std::string(frame));
  NoteChange();
  return err;
}

bool MemorySocket::IsConnected() const {
  std::lock_guard<std::mutex> lk(m_);
  return !stopped_;
}

void MemorySocket::Stop(bool disconnect, bool keepDisconnectHandler) {
  {
    std::lock_guard<std::mutex> lk(m_);
    // The first stop wins: a later call leaves both recorded flags as they were.
    if (stopped_) return;
    stopped_ = true;
    closed_by_client_ = disconnect;
    keep_disconnect_ = keepDisconnectHandler;
  }
  cancel_();
  NoteChange();
}

void MemorySocket::Deliver(std::string frame) {
  if (Stopped()) return;
  // The mutex is already released here, so the handler may call SendFrame or Stop on this same
  // thread without deadlocking.
  onFrame_(ctx_, std::move(frame));
}

void MemorySocket::DeliverNode(const binary::Node& node) {
  auto data = binary::Marshal(node);
  if (!data.ok()) std::abort();  // a test built a node the wire cannot carry
  Deliver(std::move(*data));
}

kit::Result<std::string> MemorySocket::NextFrame(const kit::Context& ctx) { return outbox_.Recv(ctx); }

kit::Result<binary::Node> MemorySocket::NextNode(const kit::Context& ctx) {
  std::string frame = TRY(NextFrame(ctx));
  std::string data = TRY(binary::Unpack(frame));
  return binary::Unmarshal(data);
}

std::vector<std::string> MemorySocket::Sent() {
  std::lock_guard<std::mutex> lk(m_);
  return sent_;
}

void MemorySocket::FailSends(kit::Error err) {
  std::lock_guard<std::mutex> lk(m_);
  send_error_ = std::move(err);
}

void MemorySocket::CloseRemote() {
  bool notify;
  {
    std::lock_guard<std::mutex> lk(m_);
    // A socket the client stopped without keeping its callback is silent.
    notify = !stopped_ || keep_disconnect_;
    stopped_ = true;
  }
  cancel_();
  NoteChange();
  if (!notify) return;
  if (auto cli = client_.lock())
    testsupport::ClientTestPeer(*cli).connection().onDisconnect(handler_ctx_, shared_from_this(), true);
}

bool MemorySocket::Stopped() {
  std::lock_guard<std::mutex> lk(m_);
  return stopped_;
}

bool MemorySocket::ClosedByClient() {
  std::lock_guard<std::mutex> lk(m_);
  return closed_by_client_;
}

std::string NodeID(const binary::Node& node) {
  const binary::Value* v = node.Attrs.Find("id");
  return v != nullptr && v->Text() != nullptr ? v->Text()->str() : std::string();
}

}  // namespace chatlane::testsupport
