// Feeds arbitrary message stanzas through the whole receive path of a
// logged-in device: the source and info, every decryption attempt (one-to-
// one, group, bot) against the device's stores, and the answer.
//
// The device is saved in a session.db of its own, in a temporary directory
// that a run removes when it exits normally, so its stores take every
// write: the push and business names a stanza carries are stored and
// announced, the phone-number/LID pairs it names are stored, and each
// decryption runs in a real store transaction. The Receiver is made with
// the other areas' real components (queries, media, send, history and
// app-state sync) over the same services, in the order NewClient makes
// them; nothing connects.
//
// Invariant checked besides the absence of crashes: every stanza is
// answered exactly once (an ack, with or without an error code, or a
// delivery receipt), as acks are synchronous here and no event handler
// fails. The input is one frame payload (flag byte, then the node).
//
// What one input stores stays for the next ones (a name already stored is
// not announced again), as it does on a device; the run starts from an
// empty store. So a failure found in a long run may need the inputs before
// it: run the corpus again in the same order to see it once more.
//
// Nothing runs beside the stanza: short work runs inline, and the tasks a
// component would start in the background (a history or app-state fetch)
// are refused, so every node is sent on the fuzzer's own thread.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/sync/appsync.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/history/component_peers.h"
#include "chatlane/history/historysync.h"
#include "chatlane/media/media.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/presence.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/sessions.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fake_services.h"
#include "kit/event.h"

namespace {

using namespace chatlane;

// The directory of the run's session.db; removed at exit.
std::filesystem::path& StoreDir() {
  static auto* dir = new std::filesystem::path();  // lives for the run
  return *dir;
}

void RemoveStoreDir() {
  std::error_code ec;
  if (!StoreDir().empty()) std::filesystem::remove_all(StoreDir(), ec);
}

// The logged-in device of the run, saved in a fresh session.db. The
// database is the fuzzer's scratch space: it is not synced to disk.
std::shared_ptr<store::Device> OpenDevice() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "chatlane-message-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  StoreDir() = tmpl;
  std::atexit(RemoveStoreDir);
  const kit::Context ctx = kit::Background();
  sqlstore::OpenOptions options;
  options.pragmas.push_back("PRAGMA synchronous = OFF");
  auto container =
      sqlstore::Container::New(ctx, (StoreDir() / "session.db").string(), waLog::DiscardLogger(), std::move(options));
  if (!container.ok()) {
    std::fprintf(stderr, "session.db: %s\n", container.error().text().c_str());
    std::abort();
  }
  auto device = (*container)->GetFirstDevice(ctx);
  if (!device.ok()) std::abort();
  std::shared_ptr<store::Device> d = *device;
  d->ID = *types::ParseJID("5511987654321:7@s.whatsapp.net");
  d->LID = *types::ParseJID("184628364829374:7@lid");
  d->Account.emplace();
  d->Account->set_accountsignature(std::string(64, 'a'));
  d->Account->set_accountsignaturekey(std::string(32, 'k'));
  d->Account->set_devicesignature(std::string(64, 'd'));
  if (kit::Error err = d->Save(ctx)) {
    std::fprintf(stderr, "saving the device: %s\n", err.text().c_str());
    std::abort();
  }
  return d;
}

// The core's services of the run: short tasks run inline, so every answer
// of a stanza is sent before its handling returns.
class FuzzServices final : public testsupport::FakeServices {
 public:
  FuzzServices() {
    device = OpenDevice();
    run_tasks = false;
    on_node = [this](const kit::Context&, const binary::Node& node) {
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
class FuzzRetries final : public receive::RetryReceipts {
 public:
  void sendRetryReceipt(const kit::Context&, const binary::Node&, const types::MessageInfo&, bool) override {}
  void immediateRequestMessageFromPhone(const kit::Context&, const types::MessageInfo&) override {}
  void cancelDelayedRequestFromPhone(const std::string&) override {}
  void GoHandleRetryReceipt(const kit::Context&, const events::Receipt&, std::shared_ptr<const binary::Node>,
                            receive::RetryAckStep ack) override {
    ack({});
  }
};

// The settings of the run: acks wait for the handling, and the decrypted-
// event buffer is on.
ClientSettings FuzzSettings() {
  ClientSettings s;
  s.SynchronousAck = true;
  s.EnableDecryptedEventBuffer = true;
  return s;
}

// The Receiver and the components it is given, made in NewClient's order
// (queries, media, send, history sync, app-state sync, receive) over the
// run's services. Members are declared in that order, so each is made
// after those it is given.
struct FuzzReceiver {
  FuzzServices services;
  ClientSettings settings = FuzzSettings();
  core::SignalLocks locks;
  queries::Tokens tokens{services};
  queries::Users users{services, tokens};
  queries::Groups groups{services};
  queries::Presence presence{services, settings};
  media::Media media{services, settings, socket::HTTPClientConfig{}};
  kit::Event pre_keys_uploaded;
  send::Sessions sessions{services, settings, locks};
  send::PreKeys pre_keys{services, pre_keys_uploaded};
  send::Sender sender{services, settings, pre_keys, sessions, locks, users, groups, tokens};
  history::ComponentPeers history_peers{services, media, users};
  history::Syncer history{services, history_peers};
  appstate::Sync app_state{services, media, sender, settings,
                           appstate::NewProcessor(services.device, waLog::DiscardLogger())};
  FuzzRetries retries;
  receive::Receiver receiver{services, settings, receive::ReceiverAreas{presence, users, history, app_state},
                             locks,    sessions, retries};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzReceiver* fuzz = new FuzzReceiver();  // lives for the run
  auto unpacked = binary::Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!unpacked.ok()) return 0;
  auto node = binary::Unmarshal(*unpacked);
  if (!node.ok()) return 0;
  fuzz->services.sent = 0;
  fuzz->receiver.handleEncryptedMessage(kit::Background(), std::make_shared<const binary::Node>(*node));
  if (fuzz->services.sent != 1) std::abort();
  return 0;
}
