// libFuzzer target of the history-blob reader: a blob as the media host or
// an inline payload hands it over (zlib-compressed), read with a 4 MiB
// bound and, when it decodes, stored through every storage step into
// stores that accept and forget. Seeds: corpus/history_blob_fuzz/
// (written by the history test with HISTORY_FUZZ_SEEDS=<dir>), e.g.
//   chatlane_history_blob_fuzz -runs=1000000 <work dir> chatlane/history/fuzz/corpus/history_blob_fuzz
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chatlane/history/historysync.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/store/noop.h"
#include "chatlane/testsupport/fake_services.h"

namespace {

using namespace chatlane;

constexpr size_t kFuzzLimit = size_t{4} << 20;

// Peers that download nothing and store the salt as the client does.
class FuzzPeers : public history::Peers {
 public:
  explicit FuzzPeers(std::shared_ptr<store::Device> device) : device_(std::move(device)) {}
  kit::Error Download(const kit::Context&, const history::Notification&, std::string*) override {
    return kit::NewError("no downloads while fuzzing");
  }
  kit::Error DeleteMedia(const kit::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override {
    if (salt.empty()) return {};
    return device_->NCTSalt()->PutNCTSalt(ctx, salt);
  }
  void HandleHistoricalPushNames(
      const kit::Context&, const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>&) override {}

 private:
  std::shared_ptr<store::Device> device_;
};

// A device whose stores accept and forget, and services that start no
// tasks (the storage runs on the calling thread).
struct FuzzCore {
  FuzzCore() {
    auto device = std::make_shared<store::Device>();
    auto noop = std::make_shared<store::NoopStore>();
    device->SetAllStores(noop);
    device->SetShared(noop, noop);
    device->ID = *types::ParseJID("5511987654321:7@s.whatsapp.net");
    services.device = device;
    services.run_tasks = false;
  }
  testsupport::FakeServices services;
  FuzzPeers peers{services.device};
};

}  // namespace

// The first byte picks what the rest is: odd, an encoded HistorySync that
// the target compresses itself (so mutations reach the decoder and the
// storage past zlib's checksum); even, the compressed blob as it arrives.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCore core;
  static history::Syncer syncer(core.services, core.peers);
  syncer.MaxInflatedSize = kFuzzLimit;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string compressed;
  if ((data[0] & 1) != 0) {
    uLongf n = compressBound(rest.size());
    compressed.resize(n);
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &n, reinterpret_cast<const Bytef*>(rest.data()),
                  rest.size(), 1) != Z_OK) {
      return 0;
    }
    compressed.resize(n);
  } else {
    compressed = std::string(rest);
  }

  auto raw = history::InflateHistorySync(compressed, kFuzzLimit);
  if (raw.ok() && raw->size() > kFuzzLimit) __builtin_trap();
  if ((data[0] & 1) != 0 && (!raw.ok() || *raw != rest)) __builtin_trap();

  // Every storage step, from the same state each run.
  core.services.device->LIDMigrationTimestamp = 0;
  core.services.device->CompanionMetaNonce.clear();
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_initialhistbootstrapinlinepayload(compressed);
  auto blob = syncer.DownloadHistorySync(kit::Background(), notif, true);
  if (blob.ok() && !raw.ok()) __builtin_trap();
  return 0;
}
