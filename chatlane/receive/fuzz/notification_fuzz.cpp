// Feeds arbitrary notification stanzas to the notification handlers of a
// logged-in client (own JID and LID set, no connection, in-memory store):
// the dispatch by "type" and, whatever the type, each handler that runs on
// the stanza task or on a task of its own, called directly so that no task
// is started per input. The input is one frame payload (flag byte, then the
// node) as the frame path decodes it.
//
// Invariants checked besides the absence of crashes: the newsletter parser
// returns one message per "message" child, and the mex body reader reports
// errors instead of throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/receive/notification.h"

namespace {

std::shared_ptr<chatlane::Client> Client() {
  static std::shared_ptr<chatlane::Client>* cli = [] {
    auto device = std::make_shared<chatlane::store::Device>();
    device->ID = *chatlane::types::ParseJID("5511987654321:7@s.whatsapp.net");
    device->LID = *chatlane::types::ParseJID("184628364829374:7@lid");
    auto c = chatlane::NewClient(device, nullptr);
    c->SynchronousAck = true;                         // the ack step runs inline
    return new std::shared_ptr<chatlane::Client>(c);  // lives for the run
  }();
  return *cli;
}

bool startsTask(const std::string& type) {
  return type == "encrypt" || type == "server_sync" || type == "account_sync" || type == "crsc_continuation" ||
         type == "link_code_companion_reg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto unpacked = chatlane::binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto parsed = chatlane::binary::Unmarshal(*unpacked);
  if (!parsed.ok()) return 0;
  auto node = std::make_shared<const chatlane::binary::Node>(std::move(*parsed));
  auto cli = Client();
  const kit::Context ctx = kit::Background();

  std::string type = node->AttrGetter().OptionalString("type");
  if (!startsTask(type)) chatlane::testsupport::ClientTestPeer(*cli).notifications().handleNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleEncryptNotification(ctx, node);
  // Its outcome is not checked: only that it does not crash.
  (void)chatlane::testsupport::ClientTestPeer(*cli).notifications().handleAppStateNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleAccountSyncNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handlePictureNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleDeviceNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleFBDeviceNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handlePrivacyTokenNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleNewsletterNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleMexNotification(ctx, node);
  chatlane::testsupport::ClientTestPeer(*cli).notifications().handleStatusNotification(ctx, node);

  size_t messages = 0;
  for (const auto& child : node->GetChildren()) messages += child.Tag == "message";
  if (chatlane::receive::parseNewsletterMessages(*node, nullptr).size() != messages) std::abort();
  for (const auto& child : node->GetChildren()) {
    const chatlane::binary::Bytes* body = child.Content.ByteContent();
    if (body != nullptr) (void)chatlane::receive::ParseMexUpdate(body->data.view(), {});
  }
  return 0;
}
