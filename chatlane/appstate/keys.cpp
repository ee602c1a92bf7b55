/*
 * Turns a stored app-state sync key into five working keys and remembers the result per key ID. A
 * lookup goes from the cache to the device's key store and, on a hit there, through the expansion
 * and back into the cache. Failures and absent keys are not cached, so a key stored later is found
 * by the next lookup. Lookup and dropping share one mutex and one way of encoding the ID. The scan
 * for missing keys asks the store directly and uses neither cache nor mutex.
 */
#include "chatlane/appstate/keys.h"

#include <cstring>
#include <set>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::appstate {

ExpandedAppStateKeys expandAppStateKeys(std::string_view key_data) {
  std::string expanded = hkdfutil::SHA256(key_data, {}, "WhatsApp Mutation Keys", 160);
  ExpandedAppStateKeys keys;
  // Slice i of the expansion goes to entry i: bytes 0 to 31 to Index, 64 to 95 to ValueMAC, 128 to
  // 159 to PatchMAC. Swapping two entries would swap their keys.
  ExpandedAppStateKeys::Key* order[] = {&keys.Index, &keys.ValueEncryption, &keys.ValueMAC, &keys.SnapshotMAC,
                                        &keys.PatchMAC};
  for (size_t i = 0; i < 5; i++) std::memcpy(order[i]->data(), expanded.data() + 32 * i, 32);
  return keys;
}

namespace {

std::string CacheKey(std::string_view key_id) { return kit::Base64Encode(key_id, kit::Base64::kRawStd); }

}  // namespace

kit::Result<ExpandedAppStateKeys> Processor::getAppStateKey(const kit::Context& ctx, std::string_view key_id) {
  std::string cache_key = CacheKey(key_id);
  std::lock_guard<std::mutex> lock(key_cache_lock);
  if (auto it = key_cache.find(cache_key); it != key_cache.end()) return it->second;
  auto stored = Store->AppStateKeys()->GetAppStateSyncKey(ctx, key_id);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return ErrAppStateKeyNotFound;
  ExpandedAppStateKeys keys = expandAppStateKeys((*stored)->Data);
  key_cache.emplace(std::move(cache_key), keys);
  return keys;
}

void Processor::ForgetAppStateKey(std::string_view key_id) {
  std::lock_guard<std::mutex> lock(key_cache_lock);
  key_cache.erase(CacheKey(key_id));
}

std::vector<std::string> Processor::GetMissingKeyIDs(const kit::Context& ctx, const PatchList& list) {
  std::vector<std::string> missing;
  std::set<std::string, std::less<>> seen;
  auto visit = [&](const serversync::KeyId* key_id) {
    if (key_id == nullptr || !key_id->has_id()) return;
    const std::string& id = key_id->id();
    // Marked before the store is asked, so an ID shared by many records costs one read even when
    // that read fails.
    if (!seen.insert(id).second) return;
    auto stored = Store->AppStateKeys()->GetAppStateSyncKey(ctx, id);
    if (!stored.ok()) {
      Log->Warnf("Error fetching key %X while checking if it's missing: %v", id, stored.error());
      // A failed read does not show that the key is absent, so the ID is logged and left out of
      // the result.
      return;
    }
    if (!stored->has_value()) missing.push_back(id);
  };
  auto of = [](bool has, const serversync::KeyId& key_id) { return has ? &key_id : nullptr; };
  if (list.Snapshot) {
    visit(of(list.Snapshot->has_keyid(), list.Snapshot->keyid()));
    for (const auto& record : list.Snapshot->records()) visit(of(record.has_keyid(), record.keyid()));
  }
  for (const auto& patch : list.Patches) visit(of(patch.has_keyid(), patch.keyid()));
  return missing;
}

}  // namespace chatlane::appstate
