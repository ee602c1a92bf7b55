// libFuzzer target of DecodePatches: a snapshot and patches as the service
// would send them (see decode_patches_input.h), decoded against an
// in-memory key and MAC store. Seeds: corpus/decode_patches/ (valid
// collections made by the app-state test, MACs and all), e.g.
//   chatlane_appstate_decode_fuzz -runs=1000000 <work dir> chatlane/appstate/fuzz/corpus/decode_patches
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "chatlane/appstate/fuzz/decode_patches_input.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/store/noop.h"

namespace {

using namespace chatlane;

// One sync key and the mutation MACs, in memory; everything else accepts
// and forgets.
class MemStore : public store::NoopStore {
 public:
  // An id other than kFuzzKeyID yields an empty optional, not an error, so an input can also reach
  // the decoder's handling of a key the device lacks.
  kit::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const kit::Context&,
                                                                        std::string_view id) override {
    if (id != appstate::fuzzing::kFuzzKeyID) return std::optional<store::AppStateSyncKey>();
    return std::optional<store::AppStateSyncKey>(store::AppStateSyncKey{appstate::fuzzing::kFuzzKeyData, "", 1});
  }
  // An index MAC with no entry gives an empty string rather than an error. The collection name is
  // ignored in all three MAC methods, which is enough here because each list is named "regular".
  kit::Result<std::string> GetAppStateMutationMAC(const kit::Context&, std::string_view,
                                                  std::string_view index_mac) override {
    auto it = macs.find(std::string(index_mac));
    return it == macs.end() ? std::string() : it->second;
  }
  kit::Error PutAppStateMutationMACs(const kit::Context&, std::string_view, uint64_t,
                                     const std::vector<store::AppStateMutationMAC>& added) override {
    // A repeated index MAC overwrites the earlier value, so the map holds one value MAC per index.
    for (const auto& m : added) macs[m.IndexMAC] = m.ValueMAC;
    return {};
  }
  kit::Error DeleteAppStateMutationMACs(const kit::Context&, std::string_view,
                                        const std::vector<std::string>& removed) override {
    for (const auto& r : removed) macs.erase(r);
    return {};
  }
  std::map<std::string, std::string> macs;
};

}  // namespace

// The store, device and processor are built on the first call and serve all later inputs, so
// whatever one run leaves in them is still there for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto mem = std::make_shared<MemStore>();
  static auto device = [] {
    auto d = std::make_shared<store::Device>();
    d->SetAllStores(mem);
    return d;
  }();
  static auto proc = appstate::NewProcessor(device, nullptr);

  appstate::fuzzing::DecodeInput in;
  if (!appstate::fuzzing::DecodeInputBytes({reinterpret_cast<const char*>(data), size}, &in)) return 0;
  appstate::PatchList list;
  list.Name = appstate::WAPatchName("regular");
  size_t next = 0;
  // With the snapshot flag and three segments, segment 0 becomes the snapshot and segments 1 and 2
  // the patches. The flag without a segment leaves the list without a snapshot.
  if (in.has_snapshot && !in.segments.empty()) {
    list.Snapshot.emplace();
    if (proto::Unmarshal(in.segments[0], &*list.Snapshot)) return 0;
    next = 1;
  }
  for (; next < in.segments.size(); next++) {
    if (proto::Unmarshal(in.segments[next], &list.Patches.emplace_back())) return 0;
  }
  // Drops the MACs written for earlier inputs; otherwise a result would depend on the inputs
  // before it, and a crash might not recur from its own input alone.
  mem->macs.clear();
  appstate::HashState initial;
  initial.Version = in.version;
  if (in.nonzero_hash) initial.Hash[0] = 1;
  std::vector<appstate::Mutation> mutations;
  appstate::HashState state;
  (void)proc->DecodePatches(kit::Background(), list, initial, in.validate, &mutations, &state);
  (void)proc->GetMissingKeyIDs(kit::Background(), list);
  return 0;
}
