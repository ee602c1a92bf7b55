// The Signal engine's store interfaces, answered by a Device over its
// per-account stores, and the session cache that a send carries in its
// context.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "chatlane/store/device.h"
#include "kit/format.h"
#include "kit/mutex.h"
#include "signal/serialize/protobuf_serializer.h"

namespace chatlane::store {

namespace sp = signal_protocol;

const std::shared_ptr<const sp::serialize::Serializer>& SignalSerializer() {
  static const auto kSerializer = sp::serialize::NewProtoBufSerializer();
  return kSerializer;
}

struct SessionCacheEntry {
  bool Dirty = false;
  bool Found = false;
  std::shared_ptr<sp::state::record::Session> Record;
};

struct SessionCache;

namespace {

// The user part of a Signal address text ("123_1" of "123_1:4").
std::string_view AddressUserOf(std::string_view address) {
  size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace

// The session caches alive now. An identity change marks each of them with
// its user and a number of its own (inside its deletion's transaction),
// and settles the mark once that transaction has ended: taken back from
// every cache when it did not commit. Until then the mark is open: a cache
// made meanwhile takes the open marks too (its reads may still see the
// state before the change), and a write-back that finds an open mark waits
// until it is settled, so it never applies a change that is taken back. A
// cache's write-back drops the marks it applied once that committed.
// Lock order: the writer turn, then the registry's lock, then a cache's.
// The change marks and the write-back reads its marks under the turn; the
// change settles, and a cache is made, without it; no one waits for the
// turn holding either lock. A write-back waits for a settle holding the
// turn: the settle takes only these locks, never the turn, so it does not
// wait on the write-back. A cache goes (and leaves the registry) with no
// lock held.
struct SessionCacheRegistry {
  void Add(SessionCache* cache) EXCLUDES(mu);
  void Remove(SessionCache* cache) EXCLUDES(mu);
  uint64_t MarkDropped(std::string_view user) EXCLUDES(mu);
  void Settle(uint64_t mark, bool committed) EXCLUDES(mu);
  std::map<uint64_t, std::string> SettledMarks(SessionCache* cache) EXCLUDES(mu);

  kit::Mutex mu;
  std::set<SessionCache*> live GUARDED_BY(mu);
  uint64_t last_mark GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::string> open GUARDED_BY(mu);  // marks not yet settled, with their users
  kit::CondVar settled;                                 // a mark was settled
};

std::shared_ptr<SessionCacheRegistry> NewSessionCacheRegistry() { return std::make_shared<SessionCacheRegistry>(); }

struct SessionCache {
  explicit SessionCache(std::shared_ptr<SessionCacheRegistry> r) : registry(std::move(r)) { registry->Add(this); }
  ~SessionCache() { registry->Remove(this); }
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  const std::shared_ptr<SessionCacheRegistry> registry;
  std::shared_mutex mu;
  std::map<std::string, SessionCacheEntry> entries;
  // The identities saved (a key) or removed (none) and the sessions removed
  // with the cache's context: held in memory like the sessions, and
  // written with them by PutCachedSessions.
  std::map<std::string, std::optional<std::string>> identities;
  std::set<std::string> removed_sessions;
  // The identity key stored for each of the cache's addresses (none when
  // the store held none), read when the cache was made and kept as its
  // write-backs change it: they answer IsTrustedIdentity, and a saved
  // identity equal to its stored key is not written again.
  std::map<std::string, std::optional<std::string>> stored_identities;
  // The identity changes (by their marks) that deleted a user's identities
  // and sessions while the cache was alive, not yet applied by a
  // write-back.
  std::map<uint64_t, std::string> dropped_users;
};

void SessionCacheRegistry::Add(SessionCache* cache) {
  kit::MutexLock lk(mu);
  live.insert(cache);
  std::unique_lock<std::shared_mutex> clk(cache->mu);
  for (const auto& [mark, user] : open) cache->dropped_users.emplace(mark, user);
}

void SessionCacheRegistry::Remove(SessionCache* cache) {
  kit::MutexLock lk(mu);
  live.erase(cache);
}

uint64_t SessionCacheRegistry::MarkDropped(std::string_view user) {
  kit::MutexLock lk(mu);
  const uint64_t mark = ++last_mark;
  open.emplace(mark, user);
  for (SessionCache* cache : live) {
    std::unique_lock<std::shared_mutex> clk(cache->mu);
    cache->dropped_users.emplace(mark, user);
    // The keys read before the change are gone from the store: the store
    // answers IsTrustedIdentity for the user's devices again.
    for (auto it = cache->stored_identities.begin(); it != cache->stored_identities.end();) {
      it = AddressUserOf(it->first) == user ? cache->stored_identities.erase(it) : std::next(it);
    }
  }
  return mark;
}

void SessionCacheRegistry::Settle(uint64_t mark, bool committed) {
  {
    kit::MutexLock lk(mu);
    open.erase(mark);
    if (!committed) {
      for (SessionCache* cache : live) {
        std::unique_lock<std::shared_mutex> clk(cache->mu);
        cache->dropped_users.erase(mark);
      }
    }
  }
  settled.NotifyAll();
}

std::map<uint64_t, std::string> SessionCacheRegistry::SettledMarks(SessionCache* cache) {
  kit::UniqueLock lk(mu);
  for (;;) {
    std::shared_lock<std::shared_mutex> clk(cache->mu);
    bool pending = false;
    for (const auto& [mark, user] : cache->dropped_users) pending = pending || open.count(mark) != 0;
    if (!pending) return cache->dropped_users;
    clk.unlock();
    settled.Wait(lk);
  }
}

namespace {

struct SessionCacheKey {
  using Type = std::shared_ptr<SessionCache>;
};

std::shared_ptr<SessionCache> getSessionCache(const Context& ctx) {
  const auto* c = ctx.Value<SessionCacheKey>();
  return c != nullptr ? *c : nullptr;
}

std::shared_ptr<sp::state::record::Session> getCachedSession(const Context& ctx, const std::string& address) {
  auto cache = getSessionCache(ctx);
  if (!cache) return nullptr;
  std::shared_lock<std::shared_mutex> lk(cache->mu);
  auto it = cache->entries.find(address);
  return it == cache->entries.end() ? nullptr : it->second.Record;
}

bool putCachedSession(const Context& ctx, const std::string& address,
                      std::shared_ptr<sp::state::record::Session> record) {
  auto cache = getSessionCache(ctx);
  if (!cache) return false;
  std::unique_lock<std::shared_mutex> lk(cache->mu);
  cache->entries[address] = SessionCacheEntry{true, true, std::move(record)};
  return true;
}

std::string KeyBytes(const sp::ecc::ECPublicKeyPtr& key) {
  auto k = key->PublicKey();
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

sp::ecc::ECKeyPair ECPair(const keys::KeyPair& kp) {
  return sp::ecc::NewECKeyPair(sp::ecc::NewDjbECPublicKey(kp.Pub), sp::ecc::NewDjbECPrivateKey(kp.Priv));
}

}  // namespace

// ---- identities

sp::identity::KeyPair Device::GetIdentityKeyPair() {
  return sp::identity::NewKeyPair(sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(IdentityKey.Pub)),
                                  sp::ecc::NewDjbECPrivateKey(IdentityKey.Priv));
}

uint32_t Device::GetLocalRegistrationID() { return RegistrationID; }

Error Device::SaveIdentity(const Context& ctx, const sp::protocol::SignalAddress& address,
                           const sp::identity::Key& key) {
  std::string addr = address.String();
  if (auto cache = getSessionCache(ctx)) {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->identities[addr] = KeyBytes(key.PublicKey());
    return {};
  }
  if (Error err = Identities()->PutIdentity(ctx, addr, KeyBytes(key.PublicKey()))) {
    return kit::Errorf("failed to save identity of %s: %w", addr, err);
  }
  return {};
}

Result<bool> Device::IsTrustedIdentity(const Context& ctx, const sp::protocol::SignalAddress& address,
                                       const sp::identity::Key& key) {
  std::string addr = address.String();
  if (auto cache = getSessionCache(ctx)) {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    if (auto it = cache->identities.find(addr); it != cache->identities.end()) {
      return !it->second || *it->second == KeyBytes(key.PublicKey());
    }
    // Read with the sessions: no stored key trusts any. A stored key of the
    // wrong length is left to the store, which reports it.
    if (auto it = cache->stored_identities.find(addr); it != cache->stored_identities.end()) {
      if (!it->second) return true;
      if (it->second->size() == 32) return *it->second == KeyBytes(key.PublicKey());
    }
  }
  auto trusted = Identities()->IsTrustedIdentity(ctx, addr, KeyBytes(key.PublicKey()));
  if (!trusted.ok()) return kit::Errorf("failed to check if %s's identity is trusted: %w", addr, trusted.error());
  return *trusted;
}

Error Device::DeleteIdentityAndSession(const Context& ctx, const std::string& address) {
  if (auto cache = getSessionCache(ctx)) {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->identities[address] = std::nullopt;
    cache->removed_sessions.insert(address);
    // Later reads of this send answer a fresh record, not the stored one
    // (whose row the flush deletes); not dirty until a new session is set.
    cache->entries[address] = SessionCacheEntry{
        false, false, sp::state::record::NewSession(SignalSerializer()->Session, SignalSerializer()->State)};
    return {};
  }
  if (Error err = Identities()->DeleteIdentity(ctx, address)) return kit::Errorf("failed to delete identity: %w", err);
  if (Error err = Sessions()->DeleteSession(ctx, address)) return kit::Errorf("failed to delete session: %w", err);
  return {};
}

// ---- pre-keys

Result<std::shared_ptr<sp::state::record::PreKey>> Device::LoadPreKey(const Context& ctx, uint32_t id) {
  auto key = PreKeys()->GetPreKey(ctx, id);
  if (!key.ok()) return kit::Errorf("failed to load prekey %d: %w", id, key.error());
  if (!*key) return std::shared_ptr<sp::state::record::PreKey>();
  return sp::state::record::NewPreKey((*key)->KeyID, ECPair((*key)->KeyPair));
}

Error Device::RemovePreKey(const Context& ctx, uint32_t id) {
  if (Error err = PreKeys()->RemovePreKey(ctx, id)) return kit::Errorf("failed to remove prekey %d: %w", id, err);
  return {};
}

Result<bool> Device::ContainsPreKey(const Context& ctx, uint32_t id) {
  auto key = PreKeys()->GetPreKey(ctx, id);
  if (!key.ok()) return key.error();
  return key->has_value();
}

Error Device::StorePreKey(const Context&, uint32_t, std::shared_ptr<sp::state::record::PreKey>) {
  // Pre-keys are generated by the pre-key store itself, never handed in.
  return kit::NewError("storing prekeys is not supported");
}

Result<std::shared_ptr<sp::state::record::SignedPreKey>> Device::LoadSignedPreKey(const Context&, uint32_t id) {
  if (id != SignedPreKey.KeyID) return std::shared_ptr<sp::state::record::SignedPreKey>();
  std::array<uint8_t, 64> sig{};
  if (SignedPreKey.Signature) sig = *SignedPreKey.Signature;
  return sp::state::record::NewSignedPreKey(id, 0, ECPair(SignedPreKey.KeyPair), sig);
}

Result<bool> Device::ContainsSignedPreKey(const Context&, uint32_t id) { return id == SignedPreKey.KeyID; }

Result<std::vector<std::shared_ptr<sp::state::record::SignedPreKey>>> Device::LoadSignedPreKeys(const Context& ctx) {
  std::vector<std::shared_ptr<sp::state::record::SignedPreKey>> out;
  out.push_back(TRY(LoadSignedPreKey(ctx, SignedPreKey.KeyID)));
  return out;
}

Error Device::RemoveSignedPreKey(const Context&, uint32_t) {
  return kit::NewError("the device's one signed prekey cannot be removed");
}

Error Device::StoreSignedPreKey(const Context&, uint32_t, std::shared_ptr<sp::state::record::SignedPreKey>) {
  return kit::NewError("the device's one signed prekey cannot be replaced");
}

// ---- session records kept by their bytes

// A received message loads its sender's record, changes it and stores it;
// a send loads (or prefetches) the record of every device it encrypts for
// and stores it again. Most reads find the bytes this process wrote a
// moment before, so the records last stored (or prefetched) are kept with
// their bytes. A read still asks the store, and only when the stored bytes
// are the ones kept is the kept record used instead of parsing them. So no
// change of the table is missed (a write here, a move to a LID, a delete, a
// rolled-back transaction): what is handed out always is the record of the
// bytes stored.
//
// The cipher changes the record it loaded in place, so a kept record is
// never shared with anyone:
// - a read whose bytes match takes the kept record out of the cache and
//   hands it over (the caller owns it; a second reader of the same bytes
//   parses them);
// - a store keeps a clone of the stored record with the bytes written (the
//   caller keeps its own record and may change it after);
// - a fresh record (one never read from bytes) is not kept: parsing its
//   bytes gives a record that is no longer fresh.
// Memory, per device: at most kMaxEntries records, and at most kMaxBytes
// counted as twice each record's bytes (the bytes kept, and the parsed
// record, which takes memory of the order of its bytes: its keys, chain
// keys and skipped message keys). A record larger than half the bound is
// not kept.
// The kept records hold session secrets (root, chain and skipped message
// keys), so none outlives its row for long: a kept record is dropped when a
// read finds other bytes or none, when its session is deleted (one by one,
// or all of a user's on an identity change), and when a fresh record is
// stored in its place. Nothing of them is logged. A move to a LID does not
// go through the device: its caller forgets the phone number's kept records
// after it (ForgetKeptSessions).
struct SessionRecordCache {
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = size_t{4} << 20;
  // What a kept record of `bytes` counts against kMaxBytes.
  static size_t Charge(std::string_view bytes) { return 2 * bytes.size(); }
  using Record = std::shared_ptr<sp::state::record::Session>;
  struct Entry {
    std::string bytes;
    Record record;                          // owned by the cache alone
    std::list<std::string>::iterator used;  // its place in `order`
  };

  // The kept record of `address` when it was kept with exactly `bytes`,
  // taken out of the cache; null otherwise (and a kept record of other
  // bytes is dropped: the store holds something else now).
  Record Take(const std::string& address, std::string_view bytes) EXCLUDES(mu) {
    kit::MutexLock lk(mu);
    auto it = entries.find(address);
    if (it == entries.end()) return nullptr;
    Record out;
    if (it->second.bytes == bytes) out = std::move(it->second.record);
    EraseLocked(it);
    return out;
  }
  // Keeps `record`, which no one else holds, as the record of `bytes`; the
  // least recently kept go first when a bound is reached.
  void Keep(const std::string& address, std::string bytes, Record record) EXCLUDES(mu) {
    if (!record || bytes.empty() || Charge(bytes) > kMaxBytes || record->IsFresh()) {
      Drop(address);
      return;
    }
    kit::MutexLock lk(mu);
    if (auto it = entries.find(address); it != entries.end()) EraseLocked(it);
    while (!order.empty() && (entries.size() >= kMaxEntries || total_bytes + Charge(bytes) > kMaxBytes)) {
      EraseLocked(entries.find(order.back()));
    }
    total_bytes += Charge(bytes);
    order.push_front(address);
    entries.emplace(address, Entry{std::move(bytes), std::move(record), order.begin()});
  }
  void Drop(const std::string& address) EXCLUDES(mu) {
    kit::MutexLock lk(mu);
    if (auto it = entries.find(address); it != entries.end()) EraseLocked(it);
  }
  // Drops the kept records of every device of `user`.
  void DropUser(std::string_view user) EXCLUDES(mu) {
    kit::MutexLock lk(mu);
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (AddressUserOf(it->first) == user) EraseLocked(it);
      it = next;
    }
  }
  size_t Size() EXCLUDES(mu) {
    kit::MutexLock lk(mu);
    return entries.size();
  }

  void EraseLocked(std::map<std::string, Entry>::iterator it) REQUIRES(mu) {
    total_bytes -= Charge(it->second.bytes);
    order.erase(it->second.used);
    entries.erase(it);
  }

  kit::Mutex mu;
  std::map<std::string, Entry> entries GUARDED_BY(mu);
  std::list<std::string> order GUARDED_BY(mu);  // the addresses kept, the most recent first
  size_t total_bytes GUARDED_BY(mu) = 0;        // the charges of the records kept
};

std::shared_ptr<SessionRecordCache> NewSessionRecordCache() { return std::make_shared<SessionRecordCache>(); }

size_t Device::KeptSessionRecords() const { return session_records_ ? session_records_->Size() : 0; }

void Device::ForgetKeptSessions(std::string_view user) {
  if (session_records_) session_records_->DropUser(user);
}

// ---- sessions

Result<std::shared_ptr<sp::state::record::Session>> Device::LoadSession(const Context& ctx,
                                                                        const sp::protocol::SignalAddress& address) {
  std::string addr = address.String();
  if (auto cached = getCachedSession(ctx, addr)) return cached;
  auto bytes = Sessions()->GetSession(ctx, addr);
  if (!bytes.ok()) return kit::Errorf("failed to load session with %s: %w", addr, bytes.error());
  const auto& ser = SignalSerializer();
  if (bytes->empty()) {
    // No row: what was kept of it is gone with it.
    if (session_records_) session_records_->Drop(addr);
    return sp::state::record::NewSession(ser->Session, ser->State);
  }
  if (session_records_) {
    if (auto kept = session_records_->Take(addr, *bytes)) return kept;
  }
  auto record = sp::state::record::NewSessionFromBytes(*bytes, ser->Session, ser->State);
  if (!record.ok()) return kit::Errorf("failed to deserialize session with %s: %w", addr, record.error());
  return *record;
}

Error Device::StoreSession(const Context& ctx, const sp::protocol::SignalAddress& address,
                           std::shared_ptr<sp::state::record::Session> record) {
  std::string addr = address.String();
  if (putCachedSession(ctx, addr, record)) return {};
  std::string bytes = record->Serialize();
  if (Error err = Sessions()->PutSession(ctx, addr, bytes)) {
    if (session_records_) session_records_->Drop(addr);
    return kit::Errorf("failed to store session with %s: %w", addr, err);
  }
  // A clone: the caller may change its record after the store. A fresh
  // record is not kept (not even cloned), and Keep drops what was kept of
  // the row it replaces.
  if (session_records_) session_records_->Keep(addr, std::move(bytes), record->IsFresh() ? nullptr : record->Clone());
  return {};
}

Result<bool> Device::ContainsSession(const Context& ctx, const sp::protocol::SignalAddress& address) {
  std::string addr = address.String();
  auto has = Sessions()->HasSession(ctx, addr);
  if (!has.ok()) return kit::Errorf("failed to check if store has session for %s: %w", addr, has.error());
  return *has;
}

Error Device::DeleteSession(const Context& ctx, const sp::protocol::SignalAddress& address) {
  std::string addr = address.String();
  if (session_records_) session_records_->Drop(addr);
  return Sessions()->DeleteSession(ctx, addr);
}

Error Device::DeleteAllSessions(const Context&) {
  // Dropping every session of the account at once is never wanted here.
  return kit::NewError("deleting all sessions is not supported");
}

Result<std::vector<uint32_t>> Device::GetSubDeviceSessions(const Context&, const std::string&) {
  return kit::NewError("listing sub-device sessions is not supported");
}

// ---- sender keys

// A received group message reads its sender's record twice (to see whether
// the distribution it carries adds anything, then to decrypt) and writes it
// once; a group send reads the own record for every message. The records
// last read or written are kept with their bytes: a read still asks the
// store, and when the stored bytes are the ones kept, the record kept is
// handed out instead of being parsed again. So whatever changed the table
// (a write here, a move to a LID, a rolled-back transaction) is seen, and
// a record handed out is one of those bytes. The engine changes no record
// it loaded: it stores a changed copy.
struct SenderKeyRecordCache {
  static constexpr size_t kMax = 64;
  struct Entry {
    std::string bytes;
    std::shared_ptr<sp::groups::state::record::SenderKey> record;
    uint64_t used = 0;
  };

  std::shared_ptr<sp::groups::state::record::SenderKey> Find(const std::string& key, std::string_view bytes) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = entries.find(key);
    if (it == entries.end() || it->second.bytes != bytes) return nullptr;
    it->second.used = ++clock;
    return it->second.record;
  }
  void Put(const std::string& key, std::string bytes, std::shared_ptr<sp::groups::state::record::SenderKey> record) {
    std::lock_guard<std::mutex> lk(mu);
    if (entries.size() >= kMax && entries.find(key) == entries.end()) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      entries.erase(oldest);
    }
    entries[key] = Entry{std::move(bytes), std::move(record), ++clock};
  }
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu);
    entries.erase(key);
  }

  std::mutex mu;
  std::map<std::string, Entry> entries;
  uint64_t clock = 0;
};

std::shared_ptr<SenderKeyRecordCache> NewSenderKeyRecordCache() { return std::make_shared<SenderKeyRecordCache>(); }

namespace {

std::string SenderKeyCacheKey(const std::string& group, const std::string& sender) {
  std::string key = group;
  key.push_back('\0');
  key += sender;
  return key;
}

}  // namespace

Error Device::StoreSenderKey(const Context& ctx, const sp::protocol::SenderKeyName& name,
                             std::shared_ptr<sp::groups::state::record::SenderKey> record) {
  std::string sender = name.Sender().String();
  std::string bytes = record->Serialize();
  const std::string key = SenderKeyCacheKey(name.GroupID(), sender);
  if (Error err = SenderKeys()->PutSenderKey(ctx, name.GroupID(), sender, bytes)) {
    if (sender_key_records_) sender_key_records_->Drop(key);
    return kit::Errorf("failed to store sender key from %s for %s: %w", sender, name.GroupID(), err);
  }
  if (sender_key_records_ && !bytes.empty()) sender_key_records_->Put(key, std::move(bytes), std::move(record));
  return {};
}

Result<std::shared_ptr<sp::groups::state::record::SenderKey>> Device::LoadSenderKey(
    const Context& ctx, const sp::protocol::SenderKeyName& name) {
  std::string sender = name.Sender().String();
  auto bytes = SenderKeys()->GetSenderKey(ctx, name.GroupID(), sender);
  if (!bytes.ok()) {
    return kit::Errorf("failed to load sender key from %s for %s: %w", sender, name.GroupID(), bytes.error());
  }
  const auto& ser = SignalSerializer();
  if (bytes->empty()) return sp::groups::state::record::NewSenderKey(ser->SenderKeyRecord, ser->SenderKeyState);
  const std::string key = SenderKeyCacheKey(name.GroupID(), sender);
  if (sender_key_records_) {
    if (auto kept = sender_key_records_->Find(key, *bytes)) return kept;
  }
  auto record = sp::groups::state::record::NewSenderKeyFromBytes(*bytes, ser->SenderKeyRecord, ser->SenderKeyState);
  if (!record.ok()) {
    return kit::Errorf("failed to deserialize sender key from %s for %s: %w", sender, name.GroupID(), record.error());
  }
  if (sender_key_records_) sender_key_records_->Put(key, std::move(*bytes), *record);
  return *record;
}

// ---- session cache

Error Device::WithCachedSessions(const Context& ctx, const std::vector<std::string>& addresses, SessionFoundMap* found,
                                 Context* cached) {
  found->clear();
  *cached = ctx;
  if (addresses.empty()) return {};
  // Registered before the reads, so an identity change that comes while
  // they run, or that is open now (its deletes not yet committed, so the
  // reads may not see them), marks it too.
  auto cache = std::make_shared<SessionCache>(session_caches_);
  auto sessions = Sessions()->GetManySessions(ctx, addresses);
  if (!sessions.ok()) return kit::Errorf("failed to prefetch sessions: %w", sessions.error());
  auto identities = Identities()->GetManyIdentities(ctx, addresses);
  if (!identities.ok()) return kit::Errorf("failed to prefetch sessions: %w", identities.error());
  const auto& ser = SignalSerializer();
  for (const auto& [addr, bytes] : *sessions) {
    std::shared_ptr<sp::state::record::Session> record;
    if (bytes.empty()) {
      if (session_records_) session_records_->Drop(addr);
      record = sp::state::record::NewSession(ser->Session, ser->State);
    } else if (auto kept = session_records_ ? session_records_->Take(addr, bytes) : nullptr) {
      record = std::move(kept);
    } else {
      auto decoded = sp::state::record::NewSessionFromBytes(bytes, ser->Session, ser->State);
      if (!decoded.ok()) {
        (Log ? Log : waLog::DiscardLogger())
            ->Errorf("Failed to deserialize session (address %s): %v", addr, decoded.error());
        continue;
      }
      record = *decoded;
    }
    (*found)[addr] = !bytes.empty();
    cache->entries[addr] = SessionCacheEntry{false, !bytes.empty(), record};
  }
  {
    // A user an identity change marked while the reads ran is left to the
    // store: what was read of it may predate the change.
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    std::set<std::string_view> marked;
    for (const auto& [mark, user] : cache->dropped_users) marked.insert(user);
    for (const std::string& addr : addresses) {
      if (marked.count(AddressUserOf(addr)) != 0) continue;
      auto it = identities->find(addr);
      cache->stored_identities[addr] =
          it == identities->end() ? std::nullopt : std::optional<std::string>(std::move(it->second));
    }
  }
  *cached = kit::WithValue<SessionCacheKey>(ctx, cache);
  return {};
}

Error Device::PutCachedSessions(const Context& ctx) {
  auto cache = getSessionCache(ctx);
  if (!cache) return {};
  std::map<std::string, std::string> dirty;
  // Clones of the records written, made with their bytes: kept by those
  // bytes once the write (or its savepoint, inside the send's own
  // transaction) has succeeded. A later rollback of the outer transaction
  // only makes the kept bytes miss: a read compares them with the table's.
  std::map<std::string, std::shared_ptr<sp::state::record::Session>> written;
  std::map<std::string, std::optional<std::string>> identities;
  std::set<std::string> removed;
  {
    std::shared_lock<std::shared_mutex> lk(cache->mu);
    for (const auto& [addr, entry] : cache->entries) {
      if (!entry.Dirty) continue;
      dirty[addr] = entry.Record->Serialize();
      if (session_records_ && !entry.Record->IsFresh()) written[addr] = entry.Record->Clone();
    }
    for (const auto& [addr, key] : cache->identities) {
      // The key stored already: nothing to write.
      if (auto it = cache->stored_identities.find(addr);
          key && it != cache->stored_identities.end() && it->second == key) {
        continue;
      }
      identities.emplace(addr, key);
    }
    removed = cache->removed_sessions;
  }
  auto clear = [&] {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    cache->entries.clear();
    cache->identities.clear();
    cache->removed_sessions.clear();
  };
  // Nothing to write: no database call.
  if (dirty.empty() && identities.empty() && removed.empty()) {
    clear();
    return {};
  }
  // The identities first, then the removed sessions and the sessions
  // written: one transaction (or a savepoint of the caller's), so the
  // identity of a new session is never stored without it. An identity
  // change that came while the send was under way is applied again after
  // these writes, in the same transaction, to the addresses written here:
  // it deleted what the store held then, and this deletes what the send
  // wrote of that user since. The send holds the locks of exactly these
  // addresses, so no other writer stored anything of them since the change;
  // what others stored for the user's other devices stays.
  std::map<uint64_t, std::string> applied;  // the marks read in the transaction
  std::set<std::string> redeleted;          // the addresses deleted again
  auto write = [&](const Context& tx) -> Error {
    for (const auto& [addr, key] : identities) {
      if (!key) {
        if (Error err = Identities()->DeleteIdentity(tx, addr))
          return kit::Errorf("failed to delete identity: %w", err);
      } else if (Error err = Identities()->PutIdentity(tx, addr, *key)) {
        return kit::Errorf("failed to save identity of %s: %w", addr, err);
      }
    }
    for (const auto& addr : removed) {
      if (Error err = Sessions()->DeleteSession(tx, addr)) return kit::Errorf("failed to delete session: %w", err);
    }
    if (!dirty.empty()) {
      if (Error err = Sessions()->PutManySessions(tx, dirty)) {
        return kit::Errorf("failed to store cached sessions: %w", err);
      }
    }
    // A change still open here has ended its transaction: waited for, so
    // one that did not commit is taken back first.
    applied = session_caches_->SettledMarks(cache.get());
    std::set<std::string_view> users;
    for (const auto& [mark, user] : applied) users.insert(user);
    redeleted.clear();
    for (const auto& [addr, key] : identities) {
      if (users.count(AddressUserOf(addr)) != 0) redeleted.insert(addr);
    }
    for (const auto& [addr, session] : dirty) {
      if (users.count(AddressUserOf(addr)) != 0) redeleted.insert(addr);
    }
    for (const std::string& addr : redeleted) {
      if (Error err = Identities()->DeleteIdentity(tx, addr)) {
        return kit::Errorf("failed to delete identity of %s after its identity change: %w", addr, err);
      }
      if (Error err = Sessions()->DeleteSession(tx, addr)) {
        return kit::Errorf("failed to delete session of %s after its identity change: %w", addr, err);
      }
    }
    return {};
  };
  // In a transaction: the marks of an identity change are read in it, so
  // the change's own transaction comes wholly before or after.
  if (Error err = EventBuffer()->DoDecryptionTxn(ctx, write)) {
    if (session_records_) {
      for (const auto& [addr, bytes] : dirty) session_records_->Drop(addr);
    }
    return err;
  }
  if (session_records_) {
    for (const std::string& addr : removed) session_records_->Drop(addr);
    for (auto& [addr, bytes] : dirty) {
      auto it = written.find(addr);
      if (it == written.end() || redeleted.count(addr) != 0) {
        // A fresh record written, or deleted again: nothing kept of it.
        session_records_->Drop(addr);
      } else {
        session_records_->Keep(addr, std::move(bytes), std::move(it->second));
      }
    }
  }
  {
    std::unique_lock<std::shared_mutex> lk(cache->mu);
    for (const auto& [addr, key] : identities) cache->stored_identities[addr] = key;
    for (const std::string& addr : redeleted) cache->stored_identities[addr] = std::nullopt;
    // Applied: a later write-back of this context does not apply them again.
    for (const auto& [mark, user] : applied) cache->dropped_users.erase(mark);
  }
  clear();
  return {};
}

UserRecordsDeletion Device::DeleteUserIdentitiesAndSessions(const Context& ctx, std::string_view user) {
  UserRecordsDeletion out;
  uint64_t mark = 0;
  // Settled on every way out, a throw included: an open mark holds up every
  // later write-back. When not committed, neither delete holds, and no
  // write-back applies them.
  struct Settler {
    SessionCacheRegistry& registry;
    const uint64_t& mark;
    bool committed = false;
    ~Settler() {
      if (mark != 0) registry.Settle(mark, committed);
    }
  } settler{*session_caches_, mark};
  Error tx_err = EventBuffer()->DoDecryptionTxn(ctx, [&](const Context& tx) -> Error {
    // Marked inside the transaction: a send's write-back transaction that
    // comes later finds the mark, one that came earlier wrote before these
    // deletes.
    mark = session_caches_->MarkDropped(user);
    out.identities = Identities()->DeleteAllIdentities(tx, user);
    out.sessions = Sessions()->DeleteAllSessions(tx, user);
    return {};
  });
  settler.committed = !tx_err;
  // Dropped whether or not the deletes committed: a kept record that is
  // still the row's only costs a parse.
  if (session_records_) session_records_->DropUser(user);
  if (tx_err) {
    if (!out.identities) out.identities = tx_err;
    if (!out.sessions) out.sessions = tx_err;
  }
  return out;
}

}  // namespace chatlane::store
