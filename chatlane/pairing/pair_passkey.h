// Passkey pairing: linking a companion with a passkey of the account.
//
// Three steps: the service's "passkey_prologue_request" notification
// (pairing::Linking::handlePasskeyNotification: hand-off key, new ADV
// secret, the PairPasskeyRequest event), its "crsc_continuation"
// notification (Linking::handlePasskeyContinuationNotification: key
// agreement with the phone's ephemeral identity, the companion nonce, the
// pairing-information key and the eight-character confirmation code), and
// the application's
// Client::SendPasskeyConfirmation (the device's keys and ADV secret under
// that key). Steps 2 and 3 need a pending linking
// (Linking::passkey_linking) that only an initiator sets.
//
// Library: chatlane_linking (linked as part of chatlane). The plain functions are stateless and
// thread-safe. A passkeyLinkingCache's encryptionKey is written by step 2
// and read by step 3 on other tasks, through its accessors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/types/passkey.h"
#include "chatlane/util/keys/keys.h"
#include "kit/mutex.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::pairing {

inline constexpr std::string_view kPasskeyHandoffInfo = "shortcake-passkey-handoff-v1";
inline constexpr std::string_view kPasskeyPairingSaltFormat = "Companion Pairing %d with ref %s";
inline constexpr std::string_view kPasskeyPairingInfo = "Pairing Information Encryption Key";
inline constexpr std::string_view kPasskeyCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";

struct passkeyLinkingCache {
  std::shared_ptr<keys::KeyPair> keyPair;
  std::string companionNonce;
  std::string pairingRef;
  WACompanionReg::DeviceProps_PlatformType deviceType = WACompanionReg::DeviceProps_PlatformType_UNKNOWN;

  std::string EncryptionKey() const EXCLUDES(mu_) {
    kit::MutexLock lk(mu_);
    return encryptionKey_;
  }
  void SetEncryptionKey(std::string key) EXCLUDES(mu_) {
    kit::MutexLock lk(mu_);
    encryptionKey_ = std::move(key);
  }

 private:
  mutable kit::Mutex mu_;  // taken alone
  std::string encryptionKey_ GUARDED_BY(mu_);
};

struct passkeyHandoffKey {
  std::string hmac;
  kit::Time ts;
};

// Base32 with the confirmation-code alphabet and "=" padding.
std::string PasskeyBase32(std::string_view bytes);
// The code shown to the user: "XXXX-XXXX" from the first five bytes of
// the phone's nonce XOR SHA-256(companion nonce || phone's public key).
std::string PasskeyConfirmationCode(std::string_view companion_nonce, std::string_view primary_pub,
                                    std::string_view primary_nonce);
// The pairing-information key: HKDF-SHA256 of the shared secret with the
// salt "Companion Pairing <type> with ref <ref>".
std::string PasskeyPairingKey(std::string_view shared_secret, int device_type, std::string_view pairing_ref);

kit::Result<std::shared_ptr<types::WebAuthnPublicKey>> parsePasskeyNotification(const binary::Node& node);
kit::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node);

}  // namespace chatlane::pairing
