// A peer device's pre-key bundle, as fetched from the service. Immutable
// after construction; share freely.
#pragma once

#include <array>
#include <cstdint>

#include "signal/ecc/keys.h"
#include "signal/keys/identity/identity.h"
#include "signal/util/optional/uint32.h"

namespace signal_protocol::keys::prekey {

// Carries the peer's public keys with the IDs and the signature that go with them. Nothing is
// checked on construction: an ID and its key are stored separately, so the caller must pass an
// empty pre_key_id together with a null pre_key_public, and verify the signature itself.
class Bundle {
 public:
  // Argument order matters: the IDs share one integer type and both pre-keys share one pointer
  // type, so swapping registration_id and device_id, for instance, still compiles.
  Bundle(uint32_t registration_id, uint32_t device_id, optional::Uint32 pre_key_id, ecc::ECPublicKeyPtr pre_key_public,
         uint32_t signed_pre_key_id, ecc::ECPublicKeyPtr signed_pre_key_public,
         std::array<uint8_t, 64> signed_pre_key_signature, identity::Key identity_key)
      : registration_id_(registration_id),
        device_id_(device_id),
        pre_key_id_(pre_key_id),
        pre_key_public_(std::move(pre_key_public)),
        signed_pre_key_id_(signed_pre_key_id),
        signed_pre_key_public_(std::move(signed_pre_key_public)),
        signed_pre_key_signature_(signed_pre_key_signature),
        identity_key_(std::move(identity_key)) {}

  uint32_t RegistrationID() const { return registration_id_; }
  uint32_t DeviceID() const { return device_id_; }
  // Empty when the bundle has no one-time pre-key.
  const optional::Uint32& PreKeyID() const { return pre_key_id_; }
  // Null when the bundle has no one-time pre-key.
  const ecc::ECPublicKeyPtr& PreKey() const { return pre_key_public_; }
  uint32_t SignedPreKeyID() const { return signed_pre_key_id_; }
  // Null when the bundle has no signed pre-key.
  const ecc::ECPublicKeyPtr& SignedPreKey() const { return signed_pre_key_public_; }
  // The array has a fixed size and thus no empty state; test SignedPreKey() for null before using
  // it.
  const std::array<uint8_t, 64>& SignedPreKeySignature() const { return signed_pre_key_signature_; }
  // The reference points into this bundle and must not outlive it. The key converts to false when
  // it was built without a public key.
  const identity::Key& IdentityKey() const { return identity_key_; }

 private:
  uint32_t registration_id_;
  uint32_t device_id_;
  optional::Uint32 pre_key_id_;
  ecc::ECPublicKeyPtr pre_key_public_;
  uint32_t signed_pre_key_id_;
  ecc::ECPublicKeyPtr signed_pre_key_public_;
  std::array<uint8_t, 64> signed_pre_key_signature_;
  identity::Key identity_key_;
};

// Takes its arguments in the constructor's order and moves the key pointers on, so the caller's
// moved-in pointers end up owned by the bundle.
inline Bundle NewBundle(uint32_t registration_id, uint32_t device_id, optional::Uint32 pre_key_id,
                        ecc::ECPublicKeyPtr pre_key_public, uint32_t signed_pre_key_id,
                        ecc::ECPublicKeyPtr signed_pre_key_public, std::array<uint8_t, 64> signed_pre_key_signature,
                        identity::Key identity_key) {
  return Bundle(registration_id, device_id, pre_key_id, std::move(pre_key_public), signed_pre_key_id,
                std::move(signed_pre_key_public), signed_pre_key_signature, std::move(identity_key));
}

}  // namespace signal_protocol::keys::prekey
