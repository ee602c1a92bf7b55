// DecodePatches into a real session.db: a synthetic collection (snapshot,
// SET, REMOVE, overwriting SET), every integrity error by one flipped byte,
// the LTHash tolerance rule, keys, and the one-transaction store writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/fuzz/decode_patches_input.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/testing/collection.h"
#include "chatlane/appstate/testing/fixture.h"
#include "kit/encoding.h"

namespace chatlane::appstate {
namespace {

using testing::CollectionBuilder;
using testing::kKeyData;
using testing::kKeyID;
using testing::StoreFixture;

// The SQL counts, the MAC lookups and the expected log lines below spell this name out as
// "regular", so a change here has to be made there too.
const WAPatchName kRegular("regular");
constexpr auto kSet = serversync::SyncdMutation_SyncdOperation_SET;
constexpr auto kRemove = serversync::SyncdMutation_SyncdOperation_REMOVE;

// Tests tell decoded actions apart by `until` and `ts`, which are stored as given: -1, 0 and
// millisecond times all pass through unchanged.
syncaction::SyncActionValue Mute(bool muted, int64_t until, int64_t ts = 1700000000000) {
  syncaction::SyncActionValue v;
  v.set_timestamp(ts);
  v.mutable_muteaction()->set_muted(muted);
  v.mutable_muteaction()->set_muteendtimestamp(until);
  return v;
}
syncaction::SyncActionValue Pin(bool pinned) {
  syncaction::SyncActionValue v;
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}

// Four different indexes, so four separate records. kChat1 and kChat4 share the kind "mute" and
// differ only in the second text, which shows that the whole index, not its kind, identifies a
// record.
const std::vector<std::string> kChat1 = {"mute", "111@s.whatsapp.net"};
const std::vector<std::string> kChat2 = {"pin_v1", "222@s.whatsapp.net"};
const std::vector<std::string> kChat3 = {"archive", "333@s.whatsapp.net"};
const std::vector<std::string> kChat4 = {"mute", "444@s.whatsapp.net"};

// A collection at v1 (three records) and a patch to v2 that sets a new
// record, removes one and overwrites another.
struct Scenario {
  // The builder carries its state forward from one Snapshot or Patch call to the next, so the
  // order of calls in the constructor decides which version each message continues from.
  CollectionBuilder b{kRegular, kKeyID, kKeyData};
  serversync::SyncdSnapshot snapshot;
  serversync::SyncdPatch patch;
  // The state right after the snapshot. Tests that apply the patch alone pass it as the starting
  // state, which matches the store once ApplySnapshot has run.
  HashState v1;
  std::optional<CollectionBuilder> at_v1;  // the builder before the patch
  Scenario() {
    snapshot = b.Snapshot(1, {b.Set(kChat1, Mute(true, -1)), b.Set(kChat2, Pin(true)), b.Set(kChat4, Mute(false, 0))});
    v1 = b.state();
    // The copy has to be taken before Patch moves `b` on to v2. A test that needs a different
    // patch from v1 to v2 builds it with this copy.
    at_v1.emplace(b);
    // The three changes cover the three cases for a stored MAC: kChat3 has none yet, kChat2 loses
    // its own, and kChat1 gets a newer one. kChat4 is left alone as the control.
    patch = b.Patch(2, {b.Set(kChat3, syncaction::SyncActionValue()), b.Remove(kChat2, Pin(false)),
                        b.Set(kChat1, Mute(true, 1700009999000))});
  }
  // Applies the snapshot alone.
  void ApplySnapshot(StoreFixture& f) {
    PatchList list{kRegular, false, {}, snapshot};
    std::vector<Mutation> out;
    HashState state;
    // The decoded list and state are dropped; what the caller gains is the store at v1. A failed
    // ASSERT in a helper returns from the helper only, so the calling test would carry on and fail
    // in its later checks.
    ASSERT_FALSE(f.proc->DecodePatches(f.ctx, list, HashState{}, true, &out, &state));
    ASSERT_EQ(state.Version, 1u);
  }
};

// Runs a snapshot and the patch that follows it through one call, then compares the returned
// state, the mutation list and the store with what the builder holds. A last patch shows that the
// stored state is a valid starting point for the next call.
TEST(DecodePatches, SyntheticCollectionIntoSessionDB) {
  StoreFixture f;
  Scenario s;
  PatchList list{kRegular, false, {s.patch}, s.snapshot};
  std::vector<Mutation> mutations;
  HashState state;
  ASSERT_FALSE(f.proc->DecodePatches(f.ctx, list, HashState{}, true, &mutations, &state));

  EXPECT_EQ(state.Version, 2u);
  EXPECT_EQ(state.Hash, s.b.state().Hash);
  // Three records from the snapshot followed by three from the patch, in message order. This is an
  // ASSERT because the checks below index the list up to 5.
  ASSERT_EQ(mutations.size(), 6u);
  struct Want {
    SyncdOperation op;
    std::vector<std::string> index;
    uint64_t patch_version;
  } want[] = {{kSet, kChat1, 1}, {kSet, kChat2, 1},    {kSet, kChat4, 1},
              {kSet, kChat3, 2}, {kRemove, kChat2, 2}, {kSet, kChat1, 2}};
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mutations[i].Operation, want[i].op);
    EXPECT_EQ(mutations[i].Index, want[i].index);
    EXPECT_EQ(mutations[i].PatchVersion, want[i].patch_version);
    EXPECT_EQ(mutations[i].KeyID, kKeyID);
    // This is the version inside the decrypted action data, so it is 1 for the mutations of patch
    // v2 as well. The collection's version is in PatchVersion.
    EXPECT_EQ(mutations[i].Version, 1);
    EXPECT_EQ(mutations[i].IndexMAC.size(), 32u);
    EXPECT_EQ(mutations[i].ValueMAC.size(), 32u);
  }
  ASSERT_NE(mutations[0].Action, nullptr);
  EXPECT_EQ(mutations[0].Action->muteaction().muteendtimestamp(), -1);
  EXPECT_EQ(mutations[5].Action->muteaction().muteendtimestamp(), 1700009999000);
  ASSERT_NE(mutations[3].Action, nullptr) << "an empty value is still a value";
  EXPECT_FALSE(mutations[3].Action->has_archivechataction());

  // What session.db holds: version 2 with the service's hash, the
  // overwritten record's newest MAC, the removed record gone.
  HashState stored = f.Stored(kRegular);
  EXPECT_EQ(stored.Version, 2u);
  EXPECT_EQ(stored.Hash, s.b.state().Hash);
  // Looks a record up by its decoded index MAC and gives an empty text when the store has no row.
  // Mutations 0 and 5 are both kChat1, so looking up 0 has to find the value MAC of 5.
  auto mac_of = [&](size_t i) {
    return f.device->AppState()->GetAppStateMutationMAC(f.ctx, "regular", mutations[i].IndexMAC).value();
  };
  EXPECT_EQ(mac_of(0), mutations[5].ValueMAC);
  EXPECT_EQ(mac_of(1), "");
  EXPECT_EQ(mac_of(3), mutations[3].ValueMAC);
  EXPECT_EQ(mac_of(2), mutations[2].ValueMAC);
  // 3 snapshot rows - 1 for the removed kChat2 + 2 for the patch's SETs = 4. The older kChat1 row
  // stays beside the newer one, so this counts rows and not live records; the lookup above returns
  // the newer.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE name='regular'"), 4);
  EXPECT_FALSE(f.log->Contains("Warnings while updating hash"));

  // The next patch continues from the stored state.
  CollectionBuilder& b = s.b;
  // `b` already stands at v2, so this patch continues from the same state that was read back as
  // `stored`. Removing kChat3 deletes its one row, which takes the count from 4 to 3.
  serversync::SyncdPatch p3 = b.Patch(3, {b.Remove(kChat3, syncaction::SyncActionValue())});
  std::vector<Mutation> more;
  ASSERT_FALSE(
      f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {p3}, std::nullopt}, stored, true, &more, &state));
  EXPECT_EQ(state.Version, 3u);
  EXPECT_EQ(state.Hash, b.state().Hash);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE name='regular'"), 3);
}

// One flipped byte per integrity error: the decode fails with the error's
// sentinel, and the collection stays at v1 in the store.
TEST(DecodePatches, OneFlippedBytePerIntegrityError) {
  // Changes a single bit and keeps the length, so a failure comes from a MAC comparison and not
  // from a size check. `at` has to lie inside the text.
  auto flip = [](std::string* s, size_t at) { (*s)[at] ^= 0x01; };
  struct Case {
    std::string name;
    std::function<void(serversync::SyncdPatch&, serversync::SyncdSnapshot&)> change;
    kit::Error sentinel;
    std::string text;
  } cases[] = {
      {"ciphertext byte",
       [&](auto& p, auto&) { flip(p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob(), 20); },
       ErrMismatchingContentMAC, "failed to verify mutation #1 with key 00016B65792D31: mismatching content MAC"},
      {"IV byte",
       [&](auto& p, auto&) { flip(p.mutable_mutations(2)->mutable_record()->mutable_value()->mutable_blob(), 0); },
       ErrMismatchingContentMAC, "failed to verify mutation #3 with key 00016B65792D31: mismatching content MAC"},
      {"value MAC byte",
       [&](auto& p, auto&) {
         // The value MAC is the end of the blob. Changing it also breaks the record's own check,
         // yet the patch MAC error is expected: the patch is verified before its records. The
         // ciphertext and IV cases leave the value MACs as they were, so they pass the patch check
         // and fail at the record.
         auto* blob = p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
         flip(blob, blob->size() - 1);
       },
       ErrMismatchingPatchMAC, "failed to verify patch v2: mismatching patch MAC"},
      {"index MAC byte",
       [&](auto& p, auto&) { flip(p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob(), 5); },
       ErrMismatchingIndexMAC, "failed to verify mutation #1 with key 00016B65792D31: mismatching index MAC"},
      {"patch MAC byte", [&](auto& p, auto&) { flip(p.mutable_patchmac(), 31); }, ErrMismatchingPatchMAC,
       "failed to verify patch v2: mismatching patch MAC"},
      {"snapshot MAC byte of a patch two versions ahead",
       [&](auto& p, auto&) {
         // Version 3 on a state at version 1 is outside the LTHash tolerance, so the snapshot MAC
         // mismatch is reported as such. As version 2 it would be tolerated at that point, and the
         // LTHash error would not be seen.
         p.mutable_version()->set_version(3);
         flip(p.mutable_snapshotmac(), 0);
       },
       ErrMismatchingLTHash, "failed to verify patch v3: mismatching LTHash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    Scenario s;
    // Each case gets its own store, brought to v1 first. Without that, an unchanged store could
    // not be told from one that was never written.
    s.ApplySnapshot(f);
    c.change(s.patch, s.snapshot);
    std::vector<Mutation> mutations;
    HashState state;
    kit::Error err = f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {s.patch}, std::nullopt}, s.v1, true,
                                           &mutations, &state);
    ASSERT_TRUE(err);
    EXPECT_TRUE(kit::Is(err, c.sentinel)) << err.text();
    // Mutation numbers in the text count from 1: mutations(0) is reported as #1 and mutations(2)
    // as #3.
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(state.Version, 1u);
    // Holds for the IV case too, where records #1 and #2 are good and #3 fails: a refused patch
    // hands out none of its mutations.
    EXPECT_TRUE(mutations.empty());
    EXPECT_EQ(f.Stored(kRegular).Version, 1u);
    EXPECT_EQ(f.Stored(kRegular).Hash, s.v1.Hash);
  }

  // The snapshot's own MAC.
  StoreFixture f;
  Scenario s;
  flip(s.snapshot.mutable_mac(), 3);
  std::vector<Mutation> mutations;
  HashState state;
  kit::Error err =
      f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {}, s.snapshot}, HashState{}, true, &mutations, &state);
  // A snapshot gets no tolerance: a version 1 patch with a wrong snapshot MAC may pass on the zero
  // state, but a version 1 snapshot may not. Its error wraps the patch wording, hence "patch v1"
  // in the text.
  EXPECT_TRUE(kit::Is(err, ErrMismatchingLTHash));
  EXPECT_EQ(err.text(), "failed to verify snapshot: failed to verify patch v1: mismatching LTHash");
  EXPECT_EQ(f.Stored(kRegular).Version, 0u);
}

// A wrong snapshot MAC with a valid patch MAC: tolerated only for the next
// version after a non-zero hash, or for version 1.
TEST(DecodePatches, LTHashToleranceRule) {
  struct Case {
    std::string name;
    uint64_t patch_version;
    bool from_zero_state;
    bool accepted;
  } cases[] = {
      {"next version after a non-zero hash", 2, false, true},
      {"two versions ahead", 3, false, false},
      {"version 1 on the zero state", 1, true, true},
      {"version 2 on a zero hash", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    Scenario s;
    HashState from = s.v1;
    if (c.from_zero_state) {
      from = HashState{};
      // Puts the start one version below the patch: 0 for patch v1 and 1 for patch v2. Both rows
      // are then the next version on a zero hash, and only the version number separates the
      // accepted one from the refused one.
      from.Version = c.patch_version - 1;
    } else {
      s.ApplySnapshot(f);
    }
    serversync::SyncdPatch p = s.patch;
    p.mutable_version()->set_version(c.patch_version);
    p.mutable_snapshotmac()->assign(32, '\x07');
    // Has to come after the version and snapshot MAC are changed, so that the patch MAC is valid
    // for the altered message. Otherwise the patch MAC could fail, and the tolerance rule would
    // not be what decides.
    p.set_patchmac(s.b.PatchMAC(p));
    std::vector<Mutation> mutations;
    HashState state;
    kit::Error err =
        f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {p}, std::nullopt}, from, true, &mutations, &state);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(state.Version, c.patch_version);
      EXPECT_TRUE(f.log->Contains(
          kit::Sprintf("Ignoring mismatching LTHash in regular v%d as patch MAC is valid", c.patch_version)));
    } else {
      EXPECT_TRUE(kit::Is(err, ErrMismatchingLTHash)) << err.text();
      // A refusal returns the starting version, which is 1 for the zero-hash row as well, since
      // `from` was set to 1 there.
      EXPECT_EQ(state.Version, from.Version);
    }
  }
}

// A REMOVE of an index the collection never had is a hash-update warning.
// The warnings are logged only when the patch is refused; an accepted patch
// (its own REMOVE of a SET earlier in it included) logs none.
TEST(DecodePatches, SetThenRemoveInOnePatchAndUnknownRemove) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused patch" : "accepted patch");
    StoreFixture f;
    Scenario s;
    s.ApplySnapshot(f);
    // `s.b` has already produced its own v2. The copy kept at v1 can build another patch 2 that
    // fits the stored state.
    CollectionBuilder& b = *s.at_v1;
    const std::vector<std::string> fresh = {"mute", "555@s.whatsapp.net"};
    const std::vector<std::string> unknown = {"mute", "666@s.whatsapp.net"};
    serversync::SyncdPatch p =
        b.Patch(2, {b.Set(fresh, Mute(true, 5)), b.Remove(fresh, Mute(false, 0)), b.Remove(unknown, Mute(false, 0))});
    // The records are untouched, so the hash update meets the same unknown REMOVE in both rounds.
    // Only the outcome of the patch, and with it the logging, differs.
    if (refused) p.mutable_patchmac()->at(0) ^= 1;
    std::vector<Mutation> mutations;
    HashState state;
    kit::Error err =
        f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {p}, std::nullopt}, s.v1, true, &mutations, &state);
    // The list in brackets has one entry, for the third mutation. The REMOVE of `fresh` must not
    // appear, because its earlier value MAC is found in the same patch.
    const std::string warning =
        "Warnings while updating hash for regular: [missing value MAC of previous SET "
        "operation for " +
        kit::HexEncodeUpper(p.mutations(2).record().index().blob()) + "]";
    if (refused) {
      EXPECT_TRUE(kit::Is(err, ErrMismatchingPatchMAC)) << err.text();
      EXPECT_EQ(state.Version, 1u);
      EXPECT_EQ(f.log->Count("Warnings while updating hash"), 1u);
      EXPECT_TRUE(f.log->Contains(warning));
      // A refused patch leaves `mutations` empty, so the checks below, which index it, are for the
      // accepted round only.
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(state.Hash, b.state().Hash) << "the REMOVE subtracts the SET's value MAC of the same patch";
    // The SET was queued for storing and the later REMOVE dropped it from the queue, so no row for
    // `fresh` is left behind.
    EXPECT_EQ(f.device->AppState()->GetAppStateMutationMAC(f.ctx, "regular", mutations[0].IndexMAC).value(), "");
    EXPECT_EQ(mutations[2].IndexMAC, p.mutations(2).record().index().blob());
    EXPECT_EQ(f.log->Count("Warnings while updating hash"), 0u);
  }
}

TEST(DecodePatches, ActionsOutliveTheirListAndIndexesOfEveryLength) {
  // Several hundred mutations: their values share blocks of parsed memory,
  // the index texts pass through one reused buffer, and a record set early
  // is removed far later in the same patch.
  StoreFixture f;
  CollectionBuilder b(kRegular, kKeyID, kKeyData);
  std::vector<serversync::SyncdMutation> sets;
  std::vector<std::vector<std::string>> indexes;
  // The index length cycles through 2, 5 and 1 texts (i = 0, 1, 2), so a reused buffer has to both
  // grow and shrink. A text left over from a longer index would show up in the comparison below.
  for (int i = 0; i < 300; i++) {
    std::vector<std::string> index = {"mute", std::to_string(1000 + i) + "@s.whatsapp.net"};
    if (i % 3 == 1) index = {"star", "chat-" + std::to_string(i), "message-id-" + std::to_string(i), "1", "0"};
    if (i % 3 == 2) index = {"record-" + std::to_string(i)};
    indexes.push_back(index);
    // `i` goes into both times, so each action can be traced to its record: mutation 200 must
    // carry timestamp 1700000000200.
    sets.push_back(b.Set(index, Mute(true, 1800000000000 + i, 1700000000000 + i)));
  }
  // indexes[5] is {"record-5"}, since 5 % 3 is 2. Its REMOVE comes at position 300, so the SET has
  // to be found 295 mutations back.
  indexes.push_back(indexes[5]);
  sets.push_back(b.Remove(indexes[5], Mute(false, 7)));
  serversync::SyncdPatch p = b.Patch(1, sets);
  std::vector<std::shared_ptr<const syncaction::SyncActionValue>> kept;
  HashState state;
  {
    std::vector<Mutation> mutations;
    ASSERT_FALSE(f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {p}, std::nullopt}, HashState{}, true,
                                       &mutations, &state));
    ASSERT_EQ(mutations.size(), indexes.size());
    for (size_t i = 0; i < mutations.size(); i++) {
      EXPECT_EQ(mutations[i].Index, indexes[i]) << i;
      // Checks that the index was allocated once at its size. A vector grown text by text usually
      // ends with spare room, for example 8 places for 5 texts when it doubles.
      EXPECT_EQ(mutations[i].Index.capacity(), indexes[i].size()) << i;
    }
    // Copies the pointers and then lets the list go at the end of the block. From there on the
    // actions must be kept alive by these pointers alone.
    kept = {mutations[0].Action, mutations[200].Action, mutations.back().Action};
  }
  EXPECT_EQ(state.Hash, b.state().Hash) << "the REMOVE takes out the SET of the same patch";
  // 300 SETs less the one removed within the patch. That SET never reaches the table.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), 299);
  ASSERT_TRUE(kept[0] && kept[1] && kept[2]);
  EXPECT_EQ(kept[0]->muteaction().muteendtimestamp(), 1800000000000);
  EXPECT_EQ(kept[1]->timestamp(), 1700000000200);
  EXPECT_FALSE(kept[2]->muteaction().muted());
}

TEST(DecodePatches, AddedMACsAreInTheirRecordsAfterTheStoreWritesOrFails) {
  // The store reads the added MACs from the decoded records themselves;
  // after the writes, and after writes that failed (two SETs of one index
  // meet the store's primary key), every record holds its own MACs.
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "failed writes" : "writes");
    StoreFixture f;
    CollectionBuilder b(kRegular, kKeyID, kKeyData);
    std::vector<serversync::SyncdMutation> records = {b.Set(kChat1, Mute(true, 1)), b.Set(kChat2, Pin(true)),
                                                      b.Set(duplicate ? kChat1 : kChat4, Mute(false, 0))};
    serversync::SyncdSnapshot snapshot = b.Snapshot(1, records);
    std::vector<Mutation> mutations;
    HashState state;
    // Validation is off in the duplicate round so that no MAC comparison can end the decode early;
    // it has to get as far as the insert that fails.
    kit::Error err = f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {}, snapshot}, HashState{},
                                           /*validate_macs=*/!duplicate, &mutations, &state);
    if (duplicate) {
      EXPECT_NE(err.text().find("failed to insert added mutation MACs"), std::string::npos) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    // A failed write, unlike a failed MAC check, leaves the decoded records in the list, so they
    // can be inspected in both rounds.
    ASSERT_EQ(mutations.size(), records.size());
    for (size_t i = 0; i < records.size(); i++) {
      EXPECT_EQ(mutations[i].IndexMAC, records[i].record().index().blob()) << i;
      EXPECT_EQ(mutations[i].ValueMAC, ValueMACOf(records[i].record().value().blob())) << i;
    }
    // In the failed round the two records before the duplicate leave no rows either, because the
    // insert is rolled back as a whole.
    EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs"), duplicate ? 0 : 3);
  }
}

TEST(DecodePatches, KeysAreLookedUpOnceAndForgottenWhenReplaced) {
  StoreFixture f;
  Scenario s;
  // This decode also loads the key into the processor's cache, which the DELETE below relies on.
  s.ApplySnapshot(f);
  // The key is cached: removing it from the store does not matter now.
  ASSERT_TRUE(f.RawDB()->Exec(f.ctx, "DELETE FROM chatlane_app_state_sync_keys").ok());
  std::vector<Mutation> mutations;
  HashState state;
  ASSERT_FALSE(f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {s.patch}, std::nullopt}, s.v1, true, &mutations,
                                     &state));

  // A new share under the same ID replaces the stored key; the cache must
  // not keep the old expansion.
  std::string new_data(32, '\x55');
  // Uses the same key ID with other key data, and another collection, so that the decode can start
  // from the zero state while "regular" is already at v2.
  CollectionBuilder b2(WAPatchName("regular_low"), kKeyID, new_data);
  PatchList list{WAPatchName("regular_low"), false, {}, b2.Snapshot(1, {b2.Set(kChat1, Mute(true, -1))})};
  ASSERT_FALSE(f.device->AppStateKeys()->PutAppStateSyncKey(f.ctx, kKeyID, {new_data, "fp", 2}));
  // Expected to fail: the store has the new key, but the cached expansion of the old one is still
  // used, so the snapshot MAC does not match.
  kit::Error stale = f.proc->DecodePatches(f.ctx, list, HashState{}, true, &mutations, &state);
  EXPECT_TRUE(kit::Is(stale, ErrMismatchingLTHash)) << stale.text();
  // Forgetting belongs after the new key is stored. Done before, a decode in between could load
  // the old key into the cache again.
  f.proc->ForgetAppStateKey(kKeyID);
  EXPECT_FALSE(f.proc->DecodePatches(f.ctx, list, HashState{}, true, &mutations, &state));
}

// Records under two keys, interleaved: each record's MACs are checked under
// its own key, and a record sealed under the other key fails.
TEST(DecodePatches, RecordsUnderTwoKeysAreCheckedEachUnderItsOwn) {
  StoreFixture f;
  const std::string other_id = "other-key";
  const std::string other_data(32, '\x77');
  ASSERT_FALSE(f.device->AppStateKeys()->PutAppStateSyncKey(f.ctx, other_id, {other_data, "fp", 2}));
  CollectionBuilder a(kRegular, kKeyID, kKeyData);
  CollectionBuilder b(kRegular, other_id, other_data);
  std::vector<serversync::SyncdMutation> records = {a.Set(kChat1, Mute(true, -1)), b.Set(kChat2, Pin(true)),
                                                    b.Set(kChat3, syncaction::SyncActionValue()),
                                                    a.Set(kChat4, Mute(false, 0))};
  // Builder `a` seals the snapshot as a whole, although two of its records come from `b`. The
  // snapshot's MAC and a record's MACs may thus belong to different keys.
  serversync::SyncdSnapshot snapshot = a.Snapshot(1, records);
  std::vector<Mutation> mutations;
  HashState state;
  ASSERT_FALSE(
      f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {}, snapshot}, HashState{}, true, &mutations, &state));
  ASSERT_EQ(mutations.size(), 4u);
  EXPECT_EQ(mutations[0].KeyID, kKeyID);
  EXPECT_EQ(mutations[1].KeyID, other_id);
  EXPECT_EQ(mutations[2].Index, kChat3);
  EXPECT_EQ(mutations[3].KeyID, kKeyID);

  // The third record claims the first key but was sealed under the other.
  StoreFixture g;
  ASSERT_FALSE(g.device->AppStateKeys()->PutAppStateSyncKey(g.ctx, other_id, {other_data, "fp", 2}));
  serversync::SyncdSnapshot wrong = snapshot;
  // Changes only the key the record claims; its blobs stay the same. The snapshot itself still
  // verifies, and the failure comes from the record's own check, as mutation #3. The other key is
  // still needed for kChat2.
  wrong.mutable_records(2)->mutable_keyid()->set_id(kKeyID);
  kit::Error err =
      g.proc->DecodePatches(g.ctx, PatchList{kRegular, false, {}, wrong}, HashState{}, true, &mutations, &state);
  EXPECT_TRUE(kit::Is(err, ErrMismatchingContentMAC)) << err.text();
  EXPECT_NE(err.text().find("mutation #3"), std::string::npos) << err.text();
}

TEST(DecodePatches, MissingKeysAreReportedOnce) {
  StoreFixture f;
  CollectionBuilder other(kRegular, "missing-key", kKeyData);
  // Both patches use the same absent key, so the list of missing IDs must hold it once and not
  // once per patch.
  serversync::SyncdPatch p1 = other.Patch(1, {other.Set(kChat1, Mute(true, -1))});
  serversync::SyncdPatch p2 = other.Patch(2, {other.Set(kChat2, Pin(true))});
  PatchList list{kRegular, false, {p1, p2}, std::nullopt};
  EXPECT_EQ(f.proc->GetMissingKeyIDs(f.ctx, list), std::vector<std::string>{"missing-key"});
  std::vector<Mutation> mutations;
  HashState state;
  kit::Error err = f.proc->DecodePatches(f.ctx, list, HashState{}, true, &mutations, &state);
  EXPECT_TRUE(kit::Is(err, ErrAppStateKeyNotFound));
  // The decode stops at the first patch whose key is absent, so the text names v1 and not v2.
  EXPECT_EQ(err.text(), "failed to get key 6D697373696E672D6B6579 to verify patch v1 MACs: didn't find app state key");
}

// The writes of one patch are one transaction: when the MAC insert fails,
// the version and hash written before it are rolled back.
TEST(DecodePatches, StoreWritesOfOnePatchAreOneTransaction) {
  StoreFixture f;
  Scenario s;
  s.ApplySnapshot(f);
  // The trigger is created after the snapshot is applied, since that needs its own inserts to
  // succeed. It blocks inserts only, so the patch's other writes can go through and have something
  // to roll back.
  ASSERT_TRUE(f.RawDB()
                  ->Exec(f.ctx,
                         "CREATE TRIGGER refuse_macs BEFORE INSERT ON chatlane_app_state_mutation_macs "
                         "BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                  .ok());
  std::vector<Mutation> mutations;
  HashState state;
  kit::Error err =
      f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {s.patch}, std::nullopt}, s.v1, true, &mutations, &state);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("failed to insert added mutation MACs to the database: "), std::string::npos) << err.text();
  EXPECT_EQ(state.Version, 1u);
  EXPECT_EQ(f.Stored(kRegular).Version, 1u);
  EXPECT_EQ(f.Stored(kRegular).Hash, s.v1.Hash);
  // The three snapshot rows. A count of 2 would mean that the deletion of kChat2's row had
  // outlived the failed insert.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE name='regular'"), 3);
}

TEST(DecodePatches, ShortValueBlobIsRefusedBeforeItIsRead) {
  // A value MAC alone takes 32 bytes: lengths up to 31 cannot hold one, while 32 and 47 can but
  // are still too short for a value.
  for (size_t n : {0, 16, 31, 32, 47}) {
    SCOPED_TRACE(n);
    StoreFixture f;
    Scenario s;
    s.ApplySnapshot(f);
    s.patch.mutable_mutations(1)->mutable_record()->mutable_value()->mutable_blob()->resize(n);
    std::vector<Mutation> mutations;
    HashState state;
    // The length is checked with and without MAC validation, because the blob is cut into parts
    // either way. The first refusal leaves the store at v1, so the second round can start from the
    // same state.
    for (bool validate : {true, false}) {
      kit::Error err = f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {s.patch}, std::nullopt}, s.v1, validate,
                                             &mutations, &state);
      EXPECT_TRUE(kit::Is(err, ErrValueBlobTooShort)) << err.text();
      EXPECT_EQ(f.Stored(kRegular).Version, 1u);
    }
  }
}

TEST(DecodePatches, WithoutValidationNothingIsComparedButAllIsStored) {
  StoreFixture f;
  Scenario s;
  s.ApplySnapshot(f);
  s.patch.mutable_patchmac()->assign(32, '\0');
  s.patch.mutable_snapshotmac()->assign(32, '\0');
  std::vector<Mutation> mutations;
  HashState state;
  ASSERT_FALSE(f.proc->DecodePatches(f.ctx, PatchList{kRegular, false, {s.patch}, std::nullopt}, s.v1, false,
                                     &mutations, &state));
  // The hash is still computed from the mutations when nothing is compared, so it equals the
  // builder's despite the overwritten MACs.
  EXPECT_EQ(state.Hash, s.b.state().Hash);
  EXPECT_EQ(f.Stored(kRegular).Version, 2u);
}

// The index read as a JSON document and then checked, for comparison.
kit::Result<std::vector<std::string>> IndexThroughDocument(std::string_view index) {
  nlohmann::json parsed;
  try {
    // The whole text is parsed before an element is looked at, so a syntax error wins over a wrong
    // element type: `[1, "a"` reports the missing bracket and not the number.
    parsed = nlohmann::json::parse(index);
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("%s", e.what());
  }
  std::vector<std::string> out;
  // A null document is an empty index, while a null element further down becomes an empty text and
  // keeps its place.
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return kit::Errorf("index is a JSON %s, not an array of texts", parsed.type_name());
  for (auto& element : parsed) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else {
      // Stops at the first element that is not a text: `["a",["b"],3]` names the array and not the
      // number.
      return kit::Errorf("index holds a JSON %s, not only texts", element.type_name());
    }
  }
  return out;
}

TEST(DecodeIndex, SameTextsAndErrorsAsTheDocument) {
  // These are raw strings, so escapes reach the JSON parser undecoded. The fourth case gives three
  // texts: "a", an empty one, and an e with acute accent followed by a line break.
  const char* cases[] = {
      R"(["mute","111@s.whatsapp.net"])",
      R"([])",
      R"(null)",
      R"( [ "a" , null, "\u00e9\n" ] )",
      R"(["a",1])",
      R"(["a",["b"],3])",
      R"([{"k":"v"},"a"])",
      R"([true])",
      R"([1.5e3])",
      R"({"a":["b"]})",
      R"("text")",
      R"(42)",
      R"(false)",
      R"()",
      R"([)",
      R"(["a",)",
      R"(["a"] x)",
      R"([1, "a")",
      R"(["a\x"])",
      R"([-])",
      R"([[[[null]]]])",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto got = DecodeIndex(c);
    auto want = IndexThroughDocument(c);
    // Has to be an ASSERT: the branches below read either the value or the error of both results,
    // which is valid only when the two agree.
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().text() : got.error().text());
    if (got.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
  // The loop shows only that the two readers agree; this pins one result to known texts.
  EXPECT_EQ(*DecodeIndex(R"(["mute","111@s.whatsapp.net"])"), kChat1);
}

// Writes the fuzz target's seeds when APPSTATE_FUZZ_SEEDS names a directory:
// whole valid collections, so the fuzzer starts past every MAC check.
TEST(FuzzSeeds, Write) {
  const char* dir = std::getenv("APPSTATE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "set APPSTATE_FUZZ_SEEDS to write the seeds";
  // The seeds are sealed with the fuzz target's own key, not the fixture's, so that they decode
  // there.
  CollectionBuilder b(kRegular, fuzzing::kFuzzKeyID, fuzzing::kFuzzKeyData);
  auto encode = [](const auto& msg) { return msg.SerializeAsString(); };
  syncaction::SyncActionValue contact;
  contact.mutable_contactaction()->set_fullname("Ana");
  // The snapshot and both patches come from one builder in version order, so p2 and p3 each
  // continue from the message before.
  auto snapshot = b.Snapshot(1, {b.Set(kChat1, Mute(true, -1)), b.Set(kChat2, Pin(true))});
  auto p2 = b.Patch(2, {b.Set(kChat3, contact), b.Remove(kChat2, Pin(false)), b.Set(kChat1, Mute(false, 0))});
  auto p3 = b.Patch(3, {b.Set({"star", "1@s.whatsapp.net", "ID", "1", "0"}, {})});
  std::vector<fuzzing::DecodeInput> seeds = {
      {true, true, false, 0, {encode(snapshot), encode(p2), encode(p3)}},
      {true, true, false, 0, {encode(snapshot)}},
      {false, true, false, 0, {encode(snapshot), encode(p2)}},
      {true, false, true, 2, {encode(p3)}},
  };
  for (size_t i = 0; i < seeds.size(); i++) {
    // The directory must already exist, as ofstream creates files only. Binary mode keeps the
    // encoded bytes free of line-end conversion, and the temporary stream is closed at the end of
    // the statement.
    std::ofstream(std::string(dir) + "/seed" + std::to_string(i), std::ios::binary) << fuzzing::EncodeInput(seeds[i]);
  }
}

}  // namespace
}  // namespace chatlane::appstate
