// upload_bench: the resident memory of the real chatrelay program while it
// sends documents through POST /v1/media, and after.
//
// The program runs linked against the routing fake chat service in this
// process, its media connection pointing at the loopback media host (which
// answers each upload without keeping the blob); its account and a second
// registered device are the members of an allowed group. For each build
// (the one under test, and with --before another one, alternating) and each
// load, a fresh program is started on the same data directory and, once
// connected, sent either one file or N files in parallel (one connection
// each), of SIZE MiB of random bytes each. Printed per run: VmRSS idle,
// VmHWM (the peak) after the load, VmRSS 1 s after the load, and the wall
// time of the load.
//
// Run from the repository's root after scripts/build:
//
//   build/bench/chatrelay/upload_bench [--before PROGRAM] [--bin PROGRAM] [--also NAME=PROGRAM]...
//                                      [--size 32] [--parallel 8] [--rounds 1] [--trace yes]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/paired_device.h"
#include "bench/chatrelay/bench_args.h"
#include "chatrelay/state.h"
#include "chatrelay/testing/process.h"
#include "kit/encoding.h"
#include "kit/random.h"

namespace {

using chatrelay_bench::Arg;
using chatrelay_bench::BuildDir;
using chatrelay_bench::Tail;

namespace http = boost::beast::http;
using chatlane::binary::Node;
using chatlane::types::JID;
using Steady = std::chrono::steady_clock;

// Dereferences the parse result without a check, so it is meant only for JIDs spelled out in this
// program.
JID J(const std::string& s) { return *chatlane::types::ParseJID(s); }

const std::string kGatewayUser = "5511900000001";
const std::string kMemberUser = "5511900000002";
const JID kGroup = J("120363000000000001@g.us");

// std::exit does not unwind main, so the remove_all at its end is not reached and the temporary
// directory, with the last relay log, stays on disk after a failure.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "upload_bench: %s\n", why.c_str());
  std::exit(1);
}

void Check(const kit::Error& err, const std::string& what) {
  if (err) Die(what + ": " + err.text());
}

// VmRSS and VmHWM of a process, in KiB.
struct Memory {
  // Both values stay 0 if the status file cannot be opened or lacks the line, for example when the
  // process has already gone.
  long rss_kib = 0;
  // The kernel's high-water mark covers the process's whole life and does not fall when memory is
  // released, which is why each measurement needs a freshly started program.
  long hwm_kib = 0;
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The offset 6 skips the label, and atol then passes over the blanks and stops at the unit:
    // "VmRSS:   20480 kB" gives 20480, printed later as 20.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// One request on a connection of its own; the status and the body.
std::pair<int, std::string> Call(const std::string& url, const std::string& token, http::verb method,
                                 const std::string& target, const std::string& body = "") {
  std::string hostport = url.substr(url.find("//") + 2);
  std::string host = hostport.substr(0, hostport.rfind(':'));
  std::string port = hostport.substr(hostport.rfind(':') + 1);
  // Any connection or protocol failure comes back as status 0 with the exception's text. The
  // upload threads depend on this: an exception leaving a thread's function would terminate the
  // whole benchmark.
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::asio::ip::tcp::resolver resolver(io);
    stream.connect(resolver.resolve(host, port));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + token);
    if (method == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      // Derives Content-Length from the body, so it has to come after the body is assigned.
      req.prepare_payload();
    }
    stream.expires_after(std::chrono::seconds(300));
    http::write(stream, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

struct Run {
  // Three full snapshots, of which the table uses one number each: VmRSS from idle and after,
  // VmHWM from peak.
  Memory idle, peak, after;
  double seconds = 0;
  int failed = 0;
  std::string first_failure;
};

}  // namespace

// Prepares everything the runs share (directory, token, media host, fake chat service, two
// registered devices, allowed group, request body), then calls run once per round, load and build,
// and prints one table row for each call.
int main(int argc, char** argv) {
  const std::string after_bin = Arg(argc, argv, "--bin", BuildDir(argv[0]) + "/bin/chatrelay");
  const std::string before_bin = Arg(argc, argv, "--before", "");
  // The shift turns MiB into bytes: 32 becomes 33554432.
  const size_t size = static_cast<size_t>(std::stoul(Arg(argc, argv, "--size", "32"))) << 20;
  const int parallel = std::stoi(Arg(argc, argv, "--parallel", "8"));
  const int rounds = std::stoi(Arg(argc, argv, "--rounds", "1"));
  const bool trace = Arg(argc, argv, "--trace", "no") == "yes";
  std::string root;
  {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this string, so the buffer
    // must be writable and root is copied from it only after the call.
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/chatrelay-upload-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
    root = templ;
  }
  const std::string data = root + "/data";
  ::mkdir(data.c_str(), 0700);
  const std::string token = kit::HexEncode(kit::SecureRandom()->Bytes(18));
  kit::Context ctx = kit::WithTimeout(kit::Background(), 60 * kit::kMinute).first;

  // The media host answers each upload without keeping its blob.
  auto h = chatlane::testsupport::MediaHost::Start();
  if (!h.ok()) Die("media host: " + h.error().text());
  std::unique_ptr<chatlane::testsupport::MediaHost> media = std::move(*h);
  media->SetHook([&](const chatlane::testsupport::MediaRequest& req,
                     const std::string&) -> std::optional<chatlane::testsupport::MediaReply> {
    if (req.method != "POST") return std::nullopt;
    chatlane::testsupport::MediaReply r;
    r.body = R"({"url":"https://media.example/m","direct_path":"/m/1?x=1"})";
    return r;
  });
  // The temporary stream below is destroyed at the end of its statement, so the certificate is
  // flushed and closed long before a relay is told to read it.
  const std::string ca = root + "/media-ca.pem";
  std::ofstream(ca) << media->CAPEM();

  chatlane::testsupport::FakeChatOptions opts;
  chatlane::testsupport::IQRule media_conn;
  media_conn.content = chatlane::binary::Nodes{
      Node{"media_conn",
           {{"auth", media->Auth()}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
           chatlane::binary::Nodes{Node{"host", {{"hostname", media->Hostname()}}, {}}}}};
  // The rule has to be in the options before they are moved into Start. Its answer names the
  // loopback media host, which is how the relay's uploads get there.
  opts.script.iq["w:m"] = media_conn;
  auto started = chatlane::testsupport::FakeChat::Start(std::move(opts));
  if (!started.ok()) Die("fake chat: " + started.error().text());
  std::unique_ptr<chatlane::testsupport::FakeChat> fake = std::move(*started);
  auto& svc = fake->service();
  auto gw_key = chatlane::keys::NewKeyPair();
  auto member_key = chatlane::keys::NewKeyPair();
  Check(svc.AddAccount(J(kGatewayUser + "@s.whatsapp.net"), gw_key), "gateway account");
  Check(svc.AddAccount(J(kMemberUser + "@s.whatsapp.net"), member_key), "member account");
  // Creates a database with one paired device for the user and registers that same device, with a
  // stock of prekeys, at the fake service, so that both sides know the same keys.
  auto save = [&](const std::string& db, const chatlane::keys::KeyPair& key, const std::string& user,
                  const std::string& name) {
    auto c = chatlane::sqlstore::Container::New(ctx, db, chatlane::waLog::DiscardLogger());
    if (!c.ok()) Die("store: " + c.error().text());
    auto d = chatlane::testsupport::SavePairedDevice(ctx, **c, key, J(user + ":1@s.whatsapp.net"), {}, name);
    if (!d.ok()) Die("device: " + d.error().text());
    Check(chatlane::testsupport::RegisterWithPreKeyStock(ctx, svc, **d, true, 50), "register device");
    // The device is released before the container that stores it is closed.
    d->reset();
    (void)(*c)->Close();
  };
  // Only the gateway's database goes into the directory handed to the relay with -data; the
  // member's stays beside it and serves just to register a recipient.
  save(data + "/session.db", gw_key, kGatewayUser, "Assistente");
  save(root + "/member.db", member_key, kMemberUser, "Membro");
  // Restricts the database and its rollback journal to the owner. The result is ignored because
  // the journal need not exist at this point.
  for (const char* side : {"", "-journal"}) ::chmod((data + "/session.db" + side).c_str(), 0600);
  Check(svc.CreateGroup(kGroup, "Equipe", {J(kGatewayUser + "@s.whatsapp.net"), J(kMemberUser + "@s.whatsapp.net")},
                        {J(kMemberUser + "@s.whatsapp.net")}),
        "group");
  Check(chatrelay::saveState(data, {kGroup.String()}, {}), "state.json");

  // One body is built up front and shared read-only by all uploads. Base64 turns 3 bytes into 4
  // characters, so a 32 MiB file makes a request of about 42.7 MiB.
  const std::string file = kit::SecureRandom()->Bytes(size);
  const std::string body = nlohmann::json{{"chatId", kGroup.String()},
                                          {"fileName", "relatorio.bin"},
                                          {"mimeType", "application/octet-stream"},
                                          {"caption", ""},
                                          {"dataBase64", kit::Base64Encode(file)}}
                               .dump();
  std::printf("file %.1f MiB, request body %.1f MiB\n", static_cast<double>(size) / (1 << 20),
              static_cast<double>(body.size()) / (1 << 20));

  // Measures one build under one load: starts it, waits until it reports a connection, reads idle
  // memory, sends n uploads at once, reads memory twice more and stops it. Failed uploads are
  // counted in the result, while a relay that does not start or connect ends the benchmark.
  auto run = [&](const std::string& bin, int n) {
    Run r;
    const std::string log = root + "/chatrelay.log";
    // The shell is there only to send stderr to the log. Its exec keeps the process id, so the pid
    // read through /proc and the SIGTERM below concern the relay and not a shell. The log is
    // truncated by every run.
    chatrelay::testing::Process relay(
        {"/bin/sh", "-c", "exec \"$0\" -data \"$1\" 2>\"$2\"", bin, data, log},
        {"VELMO_WHATSAPP_TOKEN=" + token, "VELMO_WHATSAPP_TEST_ENDPOINT=" + fake->URL(),
         "VELMO_WHATSAPP_TEST_ROOT_KEY=" + kit::HexEncode(fake->RootKey()), "VELMO_WHATSAPP_TEST_CA=" + ca});
    // The relay announces itself with one JSON line holding its URL; an empty line is taken as a
    // failed start.
    std::string line = relay.ReadStdoutLine();
    if (line.empty()) Die("chatrelay did not start: " + Tail(log, 4000));
    const std::string url = nlohmann::json::parse(line)["url"].get<std::string>();
    // Polls every 20 ms for at most about 30 seconds. A refused connection gives status 0 and is
    // simply tried again.
    for (auto until = Steady::now() + std::chrono::seconds(30);;) {
      auto [code, st] = Call(url, token, http::verb::get, "/v1/status");
      if (code == 200 && nlohmann::json::parse(st, nullptr, false).value("connected", false)) break;
      if (Steady::now() > until) Die("chatrelay never connected: " + Tail(log, 4000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves start-up work half a second to settle before the idle figure is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.idle = MemoryOf(relay.pid());
    std::vector<std::thread> senders;
    std::mutex m;
    // With --trace, VmRSS every 10 ms during the load.
    std::atomic<bool> loading{true};
    // The thread is started even without --trace and then returns at once, so the join below needs
    // no condition. Samples are collected in a string and printed in one go after the load; the
    // division drops fractions of a MiB.
    std::thread sampler([&] {
      if (!trace) return;
      std::string line;
      while (loading) {
        line += std::to_string(MemoryOf(relay.pid()).rss_kib / 1024) + " ";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::printf("trace (MiB every 10 ms): %s\n", line.c_str());
    });
    auto t0 = Steady::now();
    for (int i = 0; i < n; i++) {
      senders.emplace_back([&] {
        auto [code, answer] = Call(url, token, http::verb::post, "/v1/media", body);
        if (code != 200) {
          std::lock_guard<std::mutex> lk(m);
          // The counter is 0 only for the first failure, so that one's text is kept. The lock
          // covers both fields, and they are read without it only after every sender is joined.
          if (r.failed++ == 0) r.first_failure = std::to_string(code) + " " + answer;
        }
      });
    }
    for (auto& t : senders) t.join();
    loading = false;
    sampler.join();
    // Taken after the sampler is joined, so with --trace the time can include its last 10 ms sleep
    // and the printing.
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    r.peak = MemoryOf(relay.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.after = MemoryOf(relay.pid());
    // Waiting for the exit matters because the next run opens the same data directory.
    relay.Signal(SIGTERM);
    relay.Wait();
    return r;
  };

  std::vector<std::pair<std::string, std::string>> builds;
  if (!before_bin.empty()) builds.push_back({"before", before_bin});
  builds.push_back({"after", after_bin});
  // More builds to compare: --also NAME=PROGRAM, any number of times.
  for (int i = 1; i + 1 < argc; i++) {
    std::string v = argv[i + 1];
    if (std::string(argv[i]) == "--also" && v.find('=') != std::string::npos) {
      // Splits at the first '=', so the program's path may itself contain one. An --also value
      // without '=' is ignored.
      builds.push_back({v.substr(0, v.find('=')), v.substr(v.find('=') + 1)});
    }
  }
  std::printf("| round | build | uploads | idle VmRSS | peak VmHWM | after VmRSS | seconds |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int round = 1; round <= rounds; round++) {
    for (int n : {1, parallel}) {
      // The order of the builds flips from round to round.
      std::vector<std::pair<std::string, std::string>> order = builds;
      // Even rounds run the list backwards: with before and after, round 2 starts with after, so
      // neither build always has the first turn.
      if (round % 2 == 0) std::reverse(order.begin(), order.end());
      for (const auto& [name, bin] : order) {
        Run r = run(bin, n);
        std::printf("| %d | %s | %d | %.1f MiB | %.1f MiB | %.1f MiB | %.2f |%s\n", round, name.c_str(), n,
                    MiB(r.idle.rss_kib), MiB(r.peak.hwm_kib), MiB(r.after.rss_kib), r.seconds,
                    r.failed ? (" " + std::to_string(r.failed) + " failed: " + r.first_failure).c_str() : "");
        // Shows each row as soon as it is measured, even when stdout is a pipe or a file.
        std::fflush(stdout);
      }
    }
  }
  // All relays have exited by now, so the services can go; svc refers into fake and must not be
  // used past this line.
  fake.reset();
  media.reset();
  std::filesystem::remove_all(root);
  return 0;
}
