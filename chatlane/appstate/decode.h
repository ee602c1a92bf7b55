// Decoded app-state mutations, patch lists, and the parsing of a collection
// node of the service's app-state answer into a PatchList.
//
// The Processor (processor.h) decodes a PatchList into Mutations with
// DecodePatches. External blobs (snapshots and long mutation lists that the
// service keeps on its media hosts) are fetched through a download function
// the caller supplies, so this code never touches the network itself.
//
// Plain values and pure functions: safe from any thread; a PatchList is not
// changed after it has been parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/appstate/hash.h"
#include "chatlane/binary/node.h"
#include "chatlane/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "chatlane/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "chatlane/store/records.h"
#include "chatlane/types/patch_name.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::appstate {

namespace syncaction = ::WAWebProtobufSyncAction;

// One decoded record change.
struct Mutation {
  std::string KeyID;
  SyncdOperation Operation = serversync::SyncdMutation_SyncdOperation_SET;
  // The decoded action; null when the data carried none.
  std::shared_ptr<const syncaction::SyncActionValue> Action;
  // The version field of the decrypted SyncActionData.
  int32_t Version = 0;
  // The decoded index; element 0 names the kind of record ("mute", ...).
  std::vector<std::string> Index;
  std::string IndexMAC;
  std::string ValueMAC;
  // The collection version that the patch or snapshot carrying it produced.
  uint64_t PatchVersion = 0;
};

// One collection's answer.
struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<serversync::SyncdPatch> Patches;
  std::optional<serversync::SyncdSnapshot> Snapshot;
};

// What one patch (or the snapshot) gives the store: the index MACs whose
// stored MACs go, and the MACs that come. The MACs that come are those of
// decoded SET mutations, named by their positions in the list of decoded
// mutations, whose records hold them (no second copy of each).
struct patchOutput {
  std::vector<std::string> Removed;
  std::vector<size_t> Added;

  void AddMAC(size_t position) { Added.push_back(position); }
  // Also drops every earlier Added entry of the same index MAC, so a SET and
  // a later REMOVE in one patch leave only the removal.
  void RemoveMAC(std::string_view index_mac, const std::vector<Mutation>& decoded);
};

// Downloads and decrypts an external blob (media type "WhatsApp App State
// Keys"); the client passes its media download.
using DownloadExternalFunc = std::function<kit::Result<std::string>(
    const kit::Context& ctx, const serversync::ExternalBlobReference& reference)>;

// Parses a "collection" node: its snapshot (downloaded), its patches (with
// external mutation lists downloaded when `download` is set), its "name" and
// "has_more_patches" attributes. A snapshot or patch failure returns that
// error and leaves `out` unset; attribute errors are returned together with
// the filled `out`. Without a download function a snapshot is an error.
kit::Error ParsePatchList(const kit::Context& ctx, const binary::Node& collection, const DownloadExternalFunc& download,
                          PatchList* out);

// Steps of ParsePatchList, exposed for tests.
kit::Result<std::optional<serversync::SyncdSnapshot>> parseSnapshotInternal(const kit::Context& ctx,
                                                                            const binary::Node& collection,
                                                                            const DownloadExternalFunc& download);
kit::Result<std::vector<serversync::SyncdPatch>> parsePatchListInternal(const kit::Context& ctx,
                                                                        const binary::Node& collection,
                                                                        const DownloadExternalFunc& download);

// Decodes a record's index bytes: a JSON array of texts (null reads as an
// empty index).
kit::Result<std::vector<std::string>> DecodeIndex(std::string_view index);
// The same into `out` (replaced), reading the texts into `scratch` first
// (a buffer the caller keeps from one index to the next), so that `out`
// is allocated once at its size.
kit::Error DecodeIndex(std::string_view index, std::vector<std::string>* scratch, std::vector<std::string>* out);

}  // namespace chatlane::appstate
