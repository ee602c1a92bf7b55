// Processor: the app-state decoder of one client.
//
// The service keeps the account's settings and chat metadata in five
// versioned collections of encrypted records (WAPatchName). The Processor
// turns a collection's patches and snapshots into plain mutations and keeps
// the device's copy honest: it looks up and caches the expanded app-state
// keys, checks every MAC, updates the collection's summation hash and stores
// versions, hashes and record MACs through the device's app-state stores.
// The store writes of one snapshot, one patch or one recovery go to the
// database in one transaction, so a failure leaves the collection as it was
// before that step. The previous-value reads of one patch share one
// transaction of their own, which ends before the hash arithmetic starts.
//
// NewClient builds one and the client keeps it for its whole life; the sync
// code (fetches, key shares, recoveries) drives it.
//
// Thread safety: Store and Log are set once by NewProcessor and only read
// afterwards. key_cache is guarded by key_cache_lock, which a key lookup holds
// across its store read, so two tasks never expand the same key at once.
// The processor keeps no other state: DecodePatches (under the client's
// app-state sync lock), ProcessRecovery (without it) and GetMissingKeyIDs
// may run at once; the store serialises its own writes.
//
// Library: chatlane_appstate.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/appstate/decode.h"
#include "chatlane/appstate/hash.h"
#include "chatlane/appstate/keys.h"
#include "chatlane/appstate/recovery.h"
#include "chatlane/store/device.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::appstate {

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The device whose app-state key and state stores are used.
  const std::shared_ptr<store::Device> Store;
  // The client log's child "AppState"; warnings of decoding go here.
  const std::shared_ptr<waLog::Logger> Log;

  // Expanded keys by key ID (standard base64 without padding). An entry
  // lives until ForgetAppStateKey drops it.
  std::map<std::string, ExpandedAppStateKeys> key_cache;
  std::mutex key_cache_lock;

  // Applies the list's snapshot (when it has one) to `initial`, then each
  // patch in order, storing MACs, version and hash after each step, and
  // appends the decoded mutations to `mutations`. `state` receives the
  // state after the last step that was fully applied and stored; on an
  // error in a patch, `mutations` holds those steps' mutations only. On an
  // error in the snapshot neither output is meaningful. With
  // `validate_macs` off no MAC is compared, but hashes, versions and MACs
  // are still computed and stored.
  kit::Error DecodePatches(const kit::Context& ctx, const PatchList& list, const HashState& initial, bool validate_macs,
                           std::vector<Mutation>* mutations, HashState* state);

  // The key IDs that the list uses (its snapshot, the snapshot's records and
  // its patches) and the key store does not hold, in first-seen order.
  std::vector<std::string> GetMissingKeyIDs(const kit::Context& ctx, const PatchList& list);

  // Turns a recovery snapshot into SET mutations, after replacing the
  // collection's stored version, hash and MACs with the snapshot's (in one
  // transaction). No MAC is checked; the LTHash is taken as given.
  kit::Result<std::vector<Mutation>> ProcessRecovery(const kit::Context& ctx,
                                                     const syncdrecovery::SyncdSnapshotRecovery& recovery);

  // The expanded keys of `key_id`, from the cache or else the key store
  // (ErrAppStateKeyNotFound when it holds none).
  kit::Result<ExpandedAppStateKeys> getAppStateKey(const kit::Context& ctx, std::string_view key_id);

  // Drops the cached expansion of `key_id`, so that the next lookup reads
  // the store again. The key-share handling calls it after storing a shared
  // key, whose data may replace the stored key's under the same ID.
  void ForgetAppStateKey(std::string_view key_id);

  // ---- steps of DecodePatches, exposed for tests

  struct DecodedMutation {
    std::vector<std::string> Index;
    std::unique_ptr<syncaction::SyncActionData> Data;
  };
  // Checks and decrypts the mutation at position `i` of its patch or
  // snapshot (numbered i + 1 in messages).
  kit::Result<DecodedMutation> decodeMutation(const kit::Context& ctx, const MutationRef& mutation, size_t i,
                                              bool validate_macs);
  // What one run of decodeMutation calls carries from one mutation to the
  // next: the last key (its ID and expanded keys) and its MAC contexts, the
  // plaintext buffer, the index's texts as they are read.
  struct MutationScratch {
    std::string KeyID;
    std::optional<ExpandedAppStateKeys> Keys;
    std::optional<MutationMACs> MACs;
    std::string Plaintext;
    std::vector<std::string> Texts;
  };
  kit::Result<DecodedMutation> decodeMutation(const kit::Context& ctx, const MutationRef& mutation, size_t i,
                                              bool validate_macs, MutationScratch* scratch);
  // decodeMutation into a value the caller made (`data`, cleared first, on
  // the heap or in an arena) and into `index`.
  kit::Error DecodeMutationInto(const kit::Context& ctx, const MutationRef& mutation, size_t i, bool validate_macs,
                                MutationScratch* scratch, syncaction::SyncActionData* data,
                                std::vector<std::string>* index);
  kit::Error decodeMutations(const kit::Context& ctx, std::span<const MutationRef> mutations, patchOutput* out,
                             std::vector<Mutation>* running, bool validate_macs, uint64_t version);
  kit::Result<HashState> decodeSnapshot(const kit::Context& ctx, const WAPatchName& name, const HashState& initial,
                                        const serversync::SyncdSnapshot& snapshot, bool validate_macs,
                                        std::vector<Mutation>* running);
  kit::Result<HashState> validatePatch(const kit::Context& ctx, const WAPatchName& name,
                                       const serversync::SyncdPatch& patch, const HashState& current,
                                       bool validate_macs, std::vector<kit::Error>* warnings);
  // Fills `keys` once the key is found; then a mismatch is the error
  // "failed to verify patch v%d: %w" wrapping ErrMismatchingLTHash.
  kit::Error validateSnapshotMAC(const kit::Context& ctx, const WAPatchName& name, const HashState& state,
                                 std::string_view key_id, std::string_view expected, ExpandedAppStateKeys* keys);
  // The version, hash and MACs of `out` in one transaction; the added MACs
  // are lent to the store from their records in `decoded` and are back in
  // them when this returns or throws, whether the writes succeeded or not.
  kit::Error storeMACs(const kit::Context& ctx, const WAPatchName& name, const patchOutput& out, const HashState& state,
                       std::vector<Mutation>* decoded);
};

// A processor for `store` with an empty key cache, logging to `log` (the
// client passes its logger's child "AppState"; null logs nothing).
std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> store, std::shared_ptr<waLog::Logger> log);

}  // namespace chatlane::appstate
