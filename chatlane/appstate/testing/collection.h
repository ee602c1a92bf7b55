// CollectionBuilder: the service's side of one app-state collection, for
// tests, fuzz seeds and benchmarks. It encrypts records under a sync key,
// builds snapshots and patches with their snapshot and patch MACs, and keeps
// the collection's live records and LTHash as the service would.
//
// Not thread-safe: one builder per test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chatlane/appstate/hash.h"
#include "chatlane/appstate/keys.h"
#include "chatlane/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "chatlane/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "chatlane/types/patch_name.h"

namespace chatlane::appstate::testing {

namespace serversync = ::WAWebProtobufsServerSync;
namespace syncaction = ::WAWebProtobufSyncAction;

class CollectionBuilder {
 public:
  CollectionBuilder(WAPatchName name, std::string key_id, std::string key_data);

  // An encrypted record of `index` (JSON-encoded as an array of texts) with
  // `value`, under this builder's key. IVs are counted, so runs repeat.
  serversync::SyncdMutation Record(SyncdOperation op, const std::vector<std::string>& index,
                                   const syncaction::SyncActionValue& value, int32_t version = 1);
  serversync::SyncdMutation Set(const std::vector<std::string>& index, const syncaction::SyncActionValue& value) {
    return Record(serversync::SyncdMutation_SyncdOperation_SET, index, value);
  }
  serversync::SyncdMutation Remove(const std::vector<std::string>& index, const syncaction::SyncActionValue& value) {
    return Record(serversync::SyncdMutation_SyncdOperation_REMOVE, index, value);
  }

  // A snapshot at `version` holding `records` (each a SET); the tracked
  // state becomes exactly those records.
  serversync::SyncdSnapshot Snapshot(uint64_t version, const std::vector<serversync::SyncdMutation>& records);
  // A patch to `version` of `mutations`, with correct MACs; the tracked
  // state follows it.
  serversync::SyncdPatch Patch(uint64_t version, const std::vector<serversync::SyncdMutation>& mutations);

  // The patch MAC of `patch` as it stands (for tests that change a patch
  // and then seal it again).
  std::string PatchMAC(const serversync::SyncdPatch& patch) const;

  const HashState& state() const { return state_; }
  const ExpandedAppStateKeys& keys() const { return keys_; }
  const std::string& key_id() const { return key_id_; }
  const WAPatchName& name() const { return name_; }

 private:
  WAPatchName name_;
  std::string key_id_;
  ExpandedAppStateKeys keys_;
  HashState state_;
  std::map<std::string, std::string> live_;  // index MAC -> value MAC
  uint64_t iv_counter_ = 0;
};

}  // namespace chatlane::appstate::testing
