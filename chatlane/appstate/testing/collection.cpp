/*
 * Encrypts single records, then packs them into snapshots and patches with MACs to match. Record
 * leaves the tracked state alone; Snapshot and Patch take its output, apply it to live_, rehash
 * that whole map into state_ and compute the snapshot MAC from there. Call order therefore
 * matters: a patch's snapshot MAC covers whatever earlier calls left in live_.
 */
#include "chatlane/appstate/testing/collection.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "chatlane/proto/protoutil.h"
#include "chatlane/util/cbcutil/cbcutil.h"

namespace chatlane::appstate::testing {

namespace {
std::string_view View(const ExpandedAppStateKeys::Key& k) { return ExpandedAppStateKeys::View(k); }
}  // namespace

CollectionBuilder::CollectionBuilder(WAPatchName name, std::string key_id, std::string key_data)
    : name_(std::move(name)), key_id_(std::move(key_id)), keys_(expandAppStateKeys(key_data)) {}

serversync::SyncdMutation CollectionBuilder::Record(SyncdOperation op, const std::vector<std::string>& index,
                                                    const syncaction::SyncActionValue& value, int32_t version) {
  syncaction::SyncActionData data;
  data.set_index(nlohmann::json(index).dump());
  *data.mutable_value() = value;
  data.set_version(version);
  std::string plain = proto::Marshal(data).value();
  std::string iv(16, '\0');
  uint64_t n = ++iv_counter_;
  // Writes the counter big-endian into the last 8 bytes, so the first record's IV ends in 01 and
  // the 258th in 01 02.
  for (int i = 0; i < 8; i++) iv[15 - i] = static_cast<char>(n >> (8 * i));
  std::string content = iv + cbcutil::Encrypt(View(keys_.ValueEncryption), iv, plain).value();
  // The MAC input holds the IV as well as the ciphertext, since content already starts with the
  // IV.
  std::string value_mac = generateContentMAC(op, content, key_id_, View(keys_.ValueMAC));

  serversync::SyncdMutation m;
  m.set_operation(op);
  auto* record = m.mutable_record();
  // Depends on the index text and key, not the value, so a later record for the same index finds
  // the same live_ entry.
  record->mutable_index()->set_blob(GenerateIndexMAC(data.index(), View(keys_.Index)));
  record->mutable_value()->set_blob(content + value_mac);
  record->mutable_keyid()->set_id(key_id_);
  return m;
}

serversync::SyncdSnapshot CollectionBuilder::Snapshot(uint64_t version,
                                                      const std::vector<serversync::SyncdMutation>& records) {
  live_.clear();
  state_ = HashState{};
  std::vector<std::string_view> add;
  serversync::SyncdSnapshot snapshot;
  snapshot.mutable_version()->set_version(version);
  for (const auto& m : records) {
    *snapshot.add_records() = m.record();
    // If an index repeats, the last record wins here, while the snapshot still carries both.
    live_[m.record().index().blob()] = std::string(ValueMACOf(m.record().value().blob()));
  }
  // These views point into live_'s strings, so the map must stay unchanged until the hash is done.
  for (const auto& [index_mac, value_mac] : live_) add.push_back(value_mac);
  patchIntegrityLTHash.SubtractThenAddInPlace(state_.Hash, {}, add);
  state_.Version = version;
  snapshot.set_mac(state_.generateSnapshotMAC(name_, View(keys_.SnapshotMAC)));
  snapshot.mutable_keyid()->set_id(key_id_);
  return snapshot;
}

serversync::SyncdPatch CollectionBuilder::Patch(uint64_t version,
                                                const std::vector<serversync::SyncdMutation>& mutations) {
  serversync::SyncdPatch patch;
  patch.mutable_version()->set_version(version);
  for (const auto& m : mutations) *patch.add_mutations() = m;
  patch.mutable_keyid()->set_id(key_id_);
  for (const auto& m : mutations) {
    const std::string& index_mac = m.record().index().blob();
    // Matches on index MAC alone; removing an index that isn't live changes nothing.
    if (m.operation() == serversync::SyncdMutation_SyncdOperation_REMOVE) {
      live_.erase(index_mac);
    } else {
      live_[index_mac] = std::string(ValueMACOf(m.record().value().blob()));
    }
  }
  // The service's hash: the sum over the live records.
  std::vector<std::string_view> add;
  for (const auto& [index_mac, value_mac] : live_) add.push_back(value_mac);
  // Starting afresh means replaced or removed value MACs never need subtracting.
  state_ = HashState{};
  patchIntegrityLTHash.SubtractThenAddInPlace(state_.Hash, {}, add);
  state_.Version = version;
  patch.set_snapshotmac(state_.generateSnapshotMAC(name_, View(keys_.SnapshotMAC)));
  // Comes last because the whole patch is passed in, with its snapshot MAC already set.
  patch.set_patchmac(PatchMAC(patch));
  return patch;
}

std::string CollectionBuilder::PatchMAC(const serversync::SyncdPatch& patch) const {
  // The version comes from the patch, not state_, so an edited patch is sealed under the version
  // it carries.
  return generatePatchMAC(patch, name_, View(keys_.PatchMAC), patch.version().version());
}

}  // namespace chatlane::appstate::testing
