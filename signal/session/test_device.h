// Simulated devices for the engine's tests: an identity, a registration ID,
// an in-memory store with a signed pre-key and one-time pre-keys, and the
// bundle another device fetches to start a session. Every random byte comes
// from the device's own source, which may record or replay.
#pragma once

#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/random.h"
#include "signal/ecc/signature.h"
#include "signal/groups/group_cipher.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/serialize/serializer.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"
#include "signal/state/store/memory_store.h"
#include "signal/util/keyhelper/keyhelper.h"

namespace signal_protocol::testing {

// Builders and ciphers made here are thin objects over one shared store_, serializer_ and rand_,
// so a new one picks up whatever state earlier ones saved, and their random draws advance the same
// sequence as key generation.
class TestDevice {
 public:
  TestDevice(std::string name, uint32_t device_id, std::shared_ptr<kit::RandomSource> rand, bool cache_records = false)
      : name_(std::move(name)),
        device_id_(device_id),
        rand_(std::move(rand)),
        serializer_(serialize::NewProtoBufSerializer()) {
    // Draws from rand_ happen in a fixed order: identity pair, registration ID, signed pre-key
    // pair, its signature, then the three one-time pairs. Reordering these steps changes which
    // bytes each one gets from a replaying source.
    ecc::ECKeyPair id = ecc::GenerateKeyPair(*rand_);
    identity_ = identity::NewKeyPair(identity::NewKey(id.PublicKey()), id.PrivateKey());
    // The mask keeps the low 14 bits, so the ID lies between 0 and 16383; a generated 0x4001 would
    // become 1.
    registration_id_ = keyhelper::GenerateRegistrationID(*rand_) & 0x3FFF;
    store_ = std::make_shared<state::store::MemoryStore>(identity_, registration_id_, serializer_, cache_records);
    // This needs both identity_, which signs the key, and store_, which receives it, so it cannot
    // move above them.
    NewSignedPreKey(1);
    for (uint32_t i = 1; i <= 3; i++) AddPreKey(i);
  }

  protocol::SignalAddress Address() const { return protocol::NewSignalAddress(name_, device_id_); }
  const std::shared_ptr<state::store::MemoryStore>& Store() const { return store_; }
  const std::shared_ptr<const serialize::Serializer>& Serializer() const { return serializer_; }
  const identity::KeyPair& Identity() const { return identity_; }
  uint32_t RegistrationID() const { return registration_id_; }
  const std::shared_ptr<kit::RandomSource>& Random() const { return rand_; }

  void NewSignedPreKey(uint32_t id) {
    ecc::ECKeyPair pair = ecc::GenerateKeyPair(*rand_);
    // The identity key signs the serialized public key, which lets a peer check the signature
    // against the identity key carried in the same bundle.
    ecc::Signature sig = ecc::CalculateSignature(*identity_.PrivateKey(), pair.PublicKey()->Serialize(), *rand_);
    // Bundle() offers the signed pre-key named here, so the latest call decides which one peers
    // get.
    signed_pre_key_id_ = id;
    (void)store_->StoreSignedPreKey(kit::Context(), id, state::record::NewSignedPreKey(id, 1700000000, pair, sig));
  }
  void AddPreKey(uint32_t id) {
    (void)store_->StorePreKey(kit::Context(), id, state::record::NewPreKey(id, ecc::GenerateKeyPair(*rand_)));
  }

  // Changes this device's identity (a reinstall); its stores keep the rest.
  void ChangeIdentity() {
    ecc::ECKeyPair id = ecc::GenerateKeyPair(*rand_);
    identity_ = identity::NewKeyPair(identity::NewKey(id.PublicKey()), id.PrivateKey());
    store_->SetIdentityKeyPair(identity_);
    // The current signed pre-key carries a signature by the old identity, which would not verify
    // against the new one. A fresh key is signed under the next ID, so 1 becomes 2, while the
    // registration ID stays the same.
    NewSignedPreKey(signed_pre_key_id_ + 1);
  }

  // The bundle another device fetches, with or without one-time pre-key `pre_key_id`.
  keys::prekey::Bundle Bundle(std::optional<uint32_t> pre_key_id) {
    kit::Context ctx;
    auto spk = store_->LoadSignedPreKey(ctx, signed_pre_key_id_).value();
    optional::Uint32 id = optional::NewEmptyUint32();
    ecc::ECPublicKeyPtr pre_key;
    // The requested ID must already be in the store: 1 to 3 after construction, or one passed to
    // AddPreKey. With no ID, the bundle gets an empty ID and a null key.
    if (pre_key_id) {
      auto pk = store_->LoadPreKey(ctx, *pre_key_id).value();
      id = optional::NewOptionalUint32(*pre_key_id);
      pre_key = pk->KeyPair().PublicKey();
    }
    return keys::prekey::NewBundle(registration_id_, device_id_, id, pre_key, signed_pre_key_id_,
                                   spk->KeyPair().PublicKey(), spk->Signature(), identity_.PublicKey());
  }

  std::shared_ptr<session::Builder> BuilderFor(const TestDevice& peer) {
    // Only the peer's address is used; its keys must arrive separately, through a bundle or
    // message.
    return session::NewBuilderFromSignal(store_, peer.Address(), serializer_, rand_);
  }
  std::shared_ptr<session::Cipher> CipherFor(const TestDevice& peer) {
    return session::NewCipher(BuilderFor(peer), peer.Address());
  }
  std::shared_ptr<groups::SessionBuilder> GroupBuilder() {
    return groups::NewGroupSessionBuilder(store_, serializer_, rand_);
  }
  std::shared_ptr<groups::GroupCipher> GroupCipherFor(const protocol::SenderKeyName& name) {
    return groups::NewGroupCipher(GroupBuilder(), name, store_);
  }

 private:
  std::string name_;
  uint32_t device_id_;
  std::shared_ptr<kit::RandomSource> rand_;
  std::shared_ptr<const serialize::Serializer> serializer_;
  identity::KeyPair identity_;
  uint32_t registration_id_ = 0;
  uint32_t signed_pre_key_id_ = 1;
  std::shared_ptr<state::store::MemoryStore> store_;
};

}  // namespace signal_protocol::testing
