// App-state keys: the five keys expanded from one app-state sync key that
// the primary phone shares, and the expansion itself.
//
// The Processor (processor.h) looks keys up in the device's key store and
// caches their expansions; this header holds the pure parts. Safe to call
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

  // A key's bytes.
  static std::string_view View(const Key& key) {
    return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  }
};

// HKDF-SHA256 of the sync key's data (empty salt, info "WhatsApp Mutation
// Keys") to 160 bytes, cut into the five keys.
ExpandedAppStateKeys expandAppStateKeys(std::string_view key_data);

}  // namespace chatlane::appstate
