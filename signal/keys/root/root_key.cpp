/*
 * Performs one ratchet step: the shared secret and the current root key go through the KDF, whose
 * 64 bytes split into the next root key and a chain key.
 */
#include "signal/keys/root/root_key.h"

#include "signal/keys/session/derived_keys.h"

namespace signal_protocol::keys::root {

kit::Result<session::KeyPair> Key::CreateChain(const ecc::ECPublicKeyable& their_ratchet_key,
                                               const ecc::ECKeyPair& our_ratchet_key) const {
  // The private key is dereferenced just below, so a null one must become an error here.
  if (!our_ratchet_key.PrivateKey()) return kit::NewError("ratchet step without our private ratchet key");
  ecc::KeyBytes shared =
      kdf::CalculateSharedSecret(their_ratchet_key.PublicKey(), our_ratchet_key.PrivateKey()->Serialize());
  std::string derived = TRY(
      kdf_(std::string_view(reinterpret_cast<const char*>(shared.data()), shared.size()), key_, "WhisperRatchet", 64));
  session::DerivedSecrets secrets = session::NewDerivedSecrets(derived);
  // Both new keys carry the same kdf_, so later steps derive alike.
  return session::KeyPair{Key(kdf_, std::move(secrets.RootKey)), chain::Key(kdf_, std::move(secrets.ChainKey), 0)};
}

}  // namespace signal_protocol::keys::root
