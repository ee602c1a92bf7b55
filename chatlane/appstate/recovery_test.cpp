// Patch lists from collection nodes, and recovery snapshots: parsing,
// bounded decompression and storing.
#include <gtest/gtest.h>
#include <zlib.h>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/appstate/recovery.h"
#include "chatlane/appstate/testing/collection.h"
#include "chatlane/appstate/testing/fixture.h"
#include "chatlane/proto/protoutil.h"

namespace chatlane::appstate {
namespace {

using testing::CollectionBuilder;
using testing::kKeyData;
using testing::kKeyID;
using testing::StoreFixture;

// Compresses in a single call. Adding 16 to the window bits selects gzip framing, the form that
// ParseRecovery expects for compressed snapshots.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus some spare room lets one Z_FINISH call reach the end of the stream; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

binary::Node PatchNode(const std::string& bytes) {
  return binary::Node{"patch", {}, binary::Bytes{binary::Str(bytes)}};
}

// Covers the three ways records arrive: a snapshot behind a blob reference, a patch with its
// mutations inline, and a patch whose mutations sit in an external blob. The parsed list is then
// decoded, which shows that the parts were put back together correctly.
TEST(ParsePatchList, SnapshotPatchesExternalMutationsAndAttributes) {
  CollectionBuilder b(WAPatchName("regular"), kKeyID, kKeyData);
  // Built in version order 4, 5, 6, because the list is later decoded with its MACs checked.
  serversync::SyncdSnapshot snapshot = b.Snapshot(4, {b.Set({"mute", "1@s.whatsapp.net"}, {})});
  serversync::SyncdPatch inline_patch = b.Patch(5, {b.Set({"mute", "2@s.whatsapp.net"}, {})});
  serversync::SyncdPatch external = b.Patch(6, {b.Set({"mute", "3@s.whatsapp.net"}, {})});
  serversync::SyncdMutations stored_mutations;
  *stored_mutations.mutable_mutations() = external.mutations();
  // The mutations are copied out first and then cleared, so the patch itself holds only the path
  // and the parser has to download them.
  external.clear_mutations();
  external.mutable_externalmutations()->set_directpath("/mutations");

  serversync::ExternalBlobReference snapshot_ref;
  snapshot_ref.set_directpath("/snapshot");
  binary::Nodes patches;
  // A child that is not a patch; it must be passed over, which is why two patches are expected
  // from three children.
  patches.push_back(binary::Node{"other", {}, binary::Bytes{binary::Str("x")}});
  patches.push_back(PatchNode(proto::Marshal(inline_patch).value()));
  patches.push_back(PatchNode(proto::Marshal(external).value()));
  binary::Nodes children;
  children.push_back(binary::Node{"snapshot", {}, binary::Bytes{binary::Str(proto::Marshal(snapshot_ref).value())}});
  children.push_back(binary::Node{"patches", {}, std::move(patches)});
  binary::Node collection{"collection", {}, std::move(children)};
  collection.Attrs.Set("name", "regular");
  collection.Attrs.Set("has_more_patches", "true");

  std::vector<std::string> downloads;
  DownloadExternalFunc download = [&](const kit::Context&,
                                      const serversync::ExternalBlobReference& ref) -> kit::Result<std::string> {
    // Records each request, so the test can check that the snapshot is fetched before the
    // mutations and that the inline patch causes no download.
    downloads.push_back(ref.directpath());
    if (ref.directpath() == "/snapshot") return proto::Marshal(snapshot).value();
    return proto::Marshal(stored_mutations).value();
  };
  PatchList list;
  ASSERT_FALSE(ParsePatchList(kit::Background(), collection, download, &list));
  EXPECT_EQ(list.Name, WAPatchName("regular"));
  EXPECT_TRUE(list.HasMorePatches);
  ASSERT_TRUE(list.Snapshot);
  EXPECT_EQ(list.Snapshot->version().version(), 4u);
  ASSERT_EQ(list.Patches.size(), 2u);
  EXPECT_EQ(list.Patches[1].mutations_size(), 1);
  EXPECT_EQ(downloads, (std::vector<std::string>{"/snapshot", "/mutations"}));

  // The parsed list decodes: the downloaded blobs are the real thing.
  StoreFixture f;
  std::vector<Mutation> mutations;
  HashState state;
  // Decoding with MAC checks on would fail if a downloaded blob had been attached wrongly. One
  // record each from the snapshot and the two patches makes three mutations, and the state ends at
  // the last patch's version, 6.
  ASSERT_FALSE(f.proc->DecodePatches(f.ctx, list, HashState{}, true, &mutations, &state));
  EXPECT_EQ(state.Version, 6u);
  EXPECT_EQ(mutations.size(), 3u);

  // An empty download, and a missing name that still yields the list.
  stored_mutations.clear_mutations();
  EXPECT_EQ(ParsePatchList(kit::Background(), collection, download, &list).text(),
            "didn't get any mutations from download");
  binary::Node nameless{"collection", {}, nullptr};
  PatchList empty;
  kit::Error err = ParsePatchList(kit::Background(), nameless, download, &empty);
  EXPECT_EQ(err.text(), "[didn't find required attribute 'name']");
  EXPECT_FALSE(empty.Snapshot);
  EXPECT_TRUE(empty.Patches.empty());
}

// The number in the message counts every child of "patches", not just those with data: "x" is 1,
// the patch without content is 2 and raises no error, and the broken one is 3.
TEST(ParsePatchList, BadPatchIsNumberedByItsPosition) {
  binary::Nodes patches;
  patches.push_back(binary::Node{"x", {}, nullptr});
  patches.push_back(binary::Node{"patch", {}, nullptr});
  // Both bytes have the continuation bit set, so the protobuf tag never ends and parsing must
  // fail.
  patches.push_back(PatchNode("\xff\xff"));
  binary::Nodes children;
  children.push_back(binary::Node{"snapshot", {}, binary::Nodes{}});
  children.push_back(binary::Node{"patches", {}, std::move(patches)});
  binary::Node collection{"collection", {}, std::move(children)};
  collection.Attrs.Set("name", "regular");
  PatchList list;
  // No download function is needed, since the snapshot node carries no blob reference and no patch
  // gets as far as an external one.
  kit::Error err = ParsePatchList(kit::Background(), collection, nullptr, &list);
  ASSERT_TRUE(err);
  // Compares the prefix only; the rest of the text comes from the protobuf decoder.
  EXPECT_EQ(err.text().rfind("failed to unmarshal patch #3: ", 0), 0u) << err.text();
}

// Builds a snapshot of two pinned chats. The MACs and the hash are filler, which works because
// ProcessRecovery checks the hash's length but verifies no MAC. The record version, 3, differs
// from the version passed in, so a mix-up of the two would show.
syncdrecovery::SyncdSnapshotRecovery Recovery(CollectionBuilder& b, uint64_t version) {
  syncdrecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(version);
  r.set_collectionname("regular");
  for (const char* chat : {"1@s.whatsapp.net", "2@s.whatsapp.net"}) {
    auto* rec = r.add_mutationrecords();
    rec->mutable_value()->set_index(std::string("[\"pin_v1\",\"") + chat + "\"]");
    rec->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
    rec->mutable_value()->set_version(3);
    rec->set_keyid(kKeyID);
    // The chat's first character, '1' or '2', repeated 32 times gives each record a value MAC of
    // its own.
    rec->set_mac(std::string(32, chat[0]));
  }
  r.set_collectionlthash(std::string(128, '\x09'));
  (void)b;
  return r;
}

TEST(Recovery, ParseCompressedAndPlainAndBoundTheInflation) {
  CollectionBuilder b(WAPatchName("regular"), kKeyID, kKeyData);
  std::string encoded = proto::Marshal(Recovery(b, 11)).value();
  SyncDSnapshotFatalRecoveryResponse plain;
  plain.set_collectionsnapshot(encoded);
  EXPECT_EQ(ParseRecovery(plain)->version().version(), 11u);
  SyncDSnapshotFatalRecoveryResponse packed;
  packed.set_collectionsnapshot(Gzip(encoded));
  packed.set_iscompressed(true);
  EXPECT_EQ(ParseRecovery(packed)->mutationrecords_size(), 2);

  // The same uncompressed bytes, now flagged as compressed: the missing gzip magic must be
  // reported, with no fallback to reading them as they are.
  plain.set_iscompressed(true);
  EXPECT_EQ(ParseRecovery(plain).error().text(), "failed to start decompressing: gzip: invalid header");

  // A small blob that inflates beyond the bound is refused, not inflated.
  SyncDSnapshotFatalRecoveryResponse bomb;
  // 4 MiB of zeros compress to very little, yet exceed the 1 MiB limit passed below four times
  // over.
  bomb.set_collectionsnapshot(Gzip(std::string(4 << 20, '\0')));
  bomb.set_iscompressed(true);
  auto refused = ParseRecovery(bomb, 1 << 20);
  EXPECT_TRUE(kit::Is(refused.error(), ErrRecoveryTooLarge));
  EXPECT_EQ(refused.error().text(), "failed to decompress: recovery snapshot too large: more than 1048576 bytes");

  // A cut stream.
  std::string cut = Gzip(encoded);
  // Half the stream still has its full header, so the error comes from the inflate loop ("failed
  // to decompress") and not from the header check ("failed to start decompressing").
  cut.resize(cut.size() / 2);
  packed.set_collectionsnapshot(cut);
  EXPECT_EQ(ParseRecovery(packed).error().text(), "failed to decompress: unexpected EOF");
}

TEST(Recovery, ProcessReplacesTheStoredCollection) {
  StoreFixture f;
  CollectionBuilder b(WAPatchName("regular"), kKeyID, kKeyData);
  // An earlier state with a record the recovery does not hold.
  std::vector<Mutation> out;
  HashState state;
  // Leaves version 3 with one record MAC in the store. Without it the later count could not tell
  // replacing from adding.
  ASSERT_FALSE(f.proc->DecodePatches(
      f.ctx, PatchList{WAPatchName("regular"), false, {}, b.Snapshot(3, {b.Set({"mute", "9@s.whatsapp.net"}, {})})},
      HashState{}, true, &out, &state));

  auto recovery = Recovery(b, 11);
  auto mutations = f.proc->ProcessRecovery(f.ctx, recovery);
  ASSERT_TRUE(mutations.ok()) << mutations.error().text();
  ASSERT_EQ(mutations->size(), 2u);
  EXPECT_EQ((*mutations)[0].Index, (std::vector<std::string>{"pin_v1", "1@s.whatsapp.net"}));
  // 11 is the collection's version; the record's own is 3.
  EXPECT_EQ((*mutations)[1].PatchVersion, 11u);
  EXPECT_TRUE((*mutations)[1].Action->pinaction().pinned());
  EXPECT_EQ(f.Stored(WAPatchName("regular")).Version, 11u);
  EXPECT_EQ(f.Stored(WAPatchName("regular")).HashBytes(), std::string(128, '\x09'));
  // Two MACs, not three: the one from the earlier snapshot is gone.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE name='regular'"), 2);

  // A wrong hash length is refused before any store access.
  for (size_t n : {127, 129}) {
    recovery.set_collectionlthash(std::string(n, '\0'));
    EXPECT_EQ(f.proc->ProcessRecovery(f.ctx, recovery).error().text(), kit::Sprintf("invalid lthash length: %d", n));
  }
  EXPECT_EQ(f.Stored(WAPatchName("regular")).Version, 11u);

  // An unknown key leaves the stored collection untouched.
  recovery.set_collectionlthash(std::string(128, '\0'));
  // The second record is the one changed, so the first has already been decoded when the lookup
  // fails; the unchanged count below shows that no part of the work was stored. The message prints
  // the ID in hex, 6e6f7065 for "nope", and position 1 as #2.
  recovery.mutable_mutationrecords(1)->set_keyid("nope");
  EXPECT_EQ(f.proc->ProcessRecovery(f.ctx, recovery).error().text(),
            "failed to get key 6e6f7065 for mutation #2: didn't find app state key");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM chatlane_app_state_mutation_macs WHERE name='regular'"), 2);
}

}  // namespace
}  // namespace chatlane::appstate
