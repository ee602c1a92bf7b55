// Feeds arbitrary message stanzas through the whole receive path of a
// logged-in device: the source and info, every decryption attempt (one-to-
// one, group, bot) against the device's stores, and the answer.
//
// Invariant checked besides the absence of crashes: every stanza is
// answered exactly once (an ack, with or without an error code, or a
// delivery receipt), as acks are synchronous here and no event handler
// fails. The input is one frame payload (flag byte, then the node).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/client/client.h"
#include "chatlane/receive/message.h"
#include "kit/clock.h"
#include "kit/random.h"

namespace {

// The core's services of the run: tasks run inline, so every answer of a
// stanza is sent before its handling returns.
class FuzzServices final : public chatlane::testsupport::FakeServices {
 public:
  FuzzServices() {
    device = std::make_shared<chatlane::store::Device>();
    device->ID = *chatlane::types::ParseJID("5511987654321:7@s.whatsapp.net");
    device->LID = *chatlane::types::ParseJID("184628364829374:7@lid");
    on_node = [this](const kit::Context&, const chatlane::binary::Node& node) {
      if (node.Tag == "ack" || node.Tag == "receipt") sent++;
      return kit::Error();
    };
  }
  int sent = 0;

  bool GoShort(std::string, std::function<void()> fn, std::string) override {
    fn();
    return true;
  }
};

// The retry steps, stubbed: the retry component is not under test here.
// A peer's retry receipt is answered by its ack step alone.
class FuzzRetries final : public chatlane::receive::RetryReceipts {
 public:
  void sendRetryReceipt(const kit::Context&, const chatlane::binary::Node&, const chatlane::types::MessageInfo&,
                        bool) override {}
  void immediateRequestMessageFromPhone(const kit::Context&, const chatlane::types::MessageInfo&) override {}
  void cancelDelayedRequestFromPhone(const std::string&) override {}
  void GoHandleRetryReceipt(const kit::Context&, const chatlane::events::Receipt&,
                            std::shared_ptr<const chatlane::binary::Node>,
                            chatlane::receive::RetryAckStep ack) override {
    ack({});
  }
};

// The settings of the run: acks wait for the handling, and the decrypted-
// event buffer is on.
chatlane::ClientSettings* Settings() {
  static auto* settings = [] {
    auto* s = new chatlane::ClientSettings();  // lives for the run
    s->SynchronousAck = true;
    s->EnableDecryptedEventBuffer = true;
    return s;
  }();
  return settings;
}

// The other areas' components the Receiver is given, the real ones: those
// of a client over the same device, on that client's own core (nothing
// connects). The device is unbound, so its stores refuse every write
// (ErrStoreNotBound): the name updates are refused and logged; history and
// app-state sync start nothing.
chatlane::receive::ReceiverAreas Areas(const std::shared_ptr<chatlane::store::Device>& device) {
  static auto* cli = new std::shared_ptr<chatlane::Client>(chatlane::NewClient(device, nullptr));  // lives for the run
  chatlane::testsupport::ClientTestPeer peer(**cli);
  return chatlane::receive::ReceiverAreas{peer.presence(), peer.users(), peer.history(), peer.app_state_sync()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzServices* services = new FuzzServices();  // lives for the run
  static chatlane::core::SignalLocks* locks = new chatlane::core::SignalLocks();
  static FuzzRetries* retries = new FuzzRetries();
  static chatlane::ClientSettings* settings = Settings();
  static chatlane::send::Sessions* sessions = new chatlane::send::Sessions(*services, *settings, *locks);
  static chatlane::receive::Receiver* receiver =
      new chatlane::receive::Receiver(*services, *settings, Areas(services->device), *locks, *sessions, *retries);
  auto unpacked = chatlane::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto node = chatlane::binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  services->sent = 0;
  receiver->handleEncryptedMessage(kit::Background(), std::make_shared<const chatlane::binary::Node>(*node));
  if (services->sent != 1) std::abort();
  return 0;
}
