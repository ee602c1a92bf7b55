// One-time and signed pre-key records, through which the store hands our
// pre-keys to the engine. Immutable after construction; share freely.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "signal/ecc/keys.h"
#include "signal/state/record/structures.h"

namespace signal_protocol::state::record {

// Holds the pair in two forms: key objects for callers that compute with them, and bytes in
// `structure_` for the serializer. No setter exists, so the two cannot drift apart.
class PreKey {
 public:
  PreKey(uint32_t id, ecc::ECKeyPair key_pair, std::shared_ptr<const PreKeySerializer> serializer);
  uint32_t ID() const { return structure_.ID; }
  const ecc::ECKeyPair& KeyPair() const { return key_pair_; }
  const PreKeyStructure& Structure() const { return structure_; }
  // Without a serializer the result is an empty string, not an error, so a record meant for
  // storage needs one at construction.
  std::string Serialize() const { return serializer_ ? serializer_->Serialize(structure_) : std::string(); }

 private:
  PreKeyStructure structure_;
  ecc::ECKeyPair key_pair_;
  std::shared_ptr<const PreKeySerializer> serializer_;
};

// Works as PreKey does, with a timestamp and a signature added. The constructor takes the
// signature as given, so the caller must supply one that belongs to this public key.
class SignedPreKey {
 public:
  SignedPreKey(uint32_t id, int64_t timestamp, ecc::ECKeyPair key_pair, std::array<uint8_t, 64> signature,
               std::shared_ptr<const SignedPreKeySerializer> serializer);
  uint32_t ID() const { return structure_.ID; }
  int64_t Timestamp() const { return structure_.Timestamp; }
  const ecc::ECKeyPair& KeyPair() const { return key_pair_; }
  const std::array<uint8_t, 64>& Signature() const { return signature_; }
  const SignedPreKeyStructure& Structure() const { return structure_; }
  std::string Serialize() const { return serializer_ ? serializer_->Serialize(structure_) : std::string(); }

 private:
  SignedPreKeyStructure structure_;
  ecc::ECKeyPair key_pair_;
  // The same 64 bytes are also in `structure_` as a string; this array keeps the fixed length in
  // the type.
  std::array<uint8_t, 64> signature_;
  std::shared_ptr<const SignedPreKeySerializer> serializer_;
};

// The serializer may be left out when the record is only read through its accessors.
inline std::shared_ptr<PreKey> NewPreKey(uint32_t id, ecc::ECKeyPair key_pair,
                                         std::shared_ptr<const PreKeySerializer> serializer = nullptr) {
  return std::make_shared<PreKey>(id, std::move(key_pair), std::move(serializer));
}

inline std::shared_ptr<SignedPreKey> NewSignedPreKey(
    uint32_t id, int64_t timestamp, ecc::ECKeyPair key_pair, std::array<uint8_t, 64> signature,
    std::shared_ptr<const SignedPreKeySerializer> serializer = nullptr) {
  return std::make_shared<SignedPreKey>(id, timestamp, std::move(key_pair), signature, std::move(serializer));
}

}  // namespace signal_protocol::state::record
