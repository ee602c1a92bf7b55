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
#include <memory>
#include <string>

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/client/client.h"
#include "chatlane/receive/message.h"
#include "kit/clock.h"
#include "kit/random.h"

namespace {

using chatlane::types::JID;

class FuzzCore final : public chatlane::receive::Core {
 public:
  FuzzCore() {
    device_ = std::make_shared<chatlane::store::Device>();
    device_->ID = *chatlane::types::ParseJID("5511987654321:7@s.whatsapp.net");
    device_->LID = *chatlane::types::ParseJID("184628364829374:7@lid");
    cli_ = chatlane::NewClient(device_, nullptr);
  }
  int sent = 0;

  kit::Error SendNode(const kit::Context&, const chatlane::binary::Node& node) override {
    if (node.Tag == "ack" || node.Tag == "receipt") sent++;
    return {};
  }
  bool DispatchEvent(const chatlane::events::Event&) override { return false; }
  void Go(std::function<void()> task) override { task(); }
  kit::Clock& Clock() override { return *kit::RealClock(); }
  kit::RandomSource& Random() override { return *kit::SecureRandom(); }
  std::shared_ptr<chatlane::store::Device> Store() override { return device_; }
  chatlane::waLog::Logger& Log() override { return *log_; }
  chatlane::receive::Options Settings() override {
    chatlane::receive::Options o;
    o.SynchronousAck = true;
    o.EnableDecryptedEventBuffer = true;
    return o;
  }
  kit::KeyedLocks& SessionLocks() override { return sessions_; }
  kit::KeyedLocks& SenderKeyLocks() override { return senderKeys_; }
  JID OwnID() override { return *device_->ID; }
  JID OwnLID() override { return device_->LID; }
  void SendRetryReceipt(const kit::Context&, const std::shared_ptr<const chatlane::binary::Node>&,
                        const chatlane::types::MessageInfo&, bool) override {}
  void ImmediateRequestMessageFromPhone(const kit::Context&, const chatlane::types::MessageInfo&) override {}
  void CancelDelayedRequestFromPhone(const std::string&) override {}
  kit::Result<std::string> DecryptBotMessage(const kit::Context&, const std::string&, const std::string&,
                                             const std::string&, const JID&,
                                             const chatlane::types::MessageInfo&) override {
    return kit::NewError("no bot cipher");
  }
  void UpdatePushName(const kit::Context&, const JID&, const JID&, std::shared_ptr<const chatlane::types::MessageInfo>,
                      const std::string&) override {}
  void UpdateBusinessName(const kit::Context&, const JID&, const JID&,
                          std::shared_ptr<const chatlane::types::MessageInfo>, const std::string&) override {}
  void HandleHistorySyncNotification(const kit::Context&, const std::string&) override {}
  void HandleAppStateSyncKeyShare(const kit::Context&, const std::string&) override {}
  bool HandleAppStateRecovery(const kit::Context&,
                              const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage&) override {
    return true;
  }
  chatlane::types::MessageSource ParseMessageSource(const chatlane::binary::Node& node, bool requireParticipant,
                                                    kit::Error* err) override {
    return chatlane::testsupport::ClientTestPeer(*cli_).parseMessageSource(node, requireParticipant, err);
  }

 private:
  std::shared_ptr<chatlane::store::Device> device_;
  std::shared_ptr<chatlane::Client> cli_;
  std::shared_ptr<chatlane::waLog::Logger> log_ = chatlane::waLog::DiscardLogger();
  kit::KeyedLocks sessions_;
  kit::KeyedLocks senderKeys_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCore* core = new FuzzCore();  // lives for the run
  static chatlane::receive::Receiver* receiver = new chatlane::receive::Receiver(*core);
  auto unpacked = chatlane::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto node = chatlane::binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  core->sent = 0;
  receiver->handleEncryptedMessage(kit::Background(), std::make_shared<const chatlane::binary::Node>(*node));
  if (core->sent != 1) std::abort();
  return 0;
}
