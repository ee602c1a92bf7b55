/*
 * Builds the MAC inputs of an app-state collection and works out how a list of mutations changes
 * its hash. Patches and snapshots are first reduced to one list of borrowed references, so the
 * same update serves both. That update has two phases: collecting checks blobs and looks up
 * previous values, and only when it has succeeded does applying touch the hash. Most MAC functions
 * take a raw key, while MutationMACs keeps keyed contexts for reuse across many mutations.
 */
#include "chatlane/appstate/hash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "chatlane/appstate/errors.h"
#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

// Fills from the last byte backwards, taking the lowest 8 bits each time: 0x0102 ends as six zero
// bytes, then 01, 02.
void PutBE64(uint64_t value, char out[8]) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

// Keeps copies of both keys beside the contexts, because Of has to compare them later and a keyed
// context cannot give its key back.
MutationMACs::MutationMACs(const ExpandedAppStateKeys& keys)
    : ValueMACKey(keys.ValueMAC),
      IndexKey(keys.Index),
      Content(HashFunc::kSHA512, ExpandedAppStateKeys::View(keys.ValueMAC)),
      Index(HashFunc::kSHA256, ExpandedAppStateKeys::View(keys.Index)) {}

// Compares just the two keys the contexts depend on; a difference in the other expanded keys does
// not matter here.
bool MutationMACs::Of(const ExpandedAppStateKeys& keys) const {
  return keys.ValueMAC == ValueMACKey && keys.Index == IndexKey;
}

// ---- the MACs

std::vector<MutationRef> MutationRefs(const serversync::SyncdPatch& patch) {
  std::vector<MutationRef> refs;
  refs.reserve(patch.mutations_size());
  // Iterates by reference so that the stored address points into the patch, not at a loop copy.
  for (const auto& m : patch.mutations()) refs.push_back({m.operation(), &m.record()});
  return refs;
}

std::vector<MutationRef> MutationRefs(const serversync::SyncdSnapshot& snapshot) {
  std::vector<MutationRef> refs;
  refs.reserve(snapshot.records_size());
  for (const auto& r : snapshot.records()) refs.push_back({serversync::SyncdMutation_SyncdOperation_SET, &r});
  return refs;
}

kit::Error CheckValueBlob(std::string_view value_blob, size_t i) {
  if (value_blob.size() >= kMinValueBlobSize) return {};
  return kit::Errorf("mutation #%d: %w (%d bytes, at least %d needed)", i + 1, ErrValueBlobTooShort, value_blob.size(),
                     kMinValueBlobSize);
}

bool HashState::HashIsZero() const {
  return std::all_of(Hash.begin(), Hash.end(), [](uint8_t b) { return b == 0; });
}

std::string HashState::generateSnapshotMAC(const WAPatchName& name, std::string_view key) const {
  return concatAndHMAC(HashFunc::kSHA256, key, {HashBytes(), uint64ToBytes(Version), name.str()});
}

kit::Error CollectHashChanges(std::span<const MutationRef> mutations, const PreviousValueLookup& lookup,
                              std::vector<kit::Error>* warnings, HashChanges* out) {
  out->Added.reserve(out->Added.size() + mutations.size());
  for (size_t i = 0; i < mutations.size(); i++) {
    const MutationRef& m = mutations[i];
    // Must come before ValueMACOf, whose size subtraction would wrap around on a blob under 32
    // bytes.
    TRY(CheckValueBlob(m.ValueBlob(), i));
    if (m.Operation == serversync::SyncdMutation_SyncdOperation_SET) out->Added.push_back(ValueMACOf(m.ValueBlob()));
    // Looked up for a SET too: overwriting a value has to take the old MAC out as the new one goes
    // in.
    auto previous = lookup(m.IndexMAC(), i);
    if (!previous.ok()) return kit::Errorf("failed to get value MAC of previous SET operation: %w", previous.error());
    if (previous->has_value()) {
      out->Removed.push_back(std::move(**previous));
    } else if (m.Operation == serversync::SyncdMutation_SyncdOperation_REMOVE) {
      warnings->push_back(kit::Errorf("%w for %X", ErrMissingPreviousSetValueMAC, m.IndexMAC()));
    }
  }
  return {};
}

void HashState::ApplyHashChanges(const HashChanges& changes) {
  // Views over the strings in `changes`, which stay alive for the whole call.
  std::vector<std::string_view> subtract(changes.Removed.begin(), changes.Removed.end());
  patchIntegrityLTHash.SubtractThenAddInPlace(Hash, subtract, changes.Added);
}

kit::Error HashState::updateHash(std::span<const MutationRef> mutations, const PreviousValueLookup& lookup,
                                 std::vector<kit::Error>* warnings) {
  // A local collection, so whatever was gathered before a failure is dropped and Hash stays as it
  // was. Warnings already appended remain with the caller.
  HashChanges changes;
  TRY(CollectHashChanges(mutations, lookup, warnings, &changes));
  ApplyHashChanges(changes);
  return {};
}

std::string concatAndHMAC(HashFunc hash, std::string_view key, std::initializer_list<std::string_view> parts) {
  if (hash == HashFunc::kSHA512) return std::string(kit::crypto::View(kit::crypto::HmacSha512(key, parts)));
  return std::string(kit::crypto::View(kit::crypto::HmacSha256(key, parts)));
}

std::string generateContentMAC(SyncdOperation operation, std::string_view content, std::string_view key_id,
                               std::string_view key) {
  const char op = static_cast<char>(static_cast<int>(operation) + 1);
  // A 7-byte key ID gives 8 here, written as seven zero bytes and 08.
  std::string key_data_length = uint64ToBytes(key_id.size() + 1);
  auto mac = kit::crypto::HmacSha512(key, {std::string_view(&op, 1), key_id, content, key_data_length});
  return std::string(kit::crypto::View(mac).substr(0, 32));
}

void generateContentMAC(MutationMACs& macs, SyncdOperation operation, std::string_view content, std::string_view key_id,
                        std::array<uint8_t, kValueMACSize>* out) {
  const char op = static_cast<char>(static_cast<int>(operation) + 1);
  char key_data_length[8];
  PutBE64(key_id.size() + 1, key_data_length);
  // Has room for the full 64-byte SHA-512 result; the copy below keeps the first 32.
  KeyedHMAC::Digest mac;
  macs.Content.Sum({std::string_view(&op, 1), key_id, content, std::string_view(key_data_length, 8)}, &mac);
  std::memcpy(out->data(), mac.data(), out->size());
}

std::string GenerateIndexMAC(std::string_view index, std::string_view key) {
  return concatAndHMAC(HashFunc::kSHA256, key, {index});
}

std::string generatePatchMAC(const serversync::SyncdPatch& patch, const WAPatchName& name, std::string_view key,
                             uint64_t version) {
  // One HMAC over the parts as they stand, without joining them first.
  std::vector<std::string_view> parts;
  // The three extra parts are the snapshot MAC, the version and the name.
  parts.reserve(patch.mutations_size() + 3);
  parts.push_back(patch.snapshotmac());
  for (const auto& m : patch.mutations()) {
    std::string_view blob = m.record().value().blob();
    // A blob shorter than a MAC (refused before this is reached) counts whole.
    parts.push_back(blob.size() >= kValueMACSize ? ValueMACOf(blob) : blob);
  }
  // Needs a name of its own: `parts` holds only a view of it until the HMAC is computed.
  std::string v = uint64ToBytes(version);
  parts.push_back(v);
  parts.push_back(name.str());
  return std::string(kit::crypto::View(kit::crypto::HmacSha256(key, std::span<const std::string_view>(parts))));
}

std::string uint64ToBytes(uint64_t value) {
  std::string out(8, '\0');
  PutBE64(value, out.data());
  return out;
}

bool EqualMAC(std::string_view a, std::string_view b) {
  // The size test also keeps the comparison from reading past the shorter input. Two empty inputs
  // are equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace chatlane::appstate
