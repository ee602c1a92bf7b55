// The integrity values of an app-state collection: its HashState (version
// and LTHash), the content, index, snapshot and patch MACs, and the hash
// update that one patch or snapshot makes.
//
// Value blob of a record (n >= 48 bytes): IV (16) | AES-256-CBC ciphertext
// (n - 48) | value MAC (32). The layouts of every MAC are written down in
// appstate_format.md beside this file.
//
// Pure functions over values the caller owns; safe from any thread. A
// MutationMACs, like the KeyedHMACs it holds, is used by one thread at a
// time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/appstate/hmac.h"
#include "chatlane/appstate/keys.h"
#include "chatlane/appstate/lthash/lthash.h"
#include "chatlane/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "chatlane/types/patch_name.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::appstate {

namespace serversync = ::WAWebProtobufsServerSync;
using SyncdOperation = serversync::SyncdMutation_SyncdOperation;

// The summation hash of every collection.
inline const lthash::LTHash& patchIntegrityLTHash = lthash::WAPatchIntegrity;

// The size of a value MAC, the tail of every value blob.
inline constexpr size_t kValueMACSize = 32;
// The shortest value blob: an IV and a value MAC around the ciphertext.
inline constexpr size_t kMinValueBlobSize = 16 + kValueMACSize;

// One mutation as the hash update and the decoder read it: a wire mutation
// of a patch, or a snapshot record taken as a SET. The record is borrowed
// from the patch or snapshot, which must outlive the reference.
struct MutationRef {
  SyncdOperation Operation = serversync::SyncdMutation_SyncdOperation_SET;
  const serversync::SyncdRecord* Record = nullptr;

  std::string_view IndexMAC() const { return Record->index().blob(); }
  std::string_view ValueBlob() const { return Record->value().blob(); }
  std::string_view KeyID() const { return Record->keyid().id(); }
};

// The references of a patch's mutations, and of a snapshot's records as
// SETs, in order.
std::vector<MutationRef> MutationRefs(const serversync::SyncdPatch& patch);
std::vector<MutationRef> MutationRefs(const serversync::SyncdSnapshot& snapshot);

// The last 32 bytes of a value blob: its value MAC. The blob must be at
// least 32 bytes (callers check with CheckValueBlob first).
inline std::string_view ValueMACOf(std::string_view value_blob) {
  return value_blob.substr(value_blob.size() - kValueMACSize);
}
// ErrValueBlobTooShort, wrapped with the mutation's number (i + 1) and the
// blob's length, when the blob is shorter than kMinValueBlobSize.
kit::Error CheckValueBlob(std::string_view value_blob, size_t i);

// The lookup of the hash update: the value MAC that the record with
// `index_mac` had before the mutation at `position`, or none.
using PreviousValueLookup =
    std::function<kit::Result<std::optional<std::string>>(std::string_view index_mac, size_t position)>;

// The value MACs that a list of mutations takes out of a collection's hash
// and puts in. Added borrows from the mutations' records.
struct HashChanges {
  std::vector<std::string_view> Added;
  std::vector<std::string> Removed;
};

// A collection's state on this device.
struct HashState {
  // 0: never synced.
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};

  std::string_view HashBytes() const {
    return std::string_view(reinterpret_cast<const char*>(Hash.data()), Hash.size());
  }
  bool HashIsZero() const;

  // HMAC-SHA256 under the SnapshotMAC key of hash | BE64(version) | name.
  std::string generateSnapshotMAC(const WAPatchName& name, std::string_view key) const;

  // Adds the value MAC of every SET and subtracts the previous value MAC of
  // every mutation that had one. Returns the warnings (a REMOVE whose
  // previous value is unknown); fails when the lookup fails or a value blob
  // is too short, leaving Hash unchanged. Version is the caller's.
  kit::Error updateHash(std::span<const MutationRef> mutations, const PreviousValueLookup& lookup,
                        std::vector<kit::Error>* warnings);

  // The second half of updateHash: subtracts every value MAC of
  // `changes.Removed`, then adds every one of `changes.Added`.
  void ApplyHashChanges(const HashChanges& changes);
};

// The first half of updateHash, with its checks, lookups, warnings and
// failures in the same order: what the mutations change, without touching
// any hash. The caller may run it inside a store transaction and apply the
// changes after it.
kit::Error CollectHashChanges(std::span<const MutationRef> mutations, const PreviousValueLookup& lookup,
                              std::vector<kit::Error>* warnings, HashChanges* out);

// The HMAC under `key` of the concatenation of `parts` (32 or 64 bytes).
std::string concatAndHMAC(HashFunc hash, std::string_view key, std::initializer_list<std::string_view> parts);

// The MAC contexts of one expanded key, keyed once: the content MACs
// (ValueMAC) and index MACs (Index) of every mutation under that key.
struct MutationMACs {
  explicit MutationMACs(const ExpandedAppStateKeys& keys);
  // Whether `keys` are the keys these contexts were made from.
  bool Of(const ExpandedAppStateKeys& keys) const;

  ExpandedAppStateKeys::Key ValueMACKey{};
  ExpandedAppStateKeys::Key IndexKey{};
  KeyedHMAC Content;
  KeyedHMAC Index;
};

// The first 32 bytes of HMAC-SHA512 under the ValueMAC key of
// (operation + 1) | key ID | content | BE64(len(key ID) + 1).
std::string generateContentMAC(SyncdOperation operation, std::string_view content, std::string_view key_id,
                               std::string_view key);
// The same under the ValueMAC context of `macs`, into `out` (32 bytes).
void generateContentMAC(MutationMACs& macs, SyncdOperation operation, std::string_view content, std::string_view key_id,
                        std::array<uint8_t, kValueMACSize>* out);

// HMAC-SHA256 under the Index key of the index bytes.
std::string GenerateIndexMAC(std::string_view index, std::string_view key);

// HMAC-SHA256 under the PatchMAC key of the patch's snapshotMAC | every
// mutation's value MAC | BE64(version) | name.
std::string generatePatchMAC(const serversync::SyncdPatch& patch, const WAPatchName& name, std::string_view key,
                             uint64_t version);

// 8 bytes, big-endian.
std::string uint64ToBytes(uint64_t value);

// Length first, then the bytes in constant time.
bool EqualMAC(std::string_view a, std::string_view b);

}  // namespace chatlane::appstate
