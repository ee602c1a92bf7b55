/*
 * Keeps identities, pre-keys, sessions and sender keys in maps in memory, with hooks that make
 * chosen calls fail. Sessions and sender keys are held as serialised bytes, so a store serialises
 * and a load parses, while pre-keys are held as shared record pointers. With cache_records_ set,
 * the live session and sender key records are kept beside their bytes, and whatever changes or
 * removes bytes must keep both maps in step. One mutex guards the changeable state, and the
 * failure hooks are armed in advance and used up by the next matching call.
 */
#include "signal/state/store/memory_store.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace signal_protocol::state::store {

// With cache_records, repeated loads hand out the same record object; without it, each load of
// stored bytes parses a separate one. The serializer must not be null, since loads dereference it
// unchecked.
MemoryStore::MemoryStore(identity::KeyPair identity, uint32_t registration_id,
                         std::shared_ptr<const serialize::Serializer> serializer, bool cache_records)
    : identity_(std::move(identity)),
      registration_id_(registration_id),
      serializer_(std::move(serializer)),
      cache_records_(cache_records) {}

// Returns a copy made under the lock, because SetIdentityKeyPair can replace the pair at any time.
identity::KeyPair MemoryStore::GetIdentityKeyPair() {
  std::lock_guard<std::mutex> lk(mu_);
  return identity_;
}

// Needs no lock, as nothing here writes the id after construction.
uint32_t MemoryStore::GetLocalRegistrationID() { return registration_id_; }

// Trust on first use: an address with no saved identity is accepted with any key, and a known one
// only when the serialised keys are equal. Asking does not save the key; that takes SaveIdentity.
kit::Result<bool> MemoryStore::IsTrustedIdentity(const kit::Context&, const protocol::SignalAddress& address,
                                                 const identity::Key& identity_key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (kit::Error err = TakeFailure(Call::kIsTrustedIdentity)) return err;
  auto it = identities_.find(address.String());
  return it == identities_.end() || it->second == identity_key.Serialize();
}

// Overwrites without comparing, so after a key change the new key is trusted and the old one is
// not.
kit::Error MemoryStore::SaveIdentity(const kit::Context&, const protocol::SignalAddress& address,
                                     const identity::Key& identity_key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (kit::Error err = TakeFailure(Call::kSaveIdentity)) return err;
  identities_[address.String()] = identity_key.Serialize();
  return kit::Error();
}

kit::Result<bool> MemoryStore::ContainsPreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  return pre_keys_.count(id) > 0;
}

// An unknown id is a successful result holding a null pointer, so callers must test the pointer as
// well as the error. A found record is shared with the store, not copied.
kit::Result<std::shared_ptr<record::PreKey>> MemoryStore::LoadPreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pre_keys_.find(id);
  return it == pre_keys_.end() ? std::shared_ptr<record::PreKey>() : it->second;
}

// Removing an unknown id also succeeds.
kit::Error MemoryStore::RemovePreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  pre_keys_.erase(id);
  return kit::Error();
}

kit::Error MemoryStore::StorePreKey(const kit::Context&, uint32_t id, std::shared_ptr<record::PreKey> record) {
  std::lock_guard<std::mutex> lk(mu_);
  pre_keys_[id] = std::move(record);
  return kit::Error();
}

// Looks at stored bytes only, so the fresh session that LoadSession returns for an unknown address
// does not count until it is stored.
kit::Result<bool> MemoryStore::ContainsSession(const kit::Context&, const protocol::SignalAddress& address) {
  std::lock_guard<std::mutex> lk(mu_);
  if (kit::Error err = TakeFailure(Call::kContainsSession)) return err;
  return sessions_.count(address.String()) > 0;
}

kit::Error MemoryStore::DeleteAllSessions(const kit::Context&) {
  std::lock_guard<std::mutex> lk(mu_);
  sessions_.clear();
  // The cache has to go too, because LoadSession looks there first and would still return deleted
  // sessions.
  cached_sessions_.clear();
  return kit::Error();
}

kit::Error MemoryStore::DeleteSession(const kit::Context&, const protocol::SignalAddress& address) {
  std::lock_guard<std::mutex> lk(mu_);
  sessions_.erase(address.String());
  cached_sessions_.erase(address.String());
  return kit::Error();
}

// Finds devices by scanning the address keys, which have the form name:device. For "bob" the
// prefix is "bob:", so from "bob:1", "bob:2" and "bobby:3" the result is just 2: the colon shuts
// out "bobby", and device 1 is left out on purpose.
kit::Result<std::vector<uint32_t>> MemoryStore::GetSubDeviceSessions(const kit::Context&, const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint32_t> out;
  const std::string prefix = name + ":";
  for (const auto& [key, bytes] : sessions_) {
    (void)bytes;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    uint32_t device = 0;
    const char* begin = key.data() + prefix.size();
    auto [end, ec] = std::from_chars(begin, key.data() + key.size(), device);
    (void)end;
    // An id with no leading digits or one too large for uint32_t sets ec, and that entry is
    // skipped without failing the call.
    if (ec == std::errc() && device != 1) out.push_back(device);
  }
  return out;
}

// The order of the steps matters: an armed failure comes first, then the armed null result, then
// the cache, and only then the stored bytes. The hooks therefore work for cached sessions too.
kit::Result<std::shared_ptr<record::Session>> MemoryStore::LoadSession(const kit::Context&,
                                                                       const protocol::SignalAddress& address) {
  std::lock_guard<std::mutex> lk(mu_);
  if (kit::Error err = TakeFailure(Call::kLoadSession)) return err;
  // The exchange clears the flag as it reads it, so just one load returns null.
  if (std::exchange(load_nil_next_, false)) return std::shared_ptr<record::Session>();
  const std::string key = address.String();
  if (cache_records_) {
    auto c = cached_sessions_.find(key);
    // Hands out the shared object itself, so changes a caller makes without storing them are seen
    // by later loads.
    if (c != cached_sessions_.end()) return c->second;
  }
  auto it = sessions_.find(key);
  // The new session is neither stored nor cached, so each load of an unknown address gives a
  // separate empty one until StoreSession is called.
  if (it == sessions_.end()) return record::NewSession(serializer_->Session, serializer_->State);
  // A parse failure returns here, before the cache is touched.
  auto rec = TRY(record::NewSessionFromBytes(it->second, serializer_->Session, serializer_->State));
  if (cache_records_) cached_sessions_[key] = rec;
  return rec;
}

kit::Error MemoryStore::StoreSession(const kit::Context&, const protocol::SignalAddress& address,
                                     std::shared_ptr<record::Session> record) {
  std::lock_guard<std::mutex> lk(mu_);
  // Armed failures are taken before anything changes, so a failed store leaves the bytes, the
  // cache and the count as they were. If a failure and a throw are both armed, the failure goes
  // first and the throw waits for the next session store.
  if (kit::Error err = TakeFailure()) return err;
  // The message is cleared before the throw, so only one store throws, and unwinding releases the
  // lock.
  if (throw_next_store_) throw std::runtime_error(*std::exchange(throw_next_store_, std::nullopt));
  stores_++;
  // The bytes are a snapshot that later changes to the record do not reach. This must run before
  // the record is moved into the cache below, and the record must not be null.
  sessions_[address.String()] = record->Serialize();
  if (cache_records_) cached_sessions_[address.String()] = std::move(record);
  return kit::Error();
}

kit::Result<bool> MemoryStore::ContainsSignedPreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  return signed_pre_keys_.count(id) > 0;
}

kit::Result<std::shared_ptr<record::SignedPreKey>> MemoryStore::LoadSignedPreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = signed_pre_keys_.find(id);
  return it == signed_pre_keys_.end() ? std::shared_ptr<record::SignedPreKey>() : it->second;
}

// The vector is new but the records in it are shared with the store.
kit::Result<std::vector<std::shared_ptr<record::SignedPreKey>>> MemoryStore::LoadSignedPreKeys(const kit::Context&) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<record::SignedPreKey>> out;
  for (const auto& [id, rec] : signed_pre_keys_) {
    (void)id;
    out.push_back(rec);
  }
  return out;
}

kit::Error MemoryStore::RemoveSignedPreKey(const kit::Context&, uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  signed_pre_keys_.erase(id);
  return kit::Error();
}

kit::Error MemoryStore::StoreSignedPreKey(const kit::Context&, uint32_t id,
                                          std::shared_ptr<record::SignedPreKey> record) {
  std::lock_guard<std::mutex> lk(mu_);
  signed_pre_keys_[id] = std::move(record);
  return kit::Error();
}

// The newline keeps the two parts apart. Group "ab" with sender "c:1" and group "a" with sender
// "bc:1" would otherwise both give "abc:1".
std::string MemoryStore::SenderKeyKey(const protocol::SenderKeyName& name) {
  return name.GroupID() + "\n" + name.Sender().String();
}

// Follows the same cache, bytes, fresh record order as LoadSession, but consults none of the
// failure hooks.
kit::Result<std::shared_ptr<groups::state::record::SenderKey>> MemoryStore::LoadSenderKey(
    const kit::Context&, const protocol::SenderKeyName& name) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string key = SenderKeyKey(name);
  if (cache_records_) {
    auto c = cached_sender_keys_.find(key);
    if (c != cached_sender_keys_.end()) return c->second;
  }
  auto it = sender_keys_.find(key);
  if (it == sender_keys_.end()) {
    return groups::state::record::NewSenderKey(serializer_->SenderKeyRecord, serializer_->SenderKeyState);
  }
  auto rec = TRY(groups::state::record::NewSenderKeyFromBytes(it->second, serializer_->SenderKeyRecord,
                                                              serializer_->SenderKeyState));
  if (cache_records_) cached_sender_keys_[key] = rec;
  return rec;
}

kit::Error MemoryStore::StoreSenderKey(const kit::Context&, const protocol::SenderKeyName& name,
                                       std::shared_ptr<groups::state::record::SenderKey> record) {
  std::lock_guard<std::mutex> lk(mu_);
  // Draws on the same armed error as StoreSession, so whichever store runs first uses it up. A
  // throw armed by ThrowOnNextStore is not looked at here.
  if (kit::Error err = TakeFailure()) return err;
  stores_++;
  const std::string key = SenderKeyKey(name);
  sender_keys_[key] = record->Serialize();
  if (cache_records_) cached_sender_keys_[key] = std::move(record);
  return kit::Error();
}

// Shows what was last stored, which can lag behind a cached record that a caller has changed
// since. An unknown address gives an empty string.
std::string MemoryStore::SessionBytes(const protocol::SignalAddress& address) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(address.String());
  return it == sessions_.end() ? std::string() : it->second;
}

std::string MemoryStore::SenderKeyBytes(const protocol::SenderKeyName& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sender_keys_.find(SenderKeyKey(name));
  return it == sender_keys_.end() ? std::string() : it->second;
}

// The bytes are not parsed here, so malformed ones only show up as an error from LoadSession. The
// call is not included in StoreCount.
void MemoryStore::SetSessionBytes(const protocol::SignalAddress& address, std::string bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  sessions_[address.String()] = std::move(bytes);
  // Without this a cached record would hide the new bytes from the next load.
  cached_sessions_.erase(address.String());
}

// The address counts as unknown again, so IsTrustedIdentity accepts any key for it.
void MemoryStore::ForgetIdentity(const protocol::SignalAddress& address) {
  std::lock_guard<std::mutex> lk(mu_);
  identities_.erase(address.String());
}

void MemoryStore::SetIdentityKeyPair(identity::KeyPair identity) {
  std::lock_guard<std::mutex> lk(mu_);
  identity_ = std::move(identity);
}

// There is one slot, so arming again before a store replaces the earlier error.
void MemoryStore::FailNextStore(kit::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_next_store_ = std::move(err);
}

void MemoryStore::ThrowOnNextStore(std::string what) {
  std::lock_guard<std::mutex> lk(mu_);
  throw_next_store_ = std::move(what);
}

// Counts session and sender key stores that got past the armed failures; pre-key stores are not
// included.
size_t MemoryStore::StoreCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return stores_;
}

// Each Call value has its own slot, which stays armed until the method that checks it runs.
void MemoryStore::FailNext(Call call, kit::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_next_[call] = std::move(err);
}

void MemoryStore::LoadNilNext() {
  std::lock_guard<std::mutex> lk(mu_);
  load_nil_next_ = true;
}

// The caller must already hold mu_; locking here would deadlock, as std::mutex is not recursive.
// The entry is erased before returning, so one arming fails one call.
kit::Error MemoryStore::TakeFailure(Call call) {
  auto it = fail_next_.find(call);
  if (it == fail_next_.end()) return kit::Error();
  kit::Error err = std::move(it->second);
  fail_next_.erase(it);
  return err;
}

kit::Error MemoryStore::TakeFailure() {
  kit::Error err = std::move(fail_next_store_);
  // Reset explicitly, because a moved-from error is not certain to be empty and could fail the
  // next store as well.
  fail_next_store_ = kit::Error();
  return err;
}

}  // namespace signal_protocol::state::store
