#include "chatlane/appstate/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chatlane/appstate/errors.h"
#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace chatlane::appstate {

namespace {

// The library refused a call whose inputs were valid: nothing sensible can
// follow.
void Check(bool ok, const char* what) {
  if (ok) return;
  char buf[256] = "no library error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "fatal: appstate: %s: %s\n", what, buf);
  std::abort();
}

// The HMAC algorithm, fetched once per process and never freed.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Check(m != nullptr, "HMAC");
    return m;
  }();
  return mac;
}

// OpenSSL refuses a null pointer even for zero bytes.
const unsigned char kNothing[1] = {0};
const unsigned char* Bytes(std::string_view s) {
  return s.empty() ? kNothing : reinterpret_cast<const unsigned char*>(s.data());
}

void PutBE64(uint64_t value, char out[8]) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

// ---- KeyedHMAC

KeyedHMAC::KeyedHMAC(HashFunc hash, std::string_view key)
    : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())), size_(hash == HashFunc::kSHA512 ? 64 : 32) {
  Check(ctx_ != nullptr, "HMAC context");
  char* digest = const_cast<char*>(hash == HashFunc::kSHA512 ? "SHA512" : "SHA256");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx_, Bytes(key), key.size(), params) == 1, "HMAC set-up");
}

KeyedHMAC::~KeyedHMAC() { EVP_MAC_CTX_free(ctx_); }

void KeyedHMAC::Sum(std::initializer_list<std::string_view> parts, Digest* out) {
  // No key: start again from the one set up.
  Check(EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1, "HMAC init");
  for (std::string_view p : parts) {
    Check(p.empty() || EVP_MAC_update(ctx_, Bytes(p), p.size()) == 1, "HMAC update");
  }
  size_t n = 0;
  Check(EVP_MAC_final(ctx_, out->data(), &n, out->size()) == 1 && n == size_, "HMAC final");
}

std::string KeyedHMAC::SumString(std::initializer_list<std::string_view> parts, size_t n) {
  Digest d;
  Sum(parts, &d);
  return std::string(reinterpret_cast<const char*>(d.data()), std::min(n, size_));
}

MutationMACs::MutationMACs(const ExpandedAppStateKeys& keys)
    : ValueMACKey(keys.ValueMAC),
      IndexKey(keys.Index),
      Content(HashFunc::kSHA512, ExpandedAppStateKeys::View(keys.ValueMAC)),
      Index(HashFunc::kSHA256, ExpandedAppStateKeys::View(keys.Index)) {}

bool MutationMACs::Of(const ExpandedAppStateKeys& keys) const {
  return keys.ValueMAC == ValueMACKey && keys.Index == IndexKey;
}

// ---- the MACs

std::vector<MutationRef> MutationRefs(const serversync::SyncdPatch& patch) {
  std::vector<MutationRef> refs;
  refs.reserve(patch.mutations_size());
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

kit::Error HashState::updateHash(std::span<const MutationRef> mutations, const PreviousValueLookup& lookup,
                                 std::vector<kit::Error>* warnings) {
  std::vector<std::string_view> added;
  std::vector<std::string> removed;
  added.reserve(mutations.size());
  for (size_t i = 0; i < mutations.size(); i++) {
    const MutationRef& m = mutations[i];
    TRY(CheckValueBlob(m.ValueBlob(), i));
    if (m.Operation == serversync::SyncdMutation_SyncdOperation_SET) added.push_back(ValueMACOf(m.ValueBlob()));
    auto previous = lookup(m.IndexMAC(), i);
    if (!previous.ok()) return kit::Errorf("failed to get value MAC of previous SET operation: %w", previous.error());
    if (previous->has_value()) {
      removed.push_back(std::move(**previous));
    } else if (m.Operation == serversync::SyncdMutation_SyncdOperation_REMOVE) {
      warnings->push_back(kit::Errorf("%w for %X", ErrMissingPreviousSetValueMAC, m.IndexMAC()));
    }
  }
  std::vector<std::string_view> subtract(removed.begin(), removed.end());
  patchIntegrityLTHash.SubtractThenAddInPlace(Hash, subtract, added);
  return {};
}

std::string concatAndHMAC(HashFunc hash, std::string_view key, std::initializer_list<std::string_view> parts) {
  if (hash == HashFunc::kSHA512) return std::string(kit::crypto::View(kit::crypto::HmacSha512(key, parts)));
  return std::string(kit::crypto::View(kit::crypto::HmacSha256(key, parts)));
}

std::string generateContentMAC(SyncdOperation operation, std::string_view content, std::string_view key_id,
                               std::string_view key) {
  const char op = static_cast<char>(static_cast<int>(operation) + 1);
  std::string key_data_length = uint64ToBytes(key_id.size() + 1);
  auto mac = kit::crypto::HmacSha512(key, {std::string_view(&op, 1), key_id, content, key_data_length});
  return std::string(kit::crypto::View(mac).substr(0, 32));
}

void generateContentMAC(MutationMACs& macs, SyncdOperation operation, std::string_view content, std::string_view key_id,
                        std::array<uint8_t, kValueMACSize>* out) {
  const char op = static_cast<char>(static_cast<int>(operation) + 1);
  char key_data_length[8];
  PutBE64(key_id.size() + 1, key_data_length);
  KeyedHMAC::Digest mac;
  macs.Content.Sum({std::string_view(&op, 1), key_id, content, std::string_view(key_data_length, 8)}, &mac);
  std::memcpy(out->data(), mac.data(), out->size());
}

std::string generateIndexMAC(std::string_view index, std::string_view key) {
  return concatAndHMAC(HashFunc::kSHA256, key, {index});
}

std::string generatePatchMAC(const serversync::SyncdPatch& patch, const WAPatchName& name, std::string_view key,
                             uint64_t version) {
  // One HMAC over the parts as they stand, without joining them first.
  std::vector<std::string_view> parts;
  parts.reserve(patch.mutations_size() + 3);
  parts.push_back(patch.snapshotmac());
  for (const auto& m : patch.mutations()) {
    std::string_view blob = m.record().value().blob();
    // A blob shorter than a MAC (refused before this is reached) counts whole.
    parts.push_back(blob.size() >= kValueMACSize ? ValueMACOf(blob) : blob);
  }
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
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace chatlane::appstate
