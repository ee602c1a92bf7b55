// Phone-code pairing: the companion's last step of a linking by code.
//
// When the user has typed the linking code on the phone, the service sends
// a "link_code_companion_reg" notification with the phone's ephemeral key,
// wrapped under a key derived from the code. The client unwraps it, agrees
// on keys with the phone, sends its identity in an encrypted key bundle
// ("companion_finish") and derives the ADV secret that the pair-success
// HMAC is then checked with (pairing::Linking::handleCodePairNotification
// in pair_code.cpp).
//
// The step needs a pending linking (Linking::phone_linking), which only
// an initiator that requests a code from the service sets; without one the
// notification fails with "received code pair notification without a
// pending pairing".
//
// Library: chatlane_linking (linked as part of chatlane). The crypto helpers are stateless and thread-safe;
// a phoneLinkingCache is immutable once stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/result.h"

namespace chatlane::pairing {

inline constexpr int kLinkCodePBKDF2Iterations = 2 << 16;  // 131072
inline constexpr std::string_view kLinkCodeKeyBundleInfo = "link_code_pairing_key_bundle_encryption_key";
inline constexpr std::string_view kLinkCodeAdvSecretInfo = "adv_secret";
inline constexpr size_t kLinkCodeWrappedEphemeralMin = 80;

struct phoneLinkingCache {
  types::JID jid;
  std::shared_ptr<keys::KeyPair> keyPair;
  std::string linkingCode;
  std::string pairingRef;
};

// PBKDF2-HMAC-SHA256 of the linking code with `salt`, 131072 rounds, 32
// bytes.
std::string LinkCodeKey(std::string_view linking_code, std::string_view salt);
// AES in counter mode with a 16-byte IV (kit::crypto::AesCtr); encryption
// and decryption are the same.
kit::Result<std::string> AesCTR(std::string_view key, std::string_view iv, std::string_view data);
// X25519; fails for a result of all zeros (a low-order public key).
kit::Result<std::string> x25519(const keys::Key& priv, std::string_view pub);

}  // namespace chatlane::pairing
