// Encrypted frames over a loopback websocket, beside raw AES-256-GCM of
// OpenSSL on the same sizes, so each figure has its floor in the same run.
//
//   BM_RawAESGCM/N        one seal and one open of N bytes (what one frame
//                         costs the two ends in crypto alone)
//   BM_NoiseUpload/N      client NoiseSocket -> loopback server, decrypted
//   BM_NoiseDownload/N    loopback server -> client frame handler, decrypted
//
// The second argument of the loopback cases: 0 when the server declines
// permessage-deflate; 1 when it is agreed, the client sending its messages
// uncompressed (ciphertext does not compress) and the server deflating its
// own at level 0, as the chat service compresses; 2 when it is agreed and
// the server sends uncompressed too (the client's side of the deflated
// connection alone).
//
// Upload times one SendFrame after another (each returns once its write is
// done); download keeps 32 frames in flight from the server, as a server
// that does not wait for each write would. Figures and where the time goes:
// README.md beside this file; SOCKET_BENCH_THREADS=1 adds per-thread figures
// of the uploads (see ReportThreads).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/testsupport/loopback_server.h"
#include "kit/chan.h"
#include "kit/random.h"

namespace {

using namespace chatlane;

// One bounded context per benchmark run, made before the timed loop: a
// context per call would cost a timer registration (and a wake-up of the
// timer thread) per frame, which is the harness's cost, not the socket's.
struct Bound {
  std::pair<kit::Context, kit::CancelFunc> pair = kit::WithTimeout(kit::Background(), 600 * kit::kSecond);
  ~Bound() { pair.second(); }
  const kit::Context& ctx() const { return pair.first; }
};

void BM_RawAESGCM(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string key = kit::SecureRandom()->Bytes(32);
  std::string pt = kit::SecureRandom()->Bytes(n);
  std::string ct(n + 16, '\0'), out(n, '\0');
  unsigned char iv[12] = {0};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, k, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, k, nullptr);
  uint32_t counter = 0;
  for (auto _ : state) {
    counter++;
    iv[8] = static_cast<unsigned char>(counter >> 24);
    iv[9] = static_cast<unsigned char>(counter >> 16);
    iv[10] = static_cast<unsigned char>(counter >> 8);
    iv[11] = static_cast<unsigned char>(counter);
    int len = 0;
    auto c = reinterpret_cast<unsigned char*>(ct.data());
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, c, &len, reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, c + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, c + n);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, reinterpret_cast<unsigned char*>(out.data()), &len, c, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, c + n);
    if (EVP_DecryptFinal_ex(dec, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// With SOCKET_BENCH_THREADS set in the environment, the upload cases print
// per frame the CPU time, run-queue wait and time slices of every busy
// thread of this process, from /proc/self/task/*/schedstat (nanoseconds):
// which thread a frame's time goes to, and whether a thread waited for a
// processor rather than for work.
bool ThreadsWanted() {
  static const bool kWanted = std::getenv("SOCKET_BENCH_THREADS") != nullptr;
  return kWanted;
}
struct ThreadStat {
  uint64_t cpu = 0, wait = 0, slices = 0;
};
std::map<long, ThreadStat> SnapThreads() {
  std::map<long, ThreadStat> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long tid = std::atol(e->d_name);
    std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      ThreadStat t;
      if (std::fscanf(f, "%lu %lu %lu", &t.cpu, &t.wait, &t.slices) == 3) out[tid] = t;
      std::fclose(f);
    }
  }
  closedir(d);
  return out;
}
// The system call a thread sleeps in (232: epoll_wait, an io thread).
long SleepingIn(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  long nr = -1;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &nr) != 1) nr = -1;
    std::fclose(f);
  }
  return nr;
}
long Gettid() { return static_cast<long>(syscall(SYS_gettid)); }

// The two io threads are told apart by where they sleep once idle (the
// server's was started first); the other busy thread of an upload is the
// test server's connection reader.
void ReportThreads(benchmark::State& state, const std::map<long, ThreadStat>& before,
                   const std::map<long, ThreadStat>& after, long sender, long reader, int64_t frames) {
  if (!ThreadsWanted() || frames == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<long> io;
  for (auto& [tid, t] : after) {
    if (SleepingIn(tid) == 232) io.push_back(tid);
  }
  for (auto& [tid, t] : after) {
    ThreadStat b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    double cpu = double(t.cpu - b.cpu) / 1e3 / double(frames);
    double wait = double(t.wait - b.wait) / 1e3 / double(frames);
    double sl = double(t.slices - b.slices) / double(frames);
    if (cpu < 0.05 && sl < 0.01) continue;
    const char* role = tid == sender ? "sender" : tid == reader ? "server-open" : "other";
    if (io.size() == 2 && tid == io[0]) role = "server-io";
    if (io.size() == 2 && tid == io[1]) role = "client-io";
    std::fprintf(stderr, "%ld/%ld %-11s cpu %7.2f us  run-queue wait %6.2f us  slices %5.2f per frame\n",
                 static_cast<long>(state.range(0)), static_cast<long>(state.range(1)), role, cpu, wait, sl);
  }
}

struct Link {
  Bound bound;
  std::unique_ptr<testsupport::LoopbackServer> server;
  std::shared_ptr<socket::FrameSocket> fs;
  std::shared_ptr<testsupport::ServerConn> conn;
  std::shared_ptr<testsupport::ServerNoise> srv;
  std::shared_ptr<socket::NoiseSocket> ns;
  std::shared_ptr<kit::Chan<std::string>> received = std::make_shared<kit::Chan<std::string>>(64);

  explicit Link(int64_t deflate) {
    const kit::Context& ctx = bound.ctx();
    testsupport::LoopbackServerOptions opts;
    opts.deflate = deflate != 0;
    opts.deflate_level = 0;
    opts.compress = deflate == 1;
    server = testsupport::LoopbackServer::Start(opts).value();
    fs = socket::NewFrameSocket(nullptr);
    fs->URL = server->URL();
    if (fs->Connect(ctx)) std::abort();
    conn = server->Accept(ctx).value();
    auto server_static = testsupport::NewKeyPair();
    std::thread responder([&] { srv = conn->Handshake(ctx, server_static, "cert").value(); });
    auto rx = received;
    ns = testsupport::RunInitiator(
             ctx, fs, testsupport::NewKeyPair(), "login",
             [rx, ctx](const kit::Context&, std::string f) { (void)rx->Send(ctx, std::move(f)); }, nullptr)
             .value();
    responder.join();
  }
  ~Link() { ns->Stop(true, false); }
};

void BM_NoiseUpload(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Link link(state.range(1));
  const kit::Context& ctx = link.bound.ctx();
  std::string payload = kit::SecureRandom()->Bytes(n);
  // The server decrypts on its own thread as frames arrive.
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::atomic<long> reader_tid{0};
  std::thread reader([&] {
    reader_tid = Gettid();
    while (!stop) {
      auto f = link.srv->ReadFrame(ctx);
      if (!f.ok()) return;
      if (f->size() != n) std::abort();
      got++;
    }
  });
  int64_t sent = 0;
  std::map<long, ThreadStat> before;
  for (auto _ : state) {
    if (sent == 0 && ThreadsWanted()) before = SnapThreads();
    if (link.ns->SendFrame(ctx, payload)) std::abort();
    sent++;
  }
  if (ThreadsWanted()) ReportThreads(state, before, SnapThreads(), Gettid(), reader_tid, sent);
  while (got.load() < sent) std::this_thread::yield();
  stop = true;
  (void)link.ns->SendFrame(ctx, payload);  // wakes the reader
  reader.join();
  state.SetBytesProcessed(sent * static_cast<int64_t>(n));
  state.SetItemsProcessed(sent);
}

void BM_NoiseDownload(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Link link(state.range(1));
  const kit::Context& ctx = link.bound.ctx();
  std::string payload = kit::SecureRandom()->Bytes(n);
  // The server keeps up to 32 frames in flight (queued, as a server that
  // does not wait for each write would); the client's consumer task
  // decrypts them and hands them to the bench loop.
  kit::Chan<int> budget(64);
  std::thread writer([&] {
    std::shared_ptr<socket::WriteOp> last;
    while (budget.Recv(ctx).ok()) {
      auto op = link.srv->QueueFrame(payload);
      if (!op.ok()) return;
      last = *op;
    }
    if (last) (void)last->done.Wait(ctx);
  });
  for (int i = 0; i < 32; i++) (void)budget.Send(ctx, 1);
  int64_t count = 0;
  for (auto _ : state) {
    auto f = link.received->Recv(ctx);
    if (!f.ok() || f->size() != n) std::abort();
    (void)budget.Send(ctx, 1);
    count++;
  }
  budget.Close();
  writer.join();
  state.SetBytesProcessed(count * static_cast<int64_t>(n));
  state.SetItemsProcessed(count);
}

BENCHMARK(BM_RawAESGCM)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_NoiseUpload)->Args({1024, 1})->Args({64 * 1024, 1})->Args({1024, 0})->Args({64 * 1024, 0})->UseRealTime();
BENCHMARK(BM_NoiseDownload)
    ->Args({1024, 1})
    ->Args({64 * 1024, 1})
    ->Args({64 * 1024, 2})
    ->Args({1024, 0})
    ->Args({64 * 1024, 0})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
