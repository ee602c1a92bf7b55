// A patch list of 10,000 SET mutations decoded and applied to session.db,
// beside its floor: the same crypto and the same SQL run bare (README.md).
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sqlite3.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/appstate/events.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/testing/collection.h"
#include "chatlane/store/sqlstore/container.h"

// Heap allocations of this thread, for the allocations per mutation that
// each benchmark reports: the C library's allocator, wrapped, so that
// operator new and the libraries' own allocations (SQLite, OpenSSL,
// protobuf) all count.
namespace {
thread_local uint64_t heap_allocations = 0;
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  heap_allocations++;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  heap_allocations++;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  heap_allocations++;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t n) {
  heap_allocations++;
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace chatlane;
using appstate::testing::CollectionBuilder;

constexpr int kMutations = 10000;
const std::string kOwn = "5511900000000:3@s.whatsapp.net";
const std::string kKeyID = "bench-key";
const std::string kKeyData(32, '\x42');
const appstate::WAPatchName kName("regular_high");

std::filesystem::path Dir(const char* name) {
  auto d = std::filesystem::temp_directory_path() / ("appstate-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// The collection as the service sends it: one patch from version 0 to 1.
const appstate::PatchList& List() {
  static const appstate::PatchList kList = [] {
    CollectionBuilder b(kName, kKeyID, kKeyData);
    std::vector<WAWebProtobufsServerSync::SyncdMutation> sets;
    sets.reserve(kMutations);
    for (int i = 0; i < kMutations; i++) {
      WAWebProtobufSyncAction::SyncActionValue v;
      v.set_timestamp(1700000000000 + i);
      v.mutable_muteaction()->set_muted(true);
      v.mutable_muteaction()->set_muteendtimestamp(1800000000000 + i);
      sets.push_back(b.Set({"mute", "55119" + std::to_string(10000000 + i) + "@s.whatsapp.net"}, v));
    }
    appstate::PatchList l;
    l.Name = kName;
    l.Patches.push_back(b.Patch(1, sets));
    return l;
  }();
  return kList;
}

struct Store {
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  explicit Store(const char* name) : dir(Dir(name)) {
    kit::Context ctx;
    container = *sqlstore::Container::New(ctx, (dir / "session.db").string(), nullptr);
    device = container->NewDevice();
    device->ID = *types::ParseJID(kOwn);
    device->Account.emplace();
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    (void)device->Save(ctx);
    (void)device->AppStateKeys()->PutAppStateSyncKey(ctx, kKeyID, {kKeyData, "", 1});
  }
  ~Store() {
    device.reset();
    container.reset();
    std::filesystem::remove_all(dir);
  }
  // Back to version 0 with no chat settings, outside the timing.
  void Reset() {
    kit::Context ctx;
    (void)device->AppState()->DeleteAppStateVersion(ctx, kName.str());
    sqlite3* db = nullptr;
    sqlite3_open((dir / "session.db").string().c_str(), &db);
    sqlite3_exec(db, "DELETE FROM chatlane_chat_settings", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// One run: the patch list decoded and its events' store updates, then the
// mutations and events freed.
__attribute__((noinline)) bool Decode(appstate::Processor& proc, appstate::MutationEvents& events,
                                      const appstate::PatchList& list) {
  kit::Context ctx;
  std::vector<appstate::Mutation> mutations;
  appstate::HashState result;
  if (proc.DecodePatches(ctx, list, appstate::HashState{}, true, &mutations, &result)) return false;
  std::vector<chatlane::events::Event> out;
  if (events.collectEventsToDispatch(ctx, kName, std::move(mutations), false, &out)) return false;
  benchmark::DoNotOptimize(out.data());
  return true;
}

// The timed part: a function of its own, so that a profile can take exactly
// it (valgrind --toggle-collect=DecoderRun).
__attribute__((noinline)) bool DecoderRun(appstate::Processor& proc, appstate::MutationEvents& events,
                                          const appstate::PatchList& list) {
  return Decode(proc, events, list);
}

void BM_DecodeAndApply(benchmark::State& state) {
  Store s("decode");
  const appstate::PatchList& list = List();
  auto proc = appstate::NewProcessor(s.device, nullptr);
  appstate::MutationEvents events;
  events.Store = s.device;
  // One run before the timing, as the floor's statements and contexts are
  // made before its timing: the store's connection prepares and keeps its
  // statements, and the key is looked up, once per program, not per run.
  s.Reset();
  // (After an error the timing loop runs no iteration.)
  if (!Decode(*proc, events, list)) state.SkipWithError("decode or apply failed");
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.Reset();
    state.ResumeTiming();
    const uint64_t before = heap_allocations;
    if (!DecoderRun(*proc, events, list)) {
      state.SkipWithError("decode or apply failed");
      break;
    }
    allocations += heap_allocations - before;
  }
  state.SetItemsProcessed(state.iterations() * kMutations);
  state.counters["allocs_per_mutation"] = static_cast<double>(allocations) / (state.iterations() * kMutations);
  // Outside the timing: the heap that one action kept by the application
  // holds once everything else of the run is gone (its values share
  // parsed memory with the actions decoded beside it).
  s.Reset();
  const size_t in_use = ::mallinfo2().uordblks;
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> kept;
  {
    kit::Context ctx;
    std::vector<appstate::Mutation> mutations;
    appstate::HashState result;
    if (!proc->DecodePatches(ctx, list, appstate::HashState{}, true, &mutations, &result)) {
      kept = mutations[kMutations / 2].Action;
    }
  }
  state.counters["heap_kept_by_one_action"] = static_cast<double>(::mallinfo2().uordblks) - in_use;
}

// ---- the floor

// The floor's crypto, straight from OpenSSL, each context set up once: an
// HMAC keyed once and restarted per message, AES-256-CBC, HKDF-SHA256 whose
// extract is an HMAC under the empty salt and whose expand is the library's.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Hmac {
  EVP_MAC_CTX* ctx;
  Hmac(const char* digest, std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    static const unsigned char kNothing[1] = {0};
    EVP_MAC_init(ctx, key.empty() ? kNothing : U(key), key.size(), params);
  }
  ~Hmac() { EVP_MAC_CTX_free(ctx); }
  size_t Sum(std::initializer_list<std::string_view> parts, unsigned char* out) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    for (std::string_view p : parts) EVP_MAC_update(ctx, U(p), p.size());
    size_t n = 0;
    EVP_MAC_final(ctx, out, &n, 64);
    return n;
  }
};

struct Expand {
  EVP_KDF_CTX* ctx;
  Expand() {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    char info[] = "WhatsApp Patch Integrity";
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
                           OSSL_PARAM_construct_end()};
    EVP_KDF_CTX_set_params(ctx, params);
  }
  ~Expand() { EVP_KDF_CTX_free(ctx); }
  void Derive(unsigned char* prk, unsigned char* out, size_t n) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, 32), OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, out, n, params);
  }
};

std::string BE64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  int rc;
  Stmt(sqlite3* db, const char* sql) : rc(sqlite3_prepare_v2(db, sql, -1, &s, nullptr)) {}
  bool ok() const { return rc == SQLITE_OK && s != nullptr; }
  ~Stmt() { sqlite3_finalize(s); }
};

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The floor's contexts and statements, made once per run.
struct Floor {
  const WAWebProtobufsServerSync::SyncdPatch& patch;
  appstate::ExpandedAppStateKeys keys;
  sqlite3* db;
  std::string own_jid;
  Hmac content_mac, index_mac, snapshot_mac, patch_mac, extract;
  Expand expand;
  EVP_CIPHER* aes;
  EVP_CIPHER_CTX* cbc;
  const std::string key_id_length = BE64(kKeyID.size() + 1);
  static constexpr int kMACChunk = 400;
  Stmt lookup{db,
              "SELECT value_mac FROM chatlane_app_state_mutation_macs WHERE jid=?1 AND name=?2 "
              "AND index_mac=?3 ORDER BY version DESC LIMIT 1"};
  Stmt version{db,
               "INSERT INTO chatlane_app_state_version (jid, name, version, hash) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash"};
  Stmt insert_chunk{db, InsertMACsSQL(kMACChunk).c_str()};
  Stmt mute{db,
            "INSERT INTO chatlane_chat_settings (our_jid, chat_jid, muted_until) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET muted_until=excluded.muted_until"};

  Floor(const WAWebProtobufsServerSync::SyncdPatch& p, sqlite3* d, std::string jid)
      : patch(p),
        keys(appstate::expandAppStateKeys(kKeyData)),
        db(d),
        own_jid(std::move(jid)),
        content_mac("SHA512", View(keys.ValueMAC)),
        index_mac("SHA256", View(keys.Index)),
        snapshot_mac("SHA256", View(keys.SnapshotMAC)),
        patch_mac("SHA256", View(keys.PatchMAC)),
        extract("SHA256", ""),
        aes(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)),
        cbc(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex(cbc, aes, nullptr, nullptr, nullptr);
  }
  ~Floor() {
    EVP_CIPHER_CTX_free(cbc);
    EVP_CIPHER_free(aes);
  }
  // Whether every statement was prepared.
  bool Prepared() const { return lookup.ok() && version.ok() && insert_chunk.ok() && mute.ok(); }
  static std::string_view View(const appstate::ExpandedAppStateKeys::Key& k) {
    return appstate::ExpandedAppStateKeys::View(k);
  }

  // One mutation's value: its content MAC checked, decrypted into `plain`
  // (reused), parsed into the arena (where it stays, as the decoder's
  // actions stay for the events), its index MAC checked. Returns the
  // parsed value, or null when a check failed.
  __attribute__((noinline)) const WAWebProtobufSyncAction::SyncActionData* Open(
      const WAWebProtobufsServerSync::SyncdMutation& m, std::string& plain, google::protobuf::Arena* arena) {
    unsigned char mac[64];
    std::string_view blob = m.record().value().blob();
    std::string_view content = blob.substr(0, blob.size() - 32);
    content_mac.Sum({std::string_view("\x01", 1), kKeyID, content, key_id_length}, mac);
    if (std::memcmp(mac, appstate::ValueMACOf(blob).data(), 32) != 0) return nullptr;
    plain.assign(content.substr(16));
    int out = 0;
    EVP_DecryptInit_ex(cbc, nullptr, nullptr, U(View(keys.ValueEncryption)), U(content.substr(0, 16)));
    EVP_CIPHER_CTX_set_padding(cbc, 0);
    EVP_DecryptUpdate(cbc, reinterpret_cast<unsigned char*>(plain.data()), &out, U(plain),
                      static_cast<int>(plain.size()));
    EVP_DecryptFinal_ex(cbc, reinterpret_cast<unsigned char*>(plain.data()) + out, &out);
    size_t n = plain.size() - static_cast<uint8_t>(plain.back());
    auto* data = google::protobuf::Arena::CreateMessage<WAWebProtobufSyncAction::SyncActionData>(arena);
    if (!data->ParsePartialFromArray(plain.data(), static_cast<int>(n)) || !data->IsInitialized()) return nullptr;
    index_mac.Sum({data->index()}, mac);
    if (std::memcmp(mac, m.record().index().blob().data(), 32) != 0) return nullptr;
    return data;
  }

  // The previous value MAC of the record, read with the store's query.
  // Returns false when the query failed.
  __attribute__((noinline)) bool Lookup(const WAWebProtobufsServerSync::SyncdMutation& m) {
    std::string_view index_blob = m.record().index().blob();
    sqlite3_bind_text(lookup.s, 1, own_jid.data(), static_cast<int>(own_jid.size()), SQLITE_STATIC);
    sqlite3_bind_text(lookup.s, 2, kName.str().data(), static_cast<int>(kName.str().size()), SQLITE_STATIC);
    sqlite3_bind_blob(lookup.s, 3, index_blob.data(), static_cast<int>(index_blob.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(lookup.s)) == SQLITE_ROW) {}
    sqlite3_reset(lookup.s);
    return rc == SQLITE_DONE;
  }

  // The LTHash addition of one value MAC, bare.
  __attribute__((noinline)) void Add(std::array<uint8_t, 128>& hash, std::string_view value_mac) {
    unsigned char prk[64], expanded[128];
    extract.Sum({value_mac}, prk);
    expand.Derive(prk, expanded, sizeof expanded);
    for (size_t i = 0; i < 128; i += 2) {
      uint16_t x = static_cast<uint16_t>(hash[i] | (hash[i + 1] << 8));
      uint16_t y = static_cast<uint16_t>(expanded[i] | (expanded[i + 1] << 8));
      x = static_cast<uint16_t>(x + y);
      hash[i] = static_cast<uint8_t>(x);
      hash[i + 1] = static_cast<uint8_t>(x >> 8);
    }
  }

  // The snapshot and patch MACs of the patch.
  __attribute__((noinline)) bool PatchMACs(const std::array<uint8_t, 128>& hash) {
    unsigned char mac[64];
    std::string_view hash_view(reinterpret_cast<const char*>(hash.data()), hash.size());
    snapshot_mac.Sum({hash_view, BE64(1), kName.str()}, mac);
    bool sound = std::memcmp(mac, patch.snapshotmac().data(), 32) == 0;
    EVP_MAC_init(patch_mac.ctx, nullptr, 0, nullptr);
    EVP_MAC_update(patch_mac.ctx, U(patch.snapshotmac()), patch.snapshotmac().size());
    for (const auto& m : patch.mutations()) {
      std::string_view value_mac = appstate::ValueMACOf(m.record().value().blob());
      EVP_MAC_update(patch_mac.ctx, U(value_mac), value_mac.size());
    }
    std::string v1 = BE64(1);
    EVP_MAC_update(patch_mac.ctx, U(v1), v1.size());
    EVP_MAC_update(patch_mac.ctx, U(kName.str()), kName.str().size());
    size_t n = 0;
    EVP_MAC_final(patch_mac.ctx, mac, &n, sizeof mac);
    return sound && std::memcmp(mac, patch.patchmac().data(), 32) == 0;
  }

  // The version, hash and MACs in one transaction, the MACs in statements
  // of up to 400 rows (?1 to ?3 the collection and its version, then each
  // row's index MAC and value MAC), the full chunk's statement prepared
  // once as the store's connection keeps it. The patch's 10,000 MACs are
  // 25 full chunks; a shorter tail would be one statement of its exact
  // size, prepared here inside the timing, as the store prepares a tail of
  // more than 16 rows for its one run.
  // Returns false when a statement failed (the transaction rolled back).
  static std::string InsertMACsSQL(size_t rows) {
    std::string sql = "INSERT INTO chatlane_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
    for (size_t k = 0; k < rows; k++) {
      if (k != 0) sql += ", ";
      sql += "(?1, ?2, ?3, ?" + std::to_string(2 * k + 4) + ", ?" + std::to_string(2 * k + 5) + ")";
    }
    return sql;
  }
  __attribute__((noinline)) bool StoreMACs(const std::array<uint8_t, 128>& hash) {
    Exec(db, "BEGIN");
    sqlite3_bind_text(version.s, 1, own_jid.data(), static_cast<int>(own_jid.size()), SQLITE_STATIC);
    sqlite3_bind_text(version.s, 2, kName.str().data(), static_cast<int>(kName.str().size()), SQLITE_STATIC);
    sqlite3_bind_int64(version.s, 3, 1);
    sqlite3_bind_blob(version.s, 4, hash.data(), 128, SQLITE_STATIC);
    const bool versioned = sqlite3_step(version.s) == SQLITE_DONE;
    sqlite3_reset(version.s);
    if (!versioned) return Rollback();
    const auto& ms = patch.mutations();
    for (int start = 0; start < ms.size();) {
      const int rows = std::min<int>(kMACChunk, ms.size() - start);
      std::optional<Stmt> tail;
      sqlite3_stmt* insert = insert_chunk.s;
      if (rows != kMACChunk) {
        if (!tail.emplace(db, InsertMACsSQL(rows).c_str()).ok()) return Rollback();
        insert = tail->s;
      }
      sqlite3_bind_text(insert, 1, own_jid.data(), static_cast<int>(own_jid.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, kName.str().data(), static_cast<int>(kName.str().size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, 1);
      for (int k = 0; k < rows; k++) {
        const auto& m = ms[start + k];
        std::string_view index_blob = m.record().index().blob();
        std::string_view value_mac = appstate::ValueMACOf(m.record().value().blob());
        sqlite3_bind_blob(insert, 2 * k + 4, index_blob.data(), static_cast<int>(index_blob.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2 * k + 5, value_mac.data(), static_cast<int>(value_mac.size()), SQLITE_STATIC);
      }
      const bool inserted = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
      if (!inserted) return Rollback();
      start += rows;
    }
    Exec(db, "COMMIT");
    return true;
  }

  // The chat settings in one transaction, each chat's mute end from its
  // parsed value. Returns false when a statement failed (the transaction
  // rolled back).
  __attribute__((noinline)) bool StoreMutes(const std::vector<std::string_view>& chats,
                                            const std::vector<const WAWebProtobufSyncAction::SyncActionData*>& data) {
    Exec(db, "BEGIN");
    for (size_t i = 0; i < chats.size(); i++) {
      int64_t until = data[i]->value().muteaction().muteendtimestamp() / 1000;
      sqlite3_bind_text(mute.s, 1, own_jid.data(), static_cast<int>(own_jid.size()), SQLITE_STATIC);
      sqlite3_bind_text(mute.s, 2, chats[i].data(), static_cast<int>(chats[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(mute.s, 3, until);
      const bool muted = sqlite3_step(mute.s) == SQLITE_DONE;
      sqlite3_reset(mute.s);
      if (!muted) return Rollback();
    }
    Exec(db, "COMMIT");
    return true;
  }

  bool Rollback() {
    Exec(db, "ROLLBACK");
    return false;
  }
};

// The floor's run.
__attribute__((noinline)) bool Bare(Floor& f) {
  const auto& patch = f.patch;
  sqlite3* db = f.db;
  google::protobuf::Arena arena;
  std::array<uint8_t, 128> hash{};
  std::vector<const WAWebProtobufSyncAction::SyncActionData*> data;
  std::vector<std::string_view> chats;
  data.reserve(kMutations);
  chats.reserve(kMutations);
  std::string plain;
  // The previous-value lookups in one transaction, as the decoder reads
  // them.
  Exec(db, "BEGIN IMMEDIATE");
  for (const auto& m : patch.mutations()) {
    const auto* d = f.Open(m, plain, &arena);
    if (d == nullptr) {
      Exec(db, "ROLLBACK");
      return false;
    }
    data.push_back(d);
    // The chat of the index ["mute","<jid>"], without a JSON parser.
    std::string_view index = d->index();
    chats.push_back(index.substr(9, index.size() - 11));
    if (!f.Lookup(m)) {
      Exec(db, "ROLLBACK");
      return false;
    }
    f.Add(hash, appstate::ValueMACOf(m.record().value().blob()));
  }
  Exec(db, "COMMIT");
  // What the floor computed is what the decoder checks against.
  if (!f.PatchMACs(hash)) return false;
  return f.StoreMACs(hash) && f.StoreMutes(chats, data);
}

// The floor's timed part (valgrind --toggle-collect=FloorRun).
__attribute__((noinline)) bool FloorRun(Floor& f) { return Bare(f); }

void BM_Floor(benchmark::State& state) {
  Store s("floor");
  const appstate::PatchList& list = List();
  const auto& patch = list.Patches[0];
  sqlite3* db = nullptr;
  sqlite3_open((s.dir / "session.db").string().c_str(), &db);
  Exec(db, "PRAGMA busy_timeout = 5000");
  Exec(db, "PRAGMA foreign_keys = ON");
  std::string own_jid = kOwn;
  // The device row's key as the store writes it.
  {
    Stmt q(db, "SELECT jid FROM chatlane_device LIMIT 1");
    if (sqlite3_step(q.s) == SQLITE_ROW) own_jid = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
  }
  {
    Floor f(patch, db, own_jid);
    // One run before the timing, as for the decoder.
    s.Reset();
    if (!f.Prepared()) {
      state.SkipWithError("floor could not prepare its statements");
    } else if (!Bare(f)) {
      state.SkipWithError("floor computed a wrong MAC or a statement failed");
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
      state.PauseTiming();
      s.Reset();
      state.ResumeTiming();
      const uint64_t before = heap_allocations;
      if (!FloorRun(f)) {
        state.SkipWithError("floor computed a wrong MAC or a statement failed");
        break;
      }
      allocations += heap_allocations - before;
    }
    state.counters["allocs_per_mutation"] = static_cast<double>(allocations) / (state.iterations() * kMutations);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kMutations);
}

BENCHMARK(BM_DecodeAndApply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
