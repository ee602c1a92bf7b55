/*
 * Builds both kinds of pre-key record by keeping the key pair as given and filling the plain
 * structure from the same values, so the key objects and the serialized form agree from
 * construction on.
 */
#include "signal/state/record/prekey_record.h"

#include "signal/util/bytehelper/bytehelper.h"

namespace signal_protocol::state::record {

PreKey::PreKey(uint32_t id, ecc::ECKeyPair key_pair, std::shared_ptr<const PreKeySerializer> serializer)
    : key_pair_(std::move(key_pair)), serializer_(std::move(serializer)) {
  structure_.ID = id;
  // Reads the member, because the initializer list has already moved from the parameter. A half
  // that the pair lacks leaves its field at the default.
  if (key_pair_.PublicKey()) structure_.PublicKey = key_pair_.PublicKey()->Serialize();
  if (key_pair_.PrivateKey()) structure_.PrivateKey = bytehelper::ArrayToString(key_pair_.PrivateKey()->Serialize());
}

SignedPreKey::SignedPreKey(uint32_t id, int64_t timestamp, ecc::ECKeyPair key_pair, std::array<uint8_t, 64> signature,
                           std::shared_ptr<const SignedPreKeySerializer> serializer)
    : key_pair_(std::move(key_pair)), signature_(signature), serializer_(std::move(serializer)) {
  structure_.ID = id;
  structure_.Timestamp = timestamp;
  if (key_pair_.PublicKey()) structure_.PublicKey = key_pair_.PublicKey()->Serialize();
  if (key_pair_.PrivateKey()) structure_.PrivateKey = bytehelper::ArrayToString(key_pair_.PrivateKey()->Serialize());
  structure_.Signature = bytehelper::ArrayToString(signature_);
}

}  // namespace signal_protocol::state::record
