/*
 * Computes the first root key and chain key of a session, from the initiator's inputs or from the
 * responder's. Both functions check their required keys, start the key material with the 0xFF
 * block, append the X25519 secrets in one fixed order and pass the whole to Derive. X25519 gives
 * both ends of an exchange the same secret, so equal order means equal material and equal keys.
 * The one-time pre-key adds a fourth secret only when set, so both sides must agree on whether it
 * is used.
 */
#include "signal/ratchet/key_agreement.h"

#include <sodium.h>

#include "kit/format.h"
#include "signal/kdf/kdf.h"

namespace signal_protocol::ratchet {

namespace {

kit::Error MissingKey(const char* which) { return kit::Errorf("key agreement without %s", which); }

// Appends X25519(our private, their public) to the key material.
void AppendDH(std::string& material, const ecc::ECPublicKeyable& theirs, const ecc::ECPrivateKeyable& ours) {
  ecc::KeyBytes shared = kdf::CalculateSharedSecret(theirs.PublicKey(), ours.Serialize());
  material.append(reinterpret_cast<const char*>(shared.data()), shared.size());
  sodium_memzero(shared.data(), shared.size());
}

kit::Result<keys::session::KeyPair> Derive(std::string& material) {
  auto derived = kdf::DeriveSecrets(material, "", "WhisperText", 64);
  // Wiped before the result is checked, so the material is cleared whether derivation succeeds or
  // fails.
  sodium_memzero(material.data(), material.size());
  if (!derived.ok()) return derived.error();
  keys::session::DerivedSecrets secrets = keys::session::NewDerivedSecrets(*derived);
  return keys::session::KeyPair{keys::root::NewKey(&kdf::DeriveSecrets, std::move(secrets.RootKey)),
                                keys::chain::NewKey(&kdf::DeriveSecrets, std::move(secrets.ChainKey), 0)};
}

}  // namespace

std::string GenDiscontinuity() { return std::string(32, '\xFF'); }

kit::Result<keys::session::KeyPair> CalculateSenderSession(const SenderParameters& p) {
  if (!p.OurIdentityKey().PrivateKey()) return MissingKey("our identity private key");
  if (!p.OurBaseKey().PrivateKey()) return MissingKey("our base private key");
  if (!p.TheirSignedPreKey()) return MissingKey("their signed pre-key");
  if (!p.TheirIdentityKey().PublicKey()) return MissingKey("their identity key");
  std::string material = GenDiscontinuity();
  // Room for the 32-byte prefix and four 32-byte secrets: 32 + 4 * 32 = 160. Without it an append
  // could reallocate and leave an unwiped copy of earlier secrets in freed memory.
  material.reserve(160);
  AppendDH(material, *p.TheirSignedPreKey(), *p.OurIdentityKey().PrivateKey());
  AppendDH(material, *p.TheirIdentityKey().PublicKey(), *p.OurBaseKey().PrivateKey());
  AppendDH(material, *p.TheirSignedPreKey(), *p.OurBaseKey().PrivateKey());
  if (p.TheirOneTimePreKey()) AppendDH(material, *p.TheirOneTimePreKey(), *p.OurBaseKey().PrivateKey());
  return Derive(material);
}

kit::Result<keys::session::KeyPair> CalculateReceiverSession(const ReceiverParameters& p) {
  if (!p.OurSignedPreKey().PrivateKey()) return MissingKey("our signed pre-key's private key");
  if (!p.OurIdentityKeyPair().PrivateKey()) return MissingKey("our identity private key");
  if (!p.TheirBaseKey()) return MissingKey("their base key");
  if (!p.TheirIdentityKey().PublicKey()) return MissingKey("their identity key");
  std::string material = GenDiscontinuity();
  material.reserve(160);
  // Same exchanges in the same order as the sender, seen from the other end.
  AppendDH(material, *p.TheirIdentityKey().PublicKey(), *p.OurSignedPreKey().PrivateKey());
  AppendDH(material, *p.TheirBaseKey(), *p.OurIdentityKeyPair().PrivateKey());
  AppendDH(material, *p.TheirBaseKey(), *p.OurSignedPreKey().PrivateKey());
  if (p.OurOneTimePreKey()) {
    if (!p.OurOneTimePreKey()->PrivateKey()) return MissingKey("our one-time pre-key's private key");
    AppendDH(material, *p.TheirBaseKey(), *p.OurOneTimePreKey()->PrivateKey());
  }
  return Derive(material);
}

}  // namespace signal_protocol::ratchet
