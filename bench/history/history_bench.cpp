// A 50 MB history blob inflated, decoded and stored into session.db, beside
// its floor: zlib inflation, protobuf parsing of the same blob and the same
// SQL run bare (README.md).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/history/historysync.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fake_services.h"

namespace {

using namespace chatlane;
namespace hs = ::WAWebProtobufsHistorySync;

constexpr int kConversations = 2000;
constexpr int kMessagesPerConversation = 100;
// 200,000 messages. Text and secret alone are 170 + 32 bytes each, about 40 MB of the encoded
// blob.
constexpr int kMessages = kConversations * kMessagesPerConversation;
// Device 3 of the account. The floor writes the same user without the device part as the sender of
// own messages.
const std::string kOwn = "5511900000000:3@s.whatsapp.net";

struct Blob {
  std::string raw;         // the encoded HistorySync
  std::string compressed;  // as the phone sends it
};

// FULL history: 2,000 LID chats of 100 messages each, every message with
// its text and a message secret, every chat with a privacy token, and a
// phone-number/LID pair per chat.
const Blob& TheBlob() {
  // Built on the first call and kept for the life of the process, so both benchmarks read the same
  // bytes and neither pays for making them inside its timed loop.
  static const Blob kBlob = [] {
    hs::HistorySync h;
    h.set_synctype(hs::HistorySync::FULL);
    h.set_chunkorder(1);
    h.set_progress(100);
    std::string text(170, 'x');
    for (int c = 0; c < kConversations; c++) {
      std::string lid = std::to_string(100000000 + c) + "@lid";
      auto* conv = h.add_conversations();
      conv->set_id(lid);
      conv->set_tctoken(std::string(24, static_cast<char>('a' + c % 26)));
      conv->set_tctokentimestamp(1700000000 + c);
      for (int m = 0; m < kMessagesPerConversation; m++) {
        auto* msg = conv->add_messages()->mutable_message();
        msg->mutable_key()->set_remotejid(lid);
        msg->mutable_key()->set_fromme(m % 2 == 0);
        // Message ids stay distinct as long as a chat has at most 1000 messages: chat 12, message
        // 34 gives the number 12034.
        msg->mutable_key()->set_id("3EB0" + std::to_string(c * 1000 + m));
        msg->set_messagetimestamp(1700000000 + m);
        // Only the first 16 letters change from message to message. For c = 1 and m = 2 the text
        // starts at offset 7 + 6 = 13, the letter n. The unchanged tail makes the blob compress
        // well.
        for (size_t i = 0; i < 16; i++) text[i] = static_cast<char>('a' + (c * 7 + m * 3 + i) % 26);
        msg->mutable_message()->set_conversation(text);
        std::string secret(32, '\0');
        for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<char>((c * 31 + m * 17 + i * 13) & 0xff);
        msg->set_messagesecret(secret);
      }
      auto* pair = h.add_phonenumbertolidmappings();
      pair->set_pnjid("55119" + std::to_string(10000000 + c) + "@s.whatsapp.net");
      pair->set_lidjid(lid);
    }
    Blob b;
    b.raw = h.SerializeAsString();
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites n with the
    // length really used, and the second resize cuts the string to it.
    uLongf n = compressBound(b.raw.size());
    b.compressed.resize(n);
    compress2(reinterpret_cast<Bytef*>(b.compressed.data()), &n, reinterpret_cast<const Bytef*>(b.raw.data()),
              b.raw.size(), Z_DEFAULT_COMPRESSION);
    b.compressed.resize(n);
    return b;
  }();
  return kBlob;
}

// A fresh session.db with the linked device, made outside the timing.
struct Store {
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  // The process id and a running number give every iteration a directory of its own, so each one
  // writes into empty tables and not over the rows of the one before.
  explicit Store(const std::string& name) {
    static int seq = 0;
    dir = std::filesystem::temp_directory_path() /
          ("history-bench-" + std::to_string(::getpid()) + "-" + name + std::to_string(seq++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    kit::Context ctx;
    container = *sqlstore::Container::New(ctx, (dir / "session.db").string(), nullptr);
    device = container->NewDevice();
    device->ID = *types::ParseJID(kOwn);
    device->Account.emplace();
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    (void)device->Save(ctx);
  }
  ~Store() {
    // The device reference is dropped before the container closes, and the files are removed only
    // after that.
    device.reset();
    if (container) (void)container->Close();
    container.reset();
    std::filesystem::remove_all(dir);
  }
};

// Peers for inline blobs: no downloads, the salt stored as the client does.
class BenchPeers : public history::Peers {
 public:
  explicit BenchPeers(std::shared_ptr<store::Device> device) : device_(std::move(device)) {}
  // Answers with an error, so a notification without an inline payload would fail the benchmark
  // instead of measuring a download.
  kit::Error Download(const kit::Context&, const history::Notification&, std::string*) override {
    return kit::NewError("inline only");
  }
  kit::Error DeleteMedia(const kit::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  kit::Error StoreNCTSalt(const kit::Context& ctx, std::string_view salt) override {
    if (salt.empty()) return {};
    return device_->NCTSalt()->PutNCTSalt(ctx, salt);
  }
  void HandleHistoricalPushNames(const kit::Context&,
                                 const std::vector<std::shared_ptr<const hs::Pushname>>&) override {}

 private:
  std::shared_ptr<store::Device> device_;
};

// Times the client's whole path for one inline blob, from inflation to the stored rows. Creating
// the store and the syncer, and releasing the result and the store, happen with the timer paused.
void BM_DownloadHistorySync(benchmark::State& state) {
  const Blob& blob = TheBlob();
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_initialhistbootstrapinlinepayload(blob.compressed);
  // No tasks: the storage runs inside DownloadHistorySync.
  testsupport::FakeServices services;
  services.run_tasks = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Store>("client");
    // services is shared by all iterations, so it is pointed at the new store's device each time.
    services.device = s->device;
    BenchPeers peers(s->device);
    history::Syncer syncer(services, peers);
    state.ResumeTiming();
    auto got = syncer.DownloadHistorySync(kit::Background(), notif, true);
    if (!got.ok()) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->get());
    state.PauseTiming();
    // Assigning an empty result frees the decoded history here, while the timer is paused.
    got = kit::Result<std::shared_ptr<const history::Blob>>(std::shared_ptr<const history::Blob>());
    // services outlives the iteration and would otherwise keep this device referenced after its
    // store is closed.
    services.device.reset();
    s.reset();
    state.ResumeTiming();
  }
  // Throughput counts inflated bytes, as in the floor, so the two rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.raw.size()));
  state.counters["inflated_MB"] = static_cast<double>(blob.raw.size()) / 1e6;
  state.counters["compressed_MB"] = static_cast<double>(blob.compressed.size()) / 1e6;
}

// ---- the floor

struct Stmt {
  sqlite3_stmt* s = nullptr;
  // The -1 lets SQLite read the text up to its terminating null. SQLite numbers $ parameters by
  // first appearance, which in the statements below agrees with their digits.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  // SQLITE_STATIC binds without copying, so the viewed bytes must stay in place until Step has
  // run. The callers pass views into the parsed history or into strings that outlive the loop.
  void Text(int i, std::string_view v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  void Blob(int i, std::string_view v) { sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  void Step() {
    sqlite3_step(s);
    // Makes the statement ready for the next row. Bindings survive a reset, so callers bind every
    // parameter again before each Step.
    sqlite3_reset(s);
  }
};

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Does the same job with bare library calls: inflate, parse, then three transactions for number
// pairs, message secrets and privacy tokens. It starts from a Store as well, so schema and device
// row are those of the client's run.
void BM_Floor(benchmark::State& state) {
  const Blob& blob = TheBlob();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Store>("floor");
    sqlite3* db = nullptr;
    sqlite3_open((s->dir / "session.db").string().c_str(), &db);
    Exec(db, "PRAGMA busy_timeout = 5000");
    Exec(db, "PRAGMA foreign_keys = ON");
    std::string own_jid = kOwn;
    {
      Stmt q(db, "SELECT jid FROM chatlane_device LIMIT 1");
      // Takes the device's JID as the store spelled it and keeps kOwn if there is no row. The
      // inner scope finalizes the query before the writing starts.
      if (sqlite3_step(q.s) == SQLITE_ROW) own_jid = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
    }
    std::string own_user = "5511900000000@s.whatsapp.net";
    state.ResumeTiming();

    // Inflation into a buffer of the known size, and parsing.
    std::string raw(blob.raw.size(), '\0');
    // uncompress takes the buffer's capacity in n and returns the written length in it; a buffer
    // that is too small makes it fail.
    uLongf n = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(blob.compressed.data()),
                   blob.compressed.size()) != Z_OK) {
      state.SkipWithError("inflate failed");
      break;
    }
    auto h = std::make_unique<hs::HistorySync>();
    if (!h->ParseFromString(raw)) {
      state.SkipWithError("parse failed");
      break;
    }

    // The same SQL: the pairs, the secrets, the tokens, each in one
    // transaction.
    Exec(db, "BEGIN");
    {
      // Clears an older LID of the same number first. With (7, 5) stored as LID and number, the
      // pair (9, 5) deletes that row before the insert adds its own. Here the table starts empty,
      // but the lookup is still paid for.
      Stmt del(db, "DELETE FROM chatlane_lid_map WHERE pn=$1 AND lid<>$2");
      Stmt ins(db,
               "INSERT INTO chatlane_lid_map (lid, pn) VALUES ($1, $2) "
               "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE chatlane_lid_map.pn<>excluded.pn");
      for (const auto& p : h->phonenumbertolidmappings()) {
        std::string_view pn = std::string_view(p.pnjid()).substr(0, p.pnjid().find('@'));
        std::string_view lid = std::string_view(p.lidjid()).substr(0, p.lidjid().find('@'));
        del.Text(1, pn);
        del.Text(2, lid);
        del.Step();
        ins.Text(1, lid);
        ins.Text(2, pn);
        ins.Step();
      }
    }
    Exec(db, "COMMIT");
    // One transaction spans all 200,000 inserts; without it each insert would commit on its own,
    // and that cost would swamp the rest.
    Exec(db, "BEGIN");
    {
      Stmt put(db,
               "INSERT INTO chatlane_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
               "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING");
      for (const auto& conv : h->conversations()) {
        for (const auto& item : conv.messages()) {
          const auto& msg = item.message();
          put.Text(1, own_jid);
          put.Text(2, conv.id());
          // The even-numbered messages are the account's own; in the others the sender is the chat
          // itself, as these are one-to-one chats.
          put.Text(3, msg.key().fromme() ? std::string_view(own_user) : std::string_view(conv.id()));
          put.Text(4, msg.key().id());
          put.Blob(5, msg.messagesecret());
          put.Step();
        }
      }
    }
    Exec(db, "COMMIT");
    Exec(db, "BEGIN");
    {
      // An existing token is replaced only by one with an equal or later timestamp, and a null
      // sender timestamp keeps the stored one.
      Stmt tok(
          db,
          "INSERT INTO chatlane_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) "
          "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, "
          "timestamp=excluded.timestamp, sender_timestamp=COALESCE(excluded.sender_timestamp, "
          "chatlane_privacy_tokens.sender_timestamp) WHERE excluded.timestamp >= chatlane_privacy_tokens.timestamp");
      for (const auto& conv : h->conversations()) {
        tok.Text(1, own_jid);
        tok.Text(2, conv.id());
        tok.Blob(3, conv.tctoken());
        sqlite3_bind_int64(tok.s, 4, static_cast<int64_t>(conv.tctokentimestamp()));
        // The blob sets no sender timestamp, so protobuf returns 0 and the row gets 0, not null.
        sqlite3_bind_int64(tok.s, 5, static_cast<int64_t>(conv.tctokensendertimestamp()));
        tok.Step();
      }
    }
    Exec(db, "COMMIT");
    benchmark::DoNotOptimize(h.get());

    state.PauseTiming();
    // Freeing 200,000 parsed messages is kept out of the timing.
    h.reset();
    // The statements were finalized by their scopes, which sqlite3_close needs to succeed. The
    // connection goes before the store deletes the directory.
    sqlite3_close(db);
    s.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.raw.size()));
}

// Wall-clock time is used so that waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_DownloadHistorySync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
