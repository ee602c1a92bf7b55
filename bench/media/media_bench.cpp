// Upload and download of a 16 MiB document through the media component
// (encryption, HTTPS over loopback, checks) beside the floor of its
// primitives in the same run:
//   BM_FloorCrypto{Encrypt,Decrypt}: AES-256-CBC and HMAC-SHA256 over the
//     same bytes (kit/crypto, OpenSSL);
//   BM_FloorHTTPS{Upload,Download}: one plain HTTPS POST or GET of the same
//     bytes to the same loopback host with the same TLS set-up (DoHTTP).
// The component's figure should stay within 1.5 times the sum of the two
// floors of its direction. Each case reports the process's peak resident
// set (run one case per process to read it for that case alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "chatlane/media/media.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/media_host.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"

namespace {

using chatlane::binary::Node;
using chatlane::binary::Nodes;
using chatlane::media::Media;
using chatlane::testsupport::MediaHost;
using chatlane::testsupport::MediaReply;
using chatlane::testsupport::MediaRequest;

constexpr size_t kSize = 16 << 20;

// The core answers the media connection query with the one host.
class BenchCore {
 public:
  BenchCore() {
    services.on_iq = [this](const kit::Context&, chatlane::InfoQuery) -> kit::Result<std::shared_ptr<const Node>> {
      return std::make_shared<const Node>(
          Node{"iq",
               {{"type", "result"}},
               Nodes{Node{"media_conn",
                          {{"auth", "bench-auth"}, {"ttl", "100000"}, {"auth_ttl", "100000"}, {"max_buckets", "1"}},
                          Nodes{Node{"host", {{"hostname", host}}, {}}}}}});
    };
  }
  std::string host, ca;
  chatlane::testsupport::FakeServices services;
  chatlane::ClientSettings settings;
};

struct World {
  std::unique_ptr<MediaHost> host;
  BenchCore core;
  std::unique_ptr<Media> media;
  std::string doc;
  chatlane::media::UploadResponse stored;  // a document the host keeps
};

World& W() {
  static World* w = [] {
    auto* w = new World();
    w->host = std::move(*MediaHost::Start("bench-auth"));
    w->core.host = w->host->Hostname();
    w->core.ca = w->host->CAPEM();
    w->media =
        std::make_unique<Media>(w->core.services, w->core.settings, chatlane::socket::HTTPClientConfig{w->core.ca});
    w->doc.resize(kSize);
    for (size_t i = 0; i < kSize; i++) w->doc[i] = static_cast<char>(i * 2654435761u >> 13);
    w->stored = *w->media->Upload(kit::Background(), w->doc, chatlane::media::MediaTypeDocument);
    // From here on uploads are answered without being kept.
    w->host->SetHook([](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
      if (req.method == "POST") return MediaReply{200, {}, R"({"url":"https://h/x","direct_path":"/x?a=1"})"};
      return std::nullopt;
    });
    return w;
  }();
  return *w;
}

void PeakMemory(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Upload(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    auto up = w.media->Upload(kit::Background(), w.doc, chatlane::media::MediaTypeDocument);
    if (!up.ok()) state.SkipWithError(up.error().text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

void BM_Download(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    std::string got;
    kit::Error err = w.media->DownloadMediaWithPath(kit::Background(), w.stored.DirectPath, w.stored.FileEncSHA256,
                                                    false, w.stored.FileSHA256, w.stored.MediaKey,
                                                    chatlane::media::MediaTypeDocument, "", &got);
    if (err || got.size() != kSize) state.SkipWithError(err ? err.text().c_str() : "short");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

void BM_FloorCryptoEncrypt(benchmark::State& state) {
  World& w = W();
  std::string key(32, 'k'), iv(16, 'i'), mac(32, 'm');
  std::string out(kSize, '\0');
  for (auto _ : state) {
    (void)kit::crypto::AesCbcEncrypt(key, iv, w.doc.data(), kSize, out.data());  // whole blocks: cannot fail
    benchmark::DoNotOptimize(kit::crypto::HmacSha256(mac, {iv, out}));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

void BM_FloorCryptoDecrypt(benchmark::State& state) {
  World& w = W();
  std::string key(32, 'k'), iv(16, 'i'), mac(32, 'm');
  std::string out(kSize, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(kit::crypto::HmacSha256(mac, {iv, w.doc}));
    (void)kit::crypto::AesCbcDecrypt(key, iv, w.doc.data(), kSize, out.data());  // whole blocks: cannot fail
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

void BM_FloorHTTPSUpload(benchmark::State& state) {
  World& w = W();
  chatlane::media::HTTPRequest req;
  req.method = "POST";
  req.url = "https://" + w.core.host + "/mms/document/x?auth=bench-auth";
  req.body = w.doc;
  req.send_body = true;
  for (auto _ : state) {
    auto res = chatlane::media::DoHTTP(kit::Background(), {w.core.ca}, req);
    if (!res.ok() || res->status != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

void BM_FloorHTTPSDownload(benchmark::State& state) {
  World& w = W();
  chatlane::media::HTTPRequest req;
  req.url = "https://" + w.core.host + w.stored.DirectPath;
  req.max_body = 1 << 30;
  for (auto _ : state) {
    auto res = chatlane::media::DoHTTP(kit::Background(), {w.core.ca}, req);
    if (!res.ok() || res->status != 200) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  PeakMemory(state);
}

BENCHMARK(BM_FloorCryptoEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorHTTPSUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorCryptoDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorHTTPSDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
