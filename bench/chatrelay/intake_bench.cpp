// intake_bench: the gateway's intake of group messages and its replies,
// measured on the real chatrelay program.
//
// In one run, on one machine state:
//   1. the floor: how many state-sized "state.json" writes (the gateway's own
//      saveState: a temporary file written and flushed, renamed over the
//      old one, the directory flushed) and how many bare write+fsync rounds
//      of a file of that size the data directory takes per second;
//   2. an unlinked chatrelay (empty data directory): resident and private
//      memory, idle;
//   3. the linked chatrelay against the routing fake chat service in this
//      process, its account a member of an allowed group with a real second
//      chatlane client (the "member") as the other member; its state.json
//      starts with 1,000 inbox items, of which the gateway keeps the newest
//      200 (the inbox's cap); memory idle;
//   4. intake: the member sends N group messages, back to back or paced at
//      a steady rate (--rate), while a host
//      thread claims and replies over the HTTP API; a message counts as
//      taken in when the gateway's receipt for it reaches the service (the
//      gateway sends it only after the item is in state.json, flushed);
//      messages per second from the first send to the last receipt, with
//      each of the last 100 checked in state.json or among the answered;
//      the gateway's CPU time (utime + stime) over the intake and until its
//      reactions have gone, per incoming message;
//   5. reply latency: POST /v1/inbox/{id}/reply one at a time, from the
//      request to the member's decrypted message carrying that reply;
//      p50, p99 and max over all the replies asked (when the inbox holds
//      fewer claimable items than that, the member first sends the missing
//      number of messages, and their reactions are let through before the
//      measurement starts); the replies made during the intake are
//      reported as well;
//   6. the linked chatrelay's memory after the load.
//
// Beside the intake, the bench counts what the gateway writes in its data
// directory (inotify, which does not slow it): each write transaction of
// session.db that changed a page creates the rollback journal
// "session.db-journal" (and deletes it when done), including one that then
// rolled back, so the figure counts write transactions, not commits; each
// write of state.json renames a temporary file onto it. Both are printed
// per incoming message and per reaction. The journal count holds for the
// store's journal mode, SQLite's default (DELETE: the store sets no
// journal_mode); under WAL no journal file is created and it would print 0.
//
// Run from the repository's root after scripts/build:
//
//   build/bench/chatrelay/intake_bench [--messages 1000] [--replies 200] [--rate N] [--dir DIR]
//       [--bin PROGRAM] [--hold SECONDS]
//
// --rate N sends N messages per second, message i at i/N seconds after the
// first on a steady clock (a send that falls behind its moment goes at once,
// so the mean rate holds); without it the member sends as fast as it can. --hold keeps
// the linked gateway running that long after the figures (its PID is
// printed), for a look at it with other tools.
//
// DIR (default: a fresh directory under $TMPDIR or /tmp, removed at the
// end) holds the gateway's data directory, so the floor is measured on the
// same file system. A given DIR must be empty or not exist yet (it is
// created); it is kept afterwards, with the logs. The bench reads the live
// state.json read-only (never through loadState, whose clean-up of
// temporary files would race the gateway's own writes). The member's own session.db lives in /dev/shm when there is one,
// so that the sender is not the bottleneck.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/sendtypes.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakechat.h"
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
using chatlane::types::JID;
using chatrelay::InboxItem;
using Steady = std::chrono::steady_clock;

JID J(const std::string& s) { return *chatlane::types::ParseJID(s); }

const std::string kGatewayUser = "5511900000001";
const std::string kMemberUser = "5511900000002";
const JID kGroup = J("120363000000000001@g.us");
const JID kGatewayDev = J(kGatewayUser + ":1@s.whatsapp.net");
const JID kMemberDev = J(kMemberUser + ":1@s.whatsapp.net");

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "intake_bench: %s\n", why.c_str());
  std::exit(1);
}

void Check(const kit::Error& err, const std::string& what) {
  if (err) Die(what + ": " + err.text());
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- memory of a process ----

struct Memory {
  long rss_kib = 0;      // VmRSS
  long anon_kib = 0;     // RssAnon: heap, stacks, the allocator's arenas
  long file_kib = 0;     // RssFile: pages of the program's and libraries' files
  long private_kib = 0;  // Private_Clean + Private_Dirty of smaps_rollup
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) m.anon_kib = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) m.file_kib = std::atol(line.c_str() + 8);
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Private_Clean:", 0) == 0) m.private_kib += std::atol(line.c_str() + 14);
    if (line.rfind("Private_Dirty:", 0) == 0) m.private_kib += std::atol(line.c_str() + 14);
  }
  return m;
}

// CPU time (utime + stime) the process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: the fields
  // after it are counted from its closing one (utime and stime are the
  // 14th and 15th fields, so the 12th and 13th after the name).
  size_t at = text.rfind(')');
  if (at == std::string::npos) Die("/proc/PID/stat of " + std::to_string(pid));
  std::istringstream rest(text.substr(at + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string Show(const Memory& m) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "resident %.1f MiB (anonymous %.1f, files %.1f), private %.1f MiB", m.rss_kib / 1024.0,
                m.anon_kib / 1024.0, m.file_kib / 1024.0, m.private_kib / 1024.0);
  return buf;
}

// ---- a keep-alive HTTP client of the gateway's API ----

class Api {
 public:
  Api(std::string url, std::string token) : token_(std::move(token)) {
    // url: http://127.0.0.1:PORT
    std::string hostport = url.substr(url.find("//") + 2);
    host_ = hostport.substr(0, hostport.rfind(':'));
    port_ = hostport.substr(hostport.rfind(':') + 1);
  }

  // The status and the parsed body; status 0 when the exchange failed.
  std::pair<int, nlohmann::json> Call(http::verb method, const std::string& target, const std::string& body = "") {
    for (int attempt = 0; attempt < 2; attempt++) {
      try {
        if (!stream_) {
          stream_ = std::make_unique<boost::beast::tcp_stream>(io_);
          boost::asio::ip::tcp::resolver resolver(io_);
          stream_->connect(resolver.resolve(host_, port_));
        }
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, host_);
        req.set(http::field::authorization, "Bearer " + token_);
        if (method == http::verb::post || method == http::verb::put) {
          req.set(http::field::content_type, "application/json");
          req.body() = body;
          req.prepare_payload();
        }
        stream_->expires_after(std::chrono::seconds(60));
        http::write(*stream_, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(*stream_, buf, res);
        auto j = nlohmann::json::parse(res.body(), nullptr, false);
        if (!res.keep_alive()) stream_.reset();
        return {static_cast<int>(res.result_int()), j};
      } catch (const std::exception&) {
        stream_.reset();  // a kept-alive connection the server closed: once more on a new one
      }
    }
    return {0, nullptr};
  }

 private:
  std::string token_, host_, port_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::beast::tcp_stream> stream_;
};

// The gateway's state.json as it stands, read without touching the data
// directory: a rename over the file leaves this read on the old file or
// the new one, never a mix.
chatrelay::State ReadState(const std::string& data) {
  std::ifstream in(data + "/state.json", std::ios::binary);
  if (!in) Die("state.json: cannot open");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto state = chatrelay::DecodeState(text);
  if (!state.ok()) Die("state.json: " + state.error().text());
  return std::move(state).value();
}

// Items of `state` a claim would take now.
size_t Claimable(const chatrelay::State& state) {
  const kit::Time now = kit::Time::SystemNow();
  size_t n = 0;
  for (const auto& it : state.Inbox) n += it.ClaimedUntil.IsZero() || !now.Before(it.ClaimedUntil);
  return n;
}

// ---- the floor ----

std::vector<InboxItem> SampleInbox(size_t n, size_t from) {
  std::vector<InboxItem> items;
  for (size_t i = 0; i < n; i++) {
    InboxItem it;
    it.ID = "3EB0" + std::to_string(100000 + from + i);
    it.ChatID = kGroup.String();
    it.ChatName = "Equipe";
    it.SenderID = kMemberUser + "@s.whatsapp.net";
    it.SenderName = "Membro";
    it.Text = "mensagem de carga número " + std::to_string(from + i) + ", com um texto de tamanho comum";
    it.IsGroup = true;
    it.CreatedAt = kit::Time::Unix(1700000000 + static_cast<int64_t>(from + i), 0);
    items.push_back(std::move(it));
  }
  return items;
}

struct Floor {
  size_t bytes = 0;
  double save_per_s = 0;   // the gateway's saveState on this directory
  double fsync_per_s = 0;  // pwrite of the whole file + fsync, same fd
};

Floor MeasureFloor(const std::string& dir, const std::vector<std::string>& allowed) {
  Floor f;
  auto inbox = SampleInbox(chatrelay::kInboxLimit, 0);
  f.bytes = chatrelay::EncodeState(allowed, inbox).size();
  const std::string floor_dir = dir + "/floor";
  std::filesystem::create_directories(floor_dir);
  constexpr int kRounds = 200;
  auto start = Steady::now();
  for (int i = 0; i < kRounds; i++) {
    inbox[static_cast<size_t>(i) % inbox.size()].ClaimedUntil = kit::Time::Unix(1700000000 + i, 0);
    Check(chatrelay::saveState(floor_dir, allowed, inbox), "floor write");
  }
  f.save_per_s = kRounds / Seconds(Steady::now() - start);
  const std::string text = chatrelay::EncodeState(allowed, inbox);
  int fd = ::open((floor_dir + "/bare").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("floor file");
  start = Steady::now();
  for (int i = 0; i < kRounds; i++) {
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      Die("floor fsync");
    }
  }
  f.fsync_per_s = kRounds / Seconds(Steady::now() - start);
  ::close(fd);
  std::filesystem::remove_all(floor_dir);
  return f;
}

// ---- the member: a real chatlane client in this process ----

class Member {
 public:
  // Texts of the group messages the member decrypted, with their arrival.
  void OnEvent(const chatlane::events::Event& e) {
    const auto* m = chatlane::events::Get<chatlane::events::Message>(e);
    if (m == nullptr || m->Message == nullptr) return;
    if (m->Message->has_reactionmessage()) {
      std::lock_guard<std::mutex> lk(mu_);
      reactions_++;
      cv_.notify_all();
      return;
    }
    std::string text = m->Message->conversation();
    if (text.empty() && m->Message->has_extendedtextmessage()) text = m->Message->extendedtextmessage().text();
    if (text.empty()) return;
    std::lock_guard<std::mutex> lk(mu_);
    got_[text] = Steady::now();
    cv_.notify_all();
  }
  // When the member decrypted `text`; false when it did not before `until`.
  bool WaitText(const std::string& text, Steady::time_point until, Steady::time_point& at) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = cv_.wait_until(lk, until, [&] { return got_.count(text) != 0; });
    if (ok) at = got_[text];
    return ok;
  }
  size_t Reactions() {
    std::lock_guard<std::mutex> lk(mu_);
    return reactions_;
  }
  // Waits until the member has `n` reactions; false when `until` came first.
  bool WaitReactions(size_t n, Steady::time_point until) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, until, [&] { return reactions_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Steady::time_point> got_;
  size_t reactions_ = 0;
};

// A paired device saved into `db`, registered with the service with its
// prekey stock as uploaded. The container is left open (returned).
std::shared_ptr<chatlane::store::Device> SaveDevice(const kit::Context& ctx, chatlane::testsupport::FakeService& svc,
                                                    chatlane::sqlstore::Container& container,
                                                    const chatlane::keys::KeyPair& account_key, const JID& dev,
                                                    const std::string& push_name) {
  auto d = chatlane::testsupport::SavePairedDevice(ctx, container, account_key, dev, {}, push_name);
  if (!d.ok()) Die("device: " + d.error().text());
  auto device = *d;
  Check(chatlane::testsupport::RegisterWithPreKeyStock(ctx, svc, *device, true, 50), "register device");
  return device;
}

std::string Percentile(std::vector<double> v, double p) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", v[i]);
  return buf;
}

// Counts the files created in one directory while it lives: the rollback
// journals of session.db (one per write transaction that changed a page,
// including one that then rolled back: not a count of commits) and the
// renames onto state.json (one per write of the state). A thread reads the
// events as they come; a full event queue is reported, not hidden.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) Die("inotify " + dir);
    thread_ = std::thread([this] { Run(); });
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  ~DirWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint64_t Journals() const { return journals_.load(); }
  uint64_t States() const { return states_.load(); }
  bool Overflowed() const { return overflow_.load(); }

 private:
  void Run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!stop_.load()) {
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
          if ((e->mask & IN_Q_OVERFLOW) != 0) overflow_ = true;
          if (e->len == 0) continue;
          const std::string_view name(e->name);
          if ((e->mask & IN_CREATE) != 0 && name == "session.db-journal") journals_++;
          if ((e->mask & IN_MOVED_TO) != 0 && name == "state.json") states_++;
        }
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> journals_{0};
  std::atomic<uint64_t> states_{0};
  std::atomic<bool> overflow_{false};
  std::thread thread_;
};

// The program's log goes to a file: a pipe nobody drains would stall its
// writes (it logs every stanza).
std::vector<std::string> RelayArgv(const std::string& bin, const std::string& data, const std::string& log) {
  return {"/bin/sh", "-c", "exec \"$0\" -data \"$1\" 2>\"$2\"", bin, data, log};
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = std::stoi(Arg(argc, argv, "--messages", "1000"));
  const int replies = std::stoi(Arg(argc, argv, "--replies", "200"));
  const double send_rate = std::stod(Arg(argc, argv, "--rate", "0"));  // 0: as fast as the member can
  const int hold_seconds = std::stoi(Arg(argc, argv, "--hold", "0"));
  const std::string relay_bin = Arg(argc, argv, "--bin", BuildDir(argv[0]) + "/bin/chatrelay");
  std::string root = Arg(argc, argv, "--dir", "");
  bool own_root = false;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string templ = base + "/chatrelay-intake-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp");
    root = templ;
    own_root = true;
  } else {
    // The message IDs are the same in every run, so a data directory left by
    // an earlier run (its seen.list) would take every message for one already
    // seen: each run starts from an empty directory.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) Die("--dir " + root + ": " + ec.message());
    if (!std::filesystem::is_empty(root, ec) || ec) {
      Die("--dir " + root + ": " +
          (ec ? ec.message() : "not empty (a run needs an empty directory; empty it or give another)"));
    }
  }
  std::string shm_root;
  {
    std::string templ =
        std::filesystem::exists("/dev/shm") ? "/dev/shm/chatrelay-member-XXXXXX" : root + "/member-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) Die("mkdtemp member");
    shm_root = templ;
  }
  const std::string data = root + "/data";
  const std::string unlinked_data = root + "/unlinked";
  ::mkdir(data.c_str(), 0700);
  ::mkdir(unlinked_data.c_str(), 0700);
  const std::string token = kit::HexEncode(kit::SecureRandom()->Bytes(18));
  kit::Context ctx = kit::WithTimeout(kit::Background(), 30 * kit::kMinute).first;
  const std::vector<std::string> allowed = {kGroup.String()};

  // 1. The floor.
  Floor floor = MeasureFloor(root, allowed);
  std::printf("data directory: %s\n", data.c_str());
  std::printf("floor: state.json of %zu bytes (200 items): saveState %.0f/s, bare write+fsync %.0f/s\n", floor.bytes,
              floor.save_per_s, floor.fsync_per_s);

  // 2. An unlinked gateway, idle.
  Memory unlinked_idle;
  {
    chatrelay::testing::Process relay(RelayArgv(relay_bin, unlinked_data, root + "/unlinked.log"),
                                      {"VELMO_WHATSAPP_TOKEN=" + token});
    std::string line = relay.ReadStdoutLine();
    if (line.empty()) Die("the unlinked chatrelay did not start: " + Tail(root + "/unlinked.log", 6000));
    Api api(nlohmann::json::parse(line)["url"].get<std::string>(), token);
    if (api.Call(http::verb::get, "/v1/status").first != 200) Die("unlinked status");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unlinked_idle = MemoryOf(relay.pid());
    relay.CloseStdin();
    relay.Wait();
  }

  // 3. The service, the gateway's account and the member.
  auto started = chatlane::testsupport::FakeChat::Start({});
  if (!started.ok()) Die("fake chat: " + started.error().text());
  std::unique_ptr<chatlane::testsupport::FakeChat> fake = std::move(*started);
  auto& svc = fake->service();
  auto gw_key = chatlane::keys::NewKeyPair();
  auto member_key = chatlane::keys::NewKeyPair();
  Check(svc.AddAccount(J(kGatewayUser + "@s.whatsapp.net"), gw_key), "gateway account");
  Check(svc.AddAccount(J(kMemberUser + "@s.whatsapp.net"), member_key), "member account");
  {
    auto c = chatlane::sqlstore::Container::New(ctx, data + "/session.db", chatlane::waLog::DiscardLogger());
    if (!c.ok()) Die("gateway store: " + c.error().text());
    SaveDevice(ctx, svc, **c, gw_key, kGatewayDev, "Assistente");
    (void)(*c)->Close();
  }
  for (const char* side : {"", "-journal"}) ::chmod((data + "/session.db" + side).c_str(), 0600);
  Check(svc.CreateGroup(kGroup, "Equipe", {J(kGatewayUser + "@s.whatsapp.net"), J(kMemberUser + "@s.whatsapp.net")},
                        {J(kMemberUser + "@s.whatsapp.net")}),
        "group");
  // 1,000 items in the file; the gateway keeps the newest 200 of them.
  {
    std::string text = chatrelay::EncodeState(allowed, SampleInbox(1000, 0));
    int fd = ::open((data + "/state.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("state.json");
    ::close(fd);
  }

  const std::string relay_log = root + "/chatrelay.log";
  chatrelay::testing::Process relay(RelayArgv(relay_bin, data, relay_log),
                                    {"VELMO_WHATSAPP_TOKEN=" + token, "VELMO_WHATSAPP_TEST_ENDPOINT=" + fake->URL(),
                                     "VELMO_WHATSAPP_TEST_ROOT_KEY=" + kit::HexEncode(fake->RootKey())});
  std::string line = relay.ReadStdoutLine();
  if (line.empty()) Die("chatrelay did not start: " + Tail(relay_log, 6000));
  const std::string url = nlohmann::json::parse(line)["url"].get<std::string>();
  Api host(url, token);
  for (auto until = Steady::now() + std::chrono::seconds(30);;) {
    auto [code, st] = host.Call(http::verb::get, "/v1/status");
    if (code == 200 && st.value("connected", false)) break;
    if (Steady::now() > until) Die("chatrelay never connected: " + Tail(relay_log, 6000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    auto [code, groups] = host.Call(http::verb::get, "/v1/groups");
    if (code != 200) Die("groups");
  }
  auto state_at_start = ReadState(data);
  std::printf("state.json written with 1000 items; the gateway holds %zu (the newest, by the 200-item cap)\n",
              state_at_start.Inbox.size());

  auto member_store =
      chatlane::sqlstore::Container::New(ctx, shm_root + "/member.db", chatlane::waLog::DiscardLogger());
  if (!member_store.ok()) Die("member store");
  auto member_dev = SaveDevice(ctx, svc, **member_store, member_key, kMemberDev, "Membro");
  auto member = std::make_shared<Member>();
  auto cli = chatlane::NewClient(member_dev, chatlane::waLog::DiscardLogger(), chatlane::ClientOptions{});
  cli->Service.ChatURL = fake->URL();
  cli->Service.ServerCertRootKey = fake->RootKey();
  cli->Service.ChatRootCAsPEM = "";
  cli->AddEventHandler([member](const chatlane::events::Event& e) { member->OnEvent(e); });
  Check(cli->Connect(), "member connect");
  for (auto until = Steady::now() + std::chrono::seconds(30); !cli->IsLoggedIn();) {
    if (Steady::now() > until) Die("member never logged in");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto send = [&](const std::string& id, const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    chatlane::SendOptions extra;
    extra.MessageID = id;
    auto [res, err] = cli->SendMessage(ctx, kGroup, &m, {extra});
    Check(err, "member send");
  };
  auto wait_receipt = [&](const std::string& id) {
    auto [c, cancel] = kit::WithTimeout(ctx, 60 * kit::kSecond);
    auto e = svc.WaitReceipt(c, kMemberDev, id);
    cancel();
    if (!e.ok()) {
      std::string err = Tail(relay_log, 6000);
      for (const auto& j : svc.Journal()) {
        if (j.id == id) {
          err += "\njournal: " + std::string(chatlane::testsupport::KindName(j.kind)) + " " + j.from.String() + " -> " +
                 j.to.String() + " " + j.detail;
        }
      }
      Die("no receipt of " + id + " from the gateway: " + e.error().text() + "\n" + err);
    }
  };
  // Warm-up: the sender key reaches the gateway, and its reply path finds
  // the member's device.
  send("3EB0WARM", "aquecimento");
  wait_receipt("3EB0WARM");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory linked_idle = MemoryOf(relay.pid());

  // 4. Intake while the host claims and replies.
  std::atomic<bool> sending{true};
  std::vector<double> load_latencies;
  std::atomic<int> load_replies{0};
  std::atomic<int> load_dropped{0};
  std::set<std::string> answered;  // the host thread's, read after it ends
  std::thread host_thread([&] {
    Api api(url, token);
    int n = 0;
    while (sending.load()) {
      auto [code, claimed] = api.Call(http::verb::post, "/v1/inbox/claim");
      if (code != 200) Die("claim: " + std::to_string(code));
      const auto& items = claimed["messages"];
      if (items.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (const auto& it : items) {
        const std::string text = "resposta sob carga " + std::to_string(++n);
        auto t0 = Steady::now();
        auto [rc, body] = api.Call(http::verb::post, "/v1/inbox/" + it["id"].get<std::string>() + "/reply",
                                   nlohmann::json{{"text", text}}.dump());
        // A claimed item that 200 newer ones pushed out of the inbox is gone.
        if (rc == 502 && body.value("error", "") == "mensagem não encontrada na caixa de entrada") {
          load_dropped++;
          continue;
        }
        if (rc != 200) Die("reply under load: " + std::to_string(rc) + " " + body.dump());
        answered.insert(it["id"].get<std::string>());
        Steady::time_point at;
        if (!member->WaitText(text, Steady::now() + std::chrono::seconds(30), at)) Die("reply never arrived");
        load_latencies.push_back(Millis(at - t0));
        load_replies++;
        if (!sending.load()) break;
      }
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < messages; i++) ids.push_back("3EB0LOAD" + std::to_string(100000 + i));
  DirWatch writes(data);
  const double cpu_at_start = CpuSeconds(relay.pid());
  auto t0 = Steady::now();
  for (int i = 0; i < messages; i++) {
    if (send_rate > 0) {
      std::this_thread::sleep_until(
          t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(i / send_rate)));
    }
    send(ids[i], "pergunta número " + std::to_string(i));
  }
  auto sent = Steady::now();
  for (const auto& id : ids) wait_receipt(id);
  auto done = Steady::now();
  const double cpu_intake = CpuSeconds(relay.pid()) - cpu_at_start;
  const size_t reactions_at_done = member->Reactions();
  const uint64_t journals_intake = writes.Journals(), states_intake = writes.States();
  sending = false;
  host_thread.join();
  const double rate = messages / Seconds(done - t0);
  // Every acknowledged message is in state.json or was answered (a reply
  // removes its item); the inbox keeps the newest 200, so only the last
  // ones can be checked.
  auto disk = ReadState(data);
  std::set<std::string> on_disk;
  for (const auto& it : disk.Inbox) on_disk.insert(it.ID);
  size_t tail_on_disk = 0, tail_answered = 0, tail_missing = 0;
  const int tail_from = std::max(0, messages - 100);
  for (int i = tail_from; i < messages; i++) {
    if (on_disk.count(ids[i]) != 0) {
      tail_on_disk++;
    } else if (answered.count(ids[i]) != 0) {
      tail_answered++;
    } else {
      tail_missing++;
    }
  }

  std::printf("intake: chatrelay PID %d, sending %s\n", static_cast<int>(relay.pid()),
              send_rate > 0 ? ("paced at " + std::to_string(static_cast<int>(send_rate)) + " messages/s").c_str()
                            : "as fast as the member can");
  std::printf(
      "intake: %d group messages, sent in %.2f s (%.0f/s), all receipted after %.2f s: %.0f messages/s "
      "(host replied to %d meanwhile; %d claimed items were pushed out by newer ones first)\n",
      messages, Seconds(sent - t0), messages / Seconds(sent - t0), Seconds(done - t0), rate, load_replies.load(),
      load_dropped.load());
  std::printf(
      "intake: state.json holds %zu items (%zu claimable); of the last %d messages %zu are there, %zu answered, "
      "%zu neither\n",
      disk.Inbox.size(), Claimable(disk), messages - tail_from, tail_on_disk, tail_answered, tail_missing);

  // Every item taken in gets a "👀" reaction, sent one after the other
  // with the replies under a 15 s deadline each (a reaction that waits
  // longer for its turn is dropped and logged): the latency is measured
  // once they have all gone or stopped coming.
  auto drained_from = Steady::now();
  size_t reactions = 0;
  for (;;) {
    size_t now_seen = member->Reactions();
    if (now_seen >= static_cast<size_t>(messages) + 1) break;
    if (member->WaitReactions(now_seen + 1, Steady::now() + std::chrono::seconds(20))) continue;
    break;  // none for 20 s (longer than a reaction's deadline): the rest were dropped
  }
  reactions = member->Reactions();
  const auto reactions_stopped = Steady::now();
  // The last reaction's moment is the end of the intake's work; the 20 s
  // of waiting for more are idle (a timer tick or two at most).
  const double cpu_with_reactions = CpuSeconds(relay.pid()) - cpu_at_start;
  const uint64_t journals_all = writes.Journals(), states_all = writes.States();
  const std::string log_text = Tail(relay_log, std::string::npos);
  size_t dropped = 0;
  for (size_t at = 0; (at = log_text.find("não foi possível confirmar a mensagem com reação", at)) != std::string::npos;
       at++) {
    dropped++;
  }
  std::printf(
      "reactions: %zu of %d arrived, the last %.2f s after the last receipt; %zu dropped after their "
      "15 s deadline\n",
      reactions, messages + 1, Seconds(Steady::now() - drained_from), dropped);
  std::printf(
      "CPU of chatrelay (utime + stime): %.2f s over the intake, %.3f ms per message; %.2f s until the reactions "
      "stopped, %.3f ms per message (with the host's %d replies)\n",
      cpu_intake, 1000 * cpu_intake / messages, cpu_with_reactions, 1000 * cpu_with_reactions / messages,
      load_replies.load());
  // After the last receipt the gateway only sends the reactions still
  // queued (and logs the ones past their deadline): the CPU of that tail
  // over the reactions that arrived in it is what one reaction costs.
  if (reactions > reactions_at_done) {
    std::printf("reactions after the last receipt: %zu arrived, %.3f ms of CPU each (%zu had arrived by then)\n",
                reactions - reactions_at_done,
                1000 * (cpu_with_reactions - cpu_intake) / static_cast<double>(reactions - reactions_at_done),
                reactions_at_done);
  }

  std::printf(
      "session.db write transactions (journals created): %llu over the intake, %.2f per message; %llu until the "
      "reactions stopped, %.2f per message; state.json writes: %llu over the intake, %llu until the reactions "
      "stopped%s\n",
      static_cast<unsigned long long>(journals_intake), static_cast<double>(journals_intake) / messages,
      static_cast<unsigned long long>(journals_all), static_cast<double>(journals_all) / messages,
      static_cast<unsigned long long>(states_intake), static_cast<unsigned long long>(states_all),
      writes.Overflowed() ? " (the event queue overflowed: the counts are short)" : "");
  if (reactions > reactions_at_done) {
    std::printf(
        "session.db write transactions (journals created) after the last receipt: %llu for %zu reactions, %.2f "
        "each\n",
        static_cast<unsigned long long>(journals_all - journals_intake), reactions - reactions_at_done,
        static_cast<double>(journals_all - journals_intake) / static_cast<double>(reactions - reactions_at_done));
  }

  // 5. Reply latency, one reply at a time. The inbox holds what the
  // intake left unanswered and unclaimed (the host thread's last claims
  // keep their lease); when that is fewer than the replies asked, the
  // member sends the rest first, and their receipts and reactions go by
  // before the measurement, so the replies do not queue behind them.
  int topped_up = 0;
  auto top_up = [&](int want) {
    const size_t seen = member->Reactions();
    std::vector<std::string> extra;
    for (int i = 0; i < want; i++) {
      extra.push_back("3EB0MORE" + std::to_string(100000 + topped_up + i));
      send(extra.back(), "pergunta extra " + std::to_string(topped_up + i));
    }
    for (const auto& id : extra) wait_receipt(id);
    topped_up += want;
    (void)member->WaitReactions(seen + static_cast<size_t>(want), Steady::now() + std::chrono::seconds(20));
  };
  if (size_t have = Claimable(ReadState(data)); have < static_cast<size_t>(replies)) {
    top_up(static_cast<int>(std::min(static_cast<size_t>(replies), chatrelay::kInboxLimit) - have));
  }
  std::vector<double> latencies;
  const auto replies_from = Steady::now();
  int n = 0;
  while (n < replies) {
    auto [code, claimed] = host.Call(http::verb::post, "/v1/inbox/claim");
    if (code != 200) Die("claim");
    if (claimed["messages"].empty()) {
      // More replies asked than the inbox holds, or items gone meanwhile.
      if (topped_up >= 4 * replies) break;
      top_up(std::min(replies - n, static_cast<int>(chatrelay::kInboxLimit)));
      continue;
    }
    for (const auto& it : claimed["messages"]) {
      if (n >= replies) break;
      const std::string text = "resposta " + std::to_string(++n);
      auto r0 = Steady::now();
      auto [rc, body] = host.Call(http::verb::post, "/v1/inbox/" + it["id"].get<std::string>() + "/reply",
                                  nlohmann::json{{"text", text}}.dump());
      if (rc != 200) Die("reply: " + std::to_string(rc) + " " + body.dump());
      Steady::time_point at;
      if (!member->WaitText(text, Steady::now() + std::chrono::seconds(30), at)) Die("reply never arrived");
      latencies.push_back(Millis(at - r0));
    }
  }
  std::printf(
      "reply latency (POST to the member's decrypted message), %zu of %d replies one at a time: p50 %s, p99 %s, "
      "max %s (%d messages sent first to fill the inbox)\n",
      latencies.size(), replies, Percentile(latencies, 0.5).c_str(), Percentile(latencies, 0.99).c_str(),
      Percentile(latencies, 1.0).c_str(), topped_up);
  std::printf("reply latency during the intake, %zu replies: p50 %s, p99 %s\n", load_latencies.size(),
              Percentile(load_latencies, 0.5).c_str(), Percentile(load_latencies, 0.99).c_str());
  // The moments of the phases on the steady clock (CLOCK_MONOTONIC), to
  // place what another tool recorded of the gateway meanwhile.
  auto on_clock = [](Steady::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); };
  std::printf(
      "phases (steady clock, s): intake from %.6f, last receipt %.6f, reactions stopped %.6f, replies from %.6f to "
      "%.6f\n",
      on_clock(t0), on_clock(done), on_clock(reactions_stopped), on_clock(replies_from), on_clock(Steady::now()));

  // 6. Memory, and the floor again: the disk's state may have moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Memory linked_after = MemoryOf(relay.pid());
  Floor floor_after = MeasureFloor(root, allowed);
  std::printf("floor after the load: saveState %.0f/s, bare write+fsync %.0f/s\n", floor_after.save_per_s,
              floor_after.fsync_per_s);
  std::printf("memory, unlinked idle:     %s\n", Show(unlinked_idle).c_str());
  std::printf("memory, linked idle:       %s\n", Show(linked_idle).c_str());
  std::printf("memory, linked after load: %s\n", Show(linked_after).c_str());
  auto p99_met = [](const std::vector<double>& v) {
    return !v.empty() && std::stod(Percentile(v, 0.99)) <= 50 ? "met" : "missed";
  };
  std::printf(
      "goals: intake >= 200 messages/s (%s), reply p99 <= 50 ms (%s; during the intake %s), no reaction dropped "
      "(%s), resident after the load <= 25 MiB (%s), CPU <= 1.5 ms per message (%s)\n",
      rate >= 200 ? "met" : "missed", p99_met(latencies), p99_met(load_latencies),
      dropped == 0 && reactions >= static_cast<size_t>(messages) + 1 ? "met" : "missed",
      linked_after.rss_kib <= 25 * 1024 ? "met" : "missed",
      1000 * cpu_with_reactions / messages <= 1.5 ? "met" : "missed");
  if (hold_seconds > 0) {
    std::printf("holding chatrelay (PID %d) for %d s\n", static_cast<int>(relay.pid()), hold_seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
    std::printf("memory, linked after hold: %s\n", Show(MemoryOf(relay.pid())).c_str());
  }

  cli->Disconnect();
  cli.reset();
  relay.CloseStdin();
  relay.Wait();
  fake.reset();
  member_dev.reset();
  (void)(*member_store)->Close();
  std::filesystem::remove_all(shm_root);
  if (own_root) std::filesystem::remove_all(root);
  return 0;
}
