// The X3DH key agreement: the initiator's and the responder's computation of
// the first root key and chain key of a session. Stateless; any thread.
#pragma once

#include <optional>

#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/keys/identity/identity.h"
#include "signal/keys/session/derived_keys.h"

namespace signal_protocol::ratchet {

// The initiator's inputs.
class SenderParameters {
 public:
  const identity::KeyPair& OurIdentityKey() const { return our_identity_key_; }
  const ecc::ECKeyPair& OurBaseKey() const { return our_base_key_; }
  const identity::Key& TheirIdentityKey() const { return their_identity_key_; }
  const ecc::ECPublicKeyPtr& TheirSignedPreKey() const { return their_signed_pre_key_; }
  const ecc::ECPublicKeyPtr& TheirOneTimePreKey() const { return their_one_time_pre_key_; }
  const ecc::ECPublicKeyPtr& TheirRatchetKey() const { return their_ratchet_key_; }
  void SetOurIdentityKey(identity::KeyPair k) { our_identity_key_ = std::move(k); }
  void SetOurBaseKey(ecc::ECKeyPair k) { our_base_key_ = std::move(k); }
  void SetTheirIdentityKey(identity::Key k) { their_identity_key_ = std::move(k); }
  void SetTheirSignedPreKey(ecc::ECPublicKeyPtr k) { their_signed_pre_key_ = std::move(k); }
  void SetTheirOneTimePreKey(ecc::ECPublicKeyPtr k) { their_one_time_pre_key_ = std::move(k); }
  void SetTheirRatchetKey(ecc::ECPublicKeyPtr k) { their_ratchet_key_ = std::move(k); }

 private:
  identity::KeyPair our_identity_key_;
  ecc::ECKeyPair our_base_key_;
  identity::Key their_identity_key_;
  ecc::ECPublicKeyPtr their_signed_pre_key_;
  ecc::ECPublicKeyPtr their_one_time_pre_key_;
  ecc::ECPublicKeyPtr their_ratchet_key_;
};

// The responder's inputs.
class ReceiverParameters {
 public:
  const identity::KeyPair& OurIdentityKeyPair() const { return our_identity_key_pair_; }
  const ecc::ECKeyPair& OurSignedPreKey() const { return our_signed_pre_key_; }
  const std::optional<ecc::ECKeyPair>& OurOneTimePreKey() const { return our_one_time_pre_key_; }
  const ecc::ECKeyPair& OurRatchetKey() const { return our_ratchet_key_; }
  const ecc::ECPublicKeyPtr& TheirBaseKey() const { return their_base_key_; }
  const identity::Key& TheirIdentityKey() const { return their_identity_key_; }
  void SetOurIdentityKeyPair(identity::KeyPair k) { our_identity_key_pair_ = std::move(k); }
  void SetOurSignedPreKey(ecc::ECKeyPair k) { our_signed_pre_key_ = std::move(k); }
  void SetOurOneTimePreKey(std::optional<ecc::ECKeyPair> k) { our_one_time_pre_key_ = std::move(k); }
  void SetOurRatchetKey(ecc::ECKeyPair k) { our_ratchet_key_ = std::move(k); }
  void SetTheirBaseKey(ecc::ECPublicKeyPtr k) { their_base_key_ = std::move(k); }
  void SetTheirIdentityKey(identity::Key k) { their_identity_key_ = std::move(k); }

 private:
  identity::KeyPair our_identity_key_pair_;
  ecc::ECKeyPair our_signed_pre_key_;
  std::optional<ecc::ECKeyPair> our_one_time_pre_key_;
  ecc::ECKeyPair our_ratchet_key_;
  ecc::ECPublicKeyPtr their_base_key_;
  identity::Key their_identity_key_;
};

inline SenderParameters NewEmptySenderParameters() { return SenderParameters(); }
inline ReceiverParameters NewEmptyReceiverParameters() { return ReceiverParameters(); }

// The 32 bytes 0xFF that open the key material.
std::string GenDiscontinuity();

// 0xFF×32, DH(IK_a, SPK_b), DH(EK_a, IK_b), DH(EK_a, SPK_b)[, DH(EK_a, OPK_b)],
// then HKDF "WhisperText" to 64 bytes: root key, chain key at index 0.
kit::Result<keys::session::KeyPair> CalculateSenderSession(const SenderParameters& p);
// The mirror image, which yields the same keys.
kit::Result<keys::session::KeyPair> CalculateReceiverSession(const ReceiverParameters& p);

}  // namespace signal_protocol::ratchet
