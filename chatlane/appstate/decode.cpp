// DecodePatches and its steps, and the parsing of a collection node.

#include "chatlane/appstate/decode.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <nlohmann/json.hpp>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/processor.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/util/cbcutil/cbcutil.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

using KeyView = ExpandedAppStateKeys;
const kit::Error ErrNoDownloadFunction = kit::NewError("no download function given");

constexpr auto kSet = serversync::SyncdMutation_SyncdOperation_SET;
constexpr auto kRemove = serversync::SyncdMutation_SyncdOperation_REMOVE;
constexpr size_t kIndexMACSize = 32;

// The first `n` bytes of a digest.
template <size_t N>
std::string_view Prefix(const std::array<uint8_t, N>& digest, size_t n = N) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), n);
}

}  // namespace

// ---- patchOutput

void patchOutput::RemoveMAC(std::string_view index_mac, const std::vector<Mutation>& decoded) {
  Removed.emplace_back(index_mac);
  std::erase_if(Added, [&](size_t position) { return decoded[position].IndexMAC == index_mac; });
}

// ---- index

namespace {

// Reads an index straight into its texts as the parser meets them, without
// building a JSON document first. The whole input is always parsed: a
// syntax error anywhere wins over a value of the wrong type, and of those
// the first one counts.
class IndexReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexReader(std::vector<std::string>* t) : texts(*t) {}
  std::vector<std::string>& texts;
  bool top_null = false;
  std::string wrong_type;  // the first value of the wrong type
  bool wrong_at_top = false;
  std::string syntax_error;

  bool null() override {
    if (depth_ == 0) top_null = true;
    if (depth_ == 1 && wrong_type.empty()) texts.emplace_back();
    return true;
  }
  bool boolean(bool) override { return Scalar("boolean"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool string(string_t& value) override {
    if (depth_ == 0) return Wrong("string");
    if (depth_ == 1 && wrong_type.empty()) texts.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override {
    Wrong("object");
    depth_++;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ > 0) Wrong("array");
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = e.what();
    return false;
  }

 private:
  bool Scalar(const char* type) { return depth_ <= 1 ? Wrong(type) : true; }
  bool Wrong(const char* type) {
    if (wrong_type.empty() && depth_ <= 1) {
      wrong_type = type;
      wrong_at_top = depth_ == 0;
    }
    return true;
  }
  int depth_ = 0;
};

}  // namespace

kit::Error DecodeIndex(std::string_view index, std::vector<std::string>* scratch, std::vector<std::string>* out) {
  scratch->clear();
  out->clear();
  IndexReader reader(scratch);
  nlohmann::json::sax_parse(index, &reader);
  if (!reader.syntax_error.empty()) return kit::Errorf("%s", reader.syntax_error);
  if (reader.top_null) return {};
  if (reader.wrong_at_top) return kit::Errorf("index is a JSON %s, not an array of texts", reader.wrong_type);
  if (!reader.wrong_type.empty()) return kit::Errorf("index holds a JSON %s, not only texts", reader.wrong_type);
  out->reserve(scratch->size());
  for (std::string& text : *scratch) out->push_back(std::move(text));
  scratch->clear();
  return {};
}

kit::Result<std::vector<std::string>> DecodeIndex(std::string_view index) {
  std::vector<std::string> scratch, out;
  TRY(DecodeIndex(index, &scratch, &out));
  return out;
}

// ---- one mutation

kit::Result<Processor::DecodedMutation> Processor::decodeMutation(const kit::Context& ctx, const MutationRef& mutation,
                                                                  size_t i, bool validate_macs) {
  MutationScratch scratch;
  return decodeMutation(ctx, mutation, i, validate_macs, &scratch);
}

kit::Result<Processor::DecodedMutation> Processor::decodeMutation(const kit::Context& ctx, const MutationRef& mutation,
                                                                  size_t i, bool validate_macs,
                                                                  MutationScratch* scratch) {
  DecodedMutation decoded{{}, std::make_unique<syncaction::SyncActionData>()};
  TRY(DecodeMutationInto(ctx, mutation, i, validate_macs, scratch, decoded.Data.get(), &decoded.Index));
  return decoded;
}

kit::Error Processor::DecodeMutationInto(const kit::Context& ctx, const MutationRef& mutation, size_t i,
                                         bool validate_macs, MutationScratch* scratch, syncaction::SyncActionData* data,
                                         std::vector<std::string>* index) {
  std::string_view key_id = mutation.KeyID();
  // The last mutation's keys serve the next one under the same key.
  if (!scratch->Keys || scratch->KeyID != key_id) {
    auto found = getAppStateKey(ctx, key_id);
    if (!found.ok()) return kit::Errorf("failed to get key %X to decode mutation: %w", key_id, found.error());
    scratch->Keys = *found;
    scratch->KeyID.assign(key_id);
  }
  const ExpandedAppStateKeys* keys = &*scratch->Keys;

  std::string_view blob = mutation.ValueBlob();
  TRY(CheckValueBlob(blob, i));
  std::string_view content = blob.substr(0, blob.size() - kValueMACSize);
  std::string_view value_mac = ValueMACOf(blob);
  // The MAC contexts of the key, made once for a run of mutations under it.
  if (validate_macs && (!scratch->MACs || !scratch->MACs->Of(*keys))) scratch->MACs.emplace(*keys);
  if (validate_macs) {
    std::array<uint8_t, kValueMACSize> expected;
    generateContentMAC(*scratch->MACs, mutation.Operation, content, key_id, &expected);
    if (!EqualMAC(Prefix(expected), value_mac)) {
      return kit::Errorf("failed to verify mutation #%d with key %X: %w", i + 1, key_id, ErrMismatchingContentMAC);
    }
  }

  // The one copy of the value: the ciphertext, decrypted in place, in a
  // buffer that the next mutation reuses.
  scratch->Plaintext.assign(content.substr(16));
  auto plaintext =
      cbcutil::Decrypt(KeyView::View(keys->ValueEncryption), content.substr(0, 16), std::move(scratch->Plaintext));
  if (!plaintext.ok()) return kit::Errorf("failed to decrypt mutation #%d: %w", i + 1, plaintext.error());

  kit::Error err = proto::Unmarshal(*plaintext, data);
  scratch->Plaintext = std::move(*plaintext);
  if (err) return kit::Errorf("failed to unmarshal mutation #%d: %w", i + 1, err);
  if (validate_macs) {
    KeyedHMAC::Digest index_mac;
    scratch->MACs->Index.Sum({data->index()}, &index_mac);
    if (!EqualMAC(Prefix(index_mac, kIndexMACSize), mutation.IndexMAC())) {
      return kit::Errorf("failed to verify mutation #%d with key %X: %w", i + 1, key_id, ErrMismatchingIndexMAC);
    }
  }
  if (kit::Error err = DecodeIndex(data->index(), &scratch->Texts, index)) {
    return kit::Errorf("failed to unmarshal index of mutation #%d: %w", i + 1, err);
  }
  return {};
}

namespace {

// The values of a run of mutations are parsed into arenas shared by a
// group of 16 of them: each mutation's action points into its group's
// arena and keeps it alive, so a group's memory goes when the last of its
// actions does. One action kept by the application keeps at most its
// group's 16 values alive: a parsed mute value takes some 900 bytes (most
// of it the action's many optional fields), so a group of mutes fills
// about one 16 KiB arena block (larger actions take more), and an arena
// costs two allocations per 16 mutations.
constexpr size_t kMutationsPerArena = 16;

std::shared_ptr<google::protobuf::Arena> NewValueArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = 16 * 1024;
  return std::make_shared<google::protobuf::Arena>(options);
}

}  // namespace

kit::Error Processor::decodeMutations(const kit::Context& ctx, std::span<const MutationRef> mutations, patchOutput* out,
                                      std::vector<Mutation>* running, bool validate_macs, uint64_t version) {
  MutationScratch scratch;
  std::shared_ptr<google::protobuf::Arena> arena;
  out->Added.reserve(out->Added.size() + mutations.size());
  for (size_t i = 0; i < mutations.size(); i++) {
    const MutationRef& ref = mutations[i];
    if (i % kMutationsPerArena == 0) arena = NewValueArena();
    auto* data = google::protobuf::Arena::CreateMessage<syncaction::SyncActionData>(arena.get());
    std::vector<std::string> index;
    TRY(DecodeMutationInto(ctx, ref, i, validate_macs, &scratch, data, &index));
    std::string_view value_mac = ValueMACOf(ref.ValueBlob());
    if (ref.Operation == kRemove) {
      out->RemoveMAC(ref.IndexMAC(), *running);
    } else if (ref.Operation == kSet) {
      out->AddMAC(running->size());
    }
    Mutation& m = running->emplace_back();
    m.KeyID = std::string(ref.KeyID());
    m.Operation = ref.Operation;
    if (data->has_value()) m.Action = std::shared_ptr<const syncaction::SyncActionValue>(arena, &data->value());
    m.Version = data->version();
    m.Index = std::move(index);
    m.IndexMAC = std::string(ref.IndexMAC());
    m.ValueMAC = std::string(value_mac);
    m.PatchVersion = version;
  }
  return {};
}

// ---- MAC checks

kit::Error Processor::validateSnapshotMAC(const kit::Context& ctx, const WAPatchName& name, const HashState& state,
                                          std::string_view key_id, std::string_view expected,
                                          ExpandedAppStateKeys* keys) {
  auto found = getAppStateKey(ctx, key_id);
  if (!found.ok()) {
    return kit::Errorf("failed to get key %X to verify patch v%d MACs: %w", key_id, state.Version, found.error());
  }
  *keys = *found;
  if (!EqualMAC(state.generateSnapshotMAC(name, KeyView::View(keys->SnapshotMAC)), expected)) {
    return kit::Errorf("failed to verify patch v%d: %w", state.Version, ErrMismatchingLTHash);
  }
  return {};
}

// ---- snapshot

kit::Result<HashState> Processor::decodeSnapshot(const kit::Context& ctx, const WAPatchName& name,
                                                 const HashState& initial, const serversync::SyncdSnapshot& snapshot,
                                                 bool validate_macs, std::vector<Mutation>* running) {
  HashState state = initial;
  state.Version = snapshot.version().version();
  std::vector<MutationRef> refs = MutationRefs(snapshot);

  std::vector<kit::Error> warnings;
  auto never_found = [](std::string_view, size_t) -> kit::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  if (kit::Error err = state.updateHash(refs, never_found, &warnings)) {
    return kit::Errorf("failed to update state hash: %w", err);
  }
  if (validate_macs) {
    ExpandedAppStateKeys keys;
    if (kit::Error err = validateSnapshotMAC(ctx, name, state, snapshot.keyid().id(), snapshot.mac(), &keys)) {
      return kit::Errorf("failed to verify snapshot: %w", err);
    }
  }
  patchOutput out;
  if (kit::Error err = decodeMutations(ctx, refs, &out, running, validate_macs, state.Version)) {
    return kit::Errorf("failed to decode snapshot of v%d: %w", state.Version, err);
  }
  TRY(storeMACs(ctx, name, out, state, running));
  return state;
}

// ---- patch

kit::Result<HashState> Processor::validatePatch(const kit::Context& ctx, const WAPatchName& name,
                                                const serversync::SyncdPatch& patch, const HashState& current,
                                                bool validate_macs, std::vector<kit::Error>* warnings) {
  HashState state = current;
  state.Version = patch.version().version();
  std::vector<MutationRef> refs = MutationRefs(patch);

  // For each mutation, the position of the latest earlier one of the same
  // index in this patch (or none): the patch's own history comes before the
  // store's.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> earlier(refs.size(), kNone);
  {
    // An open-addressing table of the latest position of each index MAC
    // (at most half full): one allocation for the whole patch.
    const size_t mask = std::bit_ceil(std::max<size_t>(16, 2 * refs.size())) - 1;
    std::vector<size_t> latest(mask + 1, kNone);
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < refs.size(); i++) {
      std::string_view key = refs[i].IndexMAC();
      for (size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
        size_t& at = latest[slot];
        if (at == kNone) {
          at = i;
          break;
        }
        if (refs[at].IndexMAC() == key) {
          earlier[i] = at;
          at = i;
          break;
        }
      }
    }
  }
  const kit::Context* store_ctx = &ctx;
  const auto app_state = Store->AppState();
  auto lookup = [&](std::string_view index_mac, size_t position) -> kit::Result<std::optional<std::string>> {
    if (size_t e = earlier[position]; e != kNone) {
      if (refs[e].Operation == kRemove) return std::optional<std::string>();
      return std::optional<std::string>(ValueMACOf(refs[e].ValueBlob()));
    }
    auto stored = app_state->GetAppStateMutationMAC(*store_ctx, name.str(), index_mac);
    if (!stored.ok()) return stored.error();
    if (stored->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*stored));
  };
  // The store's lookups of one patch are read in one transaction: one
  // lock and one consistent view for all of them instead of one per
  // record. The hash arithmetic runs after it, outside the transaction.
  HashChanges changes;
  kit::Error collected;
  if (std::find(earlier.begin(), earlier.end(), kNone) == earlier.end()) {
    collected = CollectHashChanges(refs, lookup, warnings, &changes);
  } else {
    collected = Store->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      store_ctx = &tx;
      return CollectHashChanges(refs, lookup, warnings, &changes);
    });
  }
  if (collected) return kit::Errorf("failed to update state hash: %w", collected);
  state.ApplyHashChanges(changes);

  if (validate_macs) {
    ExpandedAppStateKeys keys;
    kit::Error err = validateSnapshotMAC(ctx, name, state, patch.keyid().id(), patch.snapshotmac(), &keys);
    bool tolerated = false;
    if (err) {
      // A patch right after the stored version may carry a snapshot MAC that
      // this device cannot reproduce; its patch MAC then decides.
      bool next = state.Version == current.Version + 1 && (!current.HashIsZero() || state.Version == 1);
      if (!kit::Is(err, ErrMismatchingLTHash) || !next) return err;
      tolerated = true;
    }
    std::string patch_mac = generatePatchMAC(patch, name, KeyView::View(keys.PatchMAC), patch.version().version());
    if (!EqualMAC(patch_mac, patch.patchmac())) {
      return kit::Errorf("failed to verify patch v%d: %w", state.Version, ErrMismatchingPatchMAC);
    }
    if (tolerated) {
      Log->Warnf("Ignoring mismatching LTHash in %s v%d as patch MAC is valid (warnings: %+v)", name, state.Version,
                 *warnings);
    }
  }
  return state;
}

// ---- store

kit::Error Processor::storeMACs(const kit::Context& ctx, const WAPatchName& name, const patchOutput& out,
                                const HashState& state, std::vector<Mutation>* decoded) {
  auto app_state = Store->AppState();
  // The store reads the added MACs where their records keep them: moved
  // into its list for the call and moved back after it, on every path.
  std::vector<store::AppStateMutationMAC> added(out.Added.size());
  for (size_t k = 0; k < out.Added.size(); k++) {
    Mutation& m = (*decoded)[out.Added[k]];
    added[k].IndexMAC = std::move(m.IndexMAC);
    added[k].ValueMAC = std::move(m.ValueMAC);
  }
  struct GiveBack {
    const patchOutput& out;
    std::vector<store::AppStateMutationMAC>& added;
    std::vector<Mutation>& decoded;
    ~GiveBack() {
      for (size_t k = 0; k < out.Added.size(); k++) {
        Mutation& m = decoded[out.Added[k]];
        m.IndexMAC = std::move(added[k].IndexMAC);
        m.ValueMAC = std::move(added[k].ValueMAC);
      }
    }
  } give_back{out, added, *decoded};
  // One transaction: a failure between the writes leaves the collection at
  // its previous version, hash and MACs. The event buffer's transaction is
  // the device store's general one: it runs any store writes made with the
  // context it hands over.
  return Store->EventBuffer()->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
    if (kit::Error err = app_state->PutAppStateVersion(tx, name.str(), state.Version, state.HashBytes())) {
      return kit::Errorf("failed to update app state version in the database: %w", err);
    }
    if (kit::Error err = app_state->DeleteAppStateMutationMACs(tx, name.str(), out.Removed)) {
      return kit::Errorf("failed to remove deleted mutation MACs from the database: %w", err);
    }
    if (kit::Error err = app_state->PutAppStateMutationMACs(tx, name.str(), state.Version, added)) {
      return kit::Errorf("failed to insert added mutation MACs to the database: %w", err);
    }
    return {};
  });
}

// ---- the list

kit::Error Processor::DecodePatches(const kit::Context& ctx, const PatchList& list, const HashState& initial,
                                    bool validate_macs, std::vector<Mutation>* mutations, HashState* state) {
  size_t total = list.Snapshot ? list.Snapshot->records_size() : 0;
  for (const auto& patch : list.Patches) total += patch.mutations_size();
  mutations->reserve(mutations->size() + total);

  *state = initial;
  if (list.Snapshot) {
    auto next = decodeSnapshot(ctx, list.Name, initial, *list.Snapshot, validate_macs, mutations);
    if (!next.ok()) return next.error();
    *state = *next;
  }
  for (const auto& patch : list.Patches) {
    std::vector<kit::Error> warnings;
    auto next = validatePatch(ctx, list.Name, patch, *state, validate_macs, &warnings);
    if (!next.ok()) {
      // The warnings of a patch that is accepted are not logged (a tolerated
      // LTHash mismatch logs them with its own line).
      if (!warnings.empty()) Log->Warnf("Warnings while updating hash for %s: %+v", list.Name, warnings);
      return next.error();
    }

    size_t before = mutations->size();
    patchOutput out;
    std::vector<MutationRef> refs = MutationRefs(patch);
    kit::Error err = decodeMutations(ctx, refs, &out, mutations, validate_macs, next->Version);
    if (!err) err = storeMACs(ctx, list.Name, out, *next, mutations);
    if (err) {
      mutations->erase(mutations->begin() + static_cast<ptrdiff_t>(before), mutations->end());
      return err;
    }
    *state = *next;
  }
  return {};
}

// ---- parsing a collection node

kit::Result<std::optional<serversync::SyncdSnapshot>> parseSnapshotInternal(const kit::Context& ctx,
                                                                            const binary::Node& collection,
                                                                            const DownloadExternalFunc& download) {
  auto [node, found] = collection.GetOptionalChildByTag("snapshot");
  const binary::Bytes* content = found ? node->Content.ByteContent() : nullptr;
  if (content == nullptr) return std::optional<serversync::SyncdSnapshot>();
  serversync::ExternalBlobReference reference;
  if (kit::Error err = proto::Unmarshal(content->data.view(), &reference)) {
    return kit::Errorf("failed to unmarshal snapshot: %w", err);
  }
  if (!download) return kit::Errorf("failed to download external mutations: %w", ErrNoDownloadFunction);
  auto data = download(ctx, reference);
  if (!data.ok()) return kit::Errorf("failed to download external mutations: %w", data.error());
  std::optional<serversync::SyncdSnapshot> snapshot(std::in_place);
  if (kit::Error err = proto::Unmarshal(*data, &*snapshot)) {
    return kit::Errorf("failed to unmarshal mutation list: %w", err);
  }
  return snapshot;
}

kit::Result<std::vector<serversync::SyncdPatch>> parsePatchListInternal(const kit::Context& ctx,
                                                                        const binary::Node& collection,
                                                                        const DownloadExternalFunc& download) {
  std::vector<serversync::SyncdPatch> patches;
  auto [node, found] = collection.GetOptionalChildByTag("patches");
  if (!found) return patches;
  const binary::Nodes& children = node->GetChildren();
  patches.reserve(children.size());
  for (size_t i = 0; i < children.size(); i++) {
    const binary::Node& child = children[i];
    const binary::Bytes* content = child.Content.ByteContent();
    if (child.Tag.view() != "patch" || content == nullptr) continue;
    serversync::SyncdPatch& patch = patches.emplace_back();
    if (kit::Error err = proto::Unmarshal(content->data.view(), &patch)) {
      return kit::Errorf("failed to unmarshal patch #%d: %w", i + 1, err);
    }
    if (patch.has_externalmutations() && download) {
      auto data = download(ctx, patch.externalmutations());
      if (!data.ok()) return kit::Errorf("failed to download external mutations: %w", data.error());
      serversync::SyncdMutations downloaded;
      if (kit::Error err = proto::Unmarshal(*data, &downloaded)) {
        return kit::Errorf("failed to unmarshal mutation list: %w", err);
      }
      if (downloaded.mutations_size() == 0) return kit::Errorf("didn't get any mutations from download");
      patch.mutable_mutations()->Swap(downloaded.mutable_mutations());
    }
  }
  return patches;
}

kit::Error ParsePatchList(const kit::Context& ctx, const binary::Node& collection, const DownloadExternalFunc& download,
                          PatchList* out) {
  auto snapshot = parseSnapshotInternal(ctx, collection, download);
  if (!snapshot.ok()) return snapshot.error();
  auto patches = parsePatchListInternal(ctx, collection, download);
  if (!patches.ok()) return patches.error();
  binary::AttrUtility ag = collection.AttrGetter();
  out->Name = WAPatchName(ag.String("name"));
  out->HasMorePatches = ag.OptionalBool("has_more_patches");
  out->Patches = std::move(*patches);
  out->Snapshot = std::move(*snapshot);
  return ag.Error();
}

}  // namespace chatlane::appstate
