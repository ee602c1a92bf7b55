// Feeds arbitrary frames through the client's incoming-frame path: unpack,
// decode, the reply waiters and the stanza table. Every stanza that reaches
// the handler queue is then taken from it and given to its handler, so one
// input runs the whole path, and the queue is empty again afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chatlane/client/client.h"
#include "chatlane/testsupport/client_peer.h"

namespace {

struct Harness {
  std::shared_ptr<chatlane::Client> cli;
  chatlane::HandlerQueue queue;
  kit::Context ctx;

  Harness() {
    cli = chatlane::NewClient(std::make_shared<chatlane::store::Device>(), nullptr);
    chatlane::testsupport::ClientTestPeer(*cli).requests().SetPrefix("1.2-");
  }
};

Harness& H() {
  static Harness* h = new Harness();  // lives for the whole run
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = H();
  // Two waiters, so replies with these ids take the waiter path.
  auto a = chatlane::testsupport::ClientTestPeer(*h.cli).core().waitResponse("1.2-1");
  auto b = chatlane::testsupport::ClientTestPeer(*h.cli).core().waitResponse("1.2-2");

  std::string frame(reinterpret_cast<const char*>(data), size);
  chatlane::testsupport::ClientTestPeer(*h.cli).core().handleFrame(h.ctx, frame, h.queue);

  while (auto node = h.queue.TryPop()) {
    auto it = chatlane::testsupport::ClientTestPeer(*h.cli).nodeHandlers().find(std::string((*node)->Tag.view()));
    if (it == chatlane::testsupport::ClientTestPeer(*h.cli).nodeHandlers().end())
      std::abort();  // only routed tags are queued
    it->second(h.ctx, *node);
  }
  chatlane::testsupport::ClientTestPeer(*h.cli).core().clearResponseWaiters(chatlane::xmlStreamEndNode());
  if (h.queue.Size() != 0 || chatlane::testsupport::ClientTestPeer(*h.cli).requests().Size() != 0) std::abort();
  return 0;
}
