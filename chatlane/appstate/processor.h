// Processor: the app-state decoder of one client.
//
// The service keeps the account's settings and chat metadata in five
// versioned collections of encrypted records (WAPatchName). The Processor
// turns a collection's patches and snapshots into plain mutations and keeps
// the device's copy honest: it looks up and caches the expanded app-state
// keys, checks every MAC, updates the collection's summation hash and stores
// versions, hashes and record MACs through the device's app-state stores.
//
// What it holds now: the cache of expanded keys (empty until the first key
// lookup), the device whose AppStateKeys and AppState stores it uses, and
// the client log's child "AppState". NewClient builds one and the client
// keeps it for its whole life. Decoding patches, key lookups and recovery
// arrive with app-state sync; until then nothing reads the cache.
//
// Thread safety: Store and Log are set once by NewProcessor and only read
// afterwards. keyCache is guarded by keyCacheLock, which a key lookup holds
// across its store read, so two tasks never expand the same key at once.
//
// Library: chatlane_appstate.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chatlane/store/device.h"
#include "chatlane/util/log/log.h"

namespace chatlane::appstate {

// The five 32-byte keys expanded from one app-state sync key, in this
// order.
struct ExpandedAppStateKeys {
  using Key = std::array<uint8_t, 32>;
  Key Index{};
  Key ValueEncryption{};
  Key ValueMAC{};
  Key SnapshotMAC{};
  Key PatchMAC{};
};

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The device whose app-state key and state stores are used.
  const std::shared_ptr<store::Device> Store;
  // The client log's child "AppState"; warnings of decoding go here.
  const std::shared_ptr<waLog::Logger> Log;

  // Expanded keys by key ID (standard base64 without padding). Entries are
  // only ever added: a key is expanded once per process.
  std::map<std::string, ExpandedAppStateKeys> keyCache;
  std::mutex keyCacheLock;
};

// A processor for `store` with an empty key cache, logging to `log` (the
// client passes its logger's child "AppState"; null logs nothing).
std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log);

}  // namespace chatlane::appstate
